/*
 * Puts the real repository on a memory back end and lets tests see what ends up stored. The object
 * shares one storage with its back end, so stored_names() can read the raw items through a second
 * back end, while stored_objects() goes through the repository's own listing and reads.
 */
#include "support/memory_repository.h"

#include <functional>

#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace vesk::testsupport {

InMemoryRepository::InMemoryRepository(const std::string& location, std::string id, Start start)
    : InMemoryRepository(location, std::move(id), start, store::MemoryBackend().storage()) {}

// The base is built before storage_, so the parameter is copied for the back end first and moved
// from only afterwards.
InMemoryRepository::InMemoryRepository(const std::string& location, std::string id, Start start,
                                       std::shared_ptr<store::MemoryStorage> storage)
    : Repository(Location(location), std::make_unique<store::MemoryBackend>(storage)), storage_(std::move(storage)) {
    // The repository logs; fixtures often build it before their SetUp runs.
    if (!logging_configured()) setup_logging();
    if (start == Start::Fresh) return;
    create();
    open(false, 1.0);
    if (!id.empty()) _set_id(id);
}

std::vector<std::string> InMemoryRepository::stored_names() const {
    store::MemoryBackend peek(storage_);
    try {
        peek.open();
    } catch (const store::BackendDoesNotExist&) {
        return {};
    }
    std::vector<std::string> out;
    // A std::function, because the lambda has to call itself for nested directories.
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        auto seq = peek.list(dir);
        while (auto item = seq->next()) {
            std::string name = dir.empty() ? item->name : dir + "/" + item->name;
            if (item->directory)
                walk(name);
            else
                out.push_back(std::move(name));
        }
    };
    walk("");
    return out;
}

std::map<ChunkId, std::string> stored_objects(RepositoryBase& repo) {
    std::map<ChunkId, std::string> out;
    for (const auto& entry : repo.list()) out.emplace(entry.id, *repo.get(entry.id));
    return out;
}

}  // namespace vesk::testsupport

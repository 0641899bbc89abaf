// The real repository on an in-memory storage, for tests of the layers above
// it (chunk index, cache, manifest, archive, commands): every repository rule
// holds (it must be open, it takes its lock, listings are sorted, objects are
// size-checked and missing ones not found) and nothing touches the disk.
//
//   vesk::testsupport::InMemoryRepository repo;        // created and open
//   vesk::testsupport::FaultyRepository faulty(repo);  // chosen calls fail
//   repo.stored_names();                               // what the storage holds
//   stored_objects(repo);                              // every object by id
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vesk/repository.h"
#include "veskstore/backends/memory.h"

namespace vesk::testsupport {

class InMemoryRepository : public Repository {
public:
    enum class Start {
        Open,   // created and open (with a shared lock)
        Fresh,  // the storage does not exist yet: create() and open() are the test's
    };

    // `location` names the repository in messages and records. A 32-byte
    // `id` replaces the random one of the new repository (Start::Open only).
    explicit InMemoryRepository(const std::string& location = "file:///memory-repository", std::string id = {},
                                Start start = Start::Open);
    InMemoryRepository(const std::string& location, Start start) : InMemoryRepository(location, {}, start) {}

    // The storage, for a back end of its own that looks at or damages what
    // is stored, or for a second repository on it (as another process).
    const std::shared_ptr<store::MemoryStorage>& storage() const { return storage_; }
    // Every item name in the storage, nested and sorted ("config/id",
    // "data/01/23/0123..."); none when the storage does not exist.
    std::vector<std::string> stored_names() const;

private:
    InMemoryRepository(const std::string& location, std::string id, Start start,
                       std::shared_ptr<store::MemoryStorage> storage);
    std::shared_ptr<store::MemoryStorage> storage_;
};

// Every object of an open repository by id, through its own listing and reads.
std::map<ChunkId, std::string> stored_objects(RepositoryBase& repo);

}  // namespace vesk::testsupport

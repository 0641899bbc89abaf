#include "support/archive_doubles.h"

namespace vesk::testsupport {

ChunkListEntry StoringChunkStore::add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data,
                                            Statistics& stats, bool wait, std::string_view ro_type) {
    ObjectMeta m = meta;
    if (!repo_.get(id, {.read_data = false, .raise_missing = false}))
        repo_.put(id, ro_.format(id_bytes(id), m, data, ro_type), wait);
    stats.update(data.size(), true);
    return ChunkListEntry(id, data.size());
}

std::optional<ChunkId> MemoryArchiveManifest::archive_id(std::string_view name) {
    auto it = names_.find(std::string(name));
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

bool MemoryArchiveManifest::archive_exists(const ChunkId& id, bool) {
    for (const auto& [n, i] : names_)
        if (i == id) return true;
    return false;
}

}  // namespace vesk::testsupport

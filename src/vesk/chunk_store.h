// The chunk store as the archive engine writes through it: a chunk is stored
// unless its id is known, and counted in the run's statistics either way.
#pragma once

#include <string_view>

#include "vesk/archive_stats.h"
#include "vesk/cache.h"
#include "vesk/compress.h"
#include "vesk/constants.h"
#include "vesk/item.h"
#include "vesk/repository.h"

namespace vesk {

// The chunk-store calls of the client cache, as the archive engine writes
// through them: store a chunk unless it is known (counting it in `stats`),
// and the repository the cache writes to.
class ChunkStore {
public:
    virtual ~ChunkStore() = default;
    // Stores data (plaintext) under id unless the id is known; counts it in
    // stats as unique when stored, else as reused. With !wait a remote
    // repository may confirm the store later (RepositoryBase::async_response).
    virtual ChunkListEntry add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data,
                                     Statistics& stats, bool wait = true,
                                     std::string_view ro_type = ROBJ_FILE_STREAM) = 0;
    virtual RepositoryBase& repository() = 0;
};

// The chunk-store calls of the client cache object.
class AdHocChunkStore : public ChunkStore {
public:
    explicit AdHocChunkStore(AdHocWithFilesCache& cache) : cache_(cache) {}
    ChunkListEntry add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data, Statistics& stats,
                             bool wait = true, std::string_view ro_type = ROBJ_FILE_STREAM) override;
    RepositoryBase& repository() override { return cache_.repository(); }

private:
    AdHocWithFilesCache& cache_;
};

}  // namespace vesk

/*
 * Adapts the archive engine's chunk writes to the client cache's options-based call.
 */
#include "vesk/chunk_store.h"

namespace vesk {

ChunkListEntry AdHocChunkStore::add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data,
                                          Statistics& stats, bool wait, std::string_view ro_type) {
    // The compress default of true stays, because data arrives here as plaintext.
    AddChunkOptions options;
    options.wait = wait;
    options.ro_type = ro_type;
    return cache_.add_chunk(id, meta, data, stats, options);
}

}  // namespace vesk

// Item pointers ("C" objects): MessagePack arrays of up to IDS_PER_CHUNK
// item-stream chunk ids, in stream order, that an archive's metadata lists
// under "item_ptrs".
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "vesk/archive_stats.h"
#include "vesk/chunk_store.h"
#include "vesk/constants.h"
#include "vesk/item.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace vesk {

// What the archive checker records instead of storing: (id, plaintext size,
// formatted object).
using AddReference = std::function<void(const ChunkId& id, size_t size, std::string_view object)>;

// Stores the item pointer objects for an item-stream id list (slices of
// `ids_per_chunk` ids each) and returns their ids: through the chunk store
// (counted in stats), or, without one, by formatting each object and handing
// it to add_reference.
std::vector<ChunkId> archive_put_items(const std::vector<ChunkId>& chunk_ids, const RepoObj& repo_objs,
                                       ChunkStore* cache = nullptr, Statistics* stats = nullptr,
                                       const AddReference& add_reference = {},
                                       size_t ids_per_chunk = IDS_PER_CHUNK);

// The item-stream id list of archive metadata: from its "item_ptrs" (each
// pointer object fetched, parsed as type "C" and unpacked, in order), or from
// a version-1 "items" list. A malformed object or id is an IntegrityError; a
// missing pointer object the repository's ObjectNotFound.
std::vector<ChunkId> archive_get_items(const ArchiveItem& metadata, const ObjParser& repo_objs,
                                       RepositoryBase& repository);

}  // namespace vesk

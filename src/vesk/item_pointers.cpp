/*
 * Converts between the flat list of item-stream chunk ids and the pointer objects that hold it in
 * slices. archive_put_items packs each slice as an array, derives the object's id from the packed
 * bytes and passes it to the chunk store or to a callback. archive_get_items goes the other way,
 * fetching the pointers in their listed order and joining their ids into one list. Order is kept
 * in both directions, since the item stream can only be read back in sequence.
 */
#include "vesk/item_pointers.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"

namespace vesk {

static auto item_pointers_logger = create_logger("vesk.archive");

namespace {

}  // namespace

std::vector<ChunkId> archive_put_items(const std::vector<ChunkId>& chunk_ids, const RepoObj& repo_objs,
                                       ChunkStore* cache, Statistics* stats, const AddReference& add_reference,
                                       size_t ids_per_chunk) {
    // When both are given, the chunk store wins and add_reference is not called.
    if (!cache && !add_reference) throw ProgrammingError("archive_put_items needs a cache or add_reference");
    if (cache && !stats) throw ProgrammingError("archive_put_items needs statistics with a cache");
    // The upper bound matches the reader: archive_get_items rejects an array with more than
    // IDS_PER_CHUNK ids.
    if (ids_per_chunk == 0 || ids_per_chunk > IDS_PER_CHUNK) throw ProgrammingError("invalid ids_per_chunk");
    std::vector<ChunkId> item_ptrs;
    msgpack::Packer p;
    // Five ids with ids_per_chunk 2 give slices of 2, 2 and 1. An empty list gives no pointer
    // objects at all.
    for (size_t start = 0; start < chunk_ids.size(); start += ids_per_chunk) {
        const size_t end = std::min(chunk_ids.size(), start + ids_per_chunk);
        p.clear();
        p.pack_array_header(end - start);
        for (size_t i = start; i < end; ++i) p.pack_bin(std::span<const uint8_t>(chunk_ids[i]));
        const std::string& data = p.buffer();
        ChunkId id = to_chunk_id(repo_objs.id_hash(data));
        item_pointers_logger.debug("writing item_ptrs chunk %s", id_hex(id));
        if (cache) {
            cache->add_chunk(id, ObjectMeta{}, data, *stats, /*wait=*/true, ROBJ_ARCHIVE_CHUNKIDS);
        } else {
            ObjectMeta meta;
            std::string obj = repo_objs.format(id_bytes(id), meta, data, ROBJ_ARCHIVE_CHUNKIDS);
            // The size passed on is that of the packed id array, not of the formatted object.
            add_reference(id, data.size(), obj);
        }
        item_ptrs.push_back(id);
    }
    return item_ptrs;
}

namespace {

// The length is checked before the copy, which always reads 32 bytes.
ChunkId checked_id(std::string_view bytes, std::string_view what) {
    if (bytes.size() != 32)
        throw IntegrityError(format("{}: an id of {} bytes instead of 32", {FmtArg(what), FmtArg(bytes.size())}));
    ChunkId id;
    std::memcpy(id.data(), bytes.data(), 32);
    return id;
}

}  // namespace

std::vector<ChunkId> archive_get_items(const ArchiveItem& metadata, const ObjParser& repo_objs,
                                       RepositoryBase& repository) {
    std::vector<ChunkId> items;
    if (metadata.item_ptrs) {
        std::vector<ChunkId> ptrs;
        ptrs.reserve(metadata.item_ptrs->size());
        for (const auto& raw : *metadata.item_ptrs) ptrs.push_back(checked_id(raw, "archive item pointer"));
        // Each pointer object is one slice of one archive's stream and is
        // listed once. A pointer listed many times would make a small
        // metadata object expand to an id list beyond any memory.
        std::vector<ChunkId> sorted = ptrs;
        // Sorting puts equal ids side by side for adjacent_find. It works on a copy because ptrs
        // must keep the stream order for the fetch below.
        std::sort(sorted.begin(), sorted.end());
        if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end())
            throw IntegrityError(format("archive item pointer {}: listed more than once", {FmtArg(id_hex(*dup))}));
        auto seq = repository.get_many(ptrs);
        std::string buf;
        for (const ChunkId& ptr : ptrs) {
            auto fetched = seq->next();
            // Replies are matched to requests by position, so an early end, an empty reply and a
            // reply for another id are all reported as this pointer missing.
            if (!fetched || !fetched->data || fetched->id != ptr)
                throw Repository::ObjectNotFound(ptr, repository.location().str());
            ParsedView pv = repo_objs.parse_view(id_bytes(ptr), *fetched->data, ROBJ_ARCHIVE_CHUNKIDS, buf);
            try {
                msgpack::Reader r(pv.data);
                uint32_t n = r.read_array_header();
                // Checked before the reserve, so a corrupt array header cannot ask for a huge
                // allocation.
                if (n > IDS_PER_CHUNK) throw msgpack::UnpackException("too many ids");
                items.reserve(items.size() + n);
                for (uint32_t i = 0; i < n; ++i) items.push_back(checked_id(r.read_bytes(), "item stream chunk"));
                if (!r.at_end()) throw msgpack::UnpackException("extra data after the id list");
            } catch (const msgpack::UnpackException& e) {
                throw IntegrityError(format("Item pointer object {}: {}", {FmtArg(id_hex(ptr)), FmtArg(e.detail())}));
            }
        }
        return items;
    }
    // Reached only without item_ptrs; if the metadata has both, this list is ignored. With
    // neither, the result is empty.
    if (metadata.items) {
        items.reserve(metadata.items->size());
        for (const auto& raw : *metadata.items) items.push_back(checked_id(raw, "item stream chunk"));
    }
    return items;
}

}  // namespace vesk

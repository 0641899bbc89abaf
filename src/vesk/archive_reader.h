// Reading what archives are made of: content chunks fetched in order and
// checked against their recorded sizes, and the items of an item stream.
//
// Everything read from the repository is untrusted: stream objects are
// unpacked with bounds, and anything malformed is an IntegrityError, never a
// crash. A missing object is reported through report_missing_object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/constants.h"
#include "vesk/helpers/chunkstream.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/item.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace vesk {

// Records that a repository object that was to be read is missing: the error
// line "repository object <hex> missing, returning <size> zero bytes." (or,
// without a replacement, "repository object <hex> missing, nothing returned.")
// and a warning, so that the command ends with the warning exit code.
void report_missing_object(const ChunkId& id, std::optional<uint64_t> replaced_size);

// One fetched chunk: its plaintext (valid until the next call of next()), or,
// for a missing object without replacement, `missing` and no data.
struct FetchedChunk {
    ChunkId id{};
    std::string_view data;
    bool missing = false;
};

// The chunks of a fetch_many, in the order asked for.
class FetchedChunks {
public:
    std::optional<FetchedChunk> next();

private:
    friend class DownloadPipeline;
    FetchedChunks(RepositoryBase& repository, const ObjParser& repo_objs, std::vector<ChunkId> ids,
                 std::vector<uint64_t> sizes, bool is_preloaded, std::string_view ro_type, bool replacement_chunk);

    const ObjParser* repo_objs_;
    std::vector<ChunkId> ids_;
    std::vector<uint64_t> sizes_;  // empty: sizes unknown
    std::string ro_type_;
    bool replacement_;
    size_t pos_ = 0;
    std::unique_ptr<ObjectSeq> seq_;
    std::optional<std::string> object_;
    std::string buf_;
};

// The items of an item stream, in stream order.
class ItemStream {
public:
    using Filter = std::function<bool(const Item&)>;
    ItemStream(ItemStream&&) noexcept;
    ItemStream& operator=(ItemStream&&) noexcept;
    ~ItemStream();
    std::optional<Item> next();

private:
    friend class DownloadPipeline;
    ItemStream(FetchedChunks fetcher, Filter filter, bool skip_unknown_keys);
    struct Resync;

    bool take_item(Item& out);
    bool feed_next_chunk();

    FetchedChunks fetcher_;
    Filter filter_;
    bool skip_unknown_keys_ = false;
    std::vector<std::string> unknown_keys_;
    msgpack::Unpacker unpacker_;
    std::unique_ptr<Resync> resync_;
    bool done_ = false;
};

// Reads item streams and content chunks of one repository.
class DownloadPipeline {
public:
    DownloadPipeline(RepositoryBase& repository, const ObjParser& repo_objs)
        : repository_(&repository), repo_objs_(&repo_objs) {}

    // The items of the stream chunks `ids`, those for which the filter holds.
    // A missing stream chunk is reported and skipped; the items cut by the gap
    // are lost and reading resumes at the next complete item.
    // With skip_unknown_keys, keys that no item has (found in archives of
    // older versions) are dropped instead of failing the stream.
    ItemStream unpack_many(std::vector<ChunkId> ids, ItemStream::Filter filter = {}, bool skip_unknown_keys = false);
    // Announces the item's content chunks to the repository (a remote one
    // fetches them ahead); true when it did. With optimize_hardlinks, a
    // hard-link group already preloaded in this stream is not preloaded again
    // (false). Every preloaded chunk must later be fetched.
    bool preload_item_chunks(const Item& item, bool optimize_hardlinks = false);
    // Chunk contents in order. With sizes (chunk list entries), a missing
    // object becomes that many zero bytes (with replacement_chunk) and every
    // plaintext must have its recorded size; plain ids give `missing` chunks.
    FetchedChunks fetch_many(const std::vector<ChunkListEntry>& chunks, bool is_preloaded = false,
                            std::string_view ro_type = ROBJ_FILE_STREAM, bool replacement_chunk = true);
    FetchedChunks fetch_many(std::vector<ChunkId> ids, bool is_preloaded = false,
                            std::string_view ro_type = ROBJ_FILE_STREAM, bool replacement_chunk = true);

    // The content reader that open_item (vesk/item.h) and other chunk
    // iterator users take: fetch_many with replacement chunks.
    ChunkFetcher content_fetcher(bool is_preloaded = false);

    RepositoryBase& repository() const { return *repository_; }
    const ObjParser& repo_objs() const { return *repo_objs_; }

private:
    RepositoryBase* repository_;
    const ObjParser* repo_objs_;
    std::set<std::string> hlids_preloaded_;
};

}  // namespace vesk

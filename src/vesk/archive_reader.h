// Reading what archives are made of: content chunks fetched in order and
// checked against their recorded sizes, and the items of an item stream.
//
// Everything read from the repository is untrusted: stream objects are
// unpacked with bounds, and anything malformed is an IntegrityError, never a
// crash. A missing object is reported through report_missing_object.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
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
#include "vesk/logger.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"
#include "vesk/workerpool.h"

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

// The content chunks of many items, in order: each is fetched on the calling
// thread, then decrypted, decompressed and checked against its recorded size
// on a worker pool while the chunks before it are used. next() gives what
// fetch_many of each item (with its chunk list, replacing missing objects)
// gives, chunk after chunk and item after item, every failure raised by the
// next() that reaches its chunk; a missing object is reported by the next()
// that hands it out (so a failure before it stops the reports there).
//
//   ChunksAhead ahead(pipeline, &pool);
//   ahead.add(*item.chunks, preloaded);   // queued
//   ahead.fetch();                        // fetched now, decrypted on the pool
//   for (size_t i = 0; i < item.chunks->size(); ++i) write(ahead.next().data);
//
// What was added and not fetched yet is fetched by next() (as far as
// BYTES ahead), so a large item streams. Without a pool the chunks are
// decrypted when they are fetched.
class ChunksAhead {
public:
    // Fetched objects and their plaintext that next() keeps ahead.
    static constexpr uint64_t BYTES = uint64_t{32} << 20;

    ChunksAhead(DownloadPipeline& pipeline, WorkerPool* pool);
    // Waits for the jobs still on the pool.
    ~ChunksAhead();
    ChunksAhead(const ChunksAhead&) = delete;
    ChunksAhead& operator=(const ChunksAhead&) = delete;

    // Queues one item's chunks (fetched as announced when is_preloaded).
    void add(const std::vector<ChunkListEntry>& chunks, bool is_preloaded);
    // Fetches what was added, in order, until more than `bytes` are in
    // flight or all of it was fetched.
    void fetch(uint64_t bytes = UINT64_MAX);
    // The next chunk; its data stays valid until the next call.
    FetchedChunk next();
    // Bytes of fetched objects and plaintext not yet handed out.
    uint64_t in_flight() const { return in_flight_; }

private:
    struct Parsed {
        std::string object, buf;
        std::string_view data;
    };
    struct List {
        std::vector<ChunkListEntry> chunks;
        bool preloaded = false;
        size_t fetched = 0;
        std::unique_ptr<ObjectSeq> seq;
    };
    struct Slot {
        ChunkId id{};
        uint64_t charged = 0;
        std::optional<uint64_t> zeros;  // a missing object's replacement
        std::future<std::unique_ptr<Parsed>> parsed;
        std::unique_ptr<Parsed> ready;
        std::exception_ptr error;
    };
    // Fetches the next chunk that was added; false when there is none.
    bool fetch_one();
    static void parse(const ObjParser& ro, const ChunkId& id, uint64_t size, Parsed& p);

    DownloadPipeline* pipeline_;
    WorkerPool* pool_;
    std::deque<List> lists_;
    std::deque<Slot> slots_;
    std::unique_ptr<Parsed> current_;
    uint64_t current_charged_ = 0;
    uint64_t in_flight_ = 0;
};

// The items of a stream read ahead of their use, with the content chunks of
// those whose content will be read announced to the repository
// (preload_item_chunks, each hard-link group once) while the items before
// them are worked on: a remote repository then has their objects on the way,
// and reading them costs no round trip per item. A local one ignores the
// announcements.
//
//   ItemLookahead items(archive.iter_items(), archive.pipeline(), choose);
//   while (auto e = items.next())
//       ... fetch e->item's chunks with is_preloaded = e->preloaded ...
//
// How far ahead: until the content announced and not yet handed out reaches
// `bytes` (so at least one item), or `items` items wait. An announced item
// bigger than that is announced whole: a remote repository reads replies
// only while a caller waits for one, in the order they were asked for, so
// what it holds beyond the object waited for stays within one read.
//
// Reading ahead changes nothing that is seen: what reading an item logged,
// the exit code it raised and a failure of the stream are kept with the item
// and come out when it is handed out (the records to this thread's loggers,
// held or not, as if logged then), so messages appear where a reading
// without look-ahead shows them.
//
// Every item handed out with `preloaded` must have its chunks fetched as
// preloaded, or taken off the repository by a get_many with is_preloaded,
// or the remote repository keeps them.
class ItemLookahead {
public:
    enum class Use {
        Skip,  // not handed out
        Pass,  // handed out, its content not read
        Read,  // handed out, its content announced
    };
    // Decides an item's use; may change the item (its path, say).
    using Choose = std::function<Use(Item&)>;
    struct Entry {
        Item item;
        // The item's path as the stream holds it.
        std::string path;
        Use use = Use::Pass;
        // preload_item_chunks announced its chunks.
        bool preloaded = false;
    };
    static constexpr uint64_t DEFAULT_BYTES = 16ull * 1024 * 1024;
    static constexpr size_t DEFAULT_ITEMS = 2048;

    ItemLookahead(ItemStream items, DownloadPipeline& pipeline, Choose choose, uint64_t bytes = DEFAULT_BYTES,
                  size_t items_ahead = DEFAULT_ITEMS);
    std::optional<Entry> next();

private:
    struct Slot {
        Entry entry;
        uint64_t bytes = 0;  // of content announced
        HeldLogs logs;
        int ec = 0;
    };
    // Reads one item into the queue (none when it is skipped); false at the
    // end of the stream or at its failure.
    bool read_one();
    static void emit(HeldLogs& logs, int ec);

    ItemStream items_;
    DownloadPipeline* pipeline_;
    Choose choose_;
    uint64_t max_bytes_;
    size_t max_items_;
    std::deque<Slot> queue_;
    uint64_t bytes_ahead_ = 0;
    bool ended_ = false;
    // What reading logged since the last item queued (items skipped, the
    // end or the failure of the stream), and that failure.
    HeldLogs pending_logs_;
    int pending_ec_ = 0;
    std::exception_ptr failure_;
};

}  // namespace vesk

/*
 * Turns lists of chunk ids into checked plaintext, and the archive's metadata chunks into items.
 * FetchedChunks pulls objects from the repository in the order asked for and parses them one at a
 * time; ChunksAhead does the same for file content, but fetches ahead of its caller and can parse
 * on a worker pool. ItemStream feeds chunks to a msgpack unpacker and, after a missing chunk,
 * searches the following data for the next whole item. ItemLookahead reads that stream ahead and
 * announces chosen items' chunks to the repository. Errors and log output met while reading ahead
 * are kept until the caller reaches the place they belong to.
 */
#include "vesk/archive_reader.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"

namespace vesk {

static auto archive_reader_logger = create_logger("vesk.archive");

namespace {

}  // namespace

// ---------------------------------------------------------------- chunks

void report_missing_object(const ChunkId& id, std::optional<uint64_t> replaced_size) {
    if (replaced_size)
        archive_reader_logger.error("repository object %s missing, returning %d zero bytes.", id_hex(id), *replaced_size);
    else
        archive_reader_logger.error("repository object %s missing, nothing returned.", id_hex(id));
    // Data was lost: the command must not end as a plain success.
    set_ec(EXIT_WARNING);
}

// The request goes out here, not at the first next(). An empty sizes vector means no sizes are
// known, which turns off both the size check and the replacement by zeros.
FetchedChunks::FetchedChunks(RepositoryBase& repository, const ObjParser& repo_objs, std::vector<ChunkId> ids,
                           std::vector<uint64_t> sizes, bool is_preloaded, std::string_view ro_type,
                           bool replacement_chunk)
    : repo_objs_(&repo_objs),
      ids_(std::move(ids)),
      sizes_(std::move(sizes)),
      ro_type_(ro_type),
      replacement_(replacement_chunk) {
    // With no ids there is no sequence, and next() returns before it would use one. Missing
    // objects must come back as entries without data, since next() decides what to make of them.
    if (!ids_.empty()) seq_ = repository.get_many(ids_, {.is_preloaded = is_preloaded, .raise_missing = false});
}

// The returned view may point into object_ or buf_, which the next call reuses, so the caller must
// be done with one chunk before asking for another.
std::optional<FetchedChunk> FetchedChunks::next() {
    if (pos_ >= ids_.size()) return std::nullopt;
    check_signals();
    // Advanced before the checks that can throw, so a call after an integrity error goes on with
    // the chunk behind the bad one.
    const size_t i = pos_++;
    const ChunkId& id = ids_[i];
    const std::optional<uint64_t> size = sizes_.empty() ? std::nullopt : std::optional<uint64_t>(sizes_[i]);
    object_.reset();
    auto fetched = seq_->next();
    if (!fetched) throw ProgrammingError("the repository returned fewer objects than asked for");
    if (fetched->id != id) throw ProgrammingError("the repository returned objects out of order");
    if (!fetched->data) {
        if (replacement_ && size) {
            // The recorded size comes from the archive and sets the length of a view into the
            // shared zero buffer, so it is bounded before that view is made.
            if (*size > MAX_DATA_SIZE)
                throw IntegrityError(
                    format("Chunk {}: recorded size {} is out of range", {FmtArg(id_hex(id)), FmtArg(*size)}));
            report_missing_object(id, size);
            return FetchedChunk{id, std::string_view(reinterpret_cast<const char*>(zeros()), *size), false};
        }
        report_missing_object(id, std::nullopt);
        return FetchedChunk{id, {}, true};
    }
    object_ = std::move(fetched->data);
    ParsedView pv = repo_objs_->parse_view(id_bytes(id), *object_, ro_type_, buf_);
    if (size && pv.data.size() != *size)
        throw IntegrityError(format("Chunk {}: size {} differs from the recorded size {}",
                                    {FmtArg(id_hex(id)), FmtArg(pv.data.size()), FmtArg(*size)}));
    return FetchedChunk{id, pv.data, false};
}

// Passes the recorded sizes along, so each chunk's length is checked and a missing one can be
// replaced by zeros of the right length.
FetchedChunks DownloadPipeline::fetch_many(const std::vector<ChunkListEntry>& chunks, bool is_preloaded,
                                          std::string_view ro_type, bool replacement_chunk) {
    std::vector<ChunkId> ids;
    std::vector<uint64_t> sizes;
    ids.reserve(chunks.size());
    sizes.reserve(chunks.size());
    for (const auto& c : chunks) {
        ids.push_back(c.id);
        sizes.push_back(c.size);
    }
    return FetchedChunks(*repository_, *repo_objs_, std::move(ids), std::move(sizes), is_preloaded, ro_type,
                        replacement_chunk);
}

// Without sizes a missing chunk is returned with missing set, even when replacement_chunk is true,
// because the length to fill in is unknown.
FetchedChunks DownloadPipeline::fetch_many(std::vector<ChunkId> ids, bool is_preloaded, std::string_view ro_type,
                                          bool replacement_chunk) {
    return FetchedChunks(*repository_, *repo_objs_, std::move(ids), {}, is_preloaded, ro_type, replacement_chunk);
}

// Returns true only if the chunks were announced by this call. With optimize_hardlinks the first
// item of a hard-link group that has chunks announces them: three such items with one hlid give
// true, false, false. An item without chunks returns earlier and does not use up its group's turn.
bool DownloadPipeline::preload_item_chunks(const Item& item, bool optimize_hardlinks) {
    if (!item.chunks) return false;
    if (optimize_hardlinks && item.hlid) {
        if (!hlids_preloaded_.insert(*item.hlid).second) return false;
    }
    std::vector<ChunkId> ids;
    ids.reserve(item.chunks->size());
    for (const auto& c : *item.chunks) ids.push_back(c.id);
    repository_->preload(ids);
    return true;
}

namespace {

// Adapts FetchedChunks to the ChunkIterator interface. The missing flag is not passed on;
// content_fetcher(), which builds these, asks for replacement with recorded sizes, so a lost chunk
// arrives here as zeros.
class FetchedChunkIterator : public ChunkIterator {
public:
    explicit FetchedChunkIterator(FetchedChunks chunks) : chunks_(std::move(chunks)) {}
    std::optional<std::span<const uint8_t>> next() override {
        auto c = chunks_.next();
        if (!c) return std::nullopt;
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c->data.data()), c->data.size());
    }

private:
    FetchedChunks chunks_;
};

}  // namespace

// ---------------------------------------------------------------- chunks ahead

ChunksAhead::ChunksAhead(DownloadPipeline& pipeline, WorkerPool* pool) : pipeline_(&pipeline), pool_(pool) {}

// A job also holds a plain pointer to the pipeline's ObjParser, so none may still be running once
// the owner goes on to destroy the pipeline.
ChunksAhead::~ChunksAhead() {
    // The jobs work on the slots' buffers.
    for (Slot& s : slots_)
        if (s.parsed.valid()) s.parsed.wait();
}

// Only queues the list; its request is made when fetch_one() reaches its first chunk.
void ChunksAhead::add(const std::vector<ChunkListEntry>& chunks, bool is_preloaded) {
    if (chunks.empty()) return;
    List l;
    l.chunks = chunks;
    l.preloaded = is_preloaded;
    lists_.push_back(std::move(l));
}

// The limit is tested before each fetch, so it can be passed by one chunk: with a limit of 100 and
// charges of 60, the total goes 0, 60, 120 and two chunks are fetched. Even a limit of 0 lets one
// through when nothing is in flight.
void ChunksAhead::fetch(uint64_t bytes) {
    while (in_flight_ <= bytes && fetch_one()) {
    }
}

// May run on a pool thread, so it touches only its arguments. The object is decrypted in place and
// p.data may point into p.object or p.buf; Parsed is therefore handed around by unique_ptr, which
// leaves those buffers where they are.
void ChunksAhead::parse(const ObjParser& ro, const ChunkId& id, uint64_t size, Parsed& p) {
    ParsedView pv = ro.parse_in_place(id_bytes(id), p.object, ROBJ_FILE_STREAM, p.buf);
    if (pv.data.size() != size)
        throw IntegrityError(format("Chunk {}: size {} differs from the recorded size {}",
                                    {FmtArg(id_hex(id)), FmtArg(pv.data.size()), FmtArg(size)}));
    p.data = pv.data;
}

// Returns false only when no chunk is left to fetch. A failure still queues a slot, carrying the
// exception, and returns true, so the slots keep the order of the chunks.
bool ChunksAhead::fetch_one() {
    while (!lists_.empty() && lists_.front().fetched == lists_.front().chunks.size()) lists_.pop_front();
    if (lists_.empty()) return false;
    List& l = lists_.front();
    const ChunkListEntry& c = l.chunks[l.fetched++];
    Slot s;
    s.id = c.id;
    try {
        if (!l.seq) {
            std::vector<ChunkId> ids;
            ids.reserve(l.chunks.size());
            for (const auto& e : l.chunks) ids.push_back(e.id);
            l.seq = pipeline_->repository().get_many(std::move(ids),
                                                     {.is_preloaded = l.preloaded, .raise_missing = false});
        }
        std::optional<FetchedObject> fetched = l.seq->next();
        if (!fetched) throw ProgrammingError("the repository returned fewer objects than asked for");
        if (fetched->id != c.id) throw ProgrammingError("the repository returned objects out of order");
        if (!fetched->data) {
            if (c.size > MAX_DATA_SIZE)
                throw IntegrityError(
                    format("Chunk {}: recorded size {} is out of range", {FmtArg(id_hex(c.id)), FmtArg(c.size)}));
            // Reported when handed out: a failure at a chunk before it
            // stops the reports there, as in fetch_many.
            s.zeros = c.size;
        } else {
            auto p = std::make_unique<Parsed>();
            p->object = std::move(*fetched->data);
            // Counts the stored object and the plaintext it may expand to: a 1000-byte object
            // recorded as 4000 bytes is charged 5000.
            s.charged = p->object.size() + c.size;
            const ObjParser* ro = &pipeline_->repo_objs();
            // The job gets copies of the id and size, because c belongs to a list that may be
            // popped before the job runs.
            const ChunkId id = c.id;
            const uint64_t size = c.size;
            if (pool_) {
                s.parsed = pool_->submit([ro, id, size, p = std::move(p)]() mutable {
                    parse(*ro, id, size, *p);
                    return std::move(p);
                });
            } else {
                parse(*ro, id, size, *p);
                s.ready = std::move(p);
            }
        }
    } catch (...) {
        // Raised where the chunk is handed out, as fetch_many raises it.
        s.error = std::current_exception();
    }
    in_flight_ += s.charged;
    slots_.push_back(std::move(s));
    return true;
}

FetchedChunk ChunksAhead::next() {
    check_signals();
    // Buffers are not kept for reuse: measured, that held more memory
    // and took longer than new ones.
    current_.reset();
    // The previous chunk's charge is given back only now, since the caller could use its buffer
    // until this call.
    in_flight_ -= std::exchange(current_charged_, 0);
    if (slots_.empty() && !fetch_one()) throw ProgrammingError("no chunk was added that was not handed out");
    // The chunks behind it are on their way while it is used.
    fetch(BYTES);
    Slot s = std::move(slots_.front());
    slots_.pop_front();
    // Set before the error is rethrown, so that a failed chunk's charge is also given back by the
    // next call.
    current_charged_ = s.charged;
    if (s.error) std::rethrow_exception(s.error);
    if (s.zeros) {
        report_missing_object(s.id, *s.zeros);
        return FetchedChunk{s.id, std::string_view(reinterpret_cast<const char*>(zeros()), *s.zeros), false};
    }
    if (s.parsed.valid()) {
        if (pool_ && s.parsed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) pool_->kick();
        // Waits for the job if it is still running, and rethrows here whatever parse() threw on
        // the worker.
        current_ = s.parsed.get();
    } else {
        current_ = std::move(s.ready);
    }
    return FetchedChunk{s.id, current_->data, false};
}

// The returned function keeps a pointer to this pipeline, which must outlive it.
ChunkFetcher DownloadPipeline::content_fetcher(bool is_preloaded) {
    return [this, is_preloaded](const std::vector<ChunkListEntry>& chunks,
                                std::string_view ro_type) -> std::unique_ptr<ChunkIterator> {
        return std::make_unique<FetchedChunkIterator>(fetch_many(chunks, is_preloaded, ro_type, true));
    };
}

// Forgetting the hard-link groups lets a new pass over items announce their chunks again.
// Replacement is off because zeros would be read as metadata; a gap must show up as missing so
// that ItemStream can resynchronise.
ItemStream DownloadPipeline::unpack_many(std::vector<ChunkId> ids, ItemStream::Filter filter, bool skip_unknown_keys) {
    hlids_preloaded_.clear();
    return ItemStream(fetch_many(std::move(ids), false, ROBJ_ARCHIVE_STREAM, false), std::move(filter),
                      skip_unknown_keys);
}

// ---------------------------------------------------------------- item stream

namespace {

// After a gap in the stream, a candidate for the start of an item: a map
// header followed by a text key that items carry. Data that ends before this
// can be decided counts as a candidate (the probe then waits for more).
bool item_start_candidate(std::string_view d, size_t pos) {
    // In msgpack, 0x81 to 0x8f is a map of 1 to 15 entries, 0xde a map with a two-byte count, and
    // 0xa0 to 0xbf a string whose length is in the low five bits. For 0x83 0xa4 "path" the key
    // length is 0xa4 & 0x1f = 4, and "path" is looked up. An empty map (0x80) is refused.
    const auto b = static_cast<uint8_t>(d[pos]);
    size_t p = pos + 1;
    if (b == 0xde) {
        p += 2;
    } else if (b < 0x81 || b > 0x8f) {
        return false;
    }
    if (p >= d.size()) return true;
    const auto s = static_cast<uint8_t>(d[p]);
    if (s < 0xa0 || s > 0xbf) return false;
    const size_t len = s & 0x1f;
    if (p + 1 + len > d.size()) return true;
    return Item::is_valid_key(d.substr(p + 1, len));
}

// A probe that has not completed after this much data is taken as a false
// start: resynchronisation moves on rather than waiting for ever.
constexpr size_t RESYNC_PROBE_LIMIT = 4 * 1024 * 1024;
// A probe is fed its data in windows that double from this size, so that
// deciding a candidate costs about as much as the data it spans.
constexpr size_t RESYNC_FIRST_WINDOW = 4096;
// The search after a gap may feed its probes this many bytes per byte it
// searched, plus a fixed allowance that a large item arriving in small
// chunks stays well within. Data built so that many candidates each span
// much of it would otherwise take time quadratic in its size.
constexpr uint64_t RESYNC_WORK_PER_BYTE = 64;
// Comes to 256 MiB, so after 1 MiB of searched data the probes may have been fed 320 MiB before
// the search gives up.
constexpr uint64_t RESYNC_WORK_ALLOWANCE = 64 * uint64_t{RESYNC_PROBE_LIMIT};

[[noreturn]] void malformed_stream(const std::string& detail) {
    throw IntegrityError("Malformed item in the archive's item stream: " + detail);
}

}  // namespace

// Data since a gap, searched for the next complete, valid item.
struct ItemStream::Resync {
    std::string data;
    // Start positions before this one are ruled out. It is kept between calls, so new data does
    // not restart the search.
    size_t pos = 0;
    std::optional<Item> found;
    uint64_t searched = 0;  // bytes of data received since the gap
    uint64_t work = 0;      // bytes fed to probes since the gap
};

ItemStream::ItemStream(FetchedChunks fetcher, Filter filter, bool skip_unknown_keys)
    : fetcher_(std::move(fetcher)), filter_(std::move(filter)), skip_unknown_keys_(skip_unknown_keys) {}
// Defined here, where Resync is a complete type, as the smart pointer to it needs for destruction.
ItemStream::ItemStream(ItemStream&&) noexcept = default;
ItemStream& ItemStream::operator=(ItemStream&&) noexcept = default;
ItemStream::~ItemStream() = default;

// Gives the next item the filter accepts from data already received, or false when more is needed.
// While resync_ is set it searches the data after a gap; otherwise it reads from unpacker_.
bool ItemStream::take_item(Item& out) {
    while (true) {
        if (resync_) {
            Resync& r = *resync_;
            while (!r.found && r.pos < r.data.size()) {
                if (item_start_candidate(r.data, r.pos)) {
                    const std::string_view rest = std::string_view(r.data).substr(r.pos);
                    msgpack::Unpacker probe;
                    try {
                        std::optional<std::string_view> raw;
                        size_t fed = 0;
                        while (true) {
                            // Windows end at 4096, 8192, 16384 and so on, capped at the data
                            // present; only the part not yet fed is added.
                            const size_t upto = std::min(rest.size(), std::max(RESYNC_FIRST_WINDOW, 2 * fed));
                            probe.feed(rest.substr(fed, upto - fed));
                            r.work += upto - fed;
                            fed = upto;
                            raw = probe.next_raw();
                            if (raw || fed == rest.size()) break;
                        }
                        if (!raw) {
                            // pos stays on this candidate, so the next call probes it again with
                            // the longer data. Beyond the limit it falls through and is given up.
                            if (rest.size() <= RESYNC_PROBE_LIMIT) return false;  // wait for more data
                        } else {
                            Item item = Item::unpack(*raw);
                            // Other data can happen to unpack as a map, so a candidate counts only
                            // if it has both a path and an mtime.
                            if (item.path && item.mtime) {
                                // The probe then takes over as the stream's unpacker, so it needs
                                // all the data received behind the found item as well.
                                probe.feed(rest.substr(fed));  // the items after it
                                unpacker_ = std::move(probe);
                                r.found = std::move(item);
                                break;
                            }
                        }
                    } catch (const msgpack::UnpackException&) {
                    }
                    if (r.work > RESYNC_WORK_ALLOWANCE + RESYNC_WORK_PER_BYTE * r.searched)
                        malformed_stream("no complete item found after a missing stream chunk");
                }
                ++r.pos;
            }
            if (!r.found) {
                // No position is left to try, so the data is dropped to keep memory bounded. The
                // searched and work counts stay, as the limit covers the whole search.
                r.data.clear();
                r.pos = 0;
                return false;
            }
            Item item = std::move(*r.found);
            // Normal reading resumes even if the filter refuses this item: the gap is over once an
            // item boundary is known.
            resync_.reset();
            if (!filter_ || filter_(item)) {
                out = std::move(item);
                return true;
            }
            continue;
        }
        std::optional<std::string_view> raw;
        try {
            raw = unpacker_.next_raw();
            if (!raw) return false;
            unknown_keys_.clear();
            Item item = Item::unpack(*raw, skip_unknown_keys_ ? &unknown_keys_ : nullptr);
            if (filter_ && !filter_(item)) continue;
            out = std::move(item);
            return true;
        } catch (const msgpack::UnpackException& e) {
            // Outside a gap, data that does not unpack is corruption and ends the stream with an
            // error; only the search after a gap skips over it.
            malformed_stream(e.detail());
        }
    }
}

bool ItemStream::feed_next_chunk() {
    check_signals();
    auto chunk = fetcher_.next();
    if (!chunk) return false;
    if (chunk->missing) {
        // The item cut by the gap is lost; search the data after it for the
        // next complete item.
        unpacker_ = msgpack::Unpacker();
        // A further gap during a search starts it afresh: bytes from before the new gap cannot be
        // joined with those after it.
        resync_ = std::make_unique<Resync>();
        return true;
    }
    if (resync_) {
        resync_->data.append(chunk->data);
        resync_->searched += chunk->data.size();
        return true;
    }
    try {
        unpacker_.feed(chunk->data);
    } catch (const msgpack::BufferFull&) {
        malformed_stream("an item larger than the unpacker's limit");
    }
    return true;
}

std::optional<Item> ItemStream::next() {
    if (done_) return std::nullopt;
    Item item;
    while (true) {
        if (take_item(item)) return item;
        if (!feed_next_chunk()) break;
    }
    // Set before the check below can throw, so a later call returns nothing instead of raising
    // again. Leftover bytes are an error only outside a search, where they mean a truncated item.
    done_ = true;
    if (!resync_ && unpacker_.buffered() > 0) malformed_stream("the stream ends inside an item");
    return std::nullopt;
}

// ---------------------------------------------------------------- look-ahead

ItemLookahead::ItemLookahead(ItemStream items, DownloadPipeline& pipeline, Choose choose, uint64_t bytes,
                             size_t items_ahead)
    : items_(std::move(items)),
      pipeline_(&pipeline),
      choose_(std::move(choose)),
      max_bytes_(bytes),
      max_items_(std::max<size_t>(1, items_ahead)) {}

void ItemLookahead::emit(HeldLogs& logs, int ec) {
    for (HeldRecord& h : logs) h.logger->handle(h.rec);
    logs.clear();
    if (ec) set_ec(ec);
}

// True means only that reading may go on: a skipped item returns true with nothing queued, and its
// log output stays pending for the next queued item. False means the stream ended or failed.
bool ItemLookahead::read_one() {
    if (ended_) return false;
    // What reading logs goes out with the next item handed out.
    HeldOutputScope held(&pending_logs_, &pending_ec_);
    Slot slot;
    try {
        std::optional<Item> item = items_.next();
        if (!item) {
            ended_ = true;
            return false;
        }
        slot.entry.path = item->path.value_or("");
        slot.entry.use = choose_(*item);
        if (slot.entry.use == Use::Skip) return true;
        // Later links of a group are not announced again, so they stay unmarked as preloaded and
        // add no bytes to the look-ahead.
        if (slot.entry.use == Use::Read && pipeline_->preload_item_chunks(*item, true)) {
            slot.entry.preloaded = true;
            for (const ChunkListEntry& c : *item->chunks) slot.bytes += c.size;
        }
        slot.entry.item = std::move(*item);
    } catch (...) {
        // The failure is kept until the items queued before it are handed out, so the caller meets
        // it where a plain read would.
        ended_ = true;
        failure_ = std::current_exception();
        return false;
    }
    slot.logs = std::move(pending_logs_);
    pending_logs_.clear();
    slot.ec = std::exchange(pending_ec_, 0);
    bytes_ahead_ += slot.bytes;
    queue_.push_back(std::move(slot));
    return true;
}

// The loop is needed because skipped items queue nothing. At the end, output still pending is
// written before a kept failure is raised, and that failure is raised once.
std::optional<ItemLookahead::Entry> ItemLookahead::next() {
    while (queue_.empty() && read_one()) {
    }
    if (queue_.empty()) {
        emit(pending_logs_, std::exchange(pending_ec_, 0));
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        return std::nullopt;
    }
    Slot slot = std::move(queue_.front());
    queue_.pop_front();
    bytes_ahead_ -= slot.bytes;
    // The items after it are on their way while the caller works on it.
    while (queue_.size() < max_items_ && bytes_ahead_ < max_bytes_ && read_one()) {
    }
    // Written after the look-ahead has run, yet still in item order, because what the look-ahead
    // logged is held with its own slots or as pending.
    emit(slot.logs, slot.ec);
    return std::move(slot.entry);
}

}  // namespace vesk

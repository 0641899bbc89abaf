#include "vesk/archive.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "vesk/helpers/chunkstream.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/process.h"
#include "vesk/helpers/progress.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/helpers/sysinfo.h"
#include "vesk/logger.h"
#include "vesk/platform/base.h"
#include "vesk/platform/posix.h"

namespace vesk {

static auto logger = create_logger("vesk.archive");

namespace {

std::string_view as_view(const ChunkId& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

double monotonic_now() { return current_clock().monotonic(); }

double epoch_now() { return current_clock().wall(); }

int64_t letter_count(const std::map<std::string, int64_t>& counts, const char* letter) {
    auto it = counts.find(letter);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

// ---------------------------------------------------------------- statistics

Json StatsSummary::to_json() const {
    Json::Object stats;
    for (const auto& [letter, n] : files_stats) stats.emplace_back(letter, Json(n));
    return Json::obj({{"original_size", original_size.to_json()},
                      {"nfiles", Json(nfiles)},
                      {"hashing_time", Json(hashing_time)},
                      {"chunking_time", Json(chunking_time)},
                      {"files_stats", Json(std::move(stats))}});
}

void Statistics::update(uint64_t size, bool unique) {
    osize += size;
    if (unique) usize += size;
}

Statistics& Statistics::operator+=(const Statistics& other) {
    osize += other.osize;
    usize += other.usize;
    nfiles += other.nfiles;
    chunking_time += other.chunking_time;
    hashing_time += other.hashing_time;
    for (const auto& [letter, n] : other.files_stats) files_stats[letter] += n;
    return *this;
}

StatsSummary Statistics::as_dict() const {
    StatsSummary s;
    s.original_size = FileSize(static_cast<int64_t>(osize), iec);
    s.nfiles = nfiles;
    s.hashing_time = hashing_time;
    s.chunking_time = chunking_time;
    s.files_stats = files_stats;
    return s;
}

std::string Statistics::osize_fmt() const { return format_file_size(static_cast<double>(osize), 2, false, iec); }
std::string Statistics::usize_fmt() const { return format_file_size(static_cast<double>(usize), 2, false, iec); }

std::string Statistics::str() const {
    std::string out;
    auto line = [&out](std::string_view label, const std::string& value) {
        out.append(label);
        out += ' ';
        out += value;
        out += '\n';
    };
    line("Number of files:", std::to_string(nfiles));
    line("Original size:", osize_fmt());
    line("Deduplicated size:", usize_fmt());
    line("Time spent in hashing:", format_timedelta(hashing_time));
    line("Time spent in chunking:", format_timedelta(chunking_time));
    line("Added files:", std::to_string(letter_count(files_stats, "A")));
    line("Unchanged files:", std::to_string(letter_count(files_stats, "U")));
    line("Modified files:", std::to_string(letter_count(files_stats, "M")));
    line("Error files:", std::to_string(letter_count(files_stats, "E")));
    line("Files changed while reading:", std::to_string(letter_count(files_stats, "C")));
    line("Bytes read from remote:", std::to_string(rx_bytes));
    line("Bytes sent to remote:", std::to_string(tx_bytes));
    return out;
}

std::string Statistics::progress_line(const Item* item, bool final, const ProgressTarget& target, double now) const {
    const std::string path = item && item->path ? *item->path : std::string();
    if (output_json) {
        Json data = Json::object();
        if (!final) {
            data = as_dict().to_json();
            if (item) data.update(text_to_json("path", path));
        }
        data.set("time", Json(now));
        data.set("type", Json("archive_progress"));
        data.set("finished", Json(final));
        return data.dump() + "\n";
    }
    if (!target.is_terminal) {
        if (final) return "\n";
        return osize_fmt() + " O " + usize_fmt() + " U " + std::to_string(nfiles) + " N " + remove_surrogates(path) +
               "\n";
    }
    const int columns = std::max(target.columns, 0);
    if (final) return std::string(static_cast<size_t>(columns), ' ') + "\r";
    std::string msg = osize_fmt() + " O " + usize_fmt() + " U " + std::to_string(nfiles) + " N ";
    int space = columns - static_cast<int>(platform::swidth(msg));
    if (space < 12) {
        msg.clear();
        space = columns;
    }
    if (space >= 8) msg += ellipsis_truncate(remove_surrogates(path), space);
    return msg + "\r";
}

void Statistics::show_progress(const Item* item, bool final, ErrorIgnoringTextIOWrapper* stream,
                               std::optional<double> dt) {
    const double now = monotonic_now();
    if (dt && now - last_progress <= *dt) return;
    last_progress = now;
    ErrorIgnoringTextIOWrapper& out = stream ? *stream : stderr_wrapper();
    ProgressTarget target;
    if (!output_json) {
        target.is_terminal = isatty(out.fd()) == 1;
        if (target.is_terminal) {
            if (auto w = terminal_width(out.fd())) {
                target.columns = *w;
            } else if (const char* c = std::getenv("COLUMNS")) {
                char* end = nullptr;
                long v = std::strtol(c, &end, 10);
                if (end && *end == '\0' && v > 0 && v < 100000) target.columns = static_cast<int>(v);
            }
        }
    }
    out.write(progress_line(item, final, target, epoch_now()));
    out.flush();
}

ChunkListEntry AdHocChunkStore::add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data,
                                          Statistics& stats, bool wait, std::string_view ro_type) {
    AddChunkOptions options;
    options.wait = wait;
    options.ro_type = ro_type;
    return cache_.add_chunk(id, meta, data, stats, options);
}

// ---------------------------------------------------------------- item stream writer

ChunkBuffer::ChunkBuffer(const KeyBase& key, const chunkers::ChunkerParams& chunker_params)
    : key_(&key), packer_(BUFFER_SIZE + 64 * 1024) {
    chunker_ = chunkers::get_chunker(chunker_params, chunkers::chunker_secrets_of(key));
}

ChunkBuffer::~ChunkBuffer() = default;

void ChunkBuffer::add(const Item& item) {
    item.pack(packer_);
    if (is_full()) flush();
}

void ChunkBuffer::add_packed(std::string_view packed_item) {
    packer_.pack_raw(packed_item);
    if (is_full()) flush();
}

void ChunkBuffer::flush(bool flush) {
    std::string& buf = packer_.buffer();
    if (buf.empty()) return;
    chunkers::MemoryInput input{std::string_view(buf)};
    auto seq = chunker_->chunkify(&input);
    // Chunks are taken by offset into the buffer, which stays unchanged until
    // the cut is done: a data chunk's bytes are those bytes, and a chunk of
    // zeros (allocated or hole) stands for zero bytes that are there as well.
    struct Piece {
        size_t offset, size;
    };
    std::optional<Piece> pending;
    size_t offset = 0, count = 0;
    auto store = [&](const Piece& p) { chunks.push_back(write_chunk(std::string_view(buf).substr(p.offset, p.size))); };
    while (auto c = seq->next()) {
        if (c->allocation != CH_DATA && c->allocation != CH_ALLOC && c->allocation != CH_HOLE)
            throw ProgrammingError(percent_format("chunk allocation has unsupported value of %r", FmtArgs{FmtArg(c->allocation)}));
        if (pending) store(*pending);
        pending = Piece{offset, c->size};
        offset += c->size;
        ++count;
    }
    if (!pending) {
        buf.clear();
        return;
    }
    if (flush || count == 1) {
        store(*pending);
        buf.clear();
    } else {
        // The last piece is cut again together with the items after it.
        buf.erase(0, pending->offset);
    }
}

CacheChunkBuffer::CacheChunkBuffer(ChunkStore& cache, const KeyBase& key, Statistics& stats,
                                   const chunkers::ChunkerParams& chunker_params)
    : ChunkBuffer(key, chunker_params), cache_(cache), stats_(stats) {}

ChunkId CacheChunkBuffer::write_chunk(std::string_view chunk) {
    ChunkId id;
    key().id_hash(chunk, id.data());
    cache_.add_chunk(id, ObjectMeta{}, chunk, stats_, /*wait=*/false, ROBJ_ARCHIVE_STREAM);
    logger.debug("writing item metadata stream chunk %s", id_hex(id));
    // Collect what has come back so far; a failed earlier store raises here.
    while (cache_.repository().async_response(/*wait=*/false)) {
    }
    return id;
}

// ---------------------------------------------------------------- item pointers

std::vector<ChunkId> archive_put_items(const std::vector<ChunkId>& chunk_ids, const RepoObj& repo_objs,
                                       ChunkStore* cache, Statistics* stats, const AddReference& add_reference,
                                       size_t ids_per_chunk) {
    if (!cache && !add_reference) throw ProgrammingError("archive_put_items needs a cache or add_reference");
    if (cache && !stats) throw ProgrammingError("archive_put_items needs statistics with a cache");
    if (ids_per_chunk == 0 || ids_per_chunk > IDS_PER_CHUNK) throw ProgrammingError("invalid ids_per_chunk");
    std::vector<ChunkId> item_ptrs;
    msgpack::Packer p;
    for (size_t start = 0; start < chunk_ids.size(); start += ids_per_chunk) {
        const size_t end = std::min(chunk_ids.size(), start + ids_per_chunk);
        p.clear();
        p.pack_array_header(end - start);
        for (size_t i = start; i < end; ++i) p.pack_bin(std::span<const uint8_t>(chunk_ids[i]));
        const std::string& data = p.buffer();
        ChunkId id = to_chunk_id(repo_objs.id_hash(data));
        logger.debug("writing item_ptrs chunk %s", id_hex(id));
        if (cache) {
            cache->add_chunk(id, ObjectMeta{}, data, *stats, /*wait=*/true, ROBJ_ARCHIVE_CHUNKIDS);
        } else {
            ObjectMeta meta;
            std::string obj = repo_objs.format(as_view(id), meta, data, ROBJ_ARCHIVE_CHUNKIDS);
            add_reference(id, data.size(), obj);
        }
        item_ptrs.push_back(id);
    }
    return item_ptrs;
}

namespace {

ChunkId checked_id(std::string_view bytes, std::string_view what) {
    if (bytes.size() != 32)
        throw IntegrityError(format("{}: an id of {} bytes instead of 32", {FmtArg(what), FmtArg(bytes.size())}));
    ChunkId id;
    std::memcpy(id.data(), bytes.data(), 32);
    return id;
}

}  // namespace

std::vector<ChunkId> archive_get_items(const ArchiveItem& metadata, const RepoObj& repo_objs,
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
        std::sort(sorted.begin(), sorted.end());
        if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end())
            throw IntegrityError(format("archive item pointer {}: listed more than once", {FmtArg(id_hex(*dup))}));
        auto seq = repository.get_many(ptrs);
        std::string buf;
        for (const ChunkId& ptr : ptrs) {
            auto fetched = seq->next();
            if (!fetched || !fetched->data || fetched->id != ptr)
                throw Repository::ObjectNotFound(ptr, repository.location().str());
            ParsedView pv = repo_objs.parse_view(as_view(ptr), *fetched->data, ROBJ_ARCHIVE_CHUNKIDS, buf);
            try {
                msgpack::Reader r(pv.data);
                uint32_t n = r.read_array_header();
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
    if (metadata.items) {
        items.reserve(metadata.items->size());
        for (const auto& raw : *metadata.items) items.push_back(checked_id(raw, "item stream chunk"));
    }
    return items;
}

// ---------------------------------------------------------------- reading

void report_missing_object(const ChunkId& id, std::optional<uint64_t> replaced_size) {
    if (replaced_size)
        logger.error("repository object %s missing, returning %d zero bytes.", id_hex(id), *replaced_size);
    else
        logger.error("repository object %s missing, nothing returned.", id_hex(id));
    // Data was lost: the command must not end as a plain success.
    set_ec(EXIT_WARNING);
}

FetchedChunks::FetchedChunks(RepositoryBase& repository, const RepoObj& repo_objs, std::vector<ChunkId> ids,
                           std::vector<uint64_t> sizes, bool is_preloaded, std::string_view ro_type,
                           bool replacement_chunk)
    : repo_objs_(&repo_objs),
      ids_(std::move(ids)),
      sizes_(std::move(sizes)),
      ro_type_(ro_type),
      replacement_(replacement_chunk) {
    if (!ids_.empty()) seq_ = repository.get_many(ids_, true, is_preloaded, /*raise_missing=*/false);
}

std::optional<FetchedChunk> FetchedChunks::next() {
    if (pos_ >= ids_.size()) return std::nullopt;
    check_signals();
    const size_t i = pos_++;
    const ChunkId& id = ids_[i];
    const std::optional<uint64_t> size = sizes_.empty() ? std::nullopt : std::optional<uint64_t>(sizes_[i]);
    object_.reset();
    auto fetched = seq_->next();
    if (!fetched) throw ProgrammingError("the repository returned fewer objects than asked for");
    if (fetched->id != id) throw ProgrammingError("the repository returned objects out of order");
    if (!fetched->data) {
        if (replacement_ && size) {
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
    ParsedView pv = repo_objs_->parse_view(as_view(id), *object_, ro_type_, buf_);
    if (size && pv.data.size() != *size)
        throw IntegrityError(format("Chunk {}: size {} differs from the recorded size {}",
                                    {FmtArg(id_hex(id)), FmtArg(pv.data.size()), FmtArg(*size)}));
    return FetchedChunk{id, pv.data, false};
}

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

FetchedChunks DownloadPipeline::fetch_many(std::vector<ChunkId> ids, bool is_preloaded, std::string_view ro_type,
                                          bool replacement_chunk) {
    return FetchedChunks(*repository_, *repo_objs_, std::move(ids), {}, is_preloaded, ro_type, replacement_chunk);
}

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

ChunkFetcher DownloadPipeline::content_fetcher(bool is_preloaded) {
    return [this, is_preloaded](const std::vector<ChunkListEntry>& chunks,
                                std::string_view ro_type) -> std::unique_ptr<ChunkIterator> {
        return std::make_unique<FetchedChunkIterator>(fetch_many(chunks, is_preloaded, ro_type, true));
    };
}

ItemStream DownloadPipeline::unpack_many(std::vector<ChunkId> ids, ItemStream::Filter filter) {
    hlids_preloaded_.clear();
    return ItemStream(fetch_many(std::move(ids), false, ROBJ_ARCHIVE_STREAM, false), std::move(filter));
}

// ---------------------------------------------------------------- item stream reader

namespace {

// After a gap in the stream, a candidate for the start of an item: a map
// header followed by a text key that items carry. Data that ends before this
// can be decided counts as a candidate (the probe then waits for more).
bool item_start_candidate(std::string_view d, size_t pos) {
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
constexpr uint64_t RESYNC_WORK_ALLOWANCE = 64 * uint64_t{RESYNC_PROBE_LIMIT};

[[noreturn]] void malformed_stream(const std::string& detail) {
    throw IntegrityError("Malformed item in the archive's item stream: " + detail);
}

}  // namespace

// Data since a gap, searched for the next complete, valid item.
struct ItemStream::Resync {
    std::string data;
    size_t pos = 0;
    std::optional<Item> found;
    uint64_t searched = 0;  // bytes of data received since the gap
    uint64_t work = 0;      // bytes fed to probes since the gap
};

ItemStream::ItemStream(FetchedChunks fetcher, Filter filter)
    : fetcher_(std::move(fetcher)), filter_(std::move(filter)) {}
ItemStream::ItemStream(ItemStream&&) noexcept = default;
ItemStream& ItemStream::operator=(ItemStream&&) noexcept = default;
ItemStream::~ItemStream() = default;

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
                            const size_t upto = std::min(rest.size(), std::max(RESYNC_FIRST_WINDOW, 2 * fed));
                            probe.feed(rest.substr(fed, upto - fed));
                            r.work += upto - fed;
                            fed = upto;
                            raw = probe.next_raw();
                            if (raw || fed == rest.size()) break;
                        }
                        if (!raw) {
                            if (rest.size() <= RESYNC_PROBE_LIMIT) return false;  // wait for more data
                        } else {
                            Item item = Item::unpack(*raw);
                            if (item.path && item.mtime) {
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
                r.data.clear();
                r.pos = 0;
                return false;
            }
            Item item = std::move(*r.found);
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
            Item item = Item::unpack(*raw);
            if (filter_ && !filter_(item)) continue;
            out = std::move(item);
            return true;
        } catch (const msgpack::UnpackException& e) {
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
    done_ = true;
    if (!resync_ && unpacker_.buffered() > 0) malformed_stream("the stream ends inside an item");
    return std::nullopt;
}

}  // namespace vesk

// ---------------------------------------------------------------- archive

namespace vesk {

msgpack::Value chunker_params_value(const chunkers::ChunkerParams& p) {
    using msgpack::Value;
    if (p.algo == CH_BUZHASH || p.algo == CH_BUZHASH64)
        return Value::array({Value::str(p.algo), Value(p.min_exp), Value(p.max_exp), Value(p.mask_bits),
                             Value(p.window_size)});
    if (p.algo == CH_FIXED) return Value::array({Value::str(p.algo), Value(p.block_size), Value(p.header_size)});
    if (p.algo == CH_FAIL) return Value::array({Value::str(p.algo), Value(p.block_size), Value::str(p.fail_map)});
    throw ValueError("unsupported chunker algo '" + p.algo + "'");
}

namespace {

// The working directory recorded in the archive metadata; empty where it
// cannot be read, which is no reason to refuse a backup.
std::string cwd_or_empty() {
    try {
        return current_dir();
    } catch (const OSError&) {
        return std::string();
    }
}

// Stored values shown in JSON: text, numbers and lists of them; byte
// strings as text (bytes that are not UTF-8 as "?").
Json value_to_json(const msgpack::Value& v) {
    using T = msgpack::Value::Type;
    switch (v.type()) {
        case T::Nil:
            return Json();
        case T::Bool:
            return Json(v.as_bool());
        case T::Int:
            return Json(v.as_int());
        case T::UInt:
            return Json(v.as_uint());
        case T::Float:
            return Json(v.as_double());
        case T::Str:
        case T::Bin:
            return Json(remove_surrogates(v.as_bytes()));
        case T::Array: {
            Json::Array a;
            for (const auto& e : v.as_array()) a.push_back(value_to_json(e));
            return Json(std::move(a));
        }
        case T::Map: {
            Json::Object o;
            for (const auto& [k, e] : v.as_map())
                o.emplace_back(k.is_bytes_or_str() ? remove_surrogates(k.as_bytes()) : std::string("?"),
                               value_to_json(e));
            return Json(std::move(o));
        }
        default:
            return Json();
    }
}

std::vector<std::string> bytes_list(const std::vector<ChunkId>& ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.emplace_back(as_view(id));
    return out;
}

[[noreturn]] void invalid_metadata(const ChunkId& id, const std::string& detail) {
    throw IntegrityError(format("Archive metadata {}: {}", {FmtArg(id_hex(id)), FmtArg(detail)}));
}

}  // namespace

Json ArchiveInfoRecord::to_json() const {
    Json j = Json::obj({{"name", Json(name)},
                        {"id", Json(id)},
                        {"start", start.to_json()},
                        {"end", end.to_json()},
                        {"duration", Json(duration)},
                        {"stats", stats.to_json()},
                        {"command_line", Json(command_line)}});
    if (stored) {
        Json::Array t;
        for (const auto& tag : tags) t.push_back(Json(tag));
        j.set("cwd", Json(cwd));
        j.set("hostname", Json(hostname));
        j.set("username", Json(username));
        j.set("comment", Json(comment));
        j.set("tags", Json(std::move(t)));
        j.set("chunker_params", value_to_json(chunker_params));
    }
    return j;
}

std::optional<ChunkId> ManifestArchiveAccess::archive_id(std::string_view name) {
    auto info = manifest_.archives().get(name);
    if (!info) return std::nullopt;
    return to_chunk_id(info->id);
}

bool ManifestArchiveAccess::archive_exists(const ChunkId& id, bool deleted) {
    return manifest_.archives().get_by_id(as_view(id), deleted).has_value();
}

void ManifestArchiveAccess::create_archive(std::string_view name, const ChunkId& id, const DateTime& ts,
                                           bool overwrite) {
    manifest_.archives().create(name, as_view(id), ts, overwrite);
}

void ManifestArchiveAccess::delete_archive(const ChunkId& id) { manifest_.archives().delete_by_id(as_view(id)); }

std::optional<FilesCacheArchiveSource::ArchiveRef> ArchivesFilesCacheSource::newest_archive(std::string_view name) {
    ListOptions o;
    // "name:" and "id:" make the name match literally, whatever it looks like.
    o.match = {"name:id:" + std::string(name)};
    o.sort_by = {"ts"};
    std::vector<ArchiveInfo> found;
    try {
        found = manifest_.archives().list(o);
    } catch (const store::PermissionDenied&) {
        return std::nullopt;
    }
    if (found.empty()) return std::nullopt;
    const ArchiveInfo& newest = found.back();
    return ArchiveRef{newest.name, newest.ts.isoformat(), bin_to_hex(newest.id)};
}

void ArchivesFilesCacheSource::for_each_item(const ArchiveRef& archive, const std::function<void(const Item&)>& fn) {
    Archive a(manifest_, to_chunk_id(hex_to_bin(archive.id_hex, 32)));
    auto items = a.iter_items();
    while (auto item = items.next()) fn(*item);
}

Archive::Archive(Manifest& manifest_, ArchiveRef name_, ChunkStore* cache_, ArchiveOptions opts)
    : Archive(std::make_unique<ManifestArchiveAccess>(manifest_), nullptr, std::move(name_), cache_,
              std::move(opts)) {}

Archive::Archive(Manifest& manifest_, ArchiveRef name_, AdHocWithFilesCache& cache_, ArchiveOptions opts)
    : Archive(std::make_unique<ManifestArchiveAccess>(manifest_), std::make_unique<AdHocChunkStore>(cache_),
              std::move(name_), nullptr, std::move(opts)) {}

Archive::Archive(std::unique_ptr<ArchiveManifest> owned, std::unique_ptr<ChunkStore> owned_cache, ArchiveRef name_,
                 ChunkStore* cache_, ArchiveOptions opts)
    : Archive(*owned, std::move(name_), owned_cache ? owned_cache.get() : cache_, std::move(opts)) {
    owned_manifest_ = std::move(owned);
    owned_cache_ = std::move(owned_cache);
}

Archive::Archive(ArchiveManifest& manifest_, ArchiveRef name_, ChunkStore* cache_, ArchiveOptions opts)
    : stats(opts.log_json, opts.iec),
      pipeline(manifest_.repository(), manifest_.repo_objs()),
      manifest(manifest_),
      key(manifest_.key()),
      repo_objs(manifest_.repo_objs()),
      repository(manifest_.repository()),
      cache(cache_),
      numeric_ids(opts.numeric_ids),
      noatime(opts.noatime),
      noctime(opts.noctime),
      noflags(opts.noflags),
      noacls(opts.noacls),
      noxattrs(opts.noxattrs),
      progress(opts.progress),
      log_json(opts.log_json),
      iec(opts.iec),
      chunker_params(opts.chunker_params),
      cwd(cwd_or_empty()),
      created(opts.create) {
    if (opts.start.has_value() != opts.start_monotonic.has_value())
        throw ProgrammingError("start and start_monotonic must be given together");
    if (opts.start) {
        start = *opts.start;
        start_monotonic = *opts.start_monotonic;
    } else {
        start = archive_ts_now();
        start_monotonic = monotonic_now();
    }
    end = opts.end ? *opts.end : archive_ts_now();
    if (opts.create) {
        const auto* n = std::get_if<std::string>(&name_);
        if (!n) throw ProgrammingError("a new archive needs a name");
        name = *n;
        require_cache("creating an archive");
        items_buffer_ = std::make_unique<CacheChunkBuffer>(*cache, key, stats);
        std::vector<std::string> argv = opts.command_line ? std::move(*opts.command_line) : own_command_line();
        for (auto& a : argv) a = redact_url_secrets(a);
        command_line_ = std::move(argv);
        return;
    }
    std::optional<ChunkId> found;
    if (const auto* n = std::get_if<std::string>(&name_)) {
        found = manifest.archive_id(*n);
        if (!found) throw DoesNotExist(*n);
    } else {
        const ChunkId& wanted = std::get<ChunkId>(name_);
        if (!manifest.archive_exists(wanted, opts.deleted)) throw DoesNotExist(id_hex(wanted));
        found = wanted;
    }
    load(*found);
}

Archive::~Archive() = default;

ChunkStore& Archive::require_cache(std::string_view what) const {
    if (!cache) throw ProgrammingError(std::string(what) + " needs the cache");
    return *cache;
}

ArchiveItem Archive::load_stored_meta(const ChunkId& id_) {
    std::optional<std::string> obj = repository.get(id_);
    if (!obj) throw Repository::ObjectNotFound(id_, repository.location().str());
    auto [meta, data] = repo_objs.parse(as_view(id_), *obj, ROBJ_ARCHIVE_META);
    (void)meta;
    ArchiveItem item;
    try {
        item = ArchiveItem::from_dict(key.unpack_archive(data));
    } catch (const msgpack::UnpackException& e) {
        invalid_metadata(id_, e.detail());
    }
    if (!item.version || (*item.version != 1 && *item.version != 2))
        throw InternalError("Unknown archive metadata version");
    if (!item.name) invalid_metadata(id_, "no name");
    if (!item.time) invalid_metadata(id_, "no time");
    try {
        (void)parse_timestamp(*item.time);
        if (item.time_end) (void)parse_timestamp(*item.time_end);
    } catch (const ValueError& e) {
        invalid_metadata(id_, e.what());
    }
    return item;
}

ArchiveItem Archive::load_meta(const ChunkId& id_) {
    ArchiveItem item = load_stored_meta(id_);
    // Kept in memory only: the full item-stream id list, never stored.
    item.items = bytes_list(archive_get_items(item, repo_objs, repository));
    return item;
}

void Archive::load(const ChunkId& id_) {
    metadata = load_meta(id_);
    id = id_;
    name = *metadata.name;
    comment = metadata.comment.value_or("");
    tags.clear();
    if (metadata.tags) tags.insert(metadata.tags->begin(), metadata.tags->end());
}

DateTime Archive::ts() const {
    if (!metadata.time) throw ProgrammingError("the archive has no stored time");
    return parse_timestamp(*metadata.time);
}

DateTime Archive::ts_end() const {
    if (metadata.time_end) return parse_timestamp(*metadata.time_end);
    return ts();
}

std::string Archive::fpr() const { return id_hex(id); }

std::string Archive::duration() const {
    const DateTime s = created ? start : ts();
    const DateTime e = created ? end : ts_end();
    return format_timedelta(static_cast<double>(e.us() - s.us()) / 1e6);
}

std::string Archive::str() const {
    const DateTime s = created ? start : ts();
    const DateTime e = created ? end : ts_end();
    std::string out;
    out += "Repository: " + repository.location().canonical_path() + "\n";
    out += "Archive name: " + name + "\n";
    out += "Archive fingerprint: " + fpr() + "\n";
    out += "Time (start): " + format_time(s) + "\n";
    out += "Time (end):   " + format_time(e) + "\n";
    out += "Duration: " + duration() + "\n";
    return out;
}

Statistics Archive::calc_stats() const {
    Statistics s(log_json, iec);
    s.osize = metadata.size && *metadata.size > 0 ? static_cast<uint64_t>(*metadata.size) : 0;
    s.nfiles = metadata.nfiles.value_or(0);
    return s;
}

ArchiveInfoRecord Archive::info() {
    ArchiveInfoRecord r;
    r.name = name;
    r.id = fpr();
    if (created) {
        r.start = OutputTimestamp(start);
        r.end = OutputTimestamp(end);
        r.duration = static_cast<double>(end.us() - start.us()) / 1e6;
        r.stats = stats.as_dict();
        r.command_line = join_cmd(command_line_);
        return r;
    }
    const DateTime s = ts(), e = ts_end();
    r.start = OutputTimestamp(s);
    r.end = OutputTimestamp(e);
    r.duration = static_cast<double>(e.us() - s.us()) / 1e6;
    r.stats = calc_stats().as_dict();
    r.stored = true;
    r.command_line = metadata.command_line.value_or("");
    r.cwd = metadata.cwd.value_or("");
    r.hostname = metadata.hostname.value_or("");
    r.username = metadata.username.value_or("");
    r.comment = metadata.comment.value_or("");
    r.tags.assign(tags.begin(), tags.end());
    r.chunker_params = metadata.chunker_params ? *metadata.chunker_params : msgpack::Value::str("");
    return r;
}

ItemStream Archive::iter_items(ItemStream::Filter filter) {
    std::vector<ChunkId> ids;
    if (metadata.items) {
        ids.reserve(metadata.items->size());
        for (const auto& raw : *metadata.items) ids.push_back(to_chunk_id(raw));
    }
    return pipeline.unpack_many(std::move(ids), std::move(filter));
}

void Archive::add_item(const Item& item, bool show_progress, Statistics* stats_) {
    if (!items_buffer_) throw ProgrammingError("add_item on an archive that is not being created");
    if (progress && show_progress) (stats_ ? *stats_ : stats).show_progress(&item, false, nullptr, 0.2);
    items_buffer_->add(item);
}

ArchiveItem Archive::save(std::optional<std::string> name_, std::optional<std::string> comment_,
                          std::optional<DateTime> timestamp, const Statistics* stats_,
                          const StableDict* additional_metadata) {
    if (!items_buffer_) throw ProgrammingError("save of an archive that is not being created");
    ChunkStore& store = require_cache("saving an archive");
    const std::string new_name = name_ ? *name_ : name;
    items_buffer_->flush(/*flush=*/true);
    std::vector<ChunkId> item_ptrs = archive_put_items(items_buffer_->chunks, repo_objs, &store, &stats);

    const double seconds = std::max(0.0, monotonic_now() - start_monotonic);
    const auto duration_us = static_cast<int64_t>(seconds * 1e6);
    if (!timestamp) {
        end = archive_ts_now();
        start = end.plus_us(-duration_us);
    } else {
        start = *timestamp;
        end = start.plus_us(duration_us);
    }

    ArchiveItem meta;
    meta.version = 2;
    meta.name = new_name;
    meta.comment = comment_.value_or("");
    meta.tags = std::vector<std::string>(tags.begin(), tags.end());
    meta.item_ptrs = bytes_list(item_ptrs);
    meta.command_line = join_cmd(command_line_);
    meta.cwd = cwd;
    meta.hostname = platform::hostname();
    meta.username = platform::getosusername();
    meta.time = start.isoformat();
    meta.time_end = end.isoformat();
    meta.chunker_params = chunker_params_value(chunker_params);
    const Statistics& counted = stats_ ? *stats_ : stats;
    meta.size = static_cast<int64_t>(counted.osize);
    meta.nfiles = counted.nfiles;
    StableDict dict = meta.as_dict();
    if (additional_metadata)
        for (const auto& [k, v] : *additional_metadata) dict.set(k, v);
    meta = ArchiveItem::from_dict(dict);

    const std::string data = key.pack_metadata(meta.as_dict());
    const ChunkId new_id = to_chunk_id(key.id_hash(data));
    try {
        store.add_chunk(new_id, ObjectMeta{}, data, stats, /*wait=*/true, ROBJ_ARCHIVE_META);
    } catch (const IntegrityError& e) {
        const std::string text = e.get_message();
        if (text.find("More than allowed put data") != std::string::npos) throw Error(text + " - archive too big!");
        throw;
    }
    // Every chunk of this archive was sent without waiting: the archive
    // becomes visible only once the repository confirmed them all.
    while (repository.async_response(/*wait=*/true)) {
    }
    id = new_id;
    name = new_name;
    comment = *meta.comment;
    metadata = meta;
    manifest.create_archive(new_name, new_id, start, /*overwrite=*/false);
    manifest.write();
    return meta;
}

void Archive::set_meta(std::string_view key_name, msgpack::Value value) {
    ChunkStore& store = require_cache("changing archive metadata");
    // The metadata as stored: an "items" list there (older archives) is the
    // item stream itself and stays; the full list of a loaded archive is
    // never written.
    ArchiveItem stored = load_stored_meta(id);
    StableDict dict = stored.as_dict();
    dict.set(key_name, std::move(value));
    ArchiveItem changed = ArchiveItem::from_dict(dict);
    const std::string data = key.pack_metadata(changed.as_dict());
    const ChunkId new_id = to_chunk_id(key.id_hash(data));
    store.add_chunk(new_id, ObjectMeta{}, data, stats, /*wait=*/true, ROBJ_ARCHIVE_META);
    manifest.create_archive(name, new_id, parse_timestamp(*changed.time), /*overwrite=*/true);
    std::optional<std::vector<std::string>> items = std::move(metadata.items);
    metadata = std::move(changed);
    metadata.items = std::move(items);
    id = new_id;
    name = metadata.name.value_or(name);
    comment = metadata.comment.value_or("");
    tags.clear();
    if (metadata.tags) tags.insert(metadata.tags->begin(), metadata.tags->end());
}

void Archive::rename(const std::string& new_name) {
    const ChunkId old_id = id;
    name = new_name;
    set_meta("name", msgpack::Value::str(new_name));
    if (old_id != id) manifest.delete_archive(old_id);
}

void Archive::delete_() { manifest.delete_archive(id); }

}  // namespace vesk

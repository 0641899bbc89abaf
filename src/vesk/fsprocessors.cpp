#include "vesk/fsprocessors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "vesk/chunkers/reader.h"
#include "vesk/constants.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/hardlinks.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"
#include "vesk/logger.h"
#include "vesk/platform/base.h"
#include "vesk/platform/linux.h"
#include "vesk/xattr.h"

namespace vesk {

namespace {

auto fsprocessors_logger = create_logger("vesk.fsprocessors");

// A stat time in nanoseconds, clamped to the storable range (no overflow for
// absurd second counts).
int64_t time_ns(const struct timespec& ts) {
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1000000000LL - 1;
    int64_t s = ts.tv_sec;
    if (s > limit) s = limit;
    if (s < -limit) s = -limit;
    return safe_ns(s * 1000000000LL + ts.tv_nsec);
}

struct stat fstat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_os_error(errno, "<FD " + std::to_string(fd) + ">");
    return st;
}

std::string read_link(const std::string& path, int parent_fd, const std::string& name) {
    bool relative = parent_fd >= 0 && !name.empty();
    std::string buf(256, '\0');
    while (true) {
        ssize_t n = relative ? ::readlinkat(parent_fd, name.c_str(), buf.data(), buf.size())
                             : ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) throw_os_error(errno, path);
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        if (buf.size() >= (size_t{1} << 20)) throw_os_error(ENAMETOOLONG, path);
        buf.resize(buf.size() * 2);
    }
}

void set_acl_fields(Item& item, const platform::AclFields& acls) {
    if (acls.acl_access) item.acl_access = acls.acl_access;
    if (acls.acl_default) item.acl_default = acls.acl_default;
    if (acls.acl_extended) item.acl_extended = acls.acl_extended;
    if (acls.acl_nfs4) item.acl_nfs4 = acls.acl_nfs4;
}

}  // namespace

// ---------------------------------------------------------------- backup errors

void raise_backup_error(std::string_view op, const OSError& err) {
    std::string o(op);
    switch (err.errno_()) {
        case EPERM:
        case EISDIR:
        case EACCES:
        case EBUSY:
            throw BackupPermissionError(o, err);
        case ENOENT:
            throw BackupFileNotFoundError(o, err);
        case EIO:
            throw BackupIOError(o, err);
        default:
            throw BackupOSError(o, err);
    }
}

std::optional<chunkers::Chunk> BackupIOChunks::next() {
    return backup_io("read", [&] { return inner_->next(); });
}

struct stat stat_update_check(const struct stat& st_old, const struct stat& st_curr) {
    if ((st_old.st_mode & S_IFMT) != (st_curr.st_mode & S_IFMT))
        throw BackupRaceConditionError("file type changed (race condition), skipping file");
    if (st_old.st_ino != st_curr.st_ino)
        throw BackupRaceConditionError("file inode changed (race condition), skipping file");
    return st_curr;
}

bool is_special(mode_t mode) { return S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode); }

OsOpen::OsOpen(int flags, std::string_view path, int parent_fd, std::string_view name, bool noatime,
               std::string_view op) {
    fd_.reset(backup_io(op, [&] { return os_open(flags, path, parent_fd, name, noatime); }));
}

// ---------------------------------------------------------------- metadata

void MetadataCollector::stat_simple_attrs(Item& item, const struct stat& st, const std::string& path, int fd) const {
    item.mode = static_cast<int64_t>(st.st_mode);
    item.uid = static_cast<int64_t>(st.st_uid);
    item.gid = static_cast<int64_t>(st.st_gid);
    item.mtime = time_ns(st.st_mtim);
    if (!options_.noatime) item.atime = time_ns(st.st_atim);
    if (!options_.noctime) item.ctime = time_ns(st.st_ctim);
    if (!options_.nobirthtime)
        if (auto bt = platform::get_birthtime_ns(st, path, fd)) item.birthtime = safe_ns(*bt);
    if (!options_.numeric_ids) {
        if (auto user = platform::uid2user(st.st_uid)) item.user = *user;
        if (auto group = platform::gid2group(st.st_gid)) item.group = *group;
    }
    if (st.st_ino > 0) item.inode = static_cast<int64_t>(st.st_ino);
}

void MetadataCollector::stat_ext_attrs(Item& item, const struct stat& st, const std::string& path, int fd,
                                       std::optional<uint32_t> known_flags) const {
    if (!options_.noflags) {
        uint32_t flags = known_flags ? *known_flags
                                     : backup_io("extended stat (flags)", [&] { return platform::get_flags(path, st, fd); });
        item.bsdflags = static_cast<int64_t>(flags);
    }
    // Whether an ACL may be there: a file system lists an access or default
    // ACL among the extended attributes where a file or directory has one.
    bool acl_listed = true;
    if (!options_.noxattrs) {
        auto attrs = backup_io("extended stat (xattrs)", [&] {
            return fd >= 0 ? xattr::get_all(platform::PathOrFd(fd), false, &acl_listed)
                           : xattr::get_all(platform::PathOrFd(path), false, &acl_listed);
        });
        item.xattrs = xattr::to_stable_dict(attrs);
    }
    // Without one listed there is nothing to read: the mode bits are the
    // access ACL, and a directory without a default ACL has none to store.
    const bool no_acl = !acl_listed;
    if (!options_.noacls && !no_acl) {
        backup_io("extended stat (ACLs)", [&] {
            try {
                set_acl_fields(item, platform::acl_get(path, st, options_.numeric_ids, fd));
            } catch (const OSError& e) {
                // A file system without ACLs is not an error.
                if (e.errno_() != ENOTSUP && e.errno_() != EOPNOTSUPP) throw;
            }
        });
    }
}

void MetadataCollector::plain_file_ext_attrs(Item& item, uint32_t bsdflags) const {
    // What stat_ext_attrs makes of a regular file or directory without
    // extended attributes: the flags, an empty attribute map, no ACL.
    if (!options_.noflags) item.bsdflags = static_cast<int64_t>(bsdflags);
    if (!options_.noxattrs) item.xattrs = xattr::to_stable_dict(xattr::XattrMap{});
}

void MetadataCollector::stat_attrs(Item& item, const struct stat& st, const std::string& path, int fd) const {
    stat_simple_attrs(item, st, path, fd);
    stat_ext_attrs(item, st, path, fd);
}

// ---------------------------------------------------------------- chunk ids

ChunkId ZeroChunkIds::get(size_t size) {
    if (ChunkId* id = cache_.find(size)) return *id;
    if (size > MAX_DATA_SIZE) throw std::length_error("zero chunk larger than the largest object");
    ChunkId id{};
    key_.id_hash(std::string_view(reinterpret_cast<const char*>(zeros()), size), id.data());
    cache_.set(size, id);
    return id;
}

std::pair<ChunkId, std::string_view> cached_hash(const chunkers::Chunk& chunk, const KeyBase& key, ZeroChunkIds& zc) {
    if (chunk.allocation == CH_DATA) {
        ChunkId id{};
        key.id_hash(chunk.data_view(), id.data());
        return {id, chunk.data_view()};
    }
    if (chunk.allocation == CH_ALLOC || chunk.allocation == CH_HOLE) {
        if (chunk.size > MAX_DATA_SIZE) throw std::length_error("zero chunk larger than the largest object");
        ChunkId id = zc.get(chunk.size);
        return {id, std::string_view(reinterpret_cast<const char*>(zeros()), chunk.size)};
    }
    throw ProgrammingError("unexpected allocation type");
}

// ---------------------------------------------------------------- exclusion

void maybe_exclude_by_attr(const Item& item) {
    if (item.xattrs) {
        if (item.xattrs->contains("com.apple.metadata:com_apple_backup_excludeItem")) throw BackupItemExcluded();
        if (const msgpack::Value* v = item.xattrs->find("user.xdg.robots.backup")) {
            if (v->is_bytes_or_str() && v->as_bytes() == "true") throw BackupItemExcluded();
        }
    }
    if (item.bsdflags && (static_cast<uint64_t>(*item.bsdflags) & platform::UF_NODUMP)) throw BackupItemExcluded();
}

// ---------------------------------------------------------------- the cache

ChunkListEntry AdHocProcessorCache::add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data,
                                              Statistics& stats, bool wait, std::string_view ro_type) {
    AddChunkOptions o;
    o.wait = wait;
    o.ro_type = ro_type;
    return cache_.add_chunk(id, meta, data, stats, o);
}

ChunkListEntry AdHocProcessorCache::reuse_chunk(const ChunkId& id, uint64_t size, Statistics& stats) {
    return cache_.reuse_chunk(id, size, stats);
}

std::string AdHocProcessorCache::format_compressed(const ChunkId& id, const ObjectMeta& meta, std::string_view cdata,
                                                   uint64_t size, std::string_view ro_type) const {
    if (!meta.ctype || !meta.clevel) throw ProgrammingError("compressed chunk without ctype and clevel");
    ObjectMeta m = meta;
    return repo_objs_.format_compressed(id_bytes(id), m, cdata, ro_type, size, *meta.ctype, *meta.clevel);
}

// ---------------------------------------------------------------- chunk processing

namespace {
constexpr size_t INLINE_LIMIT = 512 * 1024;
// Buffers kept for reuse between batches, and their bytes at most: a
// buffer of a large chunk that no other such chunk follows soon is given
// back rather than held for the rest of the run.
constexpr size_t KEEP_BUFFERS = 16;
constexpr size_t KEEP_BYTES = size_t{4} << 20;
// Chunks go to the workers in batches of at most this many bytes and
// chunks: one job and at most one wake-up of a worker for a run of small
// chunks (small files), which is what this thread pays for per job; a chunk
// of JOB_BATCH_BYTES or more goes alone.
constexpr size_t JOB_BATCH_BYTES = 256 * 1024;
constexpr size_t JOB_BATCH_CHUNKS = 32;
// Items waiting in the pipeline for the chunks queued before them.
constexpr size_t MAX_WAITING_ITEMS = 4096;
}  // namespace

// Chunks on their way through the pool, for one input or (pipelined) for
// many inputs in a row: hashed on a worker, then (in order, on this thread)
// looked up; a new one is compressed on a worker; then (in order) stored.
// While most chunks turn out new (a first backup), the worker that hashes a
// chunk also compresses, encrypts and formats it at once, on speculation:
// one job per chunk instead of two, and one wake-up of a worker less, which
// is what this thread pays for; the object of a chunk that turns out known
// is dropped.
// Chunks are handed to the workers in batches (the bytes of several small
// chunks back to back in one buffer, hashed and formatted by one job in
// their order); a batch goes out once it is full, or once this thread needs
// one of its chunks' results.
// Completions queued between the chunks of one input and those of the next
// run in that same order once everything before them is stored, so the items
// they add see exactly what a serial run would show them. Chunks whose id an
// earlier chunk still in flight already has are not compressed twice: by the
// time they are stored, the earlier one is known to the cache, exactly as in
// a serial run; a chunk found new at its look-up that the cache knows by the
// time it is stored (a completion stored it meanwhile) is only counted as
// reused, as the cache's store call checks again.
struct ChunksProcessor::Pipeline {
    struct Buf {
        std::unique_ptr<uint8_t[]> p;
        size_t cap = 0;
    };
    struct Hashed {
        ChunkId id{};
        double seconds = 0;
        std::optional<std::string> object;  // formatted on speculation
    };
    // A new chunk compressed, encrypted and formatted on a worker.
    struct Formatted {
        std::string object;
    };
    // Data chunks hashed by one job, each with its own result or error.
    struct Batch {
        struct Part {
            size_t offset = 0, size = 0;
            Hashed hashed;
            std::exception_ptr error;
        };
        Buf data;
        size_t used = 0;
        std::vector<Part> parts;
        CompressorPtr compressor;  // set when the job formats on speculation
        bool submitted = false;
        std::shared_future<void> done;  // valid once submitted
        const uint8_t* bytes(size_t part) const { return data.p.get() + parts[part].offset; }
    };
    struct Entry {
        // A completion: no chunk, just work to run in order.
        std::function<void()> done;
        // A chunk, to be appended to *out and counted in *stats.
        std::vector<ChunkListEntry>* out = nullptr;
        Statistics* stats = nullptr;
        const Item* item = nullptr;  // for the progress line, when shown
        size_t size = 0;
        bool zero = false;
        // A data chunk's bytes and hash: part `part` of `batch`.
        std::shared_ptr<Batch> batch;
        size_t part = 0;
        std::optional<ChunkId> id;
        bool decided = false;
        bool fresh = false;  // compressed here, to be stored
        std::future<Formatted> compressed;
        std::optional<std::string> object;  // a fresh chunk's, formatted with its hash
        bool is_chunk() const { return out != nullptr; }
        const uint8_t* bytes() const { return zero ? zeros() : batch->bytes(part); }
        std::string_view view() const { return {reinterpret_cast<const char*>(bytes()), size}; }
    };
    struct IdHash {
        size_t operator()(const ChunkId& id) const {
            size_t h;
            std::memcpy(&h, id.data(), sizeof h);
            return h;
        }
    };

    std::deque<Entry> q;
    size_t undecided = 0;  // index of the first entry not yet looked up
    size_t bytes = 0;      // of the chunks in q
    size_t chunks = 0;     // chunks in q
    size_t open = 0;       // chunks in q queued after the last completion
    // Recent look-ups and how many of them found a new chunk (halved now
    // and then, so that they follow the input).
    unsigned looked_up = 0, found_new = 0;
    std::vector<Buf> free_bufs;
    size_t kept_bytes = 0;  // of free_bufs
    std::unordered_multiset<ChunkId, IdHash> fresh_ids;
    // The batch that takes the next data chunks, not yet handed out.
    std::shared_ptr<Batch> filling;

    Buf take_buf(size_t n) {
        // The smallest that fits.
        size_t best = free_bufs.size();
        for (size_t i = 0; i < free_bufs.size(); ++i)
            if (free_bufs[i].cap >= n && (best == free_bufs.size() || free_bufs[i].cap < free_bufs[best].cap))
                best = i;
        if (best < free_bufs.size()) {
            Buf b = std::move(free_bufs[best]);
            free_bufs.erase(free_bufs.begin() + static_cast<std::ptrdiff_t>(best));
            kept_bytes -= b.cap;
            return b;
        }
        // Sizes rounded up to powers of two, so that buffers fit the next
        // chunks of a content-defined chunker too.
        Buf b;
        b.cap = 64 * 1024;
        while (b.cap < n) b.cap *= 2;
        b.p.reset(new uint8_t[b.cap]);
        return b;
    }
    void keep(Buf&& b) {
        if (!b.p || free_bufs.size() >= KEEP_BUFFERS || kept_bytes + b.cap > KEEP_BYTES) return;
        kept_bytes += b.cap;
        free_bufs.push_back(std::move(b));
    }
    // Lets go of an entry's data; the last entry of a batch gives its
    // buffer back (every job on it is done by then).
    void give_back(Entry& e) {
        if (!e.batch) return;
        std::shared_ptr<Batch> b = std::move(e.batch);
        if (b.use_count() == 1 && b != filling) keep(std::move(b->data));
    }
    // Waits for the jobs that still work on an entry's data. Never throws.
    static void wait_jobs(Entry& e) noexcept {
        if (e.batch && e.batch->submitted) e.batch->done.wait();
        if (e.compressed.valid()) e.compressed.wait();
    }
    // Forgets the last entry (a chunk of the open input). Never throws.
    void drop_back() noexcept {
        Entry& e = q.back();
        wait_jobs(e);
        if (e.decided && e.fresh) {
            auto it = fresh_ids.find(*e.id);
            if (it != fresh_ids.end()) fresh_ids.erase(it);
        }
        if (e.batch && !e.batch->submitted) {
            // The last chunk put into the batch being filled.
            Batch& b = *e.batch;
            b.used = b.parts.back().offset;
            b.parts.pop_back();
        }
        bytes -= e.size;
        --chunks;
        --open;
        give_back(e);
        q.pop_back();
        if (undecided > q.size()) undecided = q.size();
    }
    // Waits for every job that still works on an entry's data, then forgets
    // all entries. Never throws.
    void abandon() noexcept {
        for (auto& e : q) wait_jobs(e);
        q.clear();
        filling.reset();
        undecided = bytes = chunks = open = 0;
        fresh_ids.clear();
    }
    ~Pipeline() { abandon(); }
};

ChunksProcessor::ChunksProcessor(const KeyBase& key, ProcessorCache& cache, WorkerPool* pool)
    : key_(key), cache_(cache), pool_(pool), zeros_(key), pipeline_(std::make_unique<Pipeline>()) {
    // Enough work in flight to keep every worker busy also with the small
    // chunks of small files (several batches of them per worker); the memory
    // held is about twice the bytes in flight (data and compressed data).
    size_t threads = pool_ ? pool_->threads() : 1;
    max_inflight_chunks = 4 * JOB_BATCH_CHUNKS * threads + 16;
    max_inflight_bytes = (size_t{8} << 20) + threads * (size_t{2} << 20);
}

ChunksProcessor::~ChunksProcessor() = default;

void ChunksProcessor::collect_replies() {
    while (cache_.repository().async_response(false)) {
    }
}

ChunkListEntry ChunksProcessor::store_serial(const chunkers::Chunk& chunk, Statistics& stats) {
    double t0 = current_clock().monotonic();
    auto [id, data] = cached_hash(chunk, key_, zeros_);
    stats.hashing_time += current_clock().monotonic() - t0;
    ChunkListEntry entry = cache_.add_chunk(id, ObjectMeta{}, data, stats, /*wait=*/false);
    collect_replies();
    return entry;
}

bool ChunksProcessor::idle() const { return pipeline_->q.empty(); }

namespace {
// The stored object of a new chunk: compressed, encrypted and formatted (on
// a worker).
std::string format_new_chunk(const Compressor& compressor, const ProcessorCache& cache, const ChunkId& id,
                             const uint8_t* data, size_t size) {
    // One buffer per worker: the compressed data lives only until it is
    // formatted into the object.
    thread_local std::string buf;
    ObjectMeta meta;
    std::string_view cdata = compressor.compress(meta, std::string_view(reinterpret_cast<const char*>(data), size), buf);
    return cache.format_compressed(id, meta, cdata, size);
}
}  // namespace

void ChunksProcessor::decide(size_t index) {
    Pipeline& pl = *pipeline_;
    Pipeline::Entry& e = pl.q[index];
    e.decided = true;
    if (!e.is_chunk()) return;
    std::optional<std::string> speculated;
    if (!e.id) {
        if (!e.batch->submitted) {
            if (e.batch != pl.filling) throw ProgrammingError("ChunksProcessor: a batch was never handed out");
            submit_batch();
        }
        e.batch->done.get();
        Pipeline::Batch::Part& part = e.batch->parts[e.part];
        if (part.error) std::rethrow_exception(part.error);
        e.stats->hashing_time += part.hashed.seconds;
        e.id = part.hashed.id;
        speculated = std::move(part.hashed.object);
    }
    e.fresh = !pl.fresh_ids.count(*e.id) && !cache_.seen_chunk(*e.id);
    if (++pl.looked_up >= 64) {
        pl.looked_up /= 2;
        pl.found_new /= 2;
    }
    if (!e.fresh) return;
    ++pl.found_new;
    pl.fresh_ids.insert(*e.id);
    if (speculated) {
        e.object = std::move(speculated);
        return;
    }
    CompressorPtr compressor = cache_.compressor();
    const ProcessorCache* cache = &cache_;
    const uint8_t* data = e.bytes();
    size_t size = e.size;
    ChunkId id = *e.id;
    e.compressed = pool_->submit([compressor, cache, id, data, size] {
        return Pipeline::Formatted{format_new_chunk(*compressor, *cache, id, data, size)};
    });
}

void ChunksProcessor::commit_front() {
    Pipeline& pl = *pipeline_;
    if (!pl.q.front().is_chunk()) {
        // Taken off first: a completion that throws does not run twice.
        std::function<void()> done = std::move(pl.q.front().done);
        pl.q.pop_front();
        if (pl.undecided > 0) --pl.undecided;
        done();
        return;
    }
    Pipeline::Entry& e = pl.q.front();
    ChunkListEntry entry;
    if (e.fresh) {
        if (!e.object) e.object = std::move(e.compressed.get().object);
        // Handed over: the object of a new chunk is not copied on its way to
        // the repository's writers.
        entry = cache_.add_formatted_chunk(*e.id, e.size, std::move(*e.object), *e.stats, /*wait=*/false);
        pl.fresh_ids.erase(pl.fresh_ids.find(*e.id));
    } else {
        // Known when it was looked up (or stored by an earlier chunk of
        // this input meanwhile): add_chunk only counts it as reused.
        entry = cache_.add_chunk(*e.id, ObjectMeta{}, e.view(), *e.stats, /*wait=*/false);
    }
    e.out->push_back(entry);
    Statistics* stats = e.stats;
    const Item* item = e.item;
    pl.bytes -= e.size;
    --pl.chunks;
    if (pl.open > pl.chunks) pl.open = pl.chunks;
    pl.give_back(e);
    pl.q.pop_front();
    if (pl.undecided > 0) --pl.undecided;
    collect_replies();
    if (item) stats->show_progress(item, false, nullptr, 0.2);
}

void ChunksProcessor::submit_batch() {
    Pipeline& pl = *pipeline_;
    if (!pl.filling) return;
    if (pl.filling->parts.empty()) {
        // Its chunks were all dropped.
        pl.keep(std::move(pl.filling->data));
        pl.filling.reset();
        return;
    }
    // The job may outlive nothing it uses: the entries of its batch wait for
    // it before they let go of the batch.
    Pipeline::Batch* b = pl.filling.get();
    const bool speculate = pool_->threads() > 1 && 2 * pl.found_new >= pl.looked_up;
    b->compressor = speculate ? cache_.compressor() : nullptr;
    const KeyBase* key = &key_;
    const ProcessorCache* cache = &cache_;
    b->done = pool_
                  ->submit([b, key, cache] {
                      for (size_t i = 0; i < b->parts.size(); ++i) {
                          Pipeline::Batch::Part& part = b->parts[i];
                          try {
                              const uint8_t* data = b->bytes(i);
                              double t0 = current_clock().monotonic();
                              key->id_hash(std::string_view(reinterpret_cast<const char*>(data), part.size),
                                           part.hashed.id.data());
                              part.hashed.seconds = current_clock().monotonic() - t0;
                              if (b->compressor)
                                  part.hashed.object =
                                      format_new_chunk(*b->compressor, *cache, part.hashed.id, data, part.size);
                          } catch (...) {
                              part.error = std::current_exception();
                          }
                      }
                  })
                  .share();
    b->submitted = true;
    pl.filling.reset();
}

void ChunksProcessor::advance(bool block) {
    Pipeline& pl = *pipeline_;
    auto ready = [](const auto& fut) { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    while (pl.undecided < pl.q.size()) {
        Pipeline::Entry& e = pl.q[pl.undecided];
        if (e.is_chunk() && !e.id && !(e.batch->submitted && ready(e.batch->done))) break;
        decide(pl.undecided);
        ++pl.undecided;
    }
    while (!pl.q.empty() && pl.q.front().decided &&
           (!pl.q.front().fresh || pl.q.front().object || ready(pl.q.front().compressed)))
        commit_front();
    if (block && !pl.q.empty()) {
        // About to wait for the oldest entry's jobs: every worker may help.
        if (pool_) pool_->kick();
        if (!pl.q.front().decided) {
            decide(0);
            ++pl.undecided;
        }
        commit_front();
    }
}

void ChunksProcessor::queue_chunks(Item& item, Statistics& stats, bool show_progress,
                                   chunkers::ChunkSequence& chunks) {
    queue(item, stats, show_progress, chunks, false);
}

void ChunksProcessor::queue(Item& item, Statistics& stats, bool show_progress, chunkers::ChunkSequence& chunks,
                            bool inline_first) {
    item.chunks = std::vector<ChunkListEntry>{};
    auto& out = *item.chunks;
    if (!pool_) {
        finish();
        while (auto chunk = chunks.next()) {
            out.push_back(store_serial(*chunk, stats));
            if (show_progress) stats.show_progress(&item, false, nullptr, 0.2);
        }
        return;
    }

    Pipeline& pl = *pipeline_;
    bool first = true;
    while (auto chunk = chunks.next()) {
        // A small first chunk is most often a whole small file: when the
        // caller waits for this input alone and nothing else is in flight,
        // handing it to a worker and waiting for it costs more than doing
        // the work here, and needs a copy. Pipelined, the worker does it
        // while this thread reads the next input.
        if (first && inline_first && pl.q.empty() && chunk->size < INLINE_LIMIT) {
            first = false;
            out.push_back(store_serial(*chunk, stats));
            if (show_progress) stats.show_progress(&item, false, nullptr, 0.2);
            continue;
        }
        first = false;
        Pipeline::Entry e;
        e.out = &out;
        e.stats = &stats;
        if (show_progress) e.item = &item;
        e.size = chunk->size;
        if (chunk->allocation == CH_DATA) {
            const size_t size = chunk->size;
            if (pl.filling && (pl.filling->used + size > pl.filling->data.cap || pl.filling->parts.size() >= JOB_BATCH_CHUNKS))
                submit_batch();
            if (!pl.filling) {
                pl.filling = std::make_shared<Pipeline::Batch>();
                pl.filling->data = pl.take_buf(std::max(size, JOB_BATCH_BYTES));
                pl.filling->parts.reserve(JOB_BATCH_CHUNKS);
            }
            Pipeline::Batch& b = *pl.filling;
            e.batch = pl.filling;
            e.part = b.parts.size();
            b.parts.push_back({b.used, size, {}, {}});
            if (size) std::memcpy(b.data.p.get() + b.used, chunk->data.data(), size);
            b.used += size;
            if (b.used >= JOB_BATCH_BYTES) submit_batch();
        } else if (chunk->allocation == CH_ALLOC || chunk->allocation == CH_HOLE) {
            if (chunk->size > MAX_DATA_SIZE) throw std::length_error("zero chunk larger than the largest object");
            e.zero = true;
            double t0 = current_clock().monotonic();
            e.id = zeros_.get(chunk->size);
            stats.hashing_time += current_clock().monotonic() - t0;
        } else {
            throw ProgrammingError("unexpected allocation type");
        }
        pl.bytes += e.size;
        ++pl.chunks;
        ++pl.open;
        pl.q.push_back(std::move(e));
        while (pl.chunks >= max_inflight_chunks || pl.bytes >= max_inflight_bytes) advance(true);
        advance(false);
    }
}

void ChunksProcessor::then(std::function<void()> done) {
    Pipeline& pl = *pipeline_;
    if (pl.q.empty()) {
        done();
        return;
    }
    Pipeline::Entry e;
    e.done = std::move(done);
    pl.q.push_back(std::move(e));
    pl.open = 0;
    while (pl.q.size() - pl.chunks > MAX_WAITING_ITEMS) advance(true);
    advance(false);
}

void ChunksProcessor::drop_open() noexcept {
    Pipeline& pl = *pipeline_;
    while (pl.open > 0 && !pl.q.empty() && pl.q.back().is_chunk()) pl.drop_back();
    pl.open = 0;
}

void ChunksProcessor::finish() {
    Pipeline& pl = *pipeline_;
    if (pl.open > 0) throw ProgrammingError("ChunksProcessor::finish: an input has no completion yet");
    while (!pl.q.empty()) advance(true);
}

void ChunksProcessor::process_file_chunks(Item& item, Statistics& stats, bool show_progress,
                                          chunkers::ChunkSequence& chunks, const ChunkProcessor& chunk_processor) {
    finish();
    if (chunk_processor) {
        item.chunks = std::vector<ChunkListEntry>{};
        while (auto chunk = chunks.next()) {
            item.chunks->push_back(chunk_processor(*chunk));
            if (show_progress) stats.show_progress(&item, false, nullptr, 0.2);
        }
        return;
    }
    try {
        queue(item, stats, show_progress, chunks, true);
        if (!pipeline_->q.empty()) then([] {});
        finish();
    } catch (...) {
        pipeline_->abandon();
        throw;
    }
}

// ---------------------------------------------------------------- read-ahead

namespace {
// Whether two statuses describe one object in one state, as far as the
// archive keeps it.
bool same_object(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_nlink == b.st_nlink && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}
}  // namespace

void DirReadAhead::read_entry(int dir_fd, const std::string& path, const std::string& name, EntryAhead& out,
                              bool check_plain) {
    out.plain = false;
    out.err = platform::stat_and_flags(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, out.status);
    if (!check_plain || out.err || !S_ISREG(out.status.st.st_mode) || !out.status.bsdflags) return;
    // The listing goes by path (there is no descriptor: opening the file is
    // what this spares), so the file at the path may have been replaced
    // meanwhile: a second status that agrees with the first shows that the
    // listing was of the same file, in the same state. (A descriptor would
    // tie the listing to the inode; the two statuses around it do the same
    // short of a file replaced and put back within the window.)
    char names[1];
    ssize_t n = ::llistxattr(path.c_str(), names, 0);
    // A file system without extended attributes has none (nor ACLs).
    if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) n = 0;
    if (n != 0) return;  // attributes to read, or an error: the walk's own way
    platform::StatusAndFlags again;
    if (platform::stat_and_flags(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, again) != 0) return;
    if (!same_object(out.status.st, again.st) || again.bsdflags != out.status.bsdflags) return;
    out.status = again;
    out.plain = true;
}

struct DirReadAhead::Shared {
    // A batch is taken by whoever comes first: a worker (RUNNING, then DONE)
    // or the walk (TAKEN, read at once or given up).
    enum : int { FREE, RUNNING, DONE, TAKEN };
    int dir_fd = -1;
    bool check_plain = true;
    std::string dir_path;
    std::vector<std::string> names;
    std::vector<EntryAhead> results;
    std::unique_ptr<std::atomic<int>[]> state;
    std::mutex mu;
    std::condition_variable done_cv;

    size_t batches() const { return (names.size() + BATCH - 1) / BATCH; }
    void read_batch(size_t b) noexcept {
        const size_t first = b * BATCH, last = std::min(names.size(), first + BATCH);
        std::string path;
        for (size_t i = first; i < last; ++i) {
            try {
                path = dir_path.empty() || dir_path.back() == '/' ? dir_path : dir_path + "/";
                path += names[i];
                read_entry(dir_fd, path, names[i], results[i], check_plain);
            } catch (...) {
                // Out of memory: the walk looks at the entry itself.
                results[i].err = ENOMEM;
                results[i].plain = false;
            }
        }
    }
    // The walk's claim on a batch; waits while a worker reads it.
    void settle(size_t b, bool read_if_free) {
        int expected = FREE;
        if (state[b].compare_exchange_strong(expected, TAKEN)) {
            if (read_if_free) read_batch(b);
            return;
        }
        if (expected == RUNNING) {
            std::unique_lock lk(mu);
            done_cv.wait(lk, [&] { return state[b].load() == DONE; });
        }
    }
};

DirReadAhead::DirReadAhead(WorkerPool& pool, int dir_fd, std::string dir_path, std::vector<std::string> names,
                           bool check_plain)
    : pool_(pool), shared_(std::make_shared<Shared>()) {
    Shared& sh = *shared_;
    sh.dir_fd = dir_fd;
    sh.check_plain = check_plain;
    sh.dir_path = std::move(dir_path);
    sh.names = std::move(names);
    sh.results.resize(sh.names.size());
    sh.state = std::make_unique<std::atomic<int>[]>(sh.batches());
    for (size_t b = 0; b < sh.batches(); ++b) sh.state[b] = Shared::FREE;
    submit_upto(BATCHES_AHEAD - 1);
}

DirReadAhead::~DirReadAhead() {
    // Batches not started are given up; the descriptor stays open until
    // those being read are done.
    for (size_t b = 0; b < submitted_; ++b) shared_->settle(b, false);
}

void DirReadAhead::submit_upto(size_t batch) {
    while (submitted_ <= batch && submitted_ < shared_->batches()) {
        const size_t b = submitted_++;
        pool_.post([sh = shared_, b] {
            int expected = Shared::FREE;
            if (!sh->state[b].compare_exchange_strong(expected, Shared::RUNNING)) return;
            sh->read_batch(b);
            {
                std::lock_guard lk(sh->mu);
                sh->state[b] = Shared::DONE;
            }
            sh->done_cv.notify_all();
        });
    }
}

const EntryAhead& DirReadAhead::get(size_t i) {
    const size_t batch = i / BATCH;
    submit_upto(batch + BATCHES_AHEAD);
    shared_->settle(batch, true);
    return shared_->results.at(i);
}

// ---------------------------------------------------------------- processors

FilesChanged parse_files_changed(std::string_view mode) {
    if (mode == "ctime") return FilesChanged::Ctime;
    if (mode == "mtime") return FilesChanged::Mtime;
    if (mode == "disabled") return FilesChanged::Disabled;
    throw ValueError("invalid files-changed mode: " + std::string(mode));
}

bool changed_while_read(FilesChanged mode, const struct stat& before, const struct stat& after, int64_t start_ns,
                        int64_t end_ns) {
    if (mode == FilesChanged::Disabled) return false;
    const struct timespec& b = mode == FilesChanged::Ctime ? before.st_ctim : before.st_mtim;
    const struct timespec& a = mode == FilesChanged::Ctime ? after.st_ctim : after.st_mtim;
    int64_t tb = time_ns(b), ta = time_ns(a);
    if (tb != ta) return true;
    return start_ns - TIME_DIFFERS1_NS < ta && ta < end_ns + TIME_DIFFERS1_NS;
}

FilesystemObjectProcessors::FilesystemObjectProcessors(const MetadataCollector& metadata_collector,
                                                       ProcessorCache& cache, const KeyBase& key, AddItem add_item,
                                                       ChunksProcessor& chunks_processor,
                                                       const chunkers::ChunkerParams& chunker_params,
                                                       ProcessorOptions options, FileStatusPrinter file_status_printer)
    : metadata_collector_(metadata_collector), cache_(cache), key_(key), add_item_(std::move(add_item)),
      chunks_processor_(chunks_processor), show_progress_(options.show_progress),
      file_status_printer_(std::move(file_status_printer)), files_changed_(options.files_changed),
      stats_(options.log_json, options.iec) {
    chunker_ = chunkers::get_chunker(chunker_params, chunkers::chunker_secrets_of(key), options.sparse);
}

FilesystemObjectProcessors::~FilesystemObjectProcessors() = default;

void FilesystemObjectProcessors::print_file_status(std::optional<char> status, std::string_view path) {
    if (file_status_printer_) file_status_printer_(status, path);
}

std::optional<char> FilesystemObjectProcessors::create_helper(const std::string& path_in, const struct stat& st,
                                                              std::optional<char> status, bool hardlinkable,
                                                              const std::optional<std::string>& strip_prefix,
                                                              const Body& body) {
    std::string path = path_in;
    if (strip_prefix) {
        // Still on a directory level that is stripped: no item for it.
        if (strip_prefix->rfind(path + "/", 0) == 0) return 'x';
        if (path.rfind(*strip_prefix, 0) == 0) path.erase(0, strip_prefix->size());
    }
    // On the heap: with pipelining the item waits there for its chunks.
    auto item = std::make_shared<Item>();
    item->path = remove_dotdot_prefixes(path);
    bool hardlinked = hardlinkable && st.st_nlink > 1;
    const std::vector<ChunkListEntry>* hl_chunks = nullptr;
    bool update_map = false;
    HardLinkKey hlkey{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)};
    if (hardlinked) {
        // An earlier member of the group may still wait for its chunks: it
        // is remembered once its item is added.
        chunks_processor_.finish();
        status = 'h';
        if (const HardLinkInfo* info = hlm_.retrieve(hlkey)) {
            if (*info) hl_chunks = &**info;
        } else {
            update_map = true;
        }
        item->hlid = hardlink_id_from_inode(hlkey.first, hlkey.second);
    }
    std::optional<char> result;
    finish_item_ = nullptr;
    try {
        result = body(*item, status, hardlinked, hl_chunks);
        maybe_exclude_by_attr(*item);
    } catch (...) {
        // Nothing of this object is added; what came before stays queued.
        chunks_processor_.drop_open();
        finish_item_ = nullptr;
        throw;
    }
    chunks_processor_.then([this, item, finish = std::move(finish_item_), update_map, hlkey] {
        if (finish) finish(*item);
        add_item_(*item, stats_);
        if (update_map) hlm_.remember(hlkey, item->chunks ? HardLinkInfo(*item->chunks) : HardLinkInfo());
    });
    finish_item_ = nullptr;
    if (!pipelined_) chunks_processor_.finish();
    return result;
}

void FilesystemObjectProcessors::finish() { chunks_processor_.finish(); }

std::optional<char> FilesystemObjectProcessors::process_dir_with_fd(const std::string& path, int fd,
                                                                    const struct stat& st,
                                                                    const std::optional<std::string>& strip_prefix,
                                                                    const EntryAhead* ahead) {
    return create_helper(path, st, 'd', false, strip_prefix,
                         [&](Item& item, std::optional<char> status, bool, const std::vector<ChunkListEntry>*) {
                             metadata_collector_.stat_simple_attrs(item, st, path, fd);
                             const std::optional<uint32_t> flags = ahead ? ahead->status.bsdflags : std::nullopt;
                             if (ahead && ahead->plain && flags)
                                 metadata_collector_.plain_file_ext_attrs(item, *flags);
                             else
                                 metadata_collector_.stat_ext_attrs(item, st, path, fd, flags);
                             return status;
                         });
}

std::optional<char> FilesystemObjectProcessors::process_dir(const std::string& path, int parent_fd,
                                                            const std::string& name, const struct stat& st,
                                                            const std::optional<std::string>& strip_prefix) {
    return create_helper(path, st, 'd', false, strip_prefix,
                         [&](Item& item, std::optional<char> status, bool, const std::vector<ChunkListEntry>*) {
                             OsOpen fd(flags_dir, path, parent_fd, name, true, "dir_open");
                             struct stat cur = st;
                             if (fd) cur = stat_update_check(st, backup_io("fstat", [&] { return fstat_fd(fd.fd()); }));
                             metadata_collector_.stat_attrs(item, cur, path, fd ? fd.fd() : -1);
                             return status;
                         });
}

std::optional<char> FilesystemObjectProcessors::process_fifo(const std::string& path, int parent_fd,
                                                             const std::string& name, const struct stat& st,
                                                             const std::optional<std::string>& strip_prefix) {
    return create_helper(path, st, 'f', true, strip_prefix,
                         [&](Item& item, std::optional<char> status, bool, const std::vector<ChunkListEntry>*) {
                             // O_NONBLOCK: opening a FIFO must not wait for a writer.
                             OsOpen fd(flags_normal, path, parent_fd, name, true);
                             struct stat cur = st;
                             if (fd) cur = stat_update_check(st, backup_io("fstat", [&] { return fstat_fd(fd.fd()); }));
                             metadata_collector_.stat_attrs(item, cur, path, fd ? fd.fd() : -1);
                             return status;
                         });
}

std::optional<char> FilesystemObjectProcessors::process_dev(const std::string& path, int parent_fd,
                                                            const std::string& name, const struct stat& st,
                                                            char dev_type,
                                                            const std::optional<std::string>& strip_prefix) {
    return create_helper(path, st, dev_type, true, strip_prefix,
                         [&](Item& item, std::optional<char> status, bool, const std::vector<ChunkListEntry>*) {
                             // Devices are never opened: an open can have effects (tape rewind, ...).
                             struct stat cur = stat_update_check(
                                 st, backup_io("stat", [&] { return os_stat(path, parent_fd, name, false); }));
                             item.rdev = static_cast<int64_t>(cur.st_rdev);
                             metadata_collector_.stat_attrs(item, cur, path);
                             return status;
                         });
}

std::optional<char> FilesystemObjectProcessors::process_symlink(const std::string& path, int parent_fd,
                                                                const std::string& name, const struct stat& st,
                                                                const std::optional<std::string>& strip_prefix) {
    return create_helper(path, st, 's', true, strip_prefix,
                         [&](Item& item, std::optional<char> status, bool, const std::vector<ChunkListEntry>*) {
                             item.target = backup_io("readlink", [&] { return read_link(path, parent_fd, name); });
                             metadata_collector_.stat_attrs(item, st, path);
                             return status;
                         });
}

std::optional<char> FilesystemObjectProcessors::process_pipe(const std::string& path, int fd, uint32_t mode,
                                                             const std::optional<std::string>& user,
                                                             const std::optional<std::string>& group) {
    print_file_status('i', path);
    std::optional<uint32_t> uid, gid;
    if (user) {
        uid = platform::user2uid(*user);
        if (!uid) throw Error(percent_format("no such user: %s", {FmtArg(*user)}));
    }
    if (group) {
        gid = platform::group2gid(*group);
        if (!gid) throw Error(percent_format("no such group: %s", {FmtArg(*group)}));
    }
    int64_t t = (real_clock().wall_ns() / 1000000000LL) * 1000000000LL;
    Item item;
    item.path = path;
    item.mode = static_cast<int64_t>((mode & 07777) | S_IFREG);
    item.mtime = t;
    item.atime = t;
    item.ctime = t;
    if (user) {
        item.user = *user;
        item.uid = *uid;
    }
    if (group) {
        item.group = *group;
        item.gid = *gid;
    }
    chunkers::FdInput input(fd, path);
    BackupIOChunks chunks(chunker_->chunkify(&input));
    chunks_processor_.process_file_chunks(item, stats_, show_progress_, chunks);
    item.memorize_size(true);
    stats_.nfiles += 1;
    add_item_(item, stats_);
    return std::nullopt;
}

std::optional<char> FilesystemObjectProcessors::process_file(const std::string& path, int parent_fd,
                                                             const std::string& name, const struct stat& st,
                                                             int flags, bool last_try,
                                                             const std::optional<std::string>& strip_prefix,
                                                             const EntryAhead* ahead) {
    return create_helper(
        path, st, std::nullopt, true, strip_prefix,
        [&](Item& item, std::optional<char> status, bool, const std::vector<ChunkListEntry>* hl_chunks)
            -> std::optional<char> {
            std::string hashed_path, path_hash;
            auto hash_path = [&] {
                hashed_path = *item.path;
                double t0 = current_clock().monotonic();
                path_hash = key_.id_hash(hashed_path);
                stats_.hashing_time += current_clock().monotonic() - t0;
            };
            // Takes the chunks the files cache has for an unchanged file when
            // they are all still there.
            auto take_unchanged = [&](const FileCacheLookup& lookup) {
                for (const auto& c : *lookup.chunks)
                    if (!cache_.seen_chunk(c.id)) return false;
                item.chunks = std::vector<ChunkListEntry>{};
                for (const auto& c : *lookup.chunks) item.chunks->push_back(cache_.reuse_chunk(c.id, c.size, stats_));
                if (show_progress_) stats_.show_progress(&item, false, nullptr, 0.2);
                return true;
            };
            std::optional<FileCacheLookup> early;
            if (ahead && ahead->plain && flags == flags_normal && !hl_chunks && same_object(ahead->status.st, st)) {
                // Everything kept of the file but its content was read ahead:
                // unchanged, it need not be opened at all.
                metadata_collector_.stat_simple_attrs(item, st, path);
                metadata_collector_.plain_file_ext_attrs(item, *ahead->status.bsdflags);
                maybe_exclude_by_attr(item);
                hash_path();
                early = cache_.file_known_and_unchanged(hashed_path, path_hash, st);
                if (early->chunks && take_unchanged(*early)) {
                    print_file_status('U', path);
                    stats_.files_stats["U"] += 1;
                    stats_.nfiles += 1;
                    item.memorize_size(true);
                    return std::nullopt;
                }
            }
            OsOpen fd(flags, path, parent_fd, name, true);
            // The status through the descriptor, with the flags where it
            // carries them (no ioctl then).
            platform::StatusAndFlags now = backup_io("fstat", [&] {
                platform::StatusAndFlags s;
                if (int err = platform::stat_and_flags(fd.fd(), "", AT_EMPTY_PATH, s))
                    throw_os_error(err, "<FD " + std::to_string(fd.fd()) + ">");
                return s;
            });
            struct stat cur = stat_update_check(st, now.st);
            metadata_collector_.stat_simple_attrs(item, cur, path, fd.fd());
            metadata_collector_.stat_ext_attrs(item, cur, path, fd.fd(), now.bsdflags);
            // Excluded by its own attributes: not a byte of it is read.
            maybe_exclude_by_attr(item);
            bool special = is_special(cur.st_mode);
            if (special) item.mode = static_cast<int64_t>(S_IFREG | (cur.st_mode & 07777));

            if (hl_chunks) {
                // A later member of a hard-link group: the first one's chunks.
                item.chunks = std::vector<ChunkListEntry>{};
                for (const auto& c : *hl_chunks) item.chunks->push_back(cache_.reuse_chunk(c.id, c.size, stats_));
                stats_.nfiles += 1;
                item.memorize_size(true);
                return status;
            }

            FileCacheLookup lookup;
            if (!special) {
                if (early && same_object(cur, st)) {
                    // Looked up already, with the status it still has.
                    lookup = std::move(*early);
                } else {
                    if (path_hash.empty()) hash_path();
                    lookup = cache_.file_known_and_unchanged(hashed_path, path_hash, cur);
                }
            }
            if (lookup.chunks) {
                // Unchanged per the files cache, but a chunk may be gone: then
                // it is read again.
                status = take_unchanged(lookup) ? 'U' : 'M';
            } else {
                status = lookup.known ? 'M' : 'A';
            }
            print_file_status(status, path);

            bool read = !item.chunks;
            if (read) {
                int64_t start = real_clock().wall_ns();
                BackupIOChunks chunks(chunker_->chunkify(nullptr, fd.fd()));
                chunks_processor_.queue_chunks(item, stats_, show_progress_, chunks);
                stats_.chunking_time = chunker_->chunking_time;
                int64_t end = real_clock().wall_ns();
                if (after_content_read) after_content_read(path, fd.fd());
                struct stat after = backup_io("fstat2", [&] { return fstat_fd(fd.fd()); });
                bool changed = !special && changed_while_read(files_changed_, cur, after, start, end);
                if (changed) {
                    if (!last_try) throw BackupError("file changed while we read it!");
                    status = 'C';
                }
                // The chunk list is complete once its chunks are stored.
                bool memorize = !special && !changed;
                finish_item_ = [this, memorize, hashed_path = std::move(hashed_path), path_hash = std::move(path_hash),
                                cur](Item& it) {
                    if (memorize) cache_.memorize_file(hashed_path, path_hash, cur, *it.chunks);
                    it.memorize_size(true);
                };
            }
            if (status != 'C') stats_.files_stats[std::string(1, *status)] += 1;
            stats_.nfiles += 1;
            if (!read) item.memorize_size(true);
            if (status == 'C') return status;
            return std::nullopt;
        });
}

}  // namespace vesk

// ---------------------------------------------------------------- tar members

namespace vesk {

namespace {

// A member name or embedded path in the archive form; ".." refused.
std::string safe_member_path(std::string_view path) {
    try {
        return make_path_safe(path);
    } catch (const UnsafePathError& e) {
        throw Error(std::string(e.what()));
    }
}

// Seconds (a header field or a pax time text) as clamped nanoseconds: the
// double product with 10^9, truncated.
int64_t seconds_to_ns(double seconds) {
    double ns = seconds * 1e9;
    if (!(ns > 0)) return 0;
    if (ns >= static_cast<double>(MAX_NS)) return MAX_NS;
    return safe_ns(static_cast<int64_t>(ns));
}

int64_t pax_time_ns(const std::string& key, const std::string& text) {
    double v = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v))
        throw Error("invalid tar member: pax record " + key + " is not a time: " + repr_bytes(text));
    return seconds_to_ns(v);
}

class TarMemberInput : public chunkers::InputStream {
public:
    explicit TarMemberInput(tar::TarReader& tar) : tar_(tar) {}
    size_t read(uint8_t* buf, size_t n) override { return tar_.read_data(reinterpret_cast<char*>(buf), n); }

private:
    tar::TarReader& tar_;
};

}  // namespace

Item tar_member_to_item(const tar::TarMember& m, uint32_t type) {
    Item item;
    if (const std::string* version = m.pax_value("VESK.item.version")) {
        if (*version != "1")
            throw Error("invalid tar member " + repr_bytes(m.name) + ": unsupported VESK.item.version " +
                        repr_bytes(*version));
        const std::string* meta = m.pax_value("VESK.item.meta");
        std::optional<std::string> packed = meta ? base64_decode(*meta) : std::nullopt;
        if (!packed) throw Error("invalid tar member " + repr_bytes(m.name) + ": VESK.item.meta is not Base64");
        try {
            item = Item::unpack(*packed);
        } catch (const std::exception& e) {
            throw Error("invalid tar member " + repr_bytes(m.name) + ": VESK.item.meta: " + e.what());
        }
        if (!item.path) throw Error("invalid tar member " + repr_bytes(m.name) + ": VESK.item.meta has no path");
        item.path = safe_member_path(*item.path);
        const int64_t perms = item.mode.value_or(m.mode) & 07777;
        item.mode = perms | static_cast<int64_t>(type);
        // What the stream carries replaces the record's copy of it.
        item.chunks.reset();
        item.chunks_healthy.reset();
        item.size.reset();
        item.target.reset();
        item.rdev.reset();
        item.source.reset();
        return item;
    }
    item.path = safe_member_path(m.name);
    item.mode = static_cast<int64_t>((m.mode & 07777) | type);
    item.uid = m.uid;
    item.gid = m.gid;
    item.mtime = seconds_to_ns(static_cast<double>(m.mtime));
    if (!m.uname.empty()) item.user = m.uname;
    if (!m.gname.empty()) item.group = m.gname;
    StableDict xattrs(StableDict::KeyKind::Bytes);
    constexpr std::string_view XATTR_PREFIX = "SCHILY.xattr.";
    for (const auto& [key, value] : m.pax) {
        if (key == "mtime") {
            item.mtime = pax_time_ns(key, value);
        } else if (key == "atime") {
            item.atime = pax_time_ns(key, value);
        } else if (key == "ctime") {
            item.ctime = pax_time_ns(key, value);
        } else if (key.size() > XATTR_PREFIX.size() && key.compare(0, XATTR_PREFIX.size(), XATTR_PREFIX) == 0) {
            xattrs.set(std::string_view(key).substr(XATTR_PREFIX.size()), msgpack::Value::bin(value));
        } else if (key == "SCHILY.acl.access") {
            item.acl_access = value;
        } else if (key == "SCHILY.acl.default") {
            item.acl_default = value;
        }
    }
    if (!xattrs.empty()) item.xattrs = std::move(xattrs);
    return item;
}

TarfileObjectProcessors::TarfileObjectProcessors(const KeyBase& key, AddItem add_item,
                                                 ChunksProcessor& chunks_processor,
                                                 const chunkers::ChunkerParams& chunker_params,
                                                 ProcessorOptions options, FileStatusPrinter file_status_printer)
    : add_item_(std::move(add_item)), chunks_processor_(chunks_processor), show_progress_(options.show_progress),
      file_status_printer_(std::move(file_status_printer)), stats_(options.log_json, options.iec) {
    // Tar content is a stream: there are no holes to look for.
    chunker_ = chunkers::get_chunker(chunker_params, chunkers::chunker_secrets_of(key), false);
}

TarfileObjectProcessors::~TarfileObjectProcessors() = default;

char TarfileObjectProcessors::add(Item& item, char status) {
    add_item_(item, stats_);
    return status;
}

char TarfileObjectProcessors::process_dir(const tar::TarMember& member, char status, uint32_t type) {
    Item item = tar_member_to_item(member, type);
    return add(item, status);
}

char TarfileObjectProcessors::process_fifo(const tar::TarMember& member, char status, uint32_t type) {
    Item item = tar_member_to_item(member, type);
    return add(item, status);
}

char TarfileObjectProcessors::process_dev(const tar::TarMember& member, char status, uint32_t type) {
    Item item = tar_member_to_item(member, type);
    item.rdev = static_cast<int64_t>(makedev(member.devmajor, member.devminor));
    return add(item, status);
}

char TarfileObjectProcessors::process_symlink(const tar::TarMember& member, char status, uint32_t type) {
    Item item = tar_member_to_item(member, type);
    item.target = member.linkname;
    return add(item, status);
}

char TarfileObjectProcessors::process_hardlink(const tar::TarMember& member, char status, uint32_t type) {
    Item item = tar_member_to_item(member, type);
    const std::string source = safe_member_path(member.linkname);
    if (const auto* chunks = hlm_.retrieve(source)) item.chunks = *chunks;
    item.memorize_size(true);
    stats_.nfiles += 1;
    return add(item, status);
}

std::optional<char> TarfileObjectProcessors::process_file(const tar::TarMember& member, char status, uint32_t type,
                                                          tar::TarReader& tar) {
    Item item = tar_member_to_item(member, type);
    if (file_status_printer_) file_status_printer_(status, *item.path);
    TarMemberInput input(tar);
    BackupIOChunks chunks(chunker_->chunkify(&input));
    chunks_processor_.process_file_chunks(item, stats_, show_progress_, chunks);
    item.memorize_size(true);
    stats_.nfiles += 1;
    hlm_.remember(*item.path, item.chunks.value_or(std::vector<ChunkListEntry>{}));
    add_item_(item, stats_);
    return std::nullopt;
}

}  // namespace vesk

#include "vesk/fsprocessors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "vesk/chunkers/reader.h"
#include "vesk/constants.h"
#include "vesk/helpers/process.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"
#include "vesk/logger.h"
#include "vesk/platform/base.h"
#include "vesk/platform/linux.h"
#include "vesk/xattr.h"

namespace vesk {

namespace {

auto logger = create_logger("vesk.fsprocessors");

// Wall-clock nanoseconds (file times are on this clock).
int64_t wall_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double monotonic_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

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
    if (!noatime) item.atime = time_ns(st.st_atim);
    if (!noctime) item.ctime = time_ns(st.st_ctim);
    if (!nobirthtime)
        if (auto bt = platform::get_birthtime_ns(st, path, fd)) item.birthtime = safe_ns(*bt);
    if (!numeric_ids) {
        if (auto user = platform::uid2user(st.st_uid)) item.user = *user;
        if (auto group = platform::gid2group(st.st_gid)) item.group = *group;
    }
    if (st.st_ino > 0) item.inode = static_cast<int64_t>(st.st_ino);
}

void MetadataCollector::stat_ext_attrs(Item& item, const struct stat& st, const std::string& path, int fd) const {
    if (!noflags) {
        uint32_t flags = backup_io("extended stat (flags)", [&] { return platform::get_flags(path, st, fd); });
        item.bsdflags = static_cast<int64_t>(flags);
    }
    if (!noxattrs) {
        auto attrs = backup_io("extended stat (xattrs)", [&] {
            return fd >= 0 ? xattr::get_all(platform::PathOrFd(fd), false) : xattr::get_all(platform::PathOrFd(path), false);
        });
        item.xattrs = xattr::to_stable_dict(attrs);
    }
    if (!noacls) {
        backup_io("extended stat (ACLs)", [&] {
            try {
                set_acl_fields(item, platform::acl_get(path, st, numeric_ids, fd));
            } catch (const OSError& e) {
                // A file system without ACLs is not an error.
                if (e.errno_() != ENOTSUP && e.errno_() != EOPNOTSUPP) throw;
            }
        });
    }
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
    throw std::logic_error("unexpected allocation type");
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

ChunkListEntry AdHocProcessorCache::add_compressed_chunk(const ChunkId& id, const ObjectMeta& meta,
                                                         std::string_view cdata, uint64_t size, Statistics& stats,
                                                         bool wait, std::string_view ro_type) {
    if (!meta.ctype || !meta.clevel) throw std::logic_error("compressed chunk without ctype and clevel");
    AddChunkOptions o;
    o.wait = wait;
    o.compress = false;
    o.size = size;
    o.ctype = meta.ctype;
    o.clevel = meta.clevel;
    o.ro_type = ro_type;
    return cache_.add_chunk(id, meta, cdata, stats, o);
}

// ---------------------------------------------------------------- chunk processing

namespace {
constexpr size_t INLINE_LIMIT = 512 * 1024;
// Buffers kept for reuse between chunks.
constexpr size_t KEEP_BUFFERS = 4;
}  // namespace

// The chunks of one input on their way through the pool: hashed on a worker,
// then (in order, on this thread) looked up; a new one is compressed on a
// worker; then (in order) stored. Chunks whose id an earlier chunk still in
// flight already has are not compressed twice: by the time they are stored,
// the earlier one is known to the cache, exactly as in a serial run.
struct ChunksProcessor::Pipeline {
    struct Buf {
        std::unique_ptr<uint8_t[]> p;
        size_t cap = 0;
    };
    struct Hashed {
        ChunkId id{};
        double seconds = 0;
    };
    struct Compressed {
        ObjectMeta meta;
        std::string buf;
        bool in_data = false;  // the compressor gave back the data itself
        size_t offset = 0, length = 0;
    };
    struct Entry {
        size_t size = 0;
        bool zero = false;
        Buf data;
        std::future<Hashed> hashed;
        std::optional<ChunkId> id;
        bool decided = false;
        bool fresh = false;  // compressed here, to be stored
        std::future<Compressed> compressed;
        const uint8_t* bytes() const { return zero ? zeros() : data.p.get(); }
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
    size_t bytes = 0;
    std::vector<Buf> free_bufs;
    std::vector<std::string> free_strings;
    std::unordered_multiset<ChunkId, IdHash> fresh_ids;

    Buf take_buf(size_t n) {
        for (size_t i = 0; i < free_bufs.size(); ++i)
            if (free_bufs[i].cap >= n) {
                Buf b = std::move(free_bufs[i]);
                free_bufs.erase(free_bufs.begin() + static_cast<std::ptrdiff_t>(i));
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
    void give_back(Entry& e, size_t keep) {
        if (e.data.p && free_bufs.size() < keep) free_bufs.push_back(std::move(e.data));
    }
    // Waits for every job that still works on an entry's data, then forgets
    // all entries. Never throws.
    void abandon() noexcept {
        for (auto& e : q) {
            if (e.hashed.valid()) e.hashed.wait();
            if (e.compressed.valid()) e.compressed.wait();
        }
        q.clear();
        undecided = 0;
        bytes = 0;
        fresh_ids.clear();
    }
    ~Pipeline() { abandon(); }
};

ChunksProcessor::ChunksProcessor(const KeyBase& key, ProcessorCache& cache, WorkerPool* pool)
    : key_(key), cache_(cache), pool_(pool), zeros_(key), pipeline_(std::make_unique<Pipeline>()) {
    // Enough work in flight to keep every worker busy; the memory held is
    // about twice the bytes in flight (data and compressed data).
    size_t threads = pool_ ? pool_->threads() : 1;
    max_inflight_chunks = 2 * threads + 2;
    max_inflight_bytes = (size_t{8} << 20) + threads * (size_t{2} << 20);
}

ChunksProcessor::~ChunksProcessor() = default;

void ChunksProcessor::collect_replies() {
    while (cache_.repository().async_response(false)) {
    }
}

ChunkListEntry ChunksProcessor::store_serial(const chunkers::Chunk& chunk, Statistics& stats) {
    double t0 = monotonic_s();
    auto [id, data] = cached_hash(chunk, key_, zeros_);
    stats.hashing_time += monotonic_s() - t0;
    ChunkListEntry entry = cache_.add_chunk(id, ObjectMeta{}, data, stats, /*wait=*/false);
    collect_replies();
    return entry;
}

void ChunksProcessor::process_file_chunks(Item& item, Statistics& stats, bool show_progress,
                                          chunkers::ChunkSequence& chunks, const ChunkProcessor& chunk_processor) {
    item.chunks = std::vector<ChunkListEntry>{};
    auto& out = *item.chunks;

    if (chunk_processor || !pool_) {
        while (auto chunk = chunks.next()) {
            out.push_back(chunk_processor ? chunk_processor(*chunk) : store_serial(*chunk, stats));
            if (show_progress) stats.show_progress(&item, false, nullptr, 0.2);
        }
        return;
    }

    Pipeline& pl = *pipeline_;
    CompressorPtr compressor = cache_.compressor();
    const KeyBase* key = &key_;

    auto decide = [&](Pipeline::Entry& e) {
        if (!e.id) {
            Pipeline::Hashed h = e.hashed.get();
            stats.hashing_time += h.seconds;
            e.id = h.id;
        }
        e.decided = true;
        e.fresh = !pl.fresh_ids.count(*e.id) && !cache_.seen_chunk(*e.id);
        if (!e.fresh) return;
        pl.fresh_ids.insert(*e.id);
        std::string buf;
        if (!pl.free_strings.empty()) {
            buf = std::move(pl.free_strings.back());
            pl.free_strings.pop_back();
        }
        const uint8_t* data = e.bytes();
        size_t size = e.size;
        e.compressed = pool_->submit([compressor, data, size, buf = std::move(buf)]() mutable {
            Pipeline::Compressed c;
            c.buf = std::move(buf);
            std::string_view in(reinterpret_cast<const char*>(data), size);
            std::string_view cdata = compressor->compress(c.meta, in, c.buf);
            if (cdata.data() >= in.data() && cdata.data() <= in.data() + in.size() && !in.empty()) {
                c.in_data = true;
                c.offset = static_cast<size_t>(cdata.data() - in.data());
            } else {
                c.offset = cdata.empty() ? 0 : static_cast<size_t>(cdata.data() - c.buf.data());
            }
            c.length = cdata.size();
            return c;
        });
    };

    auto commit_front = [&]() {
        Pipeline::Entry& e = pl.q.front();
        ChunkListEntry entry;
        if (e.fresh) {
            Pipeline::Compressed c = e.compressed.get();
            std::string_view cdata = c.in_data ? e.view().substr(c.offset, c.length)
                                               : std::string_view(c.buf).substr(c.offset, c.length);
            entry = cache_.add_compressed_chunk(*e.id, c.meta, cdata, e.size, stats, /*wait=*/false);
            if (pl.free_strings.size() < KEEP_BUFFERS) pl.free_strings.push_back(std::move(c.buf));
            pl.fresh_ids.erase(pl.fresh_ids.find(*e.id));
        } else {
            // Known when it was looked up (or stored by an earlier chunk of
            // this input meanwhile): add_chunk only counts it as reused.
            entry = cache_.add_chunk(*e.id, ObjectMeta{}, e.view(), stats, /*wait=*/false);
        }
        out.push_back(entry);
        pl.bytes -= e.size;
        pl.give_back(e, KEEP_BUFFERS);
        pl.q.pop_front();
        if (pl.undecided > 0) --pl.undecided;
        collect_replies();
        if (show_progress) stats.show_progress(&item, false, nullptr, 0.2);
    };

    auto ready = [](const auto& fut) { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };

    // Moves entries along as far as they are ready; with `block`, the oldest
    // entry is finished whatever it takes.
    auto advance = [&](bool block) {
        while (pl.undecided < pl.q.size()) {
            Pipeline::Entry& e = pl.q[pl.undecided];
            if (!e.id && !ready(e.hashed)) break;
            decide(e);
            ++pl.undecided;
        }
        while (!pl.q.empty() && pl.q.front().decided && (!pl.q.front().fresh || ready(pl.q.front().compressed)))
            commit_front();
        if (block && !pl.q.empty()) {
            Pipeline::Entry& f = pl.q.front();
            if (!f.decided) {
                decide(f);
                ++pl.undecided;
            }
            commit_front();
        }
    };

    try {
        bool first = true;
        while (auto chunk = chunks.next()) {
            // A small first chunk is most often a whole small file: handing
            // it to a worker and waiting for it costs more than doing the
            // work here, and needs a copy.
            if (first && pl.q.empty() && chunk->size < INLINE_LIMIT) {
                first = false;
                out.push_back(store_serial(*chunk, stats));
                if (show_progress) stats.show_progress(&item, false, nullptr, 0.2);
                continue;
            }
            first = false;
            Pipeline::Entry e;
            e.size = chunk->size;
            if (chunk->allocation == CH_DATA) {
                e.data = pl.take_buf(chunk->size);
                if (chunk->size) std::memcpy(e.data.p.get(), chunk->data.data(), chunk->size);
                const uint8_t* data = e.data.p.get();
                size_t size = e.size;
                e.hashed = pool_->submit([key, data, size] {
                    double t0 = monotonic_s();
                    Pipeline::Hashed h;
                    key->id_hash(std::string_view(reinterpret_cast<const char*>(data), size), h.id.data());
                    h.seconds = monotonic_s() - t0;
                    return h;
                });
            } else if (chunk->allocation == CH_ALLOC || chunk->allocation == CH_HOLE) {
                if (chunk->size > MAX_DATA_SIZE) throw std::length_error("zero chunk larger than the largest object");
                e.zero = true;
                double t0 = monotonic_s();
                e.id = zeros_.get(chunk->size);
                stats.hashing_time += monotonic_s() - t0;
            } else {
                throw std::logic_error("unexpected allocation type");
            }
            pl.bytes += e.size;
            pl.q.push_back(std::move(e));
            while (pl.q.size() >= max_inflight_chunks || pl.bytes >= max_inflight_bytes) advance(true);
            advance(false);
        }
        while (!pl.q.empty()) advance(true);
    } catch (...) {
        pl.abandon();
        throw;
    }
}

// ---------------------------------------------------------------- processors

FilesChanged parse_files_changed(std::string_view mode) {
    if (mode == "ctime") return FilesChanged::Ctime;
    if (mode == "mtime") return FilesChanged::Mtime;
    if (mode == "disabled") return FilesChanged::Disabled;
    throw std::invalid_argument("invalid files-changed mode: " + std::string(mode));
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
                                                       bool show_progress, bool sparse, bool log_json, bool iec,
                                                       FileStatusPrinter file_status_printer,
                                                       FilesChanged files_changed)
    : metadata_collector_(metadata_collector), cache_(cache), key_(key), add_item_(std::move(add_item)),
      chunks_processor_(chunks_processor), show_progress_(show_progress), log_json_(log_json), iec_(iec),
      file_status_printer_(std::move(file_status_printer)), files_changed_(files_changed),
      stats_(log_json, iec) {
    chunker_ = chunkers::get_chunker(chunker_params, chunkers::chunker_secrets_of(key), sparse);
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
    Item item;
    item.path = remove_dotdot_prefixes(path);
    bool hardlinked = hardlinkable && st.st_nlink > 1;
    const std::vector<ChunkListEntry>* hl_chunks = nullptr;
    bool update_map = false;
    HardLinkKey hlkey{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)};
    if (hardlinked) {
        status = 'h';
        if (const HardLinkInfo* info = hlm_.retrieve(hlkey)) {
            if (*info) hl_chunks = &**info;
        } else {
            update_map = true;
        }
        item.hlid = hardlink_id_from_inode(hlkey.first, hlkey.second);
    }
    std::optional<char> result = body(item, status, hardlinked, hl_chunks);
    maybe_exclude_by_attr(item);
    add_item_(item, stats_);
    if (update_map) hlm_.remember(hlkey, item.chunks ? HardLinkInfo(*item.chunks) : HardLinkInfo());
    return result;
}

std::optional<char> FilesystemObjectProcessors::process_dir_with_fd(const std::string& path, int fd,
                                                                    const struct stat& st,
                                                                    const std::optional<std::string>& strip_prefix) {
    return create_helper(path, st, 'd', false, strip_prefix,
                         [&](Item& item, std::optional<char> status, bool, const std::vector<ChunkListEntry>*) {
                             metadata_collector_.stat_attrs(item, st, path, fd);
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
    int64_t t = (wall_ns() / 1000000000LL) * 1000000000LL;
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
                                                             const std::optional<std::string>& strip_prefix) {
    return create_helper(
        path, st, std::nullopt, true, strip_prefix,
        [&](Item& item, std::optional<char> status, bool, const std::vector<ChunkListEntry>* hl_chunks)
            -> std::optional<char> {
            OsOpen fd(flags, path, parent_fd, name, true);
            struct stat cur = stat_update_check(st, backup_io("fstat", [&] { return fstat_fd(fd.fd()); }));
            metadata_collector_.stat_simple_attrs(item, cur, path, fd.fd());
            metadata_collector_.stat_ext_attrs(item, cur, path, fd.fd());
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

            std::string hashed_path, path_hash;
            FileCacheLookup lookup;
            if (!special) {
                hashed_path = *item.path;
                double t0 = monotonic_s();
                path_hash = key_.id_hash(hashed_path);
                stats_.hashing_time += monotonic_s() - t0;
                lookup = cache_.file_known_and_unchanged(hashed_path, path_hash, cur);
            }
            if (lookup.chunks) {
                bool all_there = true;
                for (const auto& c : *lookup.chunks)
                    if (!cache_.seen_chunk(c.id)) {
                        // Unchanged per the files cache, but a chunk is gone: read it again.
                        all_there = false;
                        status = 'M';
                        break;
                    }
                if (all_there) {
                    item.chunks = std::vector<ChunkListEntry>{};
                    for (const auto& c : *lookup.chunks)
                        item.chunks->push_back(cache_.reuse_chunk(c.id, c.size, stats_));
                    if (show_progress_) stats_.show_progress(&item, false, nullptr, 0.2);
                    status = 'U';
                }
            } else {
                status = lookup.known ? 'M' : 'A';
            }
            print_file_status(status, path);

            if (!item.chunks) {
                int64_t start = wall_ns();
                // Read-ahead pays off for larger files only; for small ones
                // the hint costs more than it saves.
                if (cur.st_size > 1048576) platform::safe_fadvise(fd.fd(), 0, 0, "SEQUENTIAL");
                BackupIOChunks chunks(chunker_->chunkify(nullptr, fd.fd()));
                chunks_processor_.process_file_chunks(item, stats_, show_progress_, chunks);
                stats_.chunking_time = chunker_->chunking_time;
                int64_t end = wall_ns();
                if (after_content_read) after_content_read(path, fd.fd());
                struct stat after = backup_io("fstat2", [&] { return fstat_fd(fd.fd()); });
                bool changed = !special && changed_while_read(files_changed_, cur, after, start, end);
                if (changed) {
                    if (!last_try) throw BackupError("file changed while we read it!");
                    status = 'C';
                }
                if (!special && !changed) cache_.memorize_file(hashed_path, path_hash, cur, *item.chunks);
            }
            if (status != 'C') stats_.files_stats[std::string(1, *status)] += 1;
            stats_.nfiles += 1;
            item.memorize_size(true);
            if (status == 'C') return status;
            return std::nullopt;
        });
}

}  // namespace vesk

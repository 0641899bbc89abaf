#include "vesk/archive_extract.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>

#include "vesk/constants.h"
#include "vesk/fsprocessors.h"
#include "vesk/helpers/activity.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/helpers/threads.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/platform/base.h"
#include "vesk/platform/linux.h"
#include "vesk/workerpool.h"
#include "vesk/xattr.h"

namespace vesk {

namespace {

auto archive_extract_logger = create_logger("vesk.archive");

// Chunks in flight ahead of the writer: at most this many bytes of
// plaintext, and at most two per worker thread.
constexpr uint64_t READ_AHEAD_BYTES = 16ull * 1024 * 1024;
// All-zero chunk ids remembered per extraction (distinct sizes of holes).
constexpr size_t ZERO_CHUNKS_LIMIT = 4096;
// Open directories of the current path: the deepest levels, and below them
// every DIR_CHECKPOINT-th level (see open_parent).
constexpr size_t DIR_WINDOW = 64;
constexpr size_t DIR_CHECKPOINT = 64;

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool proc_available() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

// The directory part ("" for a top-level name) and the last element.
std::pair<std::string, std::string> split_parent(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

bool is_all_zero(std::string_view data) {
    const char* p = data.data();
    size_t n = data.size();
    // Most data differs from zero in its first bytes.
    size_t head = std::min<size_t>(n, 64);
    if (std::memcmp(p, zeros(), head) != 0) return false;
    p += head;
    n -= head;
    while (n) {
        size_t step = std::min<size_t>(n, MAX_DATA_SIZE);
        if (std::memcmp(p, zeros(), step) != 0) return false;
        p += step;
        n -= step;
    }
    return true;
}

struct timespec ns_to_timespec(int64_t ns) {
    struct timespec ts {};
    int64_t sec = ns / 1000000000;
    int64_t rem = ns % 1000000000;
    if (rem < 0) {
        rem += 1000000000;
        --sec;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem);
    return ts;
}

int64_t stat_mtime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

[[noreturn]] void raise_os(std::string_view op, int err, const std::string& filename) {
    raise_backup_error(op, OSError(err, filename));
}

// At the file offset (offset < 0), which moves past the data, or at `offset`.
void write_content(int fd, std::string_view data, int64_t offset, const std::string& display) {
    try {
        write_all(fd, data, {.name = display, .on_signal = check_signals, .offset = offset});
    } catch (const OSError& e) {
        raise_backup_error("write", e);
    }
}

std::string text_for_display(std::string_view path) { return remove_surrogates(path); }

// Writes one chunk of a new file: all-zero chunks as a hole (sparse) or as
// zeros allocated without writing them where the file system can (the same
// file, not sparse, in a fraction of the time). `sequential`: at the file
// offset, which moves past the chunk (so that its position tells the bytes
// done), else at `offset`. A real failure, such as a full disk, is raised.
void put_chunk_at(int fd, uint64_t offset, std::string_view data, bool zero, bool sparse, bool sequential,
                  const std::string& display) {
    const auto len = static_cast<off_t>(data.size());
    if (zero && !sparse && len > 0 && ::fallocate(fd, 0, static_cast<off_t>(offset), len) != 0) {
        if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) raise_os("write", errno, display);
        zero = false;  // this file system writes the zeros
    }
    if (zero) {
        if (sequential && ::lseek(fd, len, SEEK_CUR) < 0) raise_os("write", errno, display);
        return;
    }
    write_content(fd, data, sequential ? -1 : static_cast<int64_t>(offset), display);
}

// A file that is not written because the extraction is abandoned.
struct ExtractionAbandoned {};

// Whether a failure ends the restore (anything but a per-item BackupError).
bool ends_restore(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const BackupError&) {
        return false;
    } catch (...) {
        return true;
    }
}

// The budget of the asynchronous restore: fetched objects not yet written, at
// most this many bytes (at least one object). Their plaintext needs no room
// of its own: an object is decrypted where it lies, and a compressed one is
// decompressed into its worker's buffer, right before it is written.
constexpr uint64_t BYTES_IN_FLIGHT = 32ull * 1024 * 1024;
// Chunks handed to the workers at once: up to this many, or this many bytes
// of plaintext, so that the small chunks of small files cost one hand-over
// (and at most one wake-up) per batch, not per chunk.
constexpr size_t BATCH_CHUNKS = 16;
constexpr uint64_t BATCH_BYTES = 1024 * 1024;
// Plaintext queued for the worker writing a file, at most (beyond it, a
// chunk is written beside that worker).
constexpr uint64_t READY_BYTES = 8ull * 1024 * 1024;
// Files handed to an idle fetch thread at once (a large one goes at once).
constexpr size_t FETCH_BATCH = 8;
// A chunk at least this large whose id is still on its way to a file waits
// for it: a run of zeros, one id over and over, is decrypted and checked
// once, not once per occurrence.
constexpr uint64_t LARGE_CHUNK = 1024 * 1024;
// Large chunks remembered as not all zeros (they wait no more).
constexpr size_t LARGE_NOT_ZERO_LIMIT = 4096;
// Items given but not retired, and how many the calling thread lets finish
// before it looks again when it has to wait for them. Many items in flight
// let the calling thread go on creating the small files after a large one
// while that one is written; each file not yet finished holds a descriptor,
// so the limit also stays well below the descriptors the process may open.
constexpr size_t TICKETS_IN_FLIGHT_MIN = 128;
constexpr size_t TICKETS_IN_FLIGHT_MAX = 1024;
constexpr size_t RETIRE_BATCH = 16;

size_t tickets_in_flight() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return TICKETS_IN_FLIGHT_MAX;
    return std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur / 4), TICKETS_IN_FLIGHT_MIN, TICKETS_IN_FLIGHT_MAX);
}
// How often a calling thread that waits looks at the signals.
constexpr auto SIGNAL_CHECK_INTERVAL = std::chrono::milliseconds(100);

// An item of a type this system cannot make is skipped with a warning, not
// the end of the restore: the items after it are still restored. An item
// without a mode is left to the callers' own checks.
void check_item_type(const Item& item) {
    if (!item.mode) return;
    const auto mode = static_cast<mode_t>(*item.mode);
    if (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode) || S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode)) return;
    char octal[32];
    std::snprintf(octal, sizeof octal, "%llo", static_cast<unsigned long long>(*item.mode));
    throw ExtractItemError(format("unknown item type (mode {}); the item is skipped", {FmtArg(std::string(octal))}));
}

// Runs make() (a call that creates a name and returns its result, < 0 with
// errno on failure); when the name exists and was not removed yet, removes
// what stood there and runs it once more. The same as removing first, with
// one call less for a new name.
template <class Remove, class Make>
int create_entry(bool& removed, Remove&& remove, Make&& make) {
    int rc = make();
    if (rc < 0 && errno == EEXIST && !removed) {
        remove();
        removed = true;
        rc = make();
    }
    return rc;
}

// The plaintext of compressed chunks, one buffer per thread that decrypts:
// it grows to the largest chunk once and is reused without being cleared.
thread_local std::string t_chunk_plain;

// Decrypts (in place), decompresses and checks one chunk of `size` bytes;
// the view is into obj or buf.
std::string_view open_chunk(const ObjParser& ro, const ChunkId& id, uint64_t size, std::string& obj,
                            std::string& buf) {
    std::string_view idv(reinterpret_cast<const char*>(id.data()), id.size());
    ParsedView pv = ro.parse_in_place(idv, obj, ROBJ_FILE_STREAM, buf);
    // The object is authentic (the parse checked it): the item's chunk list
    // names a wrong size, which loses this item only.
    if (pv.data.size() != size)
        throw ExtractItemError(format("Chunk {}: size {} differs from the recorded size {}",
                                      {FmtArg(id_hex(id)), FmtArg(pv.data.size()), FmtArg(size)}));
    return pv.data;
}

}  // namespace

// ---------------------------------------------------------------- owner, encoding

std::pair<int64_t, int64_t> get_item_uid_gid(const Item& item, bool numeric, std::optional<int64_t> uid_forced,
                                             std::optional<int64_t> gid_forced, int64_t uid_default,
                                             int64_t gid_default) {
    std::optional<int64_t> uid = uid_forced, gid = gid_forced;
    if (!uid && !numeric && item.user && !item.user->empty()) {
        if (auto u = platform::user2uid(*item.user)) uid = static_cast<int64_t>(*u);
    }
    if (!uid) uid = item.uid;
    if (!uid || *uid < 0) uid = uid_default;
    if (!gid && !numeric && item.group && !item.group->empty()) {
        if (auto g = platform::group2gid(*item.group)) gid = static_cast<int64_t>(*g);
    }
    if (!gid) gid = item.gid;
    if (!gid || *gid < 0) gid = gid_default;
    return {*uid, *gid};
}

std::string filesystem_encoding() { return "utf-8"; }

// ---------------------------------------------------------------- content reader

// One chunk's plaintext for the ordered reader, owned by the job that
// decrypted it; recycled so that the decompression buffer is allocated once
// per extraction, not per chunk.
struct ArchiveExtractor::ParsedChunk {
    std::string object;
    std::string buf;
    const char* data = nullptr;
    size_t size = 0;
    bool zero = false;
};

// A directory of the path being worked on: its descriptor, kept open by
// `keep` (empty for the destination itself) while it is in use, even when the
// stack of open directories moves on.
struct ArchiveExtractor::Parent {
    std::shared_ptr<FdGuard> keep;
    int fd = -1;
};

// What restore_attrs_at works on: the object's name in its directory, and its
// own descriptor when it has one that allows changing it (a regular file or a
// directory).
struct ArchiveExtractor::Target {
    int parent_fd = -1;
    std::string name;
    int fd = -1;
    bool symlink = false;
    std::string display;
    // The owner, when it was resolved already.
    std::optional<std::pair<int64_t, int64_t>> owner = std::nullopt;
};

// A regular file being restored: created by the calling thread, or with
// writers by the first of them to need it; its chunks fetched in order and
// each written at its offset (on the calling thread, or by the workers of
// the asynchronous restore); the file finished (length, metadata, closed) by
// whoever completes its last chunk; the outcome taken by the calling thread
// when the item retires.
struct ArchiveExtractor::FileJob {
    Item item;
    std::string path, name, display;
    Parent parent;
    FdGuard fd;
    ExtractOptions opts;
    // The file's creation (see ensure_open): whatever stood at the name was
    // removed already; the file is made, or its creation failed.
    bool removed = false;
    std::mutex open_mu;
    std::atomic<bool> opened{false};
    bool open_tried = false;
    std::exception_ptr open_error;
    // With writers: what stood at the name, moved aside to this name in the
    // same directory when the file was made (empty: nothing was), removed
    // when the item retires and moved back if it never does.
    std::string aside;
    // A dry run's: the chunks are checked, nothing is written (no file, no
    // descriptor).
    bool dry = false;
    uint64_t length = 0;  // the sum of the chunks' sizes
    std::optional<std::pair<int64_t, int64_t>> owner;
    // Written by the fetcher, read once the job is finished.
    bool missing = false;  // a missing chunk became zeros
    // What the fetcher and the finisher logged off the calling thread, and
    // the exit code they raised: both count when the item retires.
    HeldLogs logs;
    int ec = 0;
    // Chunks handed out and not done, plus one while they are handed out:
    // whoever brings it to 0 finishes the file.
    std::atomic<size_t> pending{1};
    // The end of the data written or allocated so far.
    std::atomic<uint64_t> extent{0};
    // The failure of the lowest chunk, the one a serial restore meets first;
    // chunks after it are not written (the file goes anyway).
    std::atomic<size_t> failed_at{SIZE_MAX};
    std::mutex failure_mu;
    std::exception_ptr failure;
    // The outcome: set before `finished`, read after it.
    std::atomic<bool> finished{false};
    bool complete = false;  // the content and length were written
    std::exception_ptr error;
    uint64_t written = 0;
    // The turn to write, for a file of several chunks with writers: one
    // thread writes at a time (the file system takes one write to a file at a
    // time anyway, and a thread waiting for its lock spins), and a chunk made
    // ready meanwhile is queued for that thread, whose own chunk is written
    // first: no worker ever waits for another to write.
    struct Ready {
        size_t index = 0;
        uint64_t offset = 0;
        uint64_t size = 0;
        bool zero = false;
        std::string bytes;  // holds the plaintext, at `at`
        size_t at = 0;
        uint64_t held = 0;  // bytes of the budget it holds
    };
    std::mutex turn_mu;
    bool writing = false;
    std::deque<Ready> ready;
    uint64_t ready_bytes = 0;  // the plaintext they hold

    void fail(size_t index, std::exception_ptr e) {
        std::lock_guard<std::mutex> g(failure_mu);
        if (index >= failed_at.load()) return;
        failure = std::move(e);
        failed_at.store(index);
    }
};

// One chunk on its way into its file.
struct ArchiveExtractor::ChunkTask {
    FileJob* job = nullptr;
    size_t index = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    ChunkId id{};
    bool zero = false;    // zeros: nothing to decrypt
    bool large = false;   // counted among the large chunks in flight
    std::string object;   // as fetched; decrypted where it lies
    uint64_t held = 0;    // bytes of the budget it holds
};

// An item given to extract_item(item, opts, done) and not yet retired.
struct ArchiveExtractor::Ticket {
    uint64_t seq = 0;  // its place among the items given
    std::optional<std::string> path;
    std::optional<std::string> hlid;
    HeldLogs logs;  // what was logged since the item before, up to its end
    int ec = 0;     // the exit code its extraction raised, counted when it retires
    std::exception_ptr error;
    Done done;
    std::shared_ptr<FileJob> job;  // a file still being written
    // The entry it made when not a file being written (a directory, a link,
    // a symbolic link, a device or fifo), and what stood at its name: moved
    // aside while items before it were in flight, removed when it retires.
    bool made_entry = false;
    bool made_dir = false;
    Parent aside_parent;
    std::string aside;
    // A directory whose entry and metadata wait for the files below it: made
    // when its turn comes, so that the calling thread goes on meanwhile.
    std::optional<Item> deferred;
    ExtractOptions deferred_opts;

    bool pending() const { return job || deferred; }
};

// The content chunks of one item in order, for output to standard output
// and dry runs without writers: fetched on the calling thread, decrypted and
// decompressed ahead on the worker pool.
class ArchiveExtractor::ContentReader {
public:
    struct Chunk {
        std::string_view data;
        bool zero = false;  // all zero bytes
    };

    ContentReader(ArchiveExtractor& ex, const std::vector<ChunkListEntry>& chunks, bool preloaded)
        : ex_(ex), chunks_(chunks), preloaded_(preloaded), parallel_(chunks.size() > 1 && usable_cpu_count() > 1) {
        if (chunks_.empty()) return;
        std::vector<ChunkId> ids;
        ids.reserve(chunks_.size());
        for (const auto& c : chunks_) ids.push_back(c.id);
        seq_ = ex_.archive_.repository().get_many(std::move(ids), {.is_preloaded = preloaded, .raise_missing = false});
    }

    ~ContentReader() {
        for (auto& s : slots_)
            if (s.fut.valid()) s.fut.wait();
        // Objects announced to a remote repository must be taken off it.
        try {
            while (preloaded_ && seq_ && requested_ < chunks_.size()) {
                ++requested_;
                if (!seq_->next()) break;
            }
        } catch (...) {
            // Only tidying up the remote's queue: the item's own outcome is what counts.
        }
    }

    ContentReader(const ContentReader&) = delete;
    ContentReader& operator=(const ContentReader&) = delete;

    // Whether a chunk was missing and replaced by zero bytes.
    bool missing() const { return missing_; }

    std::optional<Chunk> next() {
        check_signals();
        if (current_) recycle(std::move(current_));
        fill();
        if (slots_.empty()) return std::nullopt;
        Slot s = std::move(slots_.front());
        slots_.pop_front();
        in_flight_bytes_ -= s.size;
        if (s.zero_size) return Chunk{std::string_view(reinterpret_cast<const char*>(zeros()), *s.zero_size), true};
        if (s.fut.valid() && s.fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ex_.pool().kick();
        current_ = s.fut.valid() ? s.fut.get() : std::move(s.ready);
        if (current_->zero) ex_.remember_zero(s.id, current_->size);
        return Chunk{std::string_view(current_->data, current_->size), current_->zero};
    }

    // Decrypts, decompresses and checks one chunk (any thread).
    static void parse(const ObjParser& ro, const ChunkId& id, uint64_t size, ParsedChunk& p) {
        std::string_view data = open_chunk(ro, id, size, p.object, p.buf);
        p.data = data.data();
        p.size = data.size();
        p.zero = is_all_zero(data);
    }

private:
    struct Slot {
        ChunkId id{};
        uint64_t size = 0;
        std::optional<uint64_t> zero_size;  // a chunk of zeros, nothing to decrypt
        std::future<std::unique_ptr<ParsedChunk>> fut;
        std::unique_ptr<ParsedChunk> ready;
    };

    size_t window() { return parallel_ ? std::max<size_t>(2, ex_.pool().threads() * 2) : 1; }

    void fill() {
        while (requested_ < chunks_.size() && (slots_.empty() || (slots_.size() < window() &&
                                                                  in_flight_bytes_ < READ_AHEAD_BYTES)))
            request();
    }

    void request() {
        const ChunkListEntry& c = chunks_[requested_++];
        auto fetched = seq_->next();
        if (!fetched) throw ProgrammingError("the repository returned fewer objects than asked for");
        if (fetched->id != c.id) throw ProgrammingError("the repository returned objects out of order");
        Slot s;
        s.id = c.id;
        s.size = c.size;
        if (!fetched->data) {
            // The chunk list is wrong, not the repository: this item is lost,
            // the others are still restored.
            if (c.size > MAX_DATA_SIZE)
                throw ExtractItemError(
                    format("Chunk {}: recorded size {} is out of range", {FmtArg(id_hex(c.id)), FmtArg(c.size)}));
            report_missing_object(c.id, c.size);
            missing_ = true;
            s.zero_size = c.size;
        } else if (ex_.known_zero(c.id, c.size)) {
            // Same id, same plaintext: verified once, not decrypted again.
            s.zero_size = c.size;
        } else {
            std::unique_ptr<ParsedChunk> p = ex_.take_spare();
            p->object = std::move(*fetched->data);
            if (parallel_) {
                const ObjParser* ro = &ex_.archive_.repo_objs();
                ChunkId id = c.id;
                uint64_t size = c.size;
                s.fut = ex_.pool().submit([ro, id, size, p = std::move(p)]() mutable {
                    parse(*ro, id, size, *p);
                    return std::move(p);
                });
            } else {
                parse(ex_.archive_.repo_objs(), c.id, c.size, *p);
                s.ready = std::move(p);
            }
        }
        in_flight_bytes_ += s.size;
        slots_.push_back(std::move(s));
    }

    void recycle(std::unique_ptr<ParsedChunk> p) { ex_.give_spare(std::move(p)); }

    ArchiveExtractor& ex_;
    const std::vector<ChunkListEntry>& chunks_;
    bool preloaded_;
    bool parallel_;
    std::unique_ptr<ObjectSeq> seq_;
    size_t requested_ = 0;
    uint64_t in_flight_bytes_ = 0;
    std::deque<Slot> slots_;
    std::unique_ptr<ParsedChunk> current_;
    bool missing_ = false;
};

// ---------------------------------------------------------------- extractor

ArchiveExtractor::ArchiveExtractor(Archive& archive, std::optional<std::string> destination)
    : stdout_writer(write_stdout_data),
      archive_(archive),
      destination_(destination.value_or(archive.cwd())),
      caller_(std::this_thread::get_id()),
      tickets_limit_(TICKETS_IN_FLIGHT_MIN) {}

ArchiveExtractor::~ArchiveExtractor() {
    if (!async_ && tickets_.empty()) return;
    cancelled_ = true;
    {
        std::lock_guard<std::mutex> g(flow_mu_);
        fetch_stop_ = true;
    }
    fetch_cv_.notify_all();
    if (fetcher_.joinable()) fetcher_.join();
    {
        // The workers are done with the jobs before they go.
        std::unique_lock<std::mutex> lk(flow_mu_);
        caller_waits_ = true;
        caller_cv_.wait(lk, [&] { return batches_out_ == 0; });
        caller_waits_ = false;
    }
    // Items never retired were never reported: nothing of them stays (a
    // failure that ends the restore may be noticed on a writer only after
    // the calling thread made the entries of items behind it), and what
    // stood at their names comes back. The newest first: what was made in
    // a directory made by an earlier item goes before that directory.
    for (auto it = tickets_.rbegin(); it != tickets_.rend(); ++it) undo_ticket(**it);
    // This thread no longer holds its records here.
    HeldLogs* held = hold_logs(nullptr);
    if (held != &held_since_last_ && held) hold_logs(held);
}

WorkerPool& ArchiveExtractor::pool() {
    if (!pool_) pool_ = std::make_unique<WorkerPool>();
    return *pool_;
}

bool ArchiveExtractor::known_zero(const ChunkId& id, uint64_t size) const {
    std::lock_guard<std::mutex> g(chunks_mu_);
    auto it = zero_chunks_.find(id);
    return it != zero_chunks_.end() && it->second == size && size <= MAX_DATA_SIZE;
}

void ArchiveExtractor::remember_zero(const ChunkId& id, uint64_t size) {
    std::lock_guard<std::mutex> g(chunks_mu_);
    if (zero_chunks_.size() < ZERO_CHUNKS_LIMIT) zero_chunks_.emplace(id, size);
}

std::unique_ptr<ArchiveExtractor::ParsedChunk> ArchiveExtractor::take_spare() {
    std::lock_guard<std::mutex> g(chunks_mu_);
    if (spare_.empty()) return std::make_unique<ParsedChunk>();
    auto p = std::move(spare_.back());
    spare_.pop_back();
    return p;
}

void ArchiveExtractor::give_spare(std::unique_ptr<ParsedChunk> p) {
    // Enough for a full read-ahead window (its plaintext buffers are reused);
    // the object is replaced by the next fetched one anyway, so it goes now.
    p->object = std::string();
    std::lock_guard<std::mutex> g(chunks_mu_);
    if (spare_.size() < 2 * (pool_ ? pool_->threads() : 1) + 2)
        spare_.push_back(std::move(p));
}

int ArchiveExtractor::dest_fd() {
    if (!dest_fd_) {
        int fd = ::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) raise_os("open", errno, destination_);
        dest_fd_.reset(fd);
    }
    return dest_fd_.get();
}

std::string ArchiveExtractor::display_path(const std::string& path) const {
    if (destination_.empty() || path == ".") return destination_.empty() ? path : destination_;
    return destination_ + (destination_.back() == '/' ? "" : "/") + path;
}

// The directory that holds `path`, reached from the destination without
// following any symbolic link; with `create`, missing directories are made
// on the way (mode 0777 under the umask).
//
// The directories of the path last opened stay open as a stack, so that an
// item costs opens only for the elements where its path leaves the previous
// one: a tree of any depth extracts with a constant number of calls per item.
// Only the deepest DIR_WINDOW levels and every DIR_CHECKPOINT-th level keep
// their descriptors; a level without one is opened again from the nearest
// level below it that has one. The item's own entry (which the item may
// remove or replace) is never left on the stack, and the extractor changes no
// other entry, so what the stack holds is what a fresh walk would find.
ArchiveExtractor::Parent ArchiveExtractor::open_parent(const std::string& path, bool create) {
    Parent parent;
    int root = dest_fd();
    const size_t slash_pos = path.rfind('/');
    if (slash_pos == std::string::npos) {
        // The stack may hold the item's own entry.
        if (!dir_stack_.empty() && dir_stack_.front().name == path) dir_stack_.clear();
        parent.fd = root;
        return parent;
    }
    const std::string_view dir = std::string_view(path).substr(0, slash_pos);
    const std::string_view name = std::string_view(path).substr(slash_pos + 1);
    // Ends of the elements of dir.
    std::vector<size_t> ends;
    for (size_t start = 0;;) {
        size_t s = dir.find('/', start);
        ends.push_back(s == std::string_view::npos ? dir.size() : s);
        if (s == std::string_view::npos) break;
        start = s + 1;
    }
    auto elem = [&](size_t i) {
        size_t start = i == 0 ? 0 : ends[i - 1] + 1;
        return dir.substr(start, ends[i] - start);
    };
    const size_t n = ends.size();
    size_t common = 0;
    while (common < n && common < dir_stack_.size() && dir_stack_[common].name == elem(common)) ++common;
    if (common < n || (dir_stack_.size() > n && dir_stack_[n].name == name)) dir_stack_.resize(common);
    if (dir_stack_.size() < n || !dir_stack_[n - 1].fd) {
        // Back to the deepest level at or above the path's that is open.
        size_t keep = std::min(dir_stack_.size(), n);
        while (keep > 0 && !dir_stack_[keep - 1].fd) --keep;
        dir_stack_.resize(keep);
    }
    while (dir_stack_.size() < n) {
        const size_t i = dir_stack_.size();
        const int at = i == 0 ? root : dir_stack_[i - 1].fd->get();
        const std::string e(elem(i));
        auto sofar = [&] { return display_path(std::string(dir.substr(0, ends[i]))); };
        int nfd = -1;
        for (int attempt = 0; attempt < 2; ++attempt) {
            nfd = ::openat(at, e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (nfd >= 0) break;
            int err = errno;
            if (err == EINTR) {
                check_signals();
                --attempt;
                continue;
            }
            if (err == ENOENT && create && attempt == 0) {
                if (::mkdirat(at, e.c_str(), 0777) != 0 && errno != EEXIST) raise_os("makedirs", errno, sofar());
                continue;
            }
            if (err == ELOOP || err == ENOTDIR)
                throw ExtractItemError(
                    format("{} is not a directory; nothing is written below it", {FmtArg(repr_text(sofar()))}));
            raise_os(create ? "makedirs" : "open", err, sofar());
        }
        dir_stack_.push_back(DirLevel{e, std::make_shared<FdGuard>(nfd)});
        // Levels far above the top give their descriptors back, checkpoints
        // excepted: a deep tree holds DIR_WINDOW + depth / DIR_CHECKPOINT.
        if (i >= DIR_WINDOW) {
            const size_t old = i - DIR_WINDOW;
            if (old % DIR_CHECKPOINT != DIR_CHECKPOINT - 1) dir_stack_[old].fd.reset();
        }
    }
    parent.keep = dir_stack_[n - 1].fd;
    parent.fd = parent.keep->get();
    return parent;
}

void ArchiveExtractor::undo_ticket(Ticket& t) noexcept {
    if (t.job) {
        FileJob& job = *t.job;
        job.fd.reset();
        // What stood at the name comes back (over the file made there);
        // a file never made left it where it was.
        if (!job.aside.empty())
            ::renameat(job.parent.fd, job.aside.c_str(), job.parent.fd, job.name.c_str());
        else if (job.opened.load())
            ::unlinkat(job.parent.fd, job.name.c_str(), 0);
    } else if ((t.made_entry || t.made_dir) && t.path) {
        try {
            Parent parent = open_parent(*t.path, false);
            // A directory goes only when empty: what else stands in it is
            // not this restore's to take.
            ::unlinkat(parent.fd, split_parent(*t.path).second.c_str(), t.made_dir ? AT_REMOVEDIR : 0);
        } catch (...) {
            // Its directory is gone or unreachable: so is the entry.
        }
    }
    if (!t.aside.empty() && t.path) {
        const std::string name = split_parent(*t.path).second;
        // Over what the item made there (a directory that stayed keeps it
        // under its aside name: nothing is lost).
        ::renameat(t.aside_parent.fd, t.aside.c_str(), t.aside_parent.fd, name.c_str());
    }
}

void ArchiveExtractor::made_entry(bool dir) {
    if (!making_) return;
    if (dir)
        making_->made_dir = true;
    else
        making_->made_entry = true;
}

// Frees the name for the entry of the item being extracted. While items
// before it are in flight, one of them may yet end the restore, which a
// serial run would have ended before coming here: what stands at the name
// (anything but a directory) is then moved aside until the item retires, and
// put back should it never retire.
void ArchiveExtractor::make_room(const Parent& parent, const std::string& name) {
    if (making_ && !tickets_.empty() && making_->aside.empty() && move_aside(parent, name, making_->aside)) {
        making_->aside_parent = parent;
        return;
    }
    remove_entry(parent, name);
}

void ArchiveExtractor::remove_entry(const Parent& parent, const std::string& name) {
    struct stat st;
    if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // A failure (a directory that is not empty, ...) is left to the creation
    // that follows.
    ::unlinkat(parent.fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

bool ArchiveExtractor::already_extracted(const Item& item) {
    if (!item.path || !item.mode || !S_ISREG(static_cast<mode_t>(*item.mode)) || !item.mtime) return false;
    try {
        if (make_path_safe(*item.path) != *item.path || *item.path == ".") return false;
        Parent parent = open_parent(*item.path, false);
        struct stat st;
        if (::fstatat(parent.fd, split_parent(*item.path).second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        return S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_mode) == *item.mode &&
               static_cast<int64_t>(st.st_size) == item.get_size() && stat_mtime_ns(st) == *item.mtime;
    } catch (const std::exception&) {
        return false;
    }
}

void ArchiveExtractor::drain(const Item& item, const ExtractOptions& opts) noexcept {
    if (!opts.preloaded || !item.chunks || item.chunks->empty()) return;
    try {
        std::vector<ChunkId> ids;
        for (const auto& c : *item.chunks) ids.push_back(c.id);
        auto seq = archive_.repository().get_many(std::move(ids),
                                                   {.read_data = false, .is_preloaded = true, .raise_missing = false});
        while (seq->next()) {
        }
    } catch (...) {
        // Only tidying up the remote's queue: the item's own outcome is what counts.
    }
}

// ---------------------------------------------------------------- attributes

void ArchiveExtractor::restore_attrs_at(const Target& t, const Item& item) {
    // Devices and FIFOs are never opened for reading or writing (that alone
    // can act on a device): a path descriptor of the very node stands in.
    FdGuard path_fd;
    int pfd = -1;
    if (t.fd < 0 && !t.symlink) {
        int f = ::openat(t.parent_fd, t.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (f < 0) throw_os_error(t.display);
        path_fd.reset(f);
        struct stat st;
        if (::fstat(f, &st) != 0) throw_os_error(t.display);
        if (S_ISLNK(st.st_mode)) throw OSError(ELOOP, t.display);
        pfd = f;
    }

    // 1. Owner, before the mode, so that set-uid and set-gid bits survive.
    auto [uid, gid] =
        t.owner ? *t.owner : get_item_uid_gid(item, archive_.settings().numeric_ids, std::nullopt, std::nullopt, -1, -1);
    if (uid != -1 || gid != -1) {
        auto u = static_cast<uid_t>(uid);
        auto g = static_cast<gid_t>(gid);
        if (t.fd >= 0)
            (void)::fchown(t.fd, u, g);
        else if (pfd >= 0)
            (void)::fchownat(pfd, "", u, g, AT_EMPTY_PATH);
        else
            (void)::fchownat(t.parent_fd, t.name.c_str(), u, g, AT_SYMLINK_NOFOLLOW);
    }

    // 2. Mode. A symbolic link keeps its own (Linux cannot change it).
    if (item.mode && !t.symlink) {
        auto mode = static_cast<mode_t>(*item.mode & 07777);
        int rc;
        if (t.fd >= 0) {
            rc = ::fchmod(t.fd, mode);
        } else {
            rc = ::chmod(proc_fd_path(pfd).c_str(), mode);
            // Without /proc: by name; the node was just seen not to be a link.
            if (rc != 0 && errno == ENOENT && !proc_available()) rc = ::fchmodat(t.parent_fd, t.name.c_str(), mode, 0);
        }
        if (rc != 0) throw_os_error(t.display);
    }

    // 3. ACLs (links have none).
    if (!archive_.settings().noacls && !t.symlink) {
        platform::AclFields acls{item.acl_access, item.acl_default, item.acl_extended, item.acl_nfs4};
        if (!acls.empty()) {
            try {
                platform::acl_set(t.display, acls, archive_.settings().numeric_ids, t.fd >= 0 ? t.fd : pfd);
            } catch (const OSError& e) {
                if (e.errno_() != ENOTSUP && e.errno_() != EOPNOTSUPP) throw;
            }
        }
    }

    // 4. Extended attributes, never through a link.
    if (!archive_.settings().noxattrs && item.xattrs && !item.xattrs->empty()) {
        xattr::XattrMap attrs = xattr::from_stable_dict(*item.xattrs);
        bool warning;
        if (t.fd >= 0)
            warning = xattr::set_all(t.fd, attrs, false);
        else if (pfd >= 0)
            warning = xattr::set_all(proc_available() ? proc_fd_path(pfd) : t.display, attrs, proc_available());
        else
            warning = xattr::set_all(proc_available() ? proc_fd_path(t.parent_fd) + "/" + t.name : t.display, attrs,
                                     false);
        if (warning) set_ec(EXIT_WARNING);
    }

    // 5. Times, late: everything before may have changed them.
    if (item.mtime) {
        int64_t atime = item.atime.value_or(*item.mtime);
        auto set_times = [&](int64_t a, int64_t m) {
            struct timespec ts[2] = {ns_to_timespec(a), ns_to_timespec(m)};
            if (t.fd >= 0)
                (void)::futimens(t.fd, ts);
            else
                (void)::utimensat(t.parent_fd, t.name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
        };
        if (item.birthtime) set_times(atime, *item.birthtime);
        set_times(atime, *item.mtime);
    }

    // 6. Flags last: an immutable flag would forbid everything above.
    if (!archive_.settings().noflags && item.bsdflags && t.fd >= 0) {
        try {
            platform::set_flags(t.display, static_cast<uint32_t>(*item.bsdflags), t.fd, /*file_or_dir=*/true);
        } catch (const OSError&) {
        }
    }
}

// ---------------------------------------------------------------- items

bool ArchiveExtractor::hard_link(const Item& item, const Parent& parent, const std::string& name,
                                 const ExtractOptions& opts) {
    if (!opts.hlm || !item.hlid) return false;
    const std::string* first = opts.hlm->retrieve(*item.hlid);
    if (!first) return false;
    Parent src_parent = backup_io("link", [&] { return open_parent(*first, false); });
    std::string src_name = split_parent(*first).second;
    // The members of a group share one inode, so they are of one type. When
    // a later item replaced the first member (by a link to elsewhere, say) or
    // removed it, linking would restore that instead: the item is then made
    // from its own content.
    struct stat st;
    if (::fstatat(src_parent.fd, src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        (st.st_mode & S_IFMT) != (static_cast<mode_t>(*item.mode) & S_IFMT))
        return false;
    if (::linkat(src_parent.fd, src_name.c_str(), parent.fd, name.c_str(), 0) != 0)
        raise_backup_error("link", OSError(errno, display_path(*first), display_path(*item.path)));
    made_entry();
    return true;
}

void ArchiveExtractor::extract_item(const Item& item, const ExtractOptions& opts) {
    extract_entry(item, opts, nullptr);
}

void ArchiveExtractor::extract_entry(const Item& item, const ExtractOptions& opts,
                                     std::shared_ptr<FileJob>* async) {
    if (opts.dry_run || opts.stdout_) {
        extract_dry(item, opts, opts.stdout_ ? nullptr : async);
        return;
    }
    bool content_fetched = false;
    struct DrainGuard {
        ArchiveExtractor& ex;
        const Item& item;
        const ExtractOptions& opts;
        bool& fetched;
        ~DrainGuard() {
            if (!fetched) ex.drain(item, opts);
        }
    } drain_guard{*this, item, opts, content_fetched};

    // 1. Only sanitised archive paths: relative, normalised, without "..".
    if (!item.path) throw ExtractItemError("item without a path");
    const std::string& path = *item.path;
    try {
        if (make_path_safe(path) != path)
            throw ExtractItemError(
                format("unexpected path {}: not a relative, normalised path", {FmtArg(repr_text(path))}));
    } catch (const UnsafePathError& e) {
        throw ExtractItemError(e.what());
    }
    if (!item.mode) throw ExtractItemError("item without a mode");
    const auto mode = static_cast<mode_t>(*item.mode);
    check_item_type(item);

    // 3. (before 2: the entry is looked up in its directory) the parent
    // directories, without following links.
    Parent parent = open_parent(path, true);
    std::string name = split_parent(path).second;
    activity::Scope activity_scope(activity::Kind::Extract, path);

    // 2. What stands at the path goes: before a hard link to an earlier
    // member (which may be what stands there), else once the new entry finds
    // its name taken (create_entry).
    if (opts.continue_extraction && S_ISREG(mode) && already_extracted(item)) {
        if (opts.hlm && item.hlid && !opts.hlm->contains(*item.hlid)) opts.hlm->remember(*item.hlid, path);
        return;
    }
    bool removed = false;
    auto remove = [&] { make_room(parent, name); };
    if (opts.hlm && item.hlid && opts.hlm->retrieve(*item.hlid)) {
        remove();
        removed = true;
    }

    auto remember = [&] {
        if (opts.hlm && item.hlid) opts.hlm->remember(*item.hlid, path);
    };
    std::string display = display_path(path);

    if (S_ISREG(mode)) {
        if (hard_link(item, parent, name, opts)) return;
        if (async) {
            *async = file_job(item, std::move(parent), name, opts, removed);
            // From here on the item's file is the ticket's, whatever fetching
            // does, and fetching takes every chunk.
            content_fetched = true;
            hand_over(*async);
            return;
        }
        extract_regular(item, parent, name, opts, removed, activity_scope, content_fetched);
        return;
    }
    if (S_ISDIR(mode)) {
        // A directory that stays (one with content) is no error.
        const bool was_removed = removed;
        if (create_entry(removed, remove, [&] { return ::mkdirat(parent.fd, name.c_str(), 0777); }) == 0) {
            // Made where nothing stood, or where something was moved aside
            // (not where an empty directory was removed: that one goes back
            // to nothing either way).
            if (removed == was_removed || (making_ && !making_->aside.empty())) made_entry(true);
        } else if (errno != EEXIST) {
            raise_os("mkdir", errno, display);
        }
        if (opts.restore_attrs) {
            int f = ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (f < 0) raise_os("attrs", errno, display);
            FdGuard dir(f);
            Target t{parent.fd, name, f, false, display};
            backup_io("attrs", [&] { restore_attrs_at(t, item); });
        }
        return;
    }
    if (S_ISLNK(mode)) {
        if (hard_link(item, parent, name, opts)) return;
        std::string target = item.target.value_or("");
        if (target.find('\0') != std::string::npos)
            throw Archive::IncompatibleFilesystemEncodingError(target, filesystem_encoding());
        if (create_entry(removed, remove, [&] { return ::symlinkat(target.c_str(), parent.fd, name.c_str()); }) != 0)
            raise_os("symlink", errno, display);
        made_entry();
        if (opts.restore_attrs) {
            Target t{parent.fd, name, -1, true, display};
            backup_io("attrs", [&] { restore_attrs_at(t, item); });
        }
        remember();
        return;
    }
    if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode)) {
        if (hard_link(item, parent, name, opts)) return;
        int rc = create_entry(removed, remove, [&] {
            return S_ISFIFO(mode) ? ::mkfifoat(parent.fd, name.c_str(), 0600)
                                  : ::mknodat(parent.fd, name.c_str(), (mode & S_IFMT) | 0600,
                                              static_cast<dev_t>(item.rdev.value_or(0)));
        });
        if (rc != 0) raise_os(S_ISFIFO(mode) ? "mkfifo" : "mknod", errno, display);
        made_entry();
        if (opts.restore_attrs) {
            Target t{parent.fd, name, -1, false, display};
            backup_io("attrs", [&] { restore_attrs_at(t, item); });
        }
        remember();
        return;
    }
    check_item_type(item);
}

// The job that fills the item's file. The file is made by ensure_open: on
// the calling thread right away without writers, else by the writer that
// first needs it, so that the calling thread goes on meanwhile (whatever
// touches the name later waits for the item anyway).
std::shared_ptr<ArchiveExtractor::FileJob> ArchiveExtractor::file_job(const Item& item, Parent parent,
                                                                       const std::string& name,
                                                                       const ExtractOptions& opts, bool removed) {
    auto job = std::make_shared<FileJob>();
    job->item = item;
    job->path = *item.path;
    job->name = name;
    job->display = display_path(job->path);
    job->opts = opts;
    job->removed = removed;
    if (item.chunks)
        for (const auto& c : *item.chunks) job->length += c.size;
    job->parent = std::move(parent);
    // Here, where the names are looked up anyway, not on the workers.
    if (opts.restore_attrs)
        job->owner = get_item_uid_gid(item, archive_.settings().numeric_ids, std::nullopt, std::nullopt, -1, -1);
    return job;
}

// Creates the job's file once, exclusively and without following a link,
// on whichever thread needs it first; the descriptor, or the failure of the
// creation, for every caller.
int ArchiveExtractor::ensure_open(FileJob& job) {
    if (job.opened.load(std::memory_order_acquire)) return job.fd.get();
    std::lock_guard<std::mutex> g(job.open_mu);
    if (!job.open_tried) {
        job.open_tried = true;
        // A writer may make the file before an earlier item ends the
        // restore, which a serial run would have ended before coming here:
        // what stands at the name is moved aside, not removed, until the
        // item's turn (directories are removed at once: an empty one holds
        // nothing, a full one stays and fails the file).
        auto room = [&] {
            if (!(async_ && move_aside(job.parent, job.name, job.aside))) remove_entry(job.parent, job.name);
        };
        const int f = create_entry(job.removed, room, [&] {
            return ::openat(job.parent.fd, job.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            job.opts.restore_attrs ? 0600 : 0666);
        });
        if (f >= 0) {
            job.fd.reset(f);
            job.opened.store(true, std::memory_order_release);
        } else {
            try {
                raise_os("open", errno, job.display);
            } catch (...) {
                job.open_error = std::current_exception();
            }
        }
    }
    if (job.open_error) std::rethrow_exception(job.open_error);
    return job.fd.get();
}

// Moves what stands at the name (anything but a directory) to a new
// name beside it; false when nothing was moved (a directory, or the move was
// refused: the caller removes it then, as a serial run does).
bool ArchiveExtractor::move_aside(const Parent& parent, const std::string& name, std::string& aside) {
    struct stat st;
    if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string beside = ".vesk-aside-" + random_name_part(8);
        if (::renameat2(parent.fd, name.c_str(), parent.fd, beside.c_str(), RENAME_NOREPLACE) == 0) {
            aside = std::move(beside);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

void ArchiveExtractor::extract_regular(const Item& item, const Parent& parent, const std::string& name,
                                       const ExtractOptions& opts, bool& removed, activity::Scope& activity_scope,
                                       bool& content_fetched) {
    std::shared_ptr<FileJob> job = file_job(item, parent, name, opts, removed);
    ensure_open(*job);
    // Fetching takes every chunk, whatever becomes of the file.
    content_fetched = true;
    activity_scope.set_file(job->fd.get());
    struct Clear {
        activity::Scope& scope;
        ~Clear() { scope.clear_file(); }
    };
    try {
        Clear clear{activity_scope};
        // The chunks are written, and the file finished, right here.
        fetch_job(*job);
    } catch (...) {
        // No partial file under the item's name.
        if (!job->complete) ::unlinkat(parent.fd, name.c_str(), 0);
        throw;
    }
    if (job->error) {
        if (!job->complete) ::unlinkat(parent.fd, name.c_str(), 0);
        std::rethrow_exception(job->error);
    }
    if (opts.hlm && item.hlid) opts.hlm->remember(*item.hlid, *item.path);
    check_written(item, job->written, job->missing);
}

void ArchiveExtractor::check_written(const Item& item, uint64_t written, bool missing) {
    if (item.size && static_cast<uint64_t>(*item.size) != written)
        throw ExtractItemError(format("Size inconsistency detected: size {}, chunks size {}",
                                      {FmtArg(*item.size), FmtArg(written)}));
    if (missing)
        throw ExtractItemError(
            "content chunks missing from the repository were replaced by zero bytes of the same size");
}

// ---------------------------------------------------------------- writers

size_t ArchiveExtractor::default_writers() {
    const size_t cpus = usable_cpu_count();
    return cpus < 2 ? 0 : cpus;
}

void ArchiveExtractor::set_writers(size_t threads, bool fetch_thread) {
    if (async_ || threads == 0) return;
    pool_ = std::make_unique<WorkerPool>(threads);
    writer_count_ = threads;
    tickets_limit_ = tickets_in_flight();
    async_ = true;
    caller_ = std::this_thread::get_id();
    if (fetch_thread && archive_.repository().traits().concurrent_reads)
        fetcher_ = spawn_thread([this] { fetch_loop(); });
}

bool ArchiveExtractor::stopping() const { return cancelled_.load() || fatal_.load(); }

// The fetch thread: takes the files in the order they were handed over.
void ArchiveExtractor::fetch_loop() noexcept {
    std::unique_lock<std::mutex> lk(flow_mu_);
    while (true) {
        if (fetch_queue_.empty() && !fetch_stop_) {
            // Nothing to fetch: what is gathered goes to the workers first.
            lk.unlock();
            post_batch();
            lk.lock();
        }
        while (fetch_queue_.empty() && !fetch_stop_) {
            fetcher_idle_ = true;
            fetch_cv_.wait(lk);
            fetcher_idle_ = false;
        }
        if (fetch_stop_) break;
        std::shared_ptr<FileJob> job = std::move(fetch_queue_.front());
        fetch_queue_.pop_front();
        lk.unlock();
        try {
            fetch_job(*job);
        } catch (...) {
            // Off the calling thread every failure stays with its file.
        }
        job.reset();
        lk.lock();
    }
    lk.unlock();
    post_batch();
}

void ArchiveExtractor::hand_over(std::shared_ptr<FileJob> job) {
    if (!fetcher_.joinable()) {
        // The repository serves one thread: fetched here, written by the
        // workers.
        fetch_job(*job);
        return;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> g(flow_mu_);
        const uint64_t length = job->length;
        fetch_queue_.push_back(std::move(job));
        wake = fetcher_idle_ && (fetch_queue_.size() >= FETCH_BATCH || length >= BATCH_BYTES);
        if (wake) fetcher_idle_ = false;
    }
    if (wake) fetch_cv_.notify_one();
}

// Before the calling thread waits for a file: whatever it handed over gets
// going.
void ArchiveExtractor::wake_fetcher() {
    if (!async_) return;
    if (!fetcher_.joinable()) {
        post_batch();
        return;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> g(flow_mu_);
        wake = fetcher_idle_ && !fetch_queue_.empty();
        if (wake) fetcher_idle_ = false;
    }
    if (wake) fetch_cv_.notify_one();
}

// Waits with the lock held until pred() holds; the calling thread looks at
// the signals meanwhile (a restore is interrupted where a serial one would
// be).
template <class Pred>
void ArchiveExtractor::wait_flow(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) {
    if (std::this_thread::get_id() != caller_) {
        cv.wait(lk, pred);
        return;
    }
    while (!pred()) {
        if (cv.wait_for(lk, SIGNAL_CHECK_INTERVAL, pred)) return;
        lk.unlock();
        check_signals();
        lk.lock();
    }
}

// Fetches the job's chunks in order and hands each on: written at once
// without writers, else gathered into batches for the workers, at most
// BYTES_IN_FLIGHT of fetched objects not yet written. A failure ends the
// file's content there and becomes its outcome; on the calling thread one
// that ends the restore is thrown on as well. The file is finished by
// whoever completes its last chunk (here, when that is none).
void ArchiveExtractor::fetch_job(FileJob& job) {
    const bool on_caller = std::this_thread::get_id() == caller_;
    // Off the calling thread the records wait with the file for its turn.
    HeldLogs* before = on_caller ? nullptr : hold_logs(&job.logs);
    int* ec_before = on_caller ? nullptr : hold_ec(&job.ec);
    static const std::vector<ChunkListEntry> no_chunks;
    const std::vector<ChunkListEntry>& chunks = job.item.chunks ? *job.item.chunks : no_chunks;
    std::unique_ptr<ObjectSeq> seq;
    size_t requested = 0, at = 0;
    std::exception_ptr thrown;
    try {
        if (!chunks.empty()) {
            std::vector<ChunkId> ids;
            ids.reserve(chunks.size());
            for (const auto& c : chunks) ids.push_back(c.id);
            seq = archive_.repository().get_many(std::move(ids),
                                                 {.is_preloaded = job.opts.preloaded, .raise_missing = false});
        }
        std::optional<std::vector<std::string>> info;
        if (job.opts.pi) info = std::vector<std::string>{text_for_display(job.path)};
        uint64_t offset = 0;
        for (; at < chunks.size(); ++at) {
            const ChunkListEntry& c = chunks[at];
            check_signals();
            // A chunk failed: the rest would not be written.
            if (job.failed_at.load() < at) break;
            if (async_ && stopping()) {
                // The restore ends at an earlier failure: this file is not
                // written, and reports that failure should its turn come.
                std::lock_guard<std::mutex> g(flow_mu_);
                job.fail(at, fatal_error_ ? fatal_error_ : std::make_exception_ptr(ExtractionAbandoned{}));
                break;
            }
            ++requested;
            auto fetched = seq->next();
            if (!fetched) throw ProgrammingError("the repository returned fewer objects than asked for");
            if (fetched->id != c.id) throw ProgrammingError("the repository returned objects out of order");
            ChunkTask t;
            t.job = &job;
            t.index = at;
            t.offset = offset;
            t.size = c.size;
            t.id = c.id;
            if (!fetched->data) {
                // A file that cannot be made reports that, not what it
                // would have missed.
                if (!job.dry) ensure_open(job);
                // The chunk list is wrong, not the repository: this item is
                // lost, the others are still restored.
                if (c.size > MAX_DATA_SIZE)
                    throw ExtractItemError(format("Chunk {}: recorded size {} is out of range",
                                                  {FmtArg(id_hex(c.id)), FmtArg(c.size)}));
                report_missing_object(c.id, c.size);
                job.missing = true;
                t.zero = true;
            } else if (known_zero(c.id, c.size)) {
                // Same id, same plaintext: verified once, not decrypted again.
                t.zero = true;
            } else {
                if (async_ && c.size >= LARGE_CHUNK && !large_not_zero_.count(c.id) && large_in_flight(c.id)) {
                    // The same large chunk is on its way into a file: once it
                    // is there, it is known whether it is all zeros.
                    if (!wait_for_drain()) continue;
                    if (!known_zero(c.id, c.size) && large_not_zero_.size() < LARGE_NOT_ZERO_LIMIT)
                        large_not_zero_.insert(c.id);
                }
                if (known_zero(c.id, c.size)) {
                    t.zero = true;
                } else {
                    t.object = std::move(*fetched->data);
                    t.held = t.object.size();
                    if (async_ && !wait_for_budget(t.held)) continue;
                    if (async_ && c.size >= LARGE_CHUNK) {
                        t.large = true;
                        note_large(c.id, 1);
                    }
                }
            }
            if (job.opts.pi) job.opts.pi->show(std::nullopt, static_cast<int64_t>(c.size), info);
            offset += c.size;
            dispatch(std::move(t));
        }
    } catch (...) {
        std::exception_ptr e = std::current_exception();
        if (!job.dry) {
            // A serial run makes the file before it fetches: one that cannot
            // be made fails with that, and nothing it would have fetched
            // counts (nor ends the restore).
            try {
                ensure_open(job);
            } catch (...) {
                e = std::current_exception();
                at = 0;
            }
        }
        job.fail(at, e);
        if (ends_restore(e)) {
            note_fatal(e);
            if (on_caller) thrown = e;
        }
    }
    // Objects announced to a remote repository must be taken off it.
    try {
        while (job.opts.preloaded && seq && requested < chunks.size()) {
            ++requested;
            if (!seq->next()) break;
        }
    } catch (...) {
        // Only tidying up the remote's queue: the item's own outcome is what counts.
    }
    if (!on_caller) {
        hold_logs(before);
        hold_ec(ec_before);
    }
    chunk_done(job);
    if (thrown) std::rethrow_exception(thrown);
}

void ArchiveExtractor::note_fatal(std::exception_ptr e) {
    if (!async_) return;
    {
        std::lock_guard<std::mutex> g(flow_mu_);
        if (!fatal_error_) fatal_error_ = std::move(e);
        fatal_ = true;
    }
    caller_cv_.notify_all();
}

bool ArchiveExtractor::large_in_flight(const ChunkId& id) const {
    std::lock_guard<std::mutex> g(chunks_mu_);
    return large_in_flight_.count(id) > 0;
}

void ArchiveExtractor::note_large(const ChunkId& id, int delta) {
    std::lock_guard<std::mutex> g(chunks_mu_);
    if (delta > 0) {
        ++large_in_flight_[id];
    } else {
        auto it = large_in_flight_.find(id);
        if (it != large_in_flight_.end() && --it->second == 0) large_in_flight_.erase(it);
    }
}

// Waits until `need` more bytes fit the budget (or nothing is in flight) and
// takes them; false when the restore stops meanwhile.
bool ArchiveExtractor::wait_for_budget(uint64_t need) {
    {
        std::lock_guard<std::mutex> g(flow_mu_);
        if (in_flight_ == 0 || in_flight_ + need <= BYTES_IN_FLIGHT) {
            in_flight_ += need;
            return true;
        }
    }
    // Full: what is gathered goes to the workers, who make room.
    post_batch();
    std::unique_lock<std::mutex> lk(flow_mu_);
    fetcher_blocked_ = true;
    wait_flow(lk, fetch_cv_, [&] {
        return fetch_stop_ || stopping() || in_flight_ == 0 || in_flight_ + need <= BYTES_IN_FLIGHT;
    });
    fetcher_blocked_ = false;
    if (fetch_stop_ || stopping()) return false;
    in_flight_ += need;
    return true;
}

// Waits until no chunk is in flight; false when the restore stops meanwhile.
bool ArchiveExtractor::wait_for_drain() {
    post_batch();
    std::unique_lock<std::mutex> lk(flow_mu_);
    fetcher_blocked_ = true;
    wait_flow(lk, fetch_cv_, [&] { return fetch_stop_ || stopping() || batches_out_ == 0; });
    fetcher_blocked_ = false;
    return !(fetch_stop_ || stopping());
}

void ArchiveExtractor::dispatch(ChunkTask&& task) {
    FileJob& job = *task.job;
    job.pending.fetch_add(1);
    if (!async_) {
        write_chunk(task);
        chunk_done(job);
        return;
    }
    if (!task.zero || !job.opts.sparse) batch_bytes_ += task.size;
    batch_.push_back(std::move(task));
    if (batch_.size() >= BATCH_CHUNKS || batch_bytes_ >= BATCH_BYTES) post_batch();
}

void ArchiveExtractor::post_batch() {
    if (batch_.empty()) return;
    auto batch = std::make_shared<Batch>(std::move(batch_));
    batch_.clear();
    batch_.reserve(BATCH_CHUNKS);
    batch_bytes_ = 0;
    {
        std::lock_guard<std::mutex> g(flow_mu_);
        ++batches_out_;
    }
    pool().post([this, batch] { run_batch(*batch); });
}

void ArchiveExtractor::run_batch(Batch& batch) noexcept {
    uint64_t held = 0;
    for (ChunkTask& t : batch) {
        const uint64_t h = t.held;
        const bool queued = write_chunk(t);
        if (t.large) note_large(t.id, -1);
        // A queued chunk is completed by the thread that writes it.
        if (queued) continue;
        held += h;
        chunk_done(*t.job);
    }
    bool wake_fetcher, wake_caller;
    {
        std::lock_guard<std::mutex> g(flow_mu_);
        in_flight_ -= held;
        --batches_out_;
        // The fetcher waits for room, or for nothing in flight: woken once
        // half the budget is free, not for every batch.
        wake_fetcher = fetcher_blocked_ && (in_flight_ <= BYTES_IN_FLIGHT / 2 || batches_out_ == 0);
        wake_caller = batches_out_ == 0 && caller_waits_.load();
    }
    if (wake_fetcher) fetch_cv_.notify_one();
    if (wake_caller) caller_cv_.notify_all();
}

void ArchiveExtractor::release_budget(uint64_t held) noexcept {
    bool wake;
    {
        std::lock_guard<std::mutex> g(flow_mu_);
        in_flight_ -= held;
        wake = fetcher_blocked_ && in_flight_ <= BYTES_IN_FLIGHT / 2;
    }
    if (wake) fetch_cv_.notify_one();
}

// Decrypts and checks one chunk and writes it at its offset (any thread),
// or, while another thread holds its file's turn, queues it for that one:
// true when queued (that thread then completes it).
bool ArchiveExtractor::write_chunk(ChunkTask& t) noexcept {
    FileJob& job = *t.job;
    if (cancelled_.load() || job.failed_at.load() < t.index) {
        t.object = std::string();
        return false;
    }
    bool queued = false;
    try {
        // Made before anything is decrypted: a file that cannot be made
        // fails with that, as in a serial run, whatever its chunks hold.
        if (!job.dry) ensure_open(job);
        std::string_view data;
        bool zero = t.zero;
        if (zero) {
            data = std::string_view(reinterpret_cast<const char*>(zeros()), t.size);
        } else {
            data = open_chunk(archive_.repo_objs(), t.id, t.size, t.object, t_chunk_plain);
            zero = is_all_zero(data);
            if (zero) remember_zero(t.id, t.size);
        }
        // A hole needs no write; a file of one chunk has no other writer.
        const bool turns = async_ && !(zero && job.opts.sparse) && job.item.chunks && job.item.chunks->size() > 1;
        if (job.dry) {
            // Checked: that is all a dry run does.
        } else if (!turns) {
            put_data(job, t.index, t.offset, data, zero);
        } else {
            queued = write_in_turn(t, data, zero);
        }
    } catch (...) {
        job.fail(t.index, std::current_exception());
        if (ends_restore(std::current_exception())) note_fatal(std::current_exception());
    }
    // The object's memory goes before its room in the budget does.
    if (!queued) t.object = std::string();
    return queued;
}

// Writes a chunk's plaintext at its offset; a failure is the file's.
void ArchiveExtractor::put_data(FileJob& job, size_t index, uint64_t offset, std::string_view data,
                                bool zero) noexcept {
    try {
        put_chunk_at(job.fd.get(), offset, data, zero, job.opts.sparse, !async_, job.display);
        if (!(zero && job.opts.sparse)) {
            const uint64_t end = offset + data.size();
            uint64_t cur = job.extent.load();
            while (cur < end && !job.extent.compare_exchange_weak(cur, end)) {
            }
        }
    } catch (...) {
        job.fail(index, std::current_exception());
        if (ends_restore(std::current_exception())) note_fatal(std::current_exception());
    }
}

bool ArchiveExtractor::write_in_turn(ChunkTask& t, std::string_view data, bool zero) {
    FileJob& job = *t.job;
    bool queue_full = false;
    {
        std::lock_guard<std::mutex> g(job.turn_mu);
        if (job.writing && job.ready_bytes + data.size() > READY_BYTES) {
            // Enough is queued (the plaintext of compressible chunks would
            // pile up): this one is written beside the writer, as any chunk
            // would be without turns.
            queue_full = true;
        } else if (job.writing) {
            // The plaintext moves with the chunk: where it lies (the object,
            // decrypted in place, or this thread's buffer, which takes the
            // object's memory instead) or, anywhere else, a copy.
            FileJob::Ready r{t.index, t.offset, t.size, zero, {}, 0, t.held};
            if (!zero) {
                auto within = [&](const std::string& s) {
                    return !s.empty() && data.data() >= s.data() && data.data() + data.size() <= s.data() + s.size();
                };
                if (within(t.object)) {
                    r.at = static_cast<size_t>(data.data() - t.object.data());
                    r.bytes = std::move(t.object);
                } else if (within(t_chunk_plain)) {
                    r.at = static_cast<size_t>(data.data() - t_chunk_plain.data());
                    r.bytes = std::move(t_chunk_plain);
                    t_chunk_plain = std::move(t.object);
                } else {
                    r.bytes.assign(data);
                }
                // What it holds beyond its object counts in the budget too.
                if (r.bytes.capacity() > r.held) {
                    const uint64_t extra = r.bytes.capacity() - r.held;
                    std::lock_guard<std::mutex> f(flow_mu_);
                    in_flight_ += extra;
                    r.held += extra;
                }
            }
            t.object = std::string();
            job.ready_bytes += r.zero ? 0 : r.size;
            job.ready.push_back(std::move(r));
            return true;
        } else {
            job.writing = true;
        }
    }
    put_data(job, t.index, t.offset, data, zero);
    if (queue_full) return false;
    // Then what the others made ready meanwhile, until nothing is left.
    while (true) {
        FileJob::Ready r;
        {
            std::lock_guard<std::mutex> g(job.turn_mu);
            if (job.ready.empty()) {
                job.writing = false;
                return false;
            }
            r = std::move(job.ready.front());
            job.ready.pop_front();
            job.ready_bytes -= r.zero ? 0 : r.size;
        }
        if (!cancelled_.load() && job.failed_at.load() >= r.index) {
            const std::string_view d = r.zero ? std::string_view(reinterpret_cast<const char*>(zeros()), r.size)
                                              : std::string_view(r.bytes).substr(r.at, r.size);
            put_data(job, r.index, r.offset, d, r.zero);
        }
        r.bytes = std::string();
        release_budget(r.held);
        chunk_done(job);
    }
}

void ArchiveExtractor::chunk_done(FileJob& job) noexcept {
    if (job.pending.fetch_sub(1) == 1) finish_file(job);
}

// The file's last chunk is written: its length, metadata, and closing,
// where the last chunk was written; then it waits for its turn.
void ArchiveExtractor::finish_file(FileJob& job) noexcept {
    const bool on_caller = std::this_thread::get_id() == caller_;
    HeldLogs* before = on_caller ? nullptr : hold_logs(&job.logs);
    int* ec_before = on_caller ? nullptr : hold_ec(&job.ec);
    try {
        if (cancelled_.load()) throw ExtractionAbandoned{};
        {
            std::lock_guard<std::mutex> g(job.failure_mu);
            if (job.failure) std::rethrow_exception(job.failure);
        }
        if (job.dry) {
            job.complete = true;
        } else {
            const int f = ensure_open(job);
            // The final length, so that trailing holes exist.
            if (job.extent.load() != job.length && ::ftruncate(f, static_cast<off_t>(job.length)) != 0)
                raise_os("truncate_and_attrs", errno, job.display);
            job.complete = true;
            if (job.opts.restore_attrs) {
                Target target{job.parent.fd, job.name, f, false, job.display, job.owner};
                backup_io("truncate_and_attrs", [&] { restore_attrs_at(target, job.item); });
            }
            // Late write errors of some file systems show only here.
            if (::close(job.fd.release()) != 0) raise_os("write", errno, job.display);
        }
        job.written = job.length;
    } catch (...) {
        job.error = std::current_exception();
        job.fd.reset();
    }
    if (!on_caller) {
        hold_logs(before);
        hold_ec(ec_before);
    }
    job.finished.store(true);
    if (caller_waits_.load()) {
        // Through the lock: a caller between its look and its wait sees it.
        { std::lock_guard<std::mutex> g(flow_mu_); }
        caller_cv_.notify_all();
    }
}

// Waits until the job is finished (it always will be: a file after a failure
// that ends the restore is abandoned, not left waiting).
void ArchiveExtractor::wait_finished(const FileJob& job) {
    if (job.finished.load()) return;
    wake_fetcher();
    std::unique_lock<std::mutex> lk(flow_mu_);
    caller_waits_ = true;
    struct Reset {
        std::atomic<bool>& flag;
        ~Reset() { flag = false; }
    } reset{caller_waits_};
    wait_flow(lk, caller_cv_, [&] { return job.finished.load(); });
}

// At the item's turn: the outcome of its file.
void ArchiveExtractor::complete_job(Ticket& t) {
    FileJob& job = *t.job;
    wait_finished(job);
    // Its turn: what stood at the name goes now, as in a serial run.
    if (!job.aside.empty()) ::unlinkat(job.parent.fd, job.aside.c_str(), 0);
    // What fetching and finishing logged comes after the item's own records.
    for (auto& r : job.logs) t.logs.push_back(std::move(r));
    job.logs.clear();
    set_ec(job.ec);
    try {
        if (job.error) {
            // No partial file under the item's name.
            if (!job.complete && job.opened.load()) ::unlinkat(job.parent.fd, job.name.c_str(), 0);
            std::rethrow_exception(job.error);
        }
        if (job.opts.hlm && job.item.hlid) job.opts.hlm->remember(*job.item.hlid, job.dry ? std::string() : job.path);
        check_written(job.item, job.written, job.missing);
    } catch (...) {
        t.error = std::current_exception();
    }
    t.job.reset();
}

// A deferred directory is ready whenever the items before it are.
bool ArchiveExtractor::ticket_complete(const Ticket& t) const { return !t.job || t.job->finished.load(); }

void ArchiveExtractor::retire_front() {
    std::unique_ptr<Ticket> t = std::move(tickets_.front());
    tickets_.pop_front();
    note_waiting(*t, false);
    // Its records and its outcome go out now, whatever this thread holds.
    HeldLogs* held = hold_logs(&t->logs);
    struct Restore {
        HeldLogs* held;
        ~Restore() { hold_logs(held); }
    } restore{held};
    if (t->job) {
        complete_job(*t);
    } else if (t->deferred) {
        try {
            extract_entry(*t->deferred, t->deferred_opts, nullptr);
        } catch (...) {
            t->error = std::current_exception();
        }
    }
    // Its turn: what stood at its name goes now, as in a serial run.
    if (!t->aside.empty()) ::unlinkat(t->aside_parent.fd, t->aside.c_str(), 0);
    hold_logs(nullptr);
    set_ec(t->ec);
    replay_logs(t->logs);
    if (t->done) t->done(t->error);
}

void ArchiveExtractor::retire_through(size_t index) {
    for (size_t i = 0; i <= index; ++i) retire_front();
}

// The last item in flight whose path is at or above or below `path`, if any
// (with `any`, one of them): the paths of the items that wait are indexed,
// so that this costs a few look-ups per level of the path, not a look at
// every item in flight.
std::optional<size_t> ArchiveExtractor::last_overlap(const std::string& path, bool any) const {
    if (waiting_paths_.empty()) return std::nullopt;
    std::optional<uint64_t> last;
    auto take = [&](const WaitingPaths::const_iterator& it) {
        if (!last || it->second.last_seq > *last) last = it->second.last_seq;
    };
    if (path == ".") {
        // "." holds every path.
        for (auto it = waiting_paths_.begin(); it != waiting_paths_.end(); ++it) take(it);
    } else {
        if (auto it = waiting_paths_.find(std::string_view(".")); it != waiting_paths_.end()) take(it);
        // The path itself and every directory above it.
        for (size_t end = path.find('/');; end = path.find('/', end + 1)) {
            auto it = waiting_paths_.find(std::string_view(path).substr(0, end));
            if (it != waiting_paths_.end()) take(it);
            if (end == std::string::npos) break;
        }
        // Everything below it.
        const std::string below = path + '/';
        for (auto it = waiting_paths_.lower_bound(below); it != waiting_paths_.end() && it->first.starts_with(below);
             ++it) {
            take(it);
            if (any) break;
        }
    }
    if (!last) return std::nullopt;
    return static_cast<size_t>(*last - tickets_.front()->seq);
}

void ArchiveExtractor::note_waiting(const Ticket& t, bool add) {
    // A dry run touches no path.
    if (!t.pending() || !t.path || (t.job && t.job->dry)) return;
    if (add) {
        auto it = waiting_paths_.try_emplace(*t.path).first;
        it->second.last_seq = t.seq;
        ++it->second.count;
        return;
    }
    auto it = waiting_paths_.find(*t.path);
    if (it != waiting_paths_.end() && --it->second.count == 0) waiting_paths_.erase(it);
}

void ArchiveExtractor::wait_for_overlaps(const std::string& path) {
    if (auto i = last_overlap(path)) retire_through(*i);
}

// Retires what is complete at the front; with too many items in flight,
// waits for some of them first: for the file a batch ahead, so that the
// workers finish a batch of files per wake-up of this thread, not one.
void ArchiveExtractor::retire_complete() {
    while (!tickets_.empty() && ticket_complete(*tickets_.front())) retire_front();
    if (tickets_.size() <= tickets_limit_) return;
    for (size_t i = std::min(RETIRE_BATCH, tickets_.size()); i-- > 0;) {
        if (tickets_[i]->job) {
            wait_finished(*tickets_[i]->job);
            break;
        }
    }
    while (!tickets_.empty() && (tickets_.size() > tickets_limit_ || ticket_complete(*tickets_.front())))
        retire_front();
}

void ArchiveExtractor::extract_item(const Item& item, const ExtractOptions& opts, Done done) {
    // A file before failed in a way that ends the restore: everything before
    // it retires now, and with it the failure (a serial restore would stop
    // there).
    if (fatal_.load() && !tickets_.empty()) {
        try {
            retire_through(tickets_.size() - 1);
        } catch (...) {
            hold_logs(tickets_.empty() ? nullptr : &held_since_last_);
            throw;
        }
    }
    auto t = std::make_unique<Ticket>();
    t->path = item.path;
    t->hlid = item.hlid;
    t->done = std::move(done);
    const bool writes = !opts.dry_run && !opts.stdout_;
    // A directory whose files are still being written (the extract command
    // gives its metadata after its content) is made at its turn instead:
    // every file before it has retired then.
    const bool defer = writes && item.mode && S_ISDIR(static_cast<mode_t>(*item.mode)) && item.path &&
                       !item.hlid && last_overlap(*item.path, true);
    // A dry run's files are read on the writers too (not what goes to
    // standard output, which comes in order).
    const bool checks = opts.dry_run && !opts.stdout_;
    // Whatever this item is to touch waits for the files being written
    // there: its path, the first member of its hard-link group (written, or
    // read in a dry run, first, remembered when it retires) and that
    // member's path.
    if ((writes || checks) && !defer && !tickets_.empty() && item.hlid) {
        for (size_t i = tickets_.size(); i-- > 0;) {
            if (tickets_[i]->job && tickets_[i]->hlid == item.hlid) {
                retire_through(i);
                break;
            }
        }
    }
    if (writes && !defer && !tickets_.empty()) {
        if (item.path) wait_for_overlaps(*item.path);
        if (opts.hlm && item.hlid) {
            // A copy: retiring items remembers other groups' first members.
            if (const std::string* first = opts.hlm->retrieve(*item.hlid)) wait_for_overlaps(std::string(*first));
        }
    }
    const bool earlier = !tickets_.empty();
    if (!earlier) {
        // Everything before has retired: what came since goes out now.
        hold_logs(nullptr);
        replay_logs(held_since_last_);
    } else {
        // Held until the earlier items retired: what came since the last
        // item, then this item's own records.
        t->logs = std::move(held_since_last_);
        held_since_last_.clear();
        hold_logs(&t->logs);
    }
    const bool async = (writes || checks) && async_ && item.mode && S_ISREG(static_cast<mode_t>(*item.mode));
    int* ec_before = hold_ec(&t->ec);
    if (defer) {
        t->deferred = item;
        t->deferred_opts = opts;
    } else {
        making_ = t.get();
        try {
            extract_entry(item, opts, async ? &t->job : nullptr);
        } catch (...) {
            t->error = std::current_exception();
        }
        making_ = nullptr;
    }
    hold_ec(ec_before);
    hold_logs(nullptr);
    const bool fatal = ends_restore(t->error);
    t->seq = next_seq_++;
    note_waiting(*t, true);
    tickets_.push_back(std::move(t));
    try {
        if (fatal)
            retire_through(tickets_.size() - 1);
        else
            retire_complete();
    } catch (...) {
        hold_logs(tickets_.empty() ? nullptr : &held_since_last_);
        throw;
    }
    // Later records wait for the items in flight.
    hold_logs(tickets_.empty() ? nullptr : &held_since_last_);
}

void ArchiveExtractor::finish() {
    wake_fetcher();
    try {
        while (!tickets_.empty()) retire_front();
    } catch (...) {
        hold_logs(tickets_.empty() ? nullptr : &held_since_last_);
        throw;
    }
    hold_logs(nullptr);
    replay_logs(held_since_last_);
}

void ArchiveExtractor::extract_dry(const Item& item, const ExtractOptions& opts, std::shared_ptr<FileJob>* async) {
    // What a real run would refuse, a dry run reports too.
    try {
        check_item_type(item);
    } catch (...) {
        drain(item, opts);
        throw;
    }
    // A later member of a hard-link group: its content came with the first.
    if (opts.hlm && item.hlid && opts.hlm->contains(*item.hlid)) {
        drain(item, opts);
        return;
    }
    if (async) {
        // Read and checked by the writers; its outcome is taken when it
        // retires, as a written file's is.
        auto job = std::make_shared<FileJob>();
        job->item = item;
        job->path = item.path.value_or("");
        job->display = text_for_display(job->path);
        job->opts = opts;
        job->dry = true;
        if (item.chunks)
            for (const auto& c : *item.chunks) job->length += c.size;
        *async = job;
        hand_over(std::move(job));
        return;
    }
    uint64_t produced = 0;
    bool missing = false;
    if (item.chunks && !item.chunks->empty()) {
        ContentReader reader(*this, *item.chunks, opts.preloaded);
        std::optional<std::vector<std::string>> info;
        if (opts.pi) info = std::vector<std::string>{text_for_display(item.path.value_or(""))};
        while (auto c = reader.next()) {
            if (opts.pi) opts.pi->show(std::nullopt, static_cast<int64_t>(c->data.size()), info);
            if (opts.stdout_) stdout_writer(c->data);
            produced += c->data.size();
        }
        missing = reader.missing();
    }
    if (opts.hlm && item.hlid) opts.hlm->remember(*item.hlid, "");
    if (item.size && static_cast<uint64_t>(*item.size) != produced)
        throw ExtractItemError(format("Size inconsistency detected: size {}, chunks size {}",
                                      {FmtArg(*item.size), FmtArg(produced)}));
    if (missing)
        throw ExtractItemError(
            "content chunks missing from the repository were replaced by zero bytes of the same size");
}

// ---------------------------------------------------------------- comparison

void ArchiveComparison::Waiting::put(Item item) {
    std::string path = item.path.value_or("");
    auto it = by_path_.find(path);
    if (it != by_path_.end()) {
        *it->second = std::move(item);  // keeps its place, as a later item of the same path
        return;
    }
    order_.push_back(std::move(item));
    by_path_.emplace(std::move(path), std::prev(order_.end()));
}

std::optional<Item> ArchiveComparison::Waiting::take(const std::string& path) {
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return std::nullopt;
    Item item = std::move(*it->second);
    order_.erase(it->second);
    by_path_.erase(it);
    return item;
}

std::optional<Item> ArchiveComparison::Waiting::pop_front() {
    if (order_.empty()) return std::nullopt;
    Item item = std::move(order_.front());
    by_path_.erase(item.path.value_or(""));
    order_.pop_front();
    return item;
}

ArchiveComparison::ArchiveComparison(Archive& archive1, Archive& archive2, PatternMatcher& matcher,
                                     bool can_compare_chunk_ids, bool numeric_ids)
    : archive1_(&archive1),
      archive2_(&archive2),
      can_compare_chunk_ids_(can_compare_chunk_ids),
      numeric_ids_(numeric_ids) {
    PatternMatcher* m = &matcher;
    auto filter = [m](const Item& item) { return m->match(item.path ? std::string_view(*item.path) : ""); };
    items1_.emplace(archive1.iter_items(filter));
    items2_.emplace(archive2.iter_items(filter));
}

ArchiveComparison::ArchiveComparison(ArchiveComparison&&) noexcept = default;
ArchiveComparison::~ArchiveComparison() = default;

ItemDiff::ChunkReader ArchiveComparison::reader(Archive& archive, const Item& item) {
    if (!item.chunks || item.chunks->empty()) return {};
    auto chunks = std::make_shared<std::vector<ChunkListEntry>>(*item.chunks);
    auto fetched = std::make_shared<std::optional<FetchedChunks>>();
    Archive* a = &archive;
    return [a, chunks, fetched]() -> std::optional<std::string_view> {
        if (!*fetched) fetched->emplace(a->pipeline().fetch_many(*chunks));
        auto c = (*fetched)->next();
        if (!c) return std::nullopt;
        return c->data;
    };
}

ItemDiff ArchiveComparison::compare(const Item& item1, const Item& item2) {
    std::string path = item1.path.value_or(item2.path.value_or(""));
    return ItemDiff(std::move(path), item1, item2, reader(*archive1_, item1), reader(*archive2_, item2),
                    can_compare_chunk_ids_, numeric_ids_);
}

std::optional<ItemDiff> ArchiveComparison::next() {
    while (ready_.empty()) {
        if (finishing_) {
            if (auto added = waiting2_.pop_front()) {
                ready_.push_back(compare(Item::create_deleted(added->path.value_or("")), *added));
                continue;
            }
            if (auto deleted = waiting1_.pop_front()) {
                ready_.push_back(compare(*deleted, Item::create_deleted(deleted->path.value_or(""))));
                continue;
            }
            return std::nullopt;
        }
        std::optional<Item> item1, item2;
        if (!done1_) {
            item1 = items1_->next();
            done1_ = !item1;
        }
        if (!done2_) {
            item2 = items2_->next();
            done2_ = !item2;
        }
        if (!item1 && !item2) {
            finishing_ = true;
            continue;
        }
        if (item1 && item2 && item1->path == item2->path) {
            ready_.push_back(compare(*item1, *item2));
            continue;
        }
        if (item1) {
            if (auto orphan = waiting2_.take(item1->path.value_or("")))
                ready_.push_back(compare(*item1, *orphan));
            else
                waiting1_.put(std::move(*item1));
        }
        if (item2) {
            if (auto orphan = waiting1_.take(item2->path.value_or("")))
                ready_.push_back(compare(*orphan, *item2));
            else
                waiting2_.put(std::move(*item2));
        }
    }
    ItemDiff d = std::move(ready_.front());
    ready_.pop_front();
    return d;
}

ArchiveComparison compare_archives_iter(Archive& archive1, Archive& archive2, PatternMatcher& matcher,
                                        bool can_compare_chunk_ids, bool numeric_ids) {
    return ArchiveComparison(archive1, archive2, matcher, can_compare_chunk_ids, numeric_ids);
}

}  // namespace vesk

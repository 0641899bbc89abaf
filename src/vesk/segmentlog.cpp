/*
 * Stores keyed entries in an append-only series of numbered segment files, and reads, iterates,
 * lists and repairs them. Writes go to one open segment at a time; once it is past the limit, or a
 * caller wants a fresh one, it is closed and the next number begins. Reads take a cached file
 * handle and go through one shared window buffer, so the views they hand out last only until the
 * next fetch. Iteration, the search for the last committed segment and single reads all rest on
 * the same entry parser, which checks sizes, tags and checksums. A COMMIT entry at the end of a
 * segment marks it as committed, and clean-up deletes the segments numbered after a given one.
 * Recovery works differently: it maps a damaged file and keeps the entries whose checksums still
 * hold.
 */
#include "vesk/segmentlog.h"

#define XXH_STATIC_LINKING_ONLY
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "vesk/constants.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/endian.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/logger.h"

namespace vesk::segmentlog {

static auto segmentlog_logger = vesk::create_logger("vesk.segmentlog");

namespace {

// Read-ahead of the entry reader: iterating with values reads large blocks;
// without values only the headers and the metadata of each entry are wanted;
// a single read guesses a typical small object.
constexpr size_t READAHEAD_DATA = 1 << 20;
constexpr size_t READAHEAD_HEADERS = 4 << 10;
constexpr size_t READAHEAD_SINGLE = 64 << 10;
constexpr size_t FD_CACHE_CAPACITY = 90;
constexpr size_t OBJ_HEADER_LEN = 24;  // the stored object's header, whose first field is the meta length

const std::string_view MANIFEST_ID{"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32};

// a - b, or 0 when b is larger (a file cut short while it is read).
uint64_t sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint32_t crc(std::string_view a, uint32_t start = 0) {
    uLong c = start;
    // zlib takes lengths as uInt; entries are far below 4 GiB.
    c = ::crc32(c, reinterpret_cast<const Bytef*>(a.data()), static_cast<uInt>(a.size()));
    return static_cast<uint32_t>(c);
}

std::string where(uint64_t segment, uint64_t offset) {
    return "[segment " + std::to_string(segment) + ", offset " + std::to_string(offset) + "]";
}

[[noreturn]] void integrity(const std::string& text) { throw IntegrityError(text); }

// A segment or segment directory name: decimal digits without a leading zero
// (those name no segment we could address), at most 32 bits.
std::optional<uint64_t> parse_number(std::string_view name) {
    // Ten digits are enough for a 32-bit number, and they cannot overflow the 64-bit accumulator
    // below. "42" gives 42, while "042", "12a" and an empty name give nothing.
    if (name.empty() || name.size() > 10) return std::nullopt;
    if (name.size() > 1 && name[0] == '0') return std::nullopt;
    uint64_t v = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > MAX_SEGMENT) return std::nullopt;
    return v;
}

// (number, path) of the entries of `dir` whose names are numbers in
// [lo, hi] and that are directories (want_dir) or non-empty regular files.
std::vector<std::pair<uint64_t, std::string>> numbered_entries(const std::string& dir, uint64_t lo, uint64_t hi,
                                                              bool want_dir, bool reverse) {
    std::vector<std::pair<uint64_t, std::string>> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        // A missing directory is treated as one without entries, so iterating a log that has no
        // data yet ends at once instead of failing.
        if (errno == ENOENT) return out;
        throw_os_error(dir);
    }
    while (struct dirent* e = ::readdir(d)) {
        auto n = parse_number(e->d_name);
        if (!n || *n < lo || *n > hi) continue;
        std::string p = dir + "/" + e->d_name;
        struct stat st;
        // An entry that cannot be examined, for example because it was removed since the directory
        // was read, is passed over rather than ending the listing.
        if (::stat(p.c_str(), &st) != 0) continue;
        if (want_dir ? !S_ISDIR(st.st_mode) : (!S_ISREG(st.st_mode) || st.st_size == 0)) continue;
        out.emplace_back(*n, std::move(p));
    }
    ::closedir(d);
    // readdir promises no order. Pairs sort by number first, so 9 comes before 10, which a sort by
    // name would reverse.
    std::sort(out.begin(), out.end());
    if (reverse) std::reverse(out.begin(), out.end());
    return out;
}

bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void close_read_fd(int fd) {
    // Scanning large segments should not push more useful data out of the
    // page cache.
    platform::safe_fadvise(fd, 0, 0, "DONTNEED");
    ::close(fd);
}

// Releases the mapping on every way out of the scope, including exceptions. MAP_FAILED means that
// nothing was mapped, so there is nothing to release.
struct Mapping {
    void* addr = MAP_FAILED;
    size_t len = 0;
    ~Mapping() {
        if (addr != MAP_FAILED) ::munmap(addr, len);
    }
};

}  // namespace

// Gives the number of bytes before an entry's value. Readers subtract it from the stored size, so
// a size must be checked against it first; an unknown tag throws rather than giving a wrong
// length.
size_t header_size(int tag) {
    switch (tag) {
        case TAG_PUT2:
            return PUT2_HEADER_SIZE;
        case TAG_PUT:
        case TAG_DELETE:
            return PUT_HEADER_SIZE;
        case TAG_COMMIT:
            return HEADER_SIZE;
        default:
            throw ValueError("unsupported tag: " + std::to_string(tag));
    }
}

// Feeding the parts one after another gives the same hash as their concatenation. That is why
// recovery can pass size, tag and key as one piece while write_put passes them separately.
uint64_t entry_hash(std::initializer_list<std::string_view> parts) {
    XXH64_state_t state;
    XXH64_reset(&state, 0);
    for (std::string_view p : parts) XXH64_update(&state, p.data(), p.size());
    return XXH64_digest(&state);
}

// ---------------------------------------------------------------- LoggedIO

struct LoggedIO::Entry {
    uint32_t size = 0;
    uint8_t tag = 0;
    // Key and value are views into the read window, not copies: the next fetch may move or
    // overwrite them. The key stays empty for a COMMIT. The value stays unset for DELETE and
    // COMMIT, and for a TAG_PUT entry that is read without its data.
    std::string_view key;
    std::optional<std::string_view> value;
};

LoggedIO::LoggedIO(std::string path, uint64_t limit, uint32_t segments_per_dir)
    : path_(std::move(path)),
      limit_(limit),
      segments_per_dir_(segments_per_dir),
      fds_(FD_CACHE_CAPACITY, [](CachedFd& c) { close_read_fd(c.fd); }) {
    // The segment number is divided by this value to find its directory, so zero has to be refused
    // before any path is built.
    if (segments_per_dir_ == 0) throw ValueError("segments_per_dir must be >= 1");
}

LoggedIO::~LoggedIO() {
    // An exception must not leave a destructor, so a failed close is only logged here. A caller
    // who needs to know of the failure has to call close() itself first.
    try {
        close();
    } catch (const std::exception& e) {
        segmentlog_logger.error("closing the segment log failed: %s", std::string(e.what()));
    }
}

void LoggedIO::check_open() const {
    if (closed_) throw ProgrammingError("LoggedIO used after close()");
}

// Integer division groups the segments: with 1000 per directory, segment 2345 is data/2/2345. The
// value must stay the same for the life of a log, or existing files would be looked for in other
// directories.
std::string LoggedIO::segment_filename(uint64_t segment) const {
    return path_ + "/data/" + std::to_string(segment / segments_per_dir_) + "/" + std::to_string(segment);
}

void LoggedIO::set_segment(uint64_t segment) {
    // Changing the number under an open file would make later writes report a segment they are not
    // in.
    if (write_fd_) throw ProgrammingError("set_segment while a segment is open for writing");
    segment_ = segment;
    offset_ = 0;
}

// ------------------------------------------------ writing

platform::SyncFile& LoggedIO::get_write_fd(bool no_new, bool want_new, bool raise_full) {
    check_open();
    // The limit is tested before an entry is written, not against the size the segment would then
    // have. With a limit of 1000 and an offset of 990, an entry of 200 bytes still goes in and
    // ends at 1190; the next call starts a new segment. no_new overrides both reasons for changing
    // segments.
    if (!no_new && (want_new || (offset_ && offset_ > limit_))) {
        // Thrown before anything is closed, so the caller still finds the current segment open and
        // its number unchanged.
        if (raise_full) throw SegmentFull();
        close_segment();
    }
    // Also reached when nothing was open: close_segment does not advance the number then, so
    // asking for a new segment leaves no gap.
    if (!write_fd_) {
        const std::string data_dir = path_ + "/data";
        const std::string dir = data_dir + "/" + std::to_string(segment_ / segments_per_dir_);
        // Made whenever it is missing, not only at the first segment of a
        // directory: after a clean-up the next segment may fall into a
        // directory that an emptying compaction removed.
        if (!is_dir(dir)) {
            if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(dir);
            platform::sync_dir(data_dir);
        }
        const std::string name = segment_filename(segment_);
        // A file of 0 bytes counts as absent (a deletion that stopped after
        // truncating); it must not keep the segment from being written.
        struct stat st;
        if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(name.c_str());
        write_fd_ = std::make_unique<platform::SyncFile>(name);
        // The magic goes in before the handle is handed out, and offset_ starts after it. A
        // segment with a write handle therefore never has an offset of zero.
        write_fd_->write(MAGIC);
        offset_ = MAGIC_LEN;
        // A cached handle may still refer to a deleted file of this number.
        drop_fd(segment_);
    }
    return *write_fd_;
}

void LoggedIO::close_segment() {
    // The handle is moved out and the number advanced before the file is closed. If closing
    // throws, the log no longer holds that handle and the next write goes to a fresh number.
    std::unique_ptr<platform::SyncFile> fd = std::move(write_fd_);
    if (fd) {
        ++segment_;
        offset_ = 0;
        fd->close();
    }
}

std::pair<uint64_t, uint64_t> LoggedIO::write_put(std::string_view id, std::string_view data, bool raise_full) {
    // Both arguments are checked before a write handle is requested, so a refused entry neither
    // creates a file nor ends the current segment.
    if (data.size() > MAX_DATA_SIZE)
        integrity("More than allowed put data [" + std::to_string(data.size()) + " > " + std::to_string(MAX_DATA_SIZE) +
                  "]");
    if (id.size() != KEY_SIZE) throw ValueError("segment entry keys are 32 bytes");
    // An entry with the manifest id asks for a new segment, so it comes first in its file. offset_
    // may change in this call and must be read only afterwards.
    platform::SyncFile& fd = get_write_fd(false, id == MANIFEST_ID, raise_full);
    const uint32_t size = static_cast<uint32_t>(data.size() + PUT2_HEADER_SIZE);
    char hdr[PUT2_HEADER_SIZE];
    // The header holds the checksum at byte 0, the total size at 4 and the tag at 8, followed by
    // the key and the hash. The size counts the header too: a value of 100 bytes is stored as 100
    // + PUT2_HEADER_SIZE.
    put_le32(hdr + 4, size);
    hdr[8] = static_cast<char>(TAG_PUT2);
    std::memcpy(hdr + HEADER_SIZE, id.data(), KEY_SIZE);
    // The hash has to be filled in before the checksum, because the checksum covers it. The
    // checksum leaves out the value, so a header can be verified without reading the data; the
    // hash covers size, tag, key and value together.
    put_be64(hdr + PUT_HEADER_SIZE, entry_hash({std::string_view(hdr + 4, 5), id, data}));
    put_le32(hdr, crc(std::string_view(hdr + 4, PUT2_HEADER_SIZE - 4)));
    const uint64_t offset = offset_;
    fd.write(hdr, sizeof hdr);
    fd.write(data);
    offset_ += size;
    return {segment_, offset};
}

std::pair<uint64_t, uint64_t> LoggedIO::write_delete(std::string_view id, bool raise_full) {
    if (id.size() != KEY_SIZE) throw ValueError("segment entry keys are 32 bytes");
    platform::SyncFile& fd = get_write_fd(false, id == MANIFEST_ID, raise_full);
    char hdr[PUT_HEADER_SIZE];
    put_le32(hdr + 4, PUT_HEADER_SIZE);
    hdr[8] = static_cast<char>(TAG_DELETE);
    std::memcpy(hdr + HEADER_SIZE, id.data(), KEY_SIZE);
    put_le32(hdr, crc(std::string_view(hdr + 4, PUT_HEADER_SIZE - 4)));
    fd.write(hdr, sizeof hdr);
    offset_ += PUT_HEADER_SIZE;
    // The second number is the length of the entry, whereas write_put returns the offset at which
    // its entry starts.
    return {segment_, PUT_HEADER_SIZE};
}

uint64_t LoggedIO::write_commit(bool intermediate) {
    // An intermediate COMMIT joins the segment being written. Any other asks for a new one, so it
    // is the only entry in its segment.
    platform::SyncFile& fd = get_write_fd(intermediate, !intermediate, false);
    // Everything before an intermediate COMMIT must be durable before it.
    if (intermediate) fd.sync();
    fd.write(COMMIT_ENTRY);
    close_segment();
    // Closing has already advanced the number. With segment 5 open, a final commit closes 5,
    // writes and closes 6, leaves segment_ at 7 and returns 6.
    return segment_ - 1;
}

// ------------------------------------------------ read handles

const LoggedIO::CachedFd& LoggedIO::get_fd(uint64_t segment) {
    check_open();
    const double now = current_clock().monotonic();
    // The sweep runs at most once per eighth of the maximum age, so that a stream of reads does
    // not walk the cache each time. It comes before the lookup, so the requested handle is itself
    // reopened if it has been idle too long.
    if (now - fds_cleaned_ > FD_MAX_AGE / 8) {
        fds_cleaned_ = now;
        // Long-unused handles are closed rather than used again: on network
        // file systems they may have gone stale.
        std::vector<uint64_t> idle;
        // Keys are collected first and erased afterwards, since erasing inside the loop would
        // disturb the iteration.
        for (const auto& [k, c] : fds_)
            if (now - c.last_used > FD_MAX_AGE) idle.push_back(k);
        for (uint64_t k : idle) fds_.erase(k);
    }
    // Reads must see everything written so far (the write handle buffers).
    if (write_fd_) write_fd_->flush();
    if (CachedFd* c = fds_.find(segment)) {
        c->last_used = now;
        return *c;
    }
    const std::string name = segment_filename(segment);
    int fd;
    do fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(name);
    // Each opening gets a new generation number. It lets fetch notice that a segment was closed
    // and opened again, and discard bytes read through the earlier handle.
    fds_.set(segment, CachedFd{now, fd, ++generations_});
    return *fds_.find(segment);
}

void LoggedIO::drop_fd(uint64_t segment) {
    fds_.pop(segment);
    // The window goes together with the handle; otherwise it would keep holding bytes of a file
    // that is being deleted or replaced.
    if (window_.segment == segment) window_.reset();
}

// Returns n bytes at offset, or fewer when the file ends first; a short result is not an error
// here, and callers must check the size. The view points into the shared window and is valid only
// until the next fetch or a reset.
std::string_view LoggedIO::fetch(uint64_t segment, uint64_t offset, size_t n, size_t readahead) {
    const CachedFd& c = get_fd(segment);
    Window& w = window_;
    if (w.segment != segment || w.generation != c.generation) {
        w.reset();
        w.segment = segment;
        w.generation = c.generation;
    }
    if (offset >= w.start && offset + n <= w.start + w.len)
        return std::string_view(w.buf.get() + (offset - w.start), n);
    const size_t want = std::max(n, readahead);
    const char* kept = nullptr;
    size_t keep = 0;
    // The wanted range starts inside the window but runs past its end, so the tail is reused. With
    // a window of 0 to 4096, offset 4090 and n = 9, 6 bytes are kept and reading resumes at 4096.
    // The kept part is always shorter than n, so it fits into any new buffer.
    if (w.len && offset >= w.start && offset < w.start + w.len) {
        kept = w.buf.get() + (offset - w.start);
        keep = static_cast<size_t>(w.start + w.len - offset);
    }
    if (w.capacity < want) {
        // Grown, never shrunk, and only as far as the file reaches (but to
        // at least n): a small segment gets a small buffer, and a large one
        // at most the largest entry plus the read-ahead. Every byte that is
        // handed out was read first, so the buffer is not zero-filled.
        size_t room = want;
        struct stat st;
        if (want > n && ::fstat(c.fd, &st) == 0)
            room = std::max<uint64_t>(n, std::min<uint64_t>(want, sub(static_cast<uint64_t>(st.st_size), offset)));
        if (w.capacity < room) {
            auto grown = std::make_unique_for_overwrite<char[]>(room);
            if (keep) std::memcpy(grown.get(), kept, keep);
            w.buf = std::move(grown);
            w.capacity = room;
            kept = w.buf.get();
        }
    }
    // The kept bytes move to the front within the same buffer. Source and target may overlap,
    // which memmove allows and memcpy does not.
    if (keep && kept != w.buf.get()) std::memmove(w.buf.get(), kept, keep);
    const size_t fill = std::min(want, w.capacity);
    w.start = offset;
    w.len = keep;
    // pread may return less than asked for, so it is repeated until the buffer is filled or the
    // file ends.
    while (w.len < fill) {
        ssize_t r = ::pread(c.fd, w.buf.get() + w.len, fill - w.len, static_cast<off_t>(offset + w.len));
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            // The buffer has already been rearranged and is only partly filled, so it is emptied
            // rather than left for a later hit.
            w.reset();
            throw_os_error(err, segment_filename(segment));
        }
        if (r == 0) break;
        w.len += static_cast<size_t>(r);
    }
    return std::string_view(w.buf.get(), std::min(n, w.len));
}

uint64_t LoggedIO::file_size(uint64_t segment) {
    const CachedFd& c = get_fd(segment);
    struct stat st;
    if (::fstat(c.fd, &st) != 0) throw_os_error(segment_filename(segment));
    return static_cast<uint64_t>(st.st_size);
}

// ------------------------------------------------ reading entries

LoggedIO::Entry LoggedIO::read_entry(uint64_t segment, uint64_t offset, bool read_data, bool put_only) {
    const size_t ra = put_only ? READAHEAD_SINGLE : (read_data ? READAHEAD_DATA : READAHEAD_HEADERS);
    std::string_view e = fetch(segment, offset, HEADER_SIZE, ra);
    if (e.size() < HEADER_SIZE)
        integrity("Invalid segment entry header " + where(segment, offset) + ": short read, expected " +
                  std::to_string(HEADER_SIZE) + " bytes, got " + std::to_string(e.size()));
    Entry out;
    const uint32_t stored_crc = get_le32(e.data());
    out.size = get_le32(e.data() + 4);
    out.tag = static_cast<uint8_t>(e[8]);
    const uint32_t size = out.size;
    if (size > MAX_OBJECT_SIZE)
        integrity("Invalid segment entry size " + std::to_string(size) + " - too big " + where(segment, offset));
    if (size < HEADER_SIZE)
        integrity("Invalid segment entry size " + std::to_string(size) + " - too small " + where(segment, offset));
    if (out.tag > TAG_PUT2)
        integrity("Invalid segment entry header, did not get a known tag " + where(segment, offset));
    if (put_only && out.tag != TAG_PUT2 && out.tag != TAG_PUT)
        integrity("Invalid segment entry header, did not get acceptable tag " + where(segment, offset));
    const size_t hsize = header_size(out.tag);
    // An entry shorter than its own header would make the value length
    // negative and the next entry start inside this one.
    if (size < hsize)
        integrity("Invalid segment entry size " + std::to_string(size) + " - too small " + where(segment, offset));
    auto check_crc = [&](std::string_view covered) {
        if (crc(covered) != stored_crc)
            integrity("Segment entry header checksum mismatch " + where(segment, offset));
    };
    if (out.tag == TAG_COMMIT) {
        // A COMMIT has no key or value, so its checksum covers just the four size bytes and the
        // tag.
        check_crc(e.substr(4, 5));
        return out;
    }

    // Everything this read needs, in one piece of the window.
    size_t need = read_data ? size : (out.tag == TAG_PUT2 ? PUT2_HEADER_SIZE + OBJ_HEADER_LEN : PUT_HEADER_SIZE);
    // A request must not reach into the following entry, so it is capped at the stored size. A
    // TAG_PUT2 entry with only 10 bytes of value then gives 10 bytes below and fails the object
    // header check.
    need = std::min<size_t>(need, std::max<size_t>(size, PUT_HEADER_SIZE));
    // This fetch may move the buffer, so the view of the header is replaced and all later slices
    // are taken from the new one.
    e = fetch(segment, offset, need, ra);
    if (e.size() < PUT_HEADER_SIZE)
        integrity("Segment entry key short read " + where(segment, offset) + ": expected 32, got " +
                  std::to_string(sub(e.size(), HEADER_SIZE)) + " bytes");
    if (out.tag == TAG_DELETE) {
        check_crc(e.substr(4, PUT_HEADER_SIZE - 4));
        out.key = e.substr(HEADER_SIZE, KEY_SIZE);
        return out;
    }
    if (out.tag == TAG_PUT2) {
        if (e.size() < PUT2_HEADER_SIZE)
            integrity("Segment entry hash short read " + where(segment, offset) + ": expected 8, got " +
                      std::to_string(sub(e.size(), PUT_HEADER_SIZE)) + " bytes");
        check_crc(e.substr(4, PUT2_HEADER_SIZE - 4));
    }
    const uint64_t length = size - hsize;
    // Without data, a TAG_PUT2 entry has its header checksum verified but not its hash, which
    // needs the whole value. The checksum of a TAG_PUT entry covers the value as well, so it is
    // checked only in the branch that reads data.
    if (!read_data) {
        uint64_t pos = offset + hsize;  // what has been read so far
        if (out.tag == TAG_PUT2) {
            // The object header and the metadata, so that a caller can decrypt
            // the metadata; the rest is skipped. Both stay within the entry.
            const uint64_t avail = std::min<uint64_t>(sub(e.size(), PUT2_HEADER_SIZE), length);
            if (avail < OBJ_HEADER_LEN)
                integrity("Segment entry meta length short read " + where(segment, offset) + ": expected " +
                          std::to_string(OBJ_HEADER_LEN) + ", got " + std::to_string(avail) + " bytes");
            const uint64_t meta_size = get_le32(e.data() + PUT2_HEADER_SIZE);
            // Cannot go below zero, as the test above established that the value holds at least
            // the object header.
            const uint64_t meta_room = length - OBJ_HEADER_LEN;
            // The stored metadata length is capped by the room in the entry. For a value of 1000
            // bytes the room is 976: a length of 100 gives a view of 124 bytes and leaves 876 to
            // skip, while a length of 2000 is rejected below.
            e = fetch(segment, offset, PUT2_HEADER_SIZE + OBJ_HEADER_LEN + std::min(meta_size, meta_room), ra);
            const uint64_t got = std::min<uint64_t>(sub(e.size(), PUT2_HEADER_SIZE + OBJ_HEADER_LEN), meta_room);
            if (got < meta_size)
                integrity("Segment entry meta short read " + where(segment, offset) + ": expected " +
                          std::to_string(meta_size) + ", got " + std::to_string(got) + " bytes");
            out.value = e.substr(PUT2_HEADER_SIZE, OBJ_HEADER_LEN + meta_size);
            pos += OBJ_HEADER_LEN + meta_size;
        }
        // Skipping over the rest must not run past the end of the file: a
        // value cut short is as damaged as one that reads short.
        const uint64_t rest = offset + size - pos;
        // If the window already reaches the end of the entry, those bytes were read and must
        // exist, which saves a system call. Otherwise the file size decides; file_size leaves the
        // window alone, so the value view stays valid.
        if (offset + size > window_.start + window_.len) {
            const uint64_t fsize = file_size(segment);
            const uint64_t there = fsize > pos ? fsize - pos : 0;
            if (there < rest)
                integrity("Segment entry data short seek " + where(segment, offset) + ": expected " +
                          std::to_string(rest) + ", got " + std::to_string(there) + " bytes");
        }
    } else {
        if (e.size() < size)
            integrity("Segment entry data short read " + where(segment, offset) + ": expected " +
                      std::to_string(length) + ", got " + std::to_string(sub(e.size(), hsize)) + " bytes");
        std::string_view value = e.substr(hsize, length);
        if (out.tag == TAG_PUT2) {
            if (entry_hash({e.substr(4, 5), e.substr(HEADER_SIZE, KEY_SIZE), value}) !=
                get_be64(e.data() + PUT_HEADER_SIZE))
                integrity("Segment entry hash mismatch " + where(segment, offset));
        } else {
            check_crc(e.substr(4, size - 4));
        }
        out.value = value;
    }
    // The key is sliced only now, after the last fetch, because an earlier view could point into a
    // buffer that has since been moved or replaced.
    out.key = e.substr(HEADER_SIZE, KEY_SIZE);
    return out;
}

std::optional<std::string> LoggedIO::read(uint64_t segment, uint64_t offset, std::string_view id, bool read_data) {
    Entry e = read_entry(segment, offset, read_data, true);
    // Guards against an index that points at a valid entry of another key. The caller gets a copy
    // of the value, so the result outlives the window.
    if (e.key != id)
        integrity("Invalid segment entry header, is not for wanted id " + where(segment, offset));
    if (!e.value) return std::nullopt;
    return std::string(*e.value);
}

SegmentEntries LoggedIO::iter_objects(uint64_t segment, bool read_data) {
    check_open();
    return SegmentEntries(*this, segment, read_data);
}

std::vector<ListedEntry> LoggedIO::list_entries(uint64_t segment, bool verify_values) {
    std::vector<ListedEntry> out;
    SegmentEntries it = iter_objects(segment, verify_values);
    while (auto e = it.next()) {
        // The iterator's key is a view that the next step may overwrite, so it is copied into the
        // list.
        ListedEntry copy;
        copy.tag = e->tag;
        copy.key = std::string(e->key);
        copy.offset = e->offset;
        copy.length = e->length;
        out.push_back(std::move(copy));
    }
    return out;
}

// Steps from entry to entry by their stored sizes. The views in the result last until the next
// read from the log, so a caller must copy what it wants to keep.
std::optional<EntryView> SegmentEntries::next() {
    if (done_) return std::nullopt;
    try {
        if (!started_) {
            started_ = true;
            std::string_view m = io_->fetch(segment_, 0, MAGIC_LEN,
                                            read_data_ ? READAHEAD_DATA : READAHEAD_HEADERS);
            if (m != MAGIC) integrity("Invalid segment magic " + where(segment_, 0));
            offset_ = MAGIC_LEN;
        }
        // The handle is looked up again for every entry: the caller may have
        // read other segments meanwhile and pushed ours out of the cache.
        if (io_->fetch(segment_, offset_, 1, read_data_ ? READAHEAD_DATA : READAHEAD_HEADERS).empty()) {
            done_ = true;
            return std::nullopt;
        }
        LoggedIO::Entry e = io_->read_entry(segment_, offset_, read_data_, false);
        EntryView v;
        v.tag = e.tag;
        v.key = e.key;
        v.offset = offset_;
        v.length = e.size - header_size(e.tag);
        v.value = e.value;
        offset_ += e.size;
        return v;
    } catch (...) {
        // After a failure the start of the next entry is unknown, so further calls report the end
        // instead of reading on.
        done_ = true;
        throw;
    }
}

// ------------------------------------------------ segments

SegmentFiles::SegmentFiles(std::string data_dir, uint32_t segments_per_dir, uint64_t start, uint64_t end, bool reverse)
    : data_dir_(std::move(data_dir)), per_dir_(segments_per_dir), start_(start), end_(end), reverse_(reverse) {
    // The bounds may come in either order, as a reverse iteration passes the highest first. They
    // are sorted here, and the direction depends on the flag alone.
    const uint64_t lo = std::min(start, end), hi = std::max(start, end);
    start_ = lo;
    end_ = hi;
    // With 1000 per directory, the range 1500 to 3200 needs directories 1 to 3. Directory 1 also
    // holds 1000 to 1499, so the files are filtered by the same range again later.
    dirs_ = numbered_entries(data_dir_, lo / per_dir_, hi / per_dir_, true, reverse_);
}

std::optional<std::pair<uint64_t, std::string>> SegmentFiles::next() {
    // Files are listed one directory at a time, when needed. This is a loop because a directory
    // may hold no matching file, and the search must then go on to the next.
    while (next_file_ >= files_.size()) {
        if (next_dir_ >= dirs_.size()) return std::nullopt;
        files_ = numbered_entries(dirs_[next_dir_++].second, start_, end_, false, reverse_);
        next_file_ = 0;
    }
    return std::move(files_[next_file_++]);
}

SegmentFiles LoggedIO::segment_iterator(std::optional<uint64_t> start, std::optional<uint64_t> end,
                                        bool reverse) const {
    const uint64_t s = start.value_or(reverse ? MAX_SEGMENT : MIN_SEGMENT);
    const uint64_t e = end.value_or(reverse ? MIN_SEGMENT : MAX_SEGMENT);
    return SegmentFiles(path_ + "/data", segments_per_dir_, s, e, reverse);
}

std::optional<uint64_t> LoggedIO::get_latest_segment() const {
    auto it = segment_iterator(std::nullopt, std::nullopt, true);
    if (auto s = it.next()) return s->first;
    return std::nullopt;
}

uint64_t LoggedIO::count_segment_files() const {
    uint64_t n = 0;
    SegmentFiles files = segment_iterator();
    while (files.next()) ++n;
    return n;
}

std::optional<uint64_t> LoggedIO::get_segments_transaction_id() {
    auto it = segment_iterator(std::nullopt, std::nullopt, true);
    // Going from the newest down, the first committed segment is the answer. Each uncommitted one
    // passed on the way may be read up to its end.
    while (auto s = it.next())
        if (is_committed_segment(s->first)) return s->first;
    return std::nullopt;
}

bool LoggedIO::is_committed_segment(uint64_t segment) {
    if (!segment_exists(segment)) return false;
    const uint64_t size = file_size(segment);
    if (size < HEADER_SIZE) return false;
    // The last bytes are compared first, as this cheap read rules out most unfinished segments.
    // The read-ahead equals the entry length, so nothing else is loaded.
    if (fetch(segment, size - HEADER_SIZE, HEADER_SIZE, HEADER_SIZE) != COMMIT_ENTRY) return false;
    bool seen_commit = false;
    try {
        // Matching last bytes could also be the tail of some value, so the whole segment is parsed
        // with its data verified. Every entry after the first COMMIT must be a COMMIT too, and any
        // damage makes the segment count as uncommitted.
        auto entries = iter_objects(segment, true);
        while (auto e = entries.next()) {
            if (e->tag == TAG_COMMIT) {
                seen_commit = true;
            } else if (seen_commit) {
                return false;
            }
        }
    } catch (const IntegrityError&) {
        return false;
    }
    return seen_commit;
}

bool LoggedIO::segment_exists(uint64_t segment) const {
    struct stat st;
    // An empty file counts as absent, in line with the directory listing and the opening of a new
    // segment.
    return ::stat(segment_filename(segment).c_str(), &st) == 0 && st.st_size > 0;
}

uint64_t LoggedIO::segment_size(uint64_t segment) const {
    const std::string name = segment_filename(segment);
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) throw_os_error(name);
    return static_cast<uint64_t>(st.st_size);
}

void LoggedIO::cleanup(std::optional<uint64_t> transaction_id) {
    check_open();
    close_segment();
    // Writing continues right after the transaction: for 7 the next segment is 8, and segments 8
    // and up are deleted. Without a transaction everything goes and numbering restarts at 0.
    segment_ = transaction_id ? *transaction_id + 1 : 0;
    offset_ = 0;
    int count = 0;
    auto it = segment_iterator(std::nullopt, std::nullopt, true);
    while (auto s = it.next()) {
        // Newest first means that the loop can stop at the first segment to be kept, without
        // looking at older ones.
        if (transaction_id && s->first <= *transaction_id) break;
        delete_segment(s->first);
        ++count;
    }
    segmentlog_logger.debug("Cleaned up %d uncommitted segment files (== everything after segment %d).", count,
                 transaction_id ? static_cast<int64_t>(*transaction_id) : int64_t{-1});
}

void LoggedIO::delete_segment(uint64_t segment) {
    // The handle is dropped before the file is removed, so later reads of this number cannot reach
    // the deleted file. A file that is already gone counts as deleted.
    drop_fd(segment);
    try {
        safe_unlink(segment_filename(segment));
    } catch (const OSError& e) {
        if (e.errno_() != ENOENT) throw;
    }
}

void LoggedIO::clear_empty_dirs() {
    const std::string data_dir = path_ + "/data";
    for (const auto& [n, dir] : numbered_entries(data_dir, 0, MAX_SEGMENT, true, false)) {
        (void)n;
        ::rmdir(dir.c_str());  // only empty ones go
    }
    platform::sync_dir(data_dir);
}

// Rewrites the file at path as the magic followed by the entries that still verify, in their old
// order. The cached handle and window of this segment are dropped first, since they refer to the
// old contents.
void LoggedIO::recover_segment(uint64_t segment, const std::string& path) {
    check_open();
    segmentlog_logger.info("Attempting to recover %s", path);
    drop_fd(segment);
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(path);
    FdGuard guard(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) throw_os_error(path);
    const uint64_t fsize = static_cast<uint64_t>(st.st_size);
    // Too short for the magic and even the smallest entry, so nothing can be recovered and a
    // segment without entries is written.
    if (fsize < MAGIC_LEN + HEADER_SIZE) {
        platform::save_file(path, MAGIC);
        return;
    }
    Mapping map;
    map.len = static_cast<size_t>(fsize);
    map.addr = ::mmap(nullptr, map.len, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map.addr == MAP_FAILED) throw_os_error(path);
    ::madvise(map.addr, map.len, MADV_SEQUENTIAL);
    const std::string_view data(static_cast<const char*>(map.addr), map.len);

    platform::SaveFile out(path);
    out.write(MAGIC);
    // The scan starts at the old magic: it is garbage to the entry test like
    // anything else. Runs of consecutive good entries are written at once.
    size_t pos = 0, run_start = 0, run_end = 0;
    auto flush_run = [&] {
        if (run_end > run_start) out.write(data.substr(run_start, run_end - run_start));
        run_start = run_end = 0;
    };
    while (data.size() - pos >= HEADER_SIZE) {
        const char* d = data.data() + pos;
        const size_t left = data.size() - pos;
        const uint32_t stored_crc = get_le32(d);
        const uint32_t size = get_le32(d + 4);
        const uint8_t tag = static_cast<uint8_t>(d[8]);
        bool good = false;
        // The lower bound keeps the scan moving, since a good entry advances pos by its size. The
        // upper bound keeps the checks inside the mapping and ensures that pos never passes its
        // end.
        if (size <= MAX_OBJECT_SIZE && size >= HEADER_SIZE && size <= left && tag <= MAX_TAG_ID) {
            const std::string_view entry(d, size);
            if (tag == TAG_PUT2) {
                good = size >= PUT2_HEADER_SIZE && crc(entry.substr(4, PUT2_HEADER_SIZE - 4)) == stored_crc &&
                       entry_hash({entry.substr(4, PUT_HEADER_SIZE - 4), entry.substr(PUT2_HEADER_SIZE)}) ==
                           get_be64(d + PUT_HEADER_SIZE);
            } else if (tag == TAG_DELETE || tag == TAG_COMMIT || tag == TAG_PUT) {
                good = size >= header_size(tag) && crc(entry.substr(4)) == stored_crc;
            }
        }
        if (!good) {
            // After damage the next entry may start anywhere, so the scan tries each following
            // byte instead of trusting the size it found.
            ++pos;
            continue;
        }
        // A gap means that damaged bytes were skipped. With good entries at 100 to 150 and 200 to
        // 260, reaching 200 finds run_end at 150, so the first run is written and a new one starts
        // at 200.
        if (run_end != pos) {
            flush_run();
            run_start = pos;
        }
        pos += size;
        run_end = pos;
    }
    // The last run has no later entry to trigger its writing, so it is written here, before the
    // commit.
    flush_run();
    out.commit();
}

void LoggedIO::close() {
    if (closed_) return;
    // Set before the work starts, so that a second call, such as the one from the destructor,
    // returns at once even if this one throws.
    closed_ = true;
    window_.reset();
    std::exception_ptr first;
    try {
        close_segment();
    } catch (...) {
        // The error is held back until the read handles are closed as well, then passed on, so a
        // failed write does not leak them.
        first = std::current_exception();
    }
    fds_.clear();
    if (first) std::rethrow_exception(first);
}

}  // namespace vesk::segmentlog

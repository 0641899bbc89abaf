// The segment log of the older repository format: every change is an entry
// appended to numbered segment files, and (segment, offset) orders all of
// them. LoggedIO writes and reads the segments of one opened repository; the
// repository decides what is written when.
//
// Layout: segment n is data/(n div segments_per_dir)/n, names in plain
// decimal. Only names of decimal digits without leading zeros that fit 32
// bits count; a file of 0 bytes counts as absent (a deletion that stopped
// after truncating).
//
// Segment file: "VESK_SEG", then entries back to back. Entry header, 9
// bytes, little-endian: CRC-32 (4), size of the whole entry (4), tag (1).
//
//   tag 0 PUT     key(32) value            CRC over bytes 4..end   (read only)
//   tag 1 DELETE  key(32)                  CRC over bytes 4..40
//   tag 2 COMMIT  -                        CRC over bytes 4..8
//   tag 3 PUT2    key(32) hash(8) value    CRC over bytes 4..48;
//                 hash = XXH64 (seed 0, big-endian) of size, tag, key, value
//
// Tags 4 to 15 are reserved. A COMMIT is always the same 9 bytes.
//
// A segment is committed when it ends with a COMMIT, all its entries verify,
// it holds a COMMIT and nothing but COMMITs follows the first. The newest
// committed segment is the transaction id.
//
// Everything read from a segment is untrusted: each size field is checked
// against the entry limits and against the file before anything is
// allocated or read, and each violation is an IntegrityError naming the
// segment and offset; nothing is repaired while reading. recover_segment()
// rewrites a damaged segment keeping the entries that verify.
//
//   LoggedIO io(repo_path, 500 * 1024 * 1024, 1000);
//   auto [seg, off] = io.write_put(id, value);
//   uint64_t txn = io.write_commit();
//   std::string back = *io.read(seg, off, id);
//   auto entries = io.iter_objects(seg);
//   while (auto e = entries.next()) use(e->tag, e->key, e->value);
//
// Reading costs one positioned read per entry at most: entries come out of a
// read-ahead buffer that is reused, and read without data the value is
// skipped, not read. Read handles stay open in an LRU cache (90 handles,
// idle ones closed after FD_MAX_AGE); closing one tells the kernel its pages
// are no longer needed.
//
// Thread safety: none; a LoggedIO belongs to one thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/helpers/datastruct.h"
#include "vesk/helpers/errors.h"
#include "vesk/platform/base.h"

namespace vesk::segmentlog {

inline constexpr std::string_view MAGIC = "VESK_SEG";
inline constexpr size_t MAGIC_LEN = 8;
inline constexpr size_t HEADER_SIZE = 9;            // crc, size, tag
inline constexpr size_t KEY_SIZE = 32;
inline constexpr size_t ENTRY_HASH_SIZE = 8;
inline constexpr size_t PUT_HEADER_SIZE = 41;       // PUT and DELETE
inline constexpr size_t PUT2_HEADER_SIZE = 49;

inline constexpr uint8_t TAG_PUT = 0;
inline constexpr uint8_t TAG_DELETE = 1;
inline constexpr uint8_t TAG_COMMIT = 2;
inline constexpr uint8_t TAG_PUT2 = 3;
inline constexpr uint8_t MAX_TAG_ID = 15;

// The COMMIT entry, always these bytes.
inline constexpr std::string_view COMMIT_ENTRY{"\x40\xf4\x3c\x25\x09\x00\x00\x00\x02", 9};

// The header size of a tag's entries (PUT2 49, PUT and DELETE 41, COMMIT 9);
// ValueError for any other tag.
size_t header_size(int tag);

// XXH64 (seed 0) over the parts, concatenated.
uint64_t entry_hash(std::initializer_list<std::string_view> parts);

// Raised instead of starting a new segment when a write asks for it: tells
// compaction to commit first. Not an error.
struct SegmentFull : PlainException {
    const char* what() const noexcept override { return "SegmentFull"; }
};

// One entry as iteration yields it. The views stay valid until the next
// call of next() (or any other call of the LoggedIO).
struct EntryView {
    uint8_t tag = 0;
    std::string_view key;  // empty for COMMIT
    uint64_t offset = 0;
    uint64_t length = 0;  // the value length: size minus the tag's header size
    // The value: nothing for DELETE and COMMIT, and for PUT read without data.
    // Read without data, a PUT2's value is its 24-byte object header and the
    // metadata that follows it.
    std::optional<std::string_view> value;
};

// An entry without its value, copied out of iteration: a list of them stays
// valid while the log is read and written, as compaction and the check need.
struct ListedEntry {
    uint8_t tag = 0;
    std::string key;  // empty for COMMIT
    uint64_t offset = 0;
    uint64_t length = 0;  // as in EntryView
};

class LoggedIO;

// The entries of one segment, lazily: errors surface from next(), after
// which the sequence is over.
class SegmentEntries {
public:
    std::optional<EntryView> next();

private:
    friend class LoggedIO;
    SegmentEntries(LoggedIO& io, uint64_t segment, bool read_data) : io_(&io), segment_(segment), read_data_(read_data) {}
    LoggedIO* io_;
    uint64_t segment_;
    bool read_data_;
    uint64_t offset_ = 0;
    bool started_ = false, done_ = false;
};

// The existing segment files in number order, within a range.
class SegmentFiles {
public:
    // (segment number, file path)
    std::optional<std::pair<uint64_t, std::string>> next();

private:
    friend class LoggedIO;
    SegmentFiles(std::string data_dir, uint32_t segments_per_dir, uint64_t start, uint64_t end, bool reverse);
    std::string data_dir_;
    uint32_t per_dir_;
    uint64_t start_, end_;
    bool reverse_;
    std::vector<std::pair<uint64_t, std::string>> dirs_;  // remaining, in order
    size_t next_dir_ = 0;
    std::vector<std::pair<uint64_t, std::string>> files_;  // of the current directory, in order
    size_t next_file_ = 0;
};

inline constexpr uint64_t MIN_SEGMENT = 0;
inline constexpr uint64_t MAX_SEGMENT = 0xFFFFFFFFULL;

class LoggedIO {
public:
    // The repository directory (which holds "data"), the segment size after
    // which the next write starts a new segment, and the segments per
    // directory (at least 1: ValueError otherwise).
    LoggedIO(std::string path, uint64_t limit, uint32_t segments_per_dir);
    ~LoggedIO();
    LoggedIO(const LoggedIO&) = delete;
    LoggedIO& operator=(const LoggedIO&) = delete;

    // ------------------------------------------------ writing

    // Appends a PUT2 entry; (segment, offset of the entry). A value over
    // MAX_DATA_SIZE is an IntegrityError "More than allowed put data
    // [{n} > 20971479]". The manifest id always starts a new segment; with
    // raise_full, SegmentFull instead of starting one. Keys are 32 bytes
    // (ValueError otherwise).
    std::pair<uint64_t, uint64_t> write_put(std::string_view id, std::string_view data, bool raise_full = false);
    // Appends a DELETE entry; (segment, 41): the second value is the
    // entry's size.
    std::pair<uint64_t, uint64_t> write_delete(std::string_view id, bool raise_full = false);
    // Appends a COMMIT and closes the segment; the number of the segment
    // holding it. A final commit stands alone in a new segment; an
    // intermediate one syncs the open segment first and is appended to it.
    uint64_t write_commit(bool intermediate = false);
    // Closes (and syncs) the write segment, if any; the number advances.
    void close_segment();

    // ------------------------------------------------ reading

    // The value of the PUT2 or PUT entry at (segment, offset), after checking
    // that its key is `id`. Without data: a PUT2's object header and
    // metadata, nothing for a PUT.
    std::optional<std::string> read(uint64_t segment, uint64_t offset, std::string_view id, bool read_data = true);
    SegmentEntries iter_objects(uint64_t segment, bool read_data = true);
    // The entries of a segment at once, without their values. With
    // verify_values every value is read and checked, but none is kept.
    std::vector<ListedEntry> list_entries(uint64_t segment, bool verify_values);

    // ------------------------------------------------ segments

    SegmentFiles segment_iterator(std::optional<uint64_t> start = std::nullopt,
                                  std::optional<uint64_t> end = std::nullopt, bool reverse = false) const;
    std::optional<uint64_t> get_latest_segment() const;
    // The number of existing segment files.
    uint64_t count_segment_files() const;
    std::optional<uint64_t> get_segments_transaction_id();
    bool is_committed_segment(uint64_t segment);
    bool segment_exists(uint64_t segment) const;
    uint64_t segment_size(uint64_t segment) const;
    std::string segment_filename(uint64_t segment) const;
    // Deletes every segment after the transaction (all of them when there
    // is none) and makes the one after it the next to write.
    void cleanup(std::optional<uint64_t> transaction_id);
    void delete_segment(uint64_t segment);
    void clear_empty_dirs();
    // Rewrites a damaged segment with the entries that verify, in order.
    void recover_segment(uint64_t segment, const std::string& path);
    // Closes everything; the object is unusable afterwards.
    void close();

    // The segment being written, or to be written next.
    uint64_t segment() const { return segment_; }
    void set_segment(uint64_t segment);
    uint64_t offset() const { return offset_; }
    uint64_t limit() const { return limit_; }
    uint32_t segments_per_dir() const { return segments_per_dir_; }
    const std::string& path() const { return path_; }
    // Number of cached read handles (tests).
    size_t open_read_handles() const { return fds_.size(); }

private:
    friend class SegmentEntries;
    struct CachedFd {
        double last_used = 0;
        int fd = -1;
        uint64_t generation = 0;
    };
    // A read-ahead window over one segment file.
    struct Window {
        uint64_t segment = UINT64_MAX, generation = 0;
        uint64_t start = 0;  // file offset of buf[0]
        size_t len = 0;
        // Lazily allocated; its first len bytes hold the file from start.
        std::unique_ptr<char[]> buf;
        size_t capacity = 0;
        void reset() {
            segment = UINT64_MAX;
            len = 0;
        }
    };
    struct Entry;

    platform::SyncFile& get_write_fd(bool no_new, bool want_new, bool raise_full);
    const CachedFd& get_fd(uint64_t segment);
    void drop_fd(uint64_t segment);
    // Up to n bytes at `offset` of the segment (fewer at its end), from the
    // window, reading ahead at least `readahead` bytes when it must read.
    std::string_view fetch(uint64_t segment, uint64_t offset, size_t n, size_t readahead);
    uint64_t file_size(uint64_t segment);
    Entry read_entry(uint64_t segment, uint64_t offset, bool read_data, bool put_only);
    void check_open() const;

    std::string path_;
    uint64_t limit_;
    uint32_t segments_per_dir_;
    uint64_t segment_ = 0;
    uint64_t offset_ = 0;
    std::unique_ptr<platform::SyncFile> write_fd_;
    LRUCache<uint64_t, CachedFd> fds_;
    double fds_cleaned_ = 0;
    uint64_t generations_ = 0;
    Window window_;
    bool closed_ = false;
};

}  // namespace vesk::segmentlog

// A streaming tar reader and writer: 512-byte blocks, ustar headers with
// checksums, pax extended records, GNU long names, the end-of-archive marker
// and the padding of the last record. Neither side ever seeks, so either one
// may be a pipe, and neither holds more than one header and one buffer in
// memory: member content passes through in pieces the caller chooses.
//
//   TarWriter w([&](std::string_view d) { write_all(fd, d); }, TarFormat::Pax);
//   w.begin_member(member);           // headers (pax/long-name ones first)
//   w.write_data(piece) ...           // exactly member.size bytes
//   w.end_member();                   // pads the content to a block
//   w.close();                        // end marker, padded to a record
//
//   TarReader r([&](char* b, size_t n) { return read_some(fd, b, n); });
//   while (auto m = r.next()) {       // skips what was left of the last one
//       while (size_t n = r.read_data(buf, sizeof buf)) ...
//   }
//
// Everything the reader takes in is untrusted: header checksums are verified,
// numbers are range-checked, pax records and long names are bounded
// (MAX_EXTENDED_HEADER bytes per member), and a stream that ends inside a
// header or inside a member's content is an Error. Names, link names, user
// and group names and pax values are raw bytes: values that are not UTF-8
// are kept as they are (with or without "hdrcharset=BINARY").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::tar {

inline constexpr size_t BLOCK_SIZE = 512;
inline constexpr size_t RECORD_SIZE = 20 * BLOCK_SIZE;
// The most one member's pax records and long names may take, together.
inline constexpr size_t MAX_EXTENDED_HEADER = 1 << 20;

// Member type flags as they are stored.
inline constexpr char REGTYPE = '0';
inline constexpr char LNKTYPE = '1';
inline constexpr char SYMTYPE = '2';
inline constexpr char CHRTYPE = '3';
inline constexpr char BLKTYPE = '4';
inline constexpr char DIRTYPE = '5';
inline constexpr char FIFOTYPE = '6';

// The container written: GNU (ustar fields with the GNU magic, 'L'/'K' long
// names, base-256 for numbers that do not fit) or POSIX.1-2001 pax.
enum class TarFormat { Gnu, Pax };

using PaxRecords = std::vector<std::pair<std::string, std::string>>;

// One member. The reader normalises the type: "\0" and "7" become REGTYPE, a
// regular member whose name ends in "/" becomes DIRTYPE; any other flag stays
// as stored (unsupported kinds, GNU sparse 'S', ...). Fields the pax records
// override (path, linkpath, uname, gname, uid, gid, size) already hold the
// pax values; `pax` keeps every record as read, in order.
struct TarMember {
    std::string name;
    std::string linkname;
    char type = REGTYPE;
    uint32_t mode = 0644;  // permission bits (07777)
    int64_t uid = 0, gid = 0;
    std::string uname, gname;
    int64_t size = 0;  // content bytes that follow the header
    int64_t mtime = 0;  // whole seconds of the header
    uint32_t devmajor = 0, devminor = 0;
    PaxRecords pax;
    // Written as GNU sparse data (type 'S' or "GNU.sparse.*" records).
    bool sparse = false;

    // The value of a pax record, when present (the last one of that key).
    const std::string* pax_value(std::string_view key) const;
    bool is_regular() const { return type == REGTYPE; }
};

// The filter program for a tar file's name by its ending (".tar.gz"/".tgz":
// "gzip", ".tar.bz2"/".tbz": "bzip2", ".tar.xz"/".txz": "xz", ".tar.lz4":
// "lz4", ".tar.zstd"/".tar.zst": "zstd"; with decompress, each with " -d"),
// logged at debug level; nothing for any other name and for "-".
std::optional<std::string> get_tar_filter(std::string_view fname, bool decompress);

// One pax record ("%d %s=%s\n", the length counting itself).
std::string pax_record(std::string_view key, std::string_view value);

class TarWriter {
public:
    // Receives the stream in pieces; what it throws passes through.
    using Sink = std::function<void(std::string_view data)>;
    TarWriter(Sink sink, TarFormat format);
    TarWriter(const TarWriter&) = delete;
    TarWriter& operator=(const TarWriter&) = delete;

    // Writes the member's headers. In the pax format, `member.pax` goes into
    // its extended header, together with the records for fields the ustar
    // header cannot hold (long or non-ASCII names, long user and group names,
    // large ids and sizes); "hdrcharset=BINARY" comes first when any value is
    // not UTF-8. The GNU format writes no pax records (member.pax is ignored)
    // and long names and link names as 'L'/'K' members. ProgrammingError when
    // the last member's content is unfinished.
    void begin_member(const TarMember& member);
    // Content of the current member; ProgrammingError beyond its size.
    void write_data(std::string_view data);
    // Pads the content; ProgrammingError when fewer than size bytes came.
    void end_member();
    // The end-of-archive marker (two zero blocks), padded to a full record,
    // and everything buffered handed to the sink.
    void close();

private:
    void emit(std::string_view data);
    void flush();
    void put_header(const TarMember& m, char type, std::string_view name, std::string_view linkname, int64_t size);
    void put_special(char type, std::string_view payload);

    Sink sink_;
    TarFormat format_;
    std::string buf_;
    uint64_t total_ = 0;
    int64_t remaining_ = 0;
    int64_t member_size_ = 0;
    bool in_member_ = false;
    bool closed_ = false;
};

class TarReader {
public:
    // Reads up to n bytes into buf, returning how many; 0 only at the end.
    using Source = std::function<size_t(char* buf, size_t n)>;
    // With ignore_zeros, zero blocks inside the stream are skipped rather
    // than ending it (concatenated tars read as one).
    explicit TarReader(Source source, bool ignore_zeros = false);
    TarReader(const TarReader&) = delete;
    TarReader& operator=(const TarReader&) = delete;

    // The next member, after skipping the rest of the current one; nothing at
    // the end of the archive. Error for a stream that is not a well-formed
    // tar (bad checksum, malformed or oversized extended header, numbers out
    // of range, the stream ending inside a header or a member).
    std::optional<TarMember> next();
    // Content of the current member: up to n bytes, 0 at its end. Error when
    // the stream ends before it.
    size_t read_data(char* buf, size_t n);
    // Whether the stream ended after a complete member without the
    // end-of-archive marker (the archive was read, but may be cut short).
    bool missing_end_marker() const { return missing_end_marker_; }
    // Bytes of the stream consumed so far.
    uint64_t offset() const { return offset_; }

private:
    size_t fill(char* dst, size_t n);
    // Exactly one block; false at a clean end (no byte of it present).
    bool read_block(char* block);
    void read_exact(char* dst, size_t n, const char* what);
    void skip(uint64_t n);
    std::string read_payload(int64_t size, size_t& budget, const char* what);

    Source source_;
    bool ignore_zeros_;
    std::string buf_;
    size_t buf_pos_ = 0, buf_len_ = 0;
    uint64_t offset_ = 0;
    int64_t remaining_ = 0;  // content bytes of the current member
    uint64_t padding_ = 0;   // padding after them
    bool done_ = false;
    bool missing_end_marker_ = false;
};

}  // namespace vesk::tar

/*
 * Writes and reads tar streams block by block, strictly forward, without seeking. With TarWriter
 * the caller goes through begin_member(), write_data() up to the declared size and end_member()
 * for a member, and close() at the end; another order throws ProgrammingError. TarReader::next()
 * gathers extension headers until an ordinary header comes, lets them override its fields and
 * notes how much content and padding follow, so that the caller may read the content in full, in
 * part or not at all. The writer counts bytes for the final padding, the reader for the offsets in
 * its errors. Malformed input ends in bad(), which throws Error.
 */
#include "vesk/helpers/tar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"

namespace vesk::tar {

namespace {

// Field offsets and widths of a ustar header.
struct Field {
    size_t off, len;
};
constexpr Field F_NAME{0, 100}, F_MODE{100, 8}, F_UID{108, 8}, F_GID{116, 8}, F_SIZE{124, 12}, F_MTIME{136, 12},
    F_CHKSUM{148, 8}, F_TYPE{156, 1}, F_LINKNAME{157, 100}, F_MAGIC{257, 8}, F_UNAME{265, 32}, F_GNAME{297, 32},
    F_DEVMAJOR{329, 8}, F_DEVMINOR{337, 8}, F_PREFIX{345, 155};

// Magic and version together fill the eight bytes. The explicit length keeps the NUL inside, and
// the literal is split because \000 written in one piece would be read as a single octal escape.
constexpr std::string_view POSIX_MAGIC("ustar\0" "00", 8);
constexpr std::string_view GNU_MAGIC("ustar  \0", 8);
constexpr std::string_view PAX_HEADER_NAME = "././@PaxHeader";
constexpr std::string_view LONGLINK_NAME = "././@LongLink";

// Writes flush to the sink once this much is buffered.
constexpr size_t WRITE_BUFFER = 16 * RECORD_SIZE;
constexpr size_t READ_BUFFER = 64 * 1024;
// A header's size field beyond this could not be skipped with its padding.
constexpr int64_t MAX_MEMBER_SIZE = std::numeric_limits<int64_t>::max() - static_cast<int64_t>(BLOCK_SIZE);

using Block = std::array<char, BLOCK_SIZE>;

[[noreturn]] void bad(const std::string& what, uint64_t offset) {
    throw Error("invalid tar stream: " + what + " (at offset " + std::to_string(offset) + ")");
}

// The outer modulo turns a whole block of padding into none: with blocks of 512 bytes, size 1000
// needs 24 bytes and size 1024 needs 0.
uint64_t padding_of(uint64_t size) { return (BLOCK_SIZE - size % BLOCK_SIZE) % BLOCK_SIZE; }

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The bytes of a field up to its first NUL.
std::string_view nts(const Block& b, Field f) {
    std::string_view s(b.data() + f.off, f.len);
    size_t nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// A number field: octal text (blanks and NULs around it) or base-256 (first
// byte 0x80 for positive, 0xff for negative values).
int64_t parse_number(const Block& b, Field f, uint64_t offset, const char* what) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + f.off);
    if (p[0] == 0x80 || p[0] == 0xff) {
        const bool negative = p[0] == 0xff;
        uint64_t v = 0;
        for (size_t i = 1; i < f.len; ++i) {
            // A negative number is gathered as its complement, which is small and positive, and
            // turned back below by -v - 1. A field full of 0xff gives v = 0 and so -1.
            unsigned char byte = negative ? static_cast<unsigned char>(~p[i]) : p[i];
            // Tested before the shift: a value below 2^55 stays below 2^63 after taking in eight
            // more bits. Leading zero bytes of a wide field pass, and a number that is too large
            // is refused before it can wrap.
            if (v >> 55) bad(std::string("base-256 ") + what + " out of range", offset);
            v = (v << 8) | byte;
        }
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) bad(std::string(what) + " out of range", offset);
        return negative ? -static_cast<int64_t>(v) - 1 : static_cast<int64_t>(v);
    }
    size_t i = 0, end = f.len;
    while (i < end && (p[i] == ' ' || p[i] == '\0')) ++i;
    // A field without digits counts as 0. After the digits nothing but blanks and NULs may follow,
    // so an 8 or a 9 makes the field malformed.
    uint64_t v = 0;
    bool digits = false;
    for (; i < end && p[i] >= '0' && p[i] <= '7'; ++i) {
        v = v * 8 + (p[i] - '0');  // at most 12 digits: no overflow
        digits = true;
    }
    for (; i < end; ++i)
        if (p[i] != ' ' && p[i] != '\0') bad(std::string("malformed ") + what + " field", offset);
    (void)digits;
    return static_cast<int64_t>(v);
}

// A decimal integer of a pax record: digits only, leading zeros allowed, at
// most `max`. The value is gathered unsigned with an overflow check, so that
// no number of digits can wrap it round to something in range, or negative.
int64_t parse_pax_int(std::string_view s, int64_t max, uint64_t offset, const std::string& key) {
    // A sign is no part of these numbers, but "-5" is a number out of range
    // rather than a malformed one.
    const bool negative = !s.empty() && s.front() == '-';
    std::string_view digits = negative ? s.substr(1) : s;
    if (digits.empty()) bad("malformed pax record " + key, offset);
    uint64_t v = 0;
    bool too_large = false;
    for (char c : digits) {
        if (c < '0' || c > '9') bad("malformed pax record " + key, offset);
        if (too_large) continue;  // the rest is still checked for digits
        const auto d = static_cast<uint64_t>(c - '0');
        // This is v * 10 + d > max solved for v, so the test itself cannot overflow.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10)
            too_large = true;
        else
            v = v * 10 + d;
    }
    if (negative || too_large || v > static_cast<uint64_t>(max)) bad("pax record " + key + " out of range", offset);
    return static_cast<int64_t>(v);
}

// Records of one member beyond this are refused (each takes a few bytes, so
// the byte bound alone would allow hundreds of thousands).
constexpr size_t MAX_PAX_RECORDS = 65536;

// Adds the records of one pax header to out, which may already hold those of an earlier header of
// the same member. The index from key to position lets a repeated key overwrite its old value in
// place. A record is a decimal length, a blank, key=value and a newline, and the length counts the
// whole record with its own digits: path=a/b is stored with length 12.
void parse_pax(std::string_view data, PaxRecords& out, uint64_t offset) {
    std::map<std::string, size_t, std::less<>> index;
    for (size_t i = 0; i < out.size(); ++i) index[out[i].first] = i;
    size_t pos = 0;
    while (pos < data.size()) {
        // Some writers pad the records with NULs.
        if (data[pos] == '\0') break;
        size_t space = data.find(' ', pos);
        // The limit of 12 digits keeps len far from overflowing in the loop below.
        if (space == std::string_view::npos || space == pos || space - pos > 12) bad("malformed pax record", offset);
        uint64_t len = 0;
        for (size_t i = pos; i < space; ++i) {
            if (data[i] < '0' || data[i] > '9') bad("malformed pax record length", offset);
            len = len * 10 + static_cast<uint64_t>(data[i] - '0');
        }
        // After its digits, the shortest record has a blank, one byte of key, the equals sign and
        // the newline, hence the 4. This also ensures that rec is not empty when its last byte is
        // looked at.
        if (len < space - pos + 4 || len > data.size() - pos) bad("pax record length out of range", offset);
        std::string_view rec = data.substr(space + 1, pos + len - space - 1);
        if (rec.back() != '\n') bad("pax record without newline", offset);
        rec.remove_suffix(1);
        size_t eq = rec.find('=');
        if (eq == std::string_view::npos || eq == 0) bad("pax record without keyword", offset);
        std::string key(rec.substr(0, eq));
        std::string value(rec.substr(eq + 1));
        auto it = index.find(key);
        if (it != index.end()) {
            out[it->second].second = std::move(value);
        } else {
            if (out.size() >= MAX_PAX_RECORDS) bad("too many pax records", offset);
            index.emplace(key, out.size());
            out.emplace_back(std::move(key), std::move(value));
        }
        pos += len;
    }
}

// The number in an octal field of width `len` (len - 1 digits and a NUL);
// false when it does not fit.
bool put_octal(Block& b, Field f, int64_t v) {
    const size_t digits = f.len - 1;
    // A digit holds three bits, so the 7 digits of an 8-byte field reach 2097151 and the 11 digits
    // of a 12-byte field reach 8589934591. The test on digits comes first because a shift by 64 or
    // more would be undefined. When the answer is false the field is left untouched.
    if (v < 0 || (digits * 3 < 63 && static_cast<uint64_t>(v) >= (uint64_t{1} << (digits * 3)))) return false;
    uint64_t u = static_cast<uint64_t>(v);
    for (size_t i = digits; i-- > 0;) {
        b[f.off + i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
    }
    b[f.off + digits] = '\0';
    return true;
}

// The writing side of the base-256 branch in parse_number(). Bytes are filled from the right; for
// a negative value the shift brings in 0xff at the top, so a field wider than eight bytes is
// sign-extended. -1 in a 12-byte field becomes twelve bytes of 0xff, the first of them serving as
// the marker.
void put_base256(Block& b, Field f, int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    for (size_t i = f.len; i-- > 1;) {
        b[f.off + i] = static_cast<char>(u & 0xff);
        u = v < 0 ? (u >> 8) | (uint64_t{0xff} << 56) : u >> 8;
    }
    b[f.off] = static_cast<char>(v < 0 ? 0xff : 0x80);
}

// Longer text is cut at the field's width and then has no closing NUL, which nts() copes with. For
// names and link targets that do not fit, begin_member() has already written the full text in an
// extension header. Shorter text relies on the block being zeroed beforehand.
void put_text(Block& b, Field f, std::string_view s) {
    if (!s.empty()) std::memcpy(b.data() + f.off, s.data(), std::min(s.size(), f.len));
}

// The checksum field counts as eight blanks, because the sum cannot include itself. The writer
// uses the unsigned sum; the reader also accepts the signed one, for archives whose writer added
// up signed chars.
uint32_t checksum(const Block& b, bool is_signed) {
    uint32_t sum = 0;
    for (size_t i = 0; i < BLOCK_SIZE; ++i) {
        if (i >= F_CHKSUM.off && i < F_CHKSUM.off + F_CHKSUM.len) {
            sum += ' ';
        } else if (is_signed) {
            sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(b[i])));
        } else {
            sum += static_cast<unsigned char>(b[i]);
        }
    }
    return sum;
}

bool all_zero(const Block& b) {
    return std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; });
}

}  // namespace

// Chooses the compression command from the suffix of the file name, compared with case. "-" and
// names without a listed suffix give nothing. For backup.tar.gz the result is "gzip", or "gzip -d"
// with decompress.
std::optional<std::string> get_tar_filter(std::string_view fname, bool decompress) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {".tar.gz", "gzip"}, {".tgz", "gzip"},     {".tar.bz2", "bzip2"},  {".tbz", "bzip2"},
        {".tar.xz", "xz"},   {".txz", "xz"},       {".tar.lz4", "lz4"},    {".tar.zstd", "zstd"},
        {".tar.zst", "zstd"},
    };
    std::optional<std::string> filter;
    if (fname != "-") {
        for (const auto& [suffix, program] : table) {
            if (fname.size() >= suffix.size() && fname.substr(fname.size() - suffix.size()) == suffix) {
                filter = std::string(program) + (decompress ? " -d" : "");
                break;
            }
        }
    }
    static auto logger = create_logger("vesk.helpers.tar");
    logger.debug("Automatically determined tar filter: %s", filter ? *filter : std::string("None"));
    return filter;
}

// Searches from the back, so the later of two records with the same key wins, as it does when
// parse_pax() reads them. The pointer refers into pax and is good only while that list is
// unchanged.
const std::string* TarMember::pax_value(std::string_view key) const {
    for (auto it = pax.rbegin(); it != pax.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

std::string pax_record(std::string_view key, std::string_view value) {
    const size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
    // The length includes its own digits, so it is recomputed until it agrees with itself. For
    // path=a/b the body is 10 and len goes from 11 to 12. With a body of 98 it goes 99, 100, 101,
    // because the third digit adds one more byte.
    size_t len = body + 1;
    while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
    std::string r = std::to_string(len);
    r += ' ';
    r += key;
    r += '=';
    r += value;
    r += '\n';
    return r;
}

// ---------------------------------------------------------------- writer

TarWriter::TarWriter(Sink sink, TarFormat format) : sink_(std::move(sink)), format_(format) {
    buf_.reserve(WRITE_BUFFER + RECORD_SIZE);
}

void TarWriter::flush() {
    if (buf_.empty()) return;
    sink_(buf_);
    buf_.clear();
}

void TarWriter::emit(std::string_view data) {
    // Counts what is handed in, whether it is still buffered or already in the sink; close() works
    // out the final padding from this.
    total_ += data.size();
    if (data.size() >= WRITE_BUFFER) {
        // Large content goes to the sink as it is, without a copy.
        flush();
        // The flush just before this keeps the order: buffered bytes belong in front of this data.
        sink_(data);
        return;
    }
    buf_.append(data);
    if (buf_.size() >= WRITE_BUFFER) flush();
}

// Fills one header block, starting from zeros so that unused bytes are NUL. Type, names and size
// are parameters of their own, because put_special() sends extension headers through here with
// values that are not those of the member.
void TarWriter::put_header(const TarMember& m, char type, std::string_view name, std::string_view linkname,
                           int64_t size) {
    Block b{};
    put_text(b, F_NAME, name);
    put_octal(b, F_MODE, m.mode & 07777);
    const bool gnu = format_ == TarFormat::Gnu;
    auto number = [&](Field f, int64_t v) {
        if (put_octal(b, f, v)) return;
        if (gnu)
            put_base256(b, f, v);
        else
            put_octal(b, f, 0);  // the pax records hold the value
    };
    number(F_UID, m.uid);
    number(F_GID, m.gid);
    number(F_SIZE, size);
    number(F_MTIME, m.mtime);
    b[F_TYPE.off] = type;
    put_text(b, F_LINKNAME, linkname);
    put_text(b, F_MAGIC, gnu ? GNU_MAGIC : POSIX_MAGIC);
    put_text(b, F_UNAME, m.uname);
    put_text(b, F_GNAME, m.gname);
    if (type == CHRTYPE || type == BLKTYPE) {
        number(F_DEVMAJOR, m.devmajor);
        number(F_DEVMINOR, m.devminor);
    } else {
        put_octal(b, F_DEVMAJOR, 0);
        put_octal(b, F_DEVMINOR, 0);
    }
    // The sum covers the other fields, so it has to come after they are all in place.
    uint32_t sum = checksum(b, false);
    // Six octal digits, a NUL and a blank. Six digits reach 262143, and a 512-byte block of 0xff
    // bytes sums to no more than 130560, so the number fits.
    for (size_t i = 6; i-- > 0;) {
        b[F_CHKSUM.off + i] = static_cast<char>('0' + (sum & 7));
        sum >>= 3;
    }
    b[F_CHKSUM.off + 6] = '\0';
    b[F_CHKSUM.off + 7] = ' ';
    emit(std::string_view(b.data(), b.size()));
}

// Writes an extension as a small member of its own: header, payload, padding. It applies to the
// ordinary header that follows, so begin_member() calls this before put_header().
void TarWriter::put_special(char type, std::string_view payload) {
    TarMember m;
    m.mode = 0644;
    put_header(m, type, type == 'x' ? PAX_HEADER_NAME : LONGLINK_NAME, {}, static_cast<int64_t>(payload.size()));
    emit(payload);
    static const char zeros[BLOCK_SIZE] = {};
    emit(std::string_view(zeros, padding_of(payload.size())));
}

// Sends everything that precedes the content: extension headers for what the ordinary header
// cannot hold, then that header itself.
void TarWriter::begin_member(const TarMember& m) {
    if (closed_ || in_member_) throw ProgrammingError("TarWriter: a member is still open or the writer is closed");
    if (m.size < 0) throw ProgrammingError("TarWriter: negative member size");
    if (format_ == TarFormat::Gnu) {
        // The closing NUL is part of the payload and counted in its size. A name of exactly 100
        // bytes fills the field without a NUL and needs no extension.
        if (m.linkname.size() > F_LINKNAME.len) put_special('K', m.linkname + std::string(1, '\0'));
        if (m.name.size() > F_NAME.len) put_special('L', m.name + std::string(1, '\0'));
    } else {
        PaxRecords records = m.pax;
        // A record is needed for text that is too long, not ASCII, or holds a NUL, at which a
        // reader would cut the field. It is added behind the caller's own records, so it wins over
        // one with the same key.
        auto need = [&](const char* key, std::string_view value, size_t width) {
            if (value.size() > width || !is_ascii(value) || value.find('\0') != std::string_view::npos)
                records.emplace_back(key, std::string(value));
        };
        need("path", m.name, F_NAME.len);
        need("linkpath", m.linkname, F_LINKNAME.len);
        need("uname", m.uname, F_UNAME.len);
        need("gname", m.gname, F_GNAME.len);
        auto need_number = [&](const char* key, int64_t v, Field f) {
            Block probe{};
            // Writing into a scratch block is the test whether the field can hold the number; a
            // negative mtime fails it, for example. Unlike the texts above, a number the caller
            // already gave as a record is kept, which preserves an mtime with a fraction.
            if (!put_octal(probe, f, v) && !m.pax_value(key)) records.emplace_back(key, std::to_string(v));
        };
        need_number("uid", m.uid, F_UID);
        need_number("gid", m.gid, F_GID);
        need_number("size", m.size, F_SIZE);
        need_number("mtime", m.mtime, F_MTIME);
        if (m.type == CHRTYPE || m.type == BLKTYPE) {
            // The header's fields hold 21 bits; larger numbers go where
            // other pax readers look for them.
            need_number("SCHILY.devmajor", m.devmajor, F_DEVMAJOR);
            need_number("SCHILY.devminor", m.devminor, F_DEVMINOR);
        }
        if (!records.empty()) {
            bool binary = std::any_of(records.begin(), records.end(), [](const auto& kv) {
                return !is_valid_utf8(kv.first) || !is_valid_utf8(kv.second);
            });
            std::string payload;
            // This record tells readers to take the values as raw bytes instead of UTF-8, so it
            // goes in front of the records it describes.
            if (binary) payload += pax_record("hdrcharset", "BINARY");
            for (const auto& [k, v] : records) payload += pax_record(k, v);
            put_special('x', payload);
        }
    }
    put_header(m, m.type, m.name, m.linkname, m.size);
    in_member_ = true;
    // remaining_ counts down in write_data(), while member_size_ keeps the full size from which
    // end_member() derives the padding.
    remaining_ = m.size;
    member_size_ = m.size;
}

void TarWriter::write_data(std::string_view data) {
    // Checked before anything is sent, so a call with too much data leaves the stream and the
    // count as they were.
    if (!in_member_ || static_cast<int64_t>(data.size()) > remaining_)
        throw ProgrammingError("TarWriter: more content than the member's size");
    remaining_ -= static_cast<int64_t>(data.size());
    emit(data);
}

void TarWriter::end_member() {
    if (!in_member_) throw ProgrammingError("TarWriter: no member is open");
    // The header with the size has already gone out. With less content a reader would take the
    // next header for part of this member.
    if (remaining_ != 0) throw ProgrammingError("TarWriter: less content than the member's size");
    static const char zeros[BLOCK_SIZE] = {};
    emit(std::string_view(zeros, padding_of(static_cast<uint64_t>(member_size_))));
    in_member_ = false;
}

// Ends the archive with two zero blocks and fills it with zeros to a multiple of RECORD_SIZE. A
// second call does nothing. Without this call the last bytes would stay in buf_ and not reach the
// sink.
void TarWriter::close() {
    if (closed_) return;
    if (in_member_) throw ProgrammingError("TarWriter: closed with a member still open");
    closed_ = true;
    static const char zeros[RECORD_SIZE] = {};
    emit(std::string_view(zeros, 2 * BLOCK_SIZE));
    // Computed after the end marker was emitted, because total_ must include it. The result is
    // below RECORD_SIZE, so the array of zeros is long enough.
    size_t pad = (RECORD_SIZE - total_ % RECORD_SIZE) % RECORD_SIZE;
    emit(std::string_view(zeros, pad));
    flush();
}

// ---------------------------------------------------------------- reader

TarReader::TarReader(Source source, bool ignore_zeros)
    : source_(std::move(source)), ignore_zeros_(ignore_zeros), buf_(READ_BUFFER, '\0') {}

// Gathers n bytes from the buffer and the source, going round again when the source delivers less
// than asked. A result below n means that the stream has ended. offset_ moves by the bytes
// delivered, not by those read ahead, so that errors name the place being parsed.
size_t TarReader::fill(char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (buf_pos_ < buf_len_) {
            size_t take = std::min(n - got, buf_len_ - buf_pos_);
            std::memcpy(dst + got, buf_.data() + buf_pos_, take);
            buf_pos_ += take;
            got += take;
            continue;
        }
        if (n - got >= buf_.size()) {
            // Large reads go straight to the caller's buffer.
            size_t r = source_(dst + got, n - got);
            if (r == 0) break;
            got += r;
            continue;
        }
        buf_pos_ = 0;
        buf_len_ = source_(buf_.data(), buf_.size());
        if (buf_len_ == 0) break;
    }
    offset_ += got;
    return got;
}

// The stream may end between blocks, which gives false, but not within one.
bool TarReader::read_block(char* block) {
    size_t got = fill(block, BLOCK_SIZE);
    if (got == 0) return false;
    if (got < BLOCK_SIZE) bad("stream ends inside a header", offset_);
    return true;
}

void TarReader::read_exact(char* dst, size_t n, const char* what) {
    if (fill(dst, n) != n) bad(std::string("stream ends inside ") + what, offset_);
}

// Reads and drops the bytes, since a Source offers no way to seek. A stream that ends too early is
// noticed here as well.
void TarReader::skip(uint64_t n) {
    char scratch[BLOCK_SIZE * 16];
    while (n > 0) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
        read_exact(scratch, take, "a member's content");
        n -= take;
    }
}

// Reads the content and padding of an extension header. The budget is shared by the extension
// headers in front of one member, so many small ones cannot add up past the limit, and it is
// checked before the string is allocated.
std::string TarReader::read_payload(int64_t size, size_t& budget, const char* what) {
    if (size < 0 || static_cast<uint64_t>(size) > budget) bad(std::string(what) + " too large", offset_);
    budget -= static_cast<size_t>(size);
    std::string data(static_cast<size_t>(size), '\0');
    read_exact(data.data(), data.size(), what);
    skip(padding_of(static_cast<uint64_t>(size)));
    return data;
}

std::optional<TarMember> TarReader::next() {
    if (done_) return std::nullopt;
    // Whatever the caller left unread of the previous member, and its padding, must go first, or
    // content would be parsed as a header.
    skip(static_cast<uint64_t>(remaining_) + padding_);
    remaining_ = 0;
    padding_ = 0;

    // The budget and the collected extensions are local to this call, so they apply to one member
    // and do not leak into the next.
    size_t budget = MAX_EXTENDED_HEADER;
    PaxRecords pax;
    std::optional<std::string> longname, longlink;
    bool extended = false;
    bool zeros_seen = false;
    Block b;
    while (true) {
        const uint64_t at = offset_;
        if (!read_block(b.data())) {
            if (extended) bad("stream ends after an extended header", offset_);
            done_ = true;
            // Skipped zero blocks right before the end are its marker.
            missing_end_marker_ = !zeros_seen;
            return std::nullopt;
        }
        if (all_zero(b)) {
            if (extended) bad("zero block after an extended header", at);
            zeros_seen = true;
            // One zero block is enough to end the archive; the block after it is not read. With
            // ignore_zeros_ reading goes on, so that archives joined end to end are read as one.
            if (ignore_zeros_) continue;
            done_ = true;
            return std::nullopt;
        }
        // A header after zero blocks shows that they were not the end, so they no longer count as
        // the marker.
        zeros_seen = false;
        const std::string_view sum_field = nts(b, F_CHKSUM);
        int64_t stored = parse_number(b, F_CHKSUM, at, "checksum");
        // An empty text means that the field starts with a NUL, which parse_number() could have
        // read as a number. Either way of summing is accepted.
        if (sum_field.empty() || (stored != checksum(b, false) && stored != checksum(b, true)))
            bad("header checksum mismatch", at);

        const char raw_type = b[F_TYPE.off];
        int64_t size = parse_number(b, F_SIZE, at, "size");
        if (size < 0 || size > MAX_MEMBER_SIZE) bad("member size out of range", at);

        if (raw_type == 'x' || raw_type == 'X') {
            std::string data = read_payload(size, budget, "pax header");
            parse_pax(data, pax, at);
            extended = true;
            continue;
        }
        if (raw_type == 'g') {
            // Global records: read (bounded) and not applied.
            read_payload(size, budget, "pax global header");
            // extended is not set here, so a global header may be the last thing in the stream
            // without an error.
            continue;
        }
        if (raw_type == 'L' || raw_type == 'K') {
            std::string data = read_payload(size, budget, "long name");
            size_t nul = data.find('\0');
            // The payload usually ends with a NUL, which must not become part of the name.
            if (nul != std::string::npos) data.resize(nul);
            (raw_type == 'L' ? longname : longlink) = std::move(data);
            extended = true;
            continue;
        }

        TarMember m;
        m.type = raw_type;
        const std::string_view magic(b.data() + F_MAGIC.off, F_MAGIC.len);
        // The first six bytes tell the formats apart: after "ustar" POSIX has a NUL and GNU a
        // blank. GNU headers use the prefix area for other data, so it is not read from them.
        // Prefix "a/b" and name "c" give "a/b/c".
        std::string_view prefix = magic.substr(0, 6) == POSIX_MAGIC.substr(0, 6) && magic != GNU_MAGIC
                                      ? nts(b, F_PREFIX)
                                      : std::string_view();
        m.name = std::string(nts(b, F_NAME));
        if (!prefix.empty()) m.name = std::string(prefix) + "/" + m.name;
        m.linkname = std::string(nts(b, F_LINKNAME));
        m.mode = static_cast<uint32_t>(parse_number(b, F_MODE, at, "mode") & 07777);
        m.uid = parse_number(b, F_UID, at, "uid");
        m.gid = parse_number(b, F_GID, at, "gid");
        m.mtime = parse_number(b, F_MTIME, at, "mtime");
        m.uname = std::string(nts(b, F_UNAME));
        m.gname = std::string(nts(b, F_GNAME));
        // Device numbers mean something for device members only; other
        // members' fields are often blank or left over and are not read.
        const bool device = raw_type == CHRTYPE || raw_type == BLKTYPE;
        int64_t major = device ? parse_number(b, F_DEVMAJOR, at, "devmajor") : 0;
        int64_t minor = device ? parse_number(b, F_DEVMINOR, at, "devminor") : 0;
        // Later sources win: the header field first, then the GNU long name, then the pax records
        // below.
        if (longname) m.name = std::move(*longname);
        if (longlink) m.linkname = std::move(*longlink);

        constexpr int64_t MAX_ID = 0xffffffffLL;
        // Records without a branch here, such as mtime, change no field but stay readable through
        // m.pax.
        for (const auto& [key, value] : pax) {
            if (key == "path") {
                m.name = value;
            } else if (key == "linkpath") {
                m.linkname = value;
            } else if (key == "uname") {
                m.uname = value;
            } else if (key == "gname") {
                m.gname = value;
            } else if (key == "uid") {
                m.uid = parse_pax_int(value, MAX_ID, at, key);
            } else if (key == "gid") {
                m.gid = parse_pax_int(value, MAX_ID, at, key);
            } else if (key == "size") {
                // This replaces the header's size before remaining_ is set from it. TarWriter
                // leaves 0 in the header for a pax member of 8589934592 bytes or more, so without
                // the record its content would be parsed as headers.
                size = parse_pax_int(value, MAX_MEMBER_SIZE, at, key);
            } else if (device && key == "SCHILY.devmajor") {
                major = parse_pax_int(value, MAX_ID, at, key);
            } else if (device && key == "SCHILY.devminor") {
                minor = parse_pax_int(value, MAX_ID, at, key);
            } else if (key.rfind("GNU.sparse.", 0) == 0) {
                m.sparse = true;
            }
        }
        // Numbers from pax records were bounded when parsed. This catches header fields, whose
        // base-256 form can be negative or wider than 32 bits; the narrowing casts below depend on
        // it.
        if (m.uid < 0 || m.uid > MAX_ID || m.gid < 0 || m.gid > MAX_ID) bad("owner id out of range", at);
        if (major < 0 || major > MAX_ID || minor < 0 || minor > MAX_ID) bad("device number out of range", at);
        m.devmajor = static_cast<uint32_t>(major);
        m.devminor = static_cast<uint32_t>(minor);
        m.pax = std::move(pax);
        // A NUL is the old mark of a regular file and 7 that of a contiguous file; both are
        // handled as regular.
        if (m.type == '\0' || m.type == '7') m.type = REGTYPE;
        // Old archives show a directory just by the slash at the end of its name. The test comes
        // after the overrides, so it sees the final name.
        if (m.type == REGTYPE && !m.name.empty() && m.name.back() == '/') m.type = DIRTYPE;
        if (m.type == 'S') {
            m.sparse = true;
            // Old GNU sparse members may be followed by more blocks of their
            // map (flag at byte 482 of the header, then at 504 of each).
            bool more = b[482] != '\0';
            Block ext;
            while (more) {
                // The member's size does not include these blocks. Left in the stream, they would
                // be returned as the start of the content.
                read_exact(ext.data(), BLOCK_SIZE, "a sparse map");
                more = ext[504] != '\0';
            }
        }
        m.size = size;

        // Links, devices, directories and FIFOs carry no content whatever
        // their size field says; regular and unknown members do.
        const bool has_content = m.type == REGTYPE || !(m.type >= LNKTYPE && m.type <= FIFOTYPE);
        if (!has_content) m.size = 0;
        // For a hard link whose size field says 500 this is 0, and the next call expects a header
        // right behind this one.
        remaining_ = has_content ? size : 0;
        padding_ = padding_of(static_cast<uint64_t>(remaining_));
        return m;
    }
}

// Hands out at most what is left of the current member, and 0 once it is used up; the padding is
// left for next() to skip. When the stream ends too early this throws instead of returning a short
// count.
size_t TarReader::read_data(char* buf, size_t n) {
    size_t take = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
    if (take == 0) return 0;
    read_exact(buf, take, "a member's content");
    remaining_ -= static_cast<int64_t>(take);
    return take;
}

}  // namespace vesk::tar

/*
 * Encodes SFTP requests and turns server bytes back into checked values. Outgoing, a PacketWriter
 * gathers fields through chained calls, and finish() fills in the length reserved at the front.
 * Incoming, PacketFramer cuts the stream into packets whose bodies are views into its own buffer,
 * and a decoder runs a Reader over such a body. decode_data returns a view too, so its result must
 * be used before the framer takes in more bytes; the other decoders copy what they keep. A check
 * that fails ends in malformed(), which throws ProtocolError.
 */
#include "veskstore/backends/sftpwire.h"

#include <cstring>

namespace vesk::store::sftp {

namespace {

void put_u32(std::string& s, uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    s.append(b, 4);
}

uint32_t get_u32(const char* p) {
    // Going through unsigned char keeps bytes from 0x80 up from sign-extending where char is
    // signed: 0xFF would widen to 0xFFFFFFFF and swamp the other three bytes.
    auto u = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

[[noreturn]] void malformed(const std::string& what) { throw ProtocolError("sftp: malformed reply from server: " + what); }

}  // namespace

// ---------------------------------------------------------------- PacketWriter

PacketWriter::PacketWriter(uint8_t type) {
    buf_.reserve(64);
    // Holds the place of the length, which is known only in finish().
    buf_.append(4, '\0');
    buf_.push_back(static_cast<char>(type));
}

PacketWriter& PacketWriter::u8(uint8_t v) {
    buf_.push_back(static_cast<char>(v));
    return *this;
}

PacketWriter& PacketWriter::u32(uint32_t v) {
    put_u32(buf_, v);
    return *this;
}

PacketWriter& PacketWriter::u64(uint64_t v) {
    put_u32(buf_, static_cast<uint32_t>(v >> 32));
    put_u32(buf_, static_cast<uint32_t>(v));
    return *this;
}

PacketWriter& PacketWriter::str(std::string_view s) {
    put_u32(buf_, static_cast<uint32_t>(s.size()));
    buf_.append(s);
    return *this;
}

PacketWriter& PacketWriter::attrs(std::optional<uint32_t> permissions) {
    if (!permissions) return u32(0);
    return u32(ATTR_PERMISSIONS).u32(*permissions);
}

std::string PacketWriter::finish(size_t trailing) {
    // The length counts everything after itself. With 25 bytes buffered and trailing = 100, the
    // string header makes 29, so the length is 29 - 4 + 100 = 125, although only 29 bytes are
    // returned.
    if (trailing) put_u32(buf_, static_cast<uint32_t>(trailing));
    uint32_t len = static_cast<uint32_t>(buf_.size() - 4 + trailing);
    buf_[0] = static_cast<char>(len >> 24);
    buf_[1] = static_cast<char>(len >> 16);
    buf_[2] = static_cast<char>(len >> 8);
    buf_[3] = static_cast<char>(len);
    // The buffer is moved out, so a writer makes one packet only.
    return std::move(buf_);
}

// ---------------------------------------------------------------- Reader

uint8_t Reader::u8() {
    if (left() < 1) malformed("truncated field");
    return static_cast<uint8_t>(buf_[pos_++]);
}

uint32_t Reader::u32() {
    if (left() < 4) malformed("truncated field");
    uint32_t v = get_u32(buf_.data() + pos_);
    pos_ += 4;
    return v;
}

uint64_t Reader::u64() {
    // A statement of its own, because the operands of | may be evaluated in either order and the
    // high half must be read first.
    uint64_t hi = u32();
    return (hi << 32) | u32();
}

std::string_view Reader::str(size_t limit) {
    uint32_t n = u32();
    if (n > left() || n > limit) malformed("string length " + std::to_string(n) + " out of bounds");
    std::string_view s = buf_.substr(pos_, n);
    pos_ += n;
    return s;
}

Attrs Reader::attrs() {
    Attrs a;
    // Fields are present only when their flag is set, and in this fixed order. Unwanted ones are
    // still read, since skipping one would shift all that follows, including the next entry of a
    // NAME reply.
    a.flags = u32();
    if (a.flags & ATTR_SIZE) a.size = u64();
    if (a.flags & ATTR_UIDGID) (void)u64();
    if (a.flags & ATTR_PERMISSIONS) a.permissions = u32();
    if (a.flags & ATTR_ACMODTIME) {
        (void)u32();  // atime
        a.mtime = u32();
    }
    if (a.flags & ATTR_EXTENDED) {
        uint32_t count = u32();
        // Each pair takes at least its two length fields.
        if (count > left() / 8) malformed("extended attribute count out of bounds");
        for (uint32_t i = 0; i < count; ++i) {
            (void)str();
            (void)str();
        }
    }
    return a;
}

void Reader::expect_end(const char* what) const {
    if (left() != 0) malformed(std::string("trailing bytes in ") + what);
}

// ---------------------------------------------------------------- PacketFramer

char* PacketFramer::prepare(size_t n) {
    // buf_.size() is the room and end_ the fill mark. With size 100, begin_ 60, end_ 90 and n =
    // 40, only 10 bytes are free, so the 30 unread ones slide to the front and 70 are free without
    // growing. Sliding or growing invalidates earlier packet bodies.
    if (begin_ == end_) begin_ = end_ = 0;
    if (buf_.size() - end_ < n) {
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buf_.size() - end_ < n) buf_.resize(end_ + n);
    }
    return buf_.data() + end_;
}

void PacketFramer::feed(std::string_view bytes) {
    std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
}

std::optional<Packet> PacketFramer::next() {
    size_t avail = end_ - begin_;
    if (avail < 4) return std::nullopt;
    const char* p = buf_.data() + begin_;
    uint32_t len = get_u32(p);
    // Checked as soon as the length is in, before its body is waited for. Refusing 0 also keeps
    // len - 1 below from wrapping around.
    if (len == 0 || len > max_packet_) malformed("packet length " + std::to_string(len) + " out of bounds");
    // begin_ has not moved, so the next call parses the same header again once more bytes are in.
    if (avail - 4 < len) return std::nullopt;
    Packet pk;
    pk.type = static_cast<uint8_t>(p[4]);
    std::string_view rest(p + 5, len - 1);
    if (pk.type != FXP_VERSION) {
        if (rest.size() < 4) malformed("packet too short for its id");
        pk.id = get_u32(rest.data());
        rest.remove_prefix(4);
    }
    pk.body = rest;
    begin_ += 4 + len;
    return pk;
}

// ---------------------------------------------------------------- decoders

bool Version::has_extension(std::string_view name) const {
    for (const auto& [n, d] : extensions)
        if (n == name) return true;
    return false;
}

Version decode_version(std::string_view body) {
    Reader r(body);
    Version v;
    v.version = r.u32();
    while (r.left() > 0) {
        std::string_view name = r.str(4096);
        std::string_view data = r.str(4096);
        // Pairs beyond 256 are still parsed and checked, but dropped, which bounds the list.
        if (v.extensions.size() < 256) v.extensions.emplace_back(name, data);
    }
    return v;
}

Status decode_status(std::string_view body) {
    Reader r(body);
    Status s;
    s.code = r.u32();
    // Servers of the oldest versions send neither message nor language tag.
    if (r.left() > 0) {
        // Message and language tag come together: a message without a tag fails in the second
        // read.
        s.message = std::string(r.str(4096));
        (void)r.str(256);
    }
    r.expect_end("STATUS");
    return s;
}

std::string decode_handle(std::string_view body) {
    Reader r(body);
    std::string_view h = r.str(MAX_HANDLE);
    r.expect_end("HANDLE");
    return std::string(h);
}

std::string_view decode_data(std::string_view body, size_t max_len) {
    Reader r(body);
    std::string_view d = r.str();
    r.expect_end("DATA");
    // Only too much data is an error; a shorter reply is returned as it is.
    if (d.size() > max_len)
        malformed("DATA of " + std::to_string(d.size()) + " bytes for a read of " + std::to_string(max_len));
    return d;
}

std::vector<NameEntry> decode_names(std::string_view body) {
    Reader r(body);
    uint32_t count = r.u32();
    // An entry is at least two string lengths and the attribute flags.
    if (count > r.left() / 12) malformed("NAME count " + std::to_string(count) + " out of bounds");
    std::vector<NameEntry> out;
    // The count is bounded by now: a full 1 MiB packet leaves 1048567 bytes here, so at most 87380
    // entries are reserved.
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        e.filename = std::string(r.str(4096));
        (void)r.str();  // the long name, for people
        e.attrs = r.attrs();
        out.push_back(std::move(e));
    }
    r.expect_end("NAME");
    return out;
}

Attrs decode_attrs(std::string_view body) {
    Reader r(body);
    Attrs a = r.attrs();
    r.expect_end("ATTRS");
    return a;
}

Limits decode_limits(std::string_view body) {
    Reader r(body);
    Limits l;
    // Values are passed on as sent, 0 and huge ones included, so the caller has to bound them.
    l.max_packet = r.u64();
    l.max_read = r.u64();
    l.max_write = r.u64();
    l.max_open_handles = r.u64();
    r.expect_end("limits reply");
    return l;
}

std::string_view status_text(uint32_t code) {
    switch (code) {
        case FX_OK: return "Success";
        case FX_EOF: return "End of file";
        case FX_NO_SUCH_FILE: return "No such file";
        case FX_PERMISSION_DENIED: return "Permission denied";
        case FX_FAILURE: return "Failure";
        case FX_BAD_MESSAGE: return "Bad message";
        case FX_NO_CONNECTION: return "No connection";
        case FX_CONNECTION_LOST: return "Connection lost";
        case FX_OP_UNSUPPORTED: return "Operation unsupported";
        default: return "Unknown status";
    }
}

}  // namespace vesk::store::sftp

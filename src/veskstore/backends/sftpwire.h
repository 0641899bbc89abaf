// The SFTP version 3 wire format, as far as the SFTP back end speaks it:
// packet framing, request encoding and the decoding of server replies.
//
// Every packet is a 4-byte big-endian length, a type byte and a body; every
// reply but VERSION carries the id of its request right after the type.
// Replies come from the server, so they are outside bytes: the framer refuses
// a length above MAX_PACKET before buffering anything, every string and count
// is checked against the bytes that remain, a handle is at most MAX_HANDLE
// bytes, and any reply that does not parse exactly (short, long, wrong type)
// is a ProtocolError. Nothing here allocates more than the packet it reads.
//
// No I/O: the client (sftpclient.h) moves the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veskstore/backend.h"

namespace vesk::store::sftp {

// Packet types.
enum : uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_FSTAT = 8,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_MKDIR = 14,
    FXP_RMDIR = 15,
    FXP_STAT = 17,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
    FXP_EXTENDED = 200,
    FXP_EXTENDED_REPLY = 201,
};

// Status codes.
enum : uint32_t {
    FX_OK = 0,
    FX_EOF = 1,
    FX_NO_SUCH_FILE = 2,
    FX_PERMISSION_DENIED = 3,
    FX_FAILURE = 4,
    FX_BAD_MESSAGE = 5,
    FX_NO_CONNECTION = 6,
    FX_CONNECTION_LOST = 7,
    FX_OP_UNSUPPORTED = 8,
};

// Open flags.
enum : uint32_t {
    FXF_READ = 0x01,
    FXF_WRITE = 0x02,
    FXF_CREAT = 0x08,
    FXF_TRUNC = 0x10,
    FXF_EXCL = 0x20,
};

// Attribute flags.
enum : uint32_t {
    ATTR_SIZE = 0x01,
    ATTR_UIDGID = 0x02,
    ATTR_PERMISSIONS = 0x04,
    ATTR_ACMODTIME = 0x08,
    ATTR_EXTENDED = 0x80000000u,
};

inline constexpr uint32_t PROTOCOL_VERSION = 3;
// The longest packet we accept (length field value): the largest the
// OpenSSH server sends is 256 KiB; a server announcing bigger limits is held
// to this.
inline constexpr size_t MAX_PACKET = 1u << 20;
// Handles are at most 256 bytes by the protocol.
inline constexpr size_t MAX_HANDLE = 256;

// A reply that breaks the protocol. The connection cannot be trusted after
// it: the client closes it.
class ProtocolError : public BackendError {
public:
    using BackendError::BackendError;
};

struct Attrs {
    uint32_t flags = 0;
    uint64_t size = 0;
    uint32_t permissions = 0;
    uint32_t mtime = 0;  // seconds since the epoch
    bool has_size() const { return flags & ATTR_SIZE; }
    bool has_mtime() const { return flags & ATTR_ACMODTIME; }
    bool has_type() const { return flags & ATTR_PERMISSIONS; }
    bool is_dir() const { return has_type() && (permissions & 0170000) == 0040000; }
    bool is_link() const { return has_type() && (permissions & 0170000) == 0120000; }
    bool is_regular() const { return has_type() && (permissions & 0170000) == 0100000; }
};

// ---------------------------------------------------------------- requests

// Builds one request packet: the length is filled in by finish().
class PacketWriter {
public:
    explicit PacketWriter(uint8_t type);
    PacketWriter& u8(uint8_t v);
    PacketWriter& u32(uint32_t v);
    PacketWriter& u64(uint64_t v);
    PacketWriter& str(std::string_view s);
    // Attributes with only the permission bits (or none).
    PacketWriter& attrs(std::optional<uint32_t> permissions);
    // The whole packet. With `trailing` (a WRITE's data, sent separately to
    // avoid copying it), the length covers those bytes and the string header
    // for them is the end of the packet.
    std::string finish(size_t trailing = 0);

private:
    std::string buf_;
};

// ---------------------------------------------------------------- replies

// Reads the fields of one reply body, each checked against the bytes left.
class Reader {
public:
    explicit Reader(std::string_view body) : buf_(body) {}
    uint8_t u8();
    uint32_t u32();
    uint64_t u64();
    // A string of at most `limit` bytes (and at most what is left).
    std::string_view str(size_t limit = MAX_PACKET);
    Attrs attrs();
    size_t left() const { return buf_.size() - pos_; }
    // ProtocolError unless every byte was read.
    void expect_end(const char* what) const;

private:
    std::string_view buf_;
    size_t pos_ = 0;
};

// A reply packet without its length: type, id (0 for VERSION) and the rest.
struct Packet {
    uint8_t type = 0;
    uint32_t id = 0;
    std::string_view body;  // after the id (after the type for VERSION)
};

// Splits a byte stream into packets. feed() appends what was read; next()
// gives the following complete packet (valid until the next feed or next),
// nothing while one is incomplete, and ProtocolError for a length of 0, a
// length above `max_packet` or a reply too short for its id.
class PacketFramer {
public:
    explicit PacketFramer(size_t max_packet = MAX_PACKET) : max_packet_(max_packet) {}
    // Room for at least `n` more bytes; write there, then commit(n).
    char* prepare(size_t n);
    void commit(size_t n) { end_ += n; }
    void feed(std::string_view bytes);
    std::optional<Packet> next();

private:
    size_t max_packet_;
    std::vector<char> buf_;
    size_t begin_ = 0, end_ = 0;
};

struct Status {
    uint32_t code = FX_OK;
    std::string message;
};

struct Version {
    uint32_t version = 0;
    std::vector<std::pair<std::string, std::string>> extensions;
    bool has_extension(std::string_view name) const;
};

struct NameEntry {
    std::string filename;
    Attrs attrs;
};

// The limits@openssh.com reply (0: no limit given).
struct Limits {
    uint64_t max_packet = 0, max_read = 0, max_write = 0, max_open_handles = 0;
};

// Body decoders; each fails with ProtocolError on anything malformed.
Version decode_version(std::string_view body);
Status decode_status(std::string_view body);
std::string decode_handle(std::string_view body);
// The data of a DATA reply, at most `max_len` bytes.
std::string_view decode_data(std::string_view body, size_t max_len);
std::vector<NameEntry> decode_names(std::string_view body);
Attrs decode_attrs(std::string_view body);
Limits decode_limits(std::string_view body);

// The text of a status code ("No such file", ...).
std::string_view status_text(uint32_t code);

}  // namespace vesk::store::sftp

// The one MessagePack module of the program. Every structure that is stored or
// sent (object metadata, item streams, archive metadata, manifests, key blobs,
// the files cache, the remote protocol) is packed and unpacked here, with fixed
// rules that callers cannot vary:
//
// - byte strings are packed in the bin family, text in the str family; text is
//   a std::string of raw bytes (UTF-8, with undecodable bytes kept as they are),
//   so a name that is not valid UTF-8 is packed as its very bytes and comes back
//   as the same bytes;
// - integers take their smallest form, floats are always 64-bit doubles;
// - map keys may be of any type; maps keep the order in which their entries
//   were packed or read;
// - the timestamp extension (type -1) is packed in its smallest form and read
//   to a Timestamp; other extension types read to an Ext (type, data).
//
// Untrusted input is bounded: every read checks sizes against the bytes that
// are present, nesting is limited, a value is built only once it is complete,
// and malformed data becomes UnpackException, never a crash or an unbounded
// allocation. A streaming unpacker refuses an object as soon as its headers
// show that it cannot fit the buffer limit (every value an open container
// still owes takes at least one byte), without waiting for the rest.
//
// A dynamic Value costs tens of bytes per element, whatever the element's
// packed size: readers of a peer's messages decode them with a Reader into
// the shapes they expect (read_fields picks a map's known keys), so that
// what they hold stays proportional to what they were sent.
//
// Maps read from outside reject a repeated key (no "first" or "last" wins, so
// two readers can never disagree about what a record holds). Keys of any type
// are accepted in plain maps; with `stable_maps` (the manifest, archive and key
// unpackers) every key of a map must be text, or every key bytes, and the
// entries come out in ascending key order.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/helpers/errors.h"

namespace vesk::msgpack {

// ---------------------------------------------------------------- exceptions

// Any failure while packing (a value too large for the format, an unknown
// type). Not an Error: callers decide what it means.
class PackException : public PlainException {
public:
    PackException() = default;
    explicit PackException(std::string detail);
    // "Exception during msgpack packing."
    static std::string_view description();
    // The underlying failure.
    const std::string& detail() const { return detail_; }
    const char* what() const noexcept override { return text_.c_str(); }
    std::string wire_class() const override { return "PackException"; }

private:
    std::string detail_, text_;
};

// Any failure while unpacking: malformed data, a limit exceeded, too deep a
// nesting, trailing data after the object in unpackb, a value of the wrong
// type where a record expects another. Not an Error: callers decide whether it
// means a corrupt cache file, a corrupt object or a protocol violation.
class UnpackException : public PlainException {
public:
    UnpackException() = default;
    explicit UnpackException(std::string detail);
    // "Exception during msgpack unpacking."
    static std::string_view description();
    const std::string& detail() const { return detail_; }
    const char* what() const noexcept override { return text_.c_str(); }
    std::string wire_class() const override { return "UnpackException"; }
    // Bytes that do not decode are damaged bytes, whatever they were meant
    // to be.
    bool means_damage() const override { return true; }

private:
    std::string detail_, text_;
};

// Feeding a streaming unpacker more unconsumed data than its buffer limit.
// Deliberately not an UnpackException: the data was refused, nothing was read.
class BufferFull : public PlainException {
public:
    const char* what() const noexcept override { return "BufferFull"; }
};

// ---------------------------------------------------------------- values

// Seconds since the epoch and a nanosecond part 0..999999999 (also for
// negative times: -1 ns is seconds -1, nanoseconds 999999999).
struct Timestamp {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    auto operator<=>(const Timestamp&) const = default;
};

// A value of an extension type other than the timestamp.
struct Ext {
    int8_t type = 0;
    std::string data;
    bool operator==(const Ext&) const = default;
};

// integer nanoseconds <-> Timestamp. timestamp_to_int throws UnpackException
// when the result does not fit into 64 bits (the timestamp came from outside).
Timestamp int_to_timestamp(int64_t ns);
int64_t timestamp_to_int(const Timestamp& ts);

class Value;
using Array = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;  // entries in order, any key type

// A dynamic MessagePack value. Integers that fit into int64 are Int, only
// larger ones UInt, so equal numbers are always equal values. Accessors of the
// wrong type throw UnpackException (the value came from outside and is not
// what the reader expected).
class Value {
public:
    enum class Type : uint8_t { Nil, Bool, Int, UInt, Float, Str, Bin, Array, Map, Ext, Timestamp };
    // "nil", "bool", "int", "float", "str", "bin", "array", "map", "ext", "timestamp".
    static std::string_view type_name(Type t);

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t{i}) {}
    Value(long i) : v_(int64_t{i}) {}
    Value(long long i) : v_(int64_t{i}) {}
    Value(unsigned i) : v_(int64_t{i}) {}
    Value(unsigned long u) { set_unsigned(u); }
    Value(unsigned long long u) { set_unsigned(u); }
    Value(double d) : v_(d) {}
    // Text or bytes? Say which with str() or bin(); a pointer would become a bool.
    Value(const char*) = delete;
    Value(const Timestamp& ts) : v_(ts) {}
    Value(Ext e) : v_(std::move(e)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Map m) : v_(std::move(m)) {}
    // Text and bytes are both std::string; say which one.
    static Value str(std::string_view s) { return Value(StrTag{}, std::string(s)); }
    static Value str(std::string&& s) { return Value(StrTag{}, std::move(s)); }
    static Value str(const char* s) { return str(std::string_view(s)); }
    static Value bin(std::string_view s) { return Value(BinTag{}, std::string(s)); }
    static Value bin(std::string&& s) { return Value(BinTag{}, std::move(s)); }
    static Value bin(const char* s) { return bin(std::string_view(s)); }
    static Value array(std::initializer_list<Value> items) { return Value(Array(items)); }
    static Value map(std::initializer_list<std::pair<Value, Value>> entries) { return Value(Map(entries)); }
    // A map with text keys, in the given order.
    static Value dict(std::initializer_list<std::pair<std::string_view, Value>> entries);

    Type type() const { return static_cast<Type>(v_.index()); }
    // "nil", "bool", "int", "float", "str", "bin", "array", "map", "ext", "timestamp".
    std::string_view type_name() const;
    bool is_nil() const { return type() == Type::Nil; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_int() const { return type() == Type::Int || type() == Type::UInt; }
    bool is_float() const { return type() == Type::Float; }
    bool is_str() const { return type() == Type::Str; }
    bool is_bin() const { return type() == Type::Bin; }
    bool is_bytes_or_str() const { return is_str() || is_bin(); }
    bool is_array() const { return type() == Type::Array; }
    bool is_map() const { return type() == Type::Map; }
    bool is_ext() const { return type() == Type::Ext; }
    bool is_timestamp() const { return type() == Type::Timestamp; }

    bool as_bool() const;
    // Int, or UInt that fits; otherwise UnpackException.
    int64_t as_int() const;
    // Non-negative integer; otherwise UnpackException.
    uint64_t as_uint() const;
    // Float only; as_number() takes integers too.
    double as_double() const;
    double as_number() const;
    // Str only / Bin only / either (the raw bytes: old data packed text and
    // bytes alike in the str family).
    const std::string& as_str() const;
    const std::string& as_bin() const;
    const std::string& as_bytes() const;
    // Str or Bin: moves the bytes out, leaving the value's bytes empty.
    std::string take_bytes();
    const Array& as_array() const;
    Array& as_array();
    const Map& as_map() const;
    Map& as_map();
    const Ext& as_ext() const;
    const Timestamp& as_timestamp() const;

    // Map look-up by a text key (a str key); nullptr when absent or not a map.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    const Value* find(const char* key) const { return find(std::string_view(key)); }
    Value* find(const char* key) { return find(std::string_view(key)); }
    // Map look-up by a key of any type.
    const Value* find(const Value& key) const;

    bool operator==(const Value& other) const;

private:
    struct StrTag {};
    struct BinTag {};
    struct Str {
        std::string s;
        bool operator==(const Str&) const = default;
    };
    struct Bin {
        std::string s;
        bool operator==(const Bin&) const = default;
    };
    Value(StrTag, std::string s) : v_(Str{std::move(s)}) {}
    Value(BinTag, std::string s) : v_(Bin{std::move(s)}) {}
    template <class U>
    void set_unsigned(U u) {
        if (u <= static_cast<U>(INT64_MAX))
            v_ = static_cast<int64_t>(u);
        else
            v_ = static_cast<uint64_t>(u);
    }
    [[noreturn]] void wrong_type(std::string_view wanted) const;

    // Order matches Type.
    std::variant<std::monostate, bool, int64_t, uint64_t, double, Str, Bin, Array, Map, Ext, Timestamp> v_;
};

// Orders map keys the way sorted maps store them: text by code point (undecodable
// bytes as their surrogate escapes), bytes bytewise.
bool text_key_less(std::string_view a, std::string_view b);

// ---------------------------------------------------------------- packing

// Appends MessagePack to a byte buffer that is reused across objects: the hot
// path (item streams) packs typed records straight into it, field by field,
// without building dynamic values. Every integer takes its smallest form.
// Lengths beyond 2^32-1 throw PackException.
class Packer {
public:
    Packer() = default;
    explicit Packer(size_t reserve) { buf_.reserve(reserve); }

    Packer& pack_nil();
    Packer& pack_bool(bool b);
    Packer& pack_int(int64_t i);
    Packer& pack_uint(uint64_t u);
    Packer& pack_double(double d);
    // Text: the raw bytes as they are (surrogate-escaped names stay their bytes).
    Packer& pack_str(std::string_view s);
    Packer& pack_bin(std::string_view b);
    Packer& pack_bin(std::span<const uint8_t> b);
    // Only the header of a bin value of n bytes; the caller appends the n
    // bytes itself (where they go out without passing through this buffer).
    Packer& pack_bin_header(size_t n);
    Packer& pack_array_header(size_t n);
    Packer& pack_map_header(size_t n);
    Packer& pack_ext(int8_t type, std::string_view data);
    Packer& pack_timestamp(const Timestamp& ts);
    Packer& pack(const Value& v);
    // Appends bytes that already are packed MessagePack.
    Packer& pack_raw(std::string_view packed);

    const std::string& buffer() const { return buf_; }
    std::string& buffer() { return buf_; }
    size_t size() const { return buf_.size(); }
    void clear() { buf_.clear(); }
    // The packed bytes; the packer is empty afterwards.
    std::string take() { return std::exchange(buf_, std::string()); }

private:
    void put_len(uint8_t fix_base, size_t fix_max, uint8_t c8, uint8_t c16, uint8_t c32, size_t n);
    std::string buf_;
};

std::string packb(const Value& v);

// ---------------------------------------------------------------- reading

inline constexpr size_t LIBRARY_MAX_BUFFER_SIZE = 2147483647;  // 2^31 - 1
inline constexpr size_t MAX_NESTING = 1024;

struct UnpackOptions {
    // Upper bound of buffered, unconsumed data of a streaming unpacker, and of
    // every single string, array or extension value (maps: half as many
    // entries). 0 means LIBRARY_MAX_BUFFER_SIZE.
    size_t max_buffer_size = 0;
    // Maps come out sorted by key; their keys must be all text or all bytes.
    bool stable_maps = false;
    size_t max_depth = MAX_NESTING;
    // Every object of the stream must be a map: anything else is refused at
    // its first byte, before the rest of it arrives.
    bool maps_only = false;
};

// A bounds-checked cursor over packed bytes, for typed records that decode
// their known keys straight from the bytes. Every read throws UnpackException
// when the data ends early or holds another type than asked for. Array and map
// headers are checked against the bytes left (every element takes at least
// one byte), so a header can never make a caller allocate more than the input
// can fill.
class Reader {
public:
    explicit Reader(std::string_view data, size_t max_value_size = 0, size_t max_depth = MAX_NESTING);

    bool at_end() const { return pos_ == data_.size(); }
    size_t position() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }
    // The type family of the next value (Int for every integer form).
    Value::Type peek_type() const;

    // Consumes a nil and returns true when the next value is nil.
    bool try_nil();
    bool read_bool();
    int64_t read_int();
    uint64_t read_uint();
    // A double (a 32-bit float from elsewhere is widened).
    double read_double();
    std::string_view read_str();
    std::string_view read_bin();
    // A str or a bin value: its raw bytes. is_bin (when given) says which.
    std::string_view read_bytes(bool* is_bin = nullptr);
    uint32_t read_array_header();
    uint32_t read_map_header();
    Timestamp read_timestamp();
    // Any value, built as a dynamic value.
    Value read_value(bool stable_maps = false);
    // Skips one value of any type.
    void skip();
    // The packed bytes of the next value.
    std::string_view read_raw();
    // Reads a map, keeping the values of the entries whose text keys are in
    // `names`: found[i] becomes the packed bytes of the value of names[i],
    // empty when the map has no such key. Entries with other keys (of any
    // type) are skipped unread. A kept key that comes twice is
    // UnpackException (no "first" or "last" wins); with `text_keys` so is a
    // key that is not text. Returns the number of entries.
    uint32_t read_fields(std::span<const std::string_view> names, std::span<std::string_view> found,
                         bool text_keys = false);

private:
    uint8_t byte();
    uint64_t be(size_t n);
    std::string_view take(size_t n);
    size_t checked_len(uint64_t n, size_t per_element) const;
    void ext_header(uint8_t code, int8_t& type, size_t& len);
    Value read_value_at(bool stable_maps, size_t depth);
    void skip_at(size_t depth);
    [[noreturn]] void wrong(std::string_view wanted) const;

    std::string_view data_;
    size_t pos_ = 0;
    size_t max_value_;
    size_t max_depth_;
};

// The one object in data. Trailing bytes, incomplete data and every limit are
// UnpackException.
Value unpackb(std::string_view data, const UnpackOptions& opts = {});
inline Value unpackb(std::span<const uint8_t> data, const UnpackOptions& opts = {}) {
    return unpackb(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), opts);
}

// A streaming unpacker: feed bytes as they arrive, take complete objects one by
// one. next() gives std::nullopt while the buffered data ends inside an object
// ("need more data"), and throws UnpackException for malformed data (after
// which the unpacker stays at the bad position). An object may be split across
// feeds and one feed may hold many objects; work is not repeated when an
// object arrives in many small pieces.
class Unpacker {
public:
    explicit Unpacker(const UnpackOptions& opts = {});

    // Appends data; BufferFull (and nothing appended) when the unconsumed data
    // would exceed the buffer limit.
    void feed(std::string_view data);
    void feed(std::span<const uint8_t> data) {
        feed(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    std::optional<Value> next();
    // The packed bytes of the next complete object, valid until the next call
    // of feed, next or next_raw; decode them with a Reader or a record's
    // unpack. Checked for well-formedness and limits like next().
    std::optional<std::string_view> next_raw();

    // Bytes fed but not yet consumed.
    size_t buffered() const { return buf_.size() - start_; }
    const UnpackOptions& options() const { return opts_; }
    size_t max_buffer_size() const { return max_buffer_; }

private:
    bool scan();  // true when a complete object starts at start_
    bool scan_on();

    UnpackOptions opts_;
    size_t max_buffer_;
    std::string buf_;
    size_t start_ = 0;     // first unconsumed byte
    size_t scan_pos_ = 0;  // how far the current object has been checked
    std::vector<uint64_t> pending_;  // values still owed by open containers
    uint64_t owed_ = 0;  // the sum of pending_
    size_t need_ = 0;  // bytes the current scan needs before it can go on
    bool ready_ = false;  // a complete object spans start_ .. scan_pos_
};

// The bounded unpackers by kind: "server" (the repository server reading its
// client: limited_buffer_size(), so the largest put fits), "client" (the
// remote protocol's client reading its server: the same bound, so the
// largest reply, one object, fits), both taking maps only (every message of
// the protocol is one), "manifest", "archive" and "key"
// (limited_buffer_size(), maps sorted). Any other kind is ValueError.
UnpackOptions limited_options(std::string_view kind);
Unpacker get_limited_unpacker(std::string_view kind);
// The buffer limit of the manifest, archive and key unpackers:
// 3 * max(BUFSIZE, MAX_OBJECT_SIZE).
size_t limited_buffer_size();

// ---------------------------------------------------------------- library

// The MessagePack library's version, dotted ("4.1.3").
std::string version();
// Whether the library in use is accepted: true when VESK_MSGPACK_VERSION_CHECK
// (trimmed, lower-cased) is "no"; false for a known-bad version; otherwise
// whether the version lies in the validated window.
bool is_supported_msgpack();
// The window itself, both ends included (for the check above and its tests).
bool is_supported_version(int major, int minor, int patch);
// Always false: the packer and unpacker are native code.
bool is_slow_msgpack();

}  // namespace vesk::msgpack

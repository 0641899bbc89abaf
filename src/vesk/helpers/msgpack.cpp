/*
 * Encodes and decodes MessagePack data held in memory. A Packer appends packed values to a buffer,
 * and a Value tree goes through it by recursion. A Reader walks a complete piece of data with one
 * position, handing out views into that data or building Values. An Unpacker takes data in pieces:
 * feed appends to its buffer, a resumable scan finds where the next object ends, and next or
 * next_raw consumes that object. Sizes, container counts and nesting depth are checked against
 * limits before memory is set aside for them. Bad input is reported as UnpackException, unpackable
 * values as PackException.
 */
#include "vesk/helpers/msgpack.h"

#include <msgpack/version_master.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <tuple>

#include "vesk/constants.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

namespace vesk::msgpack {

// ---------------------------------------------------------------- exceptions

PackException::PackException(std::string detail) : detail_(std::move(detail)) {
    // The fixed sentence comes first and the detail follows after one blank; an empty detail
    // leaves no trailing blank.
    text_ = std::string(description());
    if (!detail_.empty()) text_ += " " + detail_;
}
std::string_view PackException::description() { return "Exception during msgpack packing."; }

UnpackException::UnpackException(std::string detail) : detail_(std::move(detail)) {
    text_ = std::string(description());
    if (!detail_.empty()) text_ += " " + detail_;
}
std::string_view UnpackException::description() { return "Exception during msgpack unpacking."; }

// ---------------------------------------------------------------- timestamps

Timestamp int_to_timestamp(int64_t ns) {
    // Floor division, so the nanosecond part is never negative.
    int64_t s = ns / 1000000000;
    // The remainder takes the sign of ns, so a time before the epoch needs the correction below.
    // For ns = -1 the division gives s = 0 and rem = -1, which become s = -1 and rem = 999999999.
    int64_t rem = ns % 1000000000;
    if (rem < 0) {
        rem += 1000000000;
        s -= 1;
    }
    return Timestamp{s, static_cast<uint32_t>(rem)};
}

int64_t timestamp_to_int(const Timestamp& ts) {
    // The product is formed in 128 bits because seconds may be any int64_t, and multiplying by
    // 1000000000 could overflow 64 bits before the range check had a chance to run.
    __int128 v = static_cast<__int128>(ts.seconds) * 1000000000 + ts.nanoseconds;
    if (v > INT64_MAX || v < INT64_MIN) throw UnpackException("timestamp out of the range of integer nanoseconds");
    return static_cast<int64_t>(v);
}

// ---------------------------------------------------------------- Value

Value Value::dict(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    // Entries keep the order they are given in and keys are stored as text. Repeated keys are not
    // looked for here.
    Map m;
    m.reserve(entries.size());
    for (const auto& [k, v] : entries) m.emplace_back(Value::str(k), v);
    return Value(std::move(m));
}

std::string_view Value::type_name() const { return type_name(type()); }

std::string_view Value::type_name(Type t) {
    switch (t) {
        case Type::Nil: return "nil";
        case Type::Bool: return "bool";
        case Type::Int:
        case Type::UInt: return "int";
        case Type::Float: return "float";
        case Type::Str: return "str";
        case Type::Bin: return "bin";
        case Type::Array: return "array";
        case Type::Map: return "map";
        case Type::Ext: return "ext";
        case Type::Timestamp: return "timestamp";
    }
    // Reached only for a value outside the enumerators; a text is returned rather than an
    // exception because wrong_type calls this while it builds its own message.
    return "?";
}

// Every accessor below ends here when the stored alternative does not fit, so they need no return
// after the call: this one always throws.
void Value::wrong_type(std::string_view wanted) const {
    throw UnpackException("expected " + std::string(wanted) + ", got " + std::string(type_name()));
}

bool Value::as_bool() const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    wrong_type("bool");
}
// An integer that is not held as int64_t gets its own message, so that callers can tell a number
// that is too large from a value that is no integer at all.
int64_t Value::as_int() const {
    if (auto p = std::get_if<int64_t>(&v_)) return *p;
    if (is_int()) throw UnpackException("integer out of range");
    wrong_type("int");
}
// Accepts both integer alternatives: an int64_t as long as it is not negative, and a uint64_t over
// its whole range.
uint64_t Value::as_uint() const {
    if (auto p = std::get_if<int64_t>(&v_)) {
        if (*p < 0) throw UnpackException("negative integer where a non-negative one is expected");
        return static_cast<uint64_t>(*p);
    }
    if (auto p = std::get_if<uint64_t>(&v_)) return *p;
    wrong_type("int");
}
double Value::as_double() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    wrong_type("float");
}
// Unlike as_double, this converts integers as well. Integers beyond 2^53 may be rounded, since a
// double has 53 bits of precision.
double Value::as_number() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    if (auto p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
    if (auto p = std::get_if<uint64_t>(&v_)) return static_cast<double>(*p);
    wrong_type("number");
}
const std::string& Value::as_str() const {
    if (auto p = std::get_if<Str>(&v_)) return p->s;
    wrong_type("str");
}
const std::string& Value::as_bin() const {
    if (auto p = std::get_if<Bin>(&v_)) return p->s;
    wrong_type("bin");
}
// Treats text and binary alike, for callers to whom the wire type of a byte string does not
// matter.
const std::string& Value::as_bytes() const {
    if (auto p = std::get_if<Bin>(&v_)) return p->s;
    if (auto p = std::get_if<Str>(&v_)) return p->s;
    wrong_type("bin or str");
}
// Moves the string out, so the Value keeps its type but its content must not be relied on
// afterwards.
std::string Value::take_bytes() {
    if (auto p = std::get_if<Bin>(&v_)) return std::move(p->s);
    if (auto p = std::get_if<Str>(&v_)) return std::move(p->s);
    wrong_type("bin or str");
}
const Array& Value::as_array() const {
    if (auto p = std::get_if<Array>(&v_)) return *p;
    wrong_type("array");
}
Array& Value::as_array() {
    if (auto p = std::get_if<Array>(&v_)) return *p;
    wrong_type("array");
}
const Map& Value::as_map() const {
    if (auto p = std::get_if<Map>(&v_)) return *p;
    wrong_type("map");
}
Map& Value::as_map() {
    if (auto p = std::get_if<Map>(&v_)) return *p;
    wrong_type("map");
}
const Ext& Value::as_ext() const {
    if (auto p = std::get_if<Ext>(&v_)) return *p;
    wrong_type("ext");
}
const Timestamp& Value::as_timestamp() const {
    if (auto p = std::get_if<Timestamp>(&v_)) return *p;
    wrong_type("timestamp");
}

// Linear search that returns the first match, or nullptr both when the key is absent and when this
// value is not a map. Only text keys can match: a binary key with the same bytes is passed over.
const Value* Value::find(std::string_view key) const {
    auto m = std::get_if<Map>(&v_);
    if (!m) return nullptr;
    for (const auto& [k, v] : *m)
        if (k.is_str() && k.as_str() == key) return &v;
    return nullptr;
}
Value* Value::find(std::string_view key) {
    // The const search does the work. Casting the constness away is allowed because this overload
    // runs on a non-const object, which owns the entry found.
    return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}
// Matches by operator==, so the type of the key counts as well as its content; this is the way to
// look up keys that are not text.
const Value* Value::find(const Value& key) const {
    auto m = std::get_if<Map>(&v_);
    if (!m) return nullptr;
    for (const auto& [k, v] : *m)
        if (k == key) return &v;
    return nullptr;
}

// Compares the variants, so two values are equal only when they hold the same alternative with
// equal content. The text "a" and the binary "a" differ, and a NaN is not equal to itself.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

bool text_key_less(std::string_view a, std::string_view b) {
    // UTF-8 byte order is code point order; only keys with undecodable bytes
    // need decoding.
    if (is_valid_utf8(a) && is_valid_utf8(b)) return a < b;
    // The decoded order can differ from the byte order. A stray byte 0xff decodes to U+DCFF and
    // sorts before U+E000, although 0xff is greater than 0xee, the first byte of that character in
    // UTF-8.
    return decode_surrogateescape(a) < decode_surrogateescape(b);
}

namespace {

// A total order over values, for finding repeated map keys of any type.
int compare_values(const Value& a, const Value& b) {
    // Differing types settle the order at once, so below this line both values have the same type
    // and the accessors used in the switch cannot throw for a mismatch.
    if (a.type() != b.type()) return a.type() < b.type() ? -1 : 1;
    auto cmp3 = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (a.type()) {
        case Value::Type::Nil: return 0;
        case Value::Type::Bool: return cmp3(a.as_bool(), b.as_bool());
        case Value::Type::Int: return cmp3(a.as_int(), b.as_int());
        case Value::Type::UInt: return cmp3(a.as_uint(), b.as_uint());
        case Value::Type::Float: {
            // Bitwise, so that NaN keys are ordered too.
            double x = a.as_double(), y = b.as_double();
            uint64_t bx, by;
            std::memcpy(&bx, &x, 8);
            std::memcpy(&by, &y, 8);
            return cmp3(bx, by);
        }
        case Value::Type::Str:
        case Value::Type::Bin: return a.as_bytes().compare(b.as_bytes()) < 0 ? -1 : (a.as_bytes() == b.as_bytes() ? 0 : 1);
        case Value::Type::Array: {
            const auto &x = a.as_array(), &y = b.as_array();
            // Lexicographic: the first differing element decides, and when one array is a prefix
            // of the other the shorter one comes first. Maps below are compared the same way,
            // entry by entry in stored order, key before value.
            for (size_t i = 0; i < x.size() && i < y.size(); ++i)
                if (int c = compare_values(x[i], y[i])) return c;
            return cmp3(x.size(), y.size());
        }
        case Value::Type::Map: {
            const auto &x = a.as_map(), &y = b.as_map();
            for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
                if (int c = compare_values(x[i].first, y[i].first)) return c;
                if (int c = compare_values(x[i].second, y[i].second)) return c;
            }
            return cmp3(x.size(), y.size());
        }
        case Value::Type::Ext: {
            const auto &x = a.as_ext(), &y = b.as_ext();
            if (x.type != y.type) return cmp3(x.type, y.type);
            return cmp3(x.data, y.data);
        }
        case Value::Type::Timestamp: return cmp3(a.as_timestamp(), b.as_timestamp());
    }
    return 0;
}

// Small maps are compared pairwise, at most 28 comparisons for 8 keys, with no allocation. Larger
// ones are checked by sorting, so that a map with very many keys does not cost quadratic time.
void check_unique_keys(const Map& m) {
    if (m.size() < 2) return;
    if (m.size() <= 8) {
        for (size_t i = 0; i < m.size(); ++i)
            for (size_t j = i + 1; j < m.size(); ++j)
                if (m[i].first == m[j].first) throw UnpackException("map has a repeated key");
        return;
    }
    // Indices are sorted instead of the entries, so the map keeps its order. After the sort equal
    // keys are neighbours, and one pass over adjacent pairs finds any repeat.
    std::vector<size_t> idx(m.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(),
              [&](size_t x, size_t y) { return compare_values(m[x].first, m[y].first) < 0; });
    for (size_t i = 1; i < idx.size(); ++i)
        if (compare_values(m[idx[i - 1]].first, m[idx[i]].first) == 0) throw UnpackException("map has a repeated key");
}

// Sorted-map mode: keys all text or all bytes, ascending, no repeats.
void sort_stable_map(Map& m) {
    if (m.empty()) return;
    // The first key decides which kind the whole map must have. Checking this before sorting also
    // means that as_str and as_bin in the comparators cannot throw in the middle of a sort.
    bool text = m.front().first.is_str();
    for (const auto& e : m) {
        if (!(text ? e.first.is_str() : e.first.is_bin()))
            throw UnpackException("keys of a sorted map must be all text or all bytes");
    }
    if (text)
        std::sort(m.begin(), m.end(),
                  [](const auto& x, const auto& y) { return text_key_less(x.first.as_str(), y.first.as_str()); });
    else
        std::sort(m.begin(), m.end(), [](const auto& x, const auto& y) { return x.first.as_bin() < y.first.as_bin(); });
    // Relies on the sort above having made equal keys neighbours. as_bytes serves text and binary
    // keys alike.
    for (size_t i = 1; i < m.size(); ++i)
        if (m[i - 1].first.as_bytes() == m[i].first.as_bytes()) throw UnpackException("map has a repeated key");
}

// Appends the low n bytes of v, most significant first; n must be at most 8, the size of the
// scratch array. Higher bytes are dropped, which is what lets pack_int pass negative numbers: -200
// with n = 2 gives ff 38, its two's complement form.
inline void put_be(std::string& out, uint64_t v, int n) {
    char b[8];
    for (int i = n - 1; i >= 0; --i) {
        b[i] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
    out.append(b, n);
}

}  // namespace

// ---------------------------------------------------------------- Packer

Packer& Packer::pack_nil() {
    buf_.push_back(static_cast<char>(0xc0));
    return *this;
}
Packer& Packer::pack_bool(bool b) {
    buf_.push_back(static_cast<char>(b ? 0xc3 : 0xc2));
    return *this;
}
// Picks the shortest form that holds the number: 100 is the single byte 64, 200 becomes cc c8 and
// 300 becomes cd 01 2c. Equal numbers therefore have equal encodings.
Packer& Packer::pack_uint(uint64_t u) {
    if (u < 0x80) {
        buf_.push_back(static_cast<char>(u));
    } else if (u <= 0xff) {
        buf_.push_back(static_cast<char>(0xcc));
        put_be(buf_, u, 1);
    } else if (u <= 0xffff) {
        buf_.push_back(static_cast<char>(0xcd));
        put_be(buf_, u, 2);
    } else if (u <= 0xffffffffULL) {
        buf_.push_back(static_cast<char>(0xce));
        put_be(buf_, u, 4);
    } else {
        buf_.push_back(static_cast<char>(0xcf));
        put_be(buf_, u, 8);
    }
    return *this;
}
Packer& Packer::pack_int(int64_t i) {
    // Non-negative numbers share the unsigned forms, so a number has the same bytes whether it
    // arrives through pack_int or pack_uint.
    if (i >= 0) return pack_uint(static_cast<uint64_t>(i));
    if (i >= -32) {
        // The byte of a small negative number is its own type byte: -1 is ff and -32 is e0. The
        // next number down, -33, needs the two bytes d0 df.
        buf_.push_back(static_cast<char>(static_cast<int8_t>(i)));
    } else if (i >= INT8_MIN) {
        buf_.push_back(static_cast<char>(0xd0));
        put_be(buf_, static_cast<uint64_t>(i), 1);
    } else if (i >= INT16_MIN) {
        buf_.push_back(static_cast<char>(0xd1));
        put_be(buf_, static_cast<uint64_t>(i), 2);
    } else if (i >= INT32_MIN) {
        buf_.push_back(static_cast<char>(0xd2));
        put_be(buf_, static_cast<uint64_t>(i), 4);
    } else {
        buf_.push_back(static_cast<char>(0xd3));
        put_be(buf_, static_cast<uint64_t>(i), 8);
    }
    return *this;
}
Packer& Packer::pack_double(double d) {
    // The bits are copied, not converted, so NaN payloads and the sign of zero survive. The 64-bit
    // form is used for every number, even where 32 bits would do.
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    buf_.push_back(static_cast<char>(0xcb));
    put_be(buf_, bits, 8);
    return *this;
}

// Writes a type byte and a length in the shortest form the family offers. fix_base has the bits of
// fix_max clear, so OR-ing n into it works as an addition. A c8 of 0 says that the family has no
// one-byte length: text of 40 bytes starts d9 28, while an array of 200 elements starts dc 00 c8.
void Packer::put_len(uint8_t fix_base, size_t fix_max, uint8_t c8, uint8_t c16, uint8_t c32, size_t n) {
    if (n <= fix_max) {
        buf_.push_back(static_cast<char>(fix_base | n));
    } else if (c8 && n <= 0xff) {
        buf_.push_back(static_cast<char>(c8));
        put_be(buf_, n, 1);
    } else if (n <= 0xffff) {
        buf_.push_back(static_cast<char>(c16));
        put_be(buf_, n, 2);
    } else if (n <= 0xffffffffULL) {
        buf_.push_back(static_cast<char>(c32));
        put_be(buf_, n, 4);
    } else {
        throw PackException("length " + std::to_string(n) + " is too large for MessagePack");
    }
}

Packer& Packer::pack_str(std::string_view s) {
    put_len(0xa0, 31, 0xd9, 0xda, 0xdb, s.size());
    buf_.append(s);
    return *this;
}
// Writes the header alone; the caller owes exactly n bytes of content after it, or everything that
// follows will be misread.
Packer& Packer::pack_bin_header(size_t n) {
    // The bin family has no fix form: put_len's fix range is empty here.
    if (n <= 0xff) {
        buf_.push_back(static_cast<char>(0xc4));
        put_be(buf_, n, 1);
    } else {
        // n is above 255 here, so the fix branch with its maximum of 0 cannot be taken, and the c8
        // of 0 switches off the one-byte branch.
        put_len(0, 0, 0, 0xc5, 0xc6, n);
    }
    return *this;
}

Packer& Packer::pack_bin(std::string_view b) {
    pack_bin_header(b.size());
    buf_.append(b);
    return *this;
}
Packer& Packer::pack_bin(std::span<const uint8_t> b) {
    return pack_bin(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
// Only the count is written. The caller must then pack exactly n values; nothing here keeps track
// of them.
Packer& Packer::pack_array_header(size_t n) {
    put_len(0x90, 15, 0, 0xdc, 0xdd, n);
    return *this;
}
// n counts pairs, so 2 * n values must follow, each key directly before its value.
Packer& Packer::pack_map_header(size_t n) {
    put_len(0x80, 15, 0, 0xde, 0xdf, n);
    return *this;
}
Packer& Packer::pack_ext(int8_t type, std::string_view data) {
    size_t n = data.size();
    // Five sizes have type bytes of their own that imply the length. Any other size, 0 included,
    // writes its length: 3 bytes of data start c7 03, then the type.
    switch (n) {
        case 1: buf_.push_back(static_cast<char>(0xd4)); break;
        case 2: buf_.push_back(static_cast<char>(0xd5)); break;
        case 4: buf_.push_back(static_cast<char>(0xd6)); break;
        case 8: buf_.push_back(static_cast<char>(0xd7)); break;
        case 16: buf_.push_back(static_cast<char>(0xd8)); break;
        default:
            if (n <= 0xff) {
                buf_.push_back(static_cast<char>(0xc7));
                put_be(buf_, n, 1);
            } else if (n <= 0xffff) {
                buf_.push_back(static_cast<char>(0xc8));
                put_be(buf_, n, 2);
            } else if (n <= 0xffffffffULL) {
                buf_.push_back(static_cast<char>(0xc9));
                put_be(buf_, n, 4);
            } else {
                throw PackException("extension data too large for MessagePack");
            }
    }
    // The extension type comes after the length and before the data in every form, and is not
    // counted in the length.
    buf_.push_back(static_cast<char>(type));
    buf_.append(data);
    return *this;
}
Packer& Packer::pack_timestamp(const Timestamp& ts) {
    if (ts.nanoseconds > 999999999) throw PackException("timestamp nanoseconds out of range");
    // Seconds from 0 to 2^34 - 1 fit the two short forms. Negative seconds fail the first test,
    // which must come before the cast to unsigned.
    if (ts.seconds >= 0 && (static_cast<uint64_t>(ts.seconds) >> 34) == 0) {
        if (ts.nanoseconds == 0 && (static_cast<uint64_t>(ts.seconds) >> 32) == 0) {
            // Four bytes of whole seconds, used when the nanoseconds are 0 and the seconds are
            // below 2^32. The second byte, ff, is extension type -1.
            buf_.append("\xd6\xff", 2);
            put_be(buf_, static_cast<uint64_t>(ts.seconds), 4);
        } else {
            buf_.append("\xd7\xff", 2);
            // Nanoseconds take the upper 30 bits and seconds the lower 34. The check at the top
            // keeps nanoseconds below 2^30, so the shift loses nothing.
            put_be(buf_, (uint64_t{ts.nanoseconds} << 34) | static_cast<uint64_t>(ts.seconds), 8);
        }
    } else {
        // The 12-byte form holds any int64_t as seconds. Here the nanoseconds come first in a
        // field of their own.
        buf_.append("\xc7\x0c\xff", 3);
        put_be(buf_, ts.nanoseconds, 4);
        put_be(buf_, static_cast<uint64_t>(ts.seconds), 8);
    }
    return *this;
}
// Appends bytes as they are, without checking them. They must be whole packed values, and where a
// header was written before them they must make up the count it promised.
Packer& Packer::pack_raw(std::string_view packed) {
    buf_.append(packed);
    return *this;
}

Packer& Packer::pack(const Value& v) {
    switch (v.type()) {
        case Value::Type::Nil: return pack_nil();
        case Value::Type::Bool: return pack_bool(v.as_bool());
        case Value::Type::Int: return pack_int(v.as_int());
        case Value::Type::UInt: return pack_uint(v.as_uint());
        case Value::Type::Float: return pack_double(v.as_double());
        case Value::Type::Str: return pack_str(v.as_str());
        case Value::Type::Bin: return pack_bin(v.as_bin());
        case Value::Type::Array:
            // The header goes out before the elements because it carries their count; the
            // recursion then writes each element in place.
            pack_array_header(v.as_array().size());
            for (const auto& e : v.as_array()) pack(e);
            return *this;
        case Value::Type::Map:
            // Entries are written in the order the map stores them: nothing is sorted here and
            // repeated keys are not refused.
            pack_map_header(v.as_map().size());
            for (const auto& [k, e] : v.as_map()) {
                pack(k);
                pack(e);
            }
            return *this;
        case Value::Type::Ext: return pack_ext(v.as_ext().type, v.as_ext().data);
        case Value::Type::Timestamp: return pack_timestamp(v.as_timestamp());
    }
    throw PackException("value of unknown type");
}

std::string packb(const Value& v) {
    Packer p;
    p.pack(v);
    return p.take();
}

// ---------------------------------------------------------------- Reader

namespace {
// Small integers, nil and the booleans: values of one byte, which the
// scanner and skip() step over without looking further.
inline bool one_byte_value(char ch) {
    auto c = static_cast<uint8_t>(ch);
    // The unassigned byte c1 is left out on purpose, so it goes on to the full decoding, which
    // refuses it. Empty containers and empty text also take one byte but are not counted here.
    return c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3;
}
}  // namespace

// A max_value_size of 0 stands for the library's limit, not for no values at all. The data is only
// viewed, so it must outlive the Reader and the views it returns.
Reader::Reader(std::string_view data, size_t max_value_size, size_t max_depth)
    : data_(data), max_value_(max_value_size ? max_value_size : LIBRARY_MAX_BUFFER_SIZE), max_depth_(max_depth) {}

uint8_t Reader::byte() {
    if (pos_ >= data_.size()) throw UnpackException("data ends inside a value");
    return static_cast<uint8_t>(data_[pos_++]);
}

// The test subtracts, which cannot wrap because pos_ never passes the end of the data. The
// position moves only once all n bytes are known to be there.
uint64_t Reader::be(size_t n) {
    if (data_.size() - pos_ < n) throw UnpackException("data ends inside a value");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + i]);
    pos_ += n;
    return v;
}

// Returns a view into the data without copying it. The length limit is tested first, so an
// oversized claim is reported as such even when the data is also too short.
std::string_view Reader::take(size_t n) {
    if (n > max_value_) throw UnpackException("value longer than the limit of " + std::to_string(max_value_));
    if (data_.size() - pos_ < n) throw UnpackException("data ends inside a value");
    std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
}

// Bounds a count before anyone reserves memory for it. per_element is 2 for maps, whose entries
// take at least two bytes: a header claiming 3 pairs with 5 bytes left is refused, because 6 is
// more than 5. Counts come from at most four bytes, so the multiplication cannot overflow.
size_t Reader::checked_len(uint64_t n, size_t per_element) const {
    uint64_t limit = per_element == 2 ? max_value_ / 2 : max_value_;
    if (n > limit) throw UnpackException("container larger than the limit of " + std::to_string(limit));
    // Every element takes at least one byte of what is left.
    if (n * per_element > data_.size() - pos_) throw UnpackException("data ends inside a container");
    return static_cast<size_t>(n);
}

// The message depends on where pos_ stands, so callers that have already read the type byte put
// the position back first if they want the value itself reported.
void Reader::wrong(std::string_view wanted) const {
    std::string got = pos_ < data_.size() ? "a value of another type" : "the end of the data";
    throw UnpackException("expected " + std::string(wanted) + ", found " + got);
}

// Looks at the next value without moving the position. UInt is never returned: a 64-bit unsigned
// number (cf) is reported as Int, and callers that care test for that byte themselves.
Value::Type Reader::peek_type() const {
    if (pos_ >= data_.size()) throw UnpackException("data ends before a value");
    uint8_t c = static_cast<uint8_t>(data_[pos_]);
    if (c <= 0x7f || c >= 0xe0) return Value::Type::Int;
    if (c <= 0x8f) return Value::Type::Map;
    if (c <= 0x9f) return Value::Type::Array;
    if (c <= 0xbf) return Value::Type::Str;
    switch (c) {
        case 0xc0: return Value::Type::Nil;
        case 0xc2:
        case 0xc3: return Value::Type::Bool;
        case 0xc4:
        case 0xc5:
        case 0xc6: return Value::Type::Bin;
        case 0xca:
        case 0xcb: return Value::Type::Float;
        case 0xcc: case 0xcd: case 0xce: case 0xcf:
        case 0xd0: case 0xd1: case 0xd2: case 0xd3: return Value::Type::Int;
        case 0xd9: case 0xda: case 0xdb: return Value::Type::Str;
        case 0xdc: case 0xdd: return Value::Type::Array;
        case 0xde: case 0xdf: return Value::Type::Map;
        case 0xc7: case 0xc8: case 0xc9:
        case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: {
            // Type byte after the length.
            size_t off = c == 0xc7 ? 2 : c == 0xc8 ? 3 : c == 0xc9 ? 5 : 1;
            if (data_.size() - pos_ <= off) throw UnpackException("data ends inside a value");
            return static_cast<int8_t>(data_[pos_ + off]) == -1 ? Value::Type::Timestamp : Value::Type::Ext;
        }
        default: throw UnpackException("invalid type byte 0xc1");
    }
}

// Lets a caller handle an optional value: a nil is consumed, anything else is left in place. The
// end of the data counts as no nil and does not throw.
bool Reader::try_nil() {
    if (pos_ < data_.size() && static_cast<uint8_t>(data_[pos_]) == 0xc0) {
        ++pos_;
        return true;
    }
    return false;
}

bool Reader::read_bool() {
    if (pos_ < data_.size()) {
        uint8_t c = static_cast<uint8_t>(data_[pos_]);
        if (c == 0xc2 || c == 0xc3) {
            ++pos_;
            return c == 0xc3;
        }
    }
    wrong("bool");
}

int64_t Reader::read_int() {
    if (pos_ >= data_.size()) wrong("int");
    uint8_t c = static_cast<uint8_t>(data_[pos_]);
    if (c <= 0x7f) {
        ++pos_;
        return c;
    }
    if (c >= 0xe0) {
        ++pos_;
        // The cast to a signed byte gives the value directly: e0 is -32 and ff is -1.
        return static_cast<int8_t>(c);
    }
    switch (c) {
        // The type byte must be stepped over first, since be reads from pos_. The unsigned forms
        // need no sign handling, because up to four bytes always fit in int64_t.
        case 0xcc: ++pos_; return static_cast<int64_t>(be(1));
        case 0xcd: ++pos_; return static_cast<int64_t>(be(2));
        case 0xce: ++pos_; return static_cast<int64_t>(be(4));
        case 0xcf: {
            ++pos_;
            uint64_t u = be(8);
            if (u > static_cast<uint64_t>(INT64_MAX)) throw UnpackException("integer out of range");
            return static_cast<int64_t>(u);
        }
        // Going through the signed type of the same width extends the sign: the bytes ff 38 give
        // 0xff38 and then -200, not 65336.
        case 0xd0: ++pos_; return static_cast<int8_t>(be(1));
        case 0xd1: ++pos_; return static_cast<int16_t>(be(2));
        case 0xd2: ++pos_; return static_cast<int32_t>(be(4));
        case 0xd3: ++pos_; return static_cast<int64_t>(be(8));
        default: wrong("int");
    }
}

uint64_t Reader::read_uint() {
    // The 64-bit unsigned form is read here because read_int would refuse values above INT64_MAX.
    // Every other form fits in int64_t and goes through read_int.
    if (pos_ < data_.size() && static_cast<uint8_t>(data_[pos_]) == 0xcf) {
        ++pos_;
        return be(8);
    }
    size_t start = pos_;
    int64_t i = read_int();
    if (i < 0) {
        // The position returns to the start of the number, so the caller can still read it in
        // another way after the exception.
        pos_ = start;
        throw UnpackException("negative integer where a non-negative one is expected");
    }
    return static_cast<uint64_t>(i);
}

double Reader::read_double() {
    if (pos_ < data_.size()) {
        uint8_t c = static_cast<uint8_t>(data_[pos_]);
        if (c == 0xcb) {
            ++pos_;
            uint64_t bits = be(8);
            double d;
            std::memcpy(&d, &bits, 8);
            return d;
        }
        // A 32-bit float is accepted and widened, which loses nothing. Integers are not converted;
        // they end in wrong.
        if (c == 0xca) {
            ++pos_;
            uint32_t bits = static_cast<uint32_t>(be(4));
            float f;
            std::memcpy(&f, &bits, 4);
            return f;
        }
    }
    wrong("float");
}

std::string_view Reader::read_str() {
    if (pos_ < data_.size()) {
        uint8_t c = static_cast<uint8_t>(data_[pos_]);
        if (c >= 0xa0 && c <= 0xbf) {
            ++pos_;
            // The low five bits of the type byte are the length, 0 to 31. The content is not
            // checked for being valid UTF-8.
            return take(c & 0x1f);
        }
        if (c >= 0xd9 && c <= 0xdb) {
            ++pos_;
            return take(static_cast<size_t>(be(c == 0xd9 ? 1 : c == 0xda ? 2 : 4)));
        }
    }
    wrong("str");
}

std::string_view Reader::read_bin() {
    if (pos_ < data_.size()) {
        uint8_t c = static_cast<uint8_t>(data_[pos_]);
        if (c >= 0xc4 && c <= 0xc6) {
            ++pos_;
            return take(static_cast<size_t>(be(c == 0xc4 ? 1 : c == 0xc5 ? 2 : 4)));
        }
    }
    wrong("bin");
}

// is_bin may be null when the caller does not care which kind was found. It is set before the
// content is read, so it may already have changed when the read then fails.
std::string_view Reader::read_bytes(bool* is_bin) {
    if (pos_ < data_.size()) {
        uint8_t c = static_cast<uint8_t>(data_[pos_]);
        if (c >= 0xc4 && c <= 0xc6) {
            if (is_bin) *is_bin = true;
            return read_bin();
        }
        if ((c >= 0xa0 && c <= 0xbf) || (c >= 0xd9 && c <= 0xdb)) {
            if (is_bin) *is_bin = false;
            return read_str();
        }
    }
    wrong("bin or str");
}

uint32_t Reader::read_array_header() {
    if (pos_ < data_.size()) {
        uint8_t c = static_cast<uint8_t>(data_[pos_]);
        if (c >= 0x90 && c <= 0x9f) {
            ++pos_;
            // Once the header is consumed, the caller has to read or skip that many elements
            // before the position is at the next sibling value.
            return static_cast<uint32_t>(checked_len(c & 0x0f, 1));
        }
        if (c == 0xdc || c == 0xdd) {
            ++pos_;
            return static_cast<uint32_t>(checked_len(be(c == 0xdc ? 2 : 4), 1));
        }
    }
    wrong("array");
}

uint32_t Reader::read_map_header() {
    if (pos_ < data_.size()) {
        uint8_t c = static_cast<uint8_t>(data_[pos_]);
        if (c >= 0x80 && c <= 0x8f) {
            ++pos_;
            // The result counts pairs, so the caller has 2 * n values to read.
            return static_cast<uint32_t>(checked_len(c & 0x0f, 2));
        }
        if (c == 0xde || c == 0xdf) {
            ++pos_;
            return static_cast<uint32_t>(checked_len(be(c == 0xde ? 2 : 4), 2));
        }
    }
    wrong("map");
}

// Expects c to have been consumed already. It reads the length where the form has one, then the
// type, and leaves the position at the first byte of the data; len does not include the type byte.
void Reader::ext_header(uint8_t c, int8_t& type, size_t& len) {
    switch (c) {
        case 0xd4: len = 1; break;
        case 0xd5: len = 2; break;
        case 0xd6: len = 4; break;
        case 0xd7: len = 8; break;
        case 0xd8: len = 16; break;
        case 0xc7: len = static_cast<size_t>(be(1)); break;
        case 0xc8: len = static_cast<size_t>(be(2)); break;
        case 0xc9: len = static_cast<size_t>(be(4)); break;
        default: wrong("ext");
    }
    type = static_cast<int8_t>(byte());
}

namespace {
Timestamp decode_timestamp(std::string_view d) {
    auto be_at = [&](size_t off, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(d[off + i]);
        return v;
    };
    Timestamp ts;
    if (d.size() == 4) {
        ts.seconds = static_cast<int64_t>(be_at(0, 4));
    } else if (d.size() == 8) {
        // The 8-byte form packs both parts into one number: the upper 30 bits are nanoseconds, the
        // lower 34 are seconds.
        uint64_t v = be_at(0, 8);
        ts.nanoseconds = static_cast<uint32_t>(v >> 34);
        ts.seconds = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
    } else if (d.size() == 12) {
        ts.nanoseconds = static_cast<uint32_t>(be_at(0, 4));
        ts.seconds = static_cast<int64_t>(be_at(4, 8));
    } else {
        throw UnpackException("timestamp extension of invalid length " + std::to_string(d.size()));
    }
    // 30 bits reach 1073741823 and the 12-byte form has a full 32 bits, so both can hold more than
    // a second's worth of nanoseconds.
    if (ts.nanoseconds > 999999999) throw UnpackException("timestamp nanoseconds out of range");
    return ts;
}
}  // namespace

Timestamp Reader::read_timestamp() {
    if (pos_ >= data_.size()) wrong("timestamp");
    size_t start = pos_;
    uint8_t c = byte();
    int8_t type;
    size_t len;
    if (!((c >= 0xc7 && c <= 0xc9) || (c >= 0xd4 && c <= 0xd8))) {
        // Puts the type byte back before failing, so the position is unchanged and the value can
        // still be read as what it is.
        pos_ = start;
        wrong("timestamp");
    }
    ext_header(c, type, len);
    if (type != -1) {
        pos_ = start;
        wrong("timestamp");
    }
    return decode_timestamp(take(len));
}

Value Reader::read_value(bool stable_maps) { return read_value_at(stable_maps, 0); }

Value Reader::read_value_at(bool stable_maps, size_t depth) {
    switch (peek_type()) {
        case Value::Type::Nil: ++pos_; return Value();
        case Value::Type::Bool: return Value(read_bool());
        case Value::Type::Int: {
            // The cf form goes through read_uint, since read_int throws for values above
            // INT64_MAX. peek_type has just succeeded, so data_[pos_] exists.
            if (static_cast<uint8_t>(data_[pos_]) == 0xcf) return Value(static_cast<unsigned long long>(read_uint()));
            return Value(static_cast<long long>(read_int()));
        }
        case Value::Type::Float: return Value(read_double());
        case Value::Type::Str: return Value::str(read_str());
        case Value::Type::Bin: return Value::bin(read_bin());
        case Value::Type::Array: {
            // Scalars do not count towards the depth. With a limit of 1, an array of numbers
            // passes but an array inside it is refused, even an empty one. The limit also bounds
            // how deep this recursion goes.
            if (depth >= max_depth_) throw UnpackException("nesting deeper than " + std::to_string(max_depth_));
            uint32_t n = read_array_header();
            Array a;
            // The count has been held against the remaining bytes by read_array_header, so a few
            // bytes of input cannot make this reserve memory for billions of elements.
            a.reserve(n);
            for (uint32_t i = 0; i < n; ++i) a.push_back(read_value_at(stable_maps, depth + 1));
            return Value(std::move(a));
        }
        case Value::Type::Map: {
            if (depth >= max_depth_) throw UnpackException("nesting deeper than " + std::to_string(max_depth_));
            uint32_t n = read_map_header();
            Map m;
            m.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                // Key and value are read in separate statements because both move the position; as
                // arguments of one call their order would not be fixed.
                Value k = read_value_at(stable_maps, depth + 1);
                Value v = read_value_at(stable_maps, depth + 1);
                m.emplace_back(std::move(k), std::move(v));
            }
            // Keys are examined once the whole map has been read. Either way repeats are refused;
            // the stable mode also requires keys of one kind and reorders the entries, while the
            // other keeps the order of the data.
            if (stable_maps)
                sort_stable_map(m);
            else
                check_unique_keys(m);
            return Value(std::move(m));
        }
        case Value::Type::Timestamp: return Value(read_timestamp());
        case Value::Type::Ext: {
            uint8_t c = byte();
            int8_t type;
            size_t len;
            ext_header(c, type, len);
            return Value(Ext{type, std::string(take(len))});
        }
        case Value::Type::UInt: break;
    }
    throw UnpackException("invalid data");
}

// Steps over one value without building anything. Lengths, counts and depth are checked as in
// read_value, but repeated map keys and the content of timestamps are not.
void Reader::skip() { skip_at(0); }

void Reader::skip_at(size_t depth) {
    switch (peek_type()) {
        case Value::Type::Nil: ++pos_; return;
        case Value::Type::Bool: ++pos_; return;
        case Value::Type::Int:
            if (static_cast<uint8_t>(data_[pos_]) == 0xcf)
                read_uint();
            else
                read_int();
            return;
        case Value::Type::Float: read_double(); return;
        case Value::Type::Str: read_str(); return;
        case Value::Type::Bin: read_bin(); return;
        case Value::Type::Array: {
            if (depth >= max_depth_) throw UnpackException("nesting deeper than " + std::to_string(max_depth_));
            uint32_t n = read_array_header();
            for (uint32_t i = 0; i < n; ++i) {
                // Handles runs of small values without a recursive call. An end of data falls
                // through to skip_at, where peek_type throws.
                if (pos_ < data_.size() && one_byte_value(data_[pos_])) {
                    ++pos_;
                    continue;
                }
                skip_at(depth + 1);
            }
            return;
        }
        case Value::Type::Map: {
            if (depth >= max_depth_) throw UnpackException("nesting deeper than " + std::to_string(max_depth_));
            uint32_t n = read_map_header();
            // Keys and values are skipped alike, so the loop runs over 2 * n values. It counts in
            // 64 bits because doubling a 32-bit count could wrap.
            for (uint64_t i = 0; i < 2 * uint64_t{n}; ++i) {
                if (pos_ < data_.size() && one_byte_value(data_[pos_])) {
                    ++pos_;
                    continue;
                }
                skip_at(depth + 1);
            }
            return;
        }
        case Value::Type::Timestamp:
        case Value::Type::Ext: {
            uint8_t c = byte();
            int8_t type;
            size_t len;
            ext_header(c, type, len);
            // The returned view is dropped; the call is there to check the length and advance the
            // position.
            take(len);
            return;
        }
        case Value::Type::UInt: break;
    }
    throw UnpackException("invalid data");
}

// Returns the exact bytes of one packed value as a view into the data, fit for unpacking later or
// for pack_raw.
std::string_view Reader::read_raw() {
    size_t start = pos_;
    skip();
    return data_.substr(start, pos_ - start);
}

// Reads one map and leaves in found[i] the packed bytes of the value stored under names[i]. An
// empty view means the key was not there, which is unambiguous because a packed value has at least
// one byte. The result is the number of entries in the map, unknown ones included.
uint32_t Reader::read_fields(std::span<const std::string_view> names, std::span<std::string_view> found,
                             bool text_keys) {
    if (found.size() != names.size()) throw std::logic_error("read_fields: one place per name");
    for (std::string_view& f : found) f = {};
    uint32_t n = read_map_header();
    for (uint32_t e = 0; e < n; ++e) {
        // Not used with text_keys, because a key that is a small number must then be refused
        // instead of skipped.
        if (!text_keys && data_.size() - pos_ >= 2 && one_byte_value(data_[pos_]) && one_byte_value(data_[pos_ + 1])) {
            pos_ += 2;  // an entry of two small values: nothing of ours
            continue;
        }
        if (peek_type() != Value::Type::Str) {
            if (text_keys) wrong("a text key");
            // One call for the key and one for its value. They start at depth 1 because the map
            // around them already counts as one level.
            skip_at(1);
            skip_at(1);
            continue;
        }
        std::string_view key = read_str();
        size_t i = 0;
        while (i < names.size() && names[i] != key) ++i;
        if (i == names.size()) {
            skip_at(1);
            continue;
        }
        // Only the names asked for are checked for repeats; an unknown key may occur twice without
        // notice.
        if (!found[i].empty()) throw UnpackException("map has a repeated key");
        size_t start = pos_;
        skip_at(1);
        found[i] = data_.substr(start, pos_ - start);
    }
    return n;
}

// ---------------------------------------------------------------- unpackb

Value unpackb(std::string_view data, const UnpackOptions& opts) {
    size_t limit = opts.max_buffer_size ? opts.max_buffer_size : LIBRARY_MAX_BUFFER_SIZE;
    if (data.size() > limit) throw UnpackException("data larger than the buffer limit of " + std::to_string(limit));
    Reader r(data, limit, opts.max_depth);
    // Tested before decoding, so data of the wrong kind is refused without building its Value.
    // Empty data passes this test and fails in read_value instead.
    if (opts.maps_only && !r.at_end() && r.peek_type() != Value::Type::Map) throw UnpackException("expected a map");
    Value v = r.read_value(opts.stable_maps);
    // The data must be one object exactly; leftover bytes are an error here, whereas an Unpacker
    // would take them as the next object.
    if (!r.at_end()) throw UnpackException("extra data after the object");
    return v;
}

// ---------------------------------------------------------------- Unpacker

Unpacker::Unpacker(const UnpackOptions& opts)
    : opts_(opts), max_buffer_(opts.max_buffer_size ? opts.max_buffer_size : LIBRARY_MAX_BUFFER_SIZE) {}

void Unpacker::feed(std::string_view data) {
    // Checked before anything changes, so the buffer is as it was when BufferFull is thrown. The
    // first test keeps the subtraction in the second from wrapping.
    if (data.size() > max_buffer_ || buffered() > max_buffer_ - data.size()) throw BufferFull();
    // Drop what was consumed once it is at least half of the buffer, so the
    // copying stays proportional to the data fed.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
        buf_.erase(0, start_);
        // scan_pos_ and need_ are offsets into buf_, so they shift with the erased front: with 60
        // bytes dropped, a need_ of 65 becomes 5.
        scan_pos_ -= start_;
        need_ = need_ > start_ ? need_ - start_ : 0;
        start_ = 0;
    }
    // Appending may move the buffer, and the erase above shifts it, so a view returned by next_raw
    // must not be used after the next feed.
    buf_.append(data);
}

namespace {
// Does no bounds check of its own; scan_on makes sure that the length bytes have arrived before
// calling it.
inline uint64_t be_at(const std::string& b, size_t off, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
    return v;
}
}  // namespace

bool Unpacker::scan() {
    try {
        return scan_on();
    } catch (...) {
        // It stays at the bad object: the next call reads it from its start
        // again and fails the same way.
        pending_.clear();
        // Reset together with pending_, since owed_ is the sum of the counts in pending_.
        owed_ = 0;
        scan_pos_ = start_;
        need_ = 0;
        throw;
    }
}

bool Unpacker::scan_on() {
    // An object already found stays found until next or next_raw consumes it, so repeated calls do
    // not scan again.
    if (ready_) return true;
    // After a suspension there is no use in looking until the buffer has the size asked for. This
    // keeps a large value fed in small pieces from being examined at each piece.
    if (buf_.size() < need_) return false;
    if (scan_pos_ < start_) scan_pos_ = start_;
    size_t pos = scan_pos_;
    const size_t end = buf_.size();
    // Remembers the start of the value that is not complete yet, so its header is read again on
    // resuming, while finished siblings are not. needed is a total buffer size, not a number of
    // further bytes.
    auto suspend = [&](size_t needed) {
        scan_pos_ = pos;
        need_ = needed;
        return false;
    };
    for (;;) {
        // Runs of one-byte values inside a container, short of its last
        // element (whose end may close containers): each was counted as one
        // byte owed already, so there is nothing to check.
        if (!pending_.empty()) {
            uint64_t& left = pending_.back();
            while (left > 1 && pos < end && one_byte_value(buf_[pos])) {
                ++pos;
                --left;
                --owed_;
            }
        }
        if (pos >= end) return suspend(pos + 1);
        uint8_t c = static_cast<uint8_t>(buf_[pos]);
        // The restriction applies to whole objects: with a container open, pending_ is not empty
        // and any type may follow.
        if (pending_.empty() && opts_.maps_only && !((c >= 0x80 && c <= 0x8f) || c == 0xde || c == 0xdf))
            throw UnpackException("expected a map");
        size_t header = 1;
        uint64_t payload = 0;    // bytes after the header
        uint64_t children = 0;   // values owed by a container
        bool container = false;
        // Values of a single byte need no more than the defaults set above: a header of 1 and no
        // payload.
        if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) {
        } else if (c <= 0x8f) {
            container = true;
            // A map owes a key and a value for each entry, so from here on it is treated like an
            // array of twice as many values.
            children = uint64_t{c & 0x0fu} * 2;
        } else if (c <= 0x9f) {
            container = true;
            children = c & 0x0f;
        } else if (c <= 0xbf) {
            payload = c & 0x1f;
        } else {
            size_t lenbytes = 0;
            switch (c) {
                case 0xc4: case 0xd9: case 0xc7: lenbytes = 1; break;
                case 0xc5: case 0xda: case 0xc8: case 0xdc: case 0xde: lenbytes = 2; break;
                case 0xc6: case 0xdb: case 0xc9: case 0xdd: case 0xdf: lenbytes = 4; break;
                case 0xca: payload = 4; break;
                case 0xcb: payload = 8; break;
                case 0xcc: case 0xd0: payload = 1; break;
                case 0xcd: case 0xd1: payload = 2; break;
                case 0xce: case 0xd2: payload = 4; break;
                case 0xcf: case 0xd3: payload = 8; break;
                // For the fixed extension sizes the payload includes the type byte: 1 + 1 here, up
                // to 1 + 16 for d8.
                case 0xd4: payload = 2; break;
                case 0xd5: payload = 3; break;
                case 0xd6: payload = 5; break;
                case 0xd7: payload = 9; break;
                case 0xd8: payload = 17; break;
                default: throw UnpackException("invalid type byte 0xc1");
            }
            if (lenbytes) {
                // The length itself may be cut off at the end of the buffer; then the scan waits
                // for the whole header before it looks at the number.
                if (end - pos < 1 + lenbytes) return suspend(pos + 1 + lenbytes);
                uint64_t n = be_at(buf_, pos + 1, lenbytes);
                header = 1 + lenbytes;
                if (c == 0xdc || c == 0xdd || c == 0xde || c == 0xdf) {
                    bool map = c >= 0xde;
                    // Halving the limit for maps keeps the doubled count within max_buffer_ as
                    // well.
                    uint64_t limit = map ? max_buffer_ / 2 : max_buffer_;
                    if (n > limit) throw UnpackException("container larger than the limit of " + std::to_string(limit));
                    container = true;
                    children = map ? n * 2 : n;
                } else {
                    if (n > max_buffer_) throw UnpackException("value longer than the limit of " + std::to_string(max_buffer_));
                    payload = n;
                    if (c == 0xc7 || c == 0xc8 || c == 0xc9) payload += 1;  // the type byte
                }
            }
        }
        // What this object takes at the least: the bytes up to here, this
        // value (a container's elements one byte each), and one byte for
        // every further value its open containers owe. Beyond the limit it
        // can never be complete: refused now, not after its bytes came.
        uint64_t at_least = (pos - start_) + header + (container ? children : payload) + (owed_ - pending_.size());
        // Every open container counts one value that is already in progress, hence the subtraction
        // of pending_.size(). With a limit of 10, a five-byte array header claiming 8 elements
        // gives 5 + 8 = 13 and is refused as soon as the header is there.
        if (at_least > max_buffer_)
            throw UnpackException("an object larger than the buffer limit of " + std::to_string(max_buffer_));
        if (container) {
            // pending_ has one entry for each open container, so its size is the depth of this
            // one. It is the same test that Reader makes with its depth argument.
            if (pending_.size() >= opts_.max_depth)
                throw UnpackException("nesting deeper than " + std::to_string(opts_.max_depth));
            pos += header;
            // An empty container owes nothing and is complete at once, so it falls through to the
            // closing loop instead of being pushed with a count of 0.
            if (children > 0) {
                pending_.push_back(children);
                owed_ += children;
                continue;
            }
        } else {
            // Waits until the whole value is there. scan_pos_ stays at its type byte, so nothing
            // of a half-received value counts as done.
            if (end - pos < header + payload) return suspend(pos + header + payload);
            pos += header + payload;
        }
        // One value is complete; close the containers it completes.
        for (;;) {
            if (pending_.empty()) {
                scan_pos_ = pos;
                need_ = 0;
                ready_ = true;
                return true;
            }
            // A container that completes counts as one value of the container around it, so
            // closing can run outwards. For 91 91 05 the pending counts are 1 and 1; the 05 brings
            // the inner one to 0, then the outer one, and the object is ready.
            --owed_;
            if (--pending_.back() > 0) break;
            pending_.pop_back();
        }
    }
}

// Returns the bytes of the next complete object, or nothing while more data is needed. Only the
// structure was scanned, so repeated map keys or an invalid timestamp show up when the bytes are
// decoded.
std::optional<std::string_view> Unpacker::next_raw() {
    if (start_ >= buf_.size()) return std::nullopt;
    if (!scan()) return std::nullopt;
    std::string_view obj(buf_.data() + start_, scan_pos_ - start_);
    // Consuming only moves start_; the bytes stay in the buffer until a later feed drops them,
    // which is why the view is still good on return.
    start_ = scan_pos_;
    ready_ = false;
    return obj;
}

std::optional<Value> Unpacker::next() {
    if (start_ >= buf_.size()) return std::nullopt;
    if (!scan()) return std::nullopt;
    std::string_view obj(buf_.data() + start_, scan_pos_ - start_);
    Reader r(obj, max_buffer_, opts_.max_depth);
    // The scan has found the whole object, so this cannot run out of data. If it throws, start_
    // and ready_ are untouched and the next call fails on the same object again.
    Value v = r.read_value(opts_.stable_maps);  // may throw; the object stays unconsumed
    start_ = scan_pos_;
    ready_ = false;
    return v;
}

// ---------------------------------------------------------------- limited unpackers

size_t limited_buffer_size() { return 3 * std::max(BUFSIZE, MAX_OBJECT_SIZE); }

UnpackOptions limited_options(std::string_view kind) {
    UnpackOptions o;
    // The server reads what any client sends: its buffer admits the largest
    // put (an object of MAX_OBJECT_SIZE) with room to spare, and no more.
    // The client reads a server the same way: the largest reply is one
    // object, and nothing a server sends may make it buffer without end.
    if (kind == "server" || kind == "client") {
        o.max_buffer_size = limited_buffer_size();
        o.maps_only = true;
        return o;
    }
    // These kinds are decoded in the sorted-map mode, so their maps must have keys of one kind and
    // come out in ascending order. An object that is not a map is not refused by these options.
    if (kind == "manifest" || kind == "archive" || kind == "key") {
        o.max_buffer_size = limited_buffer_size();
        o.stable_maps = true;
        return o;
    }
    // An unknown kind is an error, not a fallback to default options, so a misspelt name cannot
    // lead to other limits.
    throw ValueError("kind must be 'server', 'client', 'manifest', 'archive' or 'key'");
}

Unpacker get_limited_unpacker(std::string_view kind) { return Unpacker(limited_options(kind)); }

// ---------------------------------------------------------------- library

std::string version() {
    return std::to_string(MSGPACK_VERSION_MAJOR) + "." + std::to_string(MSGPACK_VERSION_MINOR) + "." +
           std::to_string(MSGPACK_VERSION_REVISION);
}

bool is_supported_version(int major, int minor, int patch) {
    // Known-bad versions would be listed here; there are none.
    auto v = std::make_tuple(major, minor, patch);
    // Tuples compare from the left and both ends are included: 4.0.0 and 7.0.0 are accepted, 3.9.9
    // and 7.0.1 are not.
    return v >= std::make_tuple(4, 0, 0) && v <= std::make_tuple(7, 0, 0);
}

// Setting VESK_MSGPACK_VERSION_CHECK to "no", in any case and with surrounding blanks, skips the
// check. Any other content, an empty one included, leaves it on. The version tested is that of the
// headers this was compiled with.
bool is_supported_msgpack() {
    if (const char* env = std::getenv("VESK_MSGPACK_VERSION_CHECK")) {
        std::string s(env);
        auto b = s.find_first_not_of(" \t\r\n\f\v");
        auto e = s.find_last_not_of(" \t\r\n\f\v");
        // A string of blanks only has no first character to keep, and b would be npos, so it is
        // replaced by an empty one.
        s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (s == "no") return true;
    }
    return is_supported_version(MSGPACK_VERSION_MAJOR, MSGPACK_VERSION_MINOR, MSGPACK_VERSION_REVISION);
}

bool is_slow_msgpack() { return false; }

}  // namespace vesk::msgpack

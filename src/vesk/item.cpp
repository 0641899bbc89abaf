/*
 * Turns item, archive, manifest and key records into MessagePack and back, and works out what
 * changed between two items. For items, the static table FIELDS ties a key to its wire kind and
 * its Item member, and reading, packing, key lookup and merging run off that table. The other
 * records are first decoded to a generic map, checked by record_entries, and matched key by key.
 * Damaged input found here raises UnpackException, a wrong key name from a caller ValueError.
 * ItemDiff compares two items once, on first request, and keeps the resulting list of DiffChange,
 * which to_dict turns into JSON.
 */
#include "vesk/item.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "vesk/constants.h"
#include "vesk/helpers/errors.h"

namespace vesk {

using msgpack::Packer;
using msgpack::Reader;
using msgpack::UnpackException;
using msgpack::Value;

std::string_view item_api_version() { return ITEM_API_VERSION; }

// The length is checked before the copy because memcpy reads id.size() bytes whatever the view
// holds: 31 or 33 bytes throw, so an id is never padded or cut.
ChunkId make_chunk_id(std::string_view bytes) {
    ChunkId id;
    if (bytes.size() != id.size())
        throw ValueError("chunk id must be 32 bytes, not " + std::to_string(bytes.size()));
    std::memcpy(id.data(), bytes.data(), id.size());
    return id;
}

ChunkListEntry::ChunkListEntry(std::string_view id_, uint64_t size_) : id(make_chunk_id(id_)), size(size_) {}

// ---------------------------------------------------------------- Item fields

namespace {

// Text and Bytes are held in the same C++ type, a byte string. They differ in what is written, str
// for Text and bin for Bytes, while reading takes both through the same read_bytes call.
enum class Kind : uint8_t { Text, Bytes, Int, Bool, Chunks, Xattrs };

// One row of the item table. The kind decides which member pointer may be used, and the others
// stay null, so a row whose kind and pointer disagree would dereference a null member pointer.
// Xattrs rows carry no pointer at all: the functions below name Item::xattrs directly.
struct Field {
    std::string_view name;
    Kind kind;
    std::optional<std::string> Item::*s = nullptr;
    std::optional<int64_t> Item::*i = nullptr;
    std::optional<bool> Item::*b = nullptr;
    std::optional<std::vector<ChunkListEntry>> Item::*c = nullptr;
};

// These makers fill Field by position, the leading nullptr values stepping over the pointers of
// other kinds. Reordering the members of Field means changing them too.
Field text(std::string_view n, std::optional<std::string> Item::*m) { return {n, Kind::Text, m}; }
Field bytes(std::string_view n, std::optional<std::string> Item::*m) { return {n, Kind::Bytes, m}; }
Field integer(std::string_view n, std::optional<int64_t> Item::*m) { return {n, Kind::Int, nullptr, m}; }
Field boolean(std::string_view n, std::optional<bool> Item::*m) { return {n, Kind::Bool, nullptr, nullptr, m}; }
Field chunklist(std::string_view n, std::optional<std::vector<ChunkListEntry>> Item::*m) {
    return {n, Kind::Chunks, nullptr, nullptr, nullptr, m};
}

// In ascending key order: the packing order.
const Field FIELDS[] = {
    bytes("acl_access", &Item::acl_access),
    bytes("acl_default", &Item::acl_default),
    bytes("acl_extended", &Item::acl_extended),
    bytes("acl_nfs4", &Item::acl_nfs4),
    integer("atime", &Item::atime),
    integer("birthtime", &Item::birthtime),
    integer("bsdflags", &Item::bsdflags),
    chunklist("chunks", &Item::chunks),
    chunklist("chunks_healthy", &Item::chunks_healthy),
    integer("ctime", &Item::ctime),
    boolean("deleted", &Item::deleted),
    integer("gid", &Item::gid),
    text("group", &Item::group),
    boolean("hardlink_master", &Item::hardlink_master),
    bytes("hlid", &Item::hlid),
    integer("inode", &Item::inode),
    integer("mode", &Item::mode),
    integer("mtime", &Item::mtime),
    integer("nlink", &Item::nlink),
    integer("part", &Item::part),
    text("path", &Item::path),
    integer("rdev", &Item::rdev),
    integer("size", &Item::size),
    text("source", &Item::source),
    text("target", &Item::target),
    integer("uid", &Item::uid),
    text("user", &Item::user),
    {"xattrs", Kind::Xattrs},
};
constexpr size_t NFIELDS = std::size(FIELDS);
// Item::read marks the field at index i as seen with bit i of a uint32_t. The table has 28 rows
// now, so the highest bit used is 27; a 33rd row would need a wider mask there.
static_assert(NFIELDS <= 32, "seen-key mask is 32 bits");

// Binary search, so it relies on FIELDS being sorted by name in byte order; a row out of place
// could become unfindable. With 28 rows, "mode" is compared with rows 14 (hlid), 21 (rdev), 18
// (nlink) and 16, where it matches. Gives -1 for an unknown key.
int field_index(std::string_view key) {
    size_t lo = 0, hi = NFIELDS;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int c = key.compare(FIELDS[mid].name);
        if (c == 0) return static_cast<int>(mid);
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return -1;
}

// Tells whether the optional behind a row holds a value. pack_field and field_value dereference
// that optional unchecked, so their callers ask here first.
bool present(const Item& it, const Field& f) {
    switch (f.kind) {
        case Kind::Text:
        case Kind::Bytes: return (it.*f.s).has_value();
        case Kind::Int: return (it.*f.i).has_value();
        case Kind::Bool: return (it.*f.b).has_value();
        case Kind::Chunks: return (it.*f.c).has_value();
        case Kind::Xattrs: return it.xattrs.has_value();
    }
    return false;
}

void reset(Item& it, const Field& f) {
    switch (f.kind) {
        case Kind::Text:
        case Kind::Bytes: (it.*f.s).reset(); break;
        case Kind::Int: (it.*f.i).reset(); break;
        case Kind::Bool: (it.*f.b).reset(); break;
        case Kind::Chunks: (it.*f.c).reset(); break;
        case Kind::Xattrs: it.xattrs.reset(); break;
    }
}

// Writes [id, size] pairs. A third element met by read_chunks is not kept, so an old list that is
// read and packed again comes out in the two-element form.
void pack_chunks(Packer& p, const std::vector<ChunkListEntry>& chunks) {
    p.pack_array_header(chunks.size());
    for (const auto& c : chunks) {
        p.pack_array_header(2);
        p.pack_bin(std::span<const uint8_t>(c.id));
        p.pack_uint(c.size);
    }
}

// Writes the value without its key; the field must be present. Item::pack writes the key just
// before.
void pack_field(Packer& p, const Item& it, const Field& f) {
    switch (f.kind) {
        case Kind::Text: p.pack_str(*(it.*f.s)); break;
        case Kind::Bytes: p.pack_bin(*(it.*f.s)); break;
        case Kind::Int: p.pack_int(*(it.*f.i)); break;
        case Kind::Bool: p.pack_bool(*(it.*f.b)); break;
        case Kind::Chunks: pack_chunks(p, *(it.*f.c)); break;
        case Kind::Xattrs: it.xattrs->pack(p); break;
    }
}

// Reads a chunk list strictly: an entry of another length or an id that is not 32 bytes rejects
// the whole list, since the fixed-size copy below depends on the id length.
std::vector<ChunkListEntry> read_chunks(Reader& r) {
    uint32_t n = r.read_array_header();
    std::vector<ChunkListEntry> out;
    out.reserve(n);
    for (uint32_t k = 0; k < n; ++k) {
        // [id, size]; older archives add the stored size as a third element.
        uint32_t m = r.read_array_header();
        if (m != 2 && m != 3) throw UnpackException("chunk list entry must have 2 or 3 elements");
        std::string_view id = r.read_bytes();
        if (id.size() != 32) throw UnpackException("chunk id must be 32 bytes");
        ChunkListEntry e;
        std::memcpy(e.id.data(), id.data(), 32);
        e.size = r.read_uint();
        // The third element is stepped over, not used. Without this the reader would take it for
        // the array header of the next entry.
        if (m == 3) r.skip();
        out.push_back(e);
    }
    return out;
}

// Builds the attribute dictionary with byte keys and bin values, whichever string family the input
// used. A repeated name is refused, so that no value is silently dropped in favour of another.
StableDict read_xattrs(Reader& r) {
    uint32_t n = r.read_map_header();
    StableDict d(StableDict::KeyKind::Bytes);
    for (uint32_t k = 0; k < n; ++k) {
        std::string_view name = r.read_bytes();
        std::string_view value = r.read_bytes();
        if (d.contains(name)) throw UnpackException("extended attribute map has a repeated name");
        d.set(name, Value::bin(value));
    }
    return d;
}

// Decodes one value at the reader's position into the member of the given row. Item::read uses it
// for stored data and Item::set for single values, so both accept the same forms.
void read_field(Reader& r, Item& it, const Field& f) {
    switch (f.kind) {
        case Kind::Text:
            // Names without a known owner were stored as nil by some writers.
            if ((f.s == &Item::user || f.s == &Item::group) && r.try_nil()) {
                (it.*f.s).reset();
                // try_nil has already consumed the nil. The field ends up absent, so packing the
                // item later omits the key instead of writing a nil back.
                break;
            }
            (it.*f.s).emplace(r.read_bytes());
            break;
        case Kind::Bytes: (it.*f.s).emplace(r.read_bytes()); break;
        case Kind::Int: it.*f.i = r.read_int(); break;
        case Kind::Bool: it.*f.b = r.read_bool(); break;
        case Kind::Chunks: it.*f.c = read_chunks(r); break;
        case Kind::Xattrs: it.xattrs = read_xattrs(r); break;
    }
}

// Generic form of a present field, with the same str and bin choice as pack_field. The casts give
// Value one integer type on every platform, as int64_t is long on some and long long on others.
Value field_value(const Item& it, const Field& f) {
    switch (f.kind) {
        case Kind::Text: return Value::str(*(it.*f.s));
        case Kind::Bytes: return Value::bin(*(it.*f.s));
        case Kind::Int: return Value(static_cast<long long>(*(it.*f.i)));
        case Kind::Bool: return Value(*(it.*f.b));
        case Kind::Chunks: {
            // Chunks become an array of [id, size] arrays, the shape that pack_chunks writes and
            // read_chunks accepts, so a value from Item::get can be given back to Item::set.
            msgpack::Array a;
            a.reserve((it.*f.c)->size());
            for (const auto& c : *(it.*f.c))
                a.push_back(Value::array({Value::bin(c.id_view()), Value(static_cast<unsigned long long>(c.size))}));
            return Value(std::move(a));
        }
        case Kind::Xattrs: return it.xattrs->to_value();
    }
    return Value();
}

// Lookup for the calls that take a key name from the caller. The reference points into the static
// table and stays valid for the whole run.
const Field& field_or_throw(std::string_view key) {
    int i = field_index(key);
    if (i < 0) throw ValueError("invalid item key: " + std::string(key));
    return FIELDS[i];
}

}  // namespace

// ---------------------------------------------------------------- Item

Item Item::create_deleted(std::string path) {
    Item it;
    it.path = std::move(path);
    it.deleted = true;
    return it;
}

int64_t Item::get_size(bool from_chunks) const {
    // A recorded size wins and is returned unchecked against the chunk list. With from_chunks, or
    // without a recorded size, the chunk sizes are added up: chunks of 4 and 6 bytes give 10, and
    // no chunk list gives 0.
    if (size && !from_chunks) return *size;
    // Sizes come from the archive: a hostile list must not overflow the sum,
    // it saturates instead (extraction checks every chunk's size anyway).
    int64_t total = 0;
    if (chunks)
        for (const auto& c : *chunks) {
            // Two guards are needed: a single size above INT64_MAX would turn negative in the
            // cast, and sizes that each fit can still overflow together. Both cases end at
            // INT64_MAX.
            int64_t part = c.size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(c.size);
            if (__builtin_add_overflow(total, part, &total)) return INT64_MAX;
        }
    return total;
}

// Stores the result in the size field, so later get_size() calls need not walk the chunks and the
// packed item gains a "size" entry. With from_chunks it replaces a size already recorded.
int64_t Item::memorize_size(bool from_chunks) {
    int64_t s = get_size(from_chunks);
    size = s;
    return s;
}

void Item::pack(Packer& p) const {
    size_t n = 0;
    // The map header carries the entry count and comes first, so the present fields are counted
    // before any is written. Both loops must use the same test, or the header would not match the
    // entries that follow.
    for (const auto& f : FIELDS) n += present(*this, f);
    p.pack_map_header(n);
    for (const auto& f : FIELDS) {
        if (!present(*this, f)) continue;
        p.pack_str(f.name);
        pack_field(p, *this, f);
    }
}

std::string Item::packb() const {
    Packer p;
    pack(p);
    return p.take();
}

// Decodes one item map and leaves the reader just behind it, so items can be read one after
// another from a stream. Absent keys leave their fields empty. Unknown keys throw unless the
// caller passes a list to collect them, in which case their values are skipped.
Item Item::read(Reader& r, std::vector<std::string>* unknown_keys) {
    Item it;
    uint32_t n = r.read_map_header();
    uint32_t seen = 0;
    std::vector<std::string> unknown_here;
    for (uint32_t k = 0; k < n; ++k) {
        // Keys are text; old data may hold them in either string family.
        Value::Type kt = r.peek_type();
        if (kt != Value::Type::Str && kt != Value::Type::Bin) throw UnpackException("item key is not a string");
        std::string_view key = r.read_bytes();
        int idx = field_index(key);
        if (idx < 0) {
            // Unknown keys have no bit in the seen mask, so repeats among them are found by
            // searching the names collected so far.
            if (std::find(unknown_here.begin(), unknown_here.end(), key) != unknown_here.end())
                throw UnpackException("item has a repeated key");
            unknown_here.emplace_back(key);
            if (!unknown_keys) throw UnpackException("invalid item key: " + std::string(key));
            r.skip();
            continue;
        }
        // Repeats are tracked by table row, not by field content, because a user or group stored
        // as nil leaves its field empty and would not show up as already read.
        uint32_t bit = uint32_t{1} << idx;
        if (seen & bit) throw UnpackException("item has a repeated key: " + std::string(key));
        seen |= bit;
        read_field(r, it, FIELDS[idx]);
    }
    // Names reach the caller's list after the whole map was read, so an item that fails halfway
    // adds nothing to it.
    if (unknown_keys)
        for (auto& k : unknown_here) unknown_keys->push_back(std::move(k));
    return it;
}

// For a buffer that holds exactly one item: bytes left over after it are an error, unlike in read,
// where they may be the next item.
Item Item::unpack(std::string_view data, std::vector<std::string>* unknown_keys) {
    Reader r(data);
    Item it = read(r, unknown_keys);
    if (!r.at_end()) throw UnpackException("extra data after the item");
    return it;
}

Item Item::from_value(const Value& map, std::vector<std::string>* unknown_keys) {
    // One decoder for every path: the value is packed and read like stored data.
    return unpack(msgpack::packb(map), unknown_keys);
}

Value Item::as_dict() const {
    msgpack::Map m;
    for (const auto& f : FIELDS)
        if (present(*this, f)) m.emplace_back(Value::str(f.name), field_value(*this, f));
    return Value(std::move(m));
}

// Answers for any string, while contains, get, set and erase throw ValueError on a name outside
// the table.
bool Item::is_valid_key(std::string_view key) { return field_index(key) >= 0; }

bool Item::contains(std::string_view key) const { return present(*this, field_or_throw(key)); }

// An empty result means that the field is valid but not set. The returned Value is built anew, so
// changing it does not alter the item.
std::optional<Value> Item::get(std::string_view key) const {
    const Field& f = field_or_throw(key);
    if (!present(*this, f)) return std::nullopt;
    return field_value(*this, f);
}

// Packs the value and decodes it like stored data, so a value of the wrong type is refused by the
// same checks. Decoding goes into a temporary item first: if it throws, this item keeps its old
// field. A nil for user or group clears that field.
void Item::set(std::string_view key, const Value& value) {
    const Field& f = field_or_throw(key);
    std::string packed = msgpack::packb(value);
    Reader r(packed);
    Item tmp;
    read_field(r, tmp, f);
    switch (f.kind) {
        case Kind::Text:
        case Kind::Bytes: this->*f.s = std::move(tmp.*f.s); break;
        case Kind::Int: this->*f.i = tmp.*f.i; break;
        case Kind::Bool: this->*f.b = tmp.*f.b; break;
        case Kind::Chunks: this->*f.c = std::move(tmp.*f.c); break;
        case Kind::Xattrs: xattrs = std::move(tmp.xattrs); break;
    }
}

void Item::erase(std::string_view key) { reset(*this, field_or_throw(key)); }

// Merges by presence: fields set in the other item replace those here, and fields it lacks are
// kept. A flag set to false counts as set, so deleted = false overwrites deleted = true.
void Item::update(const Item& other) {
    for (const auto& f : FIELDS) {
        if (!present(other, f)) continue;
        switch (f.kind) {
            case Kind::Text:
            case Kind::Bytes: this->*f.s = other.*f.s; break;
            case Kind::Int: this->*f.i = other.*f.i; break;
            case Kind::Bool: this->*f.b = other.*f.b; break;
            case Kind::Chunks: this->*f.c = other.*f.c; break;
            case Kind::Xattrs: xattrs = other.xattrs; break;
        }
    }
}

// The views point at the names in the static table, not into the item, so they outlive it. They
// come in table order.
std::vector<std::string_view> Item::keys() const {
    std::vector<std::string_view> out;
    for (const auto& f : FIELDS)
        if (present(*this, f)) out.push_back(f.name);
    return out;
}

// ---------------------------------------------------------------- record helpers

namespace {

// The entries of a record map: text keys (either string family), no repeats.
std::vector<std::pair<std::string_view, const Value*>> record_entries(const Value& map, std::string_view what) {
    // The returned views and pointers borrow from the map, which must live as long as they are
    // used. Keys are taken as bytes, so "name" as str and "name" as bin count as the same key, and
    // thus as a repeat.
    if (!map.is_map()) throw UnpackException(std::string(what) + " is not a map");
    std::vector<std::pair<std::string_view, const Value*>> out;
    out.reserve(map.as_map().size());
    for (const auto& [k, v] : map.as_map()) {
        if (!k.is_bytes_or_str()) throw UnpackException(std::string(what) + " key is not a string");
        out.emplace_back(k.as_bytes(), &v);
    }
    // Sorting a copy puts equal keys side by side, so comparing neighbours finds any repeat
    // without comparing all pairs, and the result keeps the order of the map.
    auto sorted = out;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i - 1].first == sorted[i].first) throw UnpackException(std::string(what) + " has a repeated key");
    return out;
}

std::vector<std::string> string_list(const Value& v) {
    std::vector<std::string> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) out.push_back(e.as_bytes());
    return out;
}

// This and bytes_list_value differ only in the wire type of the elements: str for readable text,
// bin for raw bytes. Picking the wrong one changes the stored format without any error here.
Value text_list_value(const std::vector<std::string>& l) {
    msgpack::Array a;
    a.reserve(l.size());
    for (const auto& s : l) a.push_back(Value::str(s));
    return Value(std::move(a));
}

Value bytes_list_value(const std::vector<std::string>& l) {
    msgpack::Array a;
    a.reserve(l.size());
    for (const auto& s : l) a.push_back(Value::bin(s));
    return Value(std::move(a));
}

// The put helpers write nothing for an unset optional, so absence survives a round trip instead of
// turning into nil, 0 or an empty string.
void put(StableDict& d, std::string_view k, const std::optional<int64_t>& v) {
    if (v) d.set(k, Value(static_cast<long long>(*v)));
}
void put_text(StableDict& d, std::string_view k, const std::optional<std::string>& v) {
    if (v) d.set(k, Value::str(*v));
}
void put_bytes(StableDict& d, std::string_view k, const std::optional<std::string>& v) {
    if (v) d.set(k, Value::bin(*v));
}
void put_texts(StableDict& d, std::string_view k, const std::optional<std::vector<std::string>>& v) {
    if (v) d.set(k, text_list_value(*v));
}
void put_bytes_list(StableDict& d, std::string_view k, const std::optional<std::vector<std::string>>& v) {
    if (v) d.set(k, bytes_list_value(*v));
}

StableDict dict_of(const Value& v) { return StableDict::from_value(v, StableDict::KeyKind::Text); }

}  // namespace

// ---------------------------------------------------------------- ArchiveItem

ArchiveItem ArchiveItem::from_value(const Value& map) {
    ArchiveItem a;
    // Known keys go to their typed members, others are kept with their value in extra. as_dict
    // brings them back, so an entry added by another writer survives reading and packing. A new
    // member needs a line both here and in as_dict.
    for (const auto& [key, vp] : record_entries(map, "archive metadata")) {
        const Value& v = *vp;
        if (key == "version") a.version = v.as_int();
        else if (key == "name") a.name = v.as_bytes();
        else if (key == "hostname") a.hostname = v.as_bytes();
        else if (key == "username") a.username = v.as_bytes();
        else if (key == "time") a.time = v.as_bytes();
        else if (key == "time_end") a.time_end = v.as_bytes();
        else if (key == "comment") a.comment = v.as_bytes();
        else if (key == "command_line") a.command_line = v.as_bytes();
        else if (key == "recreate_command_line") a.recreate_command_line = v.as_bytes();
        else if (key == "cwd") a.cwd = v.as_bytes();
        else if (key == "tags") a.tags = string_list(v);
        else if (key == "cmdline") a.cmdline = string_list(v);
        else if (key == "recreate_cmdline") a.recreate_cmdline = string_list(v);
        else if (key == "recreate_args") a.recreate_args = string_list(v);
        else if (key == "items") a.items = string_list(v);
        else if (key == "item_ptrs") a.item_ptrs = string_list(v);
        else if (key == "recreate_source_id") a.recreate_source_id = v.as_bytes();
        else if (key == "chunker_params") a.chunker_params = v;
        else if (key == "recreate_partial_chunks") a.recreate_partial_chunks = v;
        else if (key == "size") a.size = v.as_int();
        else if (key == "nfiles") a.nfiles = v.as_int();
        else if (key == "size_parts") a.size_parts = v.as_int();
        else if (key == "nfiles_parts") a.nfiles_parts = v.as_int();
        else a.extra.set(key, v);
    }
    return a;
}

ArchiveItem ArchiveItem::from_dict(const StableDict& dict) { return from_value(dict.to_value()); }

ArchiveItem ArchiveItem::unpack(std::string_view data) {
    // The limits named for this record kind apply while decoding. The decoded map is a temporary
    // that lives until from_value returns, which covers the views that record_entries borrows from
    // it.
    return from_value(msgpack::unpackb(data, msgpack::limited_options("archive")));
}

StableDict ArchiveItem::as_dict() const {
    // Starts from the entries kept aside and then sets the typed members that hold a value.
    // from_value puts no known key into extra, so after decoding the two sets do not overlap.
    StableDict d = extra;
    put(d, "version", version);
    put_text(d, "name", name);
    put_text(d, "hostname", hostname);
    put_text(d, "username", username);
    put_text(d, "time", time);
    put_text(d, "time_end", time_end);
    put_text(d, "comment", comment);
    put_text(d, "command_line", command_line);
    put_text(d, "recreate_command_line", recreate_command_line);
    put_text(d, "cwd", cwd);
    put_texts(d, "tags", tags);
    put_texts(d, "cmdline", cmdline);
    put_texts(d, "recreate_cmdline", recreate_cmdline);
    put_texts(d, "recreate_args", recreate_args);
    // Unlike the text lists above, items and item_ptrs are written as bin. string_list reads both
    // families alike, so the distinction lives in this method.
    put_bytes_list(d, "items", items);
    put_bytes_list(d, "item_ptrs", item_ptrs);
    put_bytes(d, "recreate_source_id", recreate_source_id);
    if (chunker_params) d.set("chunker_params", *chunker_params);
    if (recreate_partial_chunks) d.set("recreate_partial_chunks", *recreate_partial_chunks);
    put(d, "size", size);
    put(d, "nfiles", nfiles);
    put(d, "size_parts", size_parts);
    put(d, "nfiles_parts", nfiles_parts);
    return d;
}

void ArchiveItem::pack(Packer& p) const { as_dict().pack(p); }

std::string ArchiveItem::packb() const { return as_dict().packb(); }

// Builds the whole dictionary to answer, which also covers keys held in extra. For repeated
// questions it is cheaper to call as_dict once. Unlike Item::contains, it has no table of valid
// names to throw from.
bool ArchiveItem::contains(std::string_view key) const { return as_dict().contains(key); }

// ---------------------------------------------------------------- ManifestItem

ManifestItem ManifestItem::from_value(const Value& map) {
    ManifestItem m;
    // Same scheme as ArchiveItem: typed members for known keys, extra for the rest.
    for (const auto& [key, vp] : record_entries(map, "manifest")) {
        const Value& v = *vp;
        if (key == "version") m.version = v.as_int();
        else if (key == "archives") m.archives = dict_of(v);
        else if (key == "timestamp") {
            // A nil timestamp is taken as no timestamp; as_dict then leaves the key out rather
            // than writing nil.
            if (!v.is_nil()) m.timestamp = v.as_bytes();
        } else if (key == "config") m.config = dict_of(v);
        else if (key == "item_keys") m.item_keys = string_list(v);
        else m.extra.set(key, v);
    }
    return m;
}

ManifestItem ManifestItem::from_dict(const StableDict& dict) { return from_value(dict.to_value()); }

ManifestItem ManifestItem::unpack(std::string_view data) {
    return from_value(msgpack::unpackb(data, msgpack::limited_options("manifest")));
}

StableDict ManifestItem::as_dict() const {
    StableDict d = extra;
    put(d, "version", version);
    if (archives) d.set("archives", archives->to_value());
    put_text(d, "timestamp", timestamp);
    if (config) d.set("config", config->to_value());
    put_texts(d, "item_keys", item_keys);
    return d;
}

void ManifestItem::pack(Packer& p) const { as_dict().pack(p); }

std::string ManifestItem::packb() const { return as_dict().packb(); }

// ---------------------------------------------------------------- Key

Key Key::from_value(const Value& map) {
    Key k;
    for (const auto& [key, vp] : record_entries(map, "key")) {
        const Value& v = *vp;
        if (key == "version") k.version = v.as_int();
        else if (key == "repository_id") k.repository_id = v.as_bytes();
        else if (key == "crypt_key") k.crypt_key = v.as_bytes();
        else if (key == "id_key") k.id_key = v.as_bytes();
        else if (key == "chunk_seed") {
            int64_t s = v.as_int();
            // The seed is held in a wider integer but must fit 32 signed bits, so 2147483647 is
            // accepted and 2147483648 throws.
            if (s < INT32_MIN || s > INT32_MAX) throw UnpackException("chunk_seed is not a 32-bit integer");
            k.chunk_seed = s;
        }
        // Entries this version does not know are left alone: a newer writer
        // may add some, and the known ones are all a key needs.
    }
    return k;
}

Key Key::unpack(std::string_view data) { return from_value(msgpack::unpackb(data, msgpack::limited_options("key"))); }

void Key::pack(Packer& p) const {
    // Each has_value() adds 0 or 1, giving the entry count for the map header. The list must name
    // the same members as the writes below, or the map would announce a wrong length.
    size_t n = version.has_value() + repository_id.has_value() + crypt_key.has_value() + id_key.has_value() +
               chunk_seed.has_value();
    p.pack_map_header(n);
    if (version) p.pack_str("version").pack_int(*version);
    if (repository_id) p.pack_str("repository_id").pack_bin(*repository_id);
    if (crypt_key) p.pack_str("crypt_key").pack_bin(*crypt_key);
    if (id_key) p.pack_str("id_key").pack_bin(*id_key);
    if (chunk_seed) p.pack_str("chunk_seed").pack_int(*chunk_seed);
}

std::string Key::packb() const {
    Packer p;
    pack(p);
    return p.take();
}

// ---------------------------------------------------------------- EncryptedKey

EncryptedKey EncryptedKey::from_value(const Value& map) {
    EncryptedKey k;
    for (const auto& [key, vp] : record_entries(map, "encrypted key")) {
        const Value& v = *vp;
        if (key == "version") k.version = v.as_int();
        else if (key == "algorithm") k.algorithm = v.as_bytes();
        else if (key == "salt") k.salt = v.as_bytes();
        else if (key == "hash") k.hash = v.as_bytes();
        else if (key == "data") k.data = v.as_bytes();
        else if (key == "iterations") k.iterations = v.as_int();
        else if (key == "argon2_time_cost") k.argon2_time_cost = v.as_int();
        else if (key == "argon2_memory_cost") k.argon2_memory_cost = v.as_int();
        else if (key == "argon2_parallelism") k.argon2_parallelism = v.as_int();
        else if (key == "argon2_type") k.argon2_type = v.as_bytes();
        // Unknown entries are ignored, as in the inner record.
    }
    return k;
}

EncryptedKey EncryptedKey::unpack(std::string_view data) {
    return from_value(msgpack::unpackb(data, msgpack::limited_options("key")));
}

void EncryptedKey::pack(Packer& p) const {
    // Names the entries so that their order can be held in a table. An entry added here must
    // appear in both order tables and both switches; one missing from a table would be dropped
    // from the packed key.
    enum F { VERSION, ALGORITHM, SALT, HASH, DATA, ITERATIONS, TCOST, MCOST, PAR, TYPE };
    static constexpr F PBKDF2_ORDER[] = {VERSION, SALT, ITERATIONS, ALGORITHM, HASH, DATA, TCOST, MCOST, PAR, TYPE};
    static constexpr F ARGON2_ORDER[] = {VERSION, ALGORITHM, SALT, DATA, TCOST, MCOST, PAR, TYPE, ITERATIONS, HASH};
    // The algorithm selects the order of the entries, not which ones are written: set members are
    // written in either case, and a missing algorithm takes the second order. Both tables need the
    // same length, as only then does the conditional yield an array that the loops can walk.
    const auto& order = (algorithm && *algorithm == "sha256") ? PBKDF2_ORDER : ARGON2_ORDER;
    auto has = [&](F f) {
        switch (f) {
            case VERSION: return version.has_value();
            case ALGORITHM: return algorithm.has_value();
            case SALT: return salt.has_value();
            case HASH: return hash.has_value();
            case DATA: return data.has_value();
            case ITERATIONS: return iterations.has_value();
            case TCOST: return argon2_time_cost.has_value();
            case MCOST: return argon2_memory_cost.has_value();
            case PAR: return argon2_parallelism.has_value();
            case TYPE: return argon2_type.has_value();
        }
        return false;
    };
    size_t n = 0;
    for (F f : order) n += has(f);
    p.pack_map_header(n);
    for (F f : order) {
        if (!has(f)) continue;
        switch (f) {
            case VERSION: p.pack_str("version").pack_int(*version); break;
            case ALGORITHM: p.pack_str("algorithm").pack_str(*algorithm); break;
            case SALT: p.pack_str("salt").pack_bin(*salt); break;
            case HASH: p.pack_str("hash").pack_bin(*hash); break;
            case DATA: p.pack_str("data").pack_bin(*data); break;
            case ITERATIONS: p.pack_str("iterations").pack_int(*iterations); break;
            case TCOST: p.pack_str("argon2_time_cost").pack_int(*argon2_time_cost); break;
            case MCOST: p.pack_str("argon2_memory_cost").pack_int(*argon2_memory_cost); break;
            case PAR: p.pack_str("argon2_parallelism").pack_int(*argon2_parallelism); break;
            case TYPE: p.pack_str("argon2_type").pack_str(*argon2_type); break;
        }
    }
}

std::string EncryptedKey::packb() const {
    Packer p;
    pack(p);
    return p.take();
}

// ---------------------------------------------------------------- ItemDiff

std::string filemode_text(int64_t mode) {
    // Renders a mode as the ten characters known from ls -l: 0100755 gives "-rwxr-xr-x" and 040700
    // gives "drwx------". Unknown or missing type bits show as '?'.
    auto m = static_cast<mode_t>(mode);
    std::string s(10, '-');
    switch (m & S_IFMT) {
        case S_IFREG: s[0] = '-'; break;
        case S_IFDIR: s[0] = 'd'; break;
        case S_IFLNK: s[0] = 'l'; break;
        case S_IFCHR: s[0] = 'c'; break;
        case S_IFBLK: s[0] = 'b'; break;
        case S_IFIFO: s[0] = 'p'; break;
        case S_IFSOCK: s[0] = 's'; break;
        default: s[0] = '?'; break;
    }
    const char rwx[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if (m & (0400 >> i)) s[1 + i] = rwx[i];
    // Must run after the loop above, because it looks at the execute character already placed: 'x'
    // there selects the lower-case letter, '-' the capital. So 0104755 gives "-rwsr-xr-x" and
    // 0104644 gives "-rwSr--r--".
    auto special = [&](int pos, mode_t bit, char with_x, char without_x) {
        if (m & bit) s[pos] = s[pos] == 'x' ? with_x : without_x;
    };
    special(3, S_ISUID, 's', 'S');
    special(6, S_ISGID, 's', 'S');
    special(9, S_ISVTX, 't', 'T');
    return s;
}

namespace {

// An item without the deleted flag counts as present.
bool is_present(const Item& it) { return !it.deleted.value_or(false); }

// The file type bits of a present item, 0 when it has none.
mode_t type_of(const Item& it) {
    // The 0 matches none of the S_IF constants, so compute can compare types without asking first
    // whether the item exists.
    if (!is_present(it) || !it.mode) return 0;
    return static_cast<mode_t>(*it.mode) & S_IFMT;
}

// The name if there is one, else the id in decimal, else an empty string. A user "root" with uid 0
// gives "root", and the same user without a name gives "0".
std::string owner_name(const std::optional<std::string>& name, const std::optional<int64_t>& id) {
    if (name) return *name;
    if (id) return std::to_string(*id);
    return "";
}

OutputTimestamp output_time(int64_t ns) {
    try {
        return OutputTimestamp(DateTime::from_ns(ns));
    } catch (const std::exception&) {
        // Outside the years 1 to 9999: show the nearest time that can be shown.
        return OutputTimestamp(safe_timestamp(ns));
    }
}

// Handles plain text and times. An owner pair has two parts and is split up by to_dict itself;
// here it would come out as an empty string.
Json value_json(const DiffChange::Value& v) {
    if (auto s = std::get_if<std::string>(&v)) return Json(*s);
    if (auto t = std::get_if<OutputTimestamp>(&v)) return t->to_json();
    return Json("");
}

}  // namespace

Json DiffChange::to_dict() const {
    Json j = Json::object();
    // An added or removed file is described by one "size", a modified one by separate byte counts.
    // When the contents were compared by reading there are no counts, and "type" stands alone.
    if (name == "content") {
        j.set("type", diff_type);
        if (diff_type == "modified") {
            if (added) j.set("added", *added);
            if (removed) j.set("removed", *removed);
        } else {
            j.set("size", diff_type == "added" ? added.value_or(0) : removed.value_or(0));
        }
        return j;
    }
    if (name == "owner") {
        j.set("type", "owner");
        if (item1 && item2) {
            // The pair must be there on both sides before the four names are written; otherwise
            // the result carries the type alone.
            auto a = std::get_if<std::pair<std::string, std::string>>(&*item1);
            auto b = std::get_if<std::pair<std::string, std::string>>(&*item2);
            if (a && b) {
                j.set("old_user", a->first);
                j.set("old_group", a->second);
                j.set("new_user", b->first);
                j.set("new_group", b->second);
            }
        }
        return j;
    }
    if (name == "mode" || name == "type" || name == "user" || name == "group" || name == "mtime" || name == "ctime") {
        // The change's name also forms the keys: a mode change gives "type": "mode" with
        // "old_mode" and "new_mode", and a change of the file type gives "old_type" and
        // "new_type".
        j.set("type", name);
        if (item1) j.set("old_" + name, value_json(*item1));
        if (item2) j.set("new_" + name, value_json(*item2));
        return j;
    }
    // link, directory, blkdev, chrdev, fifo: the kind says it all.
    j.set("type", diff_type);
    return j;
}

ItemDiff::ItemDiff(std::string path, Item item1, Item item2, ChunkReader chunks1, ChunkReader chunks2,
                   bool can_compare_chunk_ids, bool numeric_ids)
    : path_(std::move(path)),
      item1_(std::move(item1)),
      item2_(std::move(item2)),
      chunks1_(std::move(chunks1)),
      chunks2_(std::move(chunks2)),
      can_compare_chunk_ids_(can_compare_chunk_ids),
      numeric_ids_(numeric_ids) {}

// Sorts change names for equal(content_only). "type" counts as metadata although it may replace
// one object by another, because compute reports such a replacement a second time under content,
// link, directory or the like.
bool ItemDiff::is_metadata_change(std::string_view name) {
    return name == "mode" || name == "type" || name == "owner" || name == "group" || name == "user" ||
           name == "mtime" || name == "ctime";
}

std::vector<DiffChange>& ItemDiff::changes() {
    // The comparison runs on first use and its result is kept. That matters beyond speed:
    // comparing may draw from the two chunk readers, which hand out their data once as they
    // advance.
    if (!changes_) compute();
    return *changes_;
}

// Replaces the kept list. Called before the first changes(), it also prevents the comparison from
// running. References and pointers handed out earlier by changes() and change() must not be used
// afterwards.
void ItemDiff::set_changes(std::vector<DiffChange> changes) { changes_ = std::move(changes); }

const DiffChange* ItemDiff::change(std::string_view name) {
    for (const auto& c : changes())
        if (c.name == name) return &c;
    return nullptr;
}

// With content_only, metadata changes are passed over, so a file that differs just in mtime is
// equal. Appearing, vanishing or changed links, directories, devices and fifos still count as
// differences.
bool ItemDiff::equal(bool content_only) {
    for (const auto& c : changes())
        if (!(content_only && is_metadata_change(c.name))) return false;
    return true;
}

bool ItemDiff::content_equal_by_reading() {
    // The sizes are compared first, since a difference there settles the matter without reading
    // any data.
    if (item1_.get_size() != item2_.get_size()) return false;
    // Without a reader on either side there is nothing to tell the two apart, and they count as
    // equal; a reader on just one side counts as a difference.
    if (!chunks1_ || !chunks2_) return !chunks1_ && !chunks2_;
    // The two chunk streams are cut differently: compare them as byte streams.
    std::string_view a, b;
    bool end_a = false, end_b = false;
    for (;;) {
        // Loops rather than asking once, because a reader may give an empty piece before its end.
        // A reader is called again only when its last piece is used up, so a piece must stay valid
        // until the next call of the same reader.
        while (a.empty() && !end_a) {
            auto n = chunks1_();
            if (n)
                a = *n;
            else
                end_a = true;
        }
        while (b.empty() && !end_b) {
            auto n = chunks2_();
            if (n)
                b = *n;
            else
                end_b = true;
        }
        // An empty view here means that its side has ended; the contents are equal if both ended
        // together.
        if (a.empty() || b.empty()) return a.empty() && b.empty();
        // Compares the part both sides have and keeps the rest for the next round. With "abc",
        // "de" against "ab", "cde", the rounds compare "ab", then "c", then "de", and both sides
        // end together.
        size_t k = std::min(a.size(), b.size());
        if (a.substr(0, k) != b.substr(0, k)) return false;
        a.remove_prefix(k);
        b.remove_prefix(k);
    }
}

// Changes are added in the order of their names: content, mode, type, owner,
// user, group, link, directory, blkdev, chrdev, fifo, mtime, ctime.
void ItemDiff::compute() {
    std::vector<DiffChange> out;
    const bool p1 = is_present(item1_), p2 = is_present(item2_);
    const mode_t t1 = type_of(item1_), t2 = type_of(item2_);
    // The returned reference points into the vector and is void after the next add, so a change is
    // filled in completely before another one is added.
    auto add = [&](std::string name, std::string kind) -> DiffChange& {
        out.push_back(DiffChange{std::move(name), std::move(kind), std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt});
        return out.back();
    };

    // content
    if (t1 == S_IFREG && t2 == S_IFREG) {
        // Stands for a missing chunk list, so that both arms of the conditionals are existing
        // vectors and no list is copied.
        static const std::vector<ChunkListEntry> none;
        const auto& c1 = item1_.chunks ? *item1_.chunks : none;
        const auto& c2 = item2_.chunks ? *item2_.chunks : none;
        if (can_compare_chunk_ids_) {
            // The ids are compared in order, so the same chunks in another order are a
            // modification, though with 0 bytes added and 0 removed.
            bool same = c1.size() == c2.size() &&
                        std::equal(c1.begin(), c1.end(), c2.begin(), [](const auto& x, const auto& y) { return x.id == y.id; });
            if (!same) {
                // Bytes of chunks one side holds more often than the other.
                struct Count {
                    int64_t n1 = 0, n2 = 0;
                    uint64_t size = 0;
                };
                struct IdHash {
                    // Takes the first bytes of the id as its hash value. memcpy is used because
                    // the id bytes need not be aligned for a size_t.
                    size_t operator()(const ChunkId& id) const {
                        size_t h;
                        std::memcpy(&h, id.data(), sizeof h);
                        return h;
                    }
                };
                std::unordered_map<ChunkId, Count, IdHash> counts;
                for (const auto& c : c1) {
                    auto& e = counts[c.id];
                    ++e.n1;
                    e.size = c.size;
                }
                for (const auto& c : c2) {
                    auto& e = counts[c.id];
                    ++e.n2;
                    e.size = c.size;
                }
                // Say the old list is A (10 bytes), B (20) and the new one A, C (5), C. A cancels
                // out, C is held twice more on the new side and B once more on the old, giving
                // added = 10 and removed = 20.
                int64_t added = 0, removed = 0;
                for (const auto& [id, e] : counts) {
                    if (e.n2 > e.n1) added += (e.n2 - e.n1) * static_cast<int64_t>(e.size);
                    if (e.n1 > e.n2) removed += (e.n1 - e.n2) * static_cast<int64_t>(e.size);
                }
                auto& c = add("content", "modified");
                c.added = added;
                c.removed = removed;
            }
        } else if (!content_equal_by_reading()) {
            add("content", "modified");
        }
    } else if (t2 == S_IFREG) {
        // Reached when the old side is missing or is not a regular file, so a symlink replaced by
        // a file also reports its content as added, in full size.
        auto& c = add("content", "added");
        c.added = item2_.get_size();
        c.removed = 0;
    } else if (t1 == S_IFREG) {
        auto& c = add("content", "removed");
        c.added = 0;
        c.removed = item1_.get_size();
    }

    // Metadata, for paths present on both sides.
    if (p1 && p2) {
        if (item1_.mode && item2_.mode) {
            // The mask keeps permission, setuid, setgid and sticky bits; the type bits are
            // compared separately below. A file with 0644 replaced by a symlink with 0777 yields
            // two changes: mode, from "-rw-r--r--" to "lrwxrwxrwx", and type, from "-" to "l".
            if ((*item1_.mode & 07777) != (*item2_.mode & 07777)) {
                auto& c = add("mode", "modified");
                c.item1 = filemode_text(*item1_.mode);
                c.item2 = filemode_text(*item2_.mode);
            }
            if (t1 != t2) {
                auto& c = add("type", "modified");
                c.item1 = filemode_text(*item1_.mode).substr(0, 1);
                c.item2 = filemode_text(*item2_.mode).substr(0, 1);
            }
        }
        // Names unless asked for ids: the same user may have another id on
        // another machine, and the other way round.
        static const std::optional<std::string> no_name;
        auto name_of = [&](const std::optional<std::string>& name) -> const std::optional<std::string>& {
            return numeric_ids_ ? no_name : name;
        };
        std::string u1 = owner_name(name_of(item1_.user), item1_.uid);
        std::string u2 = owner_name(name_of(item2_.user), item2_.uid);
        std::string g1 = owner_name(name_of(item1_.group), item1_.gid);
        std::string g2 = owner_name(name_of(item2_.group), item2_.gid);
        // At most one of the three changes is added: "owner" when user and group both differ, else
        // the one that does. A consumer looking for a user change must therefore check "owner" as
        // well.
        if (u1 != u2 && g1 != g2) {
            auto& c = add("owner", "modified");
            c.item1 = std::make_pair(u1, g1);
            c.item2 = std::make_pair(u2, g2);
        } else if (u1 != u2) {
            auto& c = add("user", "modified");
            c.item1 = u1;
            c.item2 = u2;
        } else if (g1 != g2) {
            auto& c = add("group", "modified");
            c.item1 = g1;
            c.item2 = g2;
        }
    }

    // Special objects appearing, disappearing or changing.
    if (t1 == S_IFLNK && t2 == S_IFLNK) {
        // The targets are compared as optionals, so two links without a recorded target count as
        // unchanged.
        if (item1_.target != item2_.target) add("link", "changed link");
    } else if (t2 == S_IFLNK) {
        add("link", "added link");
    } else if (t1 == S_IFLNK) {
        add("link", "removed link");
    }
    // A directory has no content of its own to compare here, so it is reported only when it
    // appears or vanishes; the same holds for fifos below.
    if (t2 == S_IFDIR && t1 != S_IFDIR) add("directory", "added directory");
    if (t1 == S_IFDIR && t2 != S_IFDIR) add("directory", "removed directory");
    for (auto [bits, name] : {std::pair{S_IFBLK, "blkdev"}, std::pair{S_IFCHR, "chrdev"}}) {
        std::string n = name;
        if (t1 == static_cast<mode_t>(bits) && t2 == static_cast<mode_t>(bits)) {
            // Two devices of the same type are told apart by their recorded device number. A block
            // device replaced by a character device gives two changes, "removed blkdev" and "added
            // chrdev".
            if (item1_.rdev != item2_.rdev) add(n, "changed " + n);
        } else if (t2 == static_cast<mode_t>(bits)) {
            add(n, "added " + n);
        } else if (t1 == static_cast<mode_t>(bits)) {
            add(n, "removed " + n);
        }
    }
    if (t2 == S_IFIFO && t1 != S_IFIFO) add("fifo", "added fifo");
    if (t1 == S_IFIFO && t2 != S_IFIFO) add("fifo", "removed fifo");

    // A separate block from the other metadata so that the times come last in the list. A time
    // missing on either side gives no change, as there is nothing to compare it with.
    if (p1 && p2) {
        for (auto [name, field] : {std::pair{"mtime", &Item::mtime}, std::pair{"ctime", &Item::ctime}}) {
            const auto &a = item1_.*field, &b = item2_.*field;
            if (a && b && *a != *b) {
                auto& c = add(name, "modified");
                c.item1 = output_time(*a);
                c.item2 = output_time(*b);
            }
        }
    }

    // Stored as the last step: if a chunk reader throws during the comparison, changes_ stays
    // unset and no partial list is taken for a result.
    changes_ = std::move(out);
}

ChunkIteratorFileWrapper open_item(const Item& item, const ChunkFetcher& fetch) {
    // An item without a chunk list is opened like one with an empty list. The empty list is
    // static, so the reference given to fetch does not point at a temporary.
    static const std::vector<ChunkListEntry> none;
    return ChunkIteratorFileWrapper(fetch(item.chunks ? *item.chunks : none, ROBJ_FILE_STREAM));
}

}  // namespace vesk

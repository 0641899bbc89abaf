// Item records: typed records over the MessagePack maps that archives store.
//
// Every record is a struct of std::optional fields (absent = not in the map).
// Readers accept the forms that old repositories hold: text and byte fields
// packed in either string family (data written before the bin family existed),
// chunk lists as [id, size] or [id, size, csize] arrays. Writers always pack
// the current form: text as str, bytes as bin, integers in their smallest form.
//
// Key order of the packed maps (part of the format, since objects are
// identified by the hash of their bytes):
// - Item: ascending key order. Packing one item writes straight into the
//   caller's Packer: nothing is allocated but the output buffer.
// - ArchiveItem and ManifestItem: ascending key order (they are sorted
//   dictionaries), keys the record does not know included, kept as they came.
// - Key and EncryptedKey: the writer order of the key blob (see pack()).
//
// Item keys are strict: an unknown key is an UnpackException, unless the
// caller asks for the unknown keys to be reported instead (the archive
// checker). A repeated key is always an UnpackException.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/chunkstream.h"
#include "vesk/helpers/datastruct.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/time.h"

namespace vesk {

// The interface version of this component, checked at start-up.
inline constexpr std::string_view ITEM_API_VERSION = "1.2_01";
std::string_view item_api_version();

// One chunk of a file's content: its id and plaintext size.
struct ChunkListEntry {
    ChunkId id{};
    uint64_t size = 0;

    ChunkListEntry() = default;
    ChunkListEntry(const ChunkId& id_, uint64_t size_) : id(id_), size(size_) {}
    // An id of another length than 32 bytes is ValueError.
    ChunkListEntry(std::string_view id_, uint64_t size_);
    std::string_view id_view() const { return {reinterpret_cast<const char*>(id.data()), id.size()}; }
    std::string id_bytes() const { return std::string(id_view()); }
    bool operator==(const ChunkListEntry&) const = default;
};

// The id as a ChunkId; another length is ValueError.
ChunkId make_chunk_id(std::string_view bytes);

// One file-system object of an archive. Keys: those of ITEM_KEYS plus
// "deleted" and "nlink". Times are integer nanoseconds.
class Item {
public:
    // Text (raw bytes; surrogate-escaped names stay their bytes).
    std::optional<std::string> path, source, target, user, group;
    // Bytes.
    std::optional<std::string> hlid, acl_access, acl_default, acl_extended, acl_nfs4;
    std::optional<int64_t> mode, uid, gid, rdev, inode, size, bsdflags, part, nlink;
    std::optional<int64_t> mtime, atime, ctime, birthtime;
    std::optional<bool> deleted, hardlink_master;
    std::optional<std::vector<ChunkListEntry>> chunks, chunks_healthy;
    // Byte-string names to byte-string values.
    std::optional<StableDict> xattrs;

    Item() = default;
    // A placeholder for a path that is missing on one side of a comparison.
    static Item create_deleted(std::string path);

    // The stored size, unless absent or from_chunks is set: then the sum of
    // the chunk sizes (0 without chunks).
    int64_t get_size(bool from_chunks = false) const;
    // get_size, and store the result as "size".
    int64_t memorize_size(bool from_chunks = false);

    // Appends the map, keys in ascending order.
    void pack(msgpack::Packer& p) const;
    std::string packb() const;
    // One map from the reader. With `unknown_keys` given, unknown keys are
    // appended there (their values skipped) instead of failing.
    static Item read(msgpack::Reader& r, std::vector<std::string>* unknown_keys = nullptr);
    // Exactly one map, no trailing bytes.
    static Item unpack(std::string_view data, std::vector<std::string>* unknown_keys = nullptr);
    static Item from_value(const msgpack::Value& map, std::vector<std::string>* unknown_keys = nullptr);
    // The map to pack, keys in ascending order.
    msgpack::Value as_dict() const;

    // Access by key name, for formatters and generic code. Unknown names are
    // ValueError; set() with a value of the wrong type is
    // UnpackException.
    static bool is_valid_key(std::string_view key);
    bool contains(std::string_view key) const;
    std::optional<msgpack::Value> get(std::string_view key) const;
    void set(std::string_view key, const msgpack::Value& value);
    void erase(std::string_view key);
    // Sets every field that `other` has.
    void update(const Item& other);
    // The present keys, ascending.
    std::vector<std::string_view> keys() const;

    bool operator==(const Item&) const = default;
};

// Archive metadata: the keys of ARCHIVE_KEYS, plus whatever else a record
// carried (kept in `extra` and written back unchanged).
class ArchiveItem {
public:
    std::optional<int64_t> version;  // 1 or 2
    std::optional<std::string> name, hostname, username, time, time_end, comment;
    std::optional<std::string> command_line, recreate_command_line, cwd;
    std::optional<std::vector<std::string>> tags, cmdline, recreate_cmdline, recreate_args;
    // Ids (bytes) of the item stream (version 1) or of the item pointer objects.
    std::optional<std::vector<std::string>> items, item_ptrs;
    std::optional<std::string> recreate_source_id;  // bytes
    // As stored: a list whose first element names the chunker (older
    // archives: four integers); recreate_partial_chunks likewise as stored.
    std::optional<msgpack::Value> chunker_params, recreate_partial_chunks;
    std::optional<int64_t> size, nfiles, size_parts, nfiles_parts;
    StableDict extra;

    static ArchiveItem from_value(const msgpack::Value& map);
    static ArchiveItem from_dict(const StableDict& dict);
    // Read with the bounded "archive" limits.
    static ArchiveItem unpack(std::string_view data);
    StableDict as_dict() const;
    void pack(msgpack::Packer& p) const;
    std::string packb() const;
    bool contains(std::string_view key) const;
    bool operator==(const ArchiveItem&) const = default;
};

// The manifest record.
class ManifestItem {
public:
    std::optional<int64_t> version;
    // Current repositories: empty; legacy ones: name -> {"id", "time"}.
    std::optional<StableDict> archives;
    std::optional<std::string> timestamp;
    std::optional<StableDict> config;
    // Older manifests carry the item keys at the top level too.
    std::optional<std::vector<std::string>> item_keys;
    StableDict extra;

    static ManifestItem from_value(const msgpack::Value& map);
    static ManifestItem from_dict(const StableDict& dict);
    // Read with the bounded "manifest" limits.
    static ManifestItem unpack(std::string_view data);
    StableDict as_dict() const;
    void pack(msgpack::Packer& p) const;
    std::string packb() const;
    bool operator==(const ManifestItem&) const = default;
};

// The inner record of a key blob.
class Key {
public:
    std::optional<int64_t> version;
    std::optional<std::string> repository_id, crypt_key, id_key;  // bytes
    std::optional<int64_t> chunk_seed;                             // signed 32-bit

    static Key from_value(const msgpack::Value& map);
    // Read with the bounded "key" limits.
    static Key unpack(std::string_view data);
    // version, repository_id, crypt_key, id_key, chunk_seed (present ones).
    void pack(msgpack::Packer& p) const;
    std::string packb() const;
    bool operator==(const Key&) const = default;
};

// The outer, passphrase-protected record of a key blob.
class EncryptedKey {
public:
    std::optional<int64_t> version;
    std::optional<std::string> algorithm;        // text
    std::optional<std::string> salt, hash, data;  // bytes
    std::optional<int64_t> iterations;
    std::optional<int64_t> argon2_time_cost, argon2_memory_cost, argon2_parallelism;
    std::optional<std::string> argon2_type;  // "i", "d" or "id" (read from text or bytes)

    static EncryptedKey from_value(const msgpack::Value& map);
    // Read with the bounded "key" limits.
    static EncryptedKey unpack(std::string_view data);
    // Writer order: for "sha256" version, salt, iterations, algorithm, hash,
    // data; otherwise version, algorithm, salt, data, argon2_time_cost,
    // argon2_memory_cost, argon2_parallelism, argon2_type; then any other
    // present field.
    void pack(msgpack::Packer& p) const;
    std::string packb() const;
    bool operator==(const EncryptedKey&) const = default;
};

// ---------------------------------------------------------------- ItemDiff

// One difference between two versions of a path. `name` is the change's name
// ("content", "mode", "type", "owner", "user", "group", "link", "directory",
// "blkdev", "chrdev", "fifo", "mtime", "ctime"); `diff_type` its kind:
// "added", "removed" or "modified" for content, mode, type, owner, user,
// group and times; "added link", "removed link", "changed link" and likewise
// for directory (no "changed"), blkdev, chrdev and fifo (no "changed").
struct DiffChange {
    // Mode and type: the "ls -l" texts ("-rw-r--r--", "d"); owner: (user,
    // group); user and group: the name, else the numeric id; times: the time.
    using Value = std::variant<std::string, std::pair<std::string, std::string>, OutputTimestamp>;

    std::string name;
    std::string diff_type;
    std::optional<Value> item1, item2;
    // Content only: bytes added and removed; absent when they cannot be had
    // (content compared by reading it, without chunk ids).
    std::optional<int64_t> added, removed;

    // The JSON form: {"type": ...} with the change's data (see item.cpp).
    Json to_dict() const;
};

// Compares two versions of a path (an item missing on one side is a
// placeholder made by Item::create_deleted). The chunk readers give the
// content of each item chunk by chunk; they are read only when the content
// cannot be compared by chunk ids. With numeric_ids, owner, user and group
// compare (and show) the numeric ids rather than the names. The changes are
// computed on first use.
class ItemDiff {
public:
    // One chunk's data per call (valid until the next call), nullopt at the end.
    using ChunkReader = std::function<std::optional<std::string_view>()>;

    ItemDiff(std::string path, Item item1, Item item2, ChunkReader chunks1 = {}, ChunkReader chunks2 = {},
             bool can_compare_chunk_ids = false, bool numeric_ids = false);

    const std::string& path() const { return path_; }
    const Item& item1() const { return item1_; }
    const Item& item2() const { return item2_; }

    // True when there is no change; with content_only, changes of mode,
    // type, owner, user, group, mtime and ctime do not count.
    bool equal(bool content_only = false);
    // In the order of the names above. Callers may replace them.
    std::vector<DiffChange>& changes();
    void set_changes(std::vector<DiffChange> changes);
    // One change by name, nullptr when there is none.
    const DiffChange* change(std::string_view name);
    const DiffChange* content() { return change("content"); }
    const DiffChange* mode() { return change("mode"); }
    const DiffChange* type() { return change("type"); }
    const DiffChange* owner() { return change("owner"); }
    const DiffChange* user() { return change("user"); }
    const DiffChange* group() { return change("group"); }

    // The names that `equal(true)` leaves out.
    static bool is_metadata_change(std::string_view name);

private:
    void compute();
    bool content_equal_by_reading();

    std::string path_;
    Item item1_, item2_;
    ChunkReader chunks1_, chunks2_;
    bool can_compare_chunk_ids_;
    bool numeric_ids_;
    std::optional<std::vector<DiffChange>> changes_;
};

// The "ls -l" text of a mode ("drwxr-xr-x", "-rwsr-x--T").
std::string filemode_text(int64_t mode);

// A file view over an archived file's content (its chunks fetched as "F").
ChunkIteratorFileWrapper open_item(const Item& item, const ChunkFetcher& fetch);

}  // namespace vesk

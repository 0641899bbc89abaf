// The stored object format: (id, meta, data) becomes one byte string and back.
//
//   offset 0   4 bytes  meta_size  (unsigned, little-endian): length of the encrypted meta
//   offset 4   4 bytes  data_size  (unsigned, little-endian): length of the encrypted data
//   offset 8   8 bytes  meta_hash  XXH64 (seed 0, big-endian) of the encrypted meta
//   offset 16  8 bytes  data_hash  XXH64 (seed 0, big-endian) of the encrypted data
//   offset 24           the key's envelope of the packed meta map, made for the id
//   then                the key's envelope of the compressed data, made for the id
//
// The data is encrypted before the meta. The header digests serve the key-less
// check of the repository and are not checked when parsing: the envelopes
// authenticate the content, and the id check after decompression covers the
// modes whose envelopes do not.
//
// The older layout (RepoObj1, version-1 repositories) is a single envelope of
// the compressed data, which starts with its compressor's two-byte header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesk/compress.h"
#include "vesk/crypto/key.h"

namespace vesk {

inline constexpr size_t OBJ_HEADER_SIZE = 24;

// A decoded object header.
struct ObjHeader {
    uint32_t meta_size = 0;
    uint32_t data_size = 0;
    uint64_t meta_hash = 0;
    uint64_t data_hash = 0;

    // From the first 24 bytes; IntegrityError when there are fewer.
    static ObjHeader unpack(std::string_view obj);
    void pack(uint8_t out[OBJ_HEADER_SIZE]) const;
    std::string packb() const;
    bool operator==(const ObjHeader&) const = default;
};

// XXH64 with seed 0, the digest of the header fields.
uint64_t xxh64(std::string_view data);

// A parsed object: meta and data, where data points into the object given to
// parse or into the caller's buffer.
struct ParsedView {
    ObjectMeta meta;
    std::string_view data;
    // The plaintext length when the object was decompressed (also when the
    // compressed form was wanted), so that a copy of the compressed form can
    // be checked against the size it is recorded with.
    std::optional<uint64_t> plain_size = std::nullopt;
};

// What reading objects needs, the same for both layouts: readers of
// archives, item streams and content (vesk/archive_reader.h) take this, so a
// version 1 source is read with RepoObj1 through the very code that reads
// current repositories.
class ObjParser {
public:
    explicit ObjParser(KeyBase& key) : key_(&key) {}
    virtual ~ObjParser() = default;
    ObjParser(const ObjParser&) = delete;
    ObjParser& operator=(const ObjParser&) = delete;

    KeyBase& key() const { return *key_; }
    // Formats and parses with another key from now on (a key location change).
    void set_key(KeyBase& key) { key_ = &key; }
    std::string id_hash(std::string_view data) const { return key_->id_hash(data); }

    // Decrypts an object.
    //   decompress, !want_compressed: plaintext meta and data, id verified;
    //   decompress, want_compressed: stored meta and compressed data, id verified;
    //   !decompress, want_compressed: stored meta and compressed data, no id check;
    //   neither: ValueError "invalid parameter combination!".
    // data is a view into obj or into buf (scratch space the caller reuses
    // across calls). ro_type "*" accepts any type.
    virtual ParsedView parse_view(std::string_view id, std::string_view obj, std::string_view ro_type,
                                  std::string& buf, bool decompress = true, bool want_compressed = false) const = 0;
    // parse_view (decompressed plaintext, id verified) of an object the caller
    // owns and lets go of: decrypted in place where the layout allows, so
    // that data is a view into obj (stored uncompressed) or into buf, and
    // no buffer but these two is used.
    virtual ParsedView parse_in_place(std::string_view id, std::string& obj, std::string_view ro_type,
                                      std::string& buf) const {
        return parse_view(id, obj, ro_type, buf);
    }
    // The same with owned data.
    std::pair<ObjectMeta, std::string> parse(std::string_view id, std::string_view obj, std::string_view ro_type,
                                             bool decompress = true, bool want_compressed = false) const;
    // Whether the objects have the older layout (no meta of their own; the
    // compressed data carries a two-byte header, except old zlib data).
    virtual bool legacy_layout() const = 0;

protected:
    KeyBase* key_;
};

class RepoObj : public ObjParser {
public:
    explicit RepoObj(KeyBase& key) : ObjParser(key) {}

    // The compressor `format` uses; lz4 until a command sets its own.
    CompressorPtr compressor = LZ4_COMPRESSOR();

    // The encrypted data part: everything after the header and the encrypted
    // meta (empty when the object is too short to hold it).
    static std::string_view extract_crypted_data(std::string_view obj);

    // Builds an object from plaintext data. Sets "type" and the compression keys
    // in meta, which callers read afterwards. ro_type must be a tag other
    // than "*" (ValueError otherwise).
    std::string format(std::string_view id, ObjectMeta& meta, std::string_view data, std::string_view ro_type) const;
    // Builds an object from data already compressed with ctype and clevel
    // (size: the plaintext length).
    std::string format_compressed(std::string_view id, ObjectMeta& meta, std::string_view cdata,
                                  std::string_view ro_type, uint64_t size, int ctype, int clevel) const;

    // Decrypts the meta only; obj needs to hold no more than the header and the
    // encrypted meta. ro_type "*" accepts any type.
    ObjectMeta parse_meta(std::string_view id, std::string_view obj, std::string_view ro_type) const;

    ParsedView parse_view(std::string_view id, std::string_view obj, std::string_view ro_type, std::string& buf,
                          bool decompress = true, bool want_compressed = false) const override;
    ParsedView parse_in_place(std::string_view id, std::string& obj, std::string_view ro_type,
                              std::string& buf) const override;
    bool legacy_layout() const override { return false; }

private:
    // parse_view; with `writable` (obj's own bytes) the data is decrypted
    // where it lies.
    ParsedView parse_object(std::string_view id, std::string_view obj, char* writable, std::string_view ro_type,
                            std::string& buf, bool decompress, bool want_compressed) const;
    std::string build(std::string_view id, const ObjectMeta& meta, std::string_view cdata) const;
};

// The older layout: one envelope of legacy compressed data, no meta, no type.
class RepoObj1 : public ObjParser {
public:
    explicit RepoObj1(KeyBase& key) : ObjParser(key) {}

    CompressorPtr compressor = get_compressor("lz4", true);

    // The whole object.
    static std::string_view extract_crypted_data(std::string_view obj) { return obj; }

    // meta must be empty; ro_type is required but not stored.
    std::string format(std::string_view id, ObjectMeta& meta, std::string_view data, std::string_view ro_type) const;
    // cdata already carries its two-byte compression header.
    std::string format_compressed(std::string_view id, ObjectMeta& meta, std::string_view cdata,
                                  std::string_view ro_type) const;
    // Always ProgrammingError "parse_meta is not available for RepoObj1".
    ObjectMeta parse_meta(std::string_view id, std::string_view obj, std::string_view ro_type) const;
    // The stored meta is made up: "ctype", "clevel" of the detected compressor
    // and "csize" the length of the decrypted data (header included); the
    // data is the decrypted form with its header (want_compressed) or the
    // plaintext.
    ParsedView parse_view(std::string_view id, std::string_view obj, std::string_view ro_type, std::string& buf,
                          bool decompress = true, bool want_compressed = false) const override;
    bool legacy_layout() const override { return true; }
};

// The stored object layouts whose encrypted data key_factory can find.
enum class ObjectLayout { Current, V1 };

// The loaded key of a repository from its stored manifest object.
std::unique_ptr<KeyBase> key_factory(KeyStorage* storage, std::string_view manifest_chunk, bool other = false,
                                 ObjectLayout layout = ObjectLayout::Current);

}  // namespace vesk

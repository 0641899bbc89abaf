/*
 * Turns chunks into stored repository objects and back, in two layouts. RepoObj writes a header,
 * an encrypted metadata envelope and an encrypted data envelope; RepoObj1 encrypts just the
 * compressed data. Writing compresses into per-thread scratch, then encrypts; reading decrypts,
 * decompresses and checks the plaintext against the chunk id. Parsed data is returned as a view
 * into either the object or the caller's buffer, so both must outlive it, and the next parse into
 * that buffer may overwrite it.
 */
#include "vesk/repoobj.h"

#include <xxhash.h>

#include <cstring>
#include <stdexcept>

#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/endian.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/textfmt.h"

namespace vesk {

namespace {

[[noreturn]] void too_short(std::string_view id, size_t have, size_t need) {
    throw IntegrityError(vesk::format("Chunk {}: object is {} bytes long, but its header calls for {}",
                                {bin_to_hex(id), have, need}));
}

// Reading accepts "*" as "any type"; with for_format set it is refused, because the type is stored
// in the metadata and must be a concrete one.
void check_ro_type_arg(std::string_view ro_type, bool for_format) {
    if (ro_type.empty()) throw ValueError("ro_type is required");
    if (for_format && ro_type == "*") throw ValueError("ro_type \"*\" cannot be written");
}

// With "*" even an object lacking a type passes; with a concrete type, a missing one counts as a
// mismatch and is reported as "(none)".
void check_type(const ObjectMeta& meta, std::string_view ro_type) {
    if (ro_type == "*") return;
    if (!meta.type || *meta.type != ro_type)
        throw IntegrityError(vesk::format("ro_type expected: {} got: {}", {ro_type, meta.type ? *meta.type : "(none)"}));
}

// Per-thread scratch buffers of the hot path, reused from object to object.
thread_local std::string t_compressed;  // compressed data while formatting, decrypted while parsing
thread_local std::string t_meta;        // decrypted meta
thread_local msgpack::Packer t_packer;

// Rethrows unpacking failures as IntegrityError, so callers handle damaged metadata like other
// damage and see which chunk it was.
ObjectMeta unpack_meta(std::string_view id, std::string_view packed) {
    try {
        return ObjectMeta::unpack(packed);
    } catch (const msgpack::UnpackException& e) {
        throw IntegrityError(vesk::format("Chunk {}: invalid object metadata: {}", {bin_to_hex(id), e.detail()}));
    }
}

bool within(std::string_view v, std::string_view area) {
    // Compared as integers because ordering pointers into unrelated buffers has no specified
    // result in C++.
    auto a = reinterpret_cast<uintptr_t>(area.data()), p = reinterpret_cast<uintptr_t>(v.data());
    return p >= a && p + v.size() <= a + area.size();
}

// A result view that stays valid for the caller: one into the object or into
// the caller's buffer is kept, one into per-thread scratch space is copied to
// the caller's buffer.
std::string_view anchor(std::string_view v, std::string_view obj, std::string& buf) {
    // An empty view may carry a pointer to anywhere, scratch included, so it is re-pointed at the
    // object.
    if (v.empty()) return std::string_view(obj.data(), 0);
    if (within(v, obj) || within(v, buf)) return v;
    // v cannot lie in buf here, so the resize cannot invalidate it. buf grows but is not shrunk,
    // so the length of the result is that of the returned view, not buf.size().
    if (buf.size() < v.size()) buf.resize(v.size());
    std::memcpy(buf.data(), v.data(), v.size());
    return std::string_view(buf.data(), v.size());
}

// The view `v` as an owned string, reusing buf's allocation when v is a prefix of it.
std::string take(std::string_view v, std::string& buf) {
    // Only a view starting exactly at buf's first byte can be cut to length in place; one further
    // inside buf, or inside the object, is copied.
    if (!buf.empty() && v.data() == buf.data()) {
        buf.resize(v.size());
        return std::move(buf);
    }
    return std::string(v);
}

}  // namespace

// ---------------------------------------------------------------- header

ObjHeader ObjHeader::unpack(std::string_view obj) {
    if (obj.size() < OBJ_HEADER_SIZE)
        throw IntegrityError(vesk::format("object is {} bytes long, shorter than its {}-byte header", {obj.size(), OBJ_HEADER_SIZE}));
    auto p = reinterpret_cast<const unsigned char*>(obj.data());
    // Sizes are little-endian and hashes big-endian: a meta_size of 258 is stored as 02 01 00 00.
    // pack() must mirror these offsets, 0, 4, 8 and 16.
    return ObjHeader{get_le32(p), get_le32(p + 4), get_be64(p + 8), get_be64(p + 16)};
}

void ObjHeader::pack(uint8_t out[OBJ_HEADER_SIZE]) const {
    put_le32(out, meta_size);
    put_le32(out + 4, data_size);
    put_be64(out + 8, meta_hash);
    put_be64(out + 16, data_hash);
}

std::string ObjHeader::packb() const {
    std::string s(OBJ_HEADER_SIZE, '\0');
    pack(reinterpret_cast<uint8_t*>(s.data()));
    return s;
}

// The seed of 0 is part of the stored format; another seed would change the hashes in the header.
uint64_t xxh64(std::string_view data) { return XXH64(data.data(), data.size(), 0); }

// ---------------------------------------------------------------- RepoObj

std::string_view RepoObj::extract_crypted_data(std::string_view obj) {
    // Malformed input gives an empty view here, not an exception, and no key is needed.
    if (obj.size() < OBJ_HEADER_SIZE) return {};
    ObjHeader h = ObjHeader::unpack(obj);
    size_t start = OBJ_HEADER_SIZE + size_t{h.meta_size};
    if (start > obj.size()) return {};
    // Clamps to what is present: with meta_size 50, data_size 100 and 120 bytes after the header,
    // the data starts at 50 and the 70 remaining bytes are returned.
    return obj.substr(start, std::min<size_t>(h.data_size, obj.size() - start));
}

// Expects meta to be final, since it is serialized at once. cdata may point into t_compressed, so
// that buffer must stay untouched until the data is encrypted.
std::string RepoObj::build(std::string_view id, const ObjectMeta& meta, std::string_view cdata) const {
    msgpack::Packer& p = t_packer;
    p.clear();
    meta.pack(p);
    std::string_view packed = p.buffer();
    size_t over = key_->payload_overhead();
    // Each envelope grows by the key's fixed overhead, so the object can be allocated once. With
    // an overhead of 40, 100 bytes of meta and 1000 of data take 140 and 1040 bytes after the
    // header.
    size_t meta_env = packed.size() + over, data_env = cdata.size() + over;
    // The header holds both sizes in 32 bits; a larger value would be cut off by the casts below.
    if (meta_env > UINT32_MAX || data_env > UINT32_MAX) throw ValueError("object too large");
    std::string obj(OBJ_HEADER_SIZE + meta_env + data_env, '\0');
    auto* out = reinterpret_cast<uint8_t*>(obj.data());
    // Data first, then meta: the order in which they take IVs.
    size_t dn = key_->encrypt_into(id, cdata, out + OBJ_HEADER_SIZE + meta_env);
    size_t mn = key_->encrypt_into(id, packed, out + OBJ_HEADER_SIZE);
    // The offsets and header sizes were computed before encryption, so they hold only if exactly
    // the predicted number of bytes was written.
    if (dn != data_env || mn != meta_env) throw ProgrammingError("envelope size mismatch");
    // The hashes cover the encrypted envelopes, so they can be recomputed from the object without
    // a key.
    ObjHeader h{static_cast<uint32_t>(meta_env), static_cast<uint32_t>(data_env),
                xxh64(std::string_view(obj).substr(OBJ_HEADER_SIZE, meta_env)),
                xxh64(std::string_view(obj).substr(OBJ_HEADER_SIZE + meta_env))};
    h.pack(out);
    return obj;
}

std::string RepoObj::format(std::string_view id, ObjectMeta& meta, std::string_view data,
                            std::string_view ro_type) const {
    check_ro_type_arg(ro_type, true);
    // Set on the caller's meta before build() packs it, so the type ends up inside the encrypted
    // metadata.
    meta.type = std::string(ro_type);
    std::string_view cdata = compressor->compress(meta, data, t_compressed);
    return build(id, meta, cdata);
}

// For data that is already compressed: size, ctype and clevel are taken on the caller's word, and
// only csize is measured here.
std::string RepoObj::format_compressed(std::string_view id, ObjectMeta& meta, std::string_view cdata,
                                       std::string_view ro_type, uint64_t size, int ctype, int clevel) const {
    check_ro_type_arg(ro_type, true);
    // Parsing rebuilds a two-byte compressor header from these values, so each must fit in one
    // byte.
    if (ctype < 0 || ctype > 255 || clevel < 0 || clevel > 255) throw ValueError("ctype/clevel out of range");
    meta.type = std::string(ro_type);
    meta.size = size;
    meta.ctype = ctype;
    meta.clevel = clevel;
    meta.csize = cdata.size();
    return build(id, meta, cdata);
}

ObjectMeta RepoObj::parse_meta(std::string_view id, std::string_view obj, std::string_view ro_type) const {
    check_ro_type_arg(ro_type, false);
    ObjHeader h = ObjHeader::unpack(obj);
    // Only the header and metadata must be present, so the leading part of an object is enough.
    size_t need = OBJ_HEADER_SIZE + size_t{h.meta_size};
    if (obj.size() < need) too_short(id, obj.size(), need);
    std::string_view packed = key_->decrypt_view(id, obj.substr(OBJ_HEADER_SIZE, h.meta_size), t_meta);
    ObjectMeta meta = unpack_meta(id, packed);
    check_type(meta, ro_type);
    return meta;
}

ParsedView RepoObj::parse_view(std::string_view id, std::string_view obj, std::string_view ro_type, std::string& buf,
                               bool decompress, bool want_compressed) const {
    return parse_object(id, obj, nullptr, ro_type, buf, decompress, want_compressed);
}

// Passing a writable pointer lets decryption work inside obj, so its contents must not be relied
// on as an object afterwards.
ParsedView RepoObj::parse_in_place(std::string_view id, std::string& obj, std::string_view ro_type,
                                   std::string& buf) const {
    return parse_object(id, obj, obj.data(), ro_type, buf, true, false);
}

ParsedView RepoObj::parse_object(std::string_view id, std::string_view obj, char* writable, std::string_view ro_type,
                                 std::string& buf, bool decompress, bool want_compressed) const {
    if (!decompress && !want_compressed) throw ValueError("invalid parameter combination!");
    check_ro_type_arg(ro_type, false);
    ObjHeader h = ObjHeader::unpack(obj);
    // Widened to size_t before adding, so two large 32-bit sizes cannot wrap. Bytes beyond this
    // length are tolerated and ignored.
    size_t need = OBJ_HEADER_SIZE + size_t{h.meta_size} + size_t{h.data_size};
    if (obj.size() < need) too_short(id, obj.size(), need);
    std::string_view packed = key_->decrypt_view(id, obj.substr(OBJ_HEADER_SIZE, h.meta_size), t_meta);
    ObjectMeta meta = unpack_meta(id, packed);
    check_type(meta, ro_type);
    std::string_view denv = obj.substr(OBJ_HEADER_SIZE + h.meta_size, h.data_size);

    // The id is checked against plaintext, which this path does not produce, so it returns without
    // that check and with no plain size.
    if (!decompress) return {std::move(meta), anchor(key_->decrypt_view(id, denv, buf), obj, buf), std::nullopt};

    if (!meta.ctype || !meta.clevel || !meta.csize)
        throw IntegrityError(vesk::format("Chunk {}: object metadata lacks ctype, clevel or csize", {bin_to_hex(id)}));
    // psize is the payload's length without trailing padding, and defaults to csize. With csize
    // 1000 and psize 900, the last 100 bytes are decrypted but not handed to the decompressor.
    uint64_t csize = *meta.csize, psize = meta.psize.value_or(csize);
    if (psize > csize)
        throw IntegrityError(vesk::format("Chunk {}: psize {} is larger than csize {}", {bin_to_hex(id), psize, csize}));
    // The result lands in buf: the compressed form when it is wanted or when
    // there is nothing to decompress, otherwise the plaintext.
    bool stored_plain = *meta.ctype == compressor_id::CNONE;
    std::string_view compressed =
        writable ? key_->decrypt_in_place(id, writable + (denv.data() - obj.data()), denv.size())
                 : key_->decrypt_view(id, denv, want_compressed || stored_plain ? buf : t_compressed);
    if (compressed.size() != csize)
        throw IntegrityError(vesk::format("Chunk {}: compressed data has {} bytes, but csize is {}",
                                    {bin_to_hex(id), compressed.size(), csize}));
    // This layout keeps compressor id and level in the metadata, while detection reads them from
    // two leading bytes, so ctype 1 and clevel 3 become 01 03.
    char two[2] = {static_cast<char>(*meta.ctype), static_cast<char>(*meta.clevel)};
    std::string_view plain;
    // Decompression gets its own copy, so a caller who wants the compressed form receives the
    // metadata as it was stored.
    ObjectMeta plain_meta = meta;
    try {
        CompressorPtr c = compressor_for(detect_compressor(std::string_view(two, 2)));
        // The opposite choice from the decryption buffer above, so the decompressor does not write
        // over its own input.
        std::string& target = want_compressed || stored_plain ? t_compressed : buf;
        plain = c->decompress(&plain_meta, compressed.substr(0, psize), target);
    } catch (const DecompressionError& e) {
        std::string msg = e.args().empty() ? std::string(e.what()) : e.args()[0].str();
        throw DecompressionError("Chunk " + bin_to_hex(id) + ": " + msg);
    }
    // Runs even when only the compressed form is wanted, which is why that case is decompressed
    // too.
    if (!authenticated_no_key()) key_->assert_id(id, plain);
    if (want_compressed) return {std::move(meta), anchor(compressed, obj, buf), plain.size()};
    return {std::move(plain_meta), anchor(plain, obj, buf), plain.size()};
}

std::pair<ObjectMeta, std::string> ObjParser::parse(std::string_view id, std::string_view obj, std::string_view ro_type,
                                                    bool decompress, bool want_compressed) const {
    std::string buf;
    ParsedView v = parse_view(id, obj, ro_type, buf, decompress, want_compressed);
    // The view may point into the local buf, so it must become an owned string before returning.
    return {std::move(v.meta), take(v.data, buf)};
}

// ---------------------------------------------------------------- RepoObj1

namespace {
bool meta_empty(const ObjectMeta& m) {
    return !m.type && !m.size && !m.ctype && !m.clevel && !m.csize && !m.olevel && !m.psize && m.extra.empty();
}
}  // namespace

std::string RepoObj1::format(std::string_view id, ObjectMeta& meta, std::string_view data,
                             std::string_view ro_type) const {
    check_ro_type_arg(ro_type, false);
    // This layout has no place to store metadata, so filled fields are rejected instead of being
    // silently lost.
    if (!meta_empty(meta)) throw ValueError("RepoObj1 objects carry no meta");
    // Takes whatever the compressor records, leaving the caller's meta empty.
    ObjectMeta scratch;
    std::string_view cdata = compressor->compress(scratch, data, t_compressed);
    return key_->encrypt(id, cdata);
}

std::string RepoObj1::format_compressed(std::string_view id, ObjectMeta& meta, std::string_view cdata,
                                        std::string_view ro_type) const {
    check_ro_type_arg(ro_type, false);
    if (!meta_empty(meta)) throw ValueError("RepoObj1 objects carry no meta");
    return key_->encrypt(id, cdata);
}

ObjectMeta RepoObj1::parse_meta(std::string_view, std::string_view, std::string_view) const {
    throw ProgrammingError("parse_meta is not available for RepoObj1");
}

ParsedView RepoObj1::parse_view(std::string_view id, std::string_view obj, std::string_view ro_type, std::string& buf,
                                bool decompress, bool want_compressed) const {
    if (!decompress && !want_compressed) throw ValueError("invalid parameter combination!");
    check_ro_type_arg(ro_type, false);
    // Compressed data and plaintext use different buffers; the form the caller wants goes to buf,
    // which usually spares anchor() a copy.
    std::string_view compressed = key_->decrypt_view(id, obj, want_compressed ? buf : t_compressed);
    ObjectMeta meta;
    std::string_view plain;
    try {
        // Detection reads the two leading bytes, so shorter data is refused unless it is
        // recognized as legacy zlib.
        if (compressed.size() < 2 && !zlib_legacy_detect(compressed))
            throw DecompressionError("compressed data too short");
        Detected d = detect_compressor(compressed);
        CompressorPtr c = compressor_for(d, true);
        // With no stored metadata, these fields are derived from the compressed bytes themselves;
        // type stays unset, so ro_type is not compared with anything.
        meta.ctype = c->ID();
        meta.clevel = c->level();
        meta.csize = compressed.size();
        if (decompress) plain = c->decompress(nullptr, compressed, want_compressed ? t_compressed : buf);
    } catch (const DecompressionError& e) {
        std::string msg = e.args().empty() ? std::string(e.what()) : e.args()[0].str();
        throw DecompressionError("Chunk " + bin_to_hex(id) + ": " + msg);
    }
    if (decompress && !authenticated_no_key()) key_->assert_id(id, plain);
    // Left empty when nothing was decompressed, which keeps "unknown" distinct from a chunk of
    // length 0.
    std::optional<uint64_t> plain_size;
    if (decompress) plain_size = plain.size();
    if (want_compressed) return {std::move(meta), anchor(compressed, obj, buf), plain_size};
    return {std::move(meta), anchor(plain, obj, buf), plain_size};
}

// The key type must be known before anything can be decrypted, so this takes the still encrypted
// data envelope from the manifest. For the current layout, a malformed chunk reaches
// key_from_manifest_data as an empty view.
std::unique_ptr<KeyBase> key_factory(KeyStorage* storage, std::string_view manifest_chunk, bool other,
                                 ObjectLayout layout) {
    std::string_view data = layout == ObjectLayout::Current ? RepoObj::extract_crypted_data(manifest_chunk)
                                                            : RepoObj1::extract_crypted_data(manifest_chunk);
    return key_from_manifest_data(storage, data, other);
}

}  // namespace vesk

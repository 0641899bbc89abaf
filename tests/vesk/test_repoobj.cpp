/*
 * Writes repository objects, reads them back, and checks both the bytes and the errors that damage
 * causes. A test builds a key, wraps it in RepoObj (or RepoObj1 for the older layout), and lets
 * format fill the ObjectMeta it is handed and return the object bytes. Those bytes, intact or
 * altered, then go through parse, parse_meta, parse_view or parse_in_place. Kinds for which
 * is_aes_ctr() holds refuse to write, so their objects are first made with a plaintext key and
 * then encrypted by the testsupport helpers. Tests share no objects, but the error switches are
 * process-wide and are changed only through WorkaroundGuard.
 */
#include "vesk/repoobj.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "support/bytes.h"
#include "support/older_envelopes.h"
#include "support/outcome.h"
#include "vesk/constants.h"
#include "vesk/helpers/errors.h"

using namespace vesk;
namespace kk = vesk::key_kinds;
using msgpack::Value;

using vesk::testsupport::hex;
using vesk::testsupport::error_of;
using vesk::testsupport::unhex;

namespace {

// Repeatable test bytes: byte i is i * mul + add, reduced to its low eight bits. pattern(64, 7, 1)
// starts 1, 8, 15. With an odd mul the sequence repeats after 256 bytes, so long patterns still
// compress.
std::string pattern(size_t n, int mul, int add) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * mul + add) & 255);
    return s;
}

// A ready key of the given kind with fresh random material. The random data has to be set before
// init_ciphers. Results differ from run to run, so tests that compare exact bytes set up their
// keys themselves.
std::unique_ptr<KeyBase> random_key(const KeyKind& kind) {
    auto key = std::make_unique<KeyBase>(kind);
    key->init_from_random_data();
    key->init_ciphers();
    return key;
}

// An object built by hand for a plaintext key: header, meta and data as given.
std::string raw_object(const ObjectMeta& meta, std::string_view cdata) {
    std::string menv = "\x02" + meta.packb();
    std::string denv = "\x02" + std::string(cdata);
    // Sizes and hashes cover the whole envelopes, including the leading type byte 0x02. They are
    // computed from the meta as passed in, so a test that damages the meta still gets a consistent
    // header and the error comes from the meta itself.
    ObjHeader h{uint32_t(menv.size()), uint32_t(denv.size()), xxh64(menv), xxh64(denv)};
    return h.packb() + menv + denv;
}

// Sets the workaround variable for one scope. The switches are reloaded after each change of the
// environment, otherwise they would keep their previous state. Because the destructor undoes the
// setting, a test that leaves early does not pass it on to the next one.
struct WorkaroundGuard {
    explicit WorkaroundGuard(const char* value) {
        setenv("VESK_WORKAROUNDS", value, 1);
        reload_error_switches();
    }
    ~WorkaroundGuard() {
        unsetenv("VESK_WORKAROUNDS");
        reload_error_switches();
    }
};

// The kinds that the full round trip and the in-place test loop over. Those that are AES-CTR take
// a separate branch there, since format throws for them.
const KeyKind* const KINDS[] = {&kk::PlaintextKey,        &kk::AuthenticatedKey,  &kk::Blake2AuthenticatedKey,
                                &kk::AESOCBRepoKey,       &kk::CHPOKeyfileKey,    &kk::Blake2AESOCBKeyfileKey,
                                &kk::Blake2CHPORepoKey,   &kk::RepoKey,           &kk::Blake2KeyfileKey};

}  // namespace

TEST(RepoObj, KnownAnswers) {
    // Computed once with an independent implementation (Python with the
    // cryptography package and a transcription of the XXH64 reference).
    {
        KeyBase key(kk::PlaintextKey);
        RepoObj ro(key);
        ro.compressor = get_compressor("none");
        // For a plaintext key the id is the plain SHA-256 of the content, with no key material
        // involved.
        std::string id = key.id_hash("hello");
        EXPECT_EQ(hex(id), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
        ObjectMeta meta;
        std::string obj = ro.format(id, meta, "hello", ROBJ_FILE_STREAM);
        // Read from the left, with little-endian sizes: 0x26 = 38 bytes of meta envelope, 6 bytes
        // of data envelope, two 8-byte hashes, then the envelopes. Each envelope starts with 02;
        // the meta is a msgpack map of five entries (0x85) and the data is "hello", hence 1 + 5 =
        // 6.
        EXPECT_EQ(hex(obj),
                  "2600000006000000374c43cca850669d2f02e33d64135fb60285a474797065a146a473697a6505a5637479706500a6636c"
                  "6576656cccffa56373697a65050268656c6c6f");
    }
    {
        KeyBase key(kk::AESOCBRepoKey);
        key.init_from_given_data(pattern(64, 7, 1), pattern(32, 11, 3), 0);
        // A fixed session makes the ciphertext reproducible. Its 24 bytes run from 0x64 to 0x7b
        // and can be seen in both envelopes, right after the IV.
        key.init_ciphers_with_session(pattern(24, 1, 100));
        RepoObj ro(key);
        ro.compressor = get_compressor("none");
        std::string id = key.id_hash("hello");
        ObjectMeta meta;
        std::string obj = ro.format(id, meta, "hello", ROBJ_FILE_STREAM);
        // The data takes IV 0, the meta IV 1: data is encrypted first.
        const char* want =
            "5500000035000000339cae94d5b63870a90b219958e1500f11000000000000016465666768696a6b6c6d6e6f707172737475"
            "767778797a7bb53885dde76b3765168502fc1c7d79cafa19c072ce017d7ee926101a036013581a85499e16b5f2389eb78a45"
            "68149cbe3a36e3d63111000000000000006465666768696a6b6c6d6e6f707172737475767778797a7b13932525d719e7e6e9"
            "68861ef6cc1207bcdf62bd4a";
        // An encrypted envelope adds 48 bytes: type, reserved byte, 6-byte IV, 24-byte session id
        // and 16-byte tag. The meta is 0x55 = 85 = 48 + 37 bytes and the data 0x35 = 53 = 48 + 5.
        EXPECT_EQ(hex(obj), want);
        // Parses the literal rather than the object just made, so reading is checked against the
        // known bytes too.
        auto [m, data] = ro.parse(id, unhex(want), ROBJ_FILE_STREAM);
        EXPECT_EQ(data, "hello");
    }
}

TEST(RepoObj, RoundTripsInEveryMode) {
    // Nothing, a single byte, and 200000 bytes of which the first half is one repeated letter.
    const std::string inputs[] = {"", "x", std::string(100000, 'a') + pattern(100000, 31, 7)};
    KeyBase plain_key(kk::PlaintextKey);
    RepoObj plain_ro(plain_key);
    for (const KeyKind* kind : KINDS) {
        SCOPED_TRACE(kind->class_name);
        auto key = random_key(*kind);
        RepoObj ro(*key);
        for (const auto& data : inputs) {
            std::string id = ro.id_hash(data);
            ObjectMeta meta;
            std::string obj;
            if (kind->is_aes_ctr()) {
                // Only read: the objects are those an older writer made.
                EXPECT_THROW(ro.format(id, meta, data, ROBJ_ARCHIVE_STREAM), Error);
                // The plaintext object supplies layout and compression, and the helper encrypts it
                // with the key under test. plain_ro.format is what fills meta here, so the checks
                // below hold for both branches.
                obj = testsupport::aes_ctr_object(*key, plain_ro.format(id, meta, data, ROBJ_ARCHIVE_STREAM));
            } else {
                obj = ro.format(id, meta, data, ROBJ_ARCHIVE_STREAM);
            }
            EXPECT_EQ(meta.type, "S");
            EXPECT_EQ(meta.size, data.size());
            // No compressor was set on either object, so this also pins LZ4 as the default.
            EXPECT_EQ(meta.ctype, compressor_id::LZ4);
            ObjHeader h = ObjHeader::unpack(obj);
            EXPECT_EQ(obj.size(), OBJ_HEADER_SIZE + h.meta_size + h.data_size);
            // The header is 24 bytes long: two 4-byte sizes and two 8-byte hashes. The hashes are
            // taken over the stored envelopes, so they can be compared without the key.
            EXPECT_EQ(h.meta_hash, xxh64(std::string_view(obj).substr(24, h.meta_size)));
            EXPECT_EQ(h.data_hash, xxh64(std::string_view(obj).substr(24 + h.meta_size)));
            EXPECT_EQ(static_cast<uint8_t>(RepoObj::extract_crypted_data(obj)[0]), kind->type);

            auto [pmeta, pdata] = ro.parse(id, obj, ROBJ_ARCHIVE_STREAM);
            EXPECT_TRUE(pdata == data);
            EXPECT_EQ(pmeta, meta);
            // The object is cut right after the meta envelope: parse_meta must manage with the
            // header and meta alone, though data_size still announces data that is not there.
            EXPECT_EQ(ro.parse_meta(id, obj.substr(0, 24 + h.meta_size), ROBJ_DONTCARE), meta);
        }
    }
}

// Empty content still has to travel through compression and encryption and come back as a valid
// object of size 0, not as an error.
TEST(RepoObj, EmptyObject) {
    auto key = random_key(kk::CHPORepoKey);
    RepoObj ro(*key);
    ObjectMeta meta;
    std::string id = ro.id_hash("");
    auto [m, data] = ro.parse(id, ro.format(id, meta, "", ROBJ_FILE_STREAM), ROBJ_FILE_STREAM);
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(data, "");
}

TEST(RepoObj, TamperedObjectsAreRefused) {
    auto key = random_key(kk::AESOCBRepoKey);
    RepoObj ro(*key);
    const std::string data = "some file content " + pattern(1000, 3, 1);
    const std::string id = ro.id_hash(data);
    ObjectMeta meta;
    const std::string obj = ro.format(id, meta, data, ROBJ_FILE_STREAM);
    ObjHeader h = ObjHeader::unpack(obj);
    // Start of the meta and data envelopes. Within an encrypted envelope the type is at 0, the
    // reserved byte at 1, the IV at 2 to 7, the session id at 8 to 31, the tag at 32 to 47 and the
    // ciphertext from 48. The offsets in the table are built from this.
    const size_t m0 = 24, d0 = 24 + h.meta_size;
    const std::string could_not = "Data integrity error: Chunk " + hex(id) + ": Could not decrypt [";
    struct Case {
        const char* what;
        size_t offset;
        std::string expect;  // prefix of the error message; empty: parses fine
    } cases[] = {
        {"meta_size", 0, "Data integrity error: "},
        {"data_size", 4, "Data integrity error: "},
        {"meta_hash", 8, ""},
        {"data_hash", 23, ""},
        {"meta envelope type byte", m0, "Data integrity error: Chunk " + hex(id) + ": Invalid encryption envelope"},
        {"meta envelope reserved byte", m0 + 1, could_not},
        {"meta envelope IV", m0 + 7, could_not},
        {"meta envelope session id", m0 + 8, could_not},
        {"meta tag", m0 + 32, could_not},
        {"meta ciphertext", m0 + 48, could_not},
        {"data envelope type byte", d0, "Data integrity error: Chunk " + hex(id) + ": Invalid encryption envelope"},
        {"data envelope IV", d0 + 2, could_not},
        {"data tag", d0 + 40, could_not},
        {"first data ciphertext byte", d0 + 48, could_not},
        {"last data byte", obj.size() - 1, could_not},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string t = obj;
        // One flipped bit in a fresh copy per case. In meta_size or data_size it shifts the length
        // by 4, so the sizes no longer add up to the object. A flip in either header hash goes
        // unnoticed by parse, which is why those two rows expect no error.
        t[c.offset] ^= 0x04;
        std::string msg = error_of([&] {
            auto [m, d] = ro.parse(id, t, ROBJ_FILE_STREAM);
            // Turns silently wrong data into an error message that matches none of the
            // expectations. Without it, the rows that expect success would accept any returned
            // content.
            if (d != data) throw std::runtime_error("wrong data returned");
        });
        if (c.expect.empty())
            EXPECT_EQ(msg, "no error");
        else
            EXPECT_EQ(msg.substr(0, c.expect.size()), c.expect) << msg;
    }
    // The data region does not affect reading the meta alone.
    std::string t = obj;
    t[obj.size() - 1] ^= 1;
    EXPECT_EQ(ro.parse_meta(id, t, ROBJ_FILE_STREAM), meta);
    // Another id, a short or an empty object.
    std::string other = id;
    other[5] ^= 1;
    EXPECT_EQ(error_of([&] { ro.parse(other, obj, ROBJ_FILE_STREAM); }).substr(0, 50),
              ("Data integrity error: Chunk " + hex(other) + ": Could not decrypt [").substr(0, 50));
    // Cuts at each boundary: no header, a partial header (10 and 23), a header alone (24), meta
    // one byte short, meta without data, and data one byte short.
    for (size_t len : {size_t{0}, size_t{10}, size_t{23}, size_t{24}, d0 - 1, d0, obj.size() - 1}) {
        SCOPED_TRACE(len);
        EXPECT_THROW(ro.parse(id, obj.substr(0, len), ROBJ_FILE_STREAM), IntegrityError);
    }
    // One byte less than the shortest input that parse_meta accepts.
    EXPECT_THROW(ro.parse_meta(id, obj.substr(0, d0 - 1), ROBJ_FILE_STREAM), IntegrityError);
    EXPECT_THROW(ro.parse_meta(id, "", ROBJ_FILE_STREAM), IntegrityError);
}

TEST(RepoObj, UnauthenticatedModesStillCatchDamage) {
    // Plain envelopes: every change shows up as an integrity error of some
    // kind (bad meta, size mismatch, decompression or id check), never as
    // wrong data.
    for (const KeyKind* kind : {&kk::PlaintextKey, &kk::AuthenticatedKey, &kk::Blake2AuthenticatedKey}) {
        SCOPED_TRACE(kind->class_name);
        auto key = random_key(*kind);
        RepoObj ro(*key);
        std::string data = pattern(5000, 7, 3);
        std::string id = ro.id_hash(data);
        ObjectMeta meta;
        std::string obj = ro.format(id, meta, data, ROBJ_FILE_STREAM);
        for (size_t pos = 24; pos < obj.size(); ++pos) {
            // Positions up to 120 and the last 50 bytes are all tried; in between only multiples
            // of 97, such as 194 and 291. That covers the meta closely and keeps the number of
            // parses down.
            if (pos > 120 && pos < obj.size() - 50 && pos % 97) continue;  // a sample of the data region
            std::string t = obj;
            t[pos] ^= 0x20;
            // Only IntegrityError counts as a proper refusal. An exception of another type leaves
            // the loop and fails the test.
            try {
                auto [m, d] = ro.parse(id, t, ROBJ_FILE_STREAM);
                // Only a change that means the same (the type tag's case, say)
                // may pass, and then with the right data.
                EXPECT_TRUE(d == data) << pos;
            } catch (const IntegrityError&) {
            }
        }
        // The loop accepts either outcome as long as the data is right. A changed last data byte
        // has to be refused outright.
        std::string t = obj;
        t[obj.size() - 1] ^= 1;
        EXPECT_THROW(ro.parse(id, t, ROBJ_FILE_STREAM), IntegrityError);
    }
}

// The type tag given to format is stored in the meta, and a reader must name the same tag or pass
// ROBJ_DONTCARE. The messages show the tags as stored: F for the file stream, A for archive meta,
// M for the manifest.
TEST(RepoObj, TypeTags) {
    auto key = random_key(kk::CHPORepoKey);
    RepoObj ro(*key);
    std::string id = ro.id_hash("content");
    ObjectMeta meta;
    std::string obj = ro.format(id, meta, "content", ROBJ_FILE_STREAM);
    EXPECT_EQ(error_of([&] { ro.parse(id, obj, ROBJ_ARCHIVE_META); }), "Data integrity error: ro_type expected: A got: F");
    EXPECT_EQ(error_of([&] { ro.parse_meta(id, obj, ROBJ_MANIFEST); }), "Data integrity error: ro_type expected: M got: F");
    EXPECT_EQ(ro.parse(id, obj, ROBJ_DONTCARE).second, "content");
    ObjectMeta m2;
    // The wildcard is for reading only: a written object needs a definite type. An empty tag is
    // refused in both directions, so a forgotten type cannot act as a wildcard.
    EXPECT_THROW(ro.format(id, m2, "x", ROBJ_DONTCARE), std::invalid_argument);
    EXPECT_THROW(ro.format(id, m2, "x", ""), std::invalid_argument);
    EXPECT_THROW(ro.parse(id, obj, ""), std::invalid_argument);
}

TEST(RepoObj, ParseModesAndIdChecks) {
    auto key = random_key(kk::Blake2AESOCBRepoKey);
    RepoObj ro(*key);
    ro.compressor = get_compressor("zstd", false, 3);
    std::string data(10000, 'z');
    // format does not compare id and content, so this makes an object that decrypts properly under
    // wrong_id and fails only at the id check.
    std::string wrong_id = key->id_hash("not the data");
    ObjectMeta meta;
    std::string obj = ro.format(wrong_id, meta, data, ROBJ_FILE_STREAM);
    std::string verify_fail = "Data integrity error: Chunk " + hex(wrong_id) + ": id verification failed";
    EXPECT_EQ(error_of([&] { ro.parse(wrong_id, obj, ROBJ_FILE_STREAM); }), verify_fail);
    // Asking for the compressed form does not skip the check: with both flags true the content is
    // still decompressed and verified, and then the compressed bytes are returned.
    EXPECT_EQ(error_of([&] { ro.parse(wrong_id, obj, ROBJ_FILE_STREAM, true, true); }), verify_fail);
    // Decrypt only: the stored meta and the compressed form, without an id check.
    auto [smeta, cdata] = ro.parse(wrong_id, obj, ROBJ_FILE_STREAM, false, true);
    EXPECT_EQ(smeta.ctype, compressor_id::ZSTD);
    EXPECT_EQ(cdata.size(), *smeta.csize);
    EXPECT_LT(cdata.size(), data.size());
    // Without decompression there is only the compressed form to return, so declining that as well
    // is refused.
    EXPECT_EQ(error_of([&] { ro.parse(wrong_id, obj, ROBJ_FILE_STREAM, false, false); }),
              "other: invalid parameter combination!");

    std::string id = key->id_hash(data);
    ObjectMeta m2;
    std::string good = ro.format(id, m2, data, ROBJ_FILE_STREAM);
    auto [cm, cd] = ro.parse(id, good, ROBJ_FILE_STREAM, true, true);
    EXPECT_EQ(cm.csize, cd.size());
    // The compressed form can be stored again as it is.
    ObjectMeta m3;
    // The plain size, ctype and clevel are passed along because format_compressed does not
    // compress anything itself; they come from the meta of the parsed object.
    std::string again = ro.format_compressed(id, m3, cd, ROBJ_FILE_STREAM, data.size(), *cm.ctype, *cm.clevel);
    EXPECT_EQ(m3.csize, cd.size());
    EXPECT_EQ(ro.parse(id, again, ROBJ_FILE_STREAM).second, data);
    // The manifest id is not verified.
    ObjectMeta mm;
    EXPECT_EQ(ro.parse(manifest_id(), ro.format(manifest_id(), mm, "m", ROBJ_MANIFEST), ROBJ_MANIFEST).second, "m");
}

// The switch lets an object be read whose content does not match its id. The refusal has to be
// tested before the guard exists, since the guard stays in force until the end of the test.
TEST(RepoObj, AuthenticatedNoKeyWorkaroundSkipsTheIdCheck) {
    auto key = random_key(kk::AuthenticatedKey);
    RepoObj ro(*key);
    std::string id = key->id_hash("other");
    ObjectMeta meta;
    std::string obj = ro.format(id, meta, "data", ROBJ_FILE_STREAM);
    EXPECT_THROW(ro.parse(id, obj, ROBJ_FILE_STREAM), IntegrityError);
    // The value is a comma-separated list, and the switch must be found even when it is not the
    // first entry.
    WorkaroundGuard guard("retry_erofs,authenticated_no_key");
    EXPECT_EQ(ro.parse(id, obj, ROBJ_FILE_STREAM).second, "data");
}

TEST(RepoObj, CallerMetaAndObfuscation) {
    auto key = random_key(kk::CHPORepoKey);
    RepoObj ro(*key);
    // The spec nests compressors: lz4 does the compression and the outer stage adds padding at
    // level 110, which is reported as olevel.
    ro.compressor = CompressionSpec("obfuscate,110,lz4").compressor();
    std::string data = pattern(20000, 1, 0);
    std::string id = ro.id_hash(data);
    ObjectMeta meta;
    // An entry of the caller's own, which format must keep beside the fields it fills in and parse
    // must give back.
    meta.extra.emplace_back(Value::str("note"), Value::str("kept"));
    std::string obj;
    // Padding is random: repeat until some is drawn.
    for (int i = 0; i < 50 && !(meta.psize && *meta.psize < *meta.csize); ++i) obj = ro.format(id, meta, data, ROBJ_FILE_STREAM);
    // psize is the compressed length before padding and csize the length with it, so they differ
    // only if padding was added. The assertion stops the test if 50 attempts brought none.
    ASSERT_LT(*meta.psize, *meta.csize);
    EXPECT_EQ(meta.olevel, 110);
    auto [pm, pd] = ro.parse(id, obj, ROBJ_FILE_STREAM);
    EXPECT_EQ(pd, data);
    ASSERT_EQ(pm.extra.size(), 1u);
    EXPECT_EQ(pm.extra[0].second, Value::str("kept"));
    auto [sm, sd] = ro.parse(id, obj, ROBJ_FILE_STREAM, false, true);
    EXPECT_EQ(sd.size(), *sm.csize) << "the compressed form keeps its padding";
}

TEST(RepoObj, DamagedMetaOfPlainObjects) {
    KeyBase key(kk::PlaintextKey);
    RepoObj ro(key);
    std::string data = "0123456789";
    std::string id = key.id_hash(data);
    // A valid meta for ten bytes stored uncompressed. Each case starts from a new copy and changes
    // one field.
    auto base = [&] {
        ObjectMeta m;
        m.type = "F";
        m.size = data.size();
        m.ctype = compressor_id::CNONE;
        m.clevel = NO_LEVEL;
        m.csize = data.size();
        return m;
    };
    // Shows that the undamaged meta parses, so each failure below is due to its one change.
    EXPECT_EQ(ro.parse(id, raw_object(base(), data), ROBJ_FILE_STREAM).second, data);
    struct Case {
        const char* what;
        std::function<void(ObjectMeta&)> change;
        std::string expect;
    } cases[] = {
        {"psize above csize", [](ObjectMeta& m) { m.psize = 11; }, "Data integrity error: Chunk " + hex(id) + ": psize 11 is larger than csize 10"},
        {"csize differs", [](ObjectMeta& m) { m.csize = 9; }, "Data integrity error: Chunk " + hex(id) + ": compressed data has 10 bytes, but csize is 9"},
        {"no ctype", [](ObjectMeta& m) { m.ctype.reset(); }, "Data integrity error: Chunk " + hex(id) + ": object metadata lacks ctype, clevel or csize"},
        {"no type", [](ObjectMeta& m) { m.type.reset(); }, "Data integrity error: ro_type expected: F got: (none)"},
        {"unknown ctype", [](ObjectMeta& m) { m.ctype = 0x77; }, "Decompression error: Chunk " + hex(id) + ": No decompressor"},
        {"size claims 100 MB", [](ObjectMeta& m) { m.size = 100'000'000; }, "Decompression error: Chunk " + hex(id) + ": "},
        {"size too small", [](ObjectMeta& m) { m.size = 3; }, "Decompression error: Chunk " + hex(id) + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectMeta m = base();
        c.change(m);
        std::string msg = error_of([&] { ro.parse(id, raw_object(m, data), ROBJ_FILE_STREAM); });
        EXPECT_EQ(msg.substr(0, c.expect.size()), c.expect) << msg;
    }
    // Meta that is not a valid map.
    std::string menv = "\x02\x93\x01\x02";
    std::string denv = "\x02" + data;
    std::string obj = ObjHeader{uint32_t(menv.size()), uint32_t(denv.size()), 0, 0}.packb() + menv + denv;
    EXPECT_EQ(error_of([&] { ro.parse(id, obj, ROBJ_FILE_STREAM); }).substr(0, 50),
              ("Data integrity error: Chunk " + hex(id) + ": invalid object metadata").substr(0, 50));
}

TEST(RepoObj, ExtractCryptedData) {
    KeyBase key(kk::PlaintextKey);
    // With meta_size 0 the data envelope follows the header directly; its 5 bytes are the type
    // byte and four letters.
    ObjHeader h{0, 5, 0, 0};
    // The literal is split because a hex escape takes in every hex digit after it, and a, b, c and
    // d are all hex digits.
    std::string obj = h.packb() + "\x02" "abcd";
    EXPECT_EQ(RepoObj::extract_crypted_data(obj), "\x02" "abcd");
    EXPECT_EQ(RepoObj::extract_crypted_data("short"), "");
    // Here meta_size points far beyond the 26 bytes present. Like an input shorter than the
    // header, this gives an empty result and no read past the end.
    ObjHeader big{1000, 5, 0, 0};
    EXPECT_EQ(RepoObj::extract_crypted_data(big.packb() + "xx"), "");
}

TEST(RepoObj, ViewsAvoidCopies) {
    KeyBase key(kk::PlaintextKey);
    RepoObj ro(key);
    ro.compressor = get_compressor("none");
    std::string data = pattern(4096, 5, 5);
    std::string id = key.id_hash(data);
    ObjectMeta meta;
    std::string obj = ro.format(id, meta, data, ROBJ_FILE_STREAM);
    std::string buf;
    ParsedView v = ro.parse_view(id, obj, ROBJ_FILE_STREAM, buf);
    EXPECT_EQ(v.data, data);
    // Data is the last part of an object, so the view must begin exactly data.size() bytes before
    // its end. Such a view is valid only while obj is alive and unchanged.
    EXPECT_EQ(v.data.data(), obj.data() + obj.size() - data.size()) << "plain and uncompressed: a view into the object";

    auto akey = random_key(kk::AESOCBRepoKey);
    RepoObj aro(*akey);
    std::string a1 = pattern(3000, 1, 1), a2 = pattern(3000, 3, 3);
    ObjectMeta m1, m2;
    std::string o1 = aro.format(aro.id_hash(a1), m1, a1, ROBJ_FILE_STREAM);
    std::string o2 = aro.format(aro.id_hash(a2), m2, a2, ROBJ_FILE_STREAM);
    std::string b1, b2;
    ParsedView v1 = aro.parse_view(aro.id_hash(a1), o1, ROBJ_FILE_STREAM, b1);
    // The last two flags ask for the compressed form, so the view is csize bytes long and not the
    // 3000 of the content.
    ParsedView v2 = aro.parse_view(aro.id_hash(a2), o2, ROBJ_FILE_STREAM, b2, false, true);
    // Each result lives in its own caller's buffer and survives the next parse.
    EXPECT_EQ(v1.data, a1);
    EXPECT_EQ(v2.data.size(), *v2.meta.csize);
    // Decrypted and decompressed content cannot point into the object, so it lies in b1, which has
    // to outlive v1.
    EXPECT_TRUE(v1.data.data() >= b1.data() && v1.data.data() < b1.data() + b1.size());
}

TEST(RepoObj, InPlaceParsingDecryptsWhereTheDataLies) {
    // In every mode, stored as it is or compressed: the plaintext of an
    // object the caller hands over, decrypted within that object (stored
    // data) or decompressed into the caller's buffer, with the checks of
    // parse_view.
    KeyBase plain_key(kk::PlaintextKey);
    RepoObj plain_ro(plain_key);
    const std::string data = pattern(70000, 7, 3) + std::string(30000, 'z');
    for (const KeyKind* kind : KINDS) {
        for (const char* compression : {"none", "lz4"}) {
            SCOPED_TRACE(std::string(kind->class_name) + " " + compression);
            auto key = random_key(*kind);
            RepoObj ro(*key);
            ro.compressor = get_compressor(compression);
            // The plaintext writer needs the same compressor, otherwise the AES-CTR kinds would
            // not be tested with the compression named in the trace.
            plain_ro.compressor = ro.compressor;
            const std::string id = ro.id_hash(data);
            ObjectMeta meta;
            const std::string obj =
                kind->is_aes_ctr() ? testsupport::aes_ctr_object(*key, plain_ro.format(id, meta, data, ROBJ_FILE_STREAM))
                                   : ro.format(id, meta, data, ROBJ_FILE_STREAM);
            // Parsing in place may overwrite the object, so it gets a copy and obj stays intact as
            // the source for the damaged ones.
            std::string own = obj, buf;
            ParsedView v = ro.parse_in_place(id, own, ROBJ_FILE_STREAM, buf);
            EXPECT_TRUE(v.data == data);
            EXPECT_EQ(v.plain_size, data.size());
            // Stored data is decrypted where it lies, so the view points into own; lz4 data is
            // decompressed into buf. The view has to be checked before the calls below, which use
            // buf again.
            const std::string& home = std::string_view(compression) == "none" ? own : buf;
            EXPECT_TRUE(v.data.data() >= home.data() && v.data.data() + v.data.size() <= home.data() + home.size());
            // Both positions lie in the data region, and each attempt starts from a new copy of
            // obj.
            for (size_t at : {obj.size() - 1, obj.size() - 20}) {
                std::string damaged = obj;
                damaged[at] ^= 0x10;
                EXPECT_THROW(ro.parse_in_place(id, damaged, ROBJ_FILE_STREAM, buf), IntegrityError) << at;
            }
            std::string other = obj;
            EXPECT_THROW(ro.parse_in_place(id, other, ROBJ_ARCHIVE_STREAM, buf), IntegrityError) << "type tag";
        }
    }
}

TEST(RepoObj1, OlderLayout) {
    for (const KeyKind* kind : {&kk::PlaintextKey, &kk::RepoKey, &kk::AESOCBRepoKey}) {
        SCOPED_TRACE(kind->class_name);
        auto key = random_key(*kind);
        RepoObj1 ro(*key);
        std::string data = std::string(5000, 'q') + "tail";
        std::string id = ro.id_hash(data);
        ObjectMeta meta;
        std::string obj;
        if (kind->is_aes_ctr()) {
            // The mode of the older repositories reads them, and writes nothing.
            EXPECT_THROW(ro.format(id, meta, data, ROBJ_FILE_STREAM), Error);
            KeyBase plain_key(kk::PlaintextKey);
            ObjectMeta plain_meta;
            // substr(1) drops the type byte of the plaintext envelope. What remains, the
            // compressed data with its two-byte header, is what the AES-CTR envelope has to carry.
            obj = testsupport::aes_ctr_envelope(
                *key, id, RepoObj1(plain_key).format(id, plain_meta, data, ROBJ_FILE_STREAM).substr(1));
        } else {
            obj = ro.format(id, meta, data, ROBJ_FILE_STREAM);
        }
        // This layout has no object header and no separate meta: the whole object is one envelope.
        EXPECT_EQ(RepoObj1::extract_crypted_data(obj), obj);
        // The decrypted payload starts with one byte for the ctype and one for the clevel,
        // followed by the compressed data. On reading, the meta is derived from these.
        std::string plain = key->decrypt(id, obj);
        EXPECT_EQ(static_cast<uint8_t>(plain[0]), compressor_id::LZ4);
        EXPECT_EQ(static_cast<uint8_t>(plain[1]), NO_LEVEL);
        auto [pm, pd] = ro.parse(id, obj, ROBJ_DONTCARE);
        EXPECT_EQ(pd, data);
        EXPECT_EQ(pm.ctype, compressor_id::LZ4);
        EXPECT_EQ(pm.clevel, NO_LEVEL);
        // csize includes the two header bytes, as does the compressed form returned below. That is
        // what allows it to be passed to format_compressed unchanged.
        EXPECT_EQ(pm.csize, plain.size());
        auto [cm, cd] = ro.parse(id, obj, ROBJ_DONTCARE, false, true);
        EXPECT_EQ(cd, plain);
        // Already compressed data (with its header) goes in unchanged.
        ObjectMeta m2;
        if (kind->is_aes_ctr())
            EXPECT_THROW(ro.format_compressed(id, m2, plain, ROBJ_FILE_STREAM), Error);
        else
            EXPECT_EQ(ro.parse(id, ro.format_compressed(id, m2, plain, ROBJ_FILE_STREAM), ROBJ_FILE_STREAM).second,
                      data);
        EXPECT_EQ(error_of([&] { ro.parse_meta(id, obj, ROBJ_DONTCARE); }),
                  "other: parse_meta is not available for RepoObj1");
        ObjectMeta with_meta;
        // The older layout has nowhere to store a type, so a meta that already carries one is
        // refused rather than dropped.
        with_meta.type = "F";
        EXPECT_THROW(ro.format(id, with_meta, data, ROBJ_FILE_STREAM), std::invalid_argument);
        EXPECT_THROW(ro.parse(id, obj, ROBJ_FILE_STREAM, false, false), std::invalid_argument);
        // Id verification.
        std::string other = id;
        other[0] ^= 1;
        EXPECT_THROW(ro.parse(other, obj, ROBJ_FILE_STREAM), IntegrityError);
    }
    // Old zlib data without a header decompresses too.
    KeyBase key(kk::PlaintextKey);
    RepoObj1 ro(key);
    std::string data = "old zlib data old zlib data old zlib data";
    ObjectMeta m;
    // This output goes straight into the envelope without the two-byte header. The reader has to
    // recognise zlib from the payload itself, and still reports it as the ctype.
    std::string z = get_compressor("zlib_legacy", true)->compress(m, data);
    std::string obj = key.encrypt(key.id_hash(data), z);
    auto [pm, pd] = ro.parse(key.id_hash(data), obj, ROBJ_FILE_STREAM);
    EXPECT_EQ(pd, data);
    EXPECT_EQ(pm.ctype, compressor_id::ZLIB);
    // An empty payload has no bytes from which to tell the compression, and must end as an
    // integrity error.
    EXPECT_THROW(ro.parse(key.id_hash(""), key.encrypt("", ""), ROBJ_FILE_STREAM), IntegrityError);
}

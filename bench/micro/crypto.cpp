// Throughput per core of the per-chunk work: id hashing, every cipher suite
// (beside OpenSSL's own EVP calls on the same buffers, the ceiling), the key's
// envelopes, every compressor, and a whole stored object formatted and parsed,
// at chunk-like sizes (64 KiB and 2 MiB).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>

#include "vesk/compress.h"
#include "vesk/crypto/key.h"
#include "vesk/crypto/low_level.h"
#include "vesk/repoobj.h"

using namespace vesk;
using namespace vesk::low_level;

namespace {

const std::string& random_bytes() {
    static const std::string d = [] {
        // The fixed seed gives the same bytes in each run, so results can be compared between
        // runs.
        std::mt19937_64 gen(42);
        std::string out(4u << 20, '\0');
        for (size_t i = 0; i < out.size(); i += 8) {
            uint64_t x = gen();
            std::memcpy(&out[i], &x, 8);
        }
        return out;
    }();
    return d;
}

// Text-like data that compresses to about a third.
const std::string& text_bytes() {
    static const std::string d = [] {
        std::mt19937 gen(7);
        const char* words[] = {"backup ", "chunk ", "archive ", "repository ", "key ", "\n", "0123 ", "item ",
                               "deduplicated ", "encrypted ", "/usr/lib/", ".so.1 "};
        std::string out;
        while (out.size() < (4u << 20)) out += words[gen() % 12];
        out.resize(4u << 20);
        return out;
    }();
    return d;
}

// Returns a view into one of the static buffers, so it stays valid for the whole run. substr cuts
// silently at the end of the buffer: an argument above 4 MiB would give less data than done()
// counts. The largest one used is 2 MiB.
std::string_view input(benchmark::State& state, bool text = false) {
    return std::string_view(text ? text_bytes() : random_bytes()).substr(0, static_cast<size_t>(state.range(0)));
}

// Counts the plain input size, range(0), for each pass. Compression and decompression rates
// therefore both refer to uncompressed bytes and can be compared directly.
void done(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

const std::string KEY32(32, 'k');
const std::string KEY128 = std::string(64, 'm') + std::string(64, '\0');

// ---------------------------------------------------------------- id hashes

void BM_IdHash(benchmark::State& state, const KeyKind* kind) {
    // The key kind decides which hash id_hash runs, so the three registrations below differ only
    // in the kind they pass. Key setup stays outside the timed loop.
    KeyBase key(*kind);
    key.init_from_random_data();
    key.init_ciphers();
    std::string_view d = input(state);
    uint8_t out[32];
    for (auto _ : state) {
        key.id_hash(d, out);
        benchmark::DoNotOptimize(out);
    }
    done(state);
}
// The arguments are input sizes in bytes: 64 << 10 is 65536 and 2 << 20 is 2097152.
BENCHMARK_CAPTURE(BM_IdHash, sha256, &key_kinds::PlaintextKey)->Arg(64 << 10)->Arg(2 << 20);
BENCHMARK_CAPTURE(BM_IdHash, hmac_sha256, &key_kinds::AESOCBRepoKey)->Arg(64 << 10)->Arg(2 << 20);
BENCHMARK_CAPTURE(BM_IdHash, blake2b_256, &key_kinds::Blake2AESOCBRepoKey)->Arg(64 << 10)->Arg(2 << 20);

// ---------------------------------------------------------------- suites

void run_suite(benchmark::State& state, CipherSuite& s) {
    // The suite states its own header length and envelope size, so one body serves them all. The
    // output is allocated once and overwritten by each pass, which keeps allocation out of the
    // timing. It must hold the whole envelope, not just the data, as encrypt_into gets a bare
    // pointer without a length.
    std::string_view d = input(state);
    std::string header(s.header_len(), 'h');
    std::string out(s.envelope_size(d.size()), '\0');
    for (auto _ : state) {
        s.encrypt_into(d, header, "", reinterpret_cast<uint8_t*>(out.data()));
        benchmark::DoNotOptimize(out.data());
    }
    done(state);
}

void BM_Suite_AES256_OCB(benchmark::State& state) {
    AES256_OCB s(KEY32, 0, 1, 1);
    run_suite(state, s);
}
void BM_Suite_CHACHA20_POLY1305(benchmark::State& state) {
    CHACHA20_POLY1305 s(KEY32, 0, 1, 1);
    run_suite(state, s);
}
void BM_Suite_AES256_CTR_HMAC_SHA256(benchmark::State& state) {
    AES256_CTR_HMAC_SHA256 s(KEY32, KEY32, 0, 1, 1);
    run_suite(state, s);
}
void BM_Suite_AES256_CTR_BLAKE2b(benchmark::State& state) {
    // The first key is 128 bytes long here, where the HMAC suite above takes 32.
    AES256_CTR_BLAKE2b s(KEY128, KEY32, 0, 1, 1);
    run_suite(state, s);
}
BENCHMARK(BM_Suite_AES256_OCB)->Arg(64 << 10)->Arg(2 << 20);
BENCHMARK(BM_Suite_CHACHA20_POLY1305)->Arg(64 << 10)->Arg(2 << 20);
BENCHMARK(BM_Suite_AES256_CTR_HMAC_SHA256)->Arg(64 << 10)->Arg(2 << 20);
BENCHMARK(BM_Suite_AES256_CTR_BLAKE2b)->Arg(64 << 10)->Arg(2 << 20);

// OpenSSL's own AEAD calls on the same buffers, with one reused context: the
// ceiling the suites are measured against.
void BM_OpenSSL_AEAD(benchmark::State& state, const char* name) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string_view d = input(state);
    std::string out(d.size() + 16, '\0');
    uint8_t nonce[12] = {0}, tag[16];
    // Sets the cipher and key once. The calls in the loop pass null for both, which keeps them and
    // changes only the nonce, so the key schedule is not part of what is measured.
    EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const uint8_t*>(KEY32.data()), nonce, nullptr);
    uint64_t n = 0;
    for (auto _ : state) {
        // The counter fills the last 8 of the 12 nonce bytes and the first 4 stay zero. It is
        // raised before the copy, so the first pass uses 1 and no nonce repeats under this key,
        // not even the zero one from the setup.
        std::memcpy(nonce + 4, &++n, 8);
        int outl = 0;
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
        // With a null output pointer, OpenSSL takes the input as additional authenticated data. It
        // must come before the plaintext.
        EVP_EncryptUpdate(ctx, nullptr, &outl, reinterpret_cast<const uint8_t*>("h"), 1);
        EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &outl,
                          reinterpret_cast<const uint8_t*>(d.data()), static_cast<int>(d.size()));
        // The output position is computed from outl before the call, then Final stores its own
        // byte count in the same variable. Final must run before the tag is fetched, since the tag
        // is complete only then.
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + outl, &outl);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    done(state);
}
BENCHMARK_CAPTURE(BM_OpenSSL_AEAD, aes_256_ocb, "AES-256-OCB")->Arg(64 << 10)->Arg(2 << 20);
BENCHMARK_CAPTURE(BM_OpenSSL_AEAD, chacha20_poly1305, "ChaCha20-Poly1305")->Arg(64 << 10)->Arg(2 << 20);

// ---------------------------------------------------------------- key envelopes

void BM_KeyEncrypt(benchmark::State& state, const KeyKind* kind) {
    KeyBase key(*kind);
    key.init_from_random_data();
    key.init_ciphers();
    std::string_view d = input(state);
    std::string id(32, 'i');
    // Room for the payload plus what the key's envelope adds to it. encrypt_into writes through a
    // bare pointer, so a smaller buffer would be overrun.
    std::string out(d.size() + key.payload_overhead(), '\0');
    for (auto _ : state) {
        key.encrypt_into(id, d, reinterpret_cast<uint8_t*>(out.data()));
        benchmark::DoNotOptimize(out.data());
    }
    done(state);
}
BENCHMARK_CAPTURE(BM_KeyEncrypt, aes_ocb, &key_kinds::AESOCBRepoKey)->Arg(64 << 10)->Arg(2 << 20);
BENCHMARK_CAPTURE(BM_KeyEncrypt, chacha20_poly1305, &key_kinds::CHPORepoKey)->Arg(64 << 10)->Arg(2 << 20);

void BM_KeyDecrypt(benchmark::State& state, const KeyKind* kind) {
    // Envelopes of another session, as when reading what an earlier run wrote.
    KeyBase writer(*kind);
    writer.init_from_random_data();
    writer.init_ciphers();
    KeyBase reader(*kind);
    // The reader gets the writer's key material, without which it could not open the writer's
    // envelope, but it remains a separate key object with its own cipher setup.
    reader.init_from_given_data(writer.crypt_key(), writer.id_key(), writer.chunk_seed());
    reader.init_ciphers();
    std::string id(32, 'i');
    // One envelope is made before the loop and decrypted again in each pass, under the same id it
    // was encrypted with.
    std::string env = writer.encrypt(id, input(state));
    // Declared outside the loop so that memory it gains in one pass can be used again in the next.
    std::string buf;
    for (auto _ : state) {
        std::string_view p = reader.decrypt_view(id, env, buf);
        benchmark::DoNotOptimize(p.data());
    }
    done(state);
}
BENCHMARK_CAPTURE(BM_KeyDecrypt, aes_ocb, &key_kinds::AESOCBRepoKey)->Arg(64 << 10)->Arg(2 << 20);
BENCHMARK_CAPTURE(BM_KeyDecrypt, chacha20_poly1305, &key_kinds::CHPORepoKey)->Arg(64 << 10)->Arg(2 << 20);
BENCHMARK_CAPTURE(BM_KeyDecrypt, aes_ctr_hmac, &key_kinds::RepoKey)->Arg(64 << 10)->Arg(2 << 20);

// ---------------------------------------------------------------- compressors

void BM_Compress(benchmark::State& state, const char* spec) {
    CompressorPtr c = CompressionSpec(spec).compressor();
    std::string_view d = input(state, true);
    std::string buf;
    size_t csize = 0;
    for (auto _ : state) {
        // A new meta for each pass, so that nothing recorded in it by an earlier pass carries
        // over.
        ObjectMeta meta;
        csize = c->compress(meta, d, buf).size();
        benchmark::DoNotOptimize(buf.data());
    }
    // Compressed size over plain size, so smaller is better: 700000 bytes from 2097152 would show
    // as about 0.33. The input is the same in each pass, so the last size stands for all.
    state.counters["ratio"] = static_cast<double>(csize) / static_cast<double>(d.size());
    done(state);
}

void BM_Decompress(benchmark::State& state, const char* spec) {
    CompressorPtr c = CompressionSpec(spec).compressor();
    std::string_view d = input(state, true);
    ObjectMeta meta;
    std::string cdata = c->compress(meta, d);
    // The decompressor is looked up from the kind and level that the compressor reports, not from
    // the spec string.
    CompressorPtr dc = compressor_for(Detected{c->kind(), c->level()});
    std::string buf;
    for (auto _ : state) {
        std::string_view p = dc->decompress(&meta, cdata, buf);
        benchmark::DoNotOptimize(p.data());
    }
    done(state);
}

// Registers both directions for one spec. The last line has no semicolon, so each use must supply
// it.
#define COMPRESSOR(tag, spec)                                                     \
    BENCHMARK_CAPTURE(BM_Compress, tag, spec)->Arg(64 << 10)->Arg(2 << 20);       \
    BENCHMARK_CAPTURE(BM_Decompress, tag, spec)->Arg(64 << 10)->Arg(2 << 20)

COMPRESSOR(lz4, "lz4");
COMPRESSOR(zstd_1, "zstd,1");
COMPRESSOR(zstd_3, "zstd,3");
COMPRESSOR(zlib_6, "zlib,6");
COMPRESSOR(lzma_6, "lzma,6");
// These two specs are measured for compression only, hence no COMPRESSOR macro.
BENCHMARK_CAPTURE(BM_Compress, none, "none")->Arg(64 << 10)->Arg(2 << 20);
BENCHMARK_CAPTURE(BM_Compress, auto_zstd_3, "auto,zstd,3")->Arg(64 << 10)->Arg(2 << 20);

void BM_CompressAutoIncompressible(benchmark::State& state) {
    CompressorPtr c = CompressionSpec("auto,zstd,3").compressor();
    // Without the text flag, input() returns the random bytes, which do not shrink. This times the
    // auto mode on the opposite case to the text used by BM_Compress.
    std::string_view d = input(state);
    std::string buf;
    for (auto _ : state) {
        ObjectMeta meta;
        benchmark::DoNotOptimize(c->compress(meta, d, buf).data());
    }
    done(state);
}
BENCHMARK(BM_CompressAutoIncompressible)->Arg(64 << 10)->Arg(2 << 20);

// ---------------------------------------------------------------- whole objects

void BM_FormatObject(benchmark::State& state, const char* spec) {
    KeyBase key(key_kinds::AESOCBRepoKey);
    key.init_from_random_data();
    key.init_ciphers();
    RepoObj ro(key);
    ro.compressor = CompressionSpec(spec).compressor();
    std::string_view d = input(state, true);
    // The id is computed once before the loop, so hashing is not part of the formatting time.
    std::string id = key.id_hash(d);
    for (auto _ : state) {
        ObjectMeta meta;
        std::string obj = ro.format(id, meta, d, "F");
        benchmark::DoNotOptimize(obj.data());
    }
    done(state);
}
BENCHMARK_CAPTURE(BM_FormatObject, lz4, "lz4")->Arg(64 << 10)->Arg(2 << 20);
BENCHMARK_CAPTURE(BM_FormatObject, none, "none")->Arg(64 << 10)->Arg(2 << 20);

void BM_ParseObject(benchmark::State& state, const char* spec) {
    KeyBase key(key_kinds::AESOCBRepoKey);
    key.init_from_random_data();
    key.init_ciphers();
    RepoObj ro(key);
    ro.compressor = CompressionSpec(spec).compressor();
    std::string_view d = input(state, true);
    std::string id = key.id_hash(d);
    ObjectMeta meta;
    // The object is formatted once. The loop then parses it with the same id and type "F" it was
    // formatted with.
    std::string obj = ro.format(id, meta, d, "F");
    std::string buf;
    for (auto _ : state) {
        ParsedView v = ro.parse_view(id, obj, "F", buf);
        benchmark::DoNotOptimize(v.data.data());
    }
    done(state);
}
BENCHMARK_CAPTURE(BM_ParseObject, lz4, "lz4")->Arg(64 << 10)->Arg(2 << 20);
BENCHMARK_CAPTURE(BM_ParseObject, none, "none")->Arg(64 << 10)->Arg(2 << 20);

}  // namespace

BENCHMARK_MAIN();

/*
 * Compresses and decompresses chunks with lz4, zstd, zlib and lzma, wraps these with an automatic
 * choice and a size-hiding padding, and packs the metadata that describes the result. Text such as
 * "auto,zstd,3" is parsed into a CompressionSpec, which builds its compressors through
 * get_compressor; each compress() then writes into a caller's buffer, fills in an ObjectMeta and
 * returns a view. Reading goes the other way: detect_compressor picks a kind from the first two
 * bytes and compressor_for builds the matching object. In legacy mode the data carries its own id
 * and level bytes; otherwise only the metadata says how it was made. Codec contexts and scratch
 * space are kept per thread, and a returned view lasts only as long as the buffer or input it
 * points into.
 */
#include "vesk/compress.h"

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/random.h"
#include "vesk/helpers/textfmt.h"

namespace vesk {

namespace {

using msgpack::Packer;
using msgpack::Reader;
using msgpack::UnpackException;
using msgpack::Value;

// Memory an lzma decoder may use: enough for every preset (level 9 needs
// about 65 MiB), refused beyond that.
constexpr uint64_t LZMA_MEMLIMIT = 128ull << 20;

// Makes buf at least n bytes long without shrinking it: a buffer reused across
// chunks is then only zero-filled when it grows.
uint8_t* ensure(std::string& buf, size_t n) {
    // The string's size serves as a capacity here and may exceed the current chunk, so callers
    // return a view with the true length. Growing may move the storage, which invalidates earlier
    // pointers and views into buf.
    if (buf.size() < n) buf.resize(n);
    return reinterpret_cast<uint8_t*>(buf.data());
}


// More than the distance from the output's end within which lz4's decoder
// refuses a sequence to end (12 bytes for a match, 5 for literals).
constexpr size_t LZ4_END_ROOM = 64;

// Being noreturn, this can end a function that returns a value, as Auto::decompress does, without
// a return statement after it.
[[noreturn]] void bad_data(std::string_view what) { throw DecompressionError(std::string(what)); }

// zstd contexts, created on a thread's first use in raw_compress or raw_decompress and freed when
// the thread ends. Freeing a null context does nothing, so a thread that used just one of them
// needs no check.
struct ThreadZstd {
    ZSTD_CCtx* c = nullptr;
    ZSTD_DCtx* d = nullptr;
    ~ThreadZstd() {
        ZSTD_freeCCtx(c);
        ZSTD_freeDCtx(d);
    }
};
thread_local ThreadZstd t_zstd;

// Work memory for lz4 compression, allocated on a thread's first use and then reused for later
// chunks. Being per thread, it lets the const compressor objects be shared without a lock.
struct ThreadLz4 {
    std::unique_ptr<uint64_t[]> state;
};
thread_local ThreadLz4 t_lz4;

// Scratch space of auto's probe and of legacy obfuscation.
thread_local std::string t_scratch;

// Rounds len up so that just its leading bits can vary, which makes many different lengths look
// the same. For 1000, e is 9 and s is 4, so the low 5 bits are cleared after adding 31, giving
// 1024. Lengths below 2 return early because e would be 0, and __builtin_clzll(0) is undefined.
uint64_t padme(uint64_t len) {
    if (len < 2) return len;
    int e = 63 - __builtin_clzll(len);
    int s = (63 - __builtin_clzll(static_cast<uint64_t>(e))) + 1;
    int last_bits = e - s;
    uint64_t mask = (uint64_t{1} << last_bits) - 1;
    return (len + mask) & ~mask;
}

bool valid_obfuscation(int spec) { return (spec >= 1 && spec <= 6) || (spec >= 110 && spec <= 123) || spec == 250; }

// Padding for compressed data of psize bytes at obfuscation level spec.
size_t obfuscation_padding(int spec, size_t psize) {
    uint64_t pad = 0;
    if (spec >= 1 && spec <= 6) {
        // The percentage is drawn evenly on a logarithmic scale, so small paddings are as likely
        // as large ones in proportion. Level 1 spans 0.01 % to 100 %, and each further level
        // multiplies both ends by ten. At level 1 a draw of u = 0.5 gives 1 %, which adds 50 bytes
        // to 5000.
        double lo = std::log(0.01 * std::pow(10.0, spec - 1)), hi = std::log(100.0 * std::pow(10.0, spec - 1));
        // Dropping 11 of the 64 random bits leaves 53, as many as a double holds exactly, and
        // dividing by 2^53 keeps the result below 1.
        double u = static_cast<double>(random_u64() >> 11) / 9007199254740992.0;  // [0, 1)
        double percent = std::exp(lo + u * (hi - lo));
        double p = std::floor(static_cast<double>(psize) * percent / 100.0);
        // Compared as doubles before the cast, since converting a double too large for uint64_t is
        // undefined.
        pad = p >= static_cast<double>(MAX_OBFUSCATED_SIZE) ? MAX_OBFUSCATED_SIZE : static_cast<uint64_t>(p);
    } else if (spec >= 110 && spec <= 123) {
        // Level 110 gives a top of 1024 bytes and level 123 one of 8 MiB. The modulus is top + 1,
        // so the top itself can be drawn.
        uint64_t top = uint64_t{1} << (spec - 100);
        pad = random_u64() % (top + 1);
    } else if (spec == 250) {
        pad = padme(psize) - psize;
    }
    if (psize >= MAX_OBFUSCATED_SIZE) return 0;
    return static_cast<size_t>(std::min<uint64_t>(pad, MAX_OBFUSCATED_SIZE - psize));
}

// What one decoding attempt found. TOO_SMALL means that a larger output might succeed, and it is
// what makes Base::decompress try again; CORRUPT ends the attempts at once.
enum class Decoded { OK, TOO_SMALL, CORRUPT };

// ---------------------------------------------------------------- base compressors

class Base : public Compressor {
public:
    // Takes the level as given: get_compressor checks ranges before it builds one, while
    // compressor_for passes on a level read from stored data.
    Base(CompressorKind kind, int level, bool legacy) : Compressor(kind, level, legacy) {}

    // The result is a view into buf, except for uncompressed data without a header, where it is
    // the input itself and buf is untouched. The input must not lie in buf, which may be moved and
    // is overwritten while data is still being read.
    std::string_view compress(ObjectMeta& meta, std::string_view data, std::string& buf) const override {
        std::string_view out;
        // Legacy data starts with the id and level bytes, even when stored uncompressed.
        // zlib_legacy has neither, because its stream is recognised by zlib's own first two bytes.
        bool header = legacy_mode_ && kind_ != CompressorKind::ZLIB_LEGACY;
        if (kind_ == CompressorKind::CNONE && !header) {
            out = data;
        } else {
            size_t h = header ? 2 : 0;
            uint8_t* p = ensure(buf, h + bound(data.size()));
            if (header) {
                p[0] = ID();
                p[1] = static_cast<uint8_t>(level_);
            }
            // The capacity passed is all of buf after the header, which can be more than bound()
            // asked for when the buffer was grown by an earlier chunk.
            size_t n = raw_compress(data, p + h, buf.size() - h);
            out = std::string_view(buf.data(), h + n);
        }
        meta.ctype = ID();
        meta.clevel = level_;
        // In legacy mode csize includes the two header bytes, while size is the length of the
        // input.
        meta.csize = out.size();
        meta.size = data.size();
        return out;
    }

    // With a size in meta, the output must match it exactly; without one, the output buffer grows
    // until the data fits. The view returned points into buf, or into data for uncompressed
    // chunks, so the caller has to keep both alive.
    std::string_view decompress(const ObjectMeta* meta, std::string_view data, std::string& buf) const override {
        if (legacy_mode_ && kind_ != CompressorKind::ZLIB_LEGACY) {
            if (data.size() < 2) bad_data("compressed data too short");
            // The kind was already settled when this object was built, so the id and level bytes
            // are skipped without being looked at.
            data.remove_prefix(2);
        }
        std::optional<uint64_t> want = meta ? meta->size : std::nullopt;
        // Checked before ensure(), so that a wrong size in the metadata cannot cause a huge
        // allocation.
        if (want && *want > MAX_DATA_SIZE) bad_data(format("claimed size {} exceeds the limit {}", {*want, MAX_DATA_SIZE}));
        if (kind_ == CompressorKind::CNONE) {
            if (want && data.size() != *want)
                bad_data(format("uncompressed data has {} bytes, not {}", {data.size(), *want}));
            if (data.size() > MAX_DATA_SIZE) bad_data("uncompressed data exceeds the limit");
            return data;
        }
        size_t produced = 0;
        if (want) {
            uint8_t* p = ensure(buf, *want);
            Decoded r = raw_decompress(data, p, *want, produced);
            if (r != Decoded::OK && kind_ == CompressorKind::LZ4) {
                // lz4's decoder refuses a block whose last sequences end
                // within a few bytes of the output's end, which a looser
                // encoder may write and a larger output reads whole (as an
                // older-format chunk, of no stated size, is read): decoded
                // again with room to spare, it still has to be the size told.
                p = ensure(buf, *want + LZ4_END_ROOM);
                r = raw_decompress(data, p, *want + LZ4_END_ROOM, produced);
            }
            // Output shorter than promised decodes with OK, so the size is compared too. This also
            // catches an lz4 retry that ran on into the extra room.
            if (r != Decoded::OK || produced != *want)
                bad_data(format("{} data does not decompress to {} bytes", {name(), *want}));
            return std::string_view(buf.data(), produced);
        }
        // No size known (older format): grow the output up to the limit.
        size_t cap = std::min<size_t>(MAX_DATA_SIZE, std::max<size_t>(65536, data.size() * 4));
        // Each round decodes from the start with four times the room. 10000 input bytes begin with
        // 65536, then 262144, and so on up to MAX_DATA_SIZE. Since lz4 cannot tell corrupt from
        // too small, corrupt lz4 data goes through all the sizes before it is reported.
        for (;;) {
            uint8_t* p = ensure(buf, cap);
            Decoded r = raw_decompress(data, p, cap, produced);
            if (r == Decoded::OK) return std::string_view(buf.data(), produced);
            if (r == Decoded::CORRUPT || cap >= MAX_DATA_SIZE) bad_data(format("{} data is corrupt", {name()}));
            cap = std::min<size_t>(MAX_DATA_SIZE, cap * 4);
        }
    }

private:
    // The largest output the codec can make from n bytes, so that compressing never fails for lack
    // of room, even on data that does not shrink.
    size_t bound(size_t n) const {
        switch (kind_) {
            case CompressorKind::CNONE: return n;
            case CompressorKind::LZ4:
                // Must precede the call below, which takes an int: a larger n would not survive
                // the cast.
                if (n > LZ4_MAX_INPUT_SIZE) throw ValueError("data too large for lz4");
                return static_cast<size_t>(LZ4_compressBound(static_cast<int>(n)));
            case CompressorKind::ZSTD: return ZSTD_compressBound(n);
            case CompressorKind::ZLIB:
            case CompressorKind::ZLIB_LEGACY: return compressBound(static_cast<uLong>(n));
            case CompressorKind::LZMA: return lzma_stream_buffer_bound(n);
            default: throw ProgrammingError("not a base compressor");
        }
    }

    size_t raw_compress(std::string_view data, uint8_t* out, size_t cap) const {
        switch (kind_) {
            case CompressorKind::CNONE:
                if (!data.empty()) std::memcpy(out, data.data(), data.size());
                return data.size();
            case CompressorKind::LZ4: {
                // The size is rounded up to whole 8-byte words, so 20 bytes would take 3 words.
                // Using uint64_t rather than char gives the memory the 8-byte alignment lz4
                // requires of its state.
                if (!t_lz4.state) t_lz4.state.reset(new uint64_t[(LZ4_sizeofState() + 7) / 8]);
                int n = LZ4_compress_fast_extState(t_lz4.state.get(), data.data(), reinterpret_cast<char*>(out),
                                                   static_cast<int>(data.size()), static_cast<int>(cap), 1);
                // Empty input is no exception: lz4 writes one byte for it, so 0 always means
                // failure.
                if (n <= 0) throw InternalError("lz4 compression failed");
                return static_cast<size_t>(n);
            }
            case CompressorKind::ZSTD: {
                if (!t_zstd.c && !(t_zstd.c = ZSTD_createCCtx())) throw std::bad_alloc();
                size_t n = ZSTD_compressCCtx(t_zstd.c, out, cap, data.data(), data.size(), level_);
                if (ZSTD_isError(n)) throw InternalError(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
                return n;
            }
            case CompressorKind::ZLIB:
            case CompressorKind::ZLIB_LEGACY: {
                uLongf n = static_cast<uLongf>(cap);
                // detect_compressor returns zlib_legacy without a level, and NO_LEVEL is not one
                // zlib should be given; 6 matches get_compressor's default for this kind.
                int lvl = kind_ == CompressorKind::ZLIB_LEGACY && level_ == NO_LEVEL ? 6 : level_;
                if (::compress2(out, &n, reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                                lvl) != Z_OK)
                    throw InternalError("zlib compression failed");
                return n;
            }
            case CompressorKind::LZMA: {
                size_t pos = 0;
                // Writes a complete .xz stream with a CRC32 check, using the level as the preset.
                // pos starts at 0 and ends as the number of bytes written.
                lzma_ret r = lzma_easy_buffer_encode(static_cast<uint32_t>(level_), LZMA_CHECK_CRC32, nullptr,
                                                     reinterpret_cast<const uint8_t*>(data.data()), data.size(), out,
                                                     &pos, cap);
                if (r != LZMA_OK) throw InternalError("lzma compression failed");
                return pos;
            }
            default: throw ProgrammingError("not a base compressor");
        }
    }

    // Makes one attempt to decode all of data into cap bytes. produced is 0 unless the result is
    // OK, and out may hold partial output after a failure. CNONE does not get this far, because
    // decompress() returns such data directly.
    Decoded raw_decompress(std::string_view data, uint8_t* out, size_t cap, size_t& produced) const {
        produced = 0;
        switch (kind_) {
            case CompressorKind::LZ4: {
                if (data.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return Decoded::CORRUPT;
                // lz4 blocks carry no size: the capacity is the only bound, and a
                // failure may mean "too small" as well as "corrupt".
                int n = LZ4_decompress_safe(data.data(), reinterpret_cast<char*>(out), static_cast<int>(data.size()),
                                            static_cast<int>(cap));
                if (n < 0) return Decoded::TOO_SMALL;
                produced = static_cast<size_t>(n);
                return Decoded::OK;
            }
            case CompressorKind::ZSTD: {
                if (!t_zstd.d && !(t_zstd.d = ZSTD_createDCtx())) throw std::bad_alloc();
                // zstd decodes empty input to empty output without an error, yet a real frame is
                // never empty, so missing data would otherwise pass for an empty chunk.
                if (data.empty()) return Decoded::CORRUPT;
                size_t n = ZSTD_decompressDCtx(t_zstd.d, out, cap, data.data(), data.size());
                if (ZSTD_isError(n))
                    return ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall ? Decoded::TOO_SMALL : Decoded::CORRUPT;
                produced = n;
                return Decoded::OK;
            }
            case CompressorKind::ZLIB:
            case CompressorKind::ZLIB_LEGACY: {
                // zlib counts both buffers in 32-bit fields, so a larger size would be cut off
                // silently by the casts below.
                if (data.size() > UINT32_MAX || cap > UINT32_MAX) return Decoded::CORRUPT;
                z_stream zs{};
                if (inflateInit(&zs) != Z_OK) throw std::bad_alloc();
                zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
                zs.avail_in = static_cast<uInt>(data.size());
                // zlib wants a valid pointer even for no output.
                uint8_t dummy;
                zs.next_out = cap ? out : &dummy;
                zs.avail_out = static_cast<uInt>(cap);
                // With Z_FINISH the whole stream has to be decoded in this one call; anything but
                // Z_STREAM_END is then a failure of this attempt.
                int r = inflate(&zs, Z_FINISH);
                size_t left_in = zs.avail_in, left_out = zs.avail_out;
                inflateEnd(&zs);
                if (r == Z_STREAM_END) {
                    if (left_in != 0) return Decoded::CORRUPT;  // trailing bytes
                    produced = cap - left_out;
                    return Decoded::OK;
                }
                // A full output means there may be more to come, so a larger buffer can help. With
                // room left over, the input itself ended early, and no buffer size would change
                // that.
                if (r == Z_BUF_ERROR && left_out == 0) return Decoded::TOO_SMALL;
                return Decoded::CORRUPT;
            }
            case CompressorKind::LZMA: {
                uint64_t memlimit = LZMA_MEMLIMIT;
                size_t in_pos = 0, out_pos = 0;
                // No flags are set, so decoding stops after one .xz stream, and the in_pos check
                // below refuses whatever follows it. Going over the memory limit comes back as an
                // error of its own and ends as CORRUPT.
                lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr,
                                                       reinterpret_cast<const uint8_t*>(data.data()), &in_pos,
                                                       data.size(), out, &out_pos, cap);
                if (r == LZMA_OK) {
                    if (in_pos != data.size()) return Decoded::CORRUPT;
                    produced = out_pos;
                    return Decoded::OK;
                }
                // Positions are only updated on success: a full output buffer is
                // reported as LZMA_BUF_ERROR alone.
                if (r == LZMA_BUF_ERROR) return Decoded::TOO_SMALL;
                return Decoded::CORRUPT;
            }
            default: return Decoded::CORRUPT;
        }
    }
};

// ---------------------------------------------------------------- auto

class Auto : public Compressor {
public:
    // lz4_ and none_ get the same legacy setting as the wrapper, so whichever compressor is
    // chosen, the output has the same kind of header.
    Auto(CompressorPtr inner, bool legacy) : Compressor(CompressorKind::AUTO, NO_LEVEL, legacy, std::move(inner)) {
        lz4_ = get_compressor("lz4", legacy);
        none_ = get_compressor("none", legacy);
    }

    std::string_view compress(ObjectMeta& meta, std::string_view data, std::string& buf) const override {
        // lz4 is fast enough to try every chunk: what it cannot shrink to below
        // 97 % is stored uncompressed, everything else with the chosen compressor.
        bool inner_is_lz4 = inner_->kind() == CompressorKind::LZ4;
        ObjectMeta probe_meta;
        std::string& probe_buf = inner_is_lz4 ? buf : t_scratch;
        std::string_view probe = lz4_->compress(probe_meta, data, probe_buf);
        // Of 1000 bytes, a probe of 970 is stored uncompressed and one of 969 is compressed. Empty
        // input meets the condition as well and is stored as it is. In legacy mode the probe's
        // size includes its two header bytes.
        if (static_cast<double>(probe.size()) >= 0.97 * static_cast<double>(data.size()))
            return none_->compress(meta, data, buf);
        if (inner_is_lz4) {
            // Copied field by field so that whatever else the caller's meta holds, such as its
            // type, is kept.
            meta.ctype = probe_meta.ctype;
            meta.clevel = probe_meta.clevel;
            meta.csize = probe_meta.csize;
            meta.size = probe_meta.size;
            return probe;
        }
        return inner_->compress(meta, data, buf);
    }

    // compress() records the id of the compressor it picked, never auto's own, so stored data is
    // read by that compressor instead.
    std::string_view decompress(const ObjectMeta*, std::string_view, std::string&) const override {
        bad_data("auto does not store data of its own");
    }

private:
    CompressorPtr lz4_, none_;
};

// ---------------------------------------------------------------- obfuscate

class Obfuscate : public Compressor {
public:
    Obfuscate(int spec, CompressorPtr inner, bool legacy)
        : Compressor(CompressorKind::OBFUSCATE, spec, legacy, std::move(inner)) {}

    // Outside legacy mode the result is the inner data followed by zeros, and meta keeps the inner
    // ctype and clevel. In legacy mode it is a frame: id, level, the inner length in four bytes,
    // the inner data with its own header, then zeros.
    std::string_view compress(ObjectMeta& meta, std::string_view data, std::string& buf) const override {
        if (!legacy_mode_) {
            std::string_view inner = inner_->compress(meta, data, buf);
            size_t psize = inner.size();
            size_t pad = obfuscation_padding(level_, psize);
            // Has to be worked out before ensure(), which may move buf and leave inner dangling.
            // Data already in buf survives the resize; data the inner compressor returned
            // uncopied, as none does, is copied in below.
            bool in_buf = !buf.empty() && inner.data() == buf.data();
            uint8_t* p = ensure(buf, psize + pad);
            if (!in_buf && psize) std::memcpy(p, inner.data(), psize);
            // A reused buffer can still hold bytes of an earlier chunk here, and without this they
            // would be stored as padding.
            if (pad) std::memset(p + psize, 0, pad);
            // psize is the length without padding and csize the length with it; a reader needs
            // psize to cut the zeros off again.
            meta.psize = psize;
            meta.csize = psize + pad;
            meta.olevel = level_;
            return std::string_view(buf.data(), psize + pad);
        }
        ObjectMeta inner_meta;
        // Compressed into scratch space, because the inner data has to follow a six-byte header in
        // buf. The inner metadata is dropped, since legacy inner data identifies itself by its
        // first bytes.
        std::string_view inner = inner_->compress(inner_meta, data, t_scratch);
        if (inner.size() > UINT32_MAX) throw ValueError("data too large to obfuscate");
        // The header is counted in, so that the padding fits the whole frame. At level 250, 994
        // inner bytes make 1000 with the header, which rounds up to 1024 and gives 24 bytes of
        // padding.
        size_t pad = obfuscation_padding(level_, inner.size() + 6);
        size_t total = 6 + inner.size() + pad;
        uint8_t* p = ensure(buf, total);
        p[0] = ID();
        p[1] = static_cast<uint8_t>(level_);
        auto n = static_cast<uint32_t>(inner.size());
        // The length is stored with its highest byte first: 1000 becomes 00 00 03 E8. decompress()
        // reads it back in the same order.
        p[2] = static_cast<uint8_t>(n >> 24);
        p[3] = static_cast<uint8_t>(n >> 16);
        p[4] = static_cast<uint8_t>(n >> 8);
        p[5] = static_cast<uint8_t>(n);
        if (!inner.empty()) std::memcpy(p + 6, inner.data(), inner.size());
        if (pad) std::memset(p + 6 + inner.size(), 0, pad);
        meta.ctype = ID();
        meta.clevel = level_;
        meta.size = data.size();
        meta.psize = 6 + inner.size();
        meta.csize = total;
        meta.olevel = level_;
        return std::string_view(buf.data(), total);
    }

    // Works on the legacy frame alone. The metadata is not used, so the inner data is decoded
    // without a known size and takes the growing-buffer path of Base::decompress.
    std::string_view decompress(const ObjectMeta*, std::string_view data, std::string& buf) const override {
        if (!legacy_mode_) bad_data("obfuscated data is stored under its inner compressor's id");
        if (data.size() < 6) bad_data("obfuscated data too short");
        auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
        uint32_t n = (b(2) << 24) | (b(3) << 16) | (b(4) << 8) | b(5);
        // The size is at least 6 at this point, so the subtraction cannot wrap. Bytes beyond the
        // inner length are padding and are ignored.
        if (n > data.size() - 6) bad_data("obfuscated data shorter than its inner length");
        std::string_view inner = data.substr(6, n);
        if (inner.size() < 2 && !zlib_legacy_detect(inner)) bad_data("obfuscated inner data too short");
        Detected d = detect_compressor(inner);
        // Refusing these kinds also keeps decoding from recursing: the inner data is always
        // handled by a Base.
        if (d.kind == CompressorKind::OBFUSCATE || d.kind == CompressorKind::AUTO)
            bad_data("nested obfuscation is not supported");
        // Always in legacy mode, because the inner data still starts with its own id and level.
        // The temporary compressor may go away, as the view returned points into buf or the input
        // and not into it.
        return compressor_for(d, true)->decompress(nullptr, inner, buf);
    }
};

// name() indexes this by the numeric value of the kind, so the order has to follow that of
// CompressorKind.
const std::array<std::string_view, 8> NAMES = {"none", "lz4", "zstd", "zlib", "zlib_legacy", "lzma", "auto",
                                               "obfuscate"};

// Accepts decimal digits only, with no sign or spaces, and leaves out untouched on failure. The
// limit of six digits keeps the value at 999999 or less, so the int cannot overflow.
bool parse_int(std::string_view s, int& out) {
    if (s.empty() || s.size() > 6) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- ObjectMeta

void ObjectMeta::pack(Packer& p) const {
    // A msgpack map states its number of entries first, so this count has to match the pairs
    // written below exactly. The tests ask whether a field is set, not whether it is nonzero: a
    // size of 0 is counted and written.
    size_t n = extra.size() + (type ? 1 : 0) + (size ? 1 : 0) + (ctype ? 1 : 0) + (clevel ? 1 : 0) +
               (csize ? 1 : 0) + (olevel ? 1 : 0) + (psize ? 1 : 0);
    p.pack_map_header(n);
    if (type) p.pack_str("type").pack_str(*type);
    if (size) p.pack_str("size").pack_uint(*size);
    if (ctype) p.pack_str("ctype").pack_int(*ctype);
    if (clevel) p.pack_str("clevel").pack_int(*clevel);
    if (csize) p.pack_str("csize").pack_uint(*csize);
    if (olevel) p.pack_str("olevel").pack_int(*olevel);
    if (psize) p.pack_str("psize").pack_uint(*psize);
    for (const auto& [k, v] : extra) p.pack(k).pack(v);
}

std::string ObjectMeta::packb() const {
    Packer p(64);
    pack(p);
    return p.take();
}

// Strict on purpose of keeping one meaning per map: repeated keys, values out of range and bytes
// after the map all throw. The known keys may come in any order.
ObjectMeta ObjectMeta::unpack(std::string_view packed) {
    ObjectMeta m;
    Reader r(packed);
    uint32_t n = r.read_map_header();
    auto once = [](auto& field, std::string_view key) {
        if (field) throw UnpackException("repeated key " + std::string(key));
    };
    // Reads a field that must lie in 0 to 255, the range of the single bytes that hold ids and
    // levels in a legacy header.
    auto small = [&](std::optional<int>& field, std::string_view key) {
        once(field, key);
        int64_t v = r.read_int();
        if (v < 0 || v > 255) throw UnpackException(std::string(key) + " out of range");
        field = static_cast<int>(v);
    };
    auto big = [&](std::optional<uint64_t>& field, std::string_view key) {
        once(field, key);
        field = r.read_uint();
    };
    for (uint32_t i = 0; i < n; ++i) {
        if (r.peek_type() == Value::Type::Str) {
            std::string_view key = r.read_str();
            if (key == "type") {
                once(m.type, key);
                m.type = std::string(r.read_bytes());
            } else if (key == "size") {
                big(m.size, key);
            } else if (key == "ctype") {
                small(m.ctype, key);
            } else if (key == "clevel") {
                small(m.clevel, key);
            } else if (key == "csize") {
                big(m.csize, key);
            } else if (key == "olevel") {
                small(m.olevel, key);
            } else if (key == "psize") {
                big(m.psize, key);
            } else {
                // Unknown keys are kept in their order of arrival, and pack() writes them back
                // after the known ones, so they survive being read and written again.
                Value k = Value::str(key);
                for (const auto& e : m.extra)
                    if (e.first == k) throw UnpackException("repeated key " + std::string(key));
                m.extra.emplace_back(std::move(k), r.read_value());
            }
        } else {
            Value k = r.read_value();
            for (const auto& e : m.extra)
                if (e.first == k) throw UnpackException("repeated key");
            m.extra.emplace_back(std::move(k), r.read_value());
        }
    }
    if (!r.at_end()) throw UnpackException("extra data after the meta map");
    return m;
}

// Goes through the packed form, so that a map given as a value meets the same checks as one read
// from bytes.
ObjectMeta ObjectMeta::from_value(const Value& map) { return unpack(msgpack::packb(map)); }

Value ObjectMeta::to_value() const { return msgpack::unpackb(packb()); }

// ---------------------------------------------------------------- Compressor

std::string_view Compressor::name() const { return NAMES[static_cast<size_t>(kind_)]; }

// Both zlib kinds share one id, so the id alone does not tell them apart; detect_compressor does
// so by the first bytes of the data.
uint8_t Compressor::ID() const {
    switch (kind_) {
        case CompressorKind::CNONE: return compressor_id::CNONE;
        case CompressorKind::LZ4: return compressor_id::LZ4;
        case CompressorKind::ZSTD: return compressor_id::ZSTD;
        case CompressorKind::ZLIB:
        case CompressorKind::ZLIB_LEGACY: return compressor_id::ZLIB;
        case CompressorKind::LZMA: return compressor_id::LZMA;
        case CompressorKind::AUTO: return compressor_id::AUTO;
        case CompressorKind::OBFUSCATE: return compressor_id::OBFUSCATE;
    }
    return 0;
}

std::string Compressor::compress(ObjectMeta& meta, std::string_view data) const {
    std::string buf;
    // The view may point into the local buf or into data, so it is copied into a string of its own
    // before buf goes away.
    std::string_view v = compress(meta, data, buf);
    return std::string(v);
}

std::string Compressor::decompress(const ObjectMeta* meta, std::string_view data) const {
    std::string buf;
    std::string_view v = decompress(meta, data, buf);
    return std::string(v);
}

// Builds a compressor by name and throws ValueError for an unknown name or a level out of range.
// For auto the level is ignored, and both wrappers fall back to lz4 when no inner compressor is
// given.
CompressorPtr get_compressor(std::string_view name, bool legacy_mode, std::optional<int> level, CompressorPtr inner) {
    auto base = [&](CompressorKind k, int dflt, int lo, int hi) -> CompressorPtr {
        int l = level.value_or(dflt);
        // The default is accepted without a range check. For none and lz4 the default and both
        // limits are NO_LEVEL, so any other level is refused; zstd takes 1 to 22, so 23 throws.
        if (l != dflt && (l < lo || l > hi))
            throw ValueError(format("{} level {} out of range", {name, l}));
        return std::make_shared<Base>(k, l, legacy_mode);
    };
    if (name == "none") return base(CompressorKind::CNONE, NO_LEVEL, NO_LEVEL, NO_LEVEL);
    if (name == "lz4") return base(CompressorKind::LZ4, NO_LEVEL, NO_LEVEL, NO_LEVEL);
    if (name == "zstd") return base(CompressorKind::ZSTD, 3, 1, 22);
    if (name == "zlib") return base(CompressorKind::ZLIB, 6, 0, 9);
    if (name == "zlib_legacy") return base(CompressorKind::ZLIB_LEGACY, 6, 0, 9);
    if (name == "lzma") return base(CompressorKind::LZMA, 6, 0, 9);
    if (name == "auto") {
        if (!inner) inner = get_compressor("lz4", legacy_mode);
        if (inner->kind() == CompressorKind::AUTO || inner->kind() == CompressorKind::OBFUSCATE)
            throw ValueError("auto wraps a base compressor only");
        return std::make_shared<Auto>(std::move(inner), legacy_mode);
    }
    if (name == "obfuscate") {
        int spec = level.value_or(250);
        if (!valid_obfuscation(spec)) throw ValueError(format("obfuscation level {} not supported", {spec}));
        if (!inner) inner = get_compressor("lz4", legacy_mode);
        if (inner->kind() == CompressorKind::OBFUSCATE) throw ValueError("obfuscate cannot wrap obfuscate");
        return std::make_shared<Obfuscate>(spec, std::move(inner), legacy_mode);
    }
    throw ValueError(format("unknown compressor {}", {name}));
}

// Recognises a zlib stream by its header: the low four bits of the first byte are 8, for deflate,
// and the two bytes read as a big-endian number divide by 31. For example, 78 9C is 30876, which
// is 31 times 996.
bool zlib_legacy_detect(std::string_view data) {
    if (data.size() < 2) return false;
    auto cmf = static_cast<uint8_t>(data[0]), flg = static_cast<uint8_t>(data[1]);
    return (cmf & 0x0f) == 8 && ((cmf << 8) | flg) % 31 == 0;
}

Detected detect_compressor(std::string_view two_bytes) {
    // Tested first because such a stream has no id byte to look up. An id whose low four bits are
    // 8 could be taken for a zlib header with some level bytes, which matters when adding a new
    // one.
    if (zlib_legacy_detect(two_bytes)) return {CompressorKind::ZLIB_LEGACY, NO_LEVEL};
    if (two_bytes.size() < 2) throw DecompressionError("No decompressor for this data found: too short");
    auto id = static_cast<uint8_t>(two_bytes[0]);
    int level = static_cast<uint8_t>(two_bytes[1]);
    switch (id) {
        case compressor_id::CNONE: return {CompressorKind::CNONE, level};
        case compressor_id::LZ4: return {CompressorKind::LZ4, level};
        case compressor_id::ZSTD: return {CompressorKind::ZSTD, level};
        case compressor_id::ZLIB: return {CompressorKind::ZLIB, level};
        case compressor_id::LZMA: return {CompressorKind::LZMA, level};
        case compressor_id::OBFUSCATE: return {CompressorKind::OBFUSCATE, level};
        case compressor_id::AUTO: return {CompressorKind::AUTO, level};
        default: break;
    }
    throw DecompressionError(format("No decompressor for this data found: ctype {}", {static_cast<int>(id)}));
}

CompressorPtr compressor_for(const Detected& d, bool legacy_mode) {
    // Decompression does not depend on the level, and a stored level may be
    // anything: build the compressor with its default when the level does not
    // fit it.
    switch (d.kind) {
        case CompressorKind::CNONE:
        case CompressorKind::LZ4: return std::make_shared<Base>(d.kind, NO_LEVEL, legacy_mode);
        case CompressorKind::ZSTD:
        case CompressorKind::ZLIB:
        case CompressorKind::ZLIB_LEGACY:
        case CompressorKind::LZMA: return std::make_shared<Base>(d.kind, d.level, legacy_mode);
        case CompressorKind::OBFUSCATE:
            return std::make_shared<Obfuscate>(valid_obfuscation(d.level) ? d.level : 250,
                                               get_compressor("none", legacy_mode), legacy_mode);
        case CompressorKind::AUTO: return std::make_shared<Auto>(get_compressor("lz4", legacy_mode), legacy_mode);
    }
    throw DecompressionError("No decompressor for this data found");
}

// Built once, on the first call, and shared from then on; C++ makes the initialisation of a local
// static safe across threads.
const CompressorPtr& LZ4_COMPRESSOR() {
    static const CompressorPtr c = get_compressor("lz4");
    return c;
}

std::span<const std::string_view> compressor_names() { return NAMES; }

// ---------------------------------------------------------------- CompressionSpec

CompressionSpec::CompressionSpec(std::string_view text) {
    // Splits at each comma and keeps empty parts, so "zstd," yields a second, empty part that
    // parse() rejects as a level. There is always at least one part, even for empty text, which
    // parse() relies on for parts[0].
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == text.npos ? text.npos : comma - start));
        if (comma == text.npos) break;
        start = comma + 1;
    }
    auto spec = parse(parts, true, text);
    *this = std::move(*spec);
}

// Turns the parts into a tree of specs, calling itself for the inner compressor. top is false in
// those calls, which is what refuses further nesting; text is the full input, used in error
// messages. parts must not be empty, so each subspan below follows a check of the count.
std::unique_ptr<CompressionSpec> CompressionSpec::parse(std::span<const std::string_view> parts, bool top,
                                                        std::string_view text) {
    // Always throws. The return type is there so that callers can write "return fail(...)" where a
    // spec is expected.
    auto fail = [&](std::string_view why) -> std::unique_ptr<CompressionSpec> {
        throw ValueError(format("invalid compression spec \"{}\": {}", {text, why}));
    };
    std::unique_ptr<CompressionSpec> s(new CompressionSpec());
    std::string_view name = parts[0];
    s->name_ = std::string(name);
    // Reads an optional level: "zstd" gives 3, "zstd,10" gives 10, while "zstd,23" and "zstd,3,4"
    // are refused. It hands over s itself, so s is empty afterwards.
    auto levelled = [&](int dflt, int lo, int hi) {
        if (parts.size() > 2) return fail("too many values");
        if (parts.size() == 1) {
            s->level_ = dflt;
        } else {
            int l;
            if (!parse_int(parts[1], l) || l < lo || l > hi)
                return fail(format("the {} level must be {} to {}", {name, lo, hi}));
            s->level_ = l;
        }
        return std::move(s);
    };
    if (name == "none" || name == "lz4") {
        if (parts.size() != 1) return fail(format("{} takes no level", {name}));
        return s;
    }
    if (name == "zstd") return levelled(3, 1, 22);
    if (name == "zlib" || name == "lzma") return levelled(6, 0, 9);
    if (name == "auto") {
        if (!top) return fail("auto cannot be nested");
        if (parts.size() < 2) return fail("auto needs a compressor");
        s->inner_ = parse(parts.subspan(1), false, text);
        return s;
    }
    if (name == "obfuscate") {
        if (!top) return fail("obfuscate cannot be nested");
        if (parts.size() < 3) return fail("obfuscate needs a level and a compressor");
        int spec;
        if (!parse_int(parts[1], spec) || !valid_obfuscation(spec))
            return fail("the obfuscation level must be 1 to 6, 110 to 123 or 250");
        s->spec_ = spec;
        // The inner compressor may be auto, which in turn takes only a base one.
        if (parts[2] == "auto") {
            auto a = std::unique_ptr<CompressionSpec>(new CompressionSpec());
            a->name_ = "auto";
            if (parts.size() < 4) return fail("auto needs a compressor");
            a->inner_ = parse(parts.subspan(3), false, text);
            s->inner_ = std::move(a);
        } else {
            s->inner_ = parse(parts.subspan(2), false, text);
        }
        return s;
    }
    return fail(format("unknown compression type \"{}\"", {name}));
}

// Builds the inner compressor first and hands it to its wrapper, in the non-legacy format
// throughout. For none and lz4 level_ is unset, so get_compressor applies its default.
CompressorPtr CompressionSpec::compressor() const {
    if (name_ == "auto") return get_compressor("auto", false, std::nullopt, inner_->compressor());
    if (name_ == "obfuscate") return get_compressor("obfuscate", false, spec_, inner_->compressor());
    return get_compressor(name_, false, level_);
}

// Writes a text that parses back to the same spec. A level left out of the input is filled in, so
// "zstd" comes back as "zstd,3".
std::string CompressionSpec::str() const {
    if (name_ == "auto") return "auto," + inner_->str();
    if (name_ == "obfuscate") return "obfuscate," + std::to_string(*spec_) + "," + inner_->str();
    if (level_) return name_ + "," + std::to_string(*level_);
    return name_;
}

}  // namespace vesk

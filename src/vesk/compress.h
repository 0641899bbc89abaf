// Compression of object payloads: the compressors none, lz4, zstd, zlib and
// lzma, the automatic choice between none and a compressor ("auto", with lz4
// as the probe) and size obfuscation by padding ("obfuscate"); the parsed
// compression spec of the command line; and the metadata keys a compressor
// writes into a stored object's meta map.
//
// Choices fixed here are part of the repository format:
//
// - Compressor ids (the "ctype" of an object, the first byte of the older
//   two-byte header): none 0x00, lz4 0x01, lzma 0x02, zstd 0x03, obfuscate
//   0x04, zlib 0x05, auto 0x06. No id has 8 as its low nibble, so no
//   (id, level) header can pass for a headerless zlib stream, whose first
//   byte always has (compression method 8).
// - zstd writes one frame with its content size; zlib a zlib stream; lzma an
//   .xz stream with a CRC32 check.
// - Obfuscation: the padding is zero bytes after the compressed data. Levels
//   1 to 6 draw a factor log-uniformly from [0.01, 100] * 10^(level-1) percent
//   of the compressed size; levels 110 to 123 draw a length uniformly from
//   [0, 2^(level-100)]; level 250 pads to the Padmé length (at most 12 %
//   more). Padding never makes the compressed data longer than
//   MAX_OBFUSCATED_SIZE, so padded objects always fit into the repository.
// - Legacy (older format) data starts with (id, level); old zlib data has no
//   such header; legacy obfuscated data is the header, the inner length (4
//   bytes, big-endian), the inner legacy data and zero padding.
//
// Decompression is bounded: the output never exceeds the size the meta claims
// (at most MAX_DATA_SIZE), and the result must be exactly that size with all
// input consumed, else DecompressionError. Compressors are immutable and safe to
// share between threads (per-thread library contexts).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vesk/constants.h"
#include "vesk/helpers/msgpack.h"

namespace vesk {

// The interface version that the start-up check compares.
inline constexpr std::string_view COMPRESS_API_VERSION = "1.2_02";

namespace compressor_id {
inline constexpr uint8_t CNONE = 0x00;
inline constexpr uint8_t LZ4 = 0x01;
inline constexpr uint8_t LZMA = 0x02;
inline constexpr uint8_t ZSTD = 0x03;
inline constexpr uint8_t OBFUSCATE = 0x04;
inline constexpr uint8_t ZLIB = 0x05;
inline constexpr uint8_t AUTO = 0x06;
}  // namespace compressor_id

// "clevel" of a compressor without levels.
inline constexpr int NO_LEVEL = 255;

// Room kept free for the object header, both envelopes and the meta map when
// padding: obfuscated data is at most MAX_DATA_SIZE minus this.
inline constexpr size_t OBJECT_META_RESERVE = 4096;
inline constexpr size_t MAX_OBFUSCATED_SIZE = MAX_DATA_SIZE - OBJECT_META_RESERVE;

// The meta map of a stored object. The keys the system knows have fields; any
// other keys a caller put in are kept in `extra`, in their order.
struct ObjectMeta {
    std::optional<std::string> type;  // "type": the object type tag
    std::optional<uint64_t> size;     // "size": plaintext length
    std::optional<int> ctype;         // "ctype": compressor id
    std::optional<int> clevel;        // "clevel": level, 255 = none
    std::optional<uint64_t> csize;    // "csize": compressed length as stored
    std::optional<int> olevel;        // "olevel": obfuscation level
    std::optional<uint64_t> psize;    // "psize": compressed length before padding
    msgpack::Map extra;

    // Packs the known keys in the order above, then the extra ones.
    void pack(msgpack::Packer& p) const;
    std::string packb() const;
    // From packed bytes (untrusted): msgpack::UnpackException for malformed
    // data, a repeated key or a known key of the wrong type or range.
    static ObjectMeta unpack(std::string_view packed);
    static ObjectMeta from_value(const msgpack::Value& map);
    msgpack::Value to_value() const;
    // "psize", or "csize" without it.
    std::optional<uint64_t> padded_from() const { return psize ? psize : csize; }
    bool operator==(const ObjectMeta&) const = default;
};

enum class CompressorKind : uint8_t { CNONE, LZ4, ZSTD, ZLIB, ZLIB_LEGACY, LZMA, AUTO, OBFUSCATE };

class Compressor {
public:
    virtual ~Compressor() = default;
    CompressorKind kind() const { return kind_; }
    // The class name ("none", "lz4", "zstd", "zlib", "zlib_legacy", "lzma",
    // "auto", "obfuscate").
    std::string_view name() const;
    uint8_t ID() const;
    // The level; 255 for compressors without levels; the SPEC for obfuscate.
    int level() const { return level_; }
    bool legacy_mode() const { return legacy_mode_; }
    // The wrapped compressor of auto and obfuscate; nullptr for the others.
    const Compressor* compressor() const { return inner_.get(); }

    // Compresses data, sets "ctype", "clevel", "csize", "size" (obfuscation
    // also "olevel", "psize") in meta and returns the compressed bytes: a view
    // of data itself (none, not in legacy mode) or of buf (overwritten).
    virtual std::string_view compress(ObjectMeta& meta, std::string_view data, std::string& buf) const = 0;
    std::string compress(ObjectMeta& meta, std::string_view data) const;
    // Decompresses data to the plaintext: a view of data itself (none) or of
    // buf. meta gives the expected size; in legacy mode it may be null (the
    // size is then only bounded by MAX_DATA_SIZE) and the header is stripped.
    virtual std::string_view decompress(const ObjectMeta* meta, std::string_view data, std::string& buf) const = 0;
    std::string decompress(const ObjectMeta* meta, std::string_view data) const;

protected:
    Compressor(CompressorKind kind, int level, bool legacy_mode, std::shared_ptr<const Compressor> inner = {})
        : kind_(kind), level_(level), legacy_mode_(legacy_mode), inner_(std::move(inner)) {}
    CompressorKind kind_;
    int level_;
    bool legacy_mode_;
    std::shared_ptr<const Compressor> inner_;
};

using CompressorPtr = std::shared_ptr<const Compressor>;

// A compressor by class name, with an optional level (default per class) and
// the inner compressor of auto and obfuscate (lz4 when not given, for auto).
// ValueError for an unknown name or level out of range.
CompressorPtr get_compressor(std::string_view name, bool legacy_mode = false, std::optional<int> level = std::nullopt,
                             CompressorPtr inner = nullptr);
// The class and level of a (ctype, clevel) pair, or of the first two bytes
// of legacy data (also old zlib data without header). DecompressionError for
// an unknown id.
struct Detected {
    CompressorKind kind;
    int level;
};
Detected detect_compressor(std::string_view two_bytes);
// A compressor for detected data.
CompressorPtr compressor_for(const Detected& d, bool legacy_mode = false);
// Whether data is old zlib data without a header.
bool zlib_legacy_detect(std::string_view data);

// The shared lz4 compressor (the default of the object formatter).
const CompressorPtr& LZ4_COMPRESSOR();

// The names of the compressor table, in order.
std::span<const std::string_view> compressor_names();

// A compression spec of the command line: "none", "lz4", "zstd[,L]" (1 to 22,
// default 3), "zlib[,L]" and "lzma[,L]" (0 to 9, default 6), "auto,C[,L]" (C a
// base compressor), "obfuscate,SPEC,C[,L]" (SPEC 1 to 6, 110 to 123 or 250; C a
// base compressor or auto). Invalid text raises vesk::ValueError.
class CompressionSpec {
public:
    explicit CompressionSpec(std::string_view text);
    // "none", "lz4", "zstd", "zlib", "lzma", "auto" or "obfuscate".
    const std::string& name() const { return name_; }
    // The level given or defaulted (not for none, lz4, auto).
    std::optional<int> level() const { return level_; }
    // The obfuscation SPEC (obfuscate only).
    std::optional<int> obfuscation() const { return spec_; }
    // The inner spec of auto and obfuscate.
    const CompressionSpec* inner() const { return inner_.get(); }
    // The compressor this spec selects.
    CompressorPtr compressor() const;
    // The spec as text, with defaults filled in ("zstd,3").
    std::string str() const;

private:
    CompressionSpec() = default;
    static std::unique_ptr<CompressionSpec> parse(std::span<const std::string_view> parts, bool allow_auto,
                                                  std::string_view text);
    std::string name_;
    std::optional<int> level_, spec_;
    std::shared_ptr<CompressionSpec> inner_;
};

}  // namespace vesk

#include "vesk/chunkers/buzhash.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vesk/crypto/low_level.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

namespace vesk::chunkers {

namespace {

template <class W>
constexpr int BITS = sizeof(W) * 8;

template <class W>
inline W rotl(W x, unsigned k) {
    return std::rotl(x, static_cast<int>(k % BITS<W>));
}

// The hash of the `w` bytes at p, rolled in from an empty state.
template <class W>
inline W window_hash(const uint8_t* p, size_t w, const W* table) {
    W h = 0;
    for (size_t i = 0; i < w; ++i) h = rotl<W>(h, 1) ^ table[p[i]];
    return h;
}

// Rolls the hash from position p (h is H(p)) to position q.
template <class W>
inline W roll(const uint8_t* buf, size_t p, size_t q, size_t w, W h, const W* tin, const W* tout) {
    for (; p < q; ++p) h = rotl<W>(h, 1) ^ tout[buf[p - w]] ^ tin[buf[p]];
    return h;
}

// Rolls the hash from position p (h is H(p)) up to at most `limit` and
// returns the first position q in (p, limit] with (H(q) & mask) == 0, or 0
// when there is none; h is left at the hash of the last position looked at.
//
// The dependency chain of the hash limits speed: one step is a rotation and
// an exclusive or. Two steps are taken from one state,
// H(p+2) = rotl(H(p), 2) ^ rotl(c0, 1) ^ c1, where the byte contributions c
// do not depend on the state, which halves the chain; every position is still
// tested on its own (a test and a branch are the cheapest check).
template <class W>
[[gnu::always_inline]] inline size_t scan_body(const uint8_t* buf, size_t p, size_t limit, size_t w, W& h,
                                               const W* tin, const W* tout, W mask) {
    const uint8_t* in = buf + p;       // the byte entering on the step to p+1
    const uint8_t* out = buf + p - w;  // the byte leaving on that step
    const size_t n = limit - p;
    size_t i = 0;
    W x = h;
#define VESK_BUZ_STEP2(k)                                               \
    {                                                                   \
        W ca = tout[out[i + k]] ^ tin[in[i + k]];                       \
        W cb = tout[out[i + k + 1]] ^ tin[in[i + k + 1]];               \
        W ha = rotl<W>(x, 1) ^ ca;                                      \
        W hb = rotl<W>(x, 2) ^ (rotl<W>(ca, 1) ^ cb);                   \
        if ((ha & mask) == 0) [[unlikely]] {                            \
            h = ha;                                                     \
            return p + i + k + 1;                                       \
        }                                                               \
        if ((hb & mask) == 0) [[unlikely]] {                            \
            h = hb;                                                     \
            return p + i + k + 2;                                       \
        }                                                               \
        x = hb;                                                         \
    }
    for (; i + 4 <= n; i += 4) {
        VESK_BUZ_STEP2(0)
        VESK_BUZ_STEP2(2)
    }
#undef VESK_BUZ_STEP2
    for (; i < n; ++i) {
        x = rotl<W>(x, 1) ^ tout[out[i]] ^ tin[in[i]];
        if ((x & mask) == 0) {
            h = x;
            return p + i + 1;
        }
    }
    h = x;
    return 0;
}

// Processors with the x86-64-v3 instructions (a rotation that keeps its
// source saves a copy per step) get their own build of the loop, chosen when
// the program starts.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VESK_SCAN_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VESK_SCAN_CLONES
#endif

VESK_SCAN_CLONES size_t scan32(const uint8_t* buf, size_t p, size_t limit, size_t w, uint32_t& h, const uint32_t* tin,
                               const uint32_t* tout, uint32_t mask) {
    return scan_body<uint32_t>(buf, p, limit, w, h, tin, tout, mask);
}

VESK_SCAN_CLONES size_t scan64(const uint8_t* buf, size_t p, size_t limit, size_t w, uint64_t& h, const uint64_t* tin,
                               const uint64_t* tout, uint64_t mask) {
    return scan_body<uint64_t>(buf, p, limit, w, h, tin, tout, mask);
}

template <class W>
size_t scan(const uint8_t* buf, size_t p, size_t limit, size_t w, W& h, const W* tin, const W* tout, W mask) {
    if constexpr (sizeof(W) == 4)
        return scan32(buf, p, limit, w, h, tin, tout, mask);
    else
        return scan64(buf, p, limit, w, h, tin, tout, mask);
}

// Positions are rolled over in stretches of this many bytes, so that a run of
// zeros that begins inside a stretch is noticed at the next one.
constexpr size_t SCAN_SEGMENT = 64 * 1024;

// The number of zero bytes at the start of p[0, n).
size_t zero_prefix(const uint8_t* p, size_t n) {
    static const uint8_t zero_block[4096] = {};
    size_t i = 0;
    while (n - i >= sizeof zero_block && std::memcmp(p + i, zero_block, sizeof zero_block) == 0)
        i += sizeof zero_block;
    while (n - i >= 8) {
        uint64_t x;
        std::memcpy(&x, p + i, 8);
        if (x) break;
        i += 8;
    }
    while (i < n && p[i] == 0) ++i;
    return i;
}

}  // namespace

// ---------------------------------------------------------------- the sequence

template <class W>
class RollingHashChunker<W>::Sequence final : public ChunkSequence {
public:
    Sequence(RollingHashChunker* c, uint64_t generation, InputStream* fd, int fh) : c_(c), gen_(generation) {
        if (fh < 0 && fd == nullptr) throw ValueError("chunkify: no input given");
        if (fh < 0) {
            if (auto view = fd->take_contiguous()) {
                memory_ = true;
                base_ = view->data();
                end_ = view->size();
                eof_ = true;
                return;
            }
        }
        if (!c_->buffer_) c_->buffer_.reset(new uint8_t[c_->capacity_]);
        buf_ = c_->buffer_.get();
        base_ = buf_;
        reader_.emplace(fd, fh, c_->read_size_, c_->sparse_);
    }

    ~Sequence() override {
        if (reader_) c_->bytes_read += reader_->bytes_read() - counted_;
    }

    std::optional<Chunk> next() override {
        if (!c_->is_current(gen_))
            throw ProgrammingError("chunk sequence used after its chunker started another input");
        const int64_t t0 = current_clock().monotonic_ns();
        std::optional<Chunk> r = step();
        c_->chunking_time += static_cast<double>(current_clock().monotonic_ns() - t0) / 1e9;
        if (reader_) {
            c_->bytes_read += reader_->bytes_read() - counted_;
            counted_ = reader_->bytes_read();
        }
        return r;
    }

private:
    uint64_t abs(size_t idx) const { return base_abs_ + idx; }

    Chunk data_chunk(size_t from, size_t to) const {
        const uint8_t* p = base_ + from;
        size_t n = to - from;
        if (is_all_zero(p, n)) return Chunk{{}, n, CH_ALLOC};
        return Chunk{std::span<const uint8_t>(p, n), n, CH_DATA};
    }

    Chunk cut(size_t q) {
        Chunk ch = data_chunk(s_, q);
        s_ = q;
        // The hash at the cut lets the next chunk roll on from here when its
        // first possible cut is closer than a window's length.
        cut_hash_valid_ = primed_;
        cut_hash_ = h_;
        primed_ = false;
        return ch;
    }

    std::optional<Chunk> last() {
        done_ = true;
        if (end_ > s_) {
            Chunk ch = data_chunk(s_, end_);
            s_ = end_;
            return ch;
        }
        return std::nullopt;
    }

    // Moves the bytes still needed (the current chunk and the window before
    // it) to the front of the buffer.
    void compact() {
        const size_t w = c_->window_;
        size_t keep = s_ >= w ? s_ - w : 0;
        if (keep == 0) return;
        std::memmove(buf_, buf_ + keep, end_ - keep);
        s_ -= keep;
        end_ -= keep;
        if (primed_) p_ -= keep;
        base_abs_ += keep;
    }

    // Appends input to the buffer; false at the end of the input.
    bool fill() {
        if (memory_ || eof_) return false;
        const size_t R = c_->read_size_;
        if (c_->capacity_ - end_ < R) compact();
        size_t space = c_->capacity_ - end_;
        // Known zeros of a hole come first.
        if (zrun_ && abs(end_) < zend_) {
            size_t k = static_cast<size_t>(
                std::min<uint64_t>({space, zend_ - abs(end_), c_->max_size_ + c_->window_}));
            std::memset(buf_ + end_, 0, k);
            end_ += k;
            return true;
        }
        for (;;) {
            if (uint64_t hole = reader_->hole_ahead()) {
                reader_->skip_hole(hole);
                uint64_t here = abs(end_);
                if (zrun_ && zend_ == here) {
                    zend_ += hole;
                } else {
                    zrun_ = true;
                    zstart_ = here;
                    zend_ = here + hole;
                }
                return fill();
            }
            size_t n = reader_->read_data(buf_ + end_, std::min(space, R), /*once=*/true);
            if (n > 0) {
                end_ += n;
                return true;
            }
            if (reader_->at_end()) {
                eof_ = true;
                return false;
            }
        }
    }

    // Whole chunks inside a known run of zeros: with the window all zeros the
    // hash is constant, so either every position is a cut (chunks of the
    // minimum size) or none is (chunks of the maximum size).
    std::optional<Chunk> zero_run_chunk() {
        const size_t w = c_->window_;
        uint64_t s = abs(s_);
        if (s < zstart_ + w) return std::nullopt;
        size_t size = c_->zero_window_cuts_ ? c_->min_size_ : c_->max_size_;
        if (s + size > zend_) return std::nullopt;
        uint64_t ns = s + size;
        if (abs(end_) > ns) {
            s_ += size;
        } else {
            // Nothing of what the buffer holds is needed any more but the
            // window before the new start, which is zeros.
            base_abs_ = ns - w;
            std::memset(buf_, 0, w);
            s_ = end_ = w;
        }
        cut_hash_valid_ = false;
        return Chunk{{}, size, CH_HOLE};
    }

    // Inside a run of zero bytes the window holds only zeros and the hash
    // stays that of a zero window, which is no cut: when the window before
    // p_ is all zeros, the positions up to the end of the zeros that follow
    // need no rolling. Cuts stay exactly where rolling would put them.
    bool skip_zeros(size_t limit) {
        if (c_->zero_window_cuts_ || h_ != c_->zero_hash_) return false;
        const size_t w = c_->window_;
        if (!is_all_zero(base_ + p_ - w, w)) return false;
        size_t k = zero_prefix(base_ + p_, limit - p_);
        if (k == 0) return false;
        p_ += k;
        return true;
    }

    std::optional<Chunk> step() {
        const size_t m = c_->min_size_, M = c_->max_size_, w = c_->window_;
        const W mask = c_->mask_;
        for (;;) {
            if (done_) return std::nullopt;
            if (!primed_) {
                if (zrun_ && abs(s_) >= zstart_) {
                    if (auto ch = zero_run_chunk()) return ch;
                }
                // The first position that may be a cut: the minimum size
                // reached and, at the start of the stream, a full window.
                size_t p0 = s_ + m;
                if (abs(p0) < w) p0 = static_cast<size_t>(w - base_abs_);
                if (p0 > s_ + M) p0 = s_ + M;
                if (end_ < p0) {
                    if (!fill()) return last();
                    continue;
                }
                if (abs(p0) < w) return cut(p0);  // maximum size before a window fits
                if (cut_hash_valid_ && p0 - s_ < w)
                    h_ = roll<W>(base_, s_, p0, w, cut_hash_, c_->table_.data(), c_->table_out_.data());
                else
                    h_ = window_hash<W>(base_ + p0 - w, w, c_->table_.data());
                p_ = p0;
                primed_ = true;
                if ((h_ & mask) == 0 || p0 == s_ + M) return cut(p0);
            }
            const size_t limit = std::min(end_, s_ + M);
            while (p_ < limit) {
                if (skip_zeros(limit)) continue;
                size_t seg = std::min(limit, p_ + SCAN_SEGMENT);
                size_t q = scan<W>(base_, p_, seg, w, h_, c_->table_.data(), c_->table_out_.data(), mask);
                if (q) return cut(q);
                p_ = seg;
            }
            if (p_ == s_ + M) return cut(p_);
            if (!fill()) return last();
        }
    }

    RollingHashChunker* c_;
    uint64_t gen_;
    std::optional<FileReader> reader_;
    uint64_t counted_ = 0;
    bool memory_ = false;
    uint8_t* buf_ = nullptr;
    const uint8_t* base_ = nullptr;
    uint64_t base_abs_ = 0;  // stream offset of base_[0]
    size_t s_ = 0;           // start of the current chunk
    size_t end_ = 0;         // end of the valid bytes
    bool eof_ = false;
    bool done_ = false;
    bool primed_ = false;  // h_ is H(p_)
    size_t p_ = 0;
    W h_ = 0;
    bool cut_hash_valid_ = false;  // cut_hash_ is H(s_)
    W cut_hash_ = 0;
    // A run of known zeros [zstart_, zend_) (stream offsets) from holes.
    bool zrun_ = false;
    uint64_t zstart_ = 0, zend_ = 0;
};

// ---------------------------------------------------------------- the engine

template <class W>
RollingHashChunker<W>::RollingHashChunker(const std::array<W, 256>& table, int min_exp, int max_exp, int mask_bits,
                                          int window_size, bool sparse)
    : table_(table), sparse_(sparse) {
    if (min_exp < 0 || max_exp < min_exp || max_exp > 26)
        throw ValueError("chunker: required 0 <= min_exp <= max_exp <= 26");
    if (mask_bits < 0 || mask_bits > BITS<W>) throw ValueError("chunker: mask_bits out of range");
    if (window_size < 1 || window_size > (1 << 20)) throw ValueError("chunker: window_size out of range");
    min_size_ = size_t{1} << min_exp;
    max_size_ = size_t{1} << max_exp;
    window_ = static_cast<size_t>(window_size);
    mask_ = mask_bits == BITS<W> ? static_cast<W>(~W{0}) : static_cast<W>((W{1} << mask_bits) - 1);
    for (int i = 0; i < 256; ++i) table_out_[i] = rotl<W>(table_[i], static_cast<unsigned>(window_ % BITS<W>));
    std::string zeros(window_, '\0');
    zero_hash_ = window_hash<W>(reinterpret_cast<const uint8_t*>(zeros.data()), window_, table_.data());
    zero_window_cuts_ = (zero_hash_ & mask_) == 0;
    read_size_ = std::min<size_t>(1u << 20, std::max<size_t>(max_size_, 64u << 10));
    // The window before a chunk, up to two maximal chunks and one read.
    capacity_ = window_ + 2 * max_size_ + read_size_;
}

template <class W>
RollingHashChunker<W>::~RollingHashChunker() = default;

template <class W>
std::unique_ptr<ChunkSequence> RollingHashChunker<W>::chunkify(InputStream* fd, int fh) {
    uint64_t gen = begin_input();
    return std::make_unique<Sequence>(this, gen, fd, fh);
}

template class RollingHashChunker<uint32_t>;
template class RollingHashChunker<uint64_t>;

// ---------------------------------------------------------------- tables

namespace {

// Every bit position is set in exactly half of the entries, so no bit of the
// hash leans towards 0 or 1. For bit i, the 128 entries that carry it are
// those with the smallest sort keys, where the 256 sort keys are
// little-endian 32-bit words of SHA-256(label || secret || i || block) for
// blocks 0 to 31 (ties go to the lower index).
//
// `Sha` fills 32 bytes with the digest of `len` bytes. A key and its index
// are packed into one 64-bit word whose order is exactly that order, so a
// selection of the 128 smallest (not a full sort) decides each bit.
template <class W, class Sha>
constexpr std::array<W, 256> derive_table(const uint8_t* prefix, size_t prefix_len, Sha sha) {
    std::array<W, 256> t{};
    uint8_t msg[128]{};
    for (size_t i = 0; i < prefix_len; ++i) msg[i] = prefix[i];
    const size_t len = prefix_len + 2;
    std::array<uint64_t, 256> keys{};
    for (int bit = 0; bit < BITS<W>; ++bit) {
        msg[len - 2] = static_cast<uint8_t>(bit);
        for (int block = 0; block < 32; ++block) {
            msg[len - 1] = static_cast<uint8_t>(block);
            uint8_t d[32]{};
            sha(msg, len, d);
            for (int j = 0; j < 8; ++j) {
                const uint8_t* q = d + 4 * j;
                const uint32_t key = uint32_t{q[0]} | uint32_t{q[1]} << 8 | uint32_t{q[2]} << 16 | uint32_t{q[3]} << 24;
                keys[static_cast<size_t>(block * 8 + j)] = uint64_t{key} << 8 | static_cast<uint64_t>(block * 8 + j);
            }
        }
        std::nth_element(keys.begin(), keys.begin() + 128, keys.end());
        for (size_t j = 0; j < 128; ++j) t[keys[j] & 0xff] |= W{1} << bit;
    }
    return t;
}

// SHA-256 of a message that fits one block (at most 55 bytes), for tables
// derived while compiling. At run time the library's SHA-256 does the work.
namespace ctsha {
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

constexpr void one_block(const uint8_t* m, size_t len, uint8_t out[32]) {
    uint8_t b[64]{};
    for (size_t i = 0; i < len; ++i) b[i] = m[i];
    b[len] = 0x80;
    const uint64_t bits = uint64_t{len} * 8;
    for (int i = 0; i < 8; ++i) b[63 - i] = static_cast<uint8_t>(bits >> (8 * i));
    uint32_t w[64]{};
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t{b[4 * i]} << 24 | uint32_t{b[4 * i + 1]} << 16 | uint32_t{b[4 * i + 2]} << 8 | b[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint32_t v[8] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
    for (int i = 0; i < 64; ++i) {
        const uint32_t S1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
        const uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const uint32_t t1 = v[7] + S1 + ch + K[i] + w[i];
        const uint32_t S0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
        const uint32_t mj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        for (int k = 7; k > 0; --k) v[k] = v[k - 1];
        v[4] += t1;
        v[0] = t1 + S0 + mj;
    }
    for (int i = 0; i < 8; ++i) {
        const uint32_t x = h[i] + v[i];
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(x >> (24 - 8 * k));
    }
}
}  // namespace ctsha

constexpr std::string_view BUZHASH_LABEL = "vesk buzhash table v1";

// label || the seed as 4 little-endian bytes
struct SeedPrefix {
    uint8_t bytes[BUZHASH_LABEL.size() + 4]{};
    constexpr explicit SeedPrefix(int32_t seed) {
        for (size_t i = 0; i < BUZHASH_LABEL.size(); ++i) bytes[i] = static_cast<uint8_t>(BUZHASH_LABEL[i]);
        const uint32_t u = static_cast<uint32_t>(seed);
        for (size_t i = 0; i < 4; ++i) bytes[BUZHASH_LABEL.size() + i] = static_cast<uint8_t>(u >> (8 * i));
    }
};
static_assert(sizeof(SeedPrefix::bytes) + 2 <= 55, "a seed's messages must fit one SHA-256 block");

constexpr std::array<uint32_t, 256> compiled_table(int32_t seed) {
    const SeedPrefix prefix(seed);
    return derive_table<uint32_t>(prefix.bytes, sizeof prefix.bytes, [](const uint8_t* m, size_t n, uint8_t* out) {
        ctsha::one_block(m, n, out);
    });
}

// Tables derived by the compiler, not at every start: seed 0 is the seed of
// every repository without a key and of most self-test cases, seed 2 that of
// some of its cut cases. The self-test's seed 1 stays derived at run time, so
// that the start-up check still covers the derivation keyed repositories use.
constexpr std::array<uint32_t, 256> SEED0_TABLE = compiled_table(0);
constexpr std::array<uint32_t, 256> SEED2_TABLE = compiled_table(2);

const std::array<uint32_t, 256>* compiled_table_of(int32_t seed) {
    if (seed == 0) return &SEED0_TABLE;
    if (seed == 2) return &SEED2_TABLE;
    return nullptr;
}

}  // namespace

template <class W>
std::array<W, 256> balanced_table(std::string_view label, std::span<const uint8_t> secret) {
    std::string prefix(label);
    prefix.append(reinterpret_cast<const char*>(secret.data()), secret.size());
    if (prefix.size() + 2 > 128) throw ValueError("balanced_table: label and secret too long");
    return derive_table<W>(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size(),
                           [](const uint8_t* m, size_t n, uint8_t* out) {
                               low_level::sha256(std::string_view(reinterpret_cast<const char*>(m), n), out);
                           });
}

template std::array<uint32_t, 256> balanced_table<uint32_t>(std::string_view, std::span<const uint8_t>);
template std::array<uint64_t, 256> balanced_table<uint64_t>(std::string_view, std::span<const uint8_t>);

// ---------------------------------------------------------------- buzhash

std::array<uint32_t, 256> buzhash_table(int32_t seed) {
    if (const auto* t = compiled_table_of(seed)) return *t;
    const SeedPrefix prefix(seed);
    return balanced_table<uint32_t>(BUZHASH_LABEL, std::span<const uint8_t>(prefix.bytes + BUZHASH_LABEL.size(), 4));
}

namespace {
// The tables of the last few seeds asked for: deriving one takes a moment,
// and the self-test asks for its run-time seed more than once.
const std::array<uint32_t, 256>& cached_table(int32_t seed) {
    if (const auto* t = compiled_table_of(seed)) return *t;
    struct Entry {
        int32_t seed;
        std::array<uint32_t, 256> table;
    };
    constexpr size_t SLOTS = 4;
    thread_local std::array<std::optional<Entry>, SLOTS> cache;
    thread_local size_t next_slot = 0;
    for (auto& e : cache)
        if (e && e->seed == seed) return e->table;
    auto& slot = cache[next_slot];
    next_slot = (next_slot + 1) % SLOTS;
    slot.emplace(Entry{seed, buzhash_table(seed)});
    return slot->table;
}
}  // namespace

Chunker::Chunker(int32_t seed, int min_exp, int max_exp, int mask_bits, int window_size, bool sparse)
    : RollingHashChunker<uint32_t>(cached_table(seed), min_exp, max_exp, mask_bits, window_size, sparse) {}

uint32_t buzhash(std::span<const uint8_t> data, int32_t seed) {
    const auto& t = cached_table(seed);
    return window_hash<uint32_t>(data.data(), data.size(), t.data());
}

uint32_t buzhash(std::string_view data, int32_t seed) {
    return buzhash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), seed);
}

uint32_t buzhash_update(uint32_t sum, uint8_t remove, uint8_t add, size_t window_len, int32_t seed) {
    const auto& t = cached_table(seed);
    return rotl<uint32_t>(sum, 1) ^ rotl<uint32_t>(t[remove], static_cast<unsigned>(window_len % 32)) ^ t[add];
}

}  // namespace vesk::chunkers

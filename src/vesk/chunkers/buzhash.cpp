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

// The tables of seeds 0 and 2 as derived (a test derives them again and
// compares), so that a start does not derive them: seed 0 is the seed of
// every repository without a key and of most self-test cases, seed 2 that of
// some of its cut cases. The self-test's seed 1 stays derived at run time, so
// that the start-up check still covers the derivation keyed repositories use.
constexpr std::array<uint32_t, 256> SEED0_TABLE = {
    0xd9d50be7, 0x30cdf7fd, 0xfc55f45f, 0xdb5d08cb, 0xb494fa0a, 0x730e58a6, 0x9ef5a5bd, 0xa44438c1,
    0xabe023eb, 0x0af7a19e, 0xea16bc13, 0x4f3fc305, 0x0248e763, 0xb2cfd0b8, 0x2de6351c, 0x5eb463d7,
    0x3e2cb8e6, 0x9781ff01, 0x27a4c6b1, 0x6a7de0af, 0x5d459a26, 0xdebab7bd, 0xa953146b, 0xd47784b3,
    0x144bd063, 0x56507d29, 0x2d7ae719, 0xe8862076, 0xa996f479, 0x3cc33a7b, 0x090f77a6, 0x2c9d4ca4,
    0x195be07c, 0x8aa7595f, 0xdfbd8fe9, 0x1367acc2, 0x0da8aac1, 0x34f91a13, 0x43d3e9bf, 0xea79c89b,
    0x45225f91, 0xe8fff387, 0xa398387e, 0x2d78fbeb, 0x1f499233, 0xee64aa72, 0xf99b0757, 0x521545cc,
    0xa8afe742, 0x15a32f23, 0xa29339a1, 0xc5838939, 0x7c6bdbbc, 0xa1fa6548, 0xb6fd9364, 0x49498f2d,
    0x670d03f2, 0x9661e8d0, 0x261a1f70, 0xc542d16f, 0xa3a33fe4, 0xac28fbe1, 0xcb96ba84, 0xa2170a7c,
    0x4c21759a, 0x437a0676, 0x7349cb9c, 0x09a7ec5e, 0x4b274f60, 0x8fd0c70d, 0xbfb61300, 0xf24e335e,
    0x8b7a6480, 0xdced84ee, 0x6b25e7d8, 0xee479c0e, 0x5b16d79d, 0xd6b74548, 0xe8a82432, 0x669a68ad,
    0x6e9a17d2, 0x1b484f45, 0xd7e3ccbb, 0xa24c578a, 0x18ba3cdf, 0xe4ea1aff, 0xed1e8ece, 0x8abc465d,
    0x8a7000e5, 0xb63d1d61, 0x42592a33, 0xb06da8fd, 0x28403edf, 0xcb5a1a5e, 0x0ce1dcf9, 0xe993206c,
    0xf6cd73da, 0x3e9c9ac5, 0x9bb8f44f, 0xf149265f, 0x6e7d50c2, 0x3f5ff837, 0xc1bd4d15, 0x25ef2911,
    0x570a8b2f, 0x0005e383, 0x07577895, 0xc021225d, 0x9858b48c, 0x5898f253, 0x166da35e, 0xa178968c,
    0x1a684c0b, 0x824e5a64, 0x3d8614fd, 0xbc396aba, 0xf1bc7319, 0x16c38e58, 0x52a315bd, 0x0335d733,
    0x47c0d353, 0xd03743bb, 0xfe2a9f4c, 0xb54dde02, 0xce8c1f9a, 0x5ea22d95, 0xce9d1a4f, 0x0d16aede,
    0x64a6a245, 0x4c8eca59, 0x77a3095e, 0x997f0484, 0xa8cd3c87, 0x1965a8f0, 0xd417ed63, 0x3f121307,
    0x4166e8ec, 0x34234dd2, 0x1fbde6a1, 0xa89ef44c, 0x4c0cdde9, 0x1a7637b6, 0x34ff3f65, 0x84c8bdaf,
    0xdb7e2508, 0x7a2e4786, 0x36ca5020, 0x352592bc, 0x12709715, 0xef4de6cc, 0xd66c21fa, 0x801c8bd1,
    0xf780a42c, 0x2725d811, 0xd1ffeee2, 0xe05c693e, 0xaba75364, 0x4de725e0, 0x9fc5dfed, 0x1677d5fc,
    0x31647f05, 0xb0c039c3, 0xbea88a78, 0xcafbd7cc, 0x5502621f, 0x79829930, 0xd4a494e0, 0xfcf0a8d1,
    0x8cc4e929, 0x6b16633f, 0x55746132, 0x7ab3d1a3, 0x81de8d32, 0xf75f8116, 0x718c4794, 0xcc3981ef,
    0xffe5f5e4, 0x028f0891, 0x7758c116, 0x22313c30, 0xf388deb1, 0xc2aa5727, 0xb2fb7cb3, 0xe296e0cc,
    0x950b60bf, 0xaf0abd11, 0x030446b9, 0x9150e0e9, 0x34773349, 0xa1d2d40a, 0x537b6826, 0xf8f25e0a,
    0x7f7171f6, 0xbcc7dd55, 0xa981f965, 0x64b6972e, 0x8c3789c7, 0x1e733aa6, 0x80cced6a, 0x24ce7b5a,
    0x0c902c55, 0x05841662, 0xb0394716, 0xf43e5ef0, 0x094141fa, 0x6d4b3498, 0x3abafd3d, 0x38b20690,
    0x60c1296d, 0xe6239310, 0xf303a829, 0xf957ec5a, 0xfda32b02, 0x2b0afad6, 0x468bd613, 0x85caf091,
    0xb5789d4b, 0x53ab676f, 0x81549468, 0x69f087b0, 0x82532984, 0xc07c3c05, 0x73210243, 0x4c8824a3,
    0x87b61cae, 0x58bb24e5, 0x09d121e1, 0x5fa661ca, 0xc7c39cb2, 0x31d08fb8, 0x42bb59ca, 0xc264c2b0,
    0x5b18becc, 0x4bb07a22, 0xd56cda5e, 0x9ad91687, 0x69740e26, 0x11c81c0c, 0x4104f86e, 0xb799cb93,
    0xe35d41dc, 0xdd203593, 0xd6e8c2b8, 0xb9a2a367, 0xc91f30cf, 0x4cb2833b, 0x326c2b1f, 0x77df7a6a,
    0x3181ffd8, 0x6d46db84, 0x9cb50f47, 0x609675b0, 0x8fc5c039, 0x3f3b4090, 0xf5d95048, 0x7c3a962c,
};
constexpr std::array<uint32_t, 256> SEED2_TABLE = {
    0xa955aee5, 0xfb82fe41, 0xb8e72e32, 0x9f2a4543, 0x954e3204, 0x7d20f5ef, 0x1ad90faf, 0xec12d102,
    0x86eb4234, 0x30fcdf3a, 0xe5810e62, 0xa5168639, 0x1fa5466f, 0x5e11ea4f, 0x180a06c5, 0xd9af54b6,
    0x8414ec19, 0x28753b68, 0x120fa826, 0xce93d003, 0x63652610, 0xd883e152, 0x02733e48, 0x232b562f,
    0x7888cdbd, 0x2bcfec70, 0xd07e1e3d, 0x1ffce852, 0x2019101a, 0x6ffba51d, 0x33ea18ab, 0xc27dccfd,
    0x8462bb4c, 0xb9313f08, 0x83c95558, 0xfda6fd39, 0xc2287065, 0x72ca03ca, 0xb7c2c3d1, 0x866f7fd4,
    0x71e70c4f, 0xfa1397bf, 0xc0df9ba0, 0x4eb7447d, 0x2266f63f, 0x0da57d0b, 0x49ca1580, 0x0d355173,
    0x86038716, 0xb2534f3d, 0x3771cce8, 0x263bcb68, 0xe1ada3ec, 0x13f6b1ee, 0xc39fce51, 0x8f817995,
    0x4edeb0d0, 0x6c869b54, 0x6fb6b4ad, 0x20dd41af, 0x31636208, 0x5620490e, 0xacb15bcd, 0xc495e219,
    0xd3fdc5a2, 0x457dac71, 0xb7d69419, 0x0bb4c631, 0x138a3de0, 0x13a556fe, 0x4e9334a0, 0x54fdd24d,
    0x49579b17, 0xd3fd6608, 0xdcac77e5, 0x84be27d1, 0x1a221667, 0xec2c393e, 0xc515a177, 0x2374f3d7,
    0x5ea25e93, 0xa3382802, 0xb6aef049, 0xca934eb8, 0xfc5d69e5, 0xb0042a62, 0xd693b74a, 0x54d941a8,
    0x13fe60a1, 0xad599eb3, 0xe4af5b8f, 0x6488f321, 0xcf3d2df4, 0x004090cf, 0x5c041bb6, 0xd1b81a2c,
    0x5d7e40f3, 0x11a88967, 0x02141b84, 0x7f6fb3d6, 0x02ca5d19, 0x465bb5c5, 0x2ecb5c8b, 0xd8796487,
    0xd4490f20, 0x7fec6b99, 0x0a7039b8, 0x5ee998c9, 0x8c6c2661, 0xff30ba58, 0x02c35c40, 0xadbe98ee,
    0xc4e163f1, 0x9191584e, 0x59b89a1c, 0x3a62b2f2, 0xfb46b7cf, 0x1cf27b69, 0x9e50b909, 0xc10fb1ea,
    0x243f5305, 0x0b760967, 0x431d61b7, 0x14bf1272, 0x60212ae3, 0xeb76d3b9, 0xbabbee59, 0x2bd19c2d,
    0x0ff48519, 0xab74fd96, 0xafa90982, 0xc25a081d, 0xf550f583, 0x9f21d8ba, 0xcf97e9d5, 0x124df5c9,
    0x50171cf6, 0xd8a7476e, 0x5eb101a6, 0x9917aec7, 0x7f50da0f, 0xa6ccc0ce, 0x6d4421fe, 0x589d9035,
    0x19b78161, 0xc5078da5, 0xe7db66e2, 0xd570e6b3, 0x5c427e5b, 0x7e7c9a16, 0xf3fa9aea, 0xb9abeecf,
    0x8c9112a4, 0xc82fe5a4, 0x890f5161, 0x2cc6b5d8, 0x4e90c8ca, 0x653faba3, 0xac0c4d46, 0x13f6451e,
    0xf55d12d2, 0x3169aad2, 0xa8af653c, 0xe2c30cad, 0x2a1ad238, 0xf27eb96e, 0xbc0093ac, 0xdd884b35,
    0xf6bd9471, 0xe5b81416, 0xbe15df5a, 0x96bad7d0, 0x5d3a9dca, 0x943a3e0a, 0x7a75ed55, 0x68e4e0af,
    0x0795e949, 0x65bf5f13, 0x76e22e65, 0xb22f3376, 0xd31cb53d, 0xda4c605d, 0x7318df13, 0xa45decbb,
    0xe976e74a, 0x2709245b, 0xb10554a6, 0x1cc0ca8c, 0x008b3c51, 0xa5a38843, 0x64bca42a, 0x590432a8,
    0x0bfa99fc, 0x651232a7, 0x73506a7b, 0x293c2ed3, 0xbec34ff3, 0xdbba358e, 0x010c8067, 0xee2e17bc,
    0xcbe7f166, 0x099ea494, 0x9bf58706, 0xb432aed3, 0xb552fae6, 0x78b91b36, 0x52ebac56, 0x4d475542,
    0x1f873101, 0xad187960, 0x99295fd8, 0x31e78934, 0x80c46c5c, 0x5bc8c791, 0xfb425e9f, 0xf90283e8,
    0x7c7e2ab1, 0xaac54150, 0x28c0e31c, 0xf79007f1, 0x8643aadf, 0x55ccbbfd, 0xf34dfe2e, 0xe842d2d4,
    0x58619676, 0x7110d08f, 0x49ed6c3c, 0x4ca88430, 0xe2b6b88f, 0xe15985e6, 0x264b2381, 0x8dc34599,
    0x732fd790, 0x3cc6735c, 0xa66cfacc, 0xaf7f6a78, 0xa29064de, 0x378ef8c6, 0x8dc8115b, 0x3e4e2386,
    0x2bf9fcc9, 0xd12420f3, 0x41d06e8c, 0xb2631cb5, 0x61a8a192, 0x4c98e5bf, 0x70eb6243, 0xcf4a7dbf,
    0xe529dcba, 0xb78685f9, 0xa4554b17, 0x33578dbb, 0x9ed4aba8, 0x3e426b0e, 0x4c4a63a4, 0xb2e5061e,
};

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

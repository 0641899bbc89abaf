/*
 * Builds chunker parameter records and turns a record into the chunker it names. Each maker fills
 * in the fields of its own algorithm and leaves the rest at their defaults, so records made alike
 * compare equal. get_chunker picks the class by the algo string and passes the numbers on
 * unchecked; the fixed and failing chunkers enforce their limits in their constructors, so a bad
 * record can be built and copied but not used.
 */
#include "vesk/chunkers/factory.h"

#include <stdexcept>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

namespace vesk::chunkers {

ChunkerParams ChunkerParams::buzhash(int min_exp, int max_exp, int mask_bits, int window_size) {
    ChunkerParams p;
    p.algo = CH_BUZHASH;
    p.min_exp = min_exp;
    p.max_exp = max_exp;
    p.mask_bits = mask_bits;
    p.window_size = window_size;
    return p;
}

ChunkerParams ChunkerParams::buzhash64(int min_exp, int max_exp, int mask_bits, int window_size) {
    ChunkerParams p = buzhash(min_exp, max_exp, mask_bits, window_size);
    p.algo = CH_BUZHASH64;
    return p;
}

ChunkerParams ChunkerParams::fixed(uint64_t block_size, uint64_t header_size) {
    ChunkerParams p;
    p.algo = CH_FIXED;
    p.block_size = block_size;
    p.header_size = header_size;
    return p;
}

ChunkerParams ChunkerParams::fail(uint64_t block_size, std::string map) {
    ChunkerParams p;
    p.algo = CH_FAIL;
    p.block_size = block_size;
    p.fail_map = std::move(map);
    return p;
}

// These constants hold strings and are initialised at program start. A static initialiser in
// another source file may run before them and must not read them.
const ChunkerParams CHUNKER_PARAMS = ChunkerParams::buzhash(CHUNK_MIN_EXP, CHUNK_MAX_EXP, HASH_MASK_BITS, HASH_WINDOW_SIZE);
const ChunkerParams CHUNKER64_PARAMS =
    ChunkerParams::buzhash64(CHUNK_MIN_EXP, CHUNK_MAX_EXP, HASH_MASK_BITS, HASH_WINDOW_SIZE);
const ChunkerParams ITEMS_CHUNKER_PARAMS = ChunkerParams::buzhash(15, 19, 17, HASH_WINDOW_SIZE);

std::unique_ptr<ChunkerBase> get_chunker(const ChunkerParams& p, const std::optional<ChunkerSecrets>& secrets,
                                         bool sparse) {
    if (p.algo == CH_BUZHASH) {
        int32_t seed = secrets ? secrets->chunk_seed : 0;
        return std::make_unique<Chunker>(seed, p.min_exp, p.max_exp, p.mask_bits, p.window_size, sparse);
    }
    if (p.algo == CH_BUZHASH64) {
        Key32 key = secrets ? secrets->buzhash64_key : Key32{};
        return std::make_unique<ChunkerBuzHash64>(key, p.min_exp, p.max_exp, p.mask_bits, p.window_size, sparse);
    }
    if (p.algo == CH_FIXED) return std::make_unique<ChunkerFixed>(p.block_size, p.header_size, sparse);
    if (p.algo == CH_FAIL) return std::make_unique<ChunkerFailing>(p.block_size, p.fail_map);
    // No algorithm is assumed as a fallback, so a new one needs its own branch above or its
    // records end here.
    throw ValueError(percent_format("unsupported chunker algo %r", {FmtArg(p.algo)}));
}

}  // namespace vesk::chunkers

// Chunker parameters and the factory that makes a chunker from them.
//
// Chunker parameters are a tuple whose first element names the algorithm:
//   ("buzhash", min_exp, max_exp, mask_bits, window_size)
//   ("buzhash64", min_exp, max_exp, mask_bits, window_size)
//   ("fixed", block_size, header_size)
//   ("fail", block_size, map)
// Parsing the command-line text and its range checks belong to the argument
// types; here they are a plain record.
#pragma once

#include <string.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vesk/chunkers/buzhash.h"
#include "vesk/chunkers/buzhash64.h"
#include "vesk/chunkers/failing.h"
#include "vesk/chunkers/fixed.h"
#include "vesk/chunkers/reader.h"

namespace vesk::chunkers {

struct ChunkerParams {
    std::string algo;  // CH_BUZHASH, CH_BUZHASH64, CH_FIXED or CH_FAIL
    // buzhash and buzhash64
    int min_exp = 0, max_exp = 0, mask_bits = 0, window_size = 0;
    // fixed (block_size, header_size) and fail (block_size, fail_map)
    uint64_t block_size = 0, header_size = 0;
    std::string fail_map;

    static ChunkerParams buzhash(int min_exp, int max_exp, int mask_bits, int window_size);
    static ChunkerParams buzhash64(int min_exp, int max_exp, int mask_bits, int window_size);
    static ChunkerParams fixed(uint64_t block_size, uint64_t header_size = 0);
    static ChunkerParams fail(uint64_t block_size, std::string map);

    bool operator==(const ChunkerParams&) const = default;
};

// The default for file content, its 64-bit twin, and the parameters of
// item-metadata streams.
extern const ChunkerParams CHUNKER_PARAMS;    // ("buzhash", 19, 23, 21, 4095)
extern const ChunkerParams CHUNKER64_PARAMS;  // ("buzhash64", 19, 23, 21, 4095)
extern const ChunkerParams ITEMS_CHUNKER_PARAMS;  // ("buzhash", 15, 19, 17, 4095)

// What the content-defined chunkers take from the repository key: its chunk
// seed, and the buzhash64 key, which is the key's
// derive_key(salt = "", domain = BUZHASH64_KEY_DOMAIN, size = 32, from_id_key = true).
struct ChunkerSecrets {
    int32_t chunk_seed = 0;
    Key32 buzhash64_key{};
    // Derived from the id key: no copy is left behind in freed memory.
    ~ChunkerSecrets() { explicit_bzero(buzhash64_key.data(), buzhash64_key.size()); }
};

// The secrets of a repository key (any type with chunk_seed() and
// derive_key(salt, domain, size, from_id_key) returning 32 bytes).
template <class KeyT>
ChunkerSecrets chunker_secrets_of(const KeyT& key) {
    ChunkerSecrets s;
    s.chunk_seed = key.chunk_seed();
    const auto k = key.derive_key("", BUZHASH64_KEY_DOMAIN, 32, true);
    const std::string_view v = k.view();
    for (size_t i = 0; i < s.buzhash64_key.size() && i < v.size(); ++i) s.buzhash64_key[i] = static_cast<uint8_t>(v[i]);
    return s;
}

// Makes the chunker the parameters name. Without secrets (no key), the seed
// is 0 and the buzhash64 key is 32 zero bytes. The sparse flag is not given to
// the failing chunker. An unknown algorithm raises ValueError
// "unsupported chunker algo 'NAME'"; parameters a chunker refuses raise
// ValueError.
std::unique_ptr<ChunkerBase> get_chunker(const ChunkerParams& params,
                                         const std::optional<ChunkerSecrets>& secrets = std::nullopt,
                                         bool sparse = false);

}  // namespace vesk::chunkers

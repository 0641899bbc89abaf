// Random bytes from the system's source (the kernel's getrandom), for keys,
// salts, nonces, ids, padding and hash seeds alike.
//
// There is no fallback: a generator that is weaker or seeded from guessable
// values would turn a failed source into keys that look fine and are not. When
// the source fails, the caller gets an OSError and nothing is returned.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

// n random bytes; OSError(errno, "getrandom") when the source fails.
std::string random_bytes(size_t n);
// Fills out[0, n) with random bytes; OSError as above.
void random_bytes(void* out, size_t n);
// A random 64-bit value (seeds, padding lengths); OSError as above.
uint64_t random_u64();

namespace detail {
// The loop of random_bytes over a source with getrandom's contract (short
// counts, EINTR), so that tests can make the source fail.
using RandomSource = ssize_t (*)(void* buf, size_t n, unsigned flags);
void random_bytes_from(RandomSource source, void* out, size_t n);
}  // namespace detail

}  // namespace vesk

/*
 * Fills buffers from the kernel's getrandom. The public functions all end in one loop,
 * random_bytes_from, which takes the source as a parameter and either fills the whole buffer or
 * throws.
 */
#include "vesk/helpers/random.h"

#include <sys/random.h>

#include <cerrno>

#include "vesk/helpers/errors.h"

namespace vesk {

namespace detail {

void random_bytes_from(RandomSource source, void* out, size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ssize_t got = source(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "getrandom");
        }
        // A source that gives nothing would never fill the buffer.
        if (got == 0) throw_os_error(EIO, "getrandom");
        // A short count is normal: after 10 of 32 bytes, p moves up by 10 and 22 are still asked
        // for.
        p += got;
        n -= static_cast<size_t>(got);
    }
}

}  // namespace detail

void random_bytes(void* out, size_t n) { detail::random_bytes_from(::getrandom, out, n); }

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    random_bytes(out.data(), n);
    return out;
}

uint64_t random_u64() {
    uint64_t v = 0;
    random_bytes(&v, sizeof v);
    return v;
}

}  // namespace vesk

/*
 * Writes a whole buffer to a descriptor by looping over short writes, going on after signals and
 * raising OSError for other failures.
 */
#include "vesk/helpers/fdio.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "vesk/helpers/errors.h"

namespace vesk {

void write_all(int fd, std::string_view data, const WriteAllOptions& opts) {
    size_t done = 0;
    // Its destructor stores the count on each way out, so the caller learns it also when on_signal
    // or throw_os_error throws.
    struct Report {
        size_t& done;
        size_t* out;
        ~Report() {
            if (out) *out = done;
        }
    } report{done, opts.written};
    while (done < data.size()) {
        ssize_t n = opts.offset < 0 ? ::write(fd, data.data() + done, data.size() - done)
                                    : ::pwrite(fd, data.data() + done, data.size() - done,
                                               static_cast<off_t>(opts.offset + static_cast<int64_t>(done)));
        if (n < 0) {
            // Copied at once, because later calls may change errno.
            const int err = errno;
            if (err == EINTR) {
                if (opts.on_signal) opts.on_signal();
                continue;
            }
            throw_os_error(err, std::string(opts.name));
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace vesk

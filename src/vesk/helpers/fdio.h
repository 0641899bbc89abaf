// Writing a whole buffer to a file descriptor.
//
// write(2) may write less than asked, or be interrupted by a signal before it
// wrote anything; every write of the program goes through write_all() so that
// neither is mistaken for success and no error is lost. EPIPE is an error like
// any other: a caller that must carry on when its reader went away (standard
// output piped into a pager that quit) catches OSError and looks at errno_().
//
//     write_all(fd, data, {.name = path});                          // OSError naming path
//     write_all(1, text, {.name = "<stdout>", .on_signal = check_signals});
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk {

struct WriteAllOptions {
    // The file name the OSError carries (none when empty).
    std::string_view name = {};
    // Runs when a signal interrupted a write; it may throw to give up (as
    // check_signals does), else the write goes on.
    void (*on_signal)() = nullptr;
    // Set to the number of bytes written, also when the write fails part way.
    size_t* written = nullptr;
    // Where in the file the data goes (pwrite: the file offset stays where
    // it is, so several threads may write parts of one file at once); -1:
    // at the file offset, which moves past the data.
    int64_t offset = -1;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR; any other
// failure raises OSError(errno, name).
void write_all(int fd, std::string_view data, const WriteAllOptions& opts = {});

}  // namespace vesk

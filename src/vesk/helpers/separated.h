// A splitter of separator-delimited input (paths from a file or a pipe).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace vesk {

// The parts of a stream between separators (default a line break), read
// read_size bytes at a time: parts are not trimmed, empty parts between two
// separators are returned, a final part only when it is not empty.
class SeparatedReader {
public:
    // Reads up to n bytes into buf; 0 at the end.
    using ReadFn = std::function<size_t(char* buf, size_t n)>;
    // An empty separator is ValueError.
    SeparatedReader(ReadFn read, std::string sep = "\n", size_t read_size = 4096);
    std::optional<std::string> next();

private:
    ReadFn read_;
    std::string sep_;
    size_t read_size_;
    std::string buf_;
    size_t scanned_ = 0;  // bytes of buf_ known to hold no separator start
    bool eof_ = false;
};
// The same over a descriptor (read errors are OSError; signals are checked).
SeparatedReader iter_separated(int fd, std::string sep = "\n", size_t read_size = 4096);

}  // namespace vesk

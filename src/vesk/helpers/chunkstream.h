// A file-like reader over a sequence of content chunks, and the fetcher that
// yields the chunks of a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct ChunkListEntry;

// A pull sequence of chunk contents; a returned span stays valid until the
// next call of next(). Nothing: the sequence has ended.
class ChunkIterator {
public:
    virtual ~ChunkIterator() = default;
    virtual std::optional<std::span<const uint8_t>> next() = 0;
};

// A read-only file view over a chunk sequence. Reads return the bytes asked
// for, fewer only at the end (nothing once the sequence has ended). The
// callback sees every piece taken, and one empty piece when the end is
// reached, so that callers can count progress.
class ChunkIteratorFileWrapper {
public:
    using ReadCallback = std::function<void(std::span<const uint8_t>)>;
    explicit ChunkIteratorFileWrapper(std::unique_ptr<ChunkIterator> chunks, ReadCallback read_callback = {});

    // Fills buf with up to n bytes and returns how many; n == 0 reads nothing.
    size_t readinto(uint8_t* buf, size_t n);
    std::string read(size_t n);
    bool exhausted() const { return exhausted_; }

private:
    std::unique_ptr<ChunkIterator> chunks_;
    ReadCallback callback_;
    std::span<const uint8_t> cur_;
    size_t pos_ = 0;
    bool exhausted_ = false;
};

// Fetches the contents of chunks as stored objects of type ro_type ("F" for
// file content), in order: the archive's chunk fetcher.
using ChunkFetcher = std::function<std::unique_ptr<ChunkIterator>(const std::vector<ChunkListEntry>& chunks,
                                                                  std::string_view ro_type)>;

}  // namespace vesk

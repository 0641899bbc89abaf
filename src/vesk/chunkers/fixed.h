// The fixed-size chunker: an optional header block, then blocks of a fixed
// size within each range of the file map; holes of sparse files are passed
// over without reading.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vesk/chunkers/reader.h"

namespace vesk::chunkers {

class ChunkerFixed : public ChunkerBase {
public:
    // The file reader's read size.
    static constexpr size_t reader_block_size = 1048576;

    // Throws ValueError unless 1 <= block_size <= MAX_DATA_SIZE and
    // header_size <= MAX_DATA_SIZE.
    explicit ChunkerFixed(uint64_t block_size, uint64_t header_size = 0, bool sparse = false);

    std::unique_ptr<ChunkSequence> chunkify(InputStream* fd, int fh = -1) override;
    // With a file map, only the listed ranges give chunks; blocks start at the
    // header's end and then every block_size bytes within each range (the last
    // block of a range may be shorter).
    std::unique_ptr<ChunkSequence> chunkify(InputStream* fd, int fh, std::optional<FileMap> fmap);

    const size_t block_size;
    const size_t header_size;
    const bool sparse;

private:
    class Sequence;
    std::vector<uint8_t> buffer_;
};

}  // namespace vesk::chunkers

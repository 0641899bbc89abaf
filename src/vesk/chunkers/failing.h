// A fixed-size chunker that injects read errors by a map, for testing how
// callers handle I/O errors: map character "R" is a successful block read,
// "E" an I/O error; the block counter runs across every input the chunker
// cuts, and past the map's end its last character applies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/chunkers/reader.h"

namespace vesk::chunkers {

class ChunkerFailing : public ChunkerBase {
public:
    // The map is upper-cased; a character other than R and E, or an empty
    // map, raises ValueError ("unsupported map character"). Throws ValueError
    // unless 1 <= block_size <= MAX_DATA_SIZE.
    ChunkerFailing(uint64_t block_size, std::string_view map);

    // Blocks of block_size bytes (the last may be shorter); an "E" block
    // raises OSError EIO "simulated I/O error" with the stream's name.
    std::unique_ptr<ChunkSequence> chunkify(InputStream* fd, int fh = -1) override;

    const size_t block_size;
    const std::string map;
    // Blocks read so far, over all inputs.
    uint64_t count = 0;

private:
    class Sequence;
    std::vector<uint8_t> buffer_;
};

}  // namespace vesk::chunkers

/*
 * Cuts an input into an optional header and fixed-size blocks by asking a FileReader for one piece
 * at a time. The reader stops each piece at the end of a range, which is why blocks start afresh
 * in every range. Sequences lend the chunker's buffer to their reader and add time and byte counts
 * to the chunker, so the chunker must outlive them.
 */
#include "vesk/chunkers/fixed.h"

#include <stdexcept>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

namespace vesk::chunkers {

class ChunkerFixed::Sequence final : public ChunkSequence {
public:
    Sequence(ChunkerFixed* c, uint64_t generation, InputStream* fd, int fh, std::optional<FileMap> fmap)
        : c_(c), gen_(generation), reader_(fd, fh, reader_block_size, c->sparse, std::move(fmap), &c->buffer_) {
        header_pending_ = c_->header_size > 0;
    }

    // Adds what next() could not: when a read throws, the bytes read before the error have not
    // been counted yet.
    ~Sequence() override { c_->bytes_read += reader_.bytes_read() - counted_; }

    std::optional<Chunk> next() override {
        if (!c_->is_current(gen_))
            throw ProgrammingError("chunk sequence used after its chunker started another input");
        for (;;) {
            if (done_) return std::nullopt;
            size_t n = c_->block_size;
            // The header is asked for once. With header_size 10, block_size 4 and 17 bytes of data
            // the sizes are 10, 4 and 3; if the first range holds 6 bytes, the header is those 6
            // and blocks begin with the next range.
            bool header = header_pending_;
            if (header) {
                n = c_->header_size;
                header_pending_ = false;
            }
            const int64_t t0 = current_clock().monotonic_ns();
            Chunk ch = reader_.read(n);
            c_->chunking_time += static_cast<double>(current_clock().monotonic_ns() - t0) / 1e9;
            c_->bytes_read += reader_.bytes_read() - counted_;
            counted_ = reader_.bytes_read();
            // The size decides, not the data view, which is empty for holes and zero blocks.
            if (ch.size > 0) return ch;
            // A header that came out empty is not yielded; an empty block ends the input.
            if (!header) done_ = true;
        }
    }

private:
    ChunkerFixed* c_;
    uint64_t gen_;
    FileReader reader_;
    uint64_t counted_ = 0;
    bool header_pending_ = false;
    bool done_ = false;
};

ChunkerFixed::ChunkerFixed(uint64_t block_size_, uint64_t header_size_, bool sparse_)
    : block_size(static_cast<size_t>(block_size_)), header_size(static_cast<size_t>(header_size_)), sparse(sparse_) {
    if (block_size_ < 1 || block_size_ > MAX_DATA_SIZE || header_size_ > MAX_DATA_SIZE)
        throw ValueError("fixed chunker: block_size must be 1 to MAX_DATA_SIZE and header_size at most MAX_DATA_SIZE");
}

std::unique_ptr<ChunkSequence> ChunkerFixed::chunkify(InputStream* fd, int fh) {
    return chunkify(fd, fh, std::nullopt);
}

std::unique_ptr<ChunkSequence> ChunkerFixed::chunkify(InputStream* fd, int fh, std::optional<FileMap> fmap) {
    uint64_t gen = begin_input();
    return std::make_unique<Sequence>(this, gen, fd, fh, std::move(fmap));
}

}  // namespace vesk::chunkers

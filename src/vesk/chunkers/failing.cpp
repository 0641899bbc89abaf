/*
 * Cuts an input into equal blocks and, as the map directs, throws an I/O error in place of a
 * block. Each sequence fills the chunker's shared buffer and then looks up the map by the
 * chunker's running block count, so the position in the map carries over from one input to the
 * next. The block is read before the map is consulted: an "E" block is consumed, and a further
 * next() goes on behind it.
 */
#include "vesk/chunkers/failing.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"

namespace vesk::chunkers {

namespace {

// Rejecting an empty map here is what makes map.back() in next() valid.
std::string upper_map(std::string_view map) {
    std::string m;
    for (char c : map) m.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (m.empty()) throw ValueError("unsupported map character");
    for (char c : m)
        if (c != 'R' && c != 'E') throw ValueError("unsupported map character");
    return m;
}

}  // namespace

class ChunkerFailing::Sequence final : public ChunkSequence {
public:
    Sequence(ChunkerFailing* c, uint64_t generation, InputStream* fd, int fh) : c_(c), gen_(generation), fd_(fd), fh_(fh) {
        if (fh_ < 0 && fd_ == nullptr) throw ValueError("chunkify: no input given");
        c_->buffer_.resize(c_->block_size);
    }

    std::optional<Chunk> next() override {
        if (!c_->is_current(gen_))
            throw ProgrammingError("chunk sequence used after its chunker started another input");
        if (done_) return std::nullopt;
        uint8_t* buf = c_->buffer_.data();
        size_t got = 0;
        // Streams may deliver less than asked for, so reading goes on until the block is full or a
        // read returns 0.
        while (got < c_->block_size) {
            size_t r = read_some(buf + got, c_->block_size - got);
            if (r == 0) break;
            got += r;
        }
        // A short block is the last one. An input of 8 bytes in blocks of 4 gives no short block:
        // the third call reads 0 bytes and ends without using up a map character.
        if (got < c_->block_size) done_ = true;
        if (got == 0) return std::nullopt;
        const std::string& map = c_->map;
        // With map "RE", block 0 is returned and block 1 fails; block 2 and later lie past the map
        // and repeat its last character, so they fail too.
        char behaviour = c_->count < map.size() ? map[c_->count] : map.back();
        ++c_->count;
        if (behaviour == 'E') {
            std::string name = fd_ && fh_ < 0 ? fd_->name().value_or("") : "";
            throw OSError(EIO, "simulated I/O error", name, "");
        }
        return Chunk{std::span<const uint8_t>(buf, got), got, CH_DATA};
    }

private:
    size_t read_some(uint8_t* dst, size_t n) {
        if (fh_ < 0) {
            size_t r = fd_->read(dst, n);
            c_->bytes_read += r;
            return r;
        }
        for (;;) {
            ssize_t r = ::read(fh_, dst, n);
            if (r >= 0) {
                c_->bytes_read += static_cast<uint64_t>(r);
                return static_cast<size_t>(r);
            }
            if (errno == EINTR) {
                check_signals();
                continue;
            }
            throw_os_error(errno, "");
        }
    }

    ChunkerFailing* c_;
    uint64_t gen_;
    InputStream* fd_;
    int fh_;
    bool done_ = false;
};

ChunkerFailing::ChunkerFailing(uint64_t block_size_, std::string_view map_)
    : block_size(static_cast<size_t>(block_size_)), map(upper_map(map_)) {
    // The 64-bit argument is tested, not the member, which may have been narrowed to size_t.
    if (block_size_ < 1 || block_size_ > MAX_DATA_SIZE)
        throw ValueError("failing chunker: block_size must be 1 to MAX_DATA_SIZE");
}

std::unique_ptr<ChunkSequence> ChunkerFailing::chunkify(InputStream* fd, int fh) {
    uint64_t gen = begin_input();
    return std::make_unique<Sequence>(this, gen, fd, fh);
}

}  // namespace vesk::chunkers

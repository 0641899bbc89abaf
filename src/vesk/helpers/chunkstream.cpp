/*
 * Turns a pull sequence of chunks into reads of any size. readinto copies out of the current span
 * and pulls the next chunk only when that one is used up; read collects a string through it in
 * steps of at most 1 MiB. Both share the position and the end flag, so mixed calls continue where
 * the last one stopped.
 */
#include "vesk/helpers/chunkstream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vesk {

ChunkIteratorFileWrapper::ChunkIteratorFileWrapper(std::unique_ptr<ChunkIterator> chunks, ReadCallback read_callback)
    : chunks_(std::move(chunks)), callback_(std::move(read_callback)) {}

size_t ChunkIteratorFileWrapper::readinto(uint8_t* buf, size_t n) {
    size_t done = 0;
    while (done < n && !exhausted_) {
        if (pos_ >= cur_.size()) {
            auto next = chunks_ ? chunks_->next() : std::nullopt;
            if (!next) {
                exhausted_ = true;
                cur_ = {};
                pos_ = 0;
                if (callback_) callback_({});
                break;
            }
            // The old span may go invalid with the next() call above, which is why it must be
            // fully consumed first.
            cur_ = *next;
            pos_ = 0;
        }
        size_t take = std::min(n - done, cur_.size() - pos_);
        auto piece = cur_.subspan(pos_, take);
        if (callback_) callback_(piece);
        // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
        if (take) std::memcpy(buf + done, piece.data(), take);
        pos_ += take;
        done += take;
    }
    return done;
}

std::string ChunkIteratorFileWrapper::read(size_t n) {
    std::string out;
    if (n == 0) return out;
    // grow as data arrives rather than trusting n for one allocation
    constexpr size_t kStep = 1 << 20;
    size_t done = 0;
    while (done < n && !exhausted_) {
        size_t want = std::min(n - done, kStep);
        out.resize(done + want);
        size_t got = readinto(reinterpret_cast<uint8_t*>(out.data()) + done, want);
        done += got;
    }
    out.resize(done);
    return out;
}

}  // namespace vesk

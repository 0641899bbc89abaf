#include "vesk/item_stream_writer.h"

#include <optional>
#include <stdexcept>

#include "vesk/constants.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"

namespace vesk {

static auto item_stream_writer_logger = create_logger("vesk.archive");

ChunkBuffer::ChunkBuffer(const KeyBase& key, const chunkers::ChunkerParams& chunker_params)
    : key_(&key), packer_(BUFFER_SIZE + 64 * 1024) {
    chunker_ = chunkers::get_chunker(chunker_params, chunkers::chunker_secrets_of(key));
}

ChunkBuffer::~ChunkBuffer() = default;

void ChunkBuffer::add(const Item& item) {
    item.pack(packer_);
    if (is_full()) flush();
}

void ChunkBuffer::add_packed(std::string_view packed_item) {
    packer_.pack_raw(packed_item);
    if (is_full()) flush();
}

void ChunkBuffer::flush(bool flush) {
    std::string& buf = packer_.buffer();
    if (buf.empty()) return;
    chunkers::MemoryInput input{std::string_view(buf)};
    auto seq = chunker_->chunkify(&input);
    // Chunks are taken by offset into the buffer, which stays unchanged until
    // the cut is done: a data chunk's bytes are those bytes, and a chunk of
    // zeros (allocated or hole) stands for zero bytes that are there as well.
    struct Piece {
        size_t offset, size;
    };
    std::optional<Piece> pending;
    size_t offset = 0, count = 0;
    auto store = [&](const Piece& p) { chunks.push_back(write_chunk(std::string_view(buf).substr(p.offset, p.size))); };
    while (auto c = seq->next()) {
        if (c->allocation != CH_DATA && c->allocation != CH_ALLOC && c->allocation != CH_HOLE)
            throw ProgrammingError(percent_format("chunk allocation has unsupported value of %r", FmtArgs{FmtArg(c->allocation)}));
        if (pending) store(*pending);
        pending = Piece{offset, c->size};
        offset += c->size;
        ++count;
    }
    if (!pending) {
        buf.clear();
        return;
    }
    if (flush || count == 1) {
        store(*pending);
        buf.clear();
    } else {
        // The last piece is cut again together with the items after it.
        buf.erase(0, pending->offset);
    }
}

CacheChunkBuffer::CacheChunkBuffer(ChunkStore& cache, const KeyBase& key, Statistics& stats,
                                   const chunkers::ChunkerParams& chunker_params)
    : ChunkBuffer(key, chunker_params), cache_(cache), stats_(stats) {}

ChunkId CacheChunkBuffer::write_chunk(std::string_view chunk) {
    ChunkId id;
    key().id_hash(chunk, id.data());
    cache_.add_chunk(id, ObjectMeta{}, chunk, stats_, /*wait=*/false, ROBJ_ARCHIVE_STREAM);
    item_stream_writer_logger.debug("writing item metadata stream chunk %s", id_hex(id));
    // Collect what has come back so far; a failed earlier store raises here.
    while (cache_.repository().async_response(/*wait=*/false)) {
    }
    return id;
}

}  // namespace vesk

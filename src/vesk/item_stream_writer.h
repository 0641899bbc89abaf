// The writer of an archive's item stream ("S" objects): the packed maps of
// all items, in the order they were added, cut by the items chunker; an item
// may span a chunk boundary.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "vesk/archive_stats.h"
#include "vesk/chunk_store.h"
#include "vesk/chunkers/factory.h"
#include "vesk/crypto/key.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/item.h"

namespace vesk {

// Collects packed items and cuts them into item-stream chunks with the items
// chunker (keyed by the key's chunk seed). `write_chunk` stores one chunk
// and returns its id; `chunks` lists the ids written so far, in order.
class ChunkBuffer {
public:
    // Flush once more than this many bytes of packed items are buffered.
    static constexpr size_t BUFFER_SIZE = 8 * 1024 * 1024;

    explicit ChunkBuffer(const KeyBase& key,
                         const chunkers::ChunkerParams& chunker_params = chunkers::ITEMS_CHUNKER_PARAMS);
    virtual ~ChunkBuffer();
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;

    // Packs the item into the buffer; flushes when it is full.
    void add(const Item& item);
    // The same for an item already packed (kept byte for byte).
    void add_packed(std::string_view packed_item);
    // Cuts the buffer and stores its chunks. Without `flush` the last chunk
    // stays buffered (it is cut again with what comes after it) unless the cut
    // gave a single chunk.
    void flush(bool flush = false);
    bool is_full() const { return packer_.size() > BUFFER_SIZE; }
    // Bytes of packed items waiting in the buffer.
    size_t buffered() const { return packer_.size(); }

    std::vector<ChunkId> chunks;

protected:
    virtual ChunkId write_chunk(std::string_view chunk) = 0;
    const KeyBase& key() const { return *key_; }

private:
    const KeyBase* key_;
    msgpack::Packer packer_;
    std::unique_ptr<chunkers::ChunkerBase> chunker_;
};

// The item-stream writer of a new archive: each chunk goes through the chunk
// store as type "S" without waiting for the repository, and finished replies
// are collected as it goes (raising an earlier failed store).
class CacheChunkBuffer : public ChunkBuffer {
public:
    CacheChunkBuffer(ChunkStore& cache, const KeyBase& key, Statistics& stats,
                     const chunkers::ChunkerParams& chunker_params = chunkers::ITEMS_CHUNKER_PARAMS);

protected:
    ChunkId write_chunk(std::string_view chunk) override;

private:
    ChunkStore& cache_;
    Statistics& stats_;
};

}  // namespace vesk

// Hash tables from fixed-size byte keys to fixed-size values, the engine of
// the chunk index.
//
// Records (key and value) live in blocks that never move, so a record's slot
// number (and its address) stays valid while the table is in memory and the
// record is not erased; growth only adds blocks and rebuilds the bucket
// array. The first blocks are small and double in size up to 65536 records,
// every later one holds 65536: a table with few entries holds little memory,
// a large one wastes at most one block. Buckets are open addressing with linear probing over (slot, tag) pairs, the tag
// being 32 bits of a per-process seeded hash of the key, so a lookup reads a
// record only when the tag matches. Erasing shifts the following buckets back
// (no tombstones). Freed slots are reused.
//
// The serialised form is deterministic: records sorted by key, so equal
// content gives equal bytes whatever the insertion order, and the seed does
// not show. Reading validates everything (it is meant for input that came from
// outside): header, exact length, strictly ascending keys, checksum.
//
// Not thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vesk/helpers/errors.h"

namespace vesk {

// A serialised table that is malformed, of another format, or does not fit.
struct HashTableFormatError : InternalError {
    using InternalError::InternalError;
};

class HashTable {
public:
    static constexpr uint32_t NO_SLOT = UINT32_MAX;
    // Slots are 32-bit; the bucket array stays within 2^32 buckets.
    static constexpr size_t MAX_ENTRIES = size_t{3} << 30;

    // Key and value sizes in bytes (key 1 to 256, value 0 to 256).
    HashTable(size_t key_size, size_t value_size, size_t capacity = 0);
    ~HashTable();
    HashTable(HashTable&&) noexcept;
    HashTable& operator=(HashTable&&) noexcept;
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;

    size_t key_size() const { return key_size_; }
    size_t value_size() const { return value_size_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // The slot of a key, or NO_SLOT.
    uint32_t find(const uint8_t* key) const;
    bool contains(const uint8_t* key) const { return find(key) != NO_SLOT; }
    // Inserts the key with the value (value_size bytes; null: zeros), or
    // replaces the value of a present key. Returns the slot and whether the
    // key was new. std::length_error beyond MAX_ENTRIES.
    std::pair<uint32_t, bool> insert(const uint8_t* key, const uint8_t* value);
    // Removes a key; false when it was not present. Its slot becomes free.
    bool erase(const uint8_t* key);
    // Removes everything and gives the memory back.
    void clear();
    // Prepares for n entries without growing on the way.
    void reserve(size_t n);

    // Records by slot. A slot is in use from its insertion to its erasure;
    // slots are below slot_end().
    bool in_use(uint32_t slot) const;
    uint32_t slot_end() const { return next_slot_; }
    const uint8_t* key_at(uint32_t slot) const { return record(slot); }
    const uint8_t* value_at(uint32_t slot) const { return record(slot) + key_size_; }
    uint8_t* value_at(uint32_t slot) { return record(slot) + key_size_; }

    // Bytes held by the table (records, buckets, bookkeeping).
    size_t memory_usage() const;
    size_t bucket_count() const { return bucket_mask_ + 1; }

    // Serialisation. The sink receives the bytes in pieces. `filter`, when
    // given, selects the slots written; with `zero_values`, values are
    // written as zeros.
    using Sink = std::function<void(const uint8_t* data, size_t n)>;
    void write(const Sink& sink, const std::function<bool(uint32_t slot)>& filter = {},
               bool zero_values = false) const;
    std::string write_string(const std::function<bool(uint32_t slot)>& filter = {}, bool zero_values = false) const;
    // Checks a serialisation of records of these sizes; throws
    // HashTableFormatError naming what is wrong. Returns the record count.
    static size_t validate(std::span<const uint8_t> data, size_t key_size, size_t value_size);
    // Visits the records of a serialisation that validate() accepted.
    static void for_each_record(std::span<const uint8_t> data, size_t key_size, size_t value_size,
                                const std::function<void(const uint8_t* key, const uint8_t* value)>& fn);
    // A table read from a serialisation (validated first).
    static HashTable read(std::span<const uint8_t> data, size_t key_size, size_t value_size);

    // The size of a serialisation of n records.
    static size_t serialized_size(size_t n, size_t key_size, size_t value_size);

private:
    struct Bucket {
        uint32_t slot1;  // slot + 1; 0: empty
        uint32_t tag;    // the key hash's high 32 bits; the home bucket is tag & mask
    };
    // Block 0 holds the slots below FIRST_BLOCK_RECORDS; block b from 1 to
    // SMALL_BLOCKS - 1 the slots from 2^(FIRST_BLOCK_BITS + b - 1) up to
    // twice that; the blocks after them BLOCK_RECORDS slots each.
    static constexpr unsigned BLOCK_BITS = 16;
    static constexpr uint32_t BLOCK_RECORDS = 1u << BLOCK_BITS;
    static constexpr unsigned FIRST_BLOCK_BITS = 6;
    static constexpr uint32_t FIRST_BLOCK_RECORDS = 1u << FIRST_BLOCK_BITS;
    static constexpr size_t SMALL_BLOCKS = BLOCK_BITS - FIRST_BLOCK_BITS + 1;

    // The block of a slot and the slot's place in it.
    static std::pair<size_t, uint32_t> block_of(uint32_t slot) {
        if (slot >= BLOCK_RECORDS) [[likely]]
            return {(slot >> BLOCK_BITS) + (SMALL_BLOCKS - 1), slot & (BLOCK_RECORDS - 1)};
        const unsigned b = static_cast<unsigned>(std::bit_width(slot >> FIRST_BLOCK_BITS));
        return {b, b ? slot - ((FIRST_BLOCK_RECORDS << b) >> 1) : slot};
    }
    static size_t block_records(size_t block) {
        if (block >= SMALL_BLOCKS) return BLOCK_RECORDS;
        return block ? size_t{FIRST_BLOCK_RECORDS} << (block - 1) : FIRST_BLOCK_RECORDS;
    }

    uint32_t hash_tag(const uint8_t* key) const;
    uint8_t* record(uint32_t slot) const {
        const auto [block, at] = block_of(slot);
        return blocks_[block].get() + size_t{at} * record_size_;
    }
    // The bucket holding the key, or the empty bucket where it would go.
    size_t probe(const uint8_t* key, uint32_t tag, bool& found) const;
    void grow_to(size_t buckets);
    uint32_t allocate_slot();
    void set_used(uint32_t slot, bool used);

    size_t key_size_, value_size_, record_size_;
    uint64_t seed_;
    size_t count_ = 0;
    uint32_t next_slot_ = 0;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    std::vector<uint32_t> free_slots_;
    std::vector<uint64_t> used_;  // one bit per slot
    std::unique_ptr<Bucket[]> buckets_;
    size_t bucket_mask_ = 0;
    size_t grow_at_ = 0;
};

// A hash table whose values are records of type V, which packs itself into
// V::packed_size bytes in a fixed byte order:
//   static constexpr size_t packed_size;
//   static void pack(const V&, uint8_t* out);
//   static V unpack(const uint8_t* in);
template <class V>
class HashTableNT {
public:
    explicit HashTableNT(size_t key_size, size_t capacity = 0) : t_(key_size, V::packed_size, capacity) {}
    explicit HashTableNT(HashTable table) : t_(std::move(table)) {
        if (t_.value_size() != V::packed_size) throw std::invalid_argument("HashTableNT: value size mismatch");
    }

    size_t size() const { return t_.size(); }
    uint32_t find(const uint8_t* key) const { return t_.find(key); }
    bool contains(const uint8_t* key) const { return t_.contains(key); }
    std::optional<V> get(const uint8_t* key) const {
        uint32_t s = t_.find(key);
        if (s == HashTable::NO_SLOT) return std::nullopt;
        return V::unpack(t_.value_at(s));
    }
    std::pair<uint32_t, bool> set(const uint8_t* key, const V& v) {
        uint8_t packed[V::packed_size];
        V::pack(v, packed);
        return t_.insert(key, packed);
    }
    V value_at(uint32_t slot) const { return V::unpack(t_.value_at(slot)); }
    void set_at(uint32_t slot, const V& v) { V::pack(v, t_.value_at(slot)); }
    bool erase(const uint8_t* key) { return t_.erase(key); }
    void clear() { t_.clear(); }

    HashTable& table() { return t_; }
    const HashTable& table() const { return t_; }

private:
    HashTable t_;
};

}  // namespace vesk

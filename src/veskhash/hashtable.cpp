/*
 * Maps fixed-size byte keys to fixed-size values and turns the mapping into a checksummed byte
 * form and back. Lookups, inserts and erasures hash the key to a 32-bit tag and walk the bucket
 * array through probe; a bucket only names a slot, and the key and value bytes sit in the slot's
 * record. Growth therefore rebuilds buckets from their stored tags and leaves the records alone.
 * Serialising goes by the used bitmap instead of the buckets, sorts the slots by key and streams
 * them to a sink. Reading validates the bytes first, then inserts them into a presized table.
 */
#include "veskhash/hashtable.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "vesk/helpers/endian.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/random.h"

namespace vesk {

namespace {

// Serialised form:
//   0  8  magic "VESKHASH"
//   8  4  format version (1)           all integers little-endian
//  12  4  key size
//  16  4  value size
//  20  4  reserved, 0
//  24  8  record count
//  32     records (key, value), keys in strictly ascending byte order
//  end-8  XXH64 (seed 0) of everything before it
constexpr char MAGIC[8] = {'V', 'E', 'S', 'K', 'H', 'A', 'S', 'H'};
constexpr uint32_t FORMAT_VERSION = 1;
constexpr size_t HEADER_SIZE = 32;
constexpr size_t TRAILER_SIZE = 8;

constexpr size_t MIN_BUCKETS = 16;

// The bucket hash is seeded once per process, so the probe sequences an input
// produces cannot be predicted from outside.
uint64_t process_seed() {
    static const uint64_t seed = vesk::random_u64();
    return seed;
}

// Returns a power of two, because positions are taken with a mask. For n = 11 the need is 11 + 3 +
// 1 = 15, giving 16 buckets; for n = 12 it is 17, giving 32.
size_t buckets_for(size_t n) {
    // At most 3/4 full.
    size_t need = n + n / 3 + 1;
    return std::max(MIN_BUCKETS, std::bit_ceil(need));
}

}  // namespace

HashTable::HashTable(size_t key_size, size_t value_size, size_t capacity)
    : key_size_(key_size), value_size_(value_size), record_size_(key_size + value_size), seed_(process_seed()) {
    if (key_size_ < 1 || key_size_ > 256 || value_size_ > 256)
        throw ValueError("HashTable: key size must be 1 to 256, value size at most 256");
    // With capacity 0 no bucket array exists yet; find and erase test for that, and the first
    // insert creates it.
    if (capacity) reserve(capacity);
}

HashTable::~HashTable() = default;
HashTable::HashTable(HashTable&& o) noexcept
    : key_size_(o.key_size_), value_size_(o.value_size_), record_size_(o.record_size_), seed_(o.seed_) {
    *this = std::move(o);
}

HashTable& HashTable::operator=(HashTable&& o) noexcept {
    if (this == &o) return *this;
    key_size_ = o.key_size_;
    value_size_ = o.value_size_;
    record_size_ = o.record_size_;
    // The seed has to travel with the buckets, since their stored tags were computed with it.
    seed_ = o.seed_;
    count_ = std::exchange(o.count_, 0);
    next_slot_ = std::exchange(o.next_slot_, 0);
    blocks_ = std::move(o.blocks_);
    free_slots_ = std::move(o.free_slots_);
    used_ = std::move(o.used_);
    buckets_ = std::move(o.buckets_);
    bucket_mask_ = std::exchange(o.bucket_mask_, 0);
    grow_at_ = std::exchange(o.grow_at_, 0);
    // The source is left empty (and usable).
    o.blocks_.clear();
    o.free_slots_.clear();
    o.used_.clear();
    return *this;
}

uint32_t HashTable::hash_tag(const uint8_t* key) const {
    return static_cast<uint32_t>(XXH3_64bits_withSeed(key, key_size_, seed_) >> 32);
}

// Needs an existing bucket array with at least one empty bucket, or the walk for an absent key
// would not end; the 3/4 fill limit provides it. The tag comparison comes first so that record
// memory is touched only for a likely match.
size_t HashTable::probe(const uint8_t* key, uint32_t tag, bool& found) const {
    size_t i = tag & bucket_mask_;
    for (;;) {
        const Bucket& b = buckets_[i];
        if (b.slot1 == 0) {
            found = false;
            return i;
        }
        if (b.tag == tag && std::memcmp(record(b.slot1 - 1), key, key_size_) == 0) {
            found = true;
            return i;
        }
        i = (i + 1) & bucket_mask_;
    }
}

uint32_t HashTable::find(const uint8_t* key) const {
    if (!buckets_) return NO_SLOT;
    bool found;
    size_t i = probe(key, hash_tag(key), found);
    return found ? buckets_[i].slot1 - 1 : NO_SLOT;
}

// Rebuilds the bucket array with n buckets; n must be a power of two for the mask to work. The new
// array is allocated before the old one is given up, so a failed allocation leaves the table as it
// was.
void HashTable::grow_to(size_t n) {
    if (n > (size_t{1} << 32)) throw std::length_error("HashTable: too many entries");
    std::unique_ptr<Bucket[]> nb(new Bucket[n]());
    size_t mask = n - 1;
    if (buckets_) {
        for (size_t i = 0; i <= bucket_mask_; ++i) {
            const Bucket& b = buckets_[i];
            if (b.slot1 == 0) continue;
            // The stored tag gives the new home without rehashing the key. Keys in the table are
            // distinct, so the first empty bucket will do and no keys are compared.
            size_t j = b.tag & mask;
            while (nb[j].slot1 != 0) j = (j + 1) & mask;
            nb[j] = b;
        }
    }
    buckets_ = std::move(nb);
    bucket_mask_ = mask;
    // The number of entries allowed before the next doubling: 12 for 16 buckets, 24 for 32.
    grow_at_ = n / 4 * 3;
}

void HashTable::reserve(size_t n) {
    if (n > MAX_ENTRIES) throw std::length_error("HashTable: too many entries");
    size_t want = buckets_for(n);
    // Only ever enlarges: a request that the present array can already hold changes nothing.
    if (!buckets_ || want > bucket_mask_ + 1) grow_to(want);
}

void HashTable::set_used(uint32_t slot, bool used) {
    size_t w = slot >> 6;
    // The bitmap grows on demand, 64 slots per word: slot 70 is bit 6 of word 1. For slots beyond
    // its end in_use answers false.
    if (w >= used_.size()) used_.resize(w + 1, 0);
    if (used)
        used_[w] |= uint64_t{1} << (slot & 63);
    else
        used_[w] &= ~(uint64_t{1} << (slot & 63));
}

bool HashTable::in_use(uint32_t slot) const {
    size_t w = slot >> 6;
    return w < used_.size() && (used_[w] >> (slot & 63)) & 1;
}

// Hands out the most recently freed slot first, and a fresh one only when none is free. The slot
// is not yet marked as used; insert does that once the record is filled.
uint32_t HashTable::allocate_slot() {
    if (!free_slots_.empty()) {
        uint32_t s = free_slots_.back();
        free_slots_.pop_back();
        return s;
    }
    if (next_slot_ == NO_SLOT) throw std::length_error("HashTable: too many entries");
    uint32_t s = next_slot_;
    const size_t block = block_of(s).first;
    // Fresh slots are numbered consecutively, so at most one block is missing here. Its bytes are
    // uninitialised until insert writes the record. next_slot_ advances only afterwards, so a
    // failed allocation does not use up the number.
    if (block >= blocks_.size())
        blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(block_records(block) * record_size_));
    ++next_slot_;
    return s;
}

std::pair<uint32_t, bool> HashTable::insert(const uint8_t* key, const uint8_t* value) {
    if (!buckets_) grow_to(MIN_BUCKETS);
    uint32_t tag = hash_tag(key);
    bool found;
    size_t i = probe(key, tag, found);
    if (found) {
        uint32_t slot = buckets_[i].slot1 - 1;
        // A present key keeps its slot and its bucket; only the value bytes are overwritten, and
        // the entry count stays the same.
        if (value_size_) {
            if (value)
                std::memcpy(value_at(slot), value, value_size_);
            else
                std::memset(value_at(slot), 0, value_size_);
        }
        return {slot, false};
    }
    if (count_ >= MAX_ENTRIES) throw std::length_error("HashTable: too many entries");
    // Checked only for new keys, so replacing a value never grows the table. With 16 buckets the
    // 13th entry triggers the doubling to 32.
    if (count_ + 1 > grow_at_) {
        grow_to((bucket_mask_ + 1) * 2);
        // The index found earlier belongs to the old array, so the free bucket has to be looked up
        // again.
        i = probe(key, tag, found);
    }
    uint32_t slot = allocate_slot();
    uint8_t* r = record(slot);
    std::memcpy(r, key, key_size_);
    if (value_size_) {
        if (value)
            std::memcpy(r + key_size_, value, value_size_);
        else
            std::memset(r + key_size_, 0, value_size_);
    }
    set_used(slot, true);
    buckets_[i] = Bucket{slot + 1, tag};
    ++count_;
    return {slot, true};
}

bool HashTable::erase(const uint8_t* key) {
    if (!buckets_) return false;
    bool found;
    size_t i = probe(key, hash_tag(key), found);
    if (!found) return false;
    // Read the slot number before the shifting below, which may overwrite this bucket.
    uint32_t slot = buckets_[i].slot1 - 1;
    set_used(slot, false);
    free_slots_.push_back(slot);
    --count_;
    // Shift the following entries of the run back, so every entry stays
    // reachable from its home bucket without tombstones.
    size_t j = i;
    for (;;) {
        j = (j + 1) & bucket_mask_;
        const Bucket& b = buckets_[j];
        if (b.slot1 == 0) break;
        size_t home = b.tag & bucket_mask_;
        // An entry may stay if its home lies cyclically after the hole i and not beyond j, as its
        // probe walk then never crosses the hole. With the hole at 3 and an entry at 5, home 4
        // stays and home 2 moves. The second form covers wrap-around: hole 15, entry at 1, home 0
        // stays, home 14 moves to 15.
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        buckets_[i] = b;
        // The moved entry leaves a new hole at j, and the scan goes on from there until an empty
        // bucket ends the run.
        i = j;
    }
    buckets_[i] = Bucket{0, 0};
    return true;
}

// All slot numbers handed out before become invalid, as numbering restarts at 0. The key and value
// sizes and the seed remain, so the table can be filled again.
void HashTable::clear() {
    count_ = 0;
    next_slot_ = 0;
    blocks_.clear();
    blocks_.shrink_to_fit();
    free_slots_.clear();
    free_slots_.shrink_to_fit();
    used_.clear();
    used_.shrink_to_fit();
    buckets_.reset();
    bucket_mask_ = 0;
    grow_at_ = 0;
}

// Counts whole blocks, including freed and not yet used slots, and vector capacities instead of
// lengths.
size_t HashTable::memory_usage() const {
    size_t m = 0;
    for (size_t b = 0; b < blocks_.size(); ++b) m += block_records(b) * record_size_;
    m += blocks_.capacity() * sizeof(void*);
    m += free_slots_.capacity() * sizeof(uint32_t);
    m += used_.capacity() * sizeof(uint64_t);
    if (buckets_) m += (bucket_mask_ + 1) * sizeof(Bucket);
    return m;
}

// ---------------------------------------------------------------- serialisation

size_t HashTable::serialized_size(size_t n, size_t key_size, size_t value_size) {
    return HEADER_SIZE + n * (key_size + value_size) + TRAILER_SIZE;
}

void HashTable::write(const Sink& sink, const std::function<bool(uint32_t)>& filter, bool zero_values) const {
    // Sort the selected slots by key: first by the leading 8 key bytes (read
    // big-endian, so integer order is byte order), ties by the whole key.
    struct Ref {
        uint64_t prefix;
        uint32_t slot;
    };
    std::vector<Ref> refs;
    refs.reserve(filter ? 0 : count_);
    for (uint32_t s = 0; s < next_slot_; ++s) {
        if (!in_use(s) || (filter && !filter(s))) continue;
        const uint8_t* k = key_at(s);
        uint64_t p = 0;
        // Keys shorter than 8 bytes are padded with zeros at the low end: the key 01 02 gives
        // 0x0102000000000000. All keys have the same length, so the padding cannot change their
        // order.
        for (size_t i = 0; i < 8; ++i) p = (p << 8) | (i < key_size_ ? k[i] : 0);
        refs.push_back({p, s});
    }
    auto less = [this](const Ref& a, const Ref& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return std::memcmp(key_at(a.slot), key_at(b.slot), key_size_) < 0;
    };
    std::sort(refs.begin(), refs.end(), less);

    std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> st(XXH64_createState(), &XXH64_freeState);
    if (!st) throw std::bad_alloc();
    XXH64_reset(st.get(), 0);
    std::vector<uint8_t> out;
    out.reserve(1 << 16);
    // Hashes exactly the bytes it passes on, so the checksum matches the output however it is cut
    // into pieces. The sink must use the data during the call, as the buffer is refilled
    // afterwards.
    auto flush = [&] {
        if (out.empty()) return;
        XXH64_update(st.get(), out.data(), out.size());
        sink(out.data(), out.size());
        out.clear();
    };
    uint8_t header[HEADER_SIZE] = {};
    std::memcpy(header, MAGIC, 8);
    put_le32(header + 8, FORMAT_VERSION);
    put_le32(header + 12, static_cast<uint32_t>(key_size_));
    put_le32(header + 16, static_cast<uint32_t>(value_size_));
    put_le64(header + 24, refs.size());
    out.insert(out.end(), header, header + HEADER_SIZE);
    for (const Ref& r : refs) {
        const uint8_t* rec = record(r.slot);
        out.insert(out.end(), rec, rec + key_size_);
        if (zero_values)
            out.insert(out.end(), value_size_, 0);
        else
            out.insert(out.end(), rec + key_size_, rec + record_size_);
        // Flushing once another record might not fit keeps the buffer within the 65536 bytes
        // reserved above.
        if (out.size() >= (1 << 16) - record_size_) flush();
    }
    // The last piece must go through the hash before the digest is taken. The trailer then goes
    // straight to the sink, because the checksum does not cover itself.
    flush();
    uint8_t trailer[TRAILER_SIZE];
    put_le64(trailer, XXH64_digest(st.get()));
    sink(trailer, TRAILER_SIZE);
}

std::string HashTable::write_string(const std::function<bool(uint32_t)>& filter, bool zero_values) const {
    std::string s;
    s.reserve(serialized_size(filter ? 0 : count_, key_size_, value_size_));
    write([&](const uint8_t* p, size_t n) { s.append(reinterpret_cast<const char*>(p), n); }, filter, zero_values);
    return s;
}

size_t HashTable::validate(std::span<const uint8_t> d, size_t key_size, size_t value_size) {
    // This comes first so that the header reads below stay in bounds and the body length cannot
    // wrap below zero.
    if (d.size() < HEADER_SIZE + TRAILER_SIZE) throw HashTableFormatError("truncated hash table");
    if (std::memcmp(d.data(), MAGIC, 8) != 0) throw HashTableFormatError("not a hash table");
    if (get_le32(d.data() + 8) != FORMAT_VERSION) throw HashTableFormatError("unsupported hash table format version");
    if (get_le32(d.data() + 12) != key_size || get_le32(d.data() + 16) != value_size)
        throw HashTableFormatError("hash table of other key or value sizes");
    if (get_le32(d.data() + 20) != 0) throw HashTableFormatError("hash table header is malformed");
    uint64_t count = get_le64(d.data() + 24);
    size_t rec = key_size + value_size;
    size_t body = d.size() - HEADER_SIZE - TRAILER_SIZE;
    // Dividing the body length avoids multiplying a count taken from the input, which could
    // overflow. With 32-byte keys and 8-byte values, a body of 120 bytes must go with a count of
    // 3.
    if (count > MAX_ENTRIES || body % rec != 0 || body / rec != count)
        throw HashTableFormatError("hash table length does not match its record count");
    if (XXH64(d.data(), d.size() - TRAILER_SIZE, 0) != get_le64(d.data() + d.size() - TRAILER_SIZE))
        throw HashTableFormatError("hash table checksum mismatch");
    const uint8_t* p = d.data() + HEADER_SIZE;
    // Compares each record with its successor, so counts of 0 and 1 need no check. Equal
    // neighbours are refused too, which rules out duplicate keys.
    for (uint64_t i = 1; i < count; ++i, p += rec)
        if (std::memcmp(p, p + rec, key_size) >= 0) throw HashTableFormatError("hash table keys are not in order");
    return static_cast<size_t>(count);
}

void HashTable::for_each_record(std::span<const uint8_t> d, size_t key_size, size_t value_size,
                                const std::function<void(const uint8_t*, const uint8_t*)>& fn) {
    size_t rec = key_size + value_size;
    // Derives the count from the length alone and checks nothing, hence the need for validate()
    // beforehand. The pointers passed to fn point into d.
    size_t count = (d.size() - HEADER_SIZE - TRAILER_SIZE) / rec;
    const uint8_t* p = d.data() + HEADER_SIZE;
    for (size_t i = 0; i < count; ++i, p += rec) fn(p, p + key_size);
}

HashTable HashTable::read(std::span<const uint8_t> d, size_t key_size, size_t value_size) {
    size_t n = validate(d, key_size, value_size);
    // Sized for all n records up front, so the inserts never rebuild the buckets. Records arrive
    // in key order and take slots 0 to n - 1; slot numbers of the table that was written are not
    // preserved.
    HashTable t(key_size, value_size, n);
    for_each_record(d, key_size, value_size, [&](const uint8_t* k, const uint8_t* v) { t.insert(k, v); });
    return t;
}

}  // namespace vesk

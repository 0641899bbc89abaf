/*
 * Keeps key-sorted maps for deterministic packing, a byte buffer reused between requests, and a
 * byte queue split into chunks. A StableDict fixes its key kind at construction; that kind drives
 * both the map's comparator and the str or bin form in which keys are written, and from_value()
 * checks incoming keys against it. Buffer checks its limit before it calls the allocator. The
 * queue appends at the last chunk and consumes at the first, keeping front_offset_ and size_ in
 * step with the chunk list.
 */
#include "vesk/helpers/datastruct.h"

#include <algorithm>

#include "vesk/helpers/errors.h"

namespace vesk {

// ---------------------------------------------------------------- StableDict

bool StableDict::KeyLess::operator()(std::string_view a, std::string_view b) const {
    // string_view compares chars as unsigned values, so byte 0x80 sorts after 0x7f.
    return kind == KeyKind::Text ? msgpack::text_key_less(a, b) : a < b;
}

StableDict::StableDict(KeyKind kind, std::initializer_list<std::pair<std::string_view, msgpack::Value>> entries)
    : StableDict(kind) {
    for (const auto& [k, v] : entries) set(k, v);
}

StableDict StableDict::from_value(const msgpack::Value& map, KeyKind empty_kind) {
    const auto& m = map.as_map();
    if (m.empty()) return StableDict(empty_kind);
    // The first key decides the kind for the whole map. A key that is neither str nor bin counts
    // as Text here and is then rejected by the check in the loop.
    KeyKind kind = m.front().first.is_bin() ? KeyKind::Bytes : KeyKind::Text;
    StableDict d(kind);
    for (const auto& [k, v] : m) {
        bool ok = kind == KeyKind::Text ? k.is_str() : k.is_bin();
        if (!ok) throw msgpack::UnpackException("keys of a sorted map must be all text or all bytes");
        // emplace() does not overwrite, so a repeated key shows up as not inserted; set() would
        // silently keep the later value.
        auto [it, inserted] = d.entries_.emplace(k.as_bytes(), v);
        if (!inserted) throw msgpack::UnpackException("map has a repeated key");
    }
    return d;
}

StableDict StableDict::unpack(std::string_view data, const msgpack::UnpackOptions& opts) {
    msgpack::UnpackOptions o = opts;
    o.stable_maps = true;
    return from_value(msgpack::unpackb(data, o));
}

const msgpack::Value* StableDict::find(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

msgpack::Value* StableDict::find(std::string_view key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

const msgpack::Value& StableDict::at(std::string_view key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) throw std::out_of_range("StableDict: key not found");
    return it->second;
}

void StableDict::set(std::string_view key, msgpack::Value value) {
    // The transparent comparator lets the lookup take the string_view directly, so a std::string
    // is built only for a new key.
    auto it = entries_.find(key);
    if (it != entries_.end())
        it->second = std::move(value);
    else
        entries_.emplace(std::string(key), std::move(value));
}

bool StableDict::erase(std::string_view key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

void StableDict::pack(msgpack::Packer& p) const {
    p.pack_map_header(entries_.size());
    for (const auto& [k, v] : entries_) {
        if (kind_ == KeyKind::Text)
            p.pack_str(k);
        else
            p.pack_bin(k);
        p.pack(v);
    }
}

std::string StableDict::packb() const {
    msgpack::Packer p;
    pack(p);
    return p.take();
}

msgpack::Value StableDict::to_value() const {
    msgpack::Map m;
    m.reserve(entries_.size());
    for (const auto& [k, v] : entries_)
        m.emplace_back(kind_ == KeyKind::Text ? msgpack::Value::str(k) : msgpack::Value::bin(k), v);
    return msgpack::Value(std::move(m));
}

bool StableDict::operator==(const StableDict& other) const {
    // Two empty dictionaries are equal whatever kind of keys they were made for.
    if (entries_.empty() && other.entries_.empty()) return true;
    // The sizes are compared first because std::equal is given no end for the other map and could
    // run past it.
    return kind_ == other.kind_ && entries_.size() == other.entries_.size() &&
           std::equal(entries_.begin(), entries_.end(), other.entries_.begin());
}

// ---------------------------------------------------------------- Buffer

Buffer::Buffer(size_t size, std::optional<size_t> limit, Allocator allocator)
    : allocator_(std::move(allocator)), limit_(limit) {
    if (limit_ && size > *limit_) throw ValueError("Buffer: initial size is above the limit");
    // Calling an empty std::function throws, so a default takes its place before the first
    // allocation.
    if (!allocator_) allocator_ = [](size_t n) { return std::vector<uint8_t>(n); };
    buffer_ = allocator_(size);
}

void Buffer::resize(size_t size, bool init) {
    if (limit_ && size > *limit_) throw MemoryLimitExceeded(size, *limit_);
    // A smaller request keeps the larger buffer and its old contents: after resize(100),
    // resize(10) leaves 100 bytes, while resize(10, true) asks for a new one of 10.
    if (init || buffer_.size() < size) buffer_ = allocator_(size);
}

std::span<uint8_t> Buffer::get(std::optional<size_t> size, bool init) {
    if (size) resize(*size, init);
    return {buffer_.data(), buffer_.size()};
}

// ---------------------------------------------------------------- queue

EfficientCollectionQueue::EfficientCollectionQueue(size_t split_size) : split_size_(split_size) {
    // With a split size of 0 push_back() would add empty chunks forever, as no byte would ever
    // fit.
    if (split_size_ == 0) throw ValueError("EfficientCollectionQueue: split_size must be positive");
}

void EfficientCollectionQueue::push_back(std::string_view data) {
    while (!data.empty()) {
        // The first chunk counts what it had before its front was consumed, so
        // a partly consumed single chunk does not grow beyond split_size.
        if (buffers_.empty() || buffers_.back().size() >= split_size_) {
            buffers_.emplace_back();
            buffers_.back().reserve(std::min(split_size_, data.size()));
        }
        std::string& last = buffers_.back();
        // The last chunk is below split_size_ here, so the subtraction cannot wrap. With a split
        // size of 4, pushing "abcdef" gives "abcd" and "ef"; pushing "ghi" then gives "abcd",
        // "efgh" and "i".
        size_t n = std::min(data.size(), split_size_ - last.size());
        last.append(data.substr(0, n));
        size_ += n;
        data.remove_prefix(n);
    }
}

std::string_view EfficientCollectionQueue::peek_front() const {
    if (buffers_.empty()) return {};
    return std::string_view(buffers_.front()).substr(front_offset_);
}

void EfficientCollectionQueue::pop_front(size_t n) {
    // Checked before anything changes; it also ensures that the loop below finds a chunk for as
    // long as n is above 0.
    if (n > size_) throw SizeUnderflow(n, size_);
    while (n > 0) {
        std::string& first = buffers_.front();
        size_t avail = first.size() - front_offset_;
        size_t k = std::min(n, avail);
        front_offset_ += k;
        size_ -= k;
        n -= k;
        // A drained chunk is dropped at once, so the front chunk always has unread bytes and
        // peek_front() is empty only when the queue is.
        if (front_offset_ == first.size()) {
            buffers_.pop_front();
            front_offset_ = 0;
        }
    }
}

std::vector<std::string_view> EfficientCollectionQueue::chunks() const {
    std::vector<std::string_view> out;
    bool first = true;
    for (const auto& b : buffers_) {
        out.push_back(first ? std::string_view(b).substr(front_offset_) : std::string_view(b));
        first = false;
    }
    return out;
}

}  // namespace vesk

// Small containers shared by several subsystems: the sorted dictionary whose
// packed form is deterministic, a reusable byte buffer with a limit, a FIFO of
// byte chunks for send buffers, and a capacity-bounded LRU cache with a
// dispose hook.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"

namespace vesk {

// ---------------------------------------------------------------- StableDict

// A mapping whose entries enumerate, pack and serialise in ascending key
// order, so equal content always gives equal bytes (manifests, archive
// metadata and extended-attribute maps are hashed). The keys of one dictionary
// are all text (ordered by code point) or all byte strings (ordered bytewise);
// it packs them as str or bin keys accordingly.
class StableDict {
public:
    enum class KeyKind : uint8_t { Text, Bytes };

    struct KeyLess {
        using is_transparent = void;
        KeyKind kind = KeyKind::Text;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    using Entries = std::map<std::string, msgpack::Value, KeyLess>;
    using const_iterator = Entries::const_iterator;
    using iterator = Entries::iterator;

    explicit StableDict(KeyKind kind = KeyKind::Text) : kind_(kind), entries_(KeyLess{kind}) {}
    StableDict(KeyKind kind, std::initializer_list<std::pair<std::string_view, msgpack::Value>> entries);
    // From a map value: keys must be all str (Text) or all bin (Bytes); an
    // empty map gives `empty_kind`. Other keys or a repeated key:
    // UnpackException.
    static StableDict from_value(const msgpack::Value& map, KeyKind empty_kind = KeyKind::Text);
    // From packed bytes, read with the limits of `opts` (stable maps).
    static StableDict unpack(std::string_view data, const msgpack::UnpackOptions& opts = {});

    KeyKind key_kind() const { return kind_; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }
    const msgpack::Value* find(std::string_view key) const;
    msgpack::Value* find(std::string_view key);
    // A missing key: std::out_of_range.
    const msgpack::Value& at(std::string_view key) const;
    // Inserts or replaces.
    void set(std::string_view key, msgpack::Value value);
    bool erase(std::string_view key);
    void clear() { entries_.clear(); }

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }

    void pack(msgpack::Packer& p) const;
    std::string packb() const;
    // A map value with the entries in key order.
    msgpack::Value to_value() const;

    bool operator==(const StableDict& other) const;

private:
    KeyKind kind_;
    Entries entries_;
};

// ---------------------------------------------------------------- Buffer

// A reusable, growable byte buffer with an optional limit. It only grows
// (unless asked to start afresh); contents are not kept across a reallocation.
class Buffer {
public:
    // An Error (exit code 2). It stands for an out-of-memory condition too:
    // errno_() is ENOMEM for handlers that treat it as an OS error.
    class MemoryLimitExceeded : public Error {
    public:
        using Error::Error;
        std::string_view message_template() const override {
            return "Requested buffer size {} is above the limit of {}.";
        }
        int exit_mcode() const override { return 2; }
        bool traceback() const override { return false; }
        std::string_view msgid() const override { return "Buffer.MemoryLimitExceeded"; }
        int errno_() const { return ENOMEM; }
    };

    // Returns a new zero-filled buffer of the given size.
    using Allocator = std::function<std::vector<uint8_t>(size_t)>;

    // An initial size above the limit is a programming error (ValueError).
    explicit Buffer(size_t size = 4096, std::optional<size_t> limit = std::nullopt, Allocator allocator = {});

    // MemoryLimitExceeded(size, limit) when size exceeds the limit (the
    // current buffer stays); a new buffer when `init` or when the current one
    // is shorter than size.
    void resize(size_t size, bool init = false);
    // Resizes first when a size is given; the current buffer (at least size
    // bytes, exactly size after init).
    std::span<uint8_t> get(std::optional<size_t> size = std::nullopt, bool init = false);
    size_t size() const { return buffer_.size(); }
    std::optional<size_t> limit() const { return limit_; }

private:
    Allocator allocator_;
    std::optional<size_t> limit_;
    std::vector<uint8_t> buffer_;
};

// ---------------------------------------------------------------- queue

// A FIFO of bytes kept in chunks of at most split_size bytes, so that removing
// what was sent never moves the whole backlog. The remote clients use one with
// split_size 1 MiB as their send buffer: write peek_front(), then pop_front()
// what was written.
class EfficientCollectionQueue {
public:
    VESK_ERROR_CLASS_ID(SizeUnderflow, Error, "EfficientCollectionQueue.SizeUnderflow",
                        "Could not pop the first {} elements; collection only has {} elements.", 2, false);

    // split_size 0 is a programming error (ValueError).
    explicit EfficientCollectionQueue(size_t split_size);

    void push_back(std::string_view data);
    // The first chunk (1 to split_size bytes), empty when nothing is queued.
    // Valid until the queue changes.
    std::string_view peek_front() const;
    // Removes the first n bytes; SizeUnderflow(n, size()) when fewer are
    // queued, and the queue is unchanged then.
    void pop_front(size_t n);

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    explicit operator bool() const { return size_ != 0; }
    size_t split_size() const { return split_size_; }
    // The chunks as they stand (the first one without its consumed front).
    std::vector<std::string_view> chunks() const;

private:
    std::list<std::string> buffers_;
    size_t front_offset_ = 0;  // bytes already consumed from the first chunk
    size_t size_ = 0;
    size_t split_size_;
};

// ---------------------------------------------------------------- LRUCache

// A mapping of at most `capacity` entries that evicts the least recently used
// one. Every value that leaves it (eviction, erase, pop, clear) is handed to
// the dispose hook first; replace() swaps a value without disposing. All
// operations take constant time. Reading through contains(), iteration,
// keys(), values() and items() does not change the recency order; iteration
// runs from the least to the most recently used entry.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LRUCache {
public:
    using Dispose = std::function<void(V&)>;
    using Entry = std::pair<const K, V>;
    using const_iterator = typename std::list<Entry>::const_iterator;

    explicit LRUCache(size_t capacity, Dispose dispose = {}) : capacity_(capacity), dispose_(std::move(dispose)) {}
    LRUCache(const LRUCache&) = delete;
    LRUCache& operator=(const LRUCache&) = delete;

    size_t capacity() const { return capacity_; }
    size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    bool contains(const K& key) const { return index_.find(key) != index_.end(); }

    // The key must not be present (ProgrammingError otherwise). Evicts least
    // recently used entries while the cache is full, then inserts as the most
    // recently used.
    void set(const K& key, V value) {
        if (contains(key))
            throw ProgrammingError("Unexpected attempt to replace a cached item without first deleting the old item.");
        while (!order_.empty() && index_.size() >= capacity_) {
            auto victim = order_.begin();
            index_.erase(victim->first);
            V v = std::move(victim->second);
            order_.erase(victim);
            dispose(v);
        }
        order_.emplace_back(key, std::move(value));
        index_.emplace(key, std::prev(order_.end()));
    }
    // Makes the entry the most recently used; a missing key is
    // std::out_of_range and changes nothing.
    V& get(const K& key) {
        V* v = find(key);
        if (!v) throw std::out_of_range("LRUCache: key not found");
        return *v;
    }
    // Like get, nullptr for a missing key.
    V* find(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.end(), order_, it->second);
        return &it->second->second;
    }
    V get(const K& key, V default_value) {
        V* v = find(key);
        return v ? *v : std::move(default_value);
    }
    // Removes and disposes; a missing key is std::out_of_range.
    void erase(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) throw std::out_of_range("LRUCache: key not found");
        auto node = it->second;
        index_.erase(it);
        V v = std::move(node->second);
        order_.erase(node);
        dispose(v);
    }
    // The value, removed and disposed; nullopt for a missing key.
    std::optional<V> pop(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        auto node = it->second;
        index_.erase(it);
        std::optional<V> v(std::move(node->second));
        order_.erase(node);
        dispose(*v);
        return v;
    }
    // The key must be present (ProgrammingError otherwise); neither disposes
    // the old value nor changes the order.
    void replace(const K& key, V value) {
        auto it = index_.find(key);
        if (it == index_.end()) throw ProgrammingError("Unexpected attempt to update a non-existing item.");
        it->second->second = std::move(value);
    }
    // Disposes every value, least recently used first, then empties the cache.
    void clear() {
        std::list<Entry> old;
        old.swap(order_);
        index_.clear();
        for (auto& e : old) dispose(e.second);
    }

    const_iterator begin() const { return order_.begin(); }
    const_iterator end() const { return order_.end(); }
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(order_.size());
        for (const auto& e : order_) out.push_back(e.first);
        return out;
    }
    std::vector<V> values() const {
        std::vector<V> out;
        out.reserve(order_.size());
        for (const auto& e : order_) out.push_back(e.second);
        return out;
    }
    std::vector<std::pair<K, V>> items() const { return {order_.begin(), order_.end()}; }

private:
    void dispose(V& v) {
        if (dispose_) dispose_(v);
    }
    size_t capacity_;
    Dispose dispose_;
    std::list<Entry> order_;
    std::unordered_map<K, typename std::list<Entry>::iterator, Hash, Eq> index_;
};

}  // namespace vesk

// The index of the older repository format (vesk/legacyrepository.h): object
// id -> the place of the object's current entry in the segment log, and its
// file, which is untrusted input: reading it validates every byte before
// anything of it is used.
//
// Thread safety: none; one index belongs to one repository.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesk/helpers/errors.h"
#include "veskhash/hashtable.h"

namespace vesk {

class IntegrityCheckedFile;

// Where an object's current entry is: segment number and offset in it.
struct NSIndex1Entry {
    uint32_t segment = 0;
    uint32_t offset = 0;
    bool operator==(const NSIndex1Entry&) const = default;
    // "NSIndex1Entry(segment=3, offset=8)", as check reports show it.
    std::string repr() const;

    // Packed little-endian: segment, offset.
    static constexpr size_t packed_size = 8;
    static void pack(const NSIndex1Entry& e, uint8_t* out);
    static NSIndex1Entry unpack(const uint8_t* in);
};

// An index file that is not one (wrong header, length, order or checksum).
VESK_ERROR_CLASS(NSIndexFormatError, IntegrityError, "Index file is not valid: {}", 90, true);

// Object id (32 bytes) -> NSIndex1Entry. Its file is the hash table's own
// serialisation (vesk/veskhash/hashtable.h), which reading validates
// completely.
class NSIndex1 {
public:
    static constexpr size_t KEY_SIZE = 32;

    NSIndex1() : table_(KEY_SIZE) {}

    // The whole file through `file` (so an integrity-checked reader's digest
    // covers every byte); NSIndexFormatError when it is not an index.
    static NSIndex1 read(IntegrityCheckedFile& file);
    // The whole index through `file`.
    void write(IntegrityCheckedFile& file) const;
    // The bytes of its file, to estimate the space a write needs.
    size_t size() const;

    size_t count() const { return table_.size(); }
    bool contains(std::string_view id) const;
    std::optional<NSIndex1Entry> get(std::string_view id) const;
    void set(std::string_view id, const NSIndex1Entry& entry);
    // Removes the id and returns its entry; nothing when it was absent.
    std::optional<NSIndex1Entry> pop(std::string_view id);

    // (id, entry) pairs in slot order, which is stable while the index is
    // unchanged; with a marker, those after the marker's entry. A marker that
    // is not in the index gives nothing (a listing never restarts).
    class Items {
    public:
        std::optional<std::pair<std::string, NSIndex1Entry>> next();

    private:
        friend class NSIndex1;
        Items(const NSIndex1& index, uint32_t slot) : index_(&index), slot_(slot) {}
        const NSIndex1* index_;
        uint32_t slot_;
    };
    Items iteritems(const std::optional<std::string>& marker = std::nullopt) const;

private:
    explicit NSIndex1(HashTable table) : table_(std::move(table)) {}
    HashTableNT<NSIndex1Entry> table_;
};

// A whole file read through an integrity-checked reader (so that its digest
// covers every byte), refusing more than `limit` bytes before reading them
// (NSIndexFormatError "...: file too large").
std::string read_checked_whole(IntegrityCheckedFile& file, size_t limit);

}  // namespace vesk

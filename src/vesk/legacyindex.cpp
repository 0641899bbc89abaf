/*
 * Converts the object index between its file form and a hash table with fixed-size keys and
 * values, and offers lookup and resumable listing on top. Reading bounds the file size, loads the
 * file whole and lets the table parse it, turning parse failures into NSIndexFormatError with the
 * path. Lookups and changes by id go through legacy_key(), which checks the key length.
 */
#include "vesk/legacyindex.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vesk/crypto/file_integrity.h"
#include "vesk/helpers/errors.h"

namespace vesk {

// The size comes from the open descriptor, not from the path, so the limit applies to the very
// file that is then read.
std::string read_checked_whole(IntegrityCheckedFile& f, size_t limit) {
    struct stat st {};
    if (::fstat(f.fileno(), &st) != 0) throw_os_error(f.path());
    if (static_cast<uint64_t>(st.st_size) > limit) throw NSIndexFormatError(f.path() + ": file too large");
    return f.read(static_cast<size_t>(st.st_size));
}

std::string NSIndex1Entry::repr() const {
    return "NSIndex1Entry(segment=" + std::to_string(segment) + ", offset=" + std::to_string(offset) + ")";
}

// Shifts make the layout independent of the host's byte order: segment 258 is stored as 2, 1, 0,
// 0.
void NSIndex1Entry::pack(const NSIndex1Entry& e, uint8_t* out) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(e.segment >> (8 * i));
        out[4 + i] = static_cast<uint8_t>(e.offset >> (8 * i));
    }
}

// The OR relies on both fields starting at 0. The cast precedes the shift because a byte of 128 or
// more, shifted by 24, would not fit a signed int.
NSIndex1Entry NSIndex1Entry::unpack(const uint8_t* in) {
    NSIndex1Entry e;
    for (int i = 0; i < 4; ++i) {
        e.segment |= static_cast<uint32_t>(in[i]) << (8 * i);
        e.offset |= static_cast<uint32_t>(in[4 + i]) << (8 * i);
    }
    return e;
}

NSIndex1 NSIndex1::read(IntegrityCheckedFile& file) {
    // The table needs its bytes in one piece; a file larger than the most
    // entries a table holds cannot be an index.
    const size_t limit = HashTable::serialized_size(HashTable::MAX_ENTRIES, KEY_SIZE, NSIndex1Entry::packed_size);
    std::string data = read_checked_whole(file, limit);
    try {
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        return NSIndex1(HashTable::read(bytes, KEY_SIZE, NSIndex1Entry::packed_size));
    } catch (const HashTableFormatError& e) {
        throw NSIndexFormatError(file.path() + ": " + e.what());
    } catch (const std::length_error& e) {
        throw NSIndexFormatError(file.path() + ": " + e.what());
    }
}

void NSIndex1::write(IntegrityCheckedFile& file) const {
    table_.table().write([&](const uint8_t* data, size_t n) {
        file.write(std::string_view(reinterpret_cast<const char*>(data), n));
    });
}

size_t NSIndex1::size() const { return HashTable::serialized_size(count(), KEY_SIZE, NSIndex1Entry::packed_size); }

namespace {
// The table receives a bare pointer without a length, so a shorter id would make it read past the
// end.
const uint8_t* legacy_key(std::string_view id) {
    if (id.size() != NSIndex1::KEY_SIZE) throw ValueError("index keys are 32 bytes");
    return reinterpret_cast<const uint8_t*>(id.data());
}
}  // namespace

bool NSIndex1::contains(std::string_view id) const { return table_.contains(legacy_key(id)); }
std::optional<NSIndex1Entry> NSIndex1::get(std::string_view id) const { return table_.get(legacy_key(id)); }
void NSIndex1::set(std::string_view id, const NSIndex1Entry& entry) { table_.set(legacy_key(id), entry); }

std::optional<NSIndex1Entry> NSIndex1::pop(std::string_view id) {
    std::optional<NSIndex1Entry> e = table_.get(legacy_key(id));
    if (e) table_.erase(legacy_key(id));
    return e;
}

// A marker in slot 7 resumes at slot 8; an unknown one starts at the end, so the first next()
// returns nothing.
NSIndex1::Items NSIndex1::iteritems(const std::optional<std::string>& marker) const {
    if (!marker) return Items(*this, 0);
    uint32_t slot = table_.find(legacy_key(*marker));
    if (slot == HashTable::NO_SLOT) return Items(*this, table_.table().slot_end());
    return Items(*this, slot + 1);
}

// The position moves on before the slot is tested, so free slots are passed once and the next call
// resumes behind the returned entry. The index must outlive the Items object, which only points to
// it.
std::optional<std::pair<std::string, NSIndex1Entry>> NSIndex1::Items::next() {
    const HashTable& t = index_->table_.table();
    while (slot_ < t.slot_end()) {
        uint32_t s = slot_++;
        if (!t.in_use(s)) continue;
        return std::make_pair(std::string(reinterpret_cast<const char*>(t.key_at(s)), KEY_SIZE),
                              index_->table_.value_at(s));
    }
    return std::nullopt;
}

}  // namespace vesk

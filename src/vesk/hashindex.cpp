/*
 * Keeps the set of known chunk ids in memory and caches it in the repository. ChunkIndex joins a
 * hash table from 32-byte ids to flags and size with a bitmap, indexed by table slot, of the
 * entries not yet written out. These ids are saved as pieces under cache/, each named by the
 * digest of its bytes, so that equal content has one name and damage shows on loading. Building an
 * index merges the valid pieces, or lists the repository's objects when there are none. Pieces
 * that a new one replaces are deleted only after it is stored.
 */
#include "vesk/hashindex.h"

#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"

namespace vesk {

namespace {

auto hashindex_logger = create_logger("vesk.hashindex");

// The table reads KEY_SIZE bytes from a bare pointer, so the length has to be checked here. The
// result points into `id` and lives only as long as it does.
const uint8_t* index_key(std::string_view id) {
    if (id.size() != ChunkIndex::KEY_SIZE) throw ValueError("chunk id must be 32 bytes");
    return reinterpret_cast<const uint8_t*>(id.data());
}

// A list of texts as the log shows it: ['a', 'b'].
std::string list_text(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += "'" + v[i] + "'";
    }
    return out + "]";
}

// Decimal size text ("1.50 MB") for the log.
std::string size_text(double value) {
    // The loop compares the rounded value, so that no unit shows 1000: 999.6 rounds to 1000, is
    // divided once more and prints as "1.00 kB", while 999 stays "999 B". Plain bytes have no
    // decimals, larger units have two.
    static const char* const UNITS[] = {"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
    int decimals = 0;
    size_t unit = 0;
    for (; unit + 1 < std::size(UNITS); ++unit) {
        double rounded = std::round(std::fabs(value) * std::pow(10, decimals)) / std::pow(10, decimals);
        if (rounded < 1000) break;
        value /= 1000;
        decimals = 2;
    }
    char num[64];
    std::snprintf(num, sizeof num, decimals ? "%.2f" : "%.0f", value);
    return std::string(num) + " " + UNITS[unit] + "B";
}

constexpr std::string_view PIECE_PREFIX = "chunks.";
constexpr std::string_view CACHE_NS = "cache";

// Must agree with CACHE_NS and PIECE_PREFIX, which list_chunkindex_hashes uses to get the hash
// back from a listed name.
std::string piece_name(std::string_view hash) { return "cache/chunks." + std::string(hash); }

// Upper-case digits are refused because chunkindex_digest writes lower case, and the name is
// compared as text.
bool is_digest(std::string_view s) {
    return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// MISSING means that the store had nothing under the name; INVALID covers both a digest that
// differs and bytes that are no index.
enum class PieceState { VALID, MISSING, INVALID };

// Loads a piece and checks that its bytes match its name and are an index.
std::optional<std::string> load_piece(ChunkIndexRepository& repo, std::string_view hash, PieceState& state) {
    std::string name = piece_name(hash);
    hashindex_logger.debug("trying to load %s from the repo...", name);
    std::optional<std::string> data = repo.store_load(name);
    if (!data) {
        hashindex_logger.debug("%s not found in the repository.", name);
        state = PieceState::MISSING;
        return std::nullopt;
    }
    // The digest finds changed or truncated bytes; validate then finds bytes that match their name
    // but do not form an index, so that merging does not throw on them.
    bool valid = chunkindex_digest(*data) == hash;
    if (valid) {
        try {
            ChunkIndex::validate({reinterpret_cast<const uint8_t*>(data->data()), data->size()});
        } catch (const ChunkIndexFormatError&) {
            valid = false;
        }
    }
    if (!valid) {
        hashindex_logger.debug("%s is invalid.", name);
        state = PieceState::INVALID;
        return std::nullopt;
    }
    hashindex_logger.debug("%s is valid.", name);
    state = PieceState::VALID;
    return data;
}

}  // namespace

// ---------------------------------------------------------------- ChunkIndexEntry

void ChunkIndexEntry::pack(const ChunkIndexEntry& e, uint8_t* out) {
    // Both numbers are written lowest byte first whatever the host's byte order, flags in bytes 0
    // to 3 and size in 4 to 7. A size of 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(e.flags >> (8 * i));
        out[4 + i] = static_cast<uint8_t>(e.size >> (8 * i));
    }
}

ChunkIndexEntry ChunkIndexEntry::unpack(const uint8_t* in) {
    ChunkIndexEntry e;
    // Runs from the highest byte down, so each shift makes room for the next lower one.
    for (int i = 3; i >= 0; --i) {
        e.flags = (e.flags << 8) | in[i];
        e.size = (e.size << 8) | in[4 + i];
    }
    return e;
}

// ---------------------------------------------------------------- ChunkIndex

ChunkIndex::ChunkIndex(size_t capacity) : table_(KEY_SIZE, capacity) {}
ChunkIndex::ChunkIndex(ChunkIndex&& o) noexcept
    : table_(std::move(o.table_)), new_(std::move(o.new_)), new_count_(std::exchange(o.new_count_, 0)) {
    // A moved-from vector has no specified content; clearing it keeps the bitmap in step with the
    // count of 0.
    o.new_.clear();
}

ChunkIndex& ChunkIndex::operator=(ChunkIndex&& o) noexcept {
    if (this != &o) {
        table_ = std::move(o.table_);
        new_ = std::move(o.new_);
        o.new_.clear();
        new_count_ = std::exchange(o.new_count_, 0);
    }
    return *this;
}

// The bitmap grows only when a slot is marked, so a slot beyond its end is simply not new.
bool ChunkIndex::new_bit(uint32_t slot) const {
    size_t w = slot >> 6;
    return w < new_.size() && (new_[w] >> (slot & 63)) & 1;
}

// Slot 200 is bit 8 of word 3. The bitmap at least doubles when it is too short, to keep repeated
// marking cheap, and the count rises only when the bit was clear, so marking twice is harmless.
// The bit belongs to the slot number, so an entry has to keep its slot.
void ChunkIndex::mark_new(uint32_t slot) {
    size_t w = slot >> 6;
    if (w >= new_.size()) new_.resize(std::max(w + 1, new_.size() * 2), 0);
    uint64_t bit = uint64_t{1} << (slot & 63);
    if (!(new_[w] & bit)) {
        new_[w] |= bit;
        ++new_count_;
    }
}

void ChunkIndex::unmark_new(uint32_t slot) {
    size_t w = slot >> 6;
    if (w >= new_.size()) return;
    uint64_t bit = uint64_t{1} << (slot & 63);
    if (new_[w] & bit) {
        new_[w] &= ~bit;
        --new_count_;
    }
}

// Replaces flags and size together and marks the entry new even if the id was known; add() is the
// one that keeps existing flags.
void ChunkIndex::set(std::string_view id, ChunkIndexEntry entry) {
    uint32_t slot = table_.set(index_key(id), entry).first;
    mark_new(slot);
}

ChunkIndexEntry ChunkIndex::at(std::string_view id) const {
    uint32_t slot = table_.find(index_key(id));
    if (slot == HashTable::NO_SLOT) throw KeyError("chunk id not in the index: " + bin_to_hex(id));
    return table_.value_at(slot);
}

std::optional<ChunkIndexEntry> ChunkIndex::get(std::string_view id) const { return table_.get(index_key(id)); }

bool ChunkIndex::contains(std::string_view id) const { return table_.contains(index_key(id)); }

bool ChunkIndex::discard(std::string_view id) {
    const uint8_t* key = index_key(id);
    uint32_t slot = table_.find(key);
    if (slot == HashTable::NO_SLOT) return false;
    // The mark has to go with the entry, or new_count_ would be too high and a later entry in the
    // same slot could inherit it.
    unmark_new(slot);
    table_.erase(key);
    return true;
}

void ChunkIndex::remove(std::string_view id) {
    if (!discard(id)) throw KeyError("chunk id not in the index: " + bin_to_hex(id));
}

// A known id keeps its flags and only gets the new size; an unknown one starts with F_NONE. Either
// way the next incremental piece will carry it.
void ChunkIndex::add(std::string_view id, uint32_t size) {
    const uint8_t* key = index_key(id);
    uint32_t slot = table_.find(key);
    if (slot == HashTable::NO_SLOT) {
        slot = table_.set(key, ChunkIndexEntry{F_NONE, size}).first;
    } else {
        ChunkIndexEntry e = table_.value_at(slot);
        e.size = size;
        table_.set_at(slot, e);
    }
    mark_new(slot);
}

void ChunkIndex::clear() {
    table_.clear();
    new_.clear();
    new_.shrink_to_fit();
    new_count_ = 0;
}

// The entries stay; only their marks go, as after a piece that holds them was stored. The bitmap
// keeps its memory for the next marks.
void ChunkIndex::clear_new() {
    std::fill(new_.begin(), new_.end(), 0);
    new_count_ = 0;
}

bool ChunkIndex::is_new(std::string_view id) const {
    uint32_t slot = table_.find(index_key(id));
    return slot != HashTable::NO_SLOT && new_bit(slot);
}

uint32_t ChunkIndex::k_to_idx(std::string_view id) const {
    uint32_t slot = table_.find(index_key(id));
    if (slot == HashTable::NO_SLOT) throw KeyError("chunk id not in the index: " + bin_to_hex(id));
    return slot;
}

// The result points into the table's own key storage, so copy it before changing the index. The
// in_use check refuses a slot that was never filled or was erased.
std::string_view ChunkIndex::idx_to_k(uint32_t slot) const {
    if (!table_.table().in_use(slot)) throw std::out_of_range("chunk index slot holds no entry");
    return {reinterpret_cast<const char*>(table_.table().key_at(slot)), KEY_SIZE};
}

ChunkIndexEntry ChunkIndex::entry_at(uint32_t slot) const {
    if (!table_.table().in_use(slot)) throw std::out_of_range("chunk index slot holds no entry");
    return table_.value_at(slot);
}

// Tells whether the chunk is already stored, so that false makes the caller store it. Without a
// size only the id counts. A recorded size of 0 means unknown, as after merging pieces or listing
// objects, and takes the size given.
bool ChunkIndex::seen_chunk(std::string_view id, std::optional<uint32_t> size) {
    uint32_t slot = table_.find(index_key(id));
    if (slot == HashTable::NO_SLOT) return false;
    if (!size) return true;
    ChunkIndexEntry e = table_.value_at(slot);
    if (e.size == 0) {
        // Recording the size adds nothing a piece would carry (ids only), so
        // the entry is not marked new for it.
        e.size = *size;
        table_.set_at(slot, e);
        return true;
    }
    if (e.size == *size) return true;
    hashindex_logger.warning("chunk %s: the chunk index records size %d, the chunk has %d bytes; the index entry is discarded "
                   "and the chunk stored again",
                   bin_to_hex(id), e.size, *size);
    // With 100 recorded and 120 given, the entry now says 120, is marked new and the answer is
    // false; asking again with 120 gives true.
    e.size = *size;
    table_.set_at(slot, e);
    mark_new(slot);
    return false;
}

// Walks the slots in order, passing over free ones and, for only_new_, unmarked ones. The id
// returned is a view into the table; items() copies it for that reason.
std::optional<std::pair<std::string_view, ChunkIndexEntry>> ChunkIndex::Items::next() {
    const HashTable& t = index_->table_.table();
    while (slot_ < t.slot_end()) {
        // Advanced before the checks, so that the next call goes on behind the entry returned
        // here.
        uint32_t s = slot_++;
        if (!t.in_use(s)) continue;
        if (only_new_ && !index_->new_bit(s)) continue;
        return std::make_pair(std::string_view(reinterpret_cast<const char*>(t.key_at(s)), KEY_SIZE),
                              index_->table_.value_at(s));
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, ChunkIndexEntry>> ChunkIndex::items() const {
    std::vector<std::pair<std::string, ChunkIndexEntry>> out;
    out.reserve(size());
    Items it = iteritems();
    while (auto kv = it.next()) out.emplace_back(std::string(kv->first), kv->second);
    return out;
}

std::map<std::string, double> ChunkIndex::stats() const {
    const HashTable& t = table_.table();
    double buckets = static_cast<double>(t.bucket_count());
    return {
        {"count", static_cast<double>(size())},
        {"new", static_cast<double>(new_count_)},
        {"buckets", buckets},
        {"load_factor", size() ? static_cast<double>(size()) / buckets : 0.0},
        {"memory", static_cast<double>(memory_usage())},
    };
}

size_t ChunkIndex::memory_usage() const { return table_.table().memory_usage() + new_.capacity() * sizeof(uint64_t); }

void ChunkIndex::write(const HashTable::Sink& sink) const { table_.table().write(sink); }

std::string ChunkIndex::write() const { return table_.table().write_string(); }

// The filter is asked by slot number, which is how the new marks are kept.
std::string ChunkIndex::write_ids(bool only_new) const {
    if (only_new) return table_.table().write_string([this](uint32_t s) { return new_bit(s); }, true);
    return table_.table().write_string({}, true);
}

void ChunkIndex::validate(std::span<const uint8_t> data) {
    try {
        HashTable::validate(data, KEY_SIZE, ChunkIndexEntry::packed_size);
    } catch (const HashTableFormatError& e) {
        // Callers such as load_piece catch only the index's own error type, so the table's is
        // translated here and in read().
        throw ChunkIndexFormatError(e.what());
    }
}

ChunkIndex ChunkIndex::read(std::span<const uint8_t> data) {
    try {
        ChunkIndex idx(0);
        // The fresh index has an empty bitmap, so nothing that was read counts as new.
        idx.table_ = HashTableNT<ChunkIndexEntry>(HashTable::read(data, KEY_SIZE, ChunkIndexEntry::packed_size));
        return idx;
    } catch (const HashTableFormatError& e) {
        throw ChunkIndexFormatError(e.what());
    }
}

ChunkIndex ChunkIndex::read(std::string_view data) {
    return read(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void ChunkIndex::merge_ids(std::span<const uint8_t> data) {
    // Checked as a whole first, so that malformed data throws before any id has been added.
    validate(data);
    // Values in the data are ignored: each id is set with F_NONE and size 0 and marked new.
    // Callers whose ids are already in a stored piece follow up with clear_new().
    HashTable::for_each_record(data, KEY_SIZE, ChunkIndexEntry::packed_size, [this](const uint8_t* key, const uint8_t*) {
        mark_new(table_.set(key, ChunkIndexEntry{F_NONE, 0}).first);
    });
}

// ---------------------------------------------------------------- pieces

std::string chunkindex_digest(std::string_view data) {
    // The canonical form is big-endian on each host, so the same bytes get the same name
    // everywhere. Its 8 bytes give the 16 hex digits that is_digest expects.
    uint64_t h = XXH64(data.data(), data.size(), CHUNKINDEX_HASH_SEED);
    XXH64_canonical_t c;
    XXH64_canonicalFromHash(&c, h);
    return bin_to_hex(std::string_view(reinterpret_cast<const char*>(c.digest), sizeof c.digest));
}

std::vector<std::string> list_chunkindex_hashes(ChunkIndexRepository& repo) {
    std::vector<std::string> hashes;
    for (const std::string& name : repo.store_list(CACHE_NS)) {
        if (name.size() <= PIECE_PREFIX.size() || name.compare(0, PIECE_PREFIX.size(), PIECE_PREFIX) != 0) continue;
        std::string h = name.substr(PIECE_PREFIX.size());
        // Names that no piece can have (a digest is 16 lowercase hex digits)
        // are not ours.
        if (is_digest(h)) hashes.push_back(std::move(h));
    }
    // Sorted because write_chunkindex_to_repo_cache searches the result with binary_search.
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    hashindex_logger.debug("cached chunk indexes: %s", list_text(hashes));
    return hashes;
}

void delete_chunkindex_cache(ChunkIndexRepository& repo) {
    std::vector<std::string> hashes = list_chunkindex_hashes(repo);
    for (const std::string& h : hashes) repo.store_delete(piece_name(h));
    hashindex_logger.debug("cached chunk indexes deleted: %s", list_text(hashes));
}

// Stores the ids as a piece and returns its digest, also when that piece was there already. With
// incremental, only the entries marked new are written.
std::string write_chunkindex_to_repo_cache(ChunkIndexRepository& repo, ChunkIndex& chunks,
                                           const PieceWriteOptions& o) {
    // A piece must never list an object whose store is not confirmed.
    repo.wait_stored();
    std::string data = chunks.write_ids(o.incremental);
    // Records have a fixed length, so the count follows from the size beyond that of an empty
    // table: at 32 bytes of id and 8 of packed entry, 120 extra bytes are 3 ids.
    size_t n = (data.size() - HashTable::serialized_size(0, ChunkIndex::KEY_SIZE, ChunkIndexEntry::packed_size)) /
               (ChunkIndex::KEY_SIZE + ChunkIndexEntry::packed_size);
    hashindex_logger.debug("caching %d chunk IDs (incremental: %s)", n, o.incremental ? "True" : "False");
    // `data` is a separate copy by now, so the index can give its memory back before the upload.
    // It stays emptied even when the piece turns out to exist.
    if (o.clear) chunks.clear();
    std::string digest = chunkindex_digest(data);
    std::vector<std::string> present = list_chunkindex_hashes(repo);
    bool exists = std::binary_search(present.begin(), present.end(), digest);
    // The same digest stands for the same content, so nothing needs storing. This return also
    // skips clear_new and the deletions below; a caller that needs those sets force_write.
    if (!o.force_write && exists) return digest;

    std::string name = piece_name(digest);
    hashindex_logger.debug("caching chunks index as %s in repository...", name);
    // The order matters: if storing throws, the new marks are still there and the older pieces
    // untouched, so no id is lost. Stopping between store and delete only leaves surplus pieces,
    // which merge to the same set.
    repo.store_store(name, data);
    chunks.clear_new();
    std::vector<std::string> to_delete;
    if (o.delete_other) {
        // `present` was listed before the store, so a piece that someone else adds after that
        // listing is not deleted. The piece just written is left out because a forced write may
        // reuse a name already listed.
        for (const auto& h : present)
            if (h != digest) to_delete.push_back(h);
    } else if (o.delete_these) {
        for (const auto& h : *o.delete_these)
            if (h != digest) to_delete.push_back(h);
    }
    if (!to_delete.empty()) {
        for (const auto& h : to_delete) repo.store_delete(piece_name(h));  // one already gone is fine
        hashindex_logger.debug("cached chunk indexes deleted: %s", list_text(to_delete));
    }
    return digest;
}

std::optional<ChunkIndex> read_chunkindex_from_repo_cache(ChunkIndexRepository& repo, std::string_view hash) {
    PieceState state;
    std::optional<std::string> data = load_piece(repo, hash, state);
    if (!data) return std::nullopt;
    ChunkIndex idx;
    idx.merge_ids({reinterpret_cast<const uint8_t*>(data->data()), data->size()});
    // merge_ids marked all ids new, but they come from a stored piece and need not be written
    // again.
    idx.clear_new();
    return idx;
}

// Prefers the cached pieces and falls back to listing the objects if disable_caches is set or no
// piece is valid. disable_caches only stops the reading of pieces; cache_immediately still writes
// one.
ChunkIndex build_chunkindex_from_repo(ChunkIndexRepository& repo, bool disable_caches, bool cache_immediately) {
    // Names of an earlier single-file form, deleted only where present: a
    // repository without them is then used without any delete (a store that
    // grants no deletes, or a read-only check, must still work).
    for (const std::string& name : repo.store_list(CACHE_NS))
        if (name == "chunks_hash" || name == "chunks") repo.store_delete(std::string(CACHE_NS) + "/" + name);

    ChunkIndex chunks;
    if (!disable_caches) {
        std::vector<std::string> hashes = list_chunkindex_hashes(repo);
        size_t merged = 0;
        for (const std::string& h : hashes) {
            PieceState state;
            std::optional<std::string> data = load_piece(repo, h, state);
            // A piece that does not match its name is skipped; it goes when
            // the pieces are merged into one (below) or replaced by a listing.
            if (!data) continue;
            hashindex_logger.debug("cached chunk index %s gets merged...", h);
            chunks.merge_ids({reinterpret_cast<const uint8_t*>(data->data()), data->size()});
            ++merged;
        }
        if (merged > 0) {
            // Several pieces are replaced by one. merge_ids left each id marked new, so the new
            // piece carries them all, and delete_these limits the deletion to the pieces listed
            // above.
            if (merged > 1 && cache_immediately) {
                PieceWriteOptions o;
                o.force_write = true;
                o.delete_these = hashes;
                write_chunkindex_to_repo_cache(repo, chunks, o);
            } else {
                // What was merged is already in stored pieces, so a later incremental write must
                // not repeat it.
                chunks.clear_new();
            }
            return chunks;
        }
    }

    hashindex_logger.debug("querying the chunk IDs list from the repo...");
    const double t0 = current_clock().monotonic();
    std::optional<std::string> marker;
    size_t skipped = 0;
    // Fetches the listing page by page, each page starting after the last id of the one before.
    for (;;) {
        std::vector<std::string> ids = repo.list_ids(CHUNKINDEX_LIST_LIMIT, marker);
        for (const std::string& id : ids) {
            if (id.size() != ChunkIndex::KEY_SIZE) {
                ++skipped;
                continue;
            }
            // The listing gives no sizes, so 0 is recorded and seen_chunk fills it in later.
            // Listed objects count as used.
            chunks.set(id, ChunkIndexEntry{ChunkIndex::F_USED, 0});
        }
        // A short page is the last. When the total is an exact multiple of the limit, one more
        // call returns an empty page and ends here, before ids.back() would be called on it.
        if (ids.size() < CHUNKINDEX_LIST_LIMIT) break;
        // A listing that does not move on would never end.
        if (marker && ids.back() <= *marker) throw Error("the repository's object listing does not advance");
        marker = ids.back();
    }
    if (skipped) hashindex_logger.warning("%d listed object names are not chunk ids and were ignored", skipped);
    if (repo.lists_manifest_id()) chunks.discard(std::string(ChunkIndex::KEY_SIZE, '\0'));
    double duration = current_clock().monotonic() - t0;
    // The lower bound on the duration avoids dividing by zero when the listing was too quick for
    // the clock.
    double speed = static_cast<double>(chunks.size()) * 34 / std::max(duration, 0.001);
    hashindex_logger.debug("queried %d chunk IDs in %.3f s, ~%s/s", chunks.size(), duration, size_text(speed));
    if (cache_immediately) {
        PieceWriteOptions o;
        // The listing is complete, so the full index is written and takes the place of the other
        // pieces, including those that failed to load.
        o.incremental = false;
        o.force_write = true;
        o.delete_other = true;
        write_chunkindex_to_repo_cache(repo, chunks, o);
    }
    return chunks;
}

}  // namespace vesk

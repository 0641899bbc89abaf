/*
 * Remembers the stat data and chunk list of each regular file under a hash of its path, so that a
 * later backup can skip reading a file that has not changed. The first call of files() loads the
 * map from the cache directory, failing that builds it from the newest archive of the series, and
 * failing that starts empty. Lookups and stores then work on the map in memory, and write()
 * filters it and saves it. Chunk lists are held as slot numbers of the chunk index, so a map has
 * meaning only together with the index it was filled from; the saved form carries ids and sizes
 * instead. An entry's age grows by one at each load and goes back to 0 when its file is matched or
 * stored again.
 */
#include "vesk/files_cache.h"

#include <dirent.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

#include "vesk/constants.h"
#include "vesk/crypto/file_integrity.h"
#include "vesk/crypto/key.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/random.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"
#include "vesk/logger.h"

namespace vesk {

namespace {

auto files_cache_logger = create_logger("vesk.cache");
auto fc_logger = create_logger("vesk.debug.files_cache");

constexpr size_t READ_BLOCK = 65536;
constexpr int64_t NO_LIMIT = std::numeric_limits<int64_t>::max();
// The top of the 16-bit age range. Ages saturate here and the TTL is clamped to it, so an entry
// that has reached 65535 is dropped by write() under every possible TTL.
constexpr uint16_t MAX_AGE = std::numeric_limits<uint16_t>::max();

std::string_view key_view(const uint8_t* key) {
    return {reinterpret_cast<const char*>(key), FilesCacheMap::KEY_SIZE};
}

// The lookup and the store both convert through here, so a time that had to be clamped still
// compares equal to itself later.
int64_t stat_ns(const struct timespec& ts) {
    // Clamped first, so that far-off times cannot overflow.
    int64_t s = safe_s(static_cast<int64_t>(ts.tv_sec));
    return safe_ns(s * 1000000000LL + ts.tv_nsec);
}

std::string entry_text(const FileCacheEntry& e) {
    return percent_format("FileCacheEntry(age=%d, inode=%d, size=%d, ctime=%d, mtime=%d, chunks=[%d entries])",
                          {FmtArg(static_cast<int64_t>(e.age)), FmtArg(static_cast<uint64_t>(e.inode)),
                           FmtArg(static_cast<uint64_t>(e.size)), FmtArg(e.ctime), FmtArg(e.mtime),
                           FmtArg(static_cast<uint64_t>(e.chunks.size()))});
}

// A value in the file that is not an entry.
struct InvalidEntry : InternalError {
    using InternalError::InternalError;
};

}  // namespace

// ---------------------------------------------------------------- modes and names

std::optional<std::string> files_cache_mode_problem(std::string_view mode) {
    // Returns the first problem found, or nothing for a usable mode. Repeated letters are
    // accepted.
    auto quoted = "files cache mode \"" + std::string(mode) + "\": ";
    for (char c : mode)
        if (std::string_view("cmsird").find(c) == std::string_view::npos)
            return quoted + "unknown mode letter '" + std::string(1, c) + "'";
    bool c = mode.find('c') != std::string_view::npos;
    bool m = mode.find('m') != std::string_view::npos;
    bool d = mode.find('d') != std::string_view::npos;
    // This is tested even when 'd' is present, so "cmd" is refused although it would disable the
    // cache.
    if (c && m) return quoted + "ctime and mtime cannot be used together";
    // Size and inode alone are not enough: "si" and "r" fail here, while "ms", "cis" and a plain
    // "d" pass.
    if (!c && !m && !d) return quoted + "it must compare ctime or mtime (or be disabled)";
    return std::nullopt;
}

void check_files_cache_mode(std::string_view mode) {
    if (auto problem = files_cache_mode_problem(mode)) throw ValueError(*problem);
}

// A suffix from the environment replaces the hash of the archive name, so all series run with the
// same suffix share one cache file.
std::string files_cache_name(std::string_view archive_name, std::string_view files_cache_name) {
    const char* suffix = std::getenv("VESK_FILES_CACHE_SUFFIX");
    if (suffix && *suffix) {
        // The suffix becomes part of a file name and of a config option name:
        // it must not lead out of the cache directory or break the config.
        for (const char* p = suffix; *p; ++p) {
            char c = *p;
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
            // The two dot names pass the letter check, so they are refused as a whole; a suffix
            // such as "a..b" is fine.
            if (!ok || std::string_view(suffix) == "." || std::string_view(suffix) == "..")
                throw Error("Invalid VESK_FILES_CACHE_SUFFIX value " + repr_text(suffix) +
                            ": only letters, digits, \".\", \"_\" and \"-\" are allowed.");
        }
        return std::string(files_cache_name) + "." + suffix;
    }
    XXH64_canonical_t c;
    // Seed 0 and the canonical big-endian form make the name the same in every run and on every
    // machine, unlike the map's own randomly seeded hash. The 8 digest bytes give 16 hex digits.
    XXH64_canonicalFromHash(&c, XXH64(archive_name.data(), archive_name.size(), 0));
    return std::string(files_cache_name) + "." +
           bin_to_hex(std::string_view(reinterpret_cast<const char*>(c.digest), sizeof c.digest));
}

std::vector<std::string> discover_files_cache_names(const std::string& path, std::string_view files_cache_name) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    // A directory that cannot be opened counts as one without cache files.
    if (!dir) return names;
    std::string prefix = std::string(files_cache_name) + ".";
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        // The prefix includes the dot, so a longer name that merely begins with the same letters
        // does not match.
        if (n.substr(0, prefix.size()) == prefix) names.emplace_back(n);
    }
    ::closedir(dir);
    // readdir gives no particular order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

int files_cache_ttl() {
    const char* v = std::getenv("VESK_FILES_CACHE_TTL");
    if (!v) return FILES_CACHE_TTL_DEFAULT;
    std::string_view text = v;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise make a
    // good value look invalid.
    errno = 0;
    char* end = nullptr;
    std::string s(text);
    long long n = std::strtoll(s.c_str(), &end, 10);
    // The test for empty text is needed because strtoll consumes nothing there and its end pointer
    // already stands on the terminating zero.
    if (s.empty() || *end != '\0' || errno == ERANGE) {
        files_cache_logger.warning("Invalid VESK_FILES_CACHE_TTL value %r (not an integer), using %d", std::string(v),
                       FILES_CACHE_TTL_DEFAULT);
        return FILES_CACHE_TTL_DEFAULT;
    }
    // A value of 100000 becomes 65535, the largest age an entry can have. Zero and negative values
    // are kept: write() then drops every entry whose age is not 0.
    return static_cast<int>(std::clamp<long long>(n, std::numeric_limits<int>::min(), MAX_AGE));
}

// ---------------------------------------------------------------- FilesCacheMap

FilesCacheMap::FilesCacheMap() {
    seed_ = random_u64();
    // The table size must stay a power of two, because probing masks the hash instead of dividing.
    // A place holds a record index plus one, which leaves 0 to mean empty.
    table_.assign(1024, 0);
    tags_.assign(1024, 0);
}

FilesCacheMap::FilesCacheMap(FilesCacheMap&&) noexcept = default;
FilesCacheMap& FilesCacheMap::operator=(FilesCacheMap&&) noexcept = default;
FilesCacheMap::~FilesCacheMap() = default;

uint64_t FilesCacheMap::hash(std::string_view key) const { return XXH64(key.data(), key.size(), seed_); }

// A byte of the hash beside each table place, so that a probe rarely has to
// look at a record that is not the one it searches.
static inline uint8_t tag_of(uint64_t h) { return static_cast<uint8_t>(h >> 56); }

// Linear probing: returns the place of the key or, when it is absent, the empty place where it
// belongs. The key must have KEY_SIZE bytes, which callers check first. The loop ends because the
// table is never allowed to fill up. Removed records are still found here; callers look at their
// live flag.
size_t FilesCacheMap::probe(std::string_view key) const {
    size_t mask = table_.size() - 1;
    uint64_t h = hash(key);
    uint8_t tag = tag_of(h);
    size_t pos = h & mask;
    for (;;) {
        uint32_t v = table_[pos];
        if (v == 0) return pos;
        // The tag comes from the top byte of the hash and the place from its low bits, so keys
        // that crowd together usually differ in their tags and the record need not be touched.
        if (tags_[pos] == tag && std::memcmp(at(v - 1).key, key.data(), KEY_SIZE) == 0) return pos;
        pos = (pos + 1) & mask;
    }
}

// Doubles the table and places every index again. The records themselves do not move, so pointers
// to them stay valid. Keys in the table are distinct, so looking for an empty place is enough and
// no key is compared.
void FilesCacheMap::grow() {
    std::vector<uint32_t> old = std::move(table_);
    table_.assign(old.size() * 2, 0);
    tags_.assign(table_.size(), 0);
    size_t mask = table_.size() - 1;
    for (uint32_t v : old) {
        if (!v) continue;
        uint64_t h = hash(key_view(at(v - 1).key));
        size_t pos = h & mask;
        while (table_[pos]) pos = (pos + 1) & mask;
        table_[pos] = v;
        tags_[pos] = tag_of(h);
    }
}

// Sizes the table for n records in advance. 1024 places serve up to 768 records, so n = 769
// doubles the table to 2048. For the records only the list of block pointers is reserved; put()
// allocates the blocks as they are needed.
void FilesCacheMap::reserve(size_t n) {
    while (n > table_.size() / 4 * 3) grow();
    size_t blocks = (n + BLOCK - 1) / BLOCK;
    blocks_.reserve(blocks);
}

// A key of the wrong length is simply not found. The returned pointer survives later calls of
// put(), since records live in blocks that never move.
FilesCacheMap::Record* FilesCacheMap::find(std::string_view key) {
    if (key.size() != KEY_SIZE) return nullptr;
    uint32_t v = table_[probe(key)];
    if (!v) return nullptr;
    Record& r = at(v - 1);
    return r.live ? &r : nullptr;
}

const FilesCacheMap::Record* FilesCacheMap::find(std::string_view key) const {
    return const_cast<FilesCacheMap*>(this)->find(key);
}

// The meaning of r.chunk depends on nchunks: unused for 0, the slot itself for 1, and an offset
// into chunk_array_ for more. A list shrinking from 5 to 3 is overwritten in place; one growing
// from 5 to 8 is appended and its old 5 places stay unused. The given span must not point into
// chunk_array_, because the insert may reallocate it.
void FilesCacheMap::set_slots(Record& r, std::span<const uint32_t> slots) {
    if (slots.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("chunk list too long");
    uint32_t n = static_cast<uint32_t>(slots.size());
    if (n == 1) {
        r.chunk = slots[0];
    } else if (n == 0) {
        r.chunk = 0;
    } else if (r.live && r.nchunks > 1 && n <= r.nchunks) {
        // The old list has room: overwrite it in place.
        std::copy(slots.begin(), slots.end(), chunk_array_.begin() + r.chunk);
    } else {
        // Offsets are stored in 32 bits, so the array must not grow beyond what they can address.
        if (chunk_array_.size() + n > std::numeric_limits<uint32_t>::max())
            throw std::length_error("files cache chunk array is full");
        r.chunk = static_cast<uint32_t>(chunk_array_.size());
        chunk_array_.insert(chunk_array_.end(), slots.begin(), slots.end());
    }
    r.nchunks = n;
}

// Inserts an entry or overwrites the one with the same key. A removed entry is revived in its old
// record, so adding and removing the same key does not use up records.
FilesCacheMap::Record& FilesCacheMap::put(std::string_view key, uint16_t age, uint64_t inode, uint64_t size,
                                          int64_t ctime, int64_t mtime, std::span<const uint32_t> slots) {
    if (key.size() != KEY_SIZE) throw ValueError("files cache keys are 32 bytes");
    size_t pos = probe(key);
    Record* r;
    if (table_[pos]) {
        r = &at(table_[pos] - 1);
        if (!r->live) ++live_;
    } else {
        // count_ includes removed records, while live_ does not. The limit keeps index plus one
        // within 32 bits.
        if (count_ == std::numeric_limits<uint32_t>::max() - 1) throw std::length_error("files cache is full");
        if ((count_ >> BLOCK_BITS) >= blocks_.size()) blocks_.push_back(std::make_unique<Record[]>(BLOCK));
        uint32_t idx = count_++;
        r = &at(idx);
        std::memcpy(r->key, key.data(), KEY_SIZE);
        // set_slots() reads live and nchunks to see whether an old list can be reused, so a new
        // record must start with none. For the same reason live is set only after the slots are
        // stored.
        r->live = 0;
        r->nchunks = 0;
        table_[pos] = idx + 1;
        tags_[pos] = tag_of(hash(key));
        ++live_;
        // Growing makes pos stale, so it comes after the place is filled. r still points to the
        // right record.
        if (count_ > table_.size() / 4 * 3) grow();
    }
    set_slots(*r, slots);
    r->age = age;
    r->inode = inode;
    r->size = size;
    r->ctime = ctime;
    r->mtime = mtime;
    r->live = 1;
    return *r;
}

// Only the flag changes. Emptying the table place would cut the probe chain and hide keys that
// were placed behind it.
void FilesCacheMap::remove(std::string_view key) {
    if (Record* r = find(key)) {
        r->live = 0;
        --live_;
    }
}

// For a single chunk the span points into the record itself, otherwise into chunk_array_. A later
// put() may overwrite or reallocate that memory, so use the span before changing the map.
std::span<const uint32_t> FilesCacheMap::slots(const Record& r) const {
    if (r.nchunks == 0) return {};
    if (r.nchunks == 1) return {&r.chunk, 1};
    return {chunk_array_.data() + r.chunk, r.nchunks};
}

size_t FilesCacheMap::memory_usage() const {
    return blocks_.size() * BLOCK * sizeof(Record) + table_.capacity() * sizeof(uint32_t) + tags_.capacity() +
           chunk_array_.capacity() * sizeof(uint32_t) + blocks_.capacity() * sizeof(blocks_[0]);
}

// ---------------------------------------------------------------- FilesCache

FilesCache::FilesCache(Context ctx, std::string mode, std::optional<std::string> archive_name,
                       std::optional<int64_t> start_backup)
    : ctx_(std::move(ctx)), mode_(std::move(mode)), archive_name_(std::move(archive_name)),
      start_backup_(start_backup) {
    // This comes before the flags are set, so that ctime and mtime comparison are never both on.
    check_files_cache_mode(mode_);
    auto has = [&](char c) { return mode_.find(c) != std::string::npos; };
    disabled_ = has('d');
    rechunk_ = has('r');
    cmp_ctime_ = has('c');
    cmp_mtime_ = has('m');
    cmp_size_ = has('s');
    cmp_inode_ = has('i');
    if (!disabled_) {
        const char* suffix = std::getenv("VESK_FILES_CACHE_SUFFIX");
        // Either an archive name or a suffix is enough to name the file. With a suffix,
        // files_cache_name() does not use the archive name at all.
        if (archive_name_ || (suffix && *suffix)) {
            name_ = files_cache_name(archive_name_.value_or(""));
        } else {
            // Without a series there is no file to keep it in.
            files_cache_logger.debug("files cache disabled: no archive name");
            disabled_ = true;
        }
    }
}

// Loads on first use, so a run that never asks for the map does not pay for it. Callers must check
// disabled_ first, because a disabled cache throws here.
FilesCacheMap& FilesCache::files() {
    if (!files_) {
        if (disabled_) throw ProgrammingError("the files cache is disabled");
        files_ = read_from_dir();
        if (!files_) {
            if (auto built = build_from_archive()) files_ = std::move(built);
        }
        if (!files_) files_ = std::make_unique<FilesCacheMap>();
    }
    return *files_;
}

// Changes not yet written are lost, and the next call of files() loads the map again.
void FilesCache::discard() { files_.reset(); }

// Translates chunk ids into slots of the chunk index. It returns false if one chunk cannot be
// represented, and slots then holds only part of the list and must not be used. An empty list
// succeeds with no slots, as for an empty file.
bool FilesCache::compress_chunks(const std::vector<ChunkListEntry>& chunks, std::vector<uint32_t>& slots) {
    ChunkIndex& index = ctx_.chunks();
    slots.clear();
    for (const ChunkListEntry& c : chunks) {
        // Size 0 is refused because the index uses 0 for a size that is not yet known.
        if (c.size == 0 || c.size > std::numeric_limits<uint32_t>::max()) return false;
        uint32_t size = static_cast<uint32_t>(c.size);
        uint32_t slot;
        try {
            slot = index.k_to_idx(c.id_view());
        } catch (const ChunkIndex::KeyError&) {
            return false;
        }
        // An index entry without a size learns it from here, which decompress_chunks() depends on.
        // A different known size means the cached list does not fit this index.
        uint32_t known = index.entry_at(slot).size;
        if (known == 0)
            index.seen_chunk(c.id_view(), size);  // records the size without marking the entry new
        else if (known != size)
            return false;
        slots.push_back(slot);
    }
    return true;
}

// The reverse of compress_chunks(). The record must belong to files_, since its slots may be an
// offset into that map's array. The lookup catches std::out_of_range from here and treats the file
// as changed.
std::vector<ChunkListEntry> FilesCache::decompress_chunks(const FilesCacheMap::Record& r) {
    ChunkIndex& index = ctx_.chunks();
    std::vector<ChunkListEntry> out;
    auto slots = files_->slots(r);
    out.reserve(slots.size());
    for (uint32_t slot : slots) {
        std::string_view id = index.idx_to_k(slot);
        uint32_t size = index.entry_at(slot).size;
        if (size == 0) throw ProgrammingError("files cache: chunk without a size in the chunk index");
        out.emplace_back(id, size);
    }
    return out;
}

void FilesCache::raise_newest(int64_t t) {
    if (!newest_cmtime_ || t > *newest_cmtime_) newest_cmtime_ = t;
}

// Returns null for a file that cannot be read or is malformed, so that files() can fall back to
// the archive. Such a failure costs time but never stops the backup, and no partly read map is
// handed out.
std::unique_ptr<FilesCacheMap> FilesCache::read_from_dir() {
    files_cache_logger.debug("Reading files cache ...");
    fc_logger.debug("FILES-CACHE-LOAD: starting...");
    std::string path = ctx_.cache_dir + "/" + name_;
    std::optional<std::string> record = ctx_.integrity_record ? ctx_.integrity_record(name_) : std::nullopt;
    auto map = std::make_unique<FilesCacheMap>();
    std::vector<uint32_t>& slots = slot_buf_;
    std::vector<ChunkListEntry> chunks;
    const bool debug = files_cache_logger.is_enabled_for(loglevel::DEBUG);
    try {
        IntegrityCheckedFile f(path, false, std::nullopt, record);
        {
            // This is only an estimate to avoid repeated growing: 10,000,000 bytes suggest 100,000
            // entries and lead to a table of 262,144 places. If fstat fails, the map just grows as
            // it fills.
            struct stat st;
            if (::fstat(f.fileno(), &st) == 0 && st.st_size > 0)
                map->reserve(static_cast<size_t>(st.st_size) / 100);  // about the size of a one-chunk entry
        }
        msgpack::UnpackOptions opts;
        opts.max_depth = 8;  // [key, [..., [[id, size], ...]]]
        msgpack::Unpacker unpacker(opts);
        std::string block(READ_BLOCK, '\0');
        for (;;) {
            size_t n = f.read(block.data(), block.size());
            if (n == 0) break;
            unpacker.feed(std::string_view(block.data(), n));
            // An entry may be split between two blocks. Only complete items come out here, and the
            // remainder waits for the next feed.
            while (auto raw = unpacker.next_raw()) {
                msgpack::Reader r(*raw);
                if (r.read_array_header() != 2) throw InvalidEntry("an item is not a (key, entry) pair");
                std::string_view key = r.read_bin();
                if (key.size() != FilesCacheMap::KEY_SIZE) throw InvalidEntry("a key is not 32 bytes");
                if (r.read_array_header() != 6) throw InvalidEntry("an entry does not have six fields");
                uint64_t age = r.read_uint();
                uint64_t inode = r.read_uint();
                uint64_t size = r.read_uint();
                int64_t ctime = msgpack::timestamp_to_int(r.read_timestamp());
                int64_t mtime = msgpack::timestamp_to_int(r.read_timestamp());
                uint32_t nchunks = r.read_array_header();
                chunks.clear();
                chunks.reserve(nchunks);
                for (uint32_t i = 0; i < nchunks; ++i) {
                    if (r.read_array_header() != 2) throw InvalidEntry("a chunk is not an (id, size) pair");
                    std::string_view id = r.read_bin();
                    if (id.size() != ChunkIndex::KEY_SIZE) throw InvalidEntry("a chunk id is not 32 bytes");
                    uint64_t csize = r.read_uint();
                    chunks.emplace_back(id, csize);
                }
                if (!r.at_end()) throw InvalidEntry("trailing data in an entry");
                // Clamped before the addition, so the age cannot wrap to 0 and look fresh: 0
                // becomes 1, 65534 becomes 65535, and 70000 also becomes 65535.
                uint16_t new_age = static_cast<uint16_t>(std::min<uint64_t>(age, MAX_AGE - 1) + 1);
                // A chunk missing from the index spoils only this entry. Its file is then unknown
                // and gets read again, while the load goes on.
                if (!compress_chunks(chunks, slots)) {
                    if (debug) {
                        FileCacheEntry e{static_cast<uint32_t>(std::min<uint64_t>(age, UINT32_MAX)), inode, size,
                                         ctime, mtime, chunks};
                        files_cache_logger.debug("compress_entry failed for %s, skipping.", entry_text(e));
                    }
                    continue;
                }
                map->put(key, new_age, inode, size, ctime, mtime, slots);
            }
        }
        // Bytes left over mean the file was cut off, so the entries read before them are not used
        // either.
        if (unpacker.buffered()) throw InvalidEntry("the file ends inside an entry");
        // Closing stays inside the try block so that an integrity error raised at this point still
        // discards the map.
        f.close();
    } catch (const FileIntegrityError& e) {
        files_cache_logger.debug("The files cache is corrupted. [%s]", e.get_message());
        return nullptr;
    } catch (const msgpack::UnpackException& e) {
        files_cache_logger.debug("The files cache seems invalid. [%s]", std::string(e.what()));
        return nullptr;
    } catch (const InvalidEntry& e) {
        files_cache_logger.debug("The files cache seems invalid. [%s]", std::string(e.what()));
        return nullptr;
    } catch (const msgpack::BufferFull&) {
        files_cache_logger.debug("The files cache seems invalid. [%s]", std::string("an entry is too large"));
        return nullptr;
    } catch (const OSError& e) {
        files_cache_logger.debug("The files cache can't be read. [%s]", std::string(e.what()));
        return nullptr;
    }
    fc_logger.debug("FILES-CACHE-LOAD: finished, %d entries loaded.", static_cast<uint64_t>(map->size()));
    return map;
}

std::unique_ptr<FilesCacheMap> FilesCache::build_from_archive() {
    // A cache named by a suffix alone has no series to look up, so it cannot be rebuilt this way.
    if (!archive_name_ || !ctx_.archives || !ctx_.key) return nullptr;
    std::optional<FilesCacheArchiveSource::ArchiveRef> archive = ctx_.archives->newest_archive(*archive_name_);
    if (!archive) return nullptr;
    files_cache_logger.debug("Building files cache from " + archive->name + " " + archive->start + " " + archive->id_hex +
                 " ...");
    fc_logger.debug("FILES-CACHE-BUILD: starting...");
    auto map = std::make_unique<FilesCacheMap>();
    std::optional<int64_t> newest;
    std::vector<std::string> newest_keys;
    std::vector<uint32_t>& slots = slot_buf_;
    ctx_.archives->for_each_item(*archive, [&](const Item& item) {
        if (!item.mode || !S_ISREG(static_cast<mode_t>(*item.mode)) || !item.path) return;
        // Without both times an entry could never be trusted to match.
        if (!item.ctime || !item.mtime) return;
        const std::vector<ChunkListEntry> none;
        const std::vector<ChunkListEntry>& chunks = item.chunks ? *item.chunks : none;
        if (!compress_chunks(chunks, slots)) return;
        // The lookup's path_hash must be made in the same way from the same form of the path, or
        // no entry built here will ever match.
        std::string key = ctx_.key->id_hash(*item.path);
        int64_t size = item.size ? *item.size : item.get_size(true);
        // Archives may lack the inode. It is stored as 0, so under mode 'i' the file counts as
        // changed unless its inode is 0 as well.
        uint64_t inode = item.inode && *item.inode > 0 ? static_cast<uint64_t>(*item.inode) : 0;
        map->put(key, 0, inode, static_cast<uint64_t>(std::max<int64_t>(size, 0)), *item.ctime, *item.mtime, slots);
        int64_t t = std::max(*item.ctime, *item.mtime);
        // Collects all keys that share the newest time: for the times 5, 9, 7, 9 both entries with
        // 9 end up in the list and are removed below.
        if (!newest || t > *newest) {
            newest = t;
            newest_keys.clear();
        }
        if (t == *newest) newest_keys.push_back(std::move(key));
    });
    // The newest files of that backup may have changed right after it read
    // them: they are not trusted.
    for (const auto& k : newest_keys) map->remove(k);
    if (newest) raise_newest(*newest);
    fc_logger.debug("FILES-CACHE-BUILD: finished, %d entries loaded.", static_cast<uint64_t>(map->size()));
    return map;
}

// An empty result means the file is not known; true without chunks means known but changed; true
// with chunks means the content need not be read. Only path_hash selects the entry, hashed_path
// just appears in the log.
FileCacheLookup FilesCache::file_known_and_unchanged(std::string_view hashed_path, std::string_view path_hash,
                                                     const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return {};
    if (disabled_) {
        fc_logger.debug("UNKNOWN: files cache disabled");
        return {};
    }
    // This returns before the map is touched, yet memorize_file() still records the new chunks, so
    // later runs without 'r' can use them.
    if (rechunk_) {
        fc_logger.debug("UNKNOWN: rechunking enforced");
        return {};
    }
    FilesCacheMap::Record* r = files().find(path_hash);
    if (!r) {
        fc_logger.debug("UNKNOWN: no file metadata in cache for: %r", std::string(hashed_path));
        return {};
    }
    if (cmp_size_ && r->size != static_cast<uint64_t>(st.st_size)) {
        fc_logger.debug("KNOWN-CHANGED: file size has changed: %r", std::string(hashed_path));
        return {true, std::nullopt};
    }
    if (cmp_inode_ && r->inode != static_cast<uint64_t>(st.st_ino)) {
        fc_logger.debug("KNOWN-CHANGED: file inode number has changed: %r", std::string(hashed_path));
        return {true, std::nullopt};
    }
    int64_t ctime = stat_ns(st.st_ctim), mtime = stat_ns(st.st_mtim);
    if (cmp_ctime_ && r->ctime != ctime) {
        fc_logger.debug("KNOWN-CHANGED: file ctime has changed: %r", std::string(hashed_path));
        return {true, std::nullopt};
    }
    if (cmp_mtime_ && r->mtime != mtime) {
        fc_logger.debug("KNOWN-CHANGED: file mtime has changed: %r", std::string(hashed_path));
        return {true, std::nullopt};
    }
    // The chunk list is resolved before the record is updated, so an entry whose slots are
    // unusable does not get its age reset.
    std::vector<ChunkListEntry> chunks;
    try {
        chunks = decompress_chunks(*r);
    } catch (const std::out_of_range&) {
        // A slot the chunk index no longer holds: the entry cannot be used.
        return {true, std::nullopt};
    }
    // Fields the mode did not compare may have changed. Under "ms", for example, a new inode and
    // ctime are taken over here, so a later run with another mode compares against current values.
    r->inode = static_cast<uint64_t>(st.st_ino);
    r->ctime = ctime;
    r->mtime = mtime;
    r->age = 0;
    return {true, std::move(chunks)};
}

// The chunks must already be in the chunk index with the same sizes; anything else is a caller's
// error and throws instead of being skipped.
void FilesCache::memorize_file(std::string_view hashed_path, std::string_view path_hash, const struct stat& st,
                               const std::vector<ChunkListEntry>& chunks) {
    if (!S_ISREG(st.st_mode)) return;
    if (disabled_) {
        fc_logger.debug("FILES-CACHE-NOUPDATE: files cache disabled");
        return;
    }
    // This must come before compress_chunks(): a first load uses slot_buf_ itself and would
    // overwrite the slots prepared for this file.
    FilesCacheMap& map = files();
    if (!compress_chunks(chunks, slot_buf_))
        throw ProgrammingError("files cache: a chunk of " + std::string(hashed_path) +
                               " is not in the chunk index or has another size there");
    int64_t ctime = stat_ns(st.st_ctim), mtime = stat_ns(st.st_mtim);
    map.put(path_hash, 0, static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size), ctime, mtime,
            slot_buf_);
    raise_newest(std::max(ctime, mtime));
    // Checked first because building the entry copies the whole chunk list.
    if (fc_logger.is_enabled_for(loglevel::DEBUG)) {
        FileCacheEntry e{0, static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size), ctime, mtime, chunks};
        fc_logger.debug("FILES-CACHE-UPDATE: put %s <- %r", entry_text(e), std::string(hashed_path));
    }
}

// Looks only at a map that is already loaded and never triggers loading. The age is left as it is.
std::optional<FileCacheEntry> FilesCache::entry(std::string_view path_hash) {
    if (!files_) return std::nullopt;
    const FilesCacheMap::Record* r = files_->find(path_hash);
    if (!r) return std::nullopt;
    return FileCacheEntry{r->age, r->inode, r->size, r->ctime, r->mtime, decompress_chunks(*r)};
}

// Saves the entries that may be trusted next time and returns the integrity data of the written
// file, for the caller to keep.
std::string FilesCache::write() {
    if (!files_) throw ProgrammingError("the files cache was not loaded");
    // A file changed again right after it was read may keep the same timestamp, so the newest
    // times are not trusted. With stored times 100, 200, 200 and no start time the limit is 200:
    // the first entry stays and the other two go. A known start time can only lower the limit.
    int64_t limit = newest_cmtime_.value_or(NO_LIMIT);
    if (start_backup_) limit = std::min(limit, *start_backup_ - TIME_DIFFERS2_NS);
    const int ttl = files_cache_ttl();
    ChunkIndex& index = ctx_.chunks();

    std::string path = ctx_.cache_dir + "/" + name_;
    IntegrityCheckedFile f(path, true);
    fc_logger.debug("FILES-CACHE-SAVE: starting...");
    msgpack::Packer p(2 * READ_BLOCK);
    uint64_t age_discarded = 0, race_discarded = 0, kept = 0;
    files_->for_each([&](const FilesCacheMap::Record& r) {
        // Entries of age 0 face only the time check and older ones only the TTL. With a TTL of 2,
        // an entry of age 1 is kept and one of age 2 is dropped.
        if (r.age == 0) {
            if (std::max<int64_t>(int64_t{r.ctime}, int64_t{r.mtime}) >= limit) {
                ++race_discarded;
                return;
            }
        } else if (r.age >= ttl) {
            ++age_discarded;
            return;
        }
        auto slots = files_->slots(r);
        // The field order must match read_from_dir(). Chunks are written as ids and sizes because
        // slot numbers mean nothing outside this index.
        p.pack_array_header(2).pack_bin(key_view(r.key)).pack_array_header(6);
        // The age is saved unchanged; the next load adds the one.
        p.pack_uint(r.age).pack_uint(r.inode).pack_uint(r.size);
        p.pack_timestamp(msgpack::int_to_timestamp(r.ctime)).pack_timestamp(msgpack::int_to_timestamp(r.mtime));
        p.pack_array_header(slots.size());
        for (uint32_t slot : slots)
            p.pack_array_header(2).pack_bin(index.idx_to_k(slot)).pack_uint(index.entry_at(slot).size);
        ++kept;
        // Flushed only between entries, so the buffer exceeds READ_BLOCK by less than one entry.
        if (p.size() >= READ_BLOCK) {
            f.write(p.buffer());
            p.clear();
        }
    });
    if (p.size()) f.write(p.buffer());
    // The file is closed before its integrity data is taken for the return value.
    f.close();
    fc_logger.debug("FILES-CACHE-KILL: removed %d entries with age >= TTL [%d]", age_discarded,
                    static_cast<int64_t>(ttl));
    fc_logger.debug("FILES-CACHE-KILL: removed %d entries with ctime/mtime >= %s", race_discarded,
                    DateTime::from_ns(limit).isoformat());
    fc_logger.debug("FILES-CACHE-SAVE: finished, %d remaining entries saved.", kept);
    return *f.integrity_data();
}

}  // namespace vesk

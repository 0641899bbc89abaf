/*
 * Wraps a repository so that objects read from it can be transformed and, when it is remote or
 * caching is forced, kept as files in a temporary directory. cache_if_remote picks the
 * pass-through or the caching class. Reads go through a sequence that takes one key at a time: a
 * cached key is read back from its file, another comes from a batch requested up front, and the
 * rest are fetched singly. Fetched data is transformed, packed, written and counted against a
 * limit derived from free disk space, and exceeding it evicts entries. Sequences refer back to the
 * object that made them, so that object must outlive them.
 */
#include "vesk/repository_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "vesk/compress.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/sizes.h"
#include "vesk/logger.h"

namespace vesk {

namespace {

auto repository_cache_logger = create_logger("vesk.remote");

// 4 bytes of csize, 8 of digest, 1 of compressor type and 1 of level; the payload starts right
// after.
constexpr size_t RECORD_HEADER = 14;

// Two lowercase digits per byte, so 0xab gives "ab". The loop variable is unsigned because a
// negative char, once shifted, would index before the table.
std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- the decrypted record

std::string pack_decrypted_record(const CachedValue& value) {
    // compress() fills in the type and level that go into bytes 12 and 13. The payload it returns
    // is a view that owns nothing, so buf and value must stay alive and unchanged until the append
    // at the end.
    ObjectMeta meta;
    std::string buf;
    std::string_view payload = LZ4_COMPRESSOR()->compress(meta, value.data, buf);
    std::string out(RECORD_HEADER, '\0');
    // The field is 4 bytes wide: 4294967295 still fits, while 4294967296 throws instead of being
    // cut to 0.
    if (value.csize > UINT32_MAX) throw ValueError("an object size does not fit the cache record");
    uint32_t csize = static_cast<uint32_t>(value.csize);
    std::memcpy(out.data(), &csize, 4);
    uint64_t digest = xxh64(payload);
    // Highest byte first: i = 0 shifts by 56 into out[4], i = 7 shifts by 0 into out[11]. The
    // unpacking loop relies on this order. csize, by contrast, is copied in the machine's own byte
    // order.
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<char>(digest >> (56 - 8 * i));
    out[12] = static_cast<char>(meta.ctype.value_or(compressor_id::LZ4));
    out[13] = static_cast<char>(meta.clevel.value_or(255));
    out.append(payload);
    return out;
}

// Inverse of pack_decrypted_record. The length is tested first because the fixed offsets below
// need a whole header, and the digest is tested before decompression so that a damaged payload
// never reaches the decompressor.
CachedValue unpack_decrypted_record(std::string_view record) {
    if (record.size() < RECORD_HEADER) throw IntegrityError("detected corrupted data in metadata cache");
    std::string_view payload = record.substr(RECORD_HEADER);
    uint64_t digest = 0;
    for (int i = 0; i < 8; ++i) digest = (digest << 8) | static_cast<unsigned char>(record[4 + i]);
    if (xxh64(payload) != digest) throw IntegrityError("detected corrupted data in metadata cache");
    uint32_t csize = 0;
    std::memcpy(&csize, record.data(), 4);
    CompressorPtr c = compressor_for(detect_compressor(record.substr(12, 2)));
    ObjectMeta meta;
    meta.ctype = static_cast<unsigned char>(record[12]);
    meta.clevel = static_cast<unsigned char>(record[13]);
    meta.csize = payload.size();
    // The returned csize is the one stored in the header, not the length of the LZ4 payload, so a
    // hit reports the same size as the first fetch did.
    return {csize, c->decompress(nullptr, payload)};
}

// ---------------------------------------------------------------- pass-through

RepositoryNoCache::RepositoryNoCache(RepositoryBase& repository, Transform transform)
    : repository_(repository), transform_(std::move(transform)) {}

CachedValue RepositoryNoCache::transform(const ChunkId& id, std::string&& data) const {
    if (transform_) return transform_(id, std::move(data));
    // The length is taken before the move, since a moved-from string has no dependable size.
    uint64_t n = data.size();
    return {n, std::move(data)};
}

namespace {

class PassThroughSeq : public CachedObjectSeq {
public:
    PassThroughSeq(std::unique_ptr<ObjectSeq> seq, const RepositoryNoCache::Transform& transform)
        : seq_(std::move(seq)), transform_(transform) {}
    std::optional<CachedObject> next() override {
        // An ended sequence gives nullopt, whereas an object without data gives an item whose
        // value is empty. Callers can tell the two apart.
        std::optional<FetchedObject> f = seq_->next();
        if (!f) return std::nullopt;
        CachedObject o;
        o.id = f->id;
        if (f->data) {
            if (transform_) {
                o.value = transform_(f->id, std::move(*f->data));
            } else {
                uint64_t n = f->data->size();
                o.value = CachedValue{n, std::move(*f->data)};
            }
        }
        return o;
    }

private:
    std::unique_ptr<ObjectSeq> seq_;
    // A reference to the owner's member, not a copy: the RepositoryNoCache has to live as long as
    // the sequence.
    const RepositoryNoCache::Transform& transform_;
};

}  // namespace

// The last parameter is ignored, as nothing is stored here.
std::unique_ptr<CachedObjectSeq> RepositoryNoCache::get_many(std::vector<ChunkId> keys, bool read_data,
                                                             bool raise_missing, bool) {
    return std::make_unique<PassThroughSeq>(repository_.get_many(std::move(keys), {read_data, false, raise_missing}),
                                            transform_);
}

// Runs a one-key sequence. The result is empty both when the sequence yields nothing and when its
// item carries no data.
std::optional<CachedValue> RepositoryNoCache::get(const ChunkId& key, bool read_data, bool raise_missing) {
    auto seq = get_many({key}, read_data, raise_missing, false);
    std::optional<CachedObject> o = seq->next();
    if (!o) return std::nullopt;
    return std::move(o->value);
}

// ---------------------------------------------------------------- the cache

RepositoryCache::RepositoryCache(RepositoryBase& repository, Pack pack, Unpack unpack, Transform transform)
    : RepositoryNoCache(repository, std::move(transform)), pack_(std::move(pack)), unpack_(std::move(unpack)) {
    std::error_code ec;
    std::string tmp = std::filesystem::temp_directory_path(ec).string();
    if (ec || tmp.empty()) tmp = "/tmp";
    std::string templ = tmp + "/vesk-cache-XXXXXX";
    // mkdtemp replaces the X characters inside templ itself, so basedir_ is assigned only
    // afterwards. measure_limit comes last because it asks for the free space of that directory.
    if (!::mkdtemp(templ.data())) throw_os_error(templ);  // mode 0700
    basedir_ = templ;
    measure_limit();
}

RepositoryCache::~RepositoryCache() {
    try {
        // close() throws when the directory can't be removed, and an exception leaving a
        // destructor would end the program.
        close();
    } catch (...) {
        std::error_code ec;
        if (!basedir_.empty()) std::filesystem::remove_all(basedir_, ec);
    }
}

void RepositoryCache::set_free_space_probe(std::function<uint64_t()> probe) {
    // The new limit applies at once, but entries over it stay until a later add_entry triggers
    // backoff.
    free_space_ = std::move(probe);
    measure_limit();
}

// The limit is a quarter of the free space, capped at MAX_SIZE_LIMIT: 400 MB free gives 100 MB if
// the cap is higher. If statvfs fails, free space counts as 0 and so does the limit, which makes
// backoff evict everything.
void RepositoryCache::measure_limit() {
    uint64_t free_bytes = 0;
    if (free_space_) {
        free_bytes = free_space_();
    } else {
        struct statvfs st {};
        if (::statvfs(basedir_.c_str(), &st) == 0) free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }
    size_limit_ = std::min<uint64_t>(free_bytes / 4, MAX_SIZE_LIMIT);
}

// The leading byte keeps results fetched with and without read_data apart, so one can't be served
// in place of the other for the same id.
std::string RepositoryCache::cache_key(const ChunkId& id, bool read_data) {
    std::string key(1, read_data ? '\x01' : '\x00');
    key.append(reinterpret_cast<const char*>(id.data()), id.size());
    return key;
}

// Ids are raw bytes and may contain a slash or a zero byte, hence the hex name. An entry made with
// read_data has a name starting with "01".
std::string RepositoryCache::path_of(const std::string& key) const { return basedir_ + "/" + hex_of(key); }

CachedValue RepositoryCache::read_entry(const std::string& key) {
    std::string path = path_of(key);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(path);
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            // errno is saved first because close() may overwrite it.
            int err = errno;
            ::close(fd);
            throw_os_error(err, path);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (unpack_) return unpack_(std::move(bytes));
    uint64_t n = bytes.size();
    return {n, std::move(bytes)};
}

// Transforms fetched data and, if cache is set, stores it. The caller gets the value even when the
// disk is full, because ENOSPC only costs the entry; other write errors are thrown. size_ and
// cache_ change only after the file is completely written and closed, so a failed entry is never
// listed.
CachedValue RepositoryCache::add_entry(const std::string& key, const ChunkId& id, std::string&& data, bool cache) {
    CachedValue value = transform(id, std::move(data));
    if (!cache) return value;
    std::string packed = pack_ ? pack_(value) : value.data;
    std::string path = path_of(key);
    // O_EXCL insists on a new file, so callers must check first that the key isn't cached, as
    // Seq::next does.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        try {
            write_all(fd, packed, {.name = path});
        } catch (const OSError& e) {
            err = e.errno_() ? e.errno_() : EIO;
        }
        // Some file systems report a failed write only at close, so its result counts too, unless
        // an earlier error is already held.
        if (::close(fd) != 0 && !err) err = errno;
    }
    if (err) {
        ::unlink(path.c_str());  // a missing file is fine
        if (err != ENOSPC) throw_os_error(err, path);
        ++enospc;
        backoff();
        return value;
    }
    size_ += packed.size();
    cache_.insert(key);
    // backoff may evict the entry just added; value is already in memory, so the caller is
    // unaffected.
    if (size_ > size_limit_) backoff();
    return value;
}

// Measures the limit anew, then evicts down to 90% of it so that the next few additions don't each
// trigger another round. With a limit of 100 MB, eviction stops at 90 MB or below. After ENOSPC
// the fresh limit is small, so much or all of the cache may go.
void RepositoryCache::backoff() {
    measure_limit();
    uint64_t target = static_cast<uint64_t>(static_cast<double>(size_limit_) * 0.9);
    while (size_ > target && !cache_.empty()) {
        auto it = cache_.begin();  // no usage order is kept: any entry goes
        std::string path = path_of(*it);
        struct stat st {};
        uint64_t file_size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        // A file that can't be examined counts as 0 bytes but its entry is still erased, so the
        // loop ends. The min keeps the unsigned total from wrapping below zero.
        size_ -= std::min(size_, file_size);
        ::unlink(path.c_str());
        cache_.erase(it);
        ++evictions;
    }
}

void RepositoryCache::log_instrumentation() {
    repository_cache_logger.debug(
        "RepositoryCache: current items %d, size %s / %s, %d hits, %d misses, %d slow misses (+%.1fs), %d "
        "evictions, %d ENOSPC hit",
        cache_.size(), format_file_size(static_cast<double>(size_)), format_file_size(static_cast<double>(size_limit_)),
        hits, misses, slow_misses, slow_lat, evictions, enospc);
}

void RepositoryCache::close() {
    // An empty basedir_ marks the cache as closed, which makes a second call harmless.
    if (basedir_.empty()) return;
    // Instrumentation lines must not keep the cache from closing.
    quietly([&] { log_instrumentation(); });
    cache_.clear();
    size_ = 0;
    std::error_code ec;
    std::filesystem::remove_all(basedir_, ec);
    // Cleared before the throw, so the cache counts as closed even if removal failed; the old path
    // is kept for the error.
    std::string dir = std::exchange(basedir_, std::string());
    if (ec) throw_os_error(ec.value(), dir);
}

// Yields one item per requested key, in the order given. For A, B, A with nothing cached, the
// batch asks for A and B, and the second A is read from its file: two misses and one hit. With
// cache off, or if A was evicted meanwhile, that second A becomes a slow miss.
class RepositoryCache::Seq : public CachedObjectSeq {
public:
    Seq(RepositoryCache& c, std::vector<ChunkId> keys, bool read_data, bool raise_missing, bool cache)
        : c_(c), keys_(std::move(keys)), read_data_(read_data), raise_missing_(raise_missing), cache_(cache) {
        // Each key not yet cached is asked once, in one batch, however often
        // it is named: a repeat is served from the entry its first fetch made.
        std::vector<ChunkId> ask;
        for (const ChunkId& id : keys_) {
            std::string k = cache_key(id, read_data_);
            if (c_.cached(k) || asked_.count(id)) continue;
            asked_[id] = 1;
            ask.push_back(id);
        }
        if (!ask.empty()) fetched_ = c_.repository_.get_many(std::move(ask), {read_data_, false, raise_missing_});
    }
    ~Seq() override = default;

    std::optional<CachedObject> next() override {
        if (pos_ >= keys_.size()) {
            drain();
            return std::nullopt;
        }
        // The position moves on before any fetch, so after an exception the next call continues
        // with the following key.
        const ChunkId id = keys_[pos_++];
        std::string key = cache_key(id, read_data_);
        CachedObject out;
        out.id = id;
        if (c_.cached(key)) {
            out.value = c_.read_entry(key);
            ++c_.hits;
            return out;
        }
        // asked_ holds the ids whose results the batch has yet to deliver; only for those is it
        // worth reading on.
        auto pending = asked_.find(id);
        if (pending != asked_.end() && fetched_) {
            // The batch holds it further on; results passed over on the way
            // belong to keys that were asked more than once (now cached) and are dropped.
            while (std::optional<FetchedObject> f = fetched_->next()) {
                auto a = asked_.find(f->id);
                // Removed even when the result is passed over. Otherwise a later request for that
                // id would run through the rest of the batch in vain and lose the results other
                // keys still need.
                if (a != asked_.end()) asked_.erase(a);
                if (f->id != id) continue;
                // An object without data is not stored, so a repeat of its key is fetched again on
                // its own.
                if (f->data) out.value = c_.add_entry(key, id, std::move(*f->data), cache_);
                ++c_.misses;
                return out;
            }
        }
        // Evicted since the batch was put together: fetched alone.
        double t0 = current_clock().monotonic();
        std::optional<std::string> data = c_.repository_.get(id, {read_data_, raise_missing_});
        // Only the repository call is timed; transforming and storing are left out.
        c_.slow_lat += current_clock().monotonic() - t0;
        if (data) out.value = c_.add_entry(key, id, std::move(*data), cache_);
        ++c_.slow_misses;
        return out;
    }

private:
    // Reads off results left in the batch, for instance for a key that another sequence cached in
    // the meantime. The reset makes further calls do nothing.
    void drain() {
        if (!fetched_) return;
        while (fetched_->next()) {
        }
        fetched_.reset();
    }
    RepositoryCache& c_;
    std::vector<ChunkId> keys_;
    bool read_data_, raise_missing_, cache_;
    size_t pos_ = 0;
    std::map<ChunkId, int> asked_;
    std::unique_ptr<ObjectSeq> fetched_;
};

// With cache false, existing entries are still used, but newly fetched objects are not stored.
std::unique_ptr<CachedObjectSeq> RepositoryCache::get_many(std::vector<ChunkId> keys, bool read_data,
                                                           bool raise_missing, bool cache) {
    if (basedir_.empty()) throw ProgrammingError("RepositoryCache used after close");
    return std::make_unique<Seq>(*this, std::move(keys), read_data, raise_missing, cache);
}

// ---------------------------------------------------------------- choosing

namespace {

// Adapts a cached sequence to the plain repository interface. csize is dropped on the way, and a
// missing value stays missing.
class AsObjectSeq : public ObjectSeq {
public:
    explicit AsObjectSeq(std::unique_ptr<CachedObjectSeq> seq) : seq_(std::move(seq)) {}
    std::optional<FetchedObject> next() override {
        std::optional<CachedObject> o = seq_->next();
        if (!o) return std::nullopt;
        FetchedObject f;
        f.id = o->id;
        if (o->value) f.data = std::move(o->value->data);
        return f;
    }

private:
    std::unique_ptr<CachedObjectSeq> seq_;
};

}  // namespace

std::unique_ptr<ObjectSeq> as_object_seq(std::unique_ptr<CachedObjectSeq> seq) {
    return std::make_unique<AsObjectSeq>(std::move(seq));
}

std::unique_ptr<RepositoryNoCache> cache_if_remote(RepositoryBase& repository, CacheIfRemoteOptions options) {
    RepositoryCache::Pack pack = std::move(options.pack);
    RepositoryCache::Unpack unpack = std::move(options.unpack);
    RepositoryNoCache::Transform transform = std::move(options.transform);
    if (options.decrypted_cache) {
        // These three are set below, so accepting the caller's own as well would silently discard
        // them.
        if (pack || unpack || transform)
            throw ProgrammingError("decrypted_cache and pack/unpack/transform are incompatible");
        // The lambda captures this raw pointer, so the RepoObj must outlive the returned object.
        const RepoObj* objs = options.decrypted_cache;
        pack = [](const CachedValue& v) { return pack_decrypted_record(v); };
        unpack = [](std::string&& bytes) { return unpack_decrypted_record(bytes); };
        // Turns a stored object into plaintext once, at fetch time. pack then writes it
        // LZ4-compressed, so a hit needs only a digest check and decompression, not another parse.
        transform = [objs](const ChunkId& id, std::string&& data) {
            std::string_view idv(reinterpret_cast<const char*>(id.data()), id.size());
            auto [meta, plaintext] = objs->parse(idv, data, "*");
            // If the metadata names no size, the length of the object as fetched is used.
            uint64_t csize = meta.csize.value_or(data.size());
            return CachedValue{csize, std::move(plaintext)};
        };
    }
    if (options.force_cache || repository.traits().remote)
        return std::make_unique<RepositoryCache>(repository, std::move(pack), std::move(unpack), std::move(transform));
    // Without a cache, pack and unpack have no use and are dropped, but transform still applies.
    return std::make_unique<RepositoryNoCache>(repository, std::move(transform));
}

}  // namespace vesk

// The fetched-object cache: passes that read the same objects again and
// again (the archive checker's item streams) wrap their repository with
// cache_if_remote(). For a remote repository every fetched object is kept as
// a file in a private temporary directory, so a second read is a file read
// instead of a round trip to the server; a local repository is read through
// unchanged.
//
//   auto cache = cache_if_remote(repo, {.decrypted_cache = &repo_objs});
//   auto seq = cache->get_many(ids);          // misses pipelined in one batch
//   while (auto obj = seq->next()) use(obj->value->csize, obj->value->data);
//   cache->close();                           // (or the destructor) deletes it all
//
// With `decrypted_cache` the entries hold objects already parsed: plaintext
// compressed with LZ4 behind a 14-byte record header (csize in host order,
// XXH64 of the payload as in object headers, ctype, clevel), so repeated
// reads skip decryption and the id check; the digest guards against damage
// (IntegrityError "detected corrupted data in metadata cache"). Entries are
// written and read by this process only and never outlive the object: the
// directory (decrypted plaintext!) goes on close, on destruction and so on
// every exit path that unwinds, handled signals included.
//
// Size: at most a quarter of the free space of the directory's file system
// and at most 2 GiB (measured at creation and before every eviction);
// eviction removes arbitrary entries down to 90 % of that. A full disk only
// leaves the entry out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace vesk {

// What the wrappers yield per key: the transformed value, and with the
// decrypted cache the object's stored size.
struct CachedValue {
    uint64_t csize = 0;
    std::string data;
    bool operator==(const CachedValue&) const = default;
};

struct CachedObject {
    ChunkId id{};
    // Nothing for a missing object asked without raise_missing.
    std::optional<CachedValue> value;
};

class CachedObjectSeq {
public:
    virtual ~CachedObjectSeq() = default;
    virtual std::optional<CachedObject> next() = 0;
};

// The pass-through wrapper (and the interface of both).
class RepositoryNoCache {
public:
    // What the repository returned -> what the wrapper yields (default: the
    // bytes unchanged, csize their length).
    using Transform = std::function<CachedValue(const ChunkId& id, std::string&& data)>;

    explicit RepositoryNoCache(RepositoryBase& repository, Transform transform = {});
    virtual ~RepositoryNoCache() = default;
    RepositoryNoCache(const RepositoryNoCache&) = delete;
    RepositoryNoCache& operator=(const RepositoryNoCache&) = delete;

    // One transformed value per key, in key order; repository errors come
    // at the position of their key.
    virtual std::unique_ptr<CachedObjectSeq> get_many(std::vector<ChunkId> keys, bool read_data = true,
                                                      bool raise_missing = true, bool cache = true);
    // get_many of the one key without storing a miss.
    std::optional<CachedValue> get(const ChunkId& key, bool read_data = true, bool raise_missing = true);
    virtual void close() {}
    virtual void log_instrumentation() {}

    RepositoryBase& repository() { return repository_; }

protected:
    CachedValue transform(const ChunkId& id, std::string&& data) const;
    RepositoryBase& repository_;
    Transform transform_;
};

class RepositoryCache : public RepositoryNoCache {
public:
    // Value -> stored bytes and back (default: the value's bytes as they are).
    using Pack = std::function<std::string(const CachedValue&)>;
    using Unpack = std::function<CachedValue(std::string&&)>;

    static constexpr uint64_t MAX_SIZE_LIMIT = 2147483648ULL;

    // Makes the private directory ("vesk-cache-..." in the system temporary
    // directory, owner only); OSError when it cannot be made.
    RepositoryCache(RepositoryBase& repository, Pack pack = {}, Unpack unpack = {}, Transform transform = {});
    // close().
    ~RepositoryCache() override;

    std::unique_ptr<CachedObjectSeq> get_many(std::vector<ChunkId> keys, bool read_data = true,
                                              bool raise_missing = true, bool cache = true) override;
    // Logs the statistics, forgets the entries and deletes the directory.
    void close() override;
    void log_instrumentation() override;

    const std::string& basedir() const { return basedir_; }
    uint64_t size() const { return size_; }
    uint64_t size_limit() const { return size_limit_; }
    size_t entries() const { return cache_.size(); }
    uint64_t hits = 0, misses = 0, slow_misses = 0, evictions = 0, enospc = 0;
    double slow_lat = 0;

    // The cached key of an id: 0x01 (whole object) or 0x00 (header and meta
    // only) followed by the id.
    static std::string cache_key(const ChunkId& id, bool read_data);
    // Seam for tests: the free space (bytes) used for size_limit, instead of
    // the file system's.
    void set_free_space_probe(std::function<uint64_t()> probe);

private:
    class Seq;
    bool cached(const std::string& key) const { return cache_.count(key) != 0; }
    CachedValue read_entry(const std::string& key);
    CachedValue add_entry(const std::string& key, const ChunkId& id, std::string&& data, bool cache);
    void backoff();
    void measure_limit();
    std::string path_of(const std::string& key) const;

    Pack pack_;
    Unpack unpack_;
    std::string basedir_;
    std::set<std::string> cache_;
    uint64_t size_ = 0, size_limit_ = 0;
    std::function<uint64_t()> free_space_;
};

// The decrypted record of one value (its pack) and back (its unpack, which
// raises IntegrityError on a digest mismatch).
std::string pack_decrypted_record(const CachedValue& value);
CachedValue unpack_decrypted_record(std::string_view record);

// The values of a wrapper's sequence as fetched objects (the data of each
// value; nothing for a missing object), for code that reads through the
// ObjectSeq seam.
std::unique_ptr<ObjectSeq> as_object_seq(std::unique_ptr<CachedObjectSeq> seq);

struct CacheIfRemoteOptions {
    // An object formatter: the wrapper yields (csize, plaintext) of parsed
    // objects and caches them decrypted. Not with pack, unpack or transform
    // (ProgrammingError).
    const RepoObj* decrypted_cache = nullptr;
    RepositoryCache::Pack pack;
    RepositoryCache::Unpack unpack;
    RepositoryNoCache::Transform transform;
    // Cache even a local repository (tests).
    bool force_cache = false;
};

// A RepositoryCache for a remote repository (traits().remote) or with
// force_cache, else a RepositoryNoCache with the transform.
std::unique_ptr<RepositoryNoCache> cache_if_remote(RepositoryBase& repository, CacheIfRemoteOptions options = {});

}  // namespace vesk

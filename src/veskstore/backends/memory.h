// A store back end that keeps its storage in memory: the real store and
// repository rules for tests, benchmarks and fuzz targets, without a file
// system. Nothing is written anywhere, and the storage ends with the last
// back end that uses it, so no URL scheme leads here: a repository that
// vanishes at exit must never be something a user can ask for.
//
// The storage is a tree of directories and items, as the file back end's is:
// a name passes validate_name, missing parents of a stored or moved item are
// made, a listing is sorted and hides names that end in ".tmp", and a name
// used as the wrong kind (loading a directory, storing below an item) fails
// with the operating-system error the file back end would raise. Several
// back ends may share one storage, as several processes share a directory:
// each has its own open state, all see the same items, and every operation
// is atomic.
//
//   auto backend = std::make_unique<vesk::store::MemoryBackend>();
//   auto storage = backend->storage();          // keep it to look in later
//   vesk::store::MemoryBackend peek(storage);   // a second view of it
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veskstore/backend.h"

namespace vesk::store {

// The shared storage itself; only back ends reach into it.
struct MemoryStorage;

class MemoryBackend : public BackendBase {
public:
    // A back end on a new storage, which does not exist until create().
    MemoryBackend();
    // A back end on the storage of another one.
    explicit MemoryBackend(std::shared_ptr<MemoryStorage> storage);
    ~MemoryBackend() override;
    MemoryBackend(const MemoryBackend&) = delete;
    MemoryBackend& operator=(const MemoryBackend&) = delete;

    const std::shared_ptr<MemoryStorage>& storage() const { return storage_; }

    void create() override;
    void destroy() override;
    void open() override;
    void close() override;
    bool is_open() const override { return open_; }

    void mkdir(const std::string& name) override;
    void rmdir(const std::string& name) override;
    ItemInfo info(const std::string& name) override;
    std::string load(const std::string& name, std::optional<uint64_t> size = std::nullopt,
                     uint64_t offset = 0) override;
    void store(const std::string& name, std::string_view value) override;
    void delete_(const std::string& name) override;
    void move(const std::string& curr_name, const std::string& new_name) override;
    std::unique_ptr<ItemInfoSeq> list(const std::string& name) override;

private:
    void require_open() const;
    void require_closed() const;

    std::shared_ptr<MemoryStorage> storage_;
    // Read by a second thread of the store's user (a lock refresher).
    std::atomic<bool> open_ = false;
};

}  // namespace vesk::store

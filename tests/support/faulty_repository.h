// Fault injection for tests of the layers above the repository: a
// repository that forwards every call to another one (usually an
// InMemoryRepository) and makes chosen calls fail, at once or, like a remote
// repository's writes sent without waiting, at the next async_response.
//
//   vesk::testsupport::InMemoryRepository repo;
//   vesk::testsupport::FaultyRepository faulty(repo);
//   faulty.fail("put", 3, std::make_exception_ptr(vesk::Error("disk full")));
//   // the third put from now fails; faulty.calls("put") counts them all
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/repository.h"

namespace vesk::testsupport {

class FaultyRepository : public RepositoryBase {
public:
    explicit FaultyRepository(RepositoryBase& inner) : inner_(inner) {}

    // The nth call of `op` from now (1: the next one) raises `error` instead
    // of reaching the inner repository. `op` is an operation name ("put",
    // "get", "delete", "list", "info", "store_store", "get_manifest", ...).
    // With `deferred` (for calls without a result: put, delete, store_store,
    // ...) the call itself returns normally without reaching the inner
    // repository, and the error is raised by the next async_response, as a
    // remote repository reports a failed write sent without waiting.
    void fail(const std::string& op, size_t nth, std::exception_ptr error, bool deferred = false);
    // Every later put of this id fails so.
    void fail_put_of(const ChunkId& id, std::exception_ptr error, bool deferred = false);
    // The next get of this id fails so, once.
    void fail_get_of(const ChunkId& id, std::exception_ptr error);
    // Drops every planned failure.
    void heal();
    // Calls of an operation so far, failed ones included.
    size_t calls(const std::string& op) const;
    // The ids asked for by get so far, in the order of the calls.
    std::vector<ChunkId> gets() const;

    void enter() override;
    void create() override;
    void open(bool exclusive, double lock_wait, bool lock = true) override;
    void close() override;
    void destroy() override;
    RepositoryInfo info() override;
    bool check(bool repair = false, double max_duration = 0) override;
    std::vector<ObjectListEntry> list(std::optional<size_t> limit = std::nullopt,
                                      const std::optional<ChunkId>& marker = std::nullopt) override;
    std::optional<std::string> get(const ChunkId& id, GetOptions options = {}) override;
    // get() of each id through this repository, so failures of "get" apply.
    std::unique_ptr<ObjectSeq> get_many(std::vector<ChunkId> ids, GetManyOptions options = {}) override;
    void put(const ChunkId& id, std::string_view data, bool wait = true) override;
    void delete_(const ChunkId& id, bool wait = true) override;
    // Raises the deferred failures first, oldest first, then asks the inner
    // repository.
    bool async_response(bool wait = true) override;
    void preload(const std::vector<ChunkId>& ids) override;
    void break_lock() override;
    void migrate_lock(const storelocking::OwnerId& old_id, const storelocking::OwnerId& new_id) override;
    std::string get_manifest() override;
    void put_manifest(std::string_view data) override;
    void save_key(std::string_view keydata) override;
    std::string load_key() override;
    // Its operations go by "store_list", "store_load", "store_store",
    // "store_delete" and "store_move" in fail() and calls(), as on the wire.
    StoreAccess& store_access() override { return store_view_; }
    std::optional<uint64_t> remove_stale_temporaries() override;

    const Location& location() const override { return inner_.location(); }
    const std::string& id() const override { return inner_.id(); }
    int version() const override { return inner_.version(); }
    std::string repr() const override { return inner_.repr(); }
    RepositoryTraits traits() const override { return inner_.traits(); }

private:
    class StoreView : public StoreAccess {
    public:
        explicit StoreView(FaultyRepository& repo) : repo_(repo) {}
        std::vector<store::ItemInfo> list(const std::string& name, bool deleted = false) override;
        std::string load(const std::string& name) override;
        void store(const std::string& name, std::string_view value) override;
        void delete_(const std::string& name, bool deleted = false) override;
        void move(const std::string& name, const StoreMove& how) override;

    private:
        FaultyRepository& repo_;
    };

    struct Planned {
        size_t remaining;  // calls until it fires
        std::exception_ptr error;
        bool deferred;
    };
    // Counts the call; true when it is to be skipped (its failure was
    // deferred); raises a failure that is due now.
    bool intercept(const std::string& op, const ChunkId* put_id = nullptr);

    RepositoryBase& inner_;
    mutable std::mutex mutex_;
    std::map<std::string, size_t> calls_;
    std::multimap<std::string, Planned> planned_;
    std::map<ChunkId, std::pair<std::exception_ptr, bool>> failing_ids_;
    std::map<ChunkId, std::exception_ptr> failing_gets_;
    std::vector<ChunkId> gets_;
    std::vector<std::exception_ptr> deferred_;
    StoreView store_view_{*this};
};

// A StoreAccess that passes every operation to another one, for a test double
// that watches or changes only some of them:
//
//   struct Counting : InMemoryRepository {
//       struct View : ForwardingStoreAccess {
//           using ForwardingStoreAccess::ForwardingStoreAccess;
//           std::vector<store::ItemInfo> list(const std::string& name, bool deleted) override { ... }
//       } view{InMemoryRepository::store_access()};
//       StoreAccess& store_access() override { return view; }
//   };
class ForwardingStoreAccess : public StoreAccess {
public:
    explicit ForwardingStoreAccess(StoreAccess& inner) : inner_(inner) {}
    std::vector<store::ItemInfo> list(const std::string& name, bool deleted = false) override {
        return inner_.list(name, deleted);
    }
    std::string load(const std::string& name) override { return inner_.load(name); }
    void store(const std::string& name, std::string_view value) override { inner_.store(name, value); }
    void delete_(const std::string& name, bool deleted = false) override { inner_.delete_(name, deleted); }
    void move(const std::string& name, const StoreMove& how) override { inner_.move(name, how); }

private:
    StoreAccess& inner_;
};

// Each of the view's five operations by its request name ("store_list", ...,
// "store_move"), with the text of the ProgrammingError it raised, or
// "(no ProgrammingError)": what a view that refuses them all says.
std::vector<std::pair<std::string, std::string>> store_refusals(StoreAccess& store);

}  // namespace vesk::testsupport

/*
 * Passes repository calls to an inner repository once intercept() has counted them and looked for
 * a planned failure. Such a failure is thrown on the spot or, when deferred, queued while the call
 * is skipped; async_response() later throws the queued errors before it turns to the inner
 * repository. The store view takes the same route under operation names of its own and shares the
 * counters and plans. One mutex guards this state, and it is released before an inner call is made
 * or an error is thrown.
 */
#include "support/faulty_repository.h"

#include <functional>
#include <stdexcept>

namespace vesk::testsupport {

void FaultyRepository::fail(const std::string& op, size_t nth, std::exception_ptr error, bool deferred) {
    if (nth == 0) throw std::invalid_argument("nth counts from 1");
    std::lock_guard g(mutex_);
    planned_.emplace(op, Planned{nth, std::move(error), deferred});
}

// There is no countdown here: the entry stays in the map and hits each put of the id until heal().
// A second call for the same id replaces the error and its mode.
void FaultyRepository::fail_put_of(const ChunkId& id, std::exception_ptr error, bool deferred) {
    std::lock_guard g(mutex_);
    failing_ids_[id] = {std::move(error), deferred};
}

void FaultyRepository::fail_get_of(const ChunkId& id, std::exception_ptr error) {
    std::lock_guard g(mutex_);
    failing_gets_[id] = std::move(error);
}

// Also discards deferred errors that no async_response() has raised yet. The call counts and the
// recorded gets are kept, so calls() goes on from its old value.
void FaultyRepository::heal() {
    std::lock_guard g(mutex_);
    planned_.clear();
    failing_ids_.clear();
    failing_gets_.clear();
    deferred_.clear();
}

size_t FaultyRepository::calls(const std::string& op) const {
    std::lock_guard g(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

std::vector<ChunkId> FaultyRepository::gets() const {
    std::lock_guard g(mutex_);
    return gets_;
}

// Only put() passes an id, so failures tied to an id do not touch other operations.
bool FaultyRepository::intercept(const std::string& op, const ChunkId* put_id) {
    std::exception_ptr due;
    bool deferred = false;
    {
        std::lock_guard g(mutex_);
        ++calls_[op];
        auto [lo, hi] = planned_.equal_range(op);
        for (auto it = lo; it != hi;) {
            if (--it->second.remaining == 0) {
                // When several plans fall due at one call, the first one found decides both the
                // error and whether it is deferred. The others are erased as well and will not
                // fire later.
                if (!due) {
                    due = it->second.error;
                    deferred = it->second.deferred;
                }
                it = planned_.erase(it);
            } else {
                ++it;
            }
        }
        // A failure planned by count goes before one planned by id. The id's entry is read but not
        // erased, so it is still there for the next put.
        if (!due && put_id) {
            auto f = failing_ids_.find(*put_id);
            if (f != failing_ids_.end()) {
                due = f->second.first;
                deferred = f->second.second;
            }
        }
        // Queued under the same lock as the lookup, so errors line up in the order in which the
        // calls were counted. Returning true makes the caller skip the inner call and return as if
        // it had succeeded.
        if (due && deferred) {
            deferred_.push_back(due);
            return true;
        }
    }
    if (due) std::rethrow_exception(due);
    return false;
}

void FaultyRepository::enter() {
    if (!intercept("enter")) inner_.enter();
}
void FaultyRepository::create() {
    if (!intercept("create")) inner_.create();
}
void FaultyRepository::open(bool exclusive, double lock_wait, bool lock) {
    if (!intercept("open")) inner_.open(exclusive, lock_wait, lock);
}
void FaultyRepository::close() {
    if (!intercept("close")) inner_.close();
}
void FaultyRepository::destroy() {
    if (!intercept("destroy")) inner_.destroy();
}
RepositoryInfo FaultyRepository::info() {
    // A call that has to return a value cannot be skipped, so the result of intercept() is not
    // looked at here or in the other calls with a result. Deferral is for the calls without one.
    intercept("info");
    return inner_.info();
}
bool FaultyRepository::check(bool repair, double max_duration) {
    intercept("check");
    return inner_.check(repair, max_duration);
}
std::vector<ObjectListEntry> FaultyRepository::list(std::optional<size_t> limit, const std::optional<ChunkId>& marker) {
    intercept("list");
    return inner_.list(limit, marker);
}
std::optional<std::string> FaultyRepository::get(const ChunkId& id, GetOptions options) {
    {
        std::lock_guard g(mutex_);
        // Recorded before anything can throw, so gets() lists the failed attempts too.
        gets_.push_back(id);
    }
    // A failure planned by count throws here, before the one for this id is looked up, which then
    // stays in place for the next get of the id.
    intercept("get");
    std::exception_ptr once;
    {
        std::lock_guard g(mutex_);
        if (auto f = failing_gets_.find(id); f != failing_gets_.end()) {
            once = f->second;
            // Erased before the throw, so a retry of the same id reaches the inner repository.
            failing_gets_.erase(f);
        }
    }
    if (once) std::rethrow_exception(once);
    return inner_.get(id, options);
}
std::unique_ptr<ObjectSeq> FaultyRepository::get_many(std::vector<ChunkId> ids, GetManyOptions options) {
    intercept("get_many");
    // The inner get_many() is not used. One call adds one to "get_many", and each object then
    // fetched through get() adds one to "get" and to the recorded ids.
    return std::make_unique<SequentialObjectSeq>(*this, std::move(ids), options.each());
}
void FaultyRepository::put(const ChunkId& id, std::string_view data, bool wait) {
    if (!intercept("put", &id)) inner_.put(id, data, wait);
}
void FaultyRepository::delete_(const ChunkId& id, bool wait) {
    if (!intercept("delete")) inner_.delete_(id, wait);
}
bool FaultyRepository::async_response(bool wait) {
    std::exception_ptr first;
    {
        std::lock_guard g(mutex_);
        ++calls_["async_response"];
        // Each call raises at most one error, whatever `wait` says: with two queued, the first two
        // calls throw and the third asks the inner repository.
        if (!deferred_.empty()) {
            first = deferred_.front();
            deferred_.erase(deferred_.begin());
        }
    }
    if (first) std::rethrow_exception(first);
    return inner_.async_response(wait);
}
void FaultyRepository::preload(const std::vector<ChunkId>& ids) {
    if (!intercept("preload")) inner_.preload(ids);
}
void FaultyRepository::break_lock() {
    if (!intercept("break_lock")) inner_.break_lock();
}
void FaultyRepository::migrate_lock(const storelocking::OwnerId& old_id, const storelocking::OwnerId& new_id) {
    if (!intercept("migrate_lock")) inner_.migrate_lock(old_id, new_id);
}
std::string FaultyRepository::get_manifest() {
    intercept("get_manifest");
    return inner_.get_manifest();
}
void FaultyRepository::put_manifest(std::string_view data) {
    if (!intercept("put_manifest")) inner_.put_manifest(data);
}
void FaultyRepository::save_key(std::string_view keydata) {
    if (!intercept("save_key")) inner_.save_key(keydata);
}
std::string FaultyRepository::load_key() {
    intercept("load_key");
    return inner_.load_key();
}
std::vector<store::ItemInfo> FaultyRepository::StoreView::list(const std::string& name, bool deleted) {
    // The view keeps no counters or plans; it uses the private intercept() of the repository that
    // owns it, so one fail() interface and one heal() cover both.
    repo_.intercept("store_list");
    return repo_.inner_.store_access().list(name, deleted);
}
std::string FaultyRepository::StoreView::load(const std::string& name) {
    repo_.intercept("store_load");
    return repo_.inner_.store_access().load(name);
}
void FaultyRepository::StoreView::store(const std::string& name, std::string_view value) {
    if (!repo_.intercept("store_store")) repo_.inner_.store_access().store(name, value);
}
void FaultyRepository::StoreView::delete_(const std::string& name, bool deleted) {
    if (!repo_.intercept("store_delete")) repo_.inner_.store_access().delete_(name, deleted);
}
void FaultyRepository::StoreView::move(const std::string& name, const StoreMove& how) {
    if (!repo_.intercept("store_move")) repo_.inner_.store_access().move(name, how);
}
std::optional<uint64_t> FaultyRepository::remove_stale_temporaries() {
    intercept("remove_stale_temporaries");
    return inner_.remove_stale_temporaries();
}

// The operations are really carried out, so a store that does not refuse them gets "archives/a"
// written and then deleted. The result has one entry per operation, in the order of the table.
std::vector<std::pair<std::string, std::string>> store_refusals(StoreAccess& store) {
    const std::pair<std::string, std::function<void()>> calls[] = {
        {"store_list", [&] { store.list("archives"); }},
        {"store_load", [&] { store.load("config/manifest"); }},
        {"store_store", [&] { store.store("archives/a", ""); }},
        {"store_delete", [&] { store.delete_("archives/a"); }},
        {"store_move", [&] { store.move("archives/a", StoreMove::soft_delete()); }},
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [op, call] : calls) {
        // This text stays if the call succeeds or throws something else; the loop goes on in both
        // cases, so one odd operation does not hide the answers of those after it.
        std::string said = "(no ProgrammingError)";
        try {
            call();
        } catch (const ProgrammingError& e) {
            said = e.what();
        } catch (...) {
        }
        out.emplace_back(op, said);
    }
    return out;
}

}  // namespace vesk::testsupport

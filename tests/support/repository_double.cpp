/*
 * Two repositories for tests. MemoryRepository keeps chunk objects in objects_ by id and the other
 * items in items_ by name; names made of "data/" and 64 hex digits lead from store_load,
 * store_store and store_delete to objects_. FaultyRepository passes calls on to inner_, but first
 * asks intercept(), which counts the call and may throw a planned error or queue it for
 * async_response(). Both guard their state with mutex_, and a method that only builds on another
 * locking method takes no lock itself.
 */
#include "support/repository_double.h"

#include <stdexcept>

#include "vesk/constants.h"
#include "vesk/helpers/parseformat.h"
#include "vesk/repoobj.h"

namespace vesk::testsupport {

namespace {

constexpr size_t HEADER_SIZE = 24;

// Takes exactly 64 lower-case hex digits, two to a byte: "3f" gives 3 << 4 | 15 = 63. On false, id
// may already hold the bytes before the bad digit.
bool parse_hex_key(std::string_view key, ChunkId& id) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (key.size() != 64) return false;
    for (size_t i = 0; i < 32; ++i) {
        int hi = val(key[2 * i]), lo = val(key[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        id[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// The key of an item name: what follows the last "/".
std::string key_of(const std::string& name) {
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Checks the meta part, then the data part behind it, each for its size before its digest, since
// substr would quietly shorten a truncated part.
bool object_sound(std::string_view obj) {
    if (obj.size() < HEADER_SIZE) return false;
    ObjHeader h = ObjHeader::unpack(obj);
    std::string_view rest = obj.substr(HEADER_SIZE);
    if (rest.size() < h.meta_size || xxh64(rest.substr(0, h.meta_size)) != h.meta_hash) return false;
    rest = rest.substr(h.meta_size);
    return rest.size() >= h.data_size && xxh64(rest.substr(0, h.data_size)) == h.data_hash;
}

}  // namespace

// ---------------------------------------------------------------- MemoryRepository

MemoryRepository::MemoryRepository(std::string location, std::string id)
    : location_(location), id_(id.empty() ? std::string(32, '\x11') : std::move(id)) {}

void MemoryRepository::enter() { open(false, 1.0, true); }

void MemoryRepository::create() {
    std::lock_guard g(mutex_);
    if (!objects_.empty() || !items_.empty()) throw Repository::AlreadyExists(location_.str());
    items_["config/readme"] = std::string(REPOSITORY_README);
    items_["config/version"] = "3";
    items_["config/id"] = bin_to_hex(id_);
}

// The arguments are ignored: no lock is taken, and the methods below do not ask whether open_ is
// set.
void MemoryRepository::open(bool, double, bool) {
    std::lock_guard g(mutex_);
    open_ = true;
}

void MemoryRepository::close() {
    std::lock_guard g(mutex_);
    open_ = false;
}

void MemoryRepository::destroy() {
    std::lock_guard g(mutex_);
    open_ = false;
    objects_.clear();
    items_.clear();
}

RepositoryInfo MemoryRepository::info() {
    std::lock_guard g(mutex_);
    return RepositoryInfo{id_, 3};
}

// With repair, unsound objects are erased and the answer is true. With one bad object of three, a
// check without repair returns false and keeps three; one with repair returns true and keeps two.
// items_ is not looked at.
bool MemoryRepository::check(bool repair, double) {
    std::lock_guard g(mutex_);
    bool sound = true;
    for (auto it = objects_.begin(); it != objects_.end();) {
        if (object_sound(it->second)) {
            ++it;
            continue;
        }
        sound = false;
        it = repair ? objects_.erase(it) : std::next(it);
    }
    return sound || repair;
}

std::vector<ObjectListEntry> MemoryRepository::list(std::optional<size_t> limit, const std::optional<ChunkId>& marker) {
    std::lock_guard g(mutex_);
    std::vector<ObjectListEntry> out;
    auto it = objects_.begin();
    // The listing starts behind the marker, so a caller pages by passing the last id it got. With
    // A, B, C stored in that order, marker A and limit 1 give B. A marker that is not stored gives
    // an empty list.
    if (marker) {
        it = objects_.find(*marker);
        if (it == objects_.end()) return out;
        ++it;
    }
    for (; it != objects_.end() && (!limit || out.size() < *limit); ++it)
        out.push_back(ObjectListEntry{it->first, it->second.size()});
    return out;
}

std::optional<std::string> MemoryRepository::get(const ChunkId& id, bool read_data, bool raise_missing) {
    std::lock_guard g(mutex_);
    auto it = objects_.find(id);
    if (it == objects_.end()) {
        if (raise_missing) throw Repository::ObjectNotFound(id, location_.str());
        return std::nullopt;
    }
    // With read_data the object is returned as stored, unchecked. Without it only the header and
    // the meta part come back: a meta_size of 10 gives 24 + 10 = 34 bytes. The two size checks
    // below keep unpack and substr within the object.
    if (read_data) return it->second;
    const std::string& obj = it->second;
    if (obj.size() < HEADER_SIZE)
        throw IntegrityError(format("Object too small [id {}]: expected {}, got {} bytes",
                                    {id_hex(id), HEADER_SIZE, obj.size()}));
    ObjHeader h = ObjHeader::unpack(obj);
    if (obj.size() - HEADER_SIZE < h.meta_size)
        throw IntegrityError(format("Object too small [id {}]: expected {}, got {} bytes",
                                    {id_hex(id), h.meta_size, obj.size() - HEADER_SIZE}));
    return obj.substr(0, HEADER_SIZE + h.meta_size);
}

std::unique_ptr<ObjectSeq> MemoryRepository::get_many(std::vector<ChunkId> ids, bool read_data, bool,
                                                      bool raise_missing) {
    return std::make_unique<SequentialObjectSeq>(*this, std::move(ids), read_data, raise_missing);
}

void MemoryRepository::put(const ChunkId& id, std::string_view data, bool) {
    std::lock_guard g(mutex_);
    if (data.size() > MAX_DATA_SIZE)
        throw IntegrityError(format("More than allowed put data [{} > {}]", {data.size(), MAX_DATA_SIZE}));
    objects_[id] = std::string(data);
}

void MemoryRepository::delete_(const ChunkId& id, bool) {
    std::lock_guard g(mutex_);
    if (objects_.erase(id) == 0) throw Repository::ObjectNotFound(id, location_.str());
}

// put and delete_ are finished when they return, so no answer is ever outstanding.
bool MemoryRepository::async_response(bool) { return false; }
void MemoryRepository::preload(const std::vector<ChunkId>&) {}
void MemoryRepository::break_lock() {}
void MemoryRepository::migrate_lock(const storelocking::OwnerId&, const storelocking::OwnerId&) {}

std::string MemoryRepository::get_manifest() {
    std::lock_guard g(mutex_);
    auto it = items_.find("config/manifest");
    if (it == items_.end()) throw NoManifestError();
    return it->second;
}

void MemoryRepository::put_manifest(std::string_view data) { store_store("config/manifest", data); }
void MemoryRepository::save_key(std::string_view keydata) { store_store("keys/repokey", keydata); }
std::string MemoryRepository::load_key() { return store_load("keys/repokey"); }

// The caller holds mutex_. The reference is good until the item is erased; the error names the
// item without the deletion suffix.
std::string& MemoryRepository::item_ref(const std::string& name, bool deleted) {
    auto it = items_.find(deleted ? name + std::string(store::DEL_SUFFIX) : name);
    if (it == items_.end()) throw store::ObjectNotFound(name);
    return it->second;
}

std::vector<store::ItemInfo> MemoryRepository::store_list(const std::string& name, bool deleted) {
    std::lock_guard g(mutex_);
    std::vector<store::ItemInfo> out;
    if (name == "data") {
        if (deleted) return out;
        for (const auto& [id, obj] : objects_)
            out.push_back(store::ItemInfo{id_hex(id), true, static_cast<int64_t>(obj.size()), false});
        return out;
    }
    // The slash keeps "config" from matching names such as "config2/id". In the sorted map the
    // matches lie together, so the loop can end at the first other name.
    const std::string prefix = name + "/";
    for (auto it = items_.lower_bound(prefix); it != items_.end() && it->first.starts_with(prefix); ++it) {
        std::string key = key_of(it->first);
        bool is_del = key.ends_with(store::DEL_SUFFIX);
        if (is_del != deleted) continue;
        if (is_del) key.resize(key.size() - store::DEL_SUFFIX.size());
        out.push_back(store::ItemInfo{key, true, static_cast<int64_t>(it->second.size()), false});
    }
    return out;
}

std::string MemoryRepository::store_load(const std::string& name) {
    std::lock_guard g(mutex_);
    ChunkId id;
    // 5 is the length of "data/". A name whose rest is not a valid key is looked up in items_.
    if (name.starts_with("data/") && parse_hex_key(std::string_view(name).substr(5), id)) {
        auto it = objects_.find(id);
        if (it == objects_.end()) throw store::ObjectNotFound(name);
        return it->second;
    }
    return item_ref(name, false);
}

void MemoryRepository::store_store(const std::string& name, std::string_view value) {
    std::lock_guard g(mutex_);
    ChunkId id;
    if (name.starts_with("data/") && parse_hex_key(std::string_view(name).substr(5), id)) {
        objects_[id] = std::string(value);
        return;
    }
    items_[name] = std::string(value);
}

void MemoryRepository::store_delete(const std::string& name, bool deleted) {
    std::lock_guard g(mutex_);
    ChunkId id;
    if (!deleted && name.starts_with("data/") && parse_hex_key(std::string_view(name).substr(5), id)) {
        if (objects_.erase(id) == 0) throw store::ObjectNotFound(name);
        return;
    }
    // Called for its exception alone: erase would pass over a missing name in silence.
    item_ref(name, deleted);
    items_.erase(deleted ? name + std::string(store::DEL_SUFFIX) : name);
}

void MemoryRepository::store_move(const std::string& name, const std::optional<std::string>& new_name, bool delete_,
                                  bool undelete, bool deleted) {
    std::lock_guard g(mutex_);
    const std::string del(store::DEL_SUFFIX);
    std::string source, target;
    // Deletion here is a rename: the suffix is added, and undelete takes it off again. delete_ is
    // tested first, and new_name counts only when neither flag is set.
    if (delete_) {
        source = name;
        target = name + del;
    } else if (undelete) {
        source = name + del;
        target = name;
    } else {
        if (!new_name || new_name->empty()) throw std::invalid_argument("generic move needs new_name to be given.");
        source = deleted ? name + del : name;
        target = deleted ? *new_name + del : *new_name;
    }
    auto it = items_.find(source);
    if (it == items_.end()) throw store::ObjectNotFound(source);
    // The value is taken out before the erase destroys it. Whatever was stored under the target is
    // replaced, and a move onto the same name keeps the value.
    std::string value = std::move(it->second);
    items_.erase(it);
    items_[target] = std::move(value);
}

// ---------------------------------------------------------------- FaultyRepository

void FaultyRepository::fail(const std::string& op, size_t nth, std::exception_ptr error, bool deferred) {
    // intercept() lowers the count before comparing it with 0, so a start of 0 would wrap round to
    // a huge number.
    if (nth == 0) throw std::invalid_argument("nth counts from 1");
    std::lock_guard g(mutex_);
    // The count starts from now: after two earlier puts, nth = 2 hits the fourth.
    planned_.emplace(op, Planned{nth, std::move(error), deferred});
}

void FaultyRepository::fail_put_of(const ChunkId& id, std::exception_ptr error, bool deferred) {
    std::lock_guard g(mutex_);
    // Unlike a planned error this one is not used up: puts of the id fail until heal(), and a
    // second call for the same id replaces the first.
    failing_ids_[id] = {std::move(error), deferred};
}

void FaultyRepository::heal() {
    std::lock_guard g(mutex_);
    // Queued errors go as well, so async_response() will not report them; the call counts stay.
    planned_.clear();
    failing_ids_.clear();
    deferred_.clear();
}

size_t FaultyRepository::calls(const std::string& op) const {
    std::lock_guard g(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

// Counts a call of op and decides its fate: an immediate error is thrown, a deferred one is queued
// and true tells the caller to leave out the inner call, false means go on. Only put gives a
// put_id, and a planned error goes before one tied to that id.
bool FaultyRepository::intercept(const std::string& op, const ChunkId* put_id) {
    std::exception_ptr due;
    bool deferred = false;
    {
        std::lock_guard g(mutex_);
        ++calls_[op];
        auto [lo, hi] = planned_.equal_range(op);
        for (auto it = lo; it != hi;) {
            // Every plan for op is counted down, even after one has come due. If two come due
            // together, the first found wins and the other is used up with it. Plans 1 and 3 fail
            // the first and the third call.
            if (--it->second.remaining == 0) {
                if (!due) {
                    due = it->second.error;
                    deferred = it->second.deferred;
                }
                it = planned_.erase(it);
            } else {
                ++it;
            }
        }
        if (!due && put_id) {
            auto f = failing_ids_.find(*put_id);
            if (f != failing_ids_.end()) {
                due = f->second.first;
                deferred = f->second.second;
            }
        }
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
    // The result must come from inner_, so a deferred error is queued while the inner call still
    // runs; an immediate one is thrown before it.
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
std::optional<std::string> FaultyRepository::get(const ChunkId& id, bool read_data, bool raise_missing) {
    intercept("get");
    return inner_.get(id, read_data, raise_missing);
}
std::unique_ptr<ObjectSeq> FaultyRepository::get_many(std::vector<ChunkId> ids, bool read_data, bool,
                                                      bool raise_missing) {
    intercept("get_many");
    // Built on *this, not on inner_, so that reads the sequence makes through it are counted and
    // can fail as "get".
    return std::make_unique<SequentialObjectSeq>(*this, std::move(ids), read_data, raise_missing);
}
void FaultyRepository::put(const ChunkId& id, std::string_view data, bool wait) {
    // With a deferred error the put looks successful but stores nothing; the error surfaces in
    // async_response().
    if (!intercept("put", &id)) inner_.put(id, data, wait);
}
void FaultyRepository::delete_(const ChunkId& id, bool wait) {
    // The name to plan with is "delete", without the underscore.
    if (!intercept("delete")) inner_.delete_(id, wait);
}
bool FaultyRepository::async_response(bool wait) {
    std::exception_ptr first;
    {
        std::lock_guard g(mutex_);
        ++calls_["async_response"];
        // One queued error per call, oldest first; inner_ is asked only when none is left. After
        // two deferred puts the first two calls throw and the third reaches inner_.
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
std::vector<store::ItemInfo> FaultyRepository::store_list(const std::string& name, bool deleted) {
    intercept("store_list");
    return inner_.store_list(name, deleted);
}
std::string FaultyRepository::store_load(const std::string& name) {
    intercept("store_load");
    return inner_.store_load(name);
}
void FaultyRepository::store_store(const std::string& name, std::string_view value) {
    if (!intercept("store_store")) inner_.store_store(name, value);
}
void FaultyRepository::store_delete(const std::string& name, bool deleted) {
    if (!intercept("store_delete")) inner_.store_delete(name, deleted);
}
void FaultyRepository::store_move(const std::string& name, const std::optional<std::string>& new_name, bool delete_,
                                  bool undelete, bool deleted) {
    // One name covers the plain move, the deletion and the undeletion.
    if (!intercept("store_move")) inner_.store_move(name, new_name, delete_, undelete, deleted);
}

}  // namespace vesk::testsupport

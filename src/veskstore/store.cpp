/*
 * Maps item names to nested paths in a back end and forwards each operation there, while counting
 * calls, time and bytes. An operation typically takes a start time, resolves the name with find,
 * calls the back end and ends in finish_op, which can also slow it down to imitate a distant
 * storage. find depends on levels_, which set_levels keeps ordered so that the most specific
 * namespace is met first. Listings work differently: StoreListing walks the directories lazily,
 * updates the list counters itself and holds a reference to the Store, which must outlive it.
 */
#include "veskstore/store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "veskstore/registry.h"
#include "veskstore/utils.h"

namespace vesk::store {

static auto store_logger = vesk::create_logger("veskstore.store");

// ---------------------------------------------------------------- store

namespace {

// The values index both counters_ and OP_NAMES, so a new operation needs its name at the same
// position and OP_COUNT must stay last. A name left out would still compile, but leave a null
// pointer that stats() turns into a string.
enum Op { OP_INFO, OP_LOAD, OP_STORE, OP_DELETE, OP_MOVE, OP_LIST, OP_COUNT };
constexpr std::array<const char*, OP_COUNT> OP_NAMES = {"info", "load", "store", "delete", "move", "list"};

double env_number(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return 0;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    while (end && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
    // Trailing blanks are accepted, so "20 " gives 20. "abc", "5x", "-1", "nan" and "1e400", which
    // overflows to infinity, raise ValueError.
    if (end == v || (end && *end != '\0') || !std::isfinite(d) || d < 0)
        throw ValueError(std::string(name) + " must be a non-negative number, but is: " + v);
    return d;
}

std::string py_bool(bool b) { return b ? "True" : "False"; }

std::string levels_repr(const std::vector<int>& depths) {
    std::string s = "[";
    for (size_t i = 0; i < depths.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(depths[i]);
    }
    return s + "]";
}

}  // namespace

Store::Store(std::optional<std::string> url, std::unique_ptr<BackendBase> backend, std::optional<Levels> levels,
             std::optional<Permissions> permissions)
    : url_(std::move(url)) {
    // The URL is only looked up when no back end was passed in; if both are given, the instance is
    // used and the URL merely serves repr().
    if (!backend && url_) {
        backend = get_backend(*url_);
        if (!backend) throw BackendURLInvalid("Invalid or unsupported Backend Storage URL: " + redact_url(*url_));
    }
    if (!backend) throw NoBackendGiven("You need to give a backend instance or a backend url.");
    backend_ = std::move(backend);
    set_levels(std::move(levels));
    // Permissions given for a back end that does not support them are dropped without an error.
    if (permissions && backend_->capabilities().permissions) backend_->set_permissions(std::move(*permissions));
    // The latency variable is in microseconds and the bandwidth one in bits per second. 20000
    // becomes 0.02 seconds, and 8000000 becomes 1000000 bytes per second. Unset variables give 0,
    // which turns the emulation off.
    latency_ = env_number("VESKSTORE_LATENCY") / 1000000.0;
    bandwidth_ = env_number("VESKSTORE_BANDWIDTH") / 8.0;
}

Store::Store(const std::string& url, Levels levels, std::optional<Permissions> permissions)
    : Store(std::optional<std::string>(url), nullptr, std::optional<Levels>(std::move(levels)),
            std::move(permissions)) {}

Store::Store(std::unique_ptr<BackendBase> backend, Levels levels)
    : Store(std::nullopt, std::move(backend), std::optional<Levels>(std::move(levels))) {}

Store::~Store() {
    // A destructor: closing what the holder left open is best effort.
    quietly([&] { if (backend_ && backend_->is_open()) backend_->close(); });
}

int64_t Store::now_ns() const { return current_clock().monotonic_ns(); }

void Store::sleep(double seconds) const { current_clock().sleep(seconds); }

void Store::set_levels(std::optional<Levels> levels, bool create) {
    if (!levels || levels->empty()) throw ValueError("No or invalid levels configuration given.");
    Levels sorted = std::move(*levels);
    // get_levels takes the first namespace that is a prefix of the name, so longer ones must come
    // first: "data/big/" has to be tried before "data/". An empty namespace sorts last and serves
    // as the fallback for all other names.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    levels_ = std::move(sorted);
    if (create) create_levels();
}

void Store::create_levels() {
    // All depths are checked before the back end is opened, so a bad configuration leaves no
    // half-made directory tree behind.
    for (const auto& [ns, depths] : levels_)
        for (int d : depths)
            if (d < 0) throw ValueError("Invalid levels: " + ns + ": " + levels_repr(depths));
    open();
    struct Closer {
        Store& s;
        ~Closer() {
            // A destructor on the way out of a failed or finished call: its own outcome is what counts.
            quietly([&] { s.close(); });
        }
    } closer{*this};
    for (const auto& [ns, depths] : levels_) {
        // Only the deepest configured depth is created in advance. No depth at all counts as 0,
        // for which the namespace directory itself is enough.
        int depth = depths.empty() ? 0 : *std::max_element(depths.begin(), depths.end());
        std::string dir = ns;
        while (!dir.empty() && dir.back() == '/') dir.pop_back();
        if (depth == 0) {
            backend_->mkdir(dir);
            continue;
        }
        static const char* hex = "0123456789abcdef";
        // Each level stands for one byte of the key, that is two hex digits, so depth 1 makes 256
        // directories and depth 2 makes 65536. The cost grows by a factor of 256 with every level.
        uint64_t count = uint64_t{1} << (8 * depth);
        std::string key(static_cast<size_t>(depth) * 2, '0');
        for (uint64_t i = 0; i < count; ++i) {
            for (int b = 0; b < depth; ++b) {
                // Takes the bytes from the most significant down, so the keys come in ascending
                // order. At depth 2, i = 0x1a2b gives 0x1a for b = 0 and 0x2b for b = 1, hence the
                // key "1a2b".
                unsigned byte = (i >> (8 * (depth - 1 - b))) & 0xff;
                key[b * 2] = hex[byte >> 4];
                key[b * 2 + 1] = hex[byte & 15];
            }
            // The key is only a sample item, used to let nest build the path; cutting at the last
            // slash leaves the directory such an item would live in.
            std::string nested = nest(dir + "/" + key, depth);
            backend_->mkdir(nested.substr(0, nested.rfind('/')));
        }
    }
}

void Store::create() {
    backend_->create();
    // create_levels opens and closes the back end itself, so this needs no open() before it.
    if (backend_->precreate_dirs()) create_levels();
}

void Store::destroy() { backend_->destroy(); }
void Store::open() { backend_->open(); }
void Store::close() { backend_->close(); }

// The reference points into levels_, so it must not be kept across a call of set_levels. A name
// outside every namespace raises std::out_of_range.
const std::vector<int>& Store::get_levels(const std::string& name) const {
    for (const auto& [ns, depths] : levels_)
        if (name.starts_with(ns)) return depths;
    throw std::out_of_range("no matching namespace found for: " + name);
}

// Resolves a name to the path used in the back end. With several depths it probes them in
// configured order and returns the first path that exists. If none does, the last depth's path is
// returned, so new items are written at the last configured depth, and a missing item shows up as
// an error or absence in the caller's own back-end call.
std::string Store::find(const std::string& name, bool deleted) {
    const auto& depths = get_levels(name);
    std::optional<std::string_view> suffix;
    if (deleted) suffix = DEL_SUFFIX;
    if (depths.empty()) throw ValueError("Invalid levels: no depth configured for: " + name);
    // With one configured depth the item can only be there: no probe needed.
    if (depths.size() == 1) return nest(name, depths.front(), suffix);
    std::string nested;
    for (int d : depths) {
        nested = nest(name, d, suffix);
        if (backend_->info(nested).exists) return nested;
    }
    return nested;
}

// Waits out the rest of the emulated duration, then books the operation. With a latency of 0.02 s,
// 1000000 bytes per second and a volume of 500000, the target is 0.52 s; if 0.1 s have passed, it
// sleeps 0.42 s. The clock is read again afterwards, so the statistics include the wait. The sleep
// happens before the lock is taken, so other threads are not held up by it.
void Store::finish_op(int op, int64_t start_ns, int64_t volume, const std::string& what) {
    double real = static_cast<double>(now_ns() - start_ns) / 1e9;
    double emulated = latency_;
    if (bandwidth_ > 0) emulated += static_cast<double>(volume) / bandwidth_;
    if (emulated > real) sleep(emulated - real);
    int64_t elapsed = now_ns() - start_ns;
    {
        std::lock_guard lk(counters_mu_);
        OpCounter& c = counters_[op];
        c.calls += 1;
        c.time_ns += elapsed;
        c.volume += volume;
    }
    if (store_logger.is_enabled_for(loglevel::DEBUG))
        store_logger.debug("veskstore: %s -> %dB in %.1fms", what, volume, static_cast<double>(elapsed) / 1e6);
}

ItemInfo Store::info(const std::string& name, bool deleted) {
    int64_t t0 = now_ns();
    std::string nested = find(name, deleted);
    ItemInfo r = backend_->info(nested);
    // The text is built only when debug logging is on, which spares every ordinary call the string
    // work.
    finish_op(OP_INFO, t0, 0,
              store_logger.is_enabled_for(loglevel::DEBUG) ? "info(" + repr_text(name) + ", deleted=" + py_bool(deleted) + ")"
                                                     : std::string());
    return r;
}

// The clock starts before find, so probing several depths counts towards the load's time. The
// volume is what actually arrived, which need not be the size asked for.
std::string Store::load(const std::string& name, std::optional<uint64_t> size, uint64_t offset, bool deleted) {
    int64_t t0 = now_ns();
    std::string nested = find(name, deleted);
    std::string data = backend_->load(nested, size, offset);
    std::string what;
    if (store_logger.is_enabled_for(loglevel::DEBUG))
        what = "load(" + repr_text(name) + ", size=" + (size ? std::to_string(*size) : std::string("None")) +
               ", offset=" + std::to_string(offset) + ", deleted=" + py_bool(deleted) + ")";
    finish_op(OP_LOAD, t0, static_cast<int64_t>(data.size()), what);
    return data;
}

// The bytes read are delivered to done appended to head. With emulation on, the load runs
// synchronously and done is called before this returns, because finish_op would otherwise have to
// sleep inside a completion callback.
void Store::load_async(const std::string& name, std::optional<uint64_t> size, uint64_t offset, LoadDone done,
                       std::string head) {
    if (latency_ > 0 || bandwidth_ > 0) {
        try {
            head += load(name, size, offset);
        } catch (...) {
            done(std::current_exception(), {});
            return;
        }
        // Stands outside the try block, so an exception thrown by done itself does not lead to
        // done being called a second time.
        done(nullptr, std::move(head));
        return;
    }
    int64_t t0 = now_ns();
    std::string nested = find(name);
    std::string what;
    if (store_logger.is_enabled_for(loglevel::DEBUG))
        what = "load_async(" + repr_text(name) + ", size=" + (size ? std::to_string(*size) : std::string("None")) +
               ", offset=" + std::to_string(offset) + ")";
    // Accounted when it ends, as a load is.
    const auto head_size = static_cast<int64_t>(head.size());
    // The callback captures this, so the Store has to stay alive until every pending load has
    // ended. The size of head was taken beforehand, as head is moved away in this call.
    backend_->load_async(
        nested, size, offset,
        [this, t0, head_size, what = std::move(what), done = std::move(done)](std::exception_ptr error,
                                                                              std::string data) {
            // The data includes head, whose bytes were not loaded here: 4196 bytes with a head of
            // 100 count as 4096. After a failure the data can be shorter than head, and the lower
            // bound of 0 keeps the volume from going negative.
            finish_op(OP_LOAD, t0, std::max<int64_t>(0, static_cast<int64_t>(data.size()) - head_size), what);
            done(error, std::move(data));
        },
        std::move(head));
}

void Store::wait_loads(const std::function<bool()>& until) { backend_->wait_loads(until); }

void Store::store(const std::string& name, std::string_view value) {
    int64_t t0 = now_ns();
    std::string nested = find(name);
    backend_->store(nested, value);
    std::string what;
    if (store_logger.is_enabled_for(loglevel::DEBUG)) what = "store(" + repr_text(name) + ")";
    finish_op(OP_STORE, t0, static_cast<int64_t>(value.size()), what);
}

void Store::store_async(const std::string& name, std::string value) {
    if (latency_ > 0 || bandwidth_ > 0) {
        store(name, value);
        return;
    }
    int64_t t0 = now_ns();
    std::string nested = find(name);
    // The size must be read before value is moved into the back end.
    const auto volume = static_cast<int64_t>(value.size());
    backend_->store_async(nested, std::move(value));
    std::string what;
    if (store_logger.is_enabled_for(loglevel::DEBUG)) what = "store_async(" + repr_text(name) + ")";
    // Books the time until the back end's call returned, so work it finishes later is not part of
    // the store's measured time.
    finish_op(OP_STORE, t0, volume, what);
}

void Store::wait_stores(bool wait) { backend_->wait_stores(wait); }

void Store::sync() { backend_->sync(); }

uint64_t Store::remove_stale_temporaries(const std::string& name, double max_age,
                                         const std::function<void()>& each_directory) {
    uint64_t removed = backend_->remove_stale_temporaries(name, max_age, each_directory);
    store_logger.debug("veskstore: remove_stale_temporaries(%s, max_age=%.0f) -> %d", repr_text(name), max_age,
                       static_cast<int64_t>(removed));
    return removed;
}

void Store::delete_(const std::string& name, bool deleted) {
    int64_t t0 = now_ns();
    std::string nested = find(name, deleted);
    backend_->delete_(nested);
    std::string what;
    if (store_logger.is_enabled_for(loglevel::DEBUG)) what = "delete(" + repr_text(name) + ", deleted=" + py_bool(deleted) + ")";
    finish_op(OP_DELETE, t0, 0, what);
}

// At most one of the three flags may be set; with none of them it is a rename. The flag decides
// how both paths are derived before a single back-end move is made.
void Store::move(const std::string& name, const MoveArgs& args) {
    if (int(args.delete_) + int(args.undelete) + int(args.change_level) > 1)
        throw ValueError("only one of delete, undelete and change_level can be given.");
    int64_t t0 = now_ns();
    std::string source, target;
    const char* form;
    if (args.delete_) {
        form = "soft_delete";
        source = find(name, false);
        // The target is built from the path where the item was found, so a soft delete keeps it at
        // its current depth, and undelete reverses this by cutting the suffix off again.
        target = source + std::string(DEL_SUFFIX);
    } else if (args.undelete) {
        form = "soft_undelete";
        source = find(name, true);
        target = source.substr(0, source.size() - DEL_SUFFIX.size());
    } else if (args.change_level) {
        form = "change_level";
        source = find(name, args.deleted);
        std::optional<std::string_view> suffix;
        if (args.deleted) suffix = DEL_SUFFIX;
        const auto& depths = get_levels(name);
        // Moves the item from the depth where it was found to the last configured one, the same
        // depth find falls back to for new items. depths cannot be empty here, as find has already
        // thrown in that case.
        target = nest(name, depths.back(), suffix);
    } else {
        form = "rename";
        if (!args.new_name || args.new_name->empty())
            throw ValueError("generic move needs new_name to be given.");
        source = find(name, args.deleted);
        // If the new name already exists at some depth, find returns that path and the move goes
        // there; otherwise the last configured depth is used.
        target = find(*args.new_name, args.deleted);
    }
    backend_->move(source, target);
    std::string what;
    if (store_logger.is_enabled_for(loglevel::DEBUG)) what = std::string(form) + "(" + source + ", " + target + ")";
    finish_op(OP_MOVE, t0, 0, what);
}

void Store::soft_delete(const std::string& name) {
    MoveArgs a;
    a.delete_ = true;
    move(name, a);
}

void Store::undelete(const std::string& name) {
    MoveArgs a;
    a.undelete = true;
    move(name, a);
}

void Store::rename(const std::string& name, const std::string& new_name, bool deleted) {
    MoveArgs a;
    a.new_name = new_name;
    a.deleted = deleted;
    move(name, a);
}

// The recursive listing: a stack of open directory listings, expanded in
// place, so that the whole namespace is walked once with memory bounded by
// the nesting depth times the directory size.
class StoreListing : public ItemInfoSeq {
public:
    StoreListing(Store& store, std::string name, bool deleted, std::optional<std::string> marker)
        : store_(store), name_(std::move(name)), deleted_(deleted), marker_(std::move(marker)) {
        store_logger.debug("veskstore: list_start(%s, deleted=%s)", repr_text(name_), py_bool(deleted_));
        // A listing counts as one call however many directories it visits; their time is added up
        // in push and next.
        store_.counters_[OP_LIST].calls += 1;
        push(name_, 0);
    }
    ~StoreListing() override {
        // A destructor: a listing abandoned halfway is finished as far as it can be.
        quietly([&] { finish(); });
    }

    // Gives the next item, going down into a directory as soon as it is met. The marker logic
    // relies on the back end returning the entries of a directory in sorted order, since it stops
    // at the first name beyond the marker.
    std::optional<ItemInfo> next() override {
        while (!done_ && !stack_.empty()) {
            Frame& f = stack_.back();
            int64_t t0 = store_.now_ns();
            auto entry = f.seq->next();
            store_.counters_[OP_LIST].time_ns += store_.now_ns() - t0;
            if (!entry) {
                stack_.pop_back();
                continue;
            }
            if (entry->directory) {
                size_t moff = f.marker_offset;
                if (marker_ && !found_) {
                    // Nesting directories are prefixes of the keys below them:
                    // one that sorts before the marker's prefix holds only keys
                    // before the marker, one after it means the marker is absent.
                    std::string_view comp = std::string_view(*marker_).substr(
                        std::min(moff, marker_->size()), entry->name.size());
                    // moff is how much of the marker the parent directories have used up. For
                    // marker "0f12ab" at offset 0, directory "0e" is skipped, "0f" is entered with
                    // offset 2, and there the names are compared with "12". A directory "10" met
                    // first would end the whole listing.
                    if (entry->name < comp) continue;
                    if (entry->name > comp) break;
                    moff += entry->name.size();
                }
                std::string sub = f.dir.empty() ? entry->name : f.dir + "/" + entry->name;
                // push may reallocate stack_ and leave f dangling, so sub and moff are computed
                // beforehand and f is not used after it.
                push(sub, moff);
                continue;
            }
            bool is_del = entry->name.ends_with(DEL_SUFFIX);
            if (is_del != deleted_) continue;
            // The suffix goes before the marker is compared, so callers pass the marker as a plain
            // name, and returned names are plain too.
            if (deleted_) entry->name.resize(entry->name.size() - DEL_SUFFIX.size());
            if (marker_ && !found_) {
                if (entry->name == *marker_) {
                    // The marker itself is not returned; the listing goes on with the item after
                    // it, so a caller can resume with the last name it received.
                    found_ = true;
                    continue;
                }
                if (entry->name < *marker_) continue;
                break;  // past the marker's place: it is not in the listing
            }
            ++count_;
            return entry;
        }
        // Reached when the stack runs empty or the marker proves absent. Setting done_ makes later
        // calls return nothing as well.
        finish();
        return std::nullopt;
    }

private:
    struct Frame {
        std::unique_ptr<ItemInfoSeq> seq;
        std::string dir;
        size_t marker_offset;
    };

    void push(const std::string& dir, size_t marker_offset) {
        int64_t t0 = store_.now_ns();
        auto seq = store_.backend_->list(dir);
        store_.counters_[OP_LIST].time_ns += store_.now_ns() - t0;
        stack_.push_back(Frame{std::move(seq), dir, marker_offset});
        // Emulates one round trip per directory opened. It comes after the time was booked, so it
        // slows the caller down without showing in the list time.
        if (store_.latency_ > 0) store_.sleep(store_.latency_);
    }

    void finish() {
        // Both next and the destructor get here, and this test keeps the closing log line from
        // being written twice.
        if (done_) return;
        done_ = true;
        stack_.clear();
        store_logger.debug("veskstore: list_end(%s, deleted=%s) -> %d", repr_text(name_), py_bool(deleted_), count_);
    }

    Store& store_;
    std::string name_;
    bool deleted_;
    std::optional<std::string> marker_;
    bool found_ = false;
    bool done_ = false;
    int64_t count_ = 0;
    std::vector<Frame> stack_;
};

std::unique_ptr<ItemInfoSeq> Store::list(const std::string& name, bool deleted, std::optional<std::string> marker) {
    return std::make_unique<StoreListing>(*this, name, deleted, std::move(marker));
}

std::map<std::string, double> Store::stats() const {
    std::lock_guard lk(counters_mu_);
    std::map<std::string, double> st;
    for (int i = 0; i < OP_COUNT; ++i) {
        std::string o = OP_NAMES[i];
        const OpCounter& c = counters_[i];
        double t = static_cast<double>(c.time_ns) / 1e9;
        st[o + "_calls"] = static_cast<double>(c.calls);
        st[o + "_time"] = t;
        if (i == OP_LOAD || i == OP_STORE) {
            st[o + "_volume"] = static_cast<double>(c.volume);
            // Bytes per second over the booked time, with 0 instead of a division by zero when
            // nothing was timed. 2000000 bytes in 500000000 ns give 4000000.
            st[o + "_throughput"] = t > 0 ? static_cast<double>(c.volume) / t : 0.0;
        }
    }
    return st;
}

std::string Store::repr() const {
    std::string s = "<Store(url=";
    s += url_ ? repr_text(redact_url(*url_)) : std::string("None");
    s += ", levels=[";
    for (size_t i = 0; i < levels_.size(); ++i) {
        if (i) s += ", ";
        // GCC 12 reports an overlapping copy inside std::string's inlined code here
        // (-Wrestrict): there is none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        s += "(" + repr_text(levels_[i].first) + ", " + levels_repr(levels_[i].second) + ")";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    s += "])>";
    return s;
}

}  // namespace vesk::store

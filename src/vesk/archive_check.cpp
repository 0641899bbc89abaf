#include "vesk/archive_check.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>
#include <utility>

#include "vesk/archive.h"
#include "vesk/constants.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/progress.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"
#include "vesk/item_pointers.h"
#include "vesk/logger.h"
#include "vesk/workerpool.h"

namespace vesk {

namespace {

auto archive_check_logger = create_logger("vesk.archive");

// ---------------------------------------------------------------- sniffer

enum class Sniff { No, Yes, Undecided };

// The sniffer at one position; Undecided when the data ends before the
// answer is known, so that more data can change it.
Sniff sniff(std::string_view data, size_t pos, const std::vector<std::string>& keys) {
    if (pos >= data.size()) return Sniff::Undecided;
    const auto b = static_cast<uint8_t>(data[pos]);
    size_t off;
    if ((b & 0xf0) == 0x80)
        off = 1;
    else if (b == 0xde)
        off = 3;
    else
        return Sniff::No;
    if (data.size() - pos <= off) return Sniff::Undecided;
    const auto s = static_cast<uint8_t>(data[pos + off]);
    if ((s & 0xe0) != 0xa0 && s != 0xd9 && s != 0xda && s != 0xdb) return Sniff::No;
    const std::string_view rest = data.substr(pos + off);
    bool could_be = false;
    for (const std::string& k : keys) {
        if (rest.starts_with(k)) return Sniff::Yes;
        if (rest.size() < k.size() && std::string_view(k).starts_with(rest)) could_be = true;
    }
    return could_be ? Sniff::Undecided : Sniff::No;
}

// A candidate is fed its data in windows that double from this size, so that
// deciding a small object costs about as much as the object.
constexpr size_t FIRST_WINDOW = 4096;
// The search after a gap may feed its candidates this many bytes per byte it
// received, plus a fixed allowance that a large item arriving in small pieces
// stays well within. Data built so that many candidates each span much of it
// would otherwise take time quadratic in its size.
constexpr uint64_t WORK_PER_BYTE = 64;
constexpr uint64_t WORK_ALLOWANCE = 64 * uint64_t{RobustUnpacker::PROBE_LIMIT};

msgpack::UnpackOptions main_options() {
    msgpack::UnpackOptions o;
    o.max_buffer_size = RobustUnpacker::MAX_ITEM_SIZE;
    return o;
}

msgpack::UnpackOptions probe_options() {
    msgpack::UnpackOptions o;
    o.max_buffer_size = RobustUnpacker::PROBE_LIMIT;
    return o;
}

}  // namespace

bool valid_msgpacked_dict(std::string_view data, const std::vector<std::string>& keys_serialized) {
    return sniff(data, 0, keys_serialized) == Sniff::Yes;
}

// ---------------------------------------------------------------- RobustUnpacker

// A position whose verdict more data can change: its sniff was undecided
// (no probe yet), or its object was incomplete (a probe fed `fed` bytes from
// the position).
struct RobustUnpacker::Candidate {
    size_t pos = 0;
    std::unique_ptr<msgpack::Unpacker> probe;
    size_t fed = 0;
};

RobustUnpacker::RobustUnpacker(Validator validator, const std::set<std::string>& item_keys)
    : validator_(std::move(validator)), unpacker_(main_options()) {
    for (const std::string& k : item_keys) {
        msgpack::Packer p;
        p.pack_str(k);
        keys_.push_back(p.take());
    }
}

RobustUnpacker::~RobustUnpacker() = default;
RobustUnpacker::RobustUnpacker(RobustUnpacker&&) noexcept = default;
RobustUnpacker& RobustUnpacker::operator=(RobustUnpacker&&) noexcept = default;

void RobustUnpacker::resync() {
    resyncing_ = true;
    unpacker_ = msgpack::Unpacker(main_options());
    data_.clear();
    base_ = scan_ = 0;
    open_.clear();
    received_ = work_ = 0;
}

void RobustUnpacker::feed(std::string_view data) {
    if (resyncing_) {
        data_.append(data);
        received_ += data.size();
        return;
    }
    try {
        unpacker_.feed(data);
    } catch (const msgpack::BufferFull&) {
        throw msgpack::UnpackException("an item larger than the unpacker's limit");
    }
}

std::optional<std::string_view> RobustUnpacker::next() {
    if (!resyncing_) return unpacker_.next_raw();
    return search();
}

void RobustUnpacker::charge(size_t bytes) {
    work_ += bytes;
    if (work_ > WORK_ALLOWANCE + WORK_PER_BYTE * received_) {
        resync();
        throw msgpack::UnpackException("no valid item found within the search's work allowance");
    }
}

// Feeds the candidate the data it has not seen, in growing windows, until
// its object is complete, it fails, or the data ends.
RobustUnpacker::Probe RobustUnpacker::probe(Candidate& c) {
    const size_t end = base_ + data_.size();
    if (!c.probe) {
        c.probe = std::make_unique<msgpack::Unpacker>(probe_options());
        c.fed = 0;
    }
    try {
        while (true) {
            const size_t avail = end - c.pos;
            const size_t upto = std::min(avail, std::max(FIRST_WINDOW, 2 * c.fed));
            if (upto > c.fed) {
                c.probe->feed(std::string_view(data_).substr(c.pos + c.fed - base_, upto - c.fed));
                charge(upto - c.fed);
                c.fed = upto;
            }
            std::optional<std::string_view> raw = c.probe->next_raw();
            if (raw) {
                current_.assign(raw->data(), raw->size());
                return validator_(current_) ? Probe::Found : Probe::Failed;
            }
            if (c.fed == avail) return Probe::Incomplete;
        }
    } catch (const msgpack::UnpackException&) {
        return Probe::Failed;
    } catch (const msgpack::BufferFull&) {
        return Probe::Failed;  // spans more than PROBE_LIMIT: taken as a false start
    }
}

// The object in current_ starts at absolute position pos: unpacking goes on
// normally after it.
std::optional<std::string_view> RobustUnpacker::found(size_t pos, size_t size) {
    const size_t after = pos + size - base_;
    msgpack::Unpacker fresh(main_options());
    try {
        fresh.feed(std::string_view(data_).substr(after));
    } catch (const msgpack::BufferFull&) {
        resync();
        throw msgpack::UnpackException("an item larger than the unpacker's limit");
    }
    unpacker_ = std::move(fresh);
    resyncing_ = false;
    data_.clear();
    data_.shrink_to_fit();
    open_.clear();
    base_ = scan_ = 0;
    return std::string_view(current_);
}

std::optional<std::string_view> RobustUnpacker::search() {
    const size_t end = base_ + data_.size();
    // First the positions whose verdict was still open, in position order:
    // all of them lie before the positions not yet looked at.
    for (auto it = open_.begin(); it != open_.end();) {
        Candidate& c = *it;
        if (!c.probe) {
            Sniff s = sniff(std::string_view(data_), c.pos - base_, keys_);
            if (s == Sniff::Undecided) {
                ++it;
                continue;
            }
            if (s == Sniff::No) {
                it = open_.erase(it);
                continue;
            }
            // Yes: probe it below. A probe whose object turns out incomplete
            // stays open only while there is room for it.
            size_t probes = 0;
            for (const auto& o : open_)
                if (o.probe) ++probes;
            if (probes >= MAX_OPEN_PROBES) {
                // Still tried with the data there is, but not followed.
                Probe r = probe(c);
                if (r == Probe::Found) return found(c.pos, current_.size());
                it = open_.erase(it);
                continue;
            }
        }
        Probe r = probe(c);
        if (r == Probe::Found) return found(c.pos, current_.size());
        if (r == Probe::Failed)
            it = open_.erase(it);
        else
            ++it;
    }
    // Then the new positions.
    for (; scan_ < end; ++scan_) {
        const size_t pos = scan_;
        Sniff s = sniff(std::string_view(data_), pos - base_, keys_);
        if (s == Sniff::No) continue;
        if (s == Sniff::Undecided) {
            open_.push_back(Candidate{pos, nullptr, 0});
            continue;
        }
        Candidate c{pos, nullptr, 0};
        Probe r = probe(c);
        if (r == Probe::Found) return found(pos, current_.size());
        if (r == Probe::Incomplete) {
            size_t probes = 0;
            for (const auto& o : open_)
                if (o.probe) ++probes;
            if (probes < MAX_OPEN_PROBES) open_.push_back(std::move(c));
        }
    }
    // Data before the first open position is never needed again.
    const size_t keep_from = open_.empty() ? end : open_.front().pos;
    if (keep_from - base_ >= 64 * 1024 || keep_from == end) {
        data_.erase(0, keep_from - base_);
        base_ = keep_from;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- checker helpers

namespace {

// The chunk index pieces' view of a repository that never writes: building
// the index for a check must work where the repository is read-only, so the
// leftovers that a build would tidy up stay where they are.
class NonWritingPieces : public ChunkIndexRepository {
public:
    explicit NonWritingPieces(RepositoryBase& repo) : inner_(repo) {}
    std::vector<std::string> store_list(std::string_view ns) override { return inner_.store_list(ns); }
    std::optional<std::string> store_load(std::string_view name) override { return inner_.store_load(name); }
    void store_store(std::string_view, std::string_view) override {
        throw ProgrammingError("the archive checker builds its chunk index without writing");
    }
    bool store_delete(std::string_view) override { return false; }
    void wait_stored() override { inner_.wait_stored(); }
    std::vector<std::string> list_ids(size_t limit, const std::optional<std::string>& marker) override {
        return inner_.list_ids(limit, marker);
    }

private:
    ChunkIndexAccess inner_;
};

// Text for a report: valid UTF-8 as it is, other bytes as U+FFFD.
std::string decode_replace(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<uint8_t>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<uint8_t>(s[i + k]) & 0xc0) == 0x80;
        if (ok) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        std::string part(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!part.empty()) out.push_back(std::move(part));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// The keys of a packed map as views into it (a key that is not text as a
// placeholder), into `keys`; false when it is not a map.
constexpr std::string_view NOT_TEXT_KEY = "<a key that is not text>";

bool map_keys(std::string_view packed, std::vector<std::string_view>& keys) {
    keys.clear();
    msgpack::Reader r(packed);
    if (r.peek_type() != msgpack::Value::Type::Map) return false;
    const uint32_t n = r.read_map_header();
    keys.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        const auto t = r.peek_type();
        if (t == msgpack::Value::Type::Str || t == msgpack::Value::Type::Bin) {
            keys.push_back(r.read_bytes());
        } else {
            r.skip();
            keys.push_back(NOT_TEXT_KEY);
        }
        r.skip();
    }
    return true;
}

// (Item keys are short: the look-up's string needs no allocation.)
bool is_valid_key(const std::set<std::string>& valid_keys, std::string_view k) {
    return valid_keys.count(std::string(k)) > 0;
}

}  // namespace

bool is_item_map(std::string_view packed, const std::set<std::string>& valid_keys) {
    try {
        thread_local std::vector<std::string_view> keys;
        if (!map_keys(packed, keys)) return false;
        std::array<bool, REQUIRED_ITEM_KEYS.size()> have{};
        for (std::string_view k : keys) {
            if (!is_valid_key(valid_keys, k)) return false;
            for (size_t r = 0; r < REQUIRED_ITEM_KEYS.size(); ++r) have[r] = have[r] || k == REQUIRED_ITEM_KEYS[r];
        }
        return std::all_of(have.begin(), have.end(), [](bool h) { return h; });
    } catch (const msgpack::UnpackException&) {
        return false;
    }
}

// The item-stream writer of a check: every chunk is recorded (stored only
// with repair).
struct ArchiveChecker::StreamBuffer : ChunkBuffer {
    StreamBuffer(ArchiveChecker& checker, const KeyBase& key) : ChunkBuffer(key), checker_(checker) {}
    ChunkId write_chunk(std::string_view chunk) override {
        ChunkId id;
        key().id_hash(chunk, id.data());
        checker_.record(id, chunk.size(), [&] {
            ObjectMeta meta;
            return checker_.repo_objs->format(id_bytes(id), meta, chunk, ROBJ_ARCHIVE_STREAM);
        });
        return id;
    }
    ArchiveChecker& checker_;
};

ArchiveChecker::ArchiveChecker()
    : fetch_([](RepositoryBase& repo, std::vector<ChunkId> ids) {
          return repo.get_many(std::move(ids), {.raise_missing = false});
      }) {}

ArchiveChecker::~ArchiveChecker() = default;

void ArchiveChecker::problem(const std::string& message) {
    error_found = true;
    archive_check_logger.error("%s", message);
}

void ArchiveChecker::record(const ChunkId& id, size_t size, const std::function<std::string()>& object) {
    if (chunks.contains(id_bytes(id))) return;
    chunks.set(id_bytes(id), ChunkIndexEntry{ChunkIndex::F_USED, static_cast<uint32_t>(size)});
    if (repair) repository->put(id, object());
}

bool ArchiveChecker::present(const ChunkId& id) {
    const std::string_view key = id_bytes(id);
    if (chunks.contains(key)) return true;
    if (absent_.count(std::string(key))) return false;
    bool found = true;
    try {
        found = repository->get(id, {.read_data = false, .raise_missing = false}).has_value();
    } catch (const IntegrityError&) {
        // There, if damaged: what reads it reports that.
    }
    if (!found) {
        absent_.emplace(key);
        return false;
    }
    archive_check_logger.debug("chunk %s is in the repository, but was not in the chunk index", id_hex(id));
    chunks.set(key, ChunkIndexEntry{ChunkIndex::F_USED, 0});
    looked_up_.emplace(key);
    return true;
}

void ArchiveChecker::delete_pieces_before_first_deletion() {
    if (pieces_deleted_) return;
    // A piece naming an object that is gone would make later runs take the
    // object as stored; without pieces the next run lists the repository.
    ChunkIndexAccess access(*repository);
    delete_chunkindex_cache(access);
    pieces_deleted_ = true;
}

// ---------------------------------------------------------------- check

bool ArchiveChecker::check(RepositoryBase& repo, const CheckOptions& o) {
    repository = &repo;
    repair = o.repair;
    verify_threads_ = o.threads;
    error_found = unrepaired = false;
    pieces_deleted_ = false;
    looked_up_.clear();
    absent_.clear();
    if (repo.version() != Repository::VERSION) {
        archive_check_logger.error("Checking legacy repositories is not supported.");
        return false;
    }
    archive_check_logger.info("Starting archive consistency check...");
    {
        NonWritingPieces pieces(repo);
        chunks = build_chunkindex_from_repo(pieces, /*disable_caches=*/false, /*cache_immediately=*/false);
    }
    if (!key) make_key(repo);
    repo_objs = std::make_unique<RepoObj>(*key);
    if (o.verify_data) verify_data();

    bool rebuild = false;
    try {
        manifest = Manifest::load(repo, {Manifest::Operation::CHECK}, key);
    } catch (const NoManifestError&) {
        problem("Repository manifest is missing.");
        rebuild = true;
    } catch (const IntegrityError& e) {
        problem("Repository manifest is corrupted: " + e.get_message());
        rebuild = true;
    }
    if (rebuild) rebuild_manifest();
    if (o.find_lost_archives) rebuild_archives_directory();
    rebuild_archives(o);
    finish();
    if (error_found)
        archive_check_logger.error("Archive consistency check complete, problems found.");
    else
        archive_check_logger.info("Archive consistency check complete, no problems found.");
    return repair ? !unrepaired : !error_found;
}

std::shared_ptr<KeyBase> ArchiveChecker::make_key(RepositoryBase& repo, bool manifest_only) {
    if (!key_storage_) key_storage_ = std::make_unique<FlexiKey>(repo);
    std::optional<std::string> manifest_data;
    try {
        manifest_data = repo.get_manifest();
    } catch (const NoManifestError&) {
    }
    if (manifest_data) {
        try {
            key = key_factory(key_storage_.get(), *manifest_data);
            return key;
        } catch (const UnsupportedPayloadError&) {
        } catch (const IntegrityError&) {
            // A manifest too damaged to tell the key: the objects may.
        }
    }
    if (manifest_only) throw IntegrityError("make_key: failed to create the key (tried only the manifest)");
    size_t tried = 0;
    auto items = chunks.iteritems();
    while (auto kv = items.next()) {
        if (tried >= 999) break;
        const ChunkId id = to_chunk_id(kv->first);
        std::optional<std::string> obj = repo.get(id, {.raise_missing = false});
        if (!obj) continue;
        ++tried;
        try {
            key = key_factory(key_storage_.get(), *obj);
            return key;
        } catch (const UnsupportedPayloadError&) {
        } catch (const IntegrityError&) {
            // Too short to hold an envelope: not one to find the key with.
        }
    }
    if (tried == 0) throw IntegrityError("make_key: repository has no chunks at all!");
    throw IntegrityError(format("make_key: failed to create the key (tried {} chunks)", {FmtArg(tried)}));
}

// ---------------------------------------------------------------- verify_data

namespace {

// What verifying one object found: nothing (an empty problem), or the
// problem to report, and whether it is a defect that repair deletes.
struct VerifyVerdict {
    ChunkId id{};
    std::string problem;
    bool defect = false;
};

// One object of a group handed to a worker: the stored object, or the
// verdict (or the error) its fetch already gave; only its id where the
// worker fetches it.
struct VerifyEntry {
    ChunkId id{};
    std::string object;
    std::optional<VerifyVerdict> verdict;
    std::exception_ptr error;
};

// What a worker found in a group, in the group's order; an error ends the
// group, as it would have ended a serial run at that object.
struct VerifyGroupResult {
    std::vector<VerifyVerdict> verdicts;
    std::exception_ptr error;
};

// Small objects are verified in groups, so that handing them to a worker
// does not cost the fetching thread more than the verification itself.
constexpr size_t VERIFY_GROUP_BYTES = 256 * 1024;
constexpr size_t VERIFY_GROUP_OBJECTS = 64;
// Fetched objects waiting for (or in) verification: at most this many bytes,
// each object charged its size plus a fixed allowance for its bookkeeping.
// Beyond that the fetching thread waits for the oldest group.
constexpr uint64_t VERIFY_BYTES_IN_FLIGHT = 32ull << 20;
constexpr uint64_t VERIFY_ENTRY_OVERHEAD = 256;

// What fetching an object for verification gives: the object, or the verdict
// on an object missing or damaged already as stored, or (any other failure)
// the error that ends the run. `fetch` gives nothing for a missing object.
template <class Fetch>
void fetch_for_verify(VerifyEntry& e, const Location& where, Fetch&& fetch) {
    try {
        std::optional<std::string> obj = fetch();
        if (!obj) throw Repository::ObjectNotFound(e.id, where.str());
        e.object = std::move(*obj);
    } catch (const Repository::ObjectNotFound& err) {
        e.verdict = VerifyVerdict{e.id, format("chunk {}: {}", {FmtArg(id_hex(e.id)), FmtArg(err.get_message())}), false};
    } catch (const IntegrityError& err) {
        e.verdict = VerifyVerdict{e.id, format("chunk {}: {}", {FmtArg(id_hex(e.id)), FmtArg(err.get_message())}), true};
    } catch (...) {
        e.error = std::current_exception();
    }
}

// Verifies a group in its order. With `fetch_from`, each object is fetched
// here first, one at a time, so that a worker holds one object at once.
VerifyGroupResult verify_group(const RepoObj& repo_objs, std::vector<VerifyEntry>& group,
                               RepositoryBase* fetch_from = nullptr) {
    // Decompressed data lands in a buffer of the worker's own, reused.
    thread_local std::string scratch;
    VerifyGroupResult out;
    out.verdicts.reserve(group.size());
    for (VerifyEntry& e : group) {
        if (fetch_from) {
            fetch_for_verify(e, fetch_from->location(),
                             [&] { return fetch_from->get(e.id, {.raise_missing = false}); });
        }
        if (e.error) {
            out.error = e.error;
            break;
        }
        if (e.verdict) {
            out.verdicts.push_back(std::move(*e.verdict));
            continue;
        }
        VerifyVerdict v;
        v.id = e.id;
        try {
            (void)repo_objs.parse_view(id_bytes(e.id), e.object, ROBJ_DONTCARE, scratch);
        } catch (const IntegrityError& err) {
            v.problem = format("chunk {}, integrity error: {}", {FmtArg(id_hex(e.id)), FmtArg(err.get_message())});
            v.defect = true;
        } catch (...) {
            out.error = std::current_exception();
            break;
        }
        out.verdicts.push_back(std::move(v));
        // The object's memory goes back now, not when the whole group is done.
        std::string().swap(e.object);
    }
    return out;
}

}  // namespace

void ArchiveChecker::verify_data() {
    archive_check_logger.info("Starting cryptographic data integrity verification...");
    const size_t total = chunks.size();
    ProgressIndicatorPercent pi(static_cast<int64_t>(total), 0.01, 0, "Verifying data %6.2f%%", "check.verify_data");
    std::vector<ChunkId> ids;
    ids.reserve(total);
    {
        auto it = chunks.iteritems();
        while (auto kv = it.next()) ids.push_back(to_chunk_id(kv->first));
    }
    size_t errors = 0;
    std::vector<ChunkId> defect;
    std::string buf;

    // This thread fetches the objects in index order and hands them out in
    // groups; the workers decrypt, decompress and check them; this thread
    // takes their verdicts in the same order. So the reports, their order
    // and what repair deletes are those of verifying one object after the
    // other, and an error ends the run after the same reports.
    WorkerPool pool(verify_threads_);
    OrderedResults<VerifyGroupResult> results;
    std::deque<uint64_t> charged;  // bytes of each group in flight, oldest first
    uint64_t in_flight = 0;
    auto take = [&] {
        if (!results.front_ready()) pool.kick();
        VerifyGroupResult r = results.pop();
        in_flight -= charged.front();
        charged.pop_front();
        for (const VerifyVerdict& v : r.verdicts) {
            pi.show();
            if (v.problem.empty()) continue;
            problem(v.problem);
            ++errors;
            if (v.defect) defect.push_back(v.id);
        }
        if (r.error) std::rethrow_exception(r.error);
    };
    std::vector<VerifyEntry> group;
    uint64_t group_bytes = 0;
    // Set where the workers fetch the objects themselves.
    RepositoryBase* fetch_from = nullptr;
    auto hand_out = [&] {
        if (group.empty()) return;
        const RepoObj* ro = repo_objs.get();
        results.push(pool.submit(
            [ro, fetch_from, g = std::move(group)]() mutable { return verify_group(*ro, g, fetch_from); }));
        group = {};
        charged.push_back(group_bytes);
        in_flight += group_bytes;
        group_bytes = 0;
        while (results.front_ready()) take();
        while (in_flight > VERIFY_BYTES_IN_FLIGHT) take();
    };

    if (const RepositoryTraits traits = repository->traits(); traits.concurrent_reads && !traits.reads_ahead) {
        // A repository that takes reads from several threads (and does not
        // read ahead on its own) is read on the workers as well: one thread
        // reading every object would bound the run. What is in flight is a
        // few groups per worker; each worker holds one object at a time.
        fetch_from = repository;
        const size_t window = 4 * pool.threads();
        for (const ChunkId& id : ids) {
            check_signals();
            group.push_back(VerifyEntry{id, {}, std::nullopt, nullptr});
            if (group.size() >= VERIFY_GROUP_OBJECTS) {
                hand_out();
                while (results.size() > window) take();
            }
        }
    }
    // Otherwise objects are fetched here in batches (a remote repository
    // reads them ahead).
    constexpr size_t BATCH = 1000;
    bool stopped = false;
    for (size_t start = 0; start < ids.size() && !stopped && !fetch_from; start += BATCH) {
        const size_t end = std::min(ids.size(), start + BATCH);
        std::vector<ChunkId> batch(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(end));
        std::unique_ptr<ObjectSeq> seq;
        try {
            seq = repository->get_many(batch, {.raise_missing = false});
        } catch (...) {
            group.push_back(VerifyEntry{batch.front(), {}, std::nullopt, std::current_exception()});
            break;
        }
        for (const ChunkId& id : batch) {
            VerifyEntry e;
            e.id = id;
            fetch_for_verify(e, repository->location(), [&]() -> std::optional<std::string> {
                check_signals();
                std::optional<FetchedObject> fetched = seq->next();
                if (!fetched || !fetched->data || fetched->id != id) return std::nullopt;
                return std::move(fetched->data);
            });
            // An error is reported after the verdicts on the objects before it.
            if (e.error) stopped = true;
            group_bytes += e.object.size() + VERIFY_ENTRY_OVERHEAD;
            group.push_back(std::move(e));
            if (stopped) break;
            if (group_bytes >= VERIFY_GROUP_BYTES || group.size() >= VERIFY_GROUP_OBJECTS) hand_out();
        }
    }
    hand_out();
    while (!results.empty()) take();
    pi.finish();
    if (!defect.empty()) {
        if (repair) {
            archive_check_logger.warning(
                "Found defect chunks and will delete them now. Reading files referencing these chunks will result "
                "in an I/O error.");
            for (const ChunkId& id : defect) {
                bool fails = false;
                try {
                    std::optional<std::string> obj = repository->get(id, {.raise_missing = false});
                    if (!obj) continue;  // gone meanwhile: nothing to delete
                    (void)repo_objs->parse_view(id_bytes(id), *obj, ROBJ_DONTCARE, buf);
                } catch (const IntegrityError&) {
                    fails = true;
                }
                if (fails) {
                    delete_pieces_before_first_deletion();
                    chunks.discard(id_bytes(id));
                    repository->delete_(id);
                    archive_check_logger.debug("chunk %s deleted.", id_hex(id));
                } else {
                    archive_check_logger.warning("chunk %s not deleted, did not consistently fail.", id_hex(id));
                }
            }
        } else {
            archive_check_logger.warning("Found defect chunks. With --repair, they would get deleted.");
            for (const ChunkId& id : defect) archive_check_logger.debug("chunk %s is defect.", id_hex(id));
        }
    }
    const std::string msg = format(
        "Finished cryptographic data integrity verification, verified {} chunks with {} integrity errors.",
        {FmtArg(total), FmtArg(errors)});
    if (errors)
        archive_check_logger.error("%s", msg);
    else
        archive_check_logger.info("%s", msg);
}

// ---------------------------------------------------------------- manifest and archives directory

void ArchiveChecker::rebuild_manifest() {
    archive_check_logger.info("Rebuilding missing/corrupted manifest.");
    manifest = std::make_unique<Manifest>(key, *repository);
}

void ArchiveChecker::rebuild_archives_directory() {
    archive_check_logger.info("Rebuilding missing archives directory entries, this might take some time...");
    ProgressIndicatorPercent pi(static_cast<int64_t>(chunks.size()), 0.01, 0,
                                "Rebuilding missing archives directory entries %6.2f%%",
                                "check.rebuild_archives_directory");
    std::vector<ChunkId> ids;
    {
        auto it = chunks.iteritems();
        while (auto kv = it.next()) ids.push_back(to_chunk_id(kv->first));
    }
    std::string buf;
    for (const ChunkId& id : ids) {
        pi.show();
        check_signals();
        std::string data;
        try {
            std::optional<std::string> head = repository->get(id, {.read_data = false, .raise_missing = false});
            if (!head) continue;
            ObjectMeta meta = repo_objs->parse_meta(id_bytes(id), *head, ROBJ_DONTCARE);
            if (meta.type != std::optional<std::string>(std::string(ROBJ_ARCHIVE_META))) continue;
            std::optional<std::string> obj = repository->get(id, {.raise_missing = false});
            if (!obj) continue;
            data = repo_objs->parse(id_bytes(id), *obj, ROBJ_ARCHIVE_META).second;
        } catch (const IntegrityError& e) {
            problem("Skipping corrupted chunk: " + e.get_message());
            continue;
        }
        ArchiveItem archive;
        try {
            msgpack::UnpackOptions uo = msgpack::limited_options("archive");
            uo.stable_maps = false;
            const msgpack::Value v = msgpack::unpackb(data, uo);
            if (!v.is_map()) continue;
            bool complete = true;
            for (auto k : REQUIRED_ARCHIVE_KEYS)
                if (!v.find(k)) complete = false;
            if (!complete) continue;
            archive = ArchiveItem::from_dict(key->unpack_archive(data));
            if (!archive.name || !archive.time) continue;
            (void)parse_timestamp(*archive.time);
        } catch (const msgpack::UnpackException&) {
            continue;
        } catch (const ValueError&) {
            continue;
        }
        const std::string what = *archive.name + " " + id_hex(id) + ".";
        Archives& dir = manifest->archives();
        if (dir.exists_id(id_bytes(id))) {
            archive_check_logger.debug("We already have an archives directory entry for %s", what);
        } else if (dir.exists_id(id_bytes(id), /*deleted=*/true)) {
            archive_check_logger.debug("We already have a soft-deleted archives directory entry for %s", what);
        } else if (repair) {
            error_found = true;
            archive_check_logger.warning("Creating archives directory entry for %s", what);
            dir.create(*archive.name, id_bytes(id), *archive.time);
        } else {
            error_found = true;
            archive_check_logger.warning("Would create archives directory entry for %s", what);
        }
    }
    pi.finish();
    archive_check_logger.info("Rebuilding missing archives directory entries completed.");
}

// ---------------------------------------------------------------- archives

void ArchiveChecker::rebuild_archives(const CheckOptions& o) {
    std::vector<std::string> sort_by = split_commas(o.sort_by);
    ListOptions lo;
    lo.sort_by = sort_by;
    // A metadata object that cannot be read is listed like a missing one:
    // the check below reports it, rather than the listing failing.
    lo.unreadable_as_missing = true;
    const bool filtered = !o.match.empty() || o.first > 0 || o.last > 0 || o.older || o.newer || o.oldest ||
                          o.newest;
    if (filtered) {
        lo.match = o.match;
        if (o.first > 0) lo.first = o.first;
        if (o.last > 0) lo.last = o.last;
        lo.older = o.older;
        lo.newer = o.newer;
        lo.oldest = o.oldest;
        lo.newest = o.newest;
    }
    std::vector<ArchiveInfo> infos = manifest->archives().list(lo);
    if (filtered) {
        if (!o.match.empty() && infos.empty())
            archive_check_logger.warning("--match-archives %s does not match any archives", repr_list(o.match));
        if (o.first > 0 && infos.size() < static_cast<size_t>(o.first))
            archive_check_logger.warning("--first %d archives: only found %d archives", o.first, infos.size());
        if (o.last > 0 && infos.size() < static_cast<size_t>(o.last))
            archive_check_logger.warning("--last %d archives: only found %d archives", o.last, infos.size());
    }
    ProgressIndicatorPercent pi(static_cast<int64_t>(infos.size()), 0.1, 0, "Checking archives %3.1f%%",
                                "check.rebuild_archives");
    for (size_t i = 0; i < infos.size(); ++i) {
        pi.show(static_cast<int64_t>(i));
        check_signals();
        check_archive(infos[i], i + 1, infos.size());
    }
    pi.finish();
}

void ArchiveChecker::check_archive(const ArchiveInfo& info, size_t i, size_t n) {
    const ChunkId archive_id = to_chunk_id(info.id);
    const std::string hex = id_hex(archive_id);
    archive_check_logger.info("Analyzing archive %s %s %s (%d/%d)", info.name, format_time(info.ts), hex, i, n);
    Archives& dir = manifest->archives();
    auto broken = [&] {
        if (repair) {
            archive_check_logger.error("Deleting broken archive %s %s.", info.name, hex);
            dir.delete_by_id(info.id);
        } else {
            archive_check_logger.error("Would delete broken archive %s %s.", info.name, hex);
        }
    };
    if (!present(archive_id)) {
        problem("Archive metadata block " + hex + " is missing!");
        broken();
        return;
    }
    ArchiveItem archive;
    try {
        std::optional<std::string> obj = repository->get(archive_id, {.raise_missing = false});
        if (!obj) throw Repository::ObjectNotFound(archive_id, repository->location().str());
        const std::string data = repo_objs->parse(info.id, *obj, ROBJ_ARCHIVE_META).second;
        try {
            archive = ArchiveItem::from_dict(key->unpack_archive(data));
        } catch (const msgpack::UnpackException& e) {
            throw IntegrityError("invalid archive metadata: " + e.detail());
        }
        if (!archive.name || !archive.time) throw IntegrityError("archive metadata without a name or a time");
        try {
            (void)parse_timestamp(*archive.time);
        } catch (const ValueError& e) {
            throw IntegrityError(std::string("archive metadata with an invalid time: ") + e.what());
        }
    } catch (const Repository::ObjectNotFound&) {
        problem("Archive metadata block " + hex + " is missing!");
        broken();
        return;
    } catch (const IntegrityError& e) {
        problem("Archive metadata block " + hex + " is corrupted: " + e.get_message());
        broken();
        return;
    }
    if (archive.version != 2) {
        // Written by another version: neither rewritten nor dropped.
        problem("Archive metadata block " + hex + ": Unknown archive metadata version");
        unrepaired = true;
        return;
    }

    std::vector<ChunkId> stream_ids;
    try {
        stream_ids = archive_get_items(archive, *repo_objs, *repository);
    } catch (const Repository::ObjectNotFound& e) {
        // The items cannot be found without their pointers; the archive is
        // left as it is (it may be recovered from its pointer objects).
        problem("Archive " + info.name + " " + hex + ": item pointers cannot be read: " + e.get_message());
        unrepaired = true;
        return;
    } catch (const IntegrityError& e) {
        problem("Archive " + info.name + " " + hex + ": item pointers cannot be read: " + e.get_message());
        unrepaired = true;
        return;
    }

    StreamBuffer writer(*this, *key);
    robust_iterate_items(stream_ids, [&](const Item& item, std::string_view packed) {
        if (item.chunks) verify_file_chunks(info.name, item);
        writer.add_packed(packed);
    });
    writer.flush(/*flush=*/true);
    if (!repair) return;

    std::vector<ChunkId> ptrs = archive_put_items(
        writer.chunks, *repo_objs, nullptr, nullptr,
        [this](const ChunkId& id, size_t size, std::string_view object) {
            record(id, size, [&] { return std::string(object); });
        });
    std::vector<std::string> ptr_bytes;
    ptr_bytes.reserve(ptrs.size());
    for (const auto& p : ptrs) ptr_bytes.emplace_back(id_bytes(p));
    archive.item_ptrs = std::move(ptr_bytes);
    const std::string data = key->pack_metadata(archive.as_dict());
    const ChunkId new_id = to_chunk_id(key->id_hash(data));
    archive_check_logger.debug("archive id old: %s", hex);
    archive_check_logger.debug("archive id new: %s", id_hex(new_id));
    record(new_id, data.size(), [&] {
        ObjectMeta meta;
        return repo_objs->format(id_bytes(new_id), meta, data, ROBJ_ARCHIVE_META);
    });
    dir.create(info.name, id_bytes(new_id), *archive.time, /*overwrite=*/true);
    if (new_id != archive_id) dir.delete_by_id(info.id);
}

void ArchiveChecker::verify_file_chunks(const std::string& archive_name, const Item& item) {
    const std::string path = item.path.value_or("");
    uint64_t offset = 0;
    for (const ChunkListEntry& c : *item.chunks) {
        if (!present(c.id)) {
            problem(format("{}: {}: Missing file chunk detected (Byte {}-{}, Chunk {}).",
                           {FmtArg(archive_name), FmtArg(path), FmtArg(offset), FmtArg(offset + c.size),
                            FmtArg(id_hex(c.id))}));
            unrepaired = true;
        }
        offset += c.size;
    }
    if (item.size && static_cast<uint64_t>(*item.size) != offset)
        archive_check_logger.warning("%s", format("{}: {}: size inconsistency detected: size {}, chunks size {}",
                                    {FmtArg(archive_name), FmtArg(path), FmtArg(*item.size), FmtArg(offset)}));
}

void ArchiveChecker::robust_iterate_items(const std::vector<ChunkId>& ids,
                                          const std::function<void(const Item&, std::string_view)>& yield) {
    const std::set<std::string>& valid_keys = manifest->item_keys;
    RobustUnpacker unpacker([&](std::string_view packed) { return is_item_map(packed, valid_keys); }, valid_keys);
    size_t counter = 0;
    auto report = [&](const std::string& msg, const ChunkId& id) {
        char num[32];
        std::snprintf(num, sizeof num, "%06zu", counter);
        problem(msg + " [chunk: " + num + "_" + id_hex(id) + "]");
    };
    // Of every item: its keys, and those of them that are not valid.
    std::vector<std::string_view> keys, wrong;
    auto take_items = [&](const ChunkId& id) {
        while (auto raw = unpacker.next()) {
            std::string reason;
            if (!map_keys(*raw, keys)) {
                reason = "not a dictionary";
            } else {
                std::vector<std::string> missing, invalid;
                for (std::string_view k : REQUIRED_ITEM_KEYS)
                    if (std::find(keys.begin(), keys.end(), k) == keys.end()) missing.emplace_back(k);
                wrong.clear();
                for (std::string_view k : keys)
                    if (!is_valid_key(valid_keys, k)) wrong.push_back(k);
                // Each named once, in the order of their bytes.
                std::sort(wrong.begin(), wrong.end());
                wrong.erase(std::unique(wrong.begin(), wrong.end()), wrong.end());
                for (std::string_view k : wrong) invalid.push_back(decode_replace(k));
                if (!missing.empty())
                    reason = "missing required keys: " + join(missing, ", ");
                else if (!invalid.empty())
                    reason = "invalid keys: " + join(invalid, ", ");
            }
            std::optional<Item> item;
            if (reason.empty()) {
                try {
                    std::vector<std::string> unknown;  // the manifest's keys this version lacks
                    item = Item::unpack(*raw, &unknown);
                } catch (const msgpack::UnpackException& e) {
                    reason = "undecodable item: " + e.detail();
                }
            }
            if (!item) {
                report("Did not get expected metadata dict when unpacking item metadata (" + reason + ")", id);
                continue;
            }
            yield(*item, *raw);
        }
    };

    std::string buf;
    bool after_gap = false;
    size_t i = 0;
    while (i < ids.size()) {
        if (!present(ids[i])) {
            report("item metadata chunk missing", ids[i]);
            ++counter;
            ++i;
            after_gap = true;
            continue;
        }
        size_t j = i;
        while (j < ids.size() && present(ids[j])) ++j;
        std::vector<ChunkId> run(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                 ids.begin() + static_cast<std::ptrdiff_t>(j));
        if (after_gap) unpacker.resync();
        after_gap = false;
        auto seq = fetch_(*repository, run);
        for (const ChunkId& id : run) {
            check_signals();
            try {
                std::optional<FetchedObject> fetched = seq->next();
                if (!fetched || fetched->id != id) throw ProgrammingError("objects fetched out of order");
                if (!fetched->data) {
                    // Listed in the index, yet gone.
                    report("item metadata chunk missing", id);
                    unpacker.resync();
                } else {
                    ParsedView pv = repo_objs->parse_view(id_bytes(id), *fetched->data, ROBJ_ARCHIVE_STREAM, buf);
                    unpacker.feed(pv.data);
                    take_items(id);
                }
            } catch (const IntegrityError& e) {
                report(e.get_message(), id);
                // The chunk's items are lost: pick up at the next item.
                unpacker.resync();
            } catch (const msgpack::UnpackException&) {
                report("Unpacker crashed while unpacking item metadata, trying to resync...", id);
                unpacker.resync();
            } catch (const Error&) {
                report("Exception while decrypting or unpacking item metadata", id);
                throw;
            } catch (const std::exception&) {
                report("Exception while decrypting or unpacking item metadata", id);
                throw;
            }
            ++counter;
        }
        i = j;
    }
}

// ---------------------------------------------------------------- finish

void ArchiveChecker::finish() {
    if (!repair) return;
    write_chunk_index();
    archive_check_logger.info("Writing Manifest.");
    manifest->write();
}

void ArchiveChecker::write_chunk_index() {
    // Without pieces, the next run would count every listed object, a
    // damaged one too, and a backup would refer to it and report success.
    // The piece written instead holds what the listing shows: the objects
    // that the pieces (or this check's own stores) vouch for as they are,
    // the others once they read back whole. The new marks select them.
    archive_check_logger.info("Writing the chunk index of the repository's objects.");
    chunks.clear_new();
    std::vector<ChunkId> unvouched;
    RepoLister lister = repo_lister(*repository, LIST_SCAN_LIMIT);
    while (auto entry = lister.next()) {
        check_signals();
        const std::string_view key = id_bytes(entry->id);
        std::optional<ChunkIndexEntry> known = chunks.get(key);
        if (known && !looked_up_.count(std::string(key)))
            chunks.set(key, *known);
        else
            unvouched.push_back(entry->id);
    }
    if (!unvouched.empty())
        archive_check_logger.info("Reading %d objects that no chunk index piece lists...", unvouched.size());
    std::string buf;
    constexpr size_t BATCH = 1000;
    for (size_t start = 0; start < unvouched.size(); start += BATCH) {
        const size_t end = std::min(unvouched.size(), start + BATCH);
        std::vector<ChunkId> batch(unvouched.begin() + static_cast<std::ptrdiff_t>(start),
                                   unvouched.begin() + static_cast<std::ptrdiff_t>(end));
        auto seq = repository->get_many(batch, {.raise_missing = false});
        for (const ChunkId& id : batch) {
            check_signals();
            try {
                std::optional<FetchedObject> fetched = seq->next();
                if (!fetched || fetched->id != id) throw ProgrammingError("objects fetched out of order");
                if (!fetched->data) continue;  // gone meanwhile
                (void)repo_objs->parse_view(id_bytes(id), *fetched->data, ROBJ_DONTCARE, buf);
                chunks.set(id_bytes(id), ChunkIndexEntry{ChunkIndex::F_USED, 0});
            } catch (const IntegrityError& e) {
                // Left where it is: the next store of its chunk replaces it.
                problem(format("chunk {}: {}; left out of the chunk index, so that a backup of its data stores it "
                               "again.",
                               {FmtArg(id_hex(id)), FmtArg(e.get_message())}));
            }
        }
    }
    ChunkIndexAccess access(*repository);
    PieceWriteOptions o;
    o.force_write = true;
    o.delete_other = true;
    write_chunkindex_to_repo_cache(access, chunks, o);
}

}  // namespace vesk

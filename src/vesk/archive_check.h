// The archive checker: everything above the object level of a repository.
// It finds the key (even without a manifest), optionally decrypts and
// verifies every object, checks or rebuilds the manifest, finds archive
// metadata without an archives-directory entry, and walks the item stream of
// every (or every selected) archive, resynchronising after damaged or missing
// stream chunks and reporting file chunks that are missing. With repair it
// rewrites each archive from what could be read.
//
//   ArchiveChecker checker;
//   CheckOptions o;
//   o.repair = true;
//   bool ok = checker.check(repository, o);   // false: problems found
//
// What changes in the repository: without repair nothing (not even the chunk
// index pieces: the index is built from them without writing, so a check
// works where the repository is read-only); rewritten item streams are only
// hashed. With repair: defect objects are deleted (every chunk index piece
// first, so that an interrupted repair never leaves a piece naming a deleted
// object), archives-directory entries are created and soft-deleted, archives
// whose items changed are stored under new ids, and at the end the pieces are
// replaced by one piece of the objects the repository holds whole and the
// manifest is written.
//
// The chunk index comes from the pieces, a cache that can lack objects (a
// run that stopped before it wrote its last piece) or name some that are
// gone. So an object the index lacks is looked up in the repository before
// the check takes it for missing (a repair drops what refers to a missing
// object), and the piece written at the end follows a listing of the
// repository: an object that no piece named is read and checked first and
// left out when damaged (a store cut off midway under its final name), so
// that the next backup stores that chunk again rather than refer to it.
//
// Everything read from the repository is untrusted: item streams are unpacked
// with bounded buffers and bounded resynchronisation work, and whatever does
// not decode is a reported problem, never a crash or a hang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/crypto/key.h"
#include "vesk/hashindex.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/item.h"
#include "vesk/manifest.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace vesk {

class FlexiKey;

// ---------------------------------------------------------------- resynchronisation

// Whether `data` begins like a packed map whose first key is one of
// `keys_serialized` (each key packed as a MessagePack string): a fixmap or a
// map16 header, then a str-family string that starts with one of the keys.
// A map32 header, a non-string first key or data too short to tell: false.
bool valid_msgpacked_dict(std::string_view data, const std::vector<std::string>& keys_serialized);

// The checker's judgement of an object its resynchronising search found: a
// map of valid item keys only, the required ones among them. Holding "path"
// alone is not enough: inside a cut item, a byte of its packed mtime can read
// as a map header followed by the "path" key, and that map then takes the
// following intact items as its keys and values.
bool is_item_map(std::string_view packed, const std::set<std::string>& valid_keys);

// A streaming unpacker of item maps that can pick up again after a gap.
//
// Normally it hands out the objects of the fed data one by one. After
// resync() it searches the data fed since for the first position where the
// sniffer above accepts the bytes and one complete object decodes there that
// the validator accepts; from that object on it unpacks normally again.
//
// The search keeps its position across feeds: a position that was rejected
// for good is never looked at again, and only the candidates whose object
// was still incomplete (and positions too close to the end to be judged) are
// taken up when more data arrives, in position order. So it finds the same
// object as a search from the start of all data since the gap would, in time
// linear in the data. Bounds for hostile data: a candidate whose object
// spans more than PROBE_LIMIT bytes is given up, at most MAX_OPEN_PROBES
// incomplete candidates are followed at once, and a search whose work
// exceeds its allowance raises UnpackException (call resync() to go on).
class RobustUnpacker {
public:
    // Judges one complete object by its packed bytes.
    using Validator = std::function<bool(std::string_view packed)>;

    // The largest item accepted in normal unpacking.
    static constexpr size_t MAX_ITEM_SIZE = 256 * 1024 * 1024;
    static constexpr size_t PROBE_LIMIT = 8 * 1024 * 1024;
    static constexpr size_t MAX_OPEN_PROBES = 8;

    RobustUnpacker(Validator validator, const std::set<std::string>& item_keys);
    ~RobustUnpacker();
    RobustUnpacker(RobustUnpacker&&) noexcept;
    RobustUnpacker& operator=(RobustUnpacker&&) noexcept;

    // Drops whatever is buffered and starts searching for the next item.
    void resync();
    // UnpackException when unpacking normally and an object would exceed
    // MAX_ITEM_SIZE.
    void feed(std::string_view data);
    // The packed bytes of the next object (valid until the next call of feed,
    // next or resync), or nothing until more data is fed. UnpackException for
    // malformed data when unpacking normally, or when a search exceeds its
    // work allowance.
    std::optional<std::string_view> next();

    bool resyncing() const { return resyncing_; }

private:
    struct Candidate;
    enum class Probe { Found, Failed, Incomplete };
    Probe probe(Candidate& c);
    std::optional<std::string_view> search();
    std::optional<std::string_view> found(size_t pos, size_t size);
    void charge(size_t bytes);

    Validator validator_;
    std::vector<std::string> keys_;
    msgpack::Unpacker unpacker_;
    bool resyncing_ = false;
    // Data since the gap, from offset base_ of it on.
    std::string data_;
    size_t base_ = 0;
    size_t scan_ = 0;  // next position (absolute) not yet looked at
    std::deque<Candidate> open_;
    uint64_t received_ = 0, work_ = 0;
    std::string current_;
};

// ---------------------------------------------------------------- checker

struct CheckOptions {
    bool verify_data = false;
    bool repair = false;
    bool find_lost_archives = false;
    // Archive filters, as the archive listing takes them.
    std::vector<std::string> match;
    std::string sort_by = "ts";  // comma-separated
    int64_t first = 0, last = 0;
    std::optional<std::string> older, newer, oldest, newest;
    // Worker threads that verify data (0: one per usable CPU). Whatever
    // their number, the reports and repairs are those of a serial run.
    size_t threads = 0;
};

class ArchiveChecker {
public:
    // Fetches objects in the order asked for (a missing one gives no data):
    // the seam through which item streams are read, so that a remote
    // repository can be read through a local cache of fetched objects.
    using ObjectFetcher = std::function<std::unique_ptr<ObjectSeq>(RepositoryBase&, std::vector<ChunkId>)>;

    ArchiveChecker();
    ~ArchiveChecker();
    ArchiveChecker(const ArchiveChecker&) = delete;
    ArchiveChecker& operator=(const ArchiveChecker&) = delete;

    // The whole check. True when repair was asked and nothing is left that
    // repair could not mend (file chunks still missing, item pointers that
    // cannot be read), or, without repair, when no problem was found.
    bool check(RepositoryBase& repository, const CheckOptions& options = {});

    // Finds the key: from the manifest (an unsupported envelope is passed
    // over), else, unless manifest_only, from the first of at most 999
    // objects of the chunk index that yields one. IntegrityError (exit code
    // 90) when none did. Also sets `key`.
    std::shared_ptr<KeyBase> make_key(RepositoryBase& repository, bool manifest_only = false);

    // The phases of check(), for callers and tests that run them singly
    // (after check() set up the index, key and manifest).
    void verify_data();
    void rebuild_manifest();
    void rebuild_archives_directory();
    void rebuild_archives(const CheckOptions& options);
    void finish();

    // Replaces the item-stream fetcher (default: get_many of the repository,
    // missing objects giving no data).
    void set_object_fetcher(ObjectFetcher fetcher) { fetch_ = std::move(fetcher); }

    bool error_found = false;
    // Problems that repair does not mend (data that stays missing).
    bool unrepaired = false;
    std::shared_ptr<KeyBase> key;
    bool repair = false;
    RepositoryBase* repository = nullptr;
    ChunkIndex chunks;
    std::unique_ptr<RepoObj> repo_objs;
    std::unique_ptr<Manifest> manifest;

private:
    struct StreamBuffer;
    void problem(const std::string& message);
    // Enters a rewritten object into the index; with repair also stores it.
    void record(const ChunkId& id, size_t size, const std::function<std::string()>& object);
    void check_archive(const ArchiveInfo& info, size_t i, size_t n);
    void verify_file_chunks(const std::string& archive_name, const Item& item);
    // Calls `yield` with every valid item (and its packed bytes) of the
    // stream chunks `ids`; reports what cannot be read.
    void robust_iterate_items(const std::vector<ChunkId>& ids,
                              const std::function<void(const Item&, std::string_view)>& yield);
    void delete_pieces_before_first_deletion();
    // Whether the repository holds the object: the index's answer, or for an
    // id it lacks, the repository's (an object found is entered).
    bool present(const ChunkId& id);
    // Replaces the pieces by one of the listed objects known whole (see above).
    void write_chunk_index();

    ObjectFetcher fetch_;
    std::unique_ptr<FlexiKey> key_storage_;
    bool pieces_deleted_ = false;
    size_t verify_threads_ = 0;
    // Ids the index lacked: found in the repository (not yet known whole),
    // and not found.
    std::set<std::string> looked_up_, absent_;
};

}  // namespace vesk

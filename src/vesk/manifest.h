// The manifest, the root object of a repository, and the archives directory.
//
// Manifest record (stored as an object of type "M" under the id of 32 zero
// bytes, at "config/manifest"), a map with sorted keys:
//   "version"    2 (1 and 2 are read)
//   "archives"   {} (legacy repositories: name -> {"id", "time"}, read only)
//   "timestamp"  UTC time of the write, ISO 8601 with microseconds and
//                "+00:00"; it grows strictly with every write, even when the
//                clock goes back
//   "config"     sorted map: "item_keys" (sorted list, at most 100 names) and,
//                where a repository carries them, "feature_flags" (operation
//                value -> {"mandatory": [feature names]}) and any other keys,
//                all kept as they were read
//
// Archives directory (current repositories): one empty store item
// "archives/<64 hex digits of the archive id>" per archive; everything else
// is read from the archive's metadata object (type "A"). Soft deletion moves
// the item to its deleted form, undeletion moves it back.
//
// Archive matching (list and get_one; patterns apply in order, each narrowing
// the result):
//   aid:HEXPREFIX   the archives whose hex id starts so; exactly one must remain
//   tags:A,B        the archives carrying every tag (empty items dropped)
//   user:NAME, host:NAME   exact user / host
//   [name:]PATTERN  the name: "id:TEXT" (TEXT literally; also the style of a
//                   pattern without prefix), "sh:GLOB", "re:REGEX" (grouped, so
//                   "re:a|b" cannot match "abc"); matched from the start of the
//                   name, followed by match_end (default: the end of the name).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/crypto/key.h"
#include "vesk/helpers/datastruct.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/jsonout.h"
#include "vesk/helpers/time.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace vesk {

class FlexiKey;
class Manifest;

// The placeholder shows the unsupported names as a list: ['x', 'y'].
VESK_ERROR_CLASS(MandatoryFeatureUnsupported, Error,
                 "Unsupported repository feature(s) {}. A newer version of Vesk is required to access this repository.",
                 25, false);

// One listed archive.
struct ArchiveInfo {
    std::string name;
    std::string id;  // 32 bytes
    DateTime ts;     // the archive's start time, UTC
    std::vector<std::string> tags;  // sorted
    std::optional<std::string> host, user;
    bool operator==(const ArchiveInfo&) const = default;
    // Tagged "@PROT": kept from deletion and recreation.
    bool is_protected() const;
};

// The summary of one listed archive, from its metadata object. A listed id
// whose metadata object is missing gives the placeholder: name
// "archive-does-not-exist", time "1970-01-01T00:00:00.000000", exists false,
// empty user and host names, no tags, and no size, file count or comment.
struct ArchiveSummary {
    std::string id;  // 32 bytes
    std::string name;
    std::string time;  // ISO 8601, as the metadata holds it
    bool exists = true;
    std::optional<std::string> username, hostname;
    std::optional<int64_t> size, nfiles;
    std::optional<std::string> comment;
    std::vector<std::string> tags;  // sorted

    ArchiveInfo info() const;
};

// The sort keys offered to users, in this order; "timestamp" stands for the
// field "ts" and "archive" for "name".
inline const std::vector<std::string> AI_HUMAN_SORT_KEYS = {"timestamp", "archive", "name", "id",
                                                            "tags",      "host",    "user"};

// The filtering, sorting and limiting of a listing. Everything defaults to no
// limit, so a default ListOptions lists every archive.
struct ListOptions {
    std::vector<std::string> match;
    std::string match_end = "\\z";
    // Fields of ArchiveInfo: "name", "id", "ts", "tags", "host", "user"; the
    // first one is the primary key.
    std::vector<std::string> sort_by;
    bool reverse = false;
    // Positive counts; first wins over last.
    std::optional<int64_t> first, last;
    // Relative time markers ("7d", "12m", ...).
    std::optional<std::string> older, newer, oldest, newest;
    bool deleted = false;
    // List an archive whose metadata object cannot be read (damaged, or of
    // a form this version does not read) like one whose object is missing,
    // instead of failing: for the check, which reports each such archive.
    bool unreadable_as_missing = false;
};
// The fields of a --sort-by value ("ts,name"): its comma-separated parts, in
// order, empty ones included.
std::vector<std::string> split_sort_by(std::string_view text);

// Keeps the archives whose start time lies within the bounds that older and
// newer set (relative to now), then narrows to `oldest` after the earliest /
// `newest` before the latest remaining start time. An empty list, or one
// that the first step empties, is returned at once.
std::vector<ArchiveInfo> filter_archives_by_date(std::vector<ArchiveInfo> archives,
                                                 const std::optional<std::string>& older,
                                                 const std::optional<std::string>& newer,
                                                 const std::optional<std::string>& oldest,
                                                 const std::optional<std::string>& newest);

// The archives directory of a repository (Manifest::archives()). Every
// listing reads every metadata object; nothing is cached between calls.
class Archives {
public:
    Archives(RepositoryBase& repository, Manifest& manifest, bool legacy);

    bool legacy() const { return legacy_; }

    // Ids in listing order (by hex id); with `deleted` the soft-deleted ones only.
    std::vector<std::string> ids(bool deleted = false);
    size_t count();
    // The name of every entry's summary, in listing order (placeholders included).
    std::vector<std::string> names();
    bool exists(std::string_view name);
    // Not for legacy repositories (ProgrammingError).
    bool exists_id(std::string_view id, bool deleted = false);
    bool exists_name_and_id(std::string_view name, std::string_view id);
    bool exists_name_and_ts(std::string_view name, const DateTime& ts);

    // The first existing archive of that name, in listing order.
    std::optional<ArchiveInfo> get(std::string_view name);
    std::optional<ArchiveSummary> get_raw(std::string_view name);
    // The archive of an id among ids(deleted) whose metadata exists.
    std::optional<ArchiveInfo> get_by_id(std::string_view id, bool deleted = false);
    std::optional<ArchiveSummary> get_by_id_raw(std::string_view id, bool deleted = false);

    // Stores the empty entry of the archive (name and time live in its
    // metadata). Legacy: adds it to the in-manifest list (ValueError
    // "archive already exists" for a known name without overwrite).
    void create(std::string_view name, std::string_view id, const DateTime& ts, bool overwrite = false);
    void create(std::string_view name, std::string_view id, std::string_view ts, bool overwrite = false);
    // Soft delete, undelete, and removal of the soft-deleted form; an entry
    // that is not there is store::ObjectNotFound, from every repository.
    void delete_by_id(std::string_view id);
    void undelete_by_id(std::string_view id);
    void nuke_by_id(std::string_view id);

    std::vector<ArchiveInfo> list(const ListOptions& options = {});
    // The one archive that the patterns match; CommandError otherwise.
    ArchiveInfo get_one(const std::vector<std::string>& match, std::string_view match_end = "\\z",
                        bool deleted = false);

    // Legacy: the in-manifest list as read.
    void set_raw_dict(const StableDict& archives);

private:
    std::vector<ArchiveSummary> summaries(bool deleted = false, bool unreadable_as_missing = false);
    std::vector<ArchiveSummary> summaries_of(const std::vector<std::string>& ids, bool unreadable_as_missing = false);
    std::vector<ArchiveInfo> matching(const std::vector<std::string>& match, std::string_view match_end,
                                      bool deleted, bool unreadable_as_missing = false);
    void require_current(std::string_view what) const;
    // Whether the live entry of an archive id is in the directory.
    bool has_entry(std::string_view id);

    RepositoryBase& repository_;
    Manifest& manifest_;
    bool legacy_;
    // Legacy: name -> (id, time), in the order read.
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> legacy_archives_;
};

class Manifest {
public:
    // Operation categories that commands declare and that mandatory features
    // are recorded for.
    enum class Operation { READ, CHECK, WRITE, DELETE };
    // "read", "check", "write", "delete".
    static std::string_view operation_value(Operation op);
    // No feature check.
    static inline const std::vector<Operation> NO_OPERATION_CHECK{};
    // The optional repository features this version supports: none.
    static const std::set<std::string>& SUPPORTED_REPO_FEATURES();
    // 32 zero bytes.
    static std::string_view MANIFEST_ID() { return manifest_id(); }
    // Limits that write() refuses to exceed (the reader's limits allow no more).
    static constexpr size_t MAX_ITEM_KEYS = 100;

    // A new manifest: empty config, no timestamp, the given item keys or
    // ITEM_KEYS, formatter built from the key (V1: the older object layout).
    // The archives directory is in-manifest for V1 and for every repository
    // of the older format (RepositoryTraits::legacy_format).
    Manifest(std::shared_ptr<KeyBase> key, RepositoryBase& repository,
             std::optional<std::set<std::string>> item_keys = std::nullopt,
             ObjectLayout layout = ObjectLayout::Current);
    ~Manifest();
    Manifest(const Manifest&) = delete;
    Manifest& operator=(const Manifest&) = delete;

    // Reads, authenticates and parses the manifest of an open repository and
    // checks the mandatory features of `operations`. Without a key, the key
    // is detected from the manifest and loaded (passphrase sources of the
    // other repository with `other`). NoManifestError without a manifest;
    // IntegrityError for a damaged one; MandatoryFeatureUnsupported.
    static std::unique_ptr<Manifest> load(RepositoryBase& repository, const std::vector<Operation>& operations,
                                          std::shared_ptr<KeyBase> key = nullptr, bool other = false,
                                          ObjectLayout layout = ObjectLayout::Current,
                                          bool keep_passphrase = false);

    // Stores the manifest with a new timestamp. Refused (Error, nothing
    // stored) beyond MAX_ARCHIVES archives or MAX_ITEM_KEYS item keys.
    void write();

    void check_repository_compatibility(const std::vector<Operation>& operations) const;
    // Operation value -> mandatory feature names, for every category of
    // "feature_flags" with a "mandatory" list.
    std::map<std::string, std::set<std::string>> get_all_mandatory_features() const;

    std::string id_str() const;
    // The timestamp as a UTC time (text without offset taken as UTC);
    // nothing before the first write.
    std::optional<DateTime> last_timestamp() const;

    Archives& archives() { return archives_; }
    KeyBase& key() const { return *key_; }
    const std::shared_ptr<KeyBase>& key_ptr() const { return key_; }
    // Makes key the manifest's and its object formatter's key (a key
    // location change); write() then stores the envelope of the new key type.
    void set_key(std::shared_ptr<KeyBase> key);
    RepositoryBase& repository() const { return repository_; }
    ObjectLayout layout() const { return layout_; }
    // The object formatter of current repositories (ProgrammingError for V1).
    RepoObj& repo_objs();
    // The formatter of the older layout (ProgrammingError for current ones).
    RepoObj1& repo_objs1();
    // The parser of either layout: what reading archives and content needs.
    const ObjParser& obj_parser() const;
    // The key storage the key was detected with (nullptr when the key was given).
    FlexiKey* key_storage() const { return key_storage_.get(); }

    // Repository-wide configuration, kept as read and written back.
    StableDict config;
    std::set<std::string> item_keys;
    std::optional<std::string> timestamp;
    // Id hash of the packed manifest plaintext; set by load and write.
    std::string id;

private:
    std::shared_ptr<KeyBase> key_;
    RepositoryBase& repository_;
    ObjectLayout layout_;
    std::unique_ptr<RepoObj> repo_objs_;
    std::unique_ptr<RepoObj1> repo_objs1_;
    std::unique_ptr<FlexiKey> key_storage_;
    Archives archives_;
};

// The repository, manifest and key as the commands' JSON results show them
// (basic_json_data): the location's canonical text with any secret redacted,
// and the key's mode name (the name repo-create takes, e.g. "repokey-aes-ocb").
ManifestJson manifest_json(const Manifest& manifest);

}  // namespace vesk

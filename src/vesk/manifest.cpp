/*
 * Finds, changes and filters the archives of a repository and loads, checks and writes its
 * manifest. The archives come from one of two sources: for legacy repositories an in-memory list
 * filled from the manifest, otherwise one empty store entry per archive, whose name holds the id
 * under which the archive's metadata object is fetched. Queries run from ids through summaries_of,
 * which reads the metadata, to matching and list, which filter, sort and cut. Archives keeps a
 * reference to its Manifest and uses that object's key and parser to read metadata. The usual
 * order is load, then queries or changes, then write, which stores settings and a timestamp but no
 * archives.
 */
#include "vesk/manifest.h"

#include <algorithm>
#include <stdexcept>

#include "vesk/constants.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/jsonout.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/shellpattern.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"
#include "vesk/item.h"
#include "vesk/logger.h"

namespace vesk {

bool ArchiveInfo::is_protected() const {
    return std::find(tags.begin(), tags.end(), SPECIAL_TAG_PROT) != tags.end();
}

namespace {

auto manifest_logger = create_logger("vesk.manifest");

using msgpack::Value;

constexpr std::string_view ARCHIVES_NS = "archives";

// A 32-byte id gives "archives/" followed by 64 hex digits; ids() reverses this when it reads the
// listing.
std::string entry_name(std::string_view id) { return std::string(ARCHIVES_NS) + "/" + bin_to_hex(id); }

// Checked before a name is built, because entry_name would turn an id of any length into a name,
// and ids() would later pass over that entry.
void require_id(std::string_view id) {
    if (id.size() != 32) throw ValueError("an archive id has 32 bytes");
}

// Stands in for an archive whose metadata is missing or, on request, unreadable. Callers must test
// exists, since the name is ordinary text. The time parses, so info() works on a placeholder and
// it can pass through matching and sorting like the others.
ArchiveSummary placeholder(std::string id) {
    ArchiveSummary s;
    s.id = std::move(id);
    s.name = "archive-does-not-exist";
    s.time = "1970-01-01T00:00:00.000000";
    s.exists = false;
    s.username = "";
    s.hostname = "";
    return s;
}

// A field of ArchiveInfo as sort key.
int compare_by(const ArchiveInfo& a, const ArchiveInfo& b, std::string_view field) {
    // Needs only operator<, so one lambda serves texts, times and tag lists. Tags compare element
    // by element: {"a", "z"} comes before {"b"}.
    auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
    // Absent host or user names sort before every name.
    auto cmp_opt = [&](const std::optional<std::string>& x, const std::optional<std::string>& y) {
        // With one side absent, has_value() decides: absent against "x" compares false with true
        // and gives -1. Two absent values give 0, so a stable sort leaves them in their earlier
        // order.
        if (!x || !y) return cmp(x.has_value(), y.has_value());
        return cmp(*x, *y);
    };
    if (field == "name") return cmp(a.name, b.name);
    if (field == "id") return cmp(a.id, b.id);
    if (field == "ts") return cmp(a.ts, b.ts);
    if (field == "tags") return cmp(a.tags, b.tags);
    if (field == "host") return cmp_opt(a.host, b.host);
    if (field == "user") return cmp_opt(a.user, b.user);
    throw ValueError("unknown sort key: " + std::string(field));
}

// Whether a stored time text parses (it comes from the repository).
bool valid_time(std::string_view text) {
    // Only ValueError means an invalid time; another exception passes through to the caller.
    try {
        parse_timestamp(text);
        return true;
    } catch (const ValueError&) {
        return false;
    }
}

[[noreturn]] void damaged_manifest(std::string_view why) {
    throw IntegrityError("Invalid manifest: " + std::string(why));
}

// An archive of the older in-manifest list: its name, id and time only.
ArchiveSummary legacy_summary(const std::string& name, const std::pair<std::string, std::string>& id_time) {
    // User, host, tags and sizes are not in the older list, so those fields keep their defaults.
    ArchiveSummary s;
    s.name = name;
    s.id = id_time.first;
    s.time = id_time.second;
    return s;
}

}  // namespace

// Splits at commas and keeps empty parts: "ts,,name" gives "ts", "" and "name", and an empty text
// gives one empty part. matching uses it for tag lists too and drops the empty parts itself.
std::vector<std::string> split_sort_by(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// ---------------------------------------------------------------- ArchiveSummary

ArchiveInfo ArchiveSummary::info() const {
    // Throws ValueError when the time does not parse. summaries_of and set_raw_dict check the
    // times they read, so summaries from there do not fail here.
    ArchiveInfo ai;
    ai.name = name;
    ai.id = id;
    ai.ts = parse_timestamp(time).to_utc();
    ai.tags = tags;
    ai.user = username;
    ai.host = hostname;
    return ai;
}

// ---------------------------------------------------------------- date filter

std::vector<ArchiveInfo> filter_archives_by_date(std::vector<ArchiveInfo> archives,
                                                 const std::optional<std::string>& older,
                                                 const std::optional<std::string>& newer,
                                                 const std::optional<std::string>& oldest,
                                                 const std::optional<std::string>& newest) {
    // Works in two stages. older and newer are measured back from now; oldest and newest are then
    // measured from the ends of what remains. With archives on days 1, 5 and 9 and now on day 10,
    // an older of three days keeps days 1 and 5; a newest of two days then counts from day 5, not
    // 9, and keeps only day 5. The empty checks protect bounds, which dereferences the iterators
    // it finds.
    if (archives.empty()) return archives;
    auto bounds = [](const std::vector<ArchiveInfo>& list) {
        auto [lo, hi] = std::minmax_element(list.begin(), list.end(),
                                            [](const ArchiveInfo& a, const ArchiveInfo& b) { return a.ts < b.ts; });
        return std::make_pair(lo->ts, hi->ts);
    };
    // Taken once, so that both older and newer count from the same instant.
    const DateTime now = archive_ts_now();
    auto [earliest, latest] = bounds(archives);
    // Without an option the list's own extreme is the limit, so that side removes nothing, not
    // even an archive dated after now.
    DateTime until = older ? calculate_relative_offset(*older, now, true) : latest;
    DateTime from = newer ? calculate_relative_offset(*newer, now, true) : earliest;
    std::erase_if(archives, [&](const ArchiveInfo& a) { return !(from <= a.ts && a.ts <= until); });
    if (archives.empty()) return archives;
    // The first stage may have removed the archives at either end, so the span is measured again.
    std::tie(earliest, latest) = bounds(archives);
    if (oldest) {
        DateTime limit = calculate_relative_offset(*oldest, earliest, false);
        std::erase_if(archives, [&](const ArchiveInfo& a) { return a.ts > limit; });
    }
    if (newest) {
        // latest still dates from before the cut by oldest, so the two limits are independent of
        // each other. With archives on days 1 and 9 and two days for both options, oldest keeps up
        // to day 3, newest keeps from day 7, and nothing is left.
        DateTime limit = calculate_relative_offset(*newest, latest, true);
        std::erase_if(archives, [&](const ArchiveInfo& a) { return a.ts < limit; });
    }
    return archives;
}

// ---------------------------------------------------------------- Archives

Archives::Archives(RepositoryBase& repository, Manifest& manifest, bool legacy)
    : repository_(repository), manifest_(manifest), legacy_(legacy) {}

// Guards the methods that work on store entries or are defined only for them. It is a
// ProgrammingError because callers are expected to branch on the legacy case themselves.
void Archives::require_current(std::string_view what) const {
    if (legacy_) throw ProgrammingError(std::string(what) + " is not available for legacy repositories");
}

// Replaces the legacy list with the one read from a manifest, keeping its order. Ids and times are
// checked here so that later lookups and info() can use them unchecked. A damaged entry throws
// midway and leaves the entries before it in the list.
void Archives::set_raw_dict(const StableDict& archives) {
    legacy_archives_.clear();
    for (const auto& [name, v] : archives) {
        const Value* id = v.is_map() ? v.find(std::string_view("id")) : nullptr;
        const Value* time = v.is_map() ? v.find(std::string_view("time")) : nullptr;
        if (!id || !time || !id->is_bytes_or_str() || !time->is_bytes_or_str() || id->as_bytes().size() != 32)
            damaged_manifest("an entry of the archive list lacks its id or time");
        if (!valid_time(time->as_bytes())) damaged_manifest("an entry of the archive list has an invalid time");
        legacy_archives_.push_back({name, {id->as_bytes(), time->as_bytes()}});
    }
}

// Returns ids in the order of the source, without reading metadata. The legacy list has no deleted
// entries, so asking for them there gives an empty result.
std::vector<std::string> Archives::ids(bool deleted) {
    std::vector<std::string> out;
    if (legacy_) {
        if (deleted) return out;
        for (const auto& [name, v] : legacy_archives_) out.push_back(v.first);
        return out;
    }
    for (const auto& info : repository_.store_access().list(std::string(ARCHIVES_NS), deleted)) {
        std::string id;
        // One stray name must not stop every listing, so it is reported and passed over.
        // hex_to_bin is told to expect 32 bytes.
        try {
            id = hex_to_bin(info.name, 32);
        } catch (const ValueError&) {
            manifest_logger.warning("ignoring %s/%s in the archives directory: not an archive id", std::string(ARCHIVES_NS),
                           info.name);
            continue;
        }
        out.push_back(std::move(id));
    }
    return out;
}

// Counts entries without opening them, so archives whose metadata is missing or unreadable count
// too.
size_t Archives::count() { return ids().size(); }

// Gives exactly one summary per id, in the order of ids; get_by_id_raw relies on this when it
// takes element 0. Missing metadata always becomes a placeholder. Metadata that cannot be read
// becomes one only with unreadable_as_missing, and otherwise the error ends the whole call.
std::vector<ArchiveSummary> Archives::summaries_of(const std::vector<std::string>& ids, bool unreadable_as_missing) {
    std::vector<ArchiveSummary> out;
    out.reserve(ids.size());
    std::vector<ChunkId> chunk_ids;
    chunk_ids.reserve(ids.size());
    for (const auto& id : ids) chunk_ids.push_back(make_chunk_id(id));
    // With raise_missing off, an absent object arrives as a result without data instead of an
    // exception that would end the listing.
    auto seq = repository_.get_many(std::move(chunk_ids), {.raise_missing = false});
    std::string buf;
    for (const auto& id : ids) {
        // Must be called once for each id, before any continue, or the data would be paired with
        // the wrong ids.
        auto fetched = seq->next();
        if (!fetched || !fetched->data) {
            out.push_back(placeholder(id));
            continue;
        }
        ArchiveItem item;
        try {
            std::string plain;
            if (manifest_.layout() == ObjectLayout::Current)
                plain = manifest_.repo_objs().parse(id, *fetched->data, ROBJ_ARCHIVE_META).second;
            else
                plain = manifest_.repo_objs1().parse(id, *fetched->data, ROBJ_ARCHIVE_META).second;
            // Turned into an IntegrityError so that the message names the archive concerned.
            try {
                item = ArchiveItem::from_dict(manifest_.key().unpack_archive(plain));
            } catch (const msgpack::UnpackException& e) {
                throw IntegrityError("Archive " + bin_to_hex(id) + ": invalid archive metadata: " + e.detail());
            }
            if (item.version != 1 && item.version != 2) throw ErrorWithTraceback("Unknown archive metadata version");
            // Checked now because info() parses the time later, where a bad one would surface as a
            // plain ValueError without the archive's id.
            if (!item.time || !valid_time(*item.time))
                throw IntegrityError("Archive " + bin_to_hex(id) + ": archive metadata without a valid time");
        } catch (const Error&) {
            if (!unreadable_as_missing) throw;
            out.push_back(placeholder(id));
            continue;
        }
        ArchiveSummary s;
        s.id = id;
        s.name = item.name.value_or("");
        s.time = *item.time;
        s.exists = true;
        s.username = item.username;
        s.hostname = item.hostname;
        s.size = item.size.value_or(0);
        s.nfiles = item.nfiles.value_or(0);
        s.comment = item.comment.value_or("");
        s.tags = item.tags.value_or(std::vector<std::string>{});
        // Puts the tags in a fixed order, so that sorting archives by tags does not depend on the
        // order in which they were stored.
        std::sort(s.tags.begin(), s.tags.end());
        out.push_back(std::move(s));
    }
    return out;
}

// Fetches the metadata of every listed archive. exists, names and get_raw go through here, so each
// such call costs a full scan; avoid calling them in a loop.
std::vector<ArchiveSummary> Archives::summaries(bool deleted, bool unreadable_as_missing) {
    return summaries_of(ids(deleted), unreadable_as_missing);
}

std::vector<std::string> Archives::names() {
    std::vector<std::string> out;
    for (auto& s : summaries()) out.push_back(std::move(s.name));
    return out;
}

bool Archives::exists(std::string_view name) {
    if (legacy_) {
        for (const auto& [n, v] : legacy_archives_)
            if (n == name) return true;
        return false;
    }
    for (const auto& s : summaries())
        if (s.name == name) return true;
    return false;
}

// The load in has_entry looks for a live entry only, so a deleted one is sought in the listing of
// deleted entries.
bool Archives::exists_id(std::string_view id, bool deleted) {
    require_current("exists_id");
    if (!deleted) return has_entry(id);
    auto all = ids(deleted);
    return std::find(all.begin(), all.end(), id) != all.end();
}

bool Archives::has_entry(std::string_view id) {
    // One read of the entry instead of a listing of the whole directory: a
    // lookup per archive (every listing does one) would otherwise make a
    // repository with thousands of archives slow to list.
    if (id.size() != 32) return false;
    // Only the two not-found exceptions mean absence. Other failures pass through, so that a
    // broken connection is not taken for a missing archive.
    try {
        repository_.store_access().load(entry_name(id));
        return true;
    } catch (const store::ObjectNotFound&) {
        return false;
    } catch (const Repository::ObjectNotFound&) {  // as a remote repository reports it
        return false;
    }
}

bool Archives::exists_name_and_id(std::string_view name, std::string_view id) {
    require_current("exists_name_and_id");
    for (const auto& s : summaries())
        if (s.name == name && s.id == id) return true;
    return false;
}

// Compares parsed times, not the stored texts, so two spellings of one time do not count as
// different.
bool Archives::exists_name_and_ts(std::string_view name, const DateTime& ts) {
    require_current("exists_name_and_ts");
    for (const auto& s : summaries())
        if (s.name == name && s.info().ts == ts) return true;
    return false;
}

// Returns the first match in listing order. Outside the legacy list names need not be unique, as
// create does not check them; use get_one where an ambiguous name must be an error.
std::optional<ArchiveSummary> Archives::get_raw(std::string_view name) {
    if (legacy_) {
        for (const auto& [n, v] : legacy_archives_)
            if (n == name) return legacy_summary(n, v);
        return std::nullopt;
    }
    // Placeholders are skipped, so asking for the very name they carry does not return one.
    for (auto& s : summaries())
        if (s.exists && s.name == name) return std::move(s);
    return std::nullopt;
}

std::optional<ArchiveInfo> Archives::get(std::string_view name) {
    auto s = get_raw(name);
    if (!s) return std::nullopt;
    return s->info();
}

// Needs both the directory entry and the metadata: an entry whose metadata object is gone gives
// nullopt. In the legacy list deleted has no effect.
std::optional<ArchiveSummary> Archives::get_by_id_raw(std::string_view id, bool deleted) {
    if (legacy_) {
        for (const auto& [n, v] : legacy_archives_)
            if (v.first == id) return legacy_summary(n, v);
        return std::nullopt;
    }
    // Also stops ids of a wrong length, which match no entry, before summaries_of makes a chunk id
    // of them.
    if (!exists_id(id, deleted)) return std::nullopt;
    auto s = summaries_of({std::string(id)});
    if (!s[0].exists) return std::nullopt;
    return std::move(s[0]);
}

std::optional<ArchiveInfo> Archives::get_by_id(std::string_view id, bool deleted) {
    auto s = get_by_id_raw(id, deleted);
    if (!s) return std::nullopt;
    return s->info();
}

void Archives::create(std::string_view name, std::string_view id, const DateTime& ts, bool overwrite) {
    create(name, id, ts.isoformat(true, true), overwrite);
}

// For current repositories name, ts and overwrite have no effect: the entry carries only the id,
// and name and time come from the metadata object. In the legacy list a known name throws
// ValueError, or with overwrite gets the new id and time at its old position. That change stays in
// memory, since write refuses legacy manifests.
void Archives::create(std::string_view name, std::string_view id, std::string_view ts, bool overwrite) {
    require_id(id);
    if (!legacy_) {
        // The entry holds nothing: its name points to the archive's metadata.
        repository_.store_access().store(entry_name(id), "");
        return;
    }
    for (auto& [n, v] : legacy_archives_) {
        if (n != name) continue;
        if (!overwrite) throw ValueError("archive already exists");
        v = {std::string(id), std::string(ts)};
        return;
    }
    legacy_archives_.push_back({std::string(name), {std::string(id), std::string(ts)}});
}

namespace {

// A change of a directory entry that is gone raises the store's
// ObjectNotFound, as a local repository does. A remote repository reports it
// as its own ObjectNotFound, which the commands that pass over an entry
// another client removed meanwhile (with a warning) would not catch.
template <class F>
void change_entry(const std::string& name, F&& change) {
    try {
        change();
    } catch (const Repository::ObjectNotFound&) {
        throw store::ObjectNotFound(name);
    }
}

}  // namespace

// Moves the entry among the deleted ones, where ids(true) lists it and undelete_by_id can bring it
// back. The archive's metadata object is not touched.
void Archives::delete_by_id(std::string_view id) {
    require_current("delete_by_id");
    require_id(id);
    const std::string name = entry_name(id);
    change_entry(name, [&] { repository_.store_access().move(name, StoreMove::soft_delete()); });
}

// Takes the same name as delete_by_id did; the move operation, not the name, says that the entry
// is a deleted one.
void Archives::undelete_by_id(std::string_view id) {
    require_current("undelete_by_id");
    require_id(id);
    const std::string name = entry_name(id);
    change_entry(name, [&] { repository_.store_access().move(name, StoreMove::undelete()); });
}

// Removes the entry through delete_ instead of moving it. As with delete_by_id, the metadata
// object is not touched here.
void Archives::nuke_by_id(std::string_view id) {
    require_current("nuke_by_id");
    require_id(id);
    const std::string name = entry_name(id);
    change_entry(name, [&] { repository_.store_access().delete_(name, true); });
}

// Each pattern narrows what the patterns before it left, so an archive must satisfy all of them;
// an empty match keeps everything. Metadata is read once, before the first pattern.
std::vector<ArchiveInfo> Archives::matching(const std::vector<std::string>& match, std::string_view match_end,
                                            bool deleted, bool unreadable_as_missing) {
    std::vector<ArchiveInfo> infos;
    for (const auto& s : summaries(deleted, unreadable_as_missing)) infos.push_back(s.info());
    for (const std::string& pattern : match) {
        std::string_view p = pattern;
        if (p.starts_with("aid:")) {
            std::string_view prefix = p.substr(4);
            std::erase_if(infos, [&](const ArchiveInfo& a) { return !bin_to_hex(a.id).starts_with(prefix); });
            // Counts what is left at this point, so order matters. If two archives share the
            // prefix and only one is from host h, "host:h" followed by the aid: pattern succeeds,
            // while the reverse order throws here.
            if (infos.size() != 1) throw CommandError("archive ID based match needs to match precisely one archive ID");
        } else if (p.starts_with("tags:")) {
            // An archive must carry every wanted tag; it may have others. "tags:a,,b" asks for a
            // and b, and a bare "tags:" removes nothing.
            std::vector<std::string> wanted;
            for (auto& t : split_sort_by(p.substr(5)))
                if (!t.empty()) wanted.push_back(std::move(t));
            std::erase_if(infos, [&](const ArchiveInfo& a) {
                for (const auto& t : wanted)
                    if (std::find(a.tags.begin(), a.tags.end(), t) == a.tags.end()) return true;
                return false;
            });
        } else if (p.starts_with("user:")) {
            std::string_view user = p.substr(5);
            std::erase_if(infos, [&](const ArchiveInfo& a) { return !a.user || *a.user != user; });
        } else if (p.starts_with("host:")) {
            std::string_view host = p.substr(5);
            std::erase_if(infos, [&](const ArchiveInfo& a) { return !a.host || *a.host != host; });
        } else {
            // The explicit prefix allows names that look like another kind of pattern:
            // "name:aid:x" matches the name "aid:x". Only one prefix is removed.
            if (p.starts_with("name:")) p.remove_prefix(5);
            std::string expr = shellpattern::get_regex_from_pattern(p);
            // match_end is appended after the translation, so it acts as regular expression text
            // and not as part of the shell pattern.
            expr += match_end;
            shellpattern::Regex regex(expr, shellpattern::Regex::Anchored, pattern);
            std::erase_if(infos, [&](const ArchiveInfo& a) { return !regex.matches(a.name); });
        }
    }
    return infos;
}

// The order of the steps shapes the result: match, date filter, sort, cut, reverse. Because the
// cut comes before the reversal, archives 1, 2, 3 in sorted order with last = 2 and reverse give
// 3, 2.
std::vector<ArchiveInfo> Archives::list(const ListOptions& o) {
    std::vector<ArchiveInfo> infos = matching(o.match, o.match_end, o.deleted, o.unreadable_as_missing);
    if (o.older || o.newer || o.oldest || o.newest)
        infos = filter_archives_by_date(std::move(infos), o.older, o.newer, o.oldest, o.newest);
    // Applied from the last key to the first with a stable sort: the first key is the primary one.
    for (auto it = o.sort_by.rbegin(); it != o.sort_by.rend(); ++it) {
        const std::string& field = *it;
        std::stable_sort(infos.begin(), infos.end(),
                         [&](const ArchiveInfo& a, const ArchiveInfo& b) { return compare_by(a, b, field) < 0; });
    }
    // A positive first wins over last. Zero or a negative number counts as not given, so first = 0
    // with last = 2 keeps the last two, and neither being positive keeps all.
    if (o.first && *o.first > 0) {
        if (infos.size() > static_cast<size_t>(*o.first)) infos.resize(static_cast<size_t>(*o.first));
    } else if (o.last && *o.last > 0) {
        if (infos.size() > static_cast<size_t>(*o.last))
            infos.erase(infos.begin(), infos.end() - static_cast<std::ptrdiff_t>(*o.last));
    }
    if (o.reverse) std::reverse(infos.begin(), infos.end());
    return infos;
}

// No match is an error just like several. A failed aid: pattern throws its own message from
// matching and does not get this far.
ArchiveInfo Archives::get_one(const std::vector<std::string>& match, std::string_view match_end, bool deleted) {
    std::vector<ArchiveInfo> infos = matching(match, match_end, deleted);
    if (infos.size() != 1)
        throw CommandError(repr_list(match) + " needed to match precisely one archive, but matched " +
                           std::to_string(infos.size()) + ".");
    return std::move(infos[0]);
}

// ---------------------------------------------------------------- Manifest

std::string_view Manifest::operation_value(Operation op) {
    // These texts are the keys looked up under "feature_flags" in the stored configuration.
    // Changing one would make the flags already stored for that operation go unnoticed.
    switch (op) {
        case Operation::READ: return "read";
        case Operation::CHECK: return "check";
        case Operation::WRITE: return "write";
        case Operation::DELETE: return "delete";
    }
    return "";
}

// While the set is empty, any mandatory feature a repository names for a requested operation makes
// check_repository_compatibility refuse it.
const std::set<std::string>& Manifest::SUPPORTED_REPO_FEATURES() {
    static const std::set<std::string> none;
    return none;
}

// archives_ receives *this before the manifest is complete. That works because the Archives
// constructor only stores the reference; it must not call into the manifest.
Manifest::Manifest(std::shared_ptr<KeyBase> key, RepositoryBase& repository,
                   std::optional<std::set<std::string>> item_keys, ObjectLayout layout)
    : key_(std::move(key)),
      repository_(repository),
      layout_(layout),
      // A version 2 source keeps the current object layout but still lists
      // its archives in the manifest.
      archives_(repository, *this, layout == ObjectLayout::V1 || repository.traits().legacy_format) {
    if (!key_) throw ValueError("a manifest needs a key");
    // Given keys replace the built-in ones instead of adding to them.
    if (item_keys)
        this->item_keys = std::move(*item_keys);
    else
        for (auto k : ITEM_KEYS) this->item_keys.emplace(k);
    // Exactly one of the two parsers exists from here on; obj_parser dereferences the second
    // without a check on the strength of this.
    if (layout_ == ObjectLayout::Current)
        repo_objs_ = std::make_unique<RepoObj>(*key_);
    else
        repo_objs1_ = std::make_unique<RepoObj1>(*key_);
}

Manifest::~Manifest() = default;

// The parsers were built on the old key object, so each must be pointed at the new one as well;
// otherwise they would go on using a key this manifest may just have released.
void Manifest::set_key(std::shared_ptr<KeyBase> key) {
    if (!key) throw ProgrammingError("Manifest::set_key needs a key");
    key_ = std::move(key);
    if (repo_objs_) repo_objs_->set_key(*key_);
    if (repo_objs1_) repo_objs1_->set_key(*key_);
}

RepoObj& Manifest::repo_objs() {
    if (!repo_objs_) throw ProgrammingError("this manifest uses the older object layout");
    return *repo_objs_;
}

const ObjParser& Manifest::obj_parser() const {
    if (repo_objs_) return *repo_objs_;
    return *repo_objs1_;
}

RepoObj1& Manifest::repo_objs1() {
    if (!repo_objs1_) throw ProgrammingError("this manifest uses the current object layout");
    return *repo_objs1_;
}

// Reads the manifest and refuses it if it is damaged, has an unknown version or needs unsupported
// features for one of the given operations; an empty list of operations skips the feature check. A
// key passed in is used as it is; otherwise one is made from the repository's key storage and the
// manifest's bytes.
std::unique_ptr<Manifest> Manifest::load(RepositoryBase& repository, const std::vector<Operation>& operations,
                                         std::shared_ptr<KeyBase> key, bool other, ObjectLayout layout,
                                         bool keep_passphrase) {
    const std::string cdata = repository.get_manifest();
    std::unique_ptr<FlexiKey> storage;
    if (!key) {
        storage = std::make_unique<FlexiKey>(repository);
        storage->keep_passphrase(keep_passphrase);
        key = key_factory(storage.get(), cdata, other, layout);
    }
    auto manifest = std::make_unique<Manifest>(key, repository, std::nullopt, layout);
    // key_factory was handed a bare pointer to the storage, so the manifest takes ownership and
    // keeps it alive beside the key.
    manifest->key_storage_ = std::move(storage);
    std::string data = layout == ObjectLayout::Current
                           ? manifest->repo_objs().parse(MANIFEST_ID(), cdata, ROBJ_MANIFEST).second
                           : manifest->repo_objs1().parse(MANIFEST_ID(), cdata, ROBJ_MANIFEST).second;
    ManifestItem m;
    try {
        m = ManifestItem::from_dict(key->unpack_manifest(data));
    } catch (const msgpack::UnpackException& e) {
        damaged_manifest(e.detail());
    }
    // Hashed over the unpacked plain data, just as write does, so loading a written manifest gives
    // the same id.
    manifest->id = key->id_hash(data);
    if (m.version != 1 && m.version != 2) throw ErrorWithTraceback("Invalid manifest version");
    // In the current format the list inside the manifest is ignored, since the store entries are
    // what counts.
    if (manifest->archives_.legacy() && m.archives) manifest->archives_.set_raw_dict(*m.archives);
    manifest->timestamp = m.timestamp;
    // Every later write and every JSON result reads the timestamp: a damaged
    // one is a damaged manifest now, not a ValueError later.
    if (m.timestamp) {
        try {
            (void)parse_timestamp(*m.timestamp);
        } catch (const ValueError&) {
            damaged_manifest("invalid timestamp " + repr_text(*m.timestamp));
        }
    }
    manifest->config = m.config.value_or(StableDict());
    // Every key this version knows, and whatever the repository has seen.
    auto add_keys = [&](const Value& list) {
        if (!list.is_array()) damaged_manifest("item_keys is not a list");
        for (const auto& k : list.as_array()) {
            if (!k.is_bytes_or_str()) damaged_manifest("an item key is not text");
            manifest->item_keys.insert(k.as_bytes());
        }
    };
    // Item keys may stand in the configuration, where write puts them, or in a field of their own.
    // Both are added to the built-in keys, so keys from elsewhere survive the next write.
    if (const Value* keys = manifest->config.find("item_keys")) add_keys(*keys);
    if (m.item_keys)
        for (const auto& k : *m.item_keys) manifest->item_keys.insert(k);
    // Must follow the assignment of config, from which the check reads the flags.
    manifest->check_repository_compatibility(operations);
    return manifest;
}

// Missing flags mean no restriction, while flags of the wrong shape lead to refusal. If "write"
// lists the mandatory feature "x", a call with WRITE throws and names x, while a call with READ
// alone passes.
void Manifest::check_repository_compatibility(const std::vector<Operation>& operations) const {
    for (Operation op : operations) {
        const Value* flags = config.find("feature_flags");
        if (!flags) return;
        // Flags this version cannot read stand for features it does not know.
        if (!flags->is_map()) throw MandatoryFeatureUnsupported(repr_list({"feature_flags"}));
        const Value* entry = flags->find(operation_value(op));
        if (!entry) continue;
        if (!entry->is_map()) throw MandatoryFeatureUnsupported(repr_list({std::string(operation_value(op))}));
        const Value* mandatory = entry->find(std::string_view("mandatory"));
        if (!mandatory) continue;
        if (!mandatory->is_array()) throw MandatoryFeatureUnsupported(repr_list({"mandatory"}));
        std::vector<std::string> unsupported;
        for (const auto& f : mandatory->as_array()) {
            // A feature that is not text still counts as unsupported and is reported as "?".
            std::string name = f.is_bytes_or_str() ? f.as_bytes() : std::string("?");
            if (SUPPORTED_REPO_FEATURES().count(name)) continue;
            // Each name is reported once, in the order stored.
            if (std::find(unsupported.begin(), unsupported.end(), name) == unsupported.end())
                unsupported.push_back(std::move(name));
        }
        if (!unsupported.empty()) throw MandatoryFeatureUnsupported(repr_list(unsupported));
    }
}

// Only gathers information, so unlike check_repository_compatibility it passes over malformed
// parts instead of throwing. It also includes operations that this program does not know.
std::map<std::string, std::set<std::string>> Manifest::get_all_mandatory_features() const {
    std::map<std::string, std::set<std::string>> out;
    const Value* flags = config.find("feature_flags");
    if (!flags || !flags->is_map()) return out;
    for (const auto& [op, entry] : flags->as_map()) {
        if (!op.is_bytes_or_str() || !entry.is_map()) continue;
        const Value* mandatory = entry.find(std::string_view("mandatory"));
        if (!mandatory || !mandatory->is_array()) continue;
        // Creates the entry before any name is read, so an operation with an empty list still
        // appears, with an empty set.
        auto& names = out[op.as_bytes()];
        for (const auto& f : mandatory->as_array())
            if (f.is_bytes_or_str()) names.insert(f.as_bytes());
    }
    return out;
}

std::string Manifest::id_str() const { return bin_to_hex(id); }

// load has already parsed the timestamp, so this does not throw for a loaded manifest. One without
// a timestamp gives nullopt.
std::optional<DateTime> Manifest::last_timestamp() const {
    if (!timestamp) return std::nullopt;
    return parse_timestamp(*timestamp).to_utc();
}

// Everything that can be refused is checked before put_manifest, and the members change only after
// it returns. If a step throws, timestamp, config and id therefore still describe the manifest
// last loaded or written.
void Manifest::write() {
    if (archives_.legacy()) throw ProgrammingError("manifests of legacy repositories are not written");
    // Strictly increasing, even when the clock went back since the last write.
    DateTime now = archive_ts_now().to_utc();
    DateTime ts = now;
    // If the last write was at 12:00:00.000005 and the clock now says 11:59, the new time is
    // 12:00:00.000006; with a clock that moved on, now is the larger and is used.
    if (auto last = last_timestamp()) ts = std::max(last->plus_us(1), now);
    std::string new_timestamp = ts.isoformat(true, true);

    // The reader's limits admit no more; refuse before anything is stored.
    size_t n = archives_.count();
    // Exactly MAX_ARCHIVES is still accepted.
    if (n > MAX_ARCHIVES)
        throw Error(format("Refusing to write the manifest: {} archives are more than the {} a repository can hold.",
                           {FmtArg(n), FmtArg(MAX_ARCHIVES)}));
    if (item_keys.size() > MAX_ITEM_KEYS)
        throw Error(format("Refusing to write the manifest: {} item keys are more than {}.",
                           {FmtArg(item_keys.size()), FmtArg(MAX_ITEM_KEYS)}));

    msgpack::Array keys;
    for (const auto& k : item_keys) keys.push_back(Value::str(k));
    // The order of item_keys need not be that of text_key_less; sorting gives equal sets the same
    // stored order.
    std::sort(keys.begin(), keys.end(),
              [](const Value& a, const Value& b) { return msgpack::text_key_less(a.as_str(), b.as_str()); });
    // A copy, so that a failed write leaves config as it was. Other entries, such as the feature
    // flags, are carried over unchanged.
    StableDict new_config = config;
    new_config.set("item_keys", Value(std::move(keys)));

    ManifestItem m;
    m.version = 2;
    // Left empty because the archives have their own store entries, which the create and delete
    // methods change directly.
    m.archives = StableDict();
    m.timestamp = new_timestamp;
    m.config = new_config;
    std::string data = key_->pack_metadata(m.as_dict());
    std::string new_id = key_->id_hash(data);
    ObjectMeta meta;
    std::string obj = repo_objs().format(MANIFEST_ID(), meta, data, ROBJ_MANIFEST);
    repository_.put_manifest(obj);
    timestamp = std::move(new_timestamp);
    config = std::move(new_config);
    id = std::move(new_id);
}

// Collects what commands report about a repository as JSON. The location is redacted first, as it
// ends up in output; without a timestamp last_modified is a default DateTime.
ManifestJson manifest_json(const Manifest& manifest) {
    ManifestJson mj;
    RepositoryBase& repository = manifest.repository();
    mj.repository_id_hex = repository.id_str();
    mj.location = redact_location(repository.location().canonical_path());
    mj.last_modified = manifest.last_timestamp().value_or(DateTime());
    const KeyBase& key = manifest.key();
    mj.mode = std::string(key.ARG_NAME());
    // Set only when the key lives in a key file and its path is known; for other keys the field
    // keeps its default.
    if (key.STORAGE() == KeyBlobStorage::KEYFILE && key.target) mj.keyfile = *key.target;
    return mj;
}

}  // namespace vesk

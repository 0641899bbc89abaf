/*
 * Builds a new archive's metadata and saves it, or loads a stored archive and reports on or
 * changes it. Both paths start in one constructor: a new archive gets an item buffer, while an
 * existing one is resolved to an id and loaded at once. For a new archive, add_item fills the
 * buffer and save flushes it, stores pointers and metadata, and only then creates the directory
 * entry. Metadata is stored under the hash of its own packed bytes, so a change yields another
 * object and entry rather than an edit in place. The current id, name, comment, tags and metadata
 * are shared state that adopt and save replace together.
 */
#include "vesk/archive.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/sysinfo.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/time.h"
#include "vesk/item_pointers.h"
#include "vesk/logger.h"
#include "vesk/platform/base.h"
#include "vesk/platform/posix.h"
#include "veskstore/store.h"

namespace vesk {

// The list's length and meaning depend on the algorithm named first: the buzhash kinds give five
// elements, the fixed and fail kinds three. A reader has to look at element 0 before the rest. For
// an unknown algorithm save stops here, before any metadata object or directory entry is made.
msgpack::Value chunker_params_value(const chunkers::ChunkerParams& p) {
    using msgpack::Value;
    if (p.algo == CH_BUZHASH || p.algo == CH_BUZHASH64)
        return Value::array({Value::str(p.algo), Value(p.min_exp), Value(p.max_exp), Value(p.mask_bits),
                             Value(p.window_size)});
    if (p.algo == CH_FIXED) return Value::array({Value::str(p.algo), Value(p.block_size), Value(p.header_size)});
    if (p.algo == CH_FAIL) return Value::array({Value::str(p.algo), Value(p.block_size), Value::str(p.fail_map)});
    throw ValueError("unsupported chunker algo '" + p.algo + "'");
}

namespace {

// The working directory recorded in the archive metadata; empty where it
// cannot be read, which is no reason to refuse a backup.
std::string cwd_or_empty() {
    try {
        return current_dir();
    } catch (const OSError&) {
        return std::string();
    }
}

// Stored values shown in JSON: text, numbers and lists of them; byte
// strings as text (bytes that are not UTF-8 as "?").
Json value_to_json(const msgpack::Value& v) {
    using T = msgpack::Value::Type;
    switch (v.type()) {
        case T::Nil:
            return Json();
        case T::Bool:
            return Json(v.as_bool());
        case T::Int:
            return Json(v.as_int());
        case T::UInt:
            return Json(v.as_uint());
        case T::Float:
            return Json(v.as_double());
        case T::Str:
        case T::Bin:
            return Json(remove_surrogates(v.as_bytes()));
        case T::Array: {
            Json::Array a;
            for (const auto& e : v.as_array()) a.push_back(value_to_json(e));
            return Json(std::move(a));
        }
        case T::Map: {
            Json::Object o;
            // Pairs are appended in map order without merging, so two keys that are not text both
            // show up as "?".
            for (const auto& [k, e] : v.as_map())
                o.emplace_back(k.is_bytes_or_str() ? remove_surrogates(k.as_bytes()) : std::string("?"),
                               value_to_json(e));
            return Json(std::move(o));
        }
        // Types without a JSON form here become null, so one odd value does not make the whole
        // report fail.
        default:
            return Json();
    }
}

// Metadata holds ids as raw byte strings, not hex; iter_items turns them back with to_chunk_id.
std::vector<std::string> bytes_list(const std::vector<ChunkId>& ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.emplace_back(id_bytes(id));
    return out;
}

// Being noreturn, it can end a catch block or a check in load_stored_meta, and the code after it
// may rely on the checked field being there.
[[noreturn]] void invalid_metadata(const ChunkId& id, const std::string& detail) {
    throw IntegrityError(format("Archive metadata {}: {}", {FmtArg(id_hex(id)), FmtArg(detail)}));
}

}  // namespace

Json ArchiveInfoRecord::to_json() const {
    Json j = Json::obj({{"name", Json(name)},
                        {"id", Json(id)},
                        {"start", start.to_json()},
                        {"end", end.to_json()},
                        {"duration", Json(duration)},
                        {"stats", stats.to_json()},
                        {"command_line", Json(command_line)}});
    // Only info() of a loaded archive sets this flag; for one being created these keys are left
    // out entirely rather than shown empty.
    if (stored) {
        Json::Array t;
        for (const auto& tag : tags) t.push_back(Json(tag));
        j.set("cwd", Json(cwd));
        j.set("hostname", Json(hostname));
        j.set("username", Json(username));
        j.set("comment", Json(comment));
        j.set("tags", Json(std::move(t)));
        j.set("chunker_params", value_to_json(chunker_params));
    }
    return j;
}

std::optional<ChunkId> ManifestArchiveAccess::archive_id(std::string_view name) {
    auto info = manifest_.archives().get(name);
    if (!info) return std::nullopt;
    return to_chunk_id(info->id);
}

bool ManifestArchiveAccess::archive_exists(const ChunkId& id, bool deleted) {
    return manifest_.archives().get_by_id(id_bytes(id), deleted).has_value();
}

void ManifestArchiveAccess::create_archive(std::string_view name, const ChunkId& id, const DateTime& ts,
                                           bool overwrite) {
    manifest_.archives().create(name, id_bytes(id), ts, overwrite);
}

void ManifestArchiveAccess::delete_archive(const ChunkId& id) { manifest_.archives().delete_by_id(id_bytes(id)); }

bool ManifestArchiveAccess::undelete_archive(const ChunkId& id) {
    // The older format keeps no soft-deleted entries.
    if (manifest_.archives().legacy()) return false;
    try {
        manifest_.archives().undelete_by_id(id_bytes(id));
    } catch (const store::ObjectNotFound&) {
        // False tells set_meta that no entry came back and that it has to create one.
        return false;
    }
    return true;
}

Archive::Archive(Manifest& manifest, ArchiveRef name, ChunkStore* cache, ArchiveOptions opts)
    : Archive(std::make_unique<ManifestArchiveAccess>(manifest), nullptr, std::move(name), cache, std::move(opts)) {}

Archive::Archive(Manifest& manifest, ArchiveRef name, AdHocWithFilesCache& cache, ArchiveOptions opts)
    : Archive(std::make_unique<ManifestArchiveAccess>(manifest), std::make_unique<AdHocChunkStore>(cache),
              std::move(name), nullptr, std::move(opts)) {}

// The target constructor binds references into *owned and may keep a raw pointer to the owned
// cache, so ownership moves into the members only afterwards. Moving a unique_ptr leaves its
// object at the same address, so those references stay valid. Both owners are declared first in
// the class and are therefore destroyed last, after the pipeline and the item buffer that use
// them.
Archive::Archive(std::unique_ptr<ArchiveManifest> owned, std::unique_ptr<ChunkStore> owned_cache, ArchiveRef name,
                 ChunkStore* cache, ArchiveOptions opts)
    : Archive(*owned, std::move(name), owned_cache ? owned_cache.get() : cache, std::move(opts)) {
    owned_manifest_ = std::move(owned);
    owned_cache_ = std::move(owned_cache);
}

// The initialisers read the parameter `manifest`, not manifest_: members are initialised in
// declaration order, and pipeline_ comes before manifest_, whose reference would not be bound yet.
// settings_ copies just the ArchiveSettings part of opts.
Archive::Archive(ArchiveManifest& manifest, ArchiveRef name, ChunkStore* cache, ArchiveOptions opts)
    : settings_(opts),
      stats_(opts.log_json, opts.iec),
      pipeline_(manifest.repository(), manifest.obj_parser()),
      manifest_(manifest),
      key_(manifest.key()),
      repo_objs_(manifest.obj_parser()),
      repository_(manifest.repository()),
      cache_(cache),
      cwd_(cwd_or_empty()),
      created_(opts.create) {
    // The two describe the same moment on different clocks. With only one given, the duration that
    // save measures would not belong to the start shown.
    if (opts.start.has_value() != opts.start_monotonic.has_value())
        throw ProgrammingError("start and start_monotonic must be given together");
    if (opts.start) {
        start_ = *opts.start;
        start_monotonic_ = *opts.start_monotonic;
    } else {
        start_ = archive_ts_now();
        start_monotonic_ = current_clock().monotonic();
    }
    end_ = opts.end ? *opts.end : archive_ts_now();
    if (opts.create) {
        const auto* n = std::get_if<std::string>(&name);
        if (!n) throw ProgrammingError("a new archive needs a name");
        name_ = *n;
        // Checked before the buffer is made, because the next line dereferences cache_.
        require_cache("creating an archive");
        items_buffer_ = std::make_unique<CacheChunkBuffer>(*cache_, key_, stats_);
        std::vector<std::string> argv = opts.command_line ? std::move(*opts.command_line) : own_command_line();
        // Done before the arguments are kept, so info() and save() both work from the redacted
        // form.
        for (auto& a : argv) a = redact_url_secrets(a);
        command_line_ = std::move(argv);
        // A new archive has no metadata yet: id_ stays zeroed and ts() throws until save fills
        // them in.
        return;
    }
    std::optional<ChunkId> found;
    if (const auto* n = std::get_if<std::string>(&name)) {
        found = manifest_.archive_id(*n);
        if (!found) throw DoesNotExist(*n);
    } else {
        const ChunkId& wanted = std::get<ChunkId>(name);
        // opts.deleted matters for a lookup by id only; the lookup by name above does not consult
        // it.
        if (!manifest_.archive_exists(wanted, opts.deleted)) throw DoesNotExist(id_hex(wanted));
        found = wanted;
    }
    load(*found);
}

Archive::~Archive() = default;

const RepoObj& Archive::repo_objs() const {
    if (repo_objs_.legacy_layout()) throw ProgrammingError("this archive's objects have the older layout");
    return manifest_.repo_objs();
}

// The only gate to cache_, which is null for an archive opened just for reading. `what` begins the
// error message.
ChunkStore& Archive::require_cache(std::string_view what) const {
    if (!cache_) throw ProgrammingError(std::string(what) + " needs the cache");
    return *cache_;
}

// Returns the metadata exactly as stored, without the expanded item list, which is why set_meta
// starts from it. Name and time are checked here so that callers can dereference both without
// testing them again.
ArchiveItem Archive::load_stored_meta(const ChunkId& id) {
    std::optional<std::string> obj = repository_.get(id);
    if (!obj) throw Repository::ObjectNotFound(id, repository_.location().str());
    auto [meta, data] = repo_objs_.parse(id_bytes(id), *obj, ROBJ_ARCHIVE_META);
    (void)meta;
    ArchiveItem item;
    try {
        item = ArchiveItem::from_dict(key_.unpack_archive(data));
    } catch (const msgpack::UnpackException& e) {
        invalid_metadata(id, e.detail());
    }
    // A missing version is refused like an unknown one, and before the other fields are looked at.
    if (!item.version || (*item.version != 1 && *item.version != 2))
        throw InternalError("Unknown archive metadata version");
    if (!item.name) invalid_metadata(id, "no name");
    if (!item.time) invalid_metadata(id, "no time");
    // The parsed values are dropped; the point is to reject a bad timestamp now, with the archive
    // id in the message, instead of later in ts() or ts_end().
    try {
        (void)parse_timestamp(*item.time);
        if (item.time_end) (void)parse_timestamp(*item.time_end);
    } catch (const ValueError& e) {
        invalid_metadata(id, e.what());
    }
    return item;
}

ArchiveItem Archive::load_meta(const ChunkId& id) {
    ArchiveItem item = load_stored_meta(id);
    // Kept in memory only: the full item-stream id list, never stored.
    item.items = bytes_list(archive_get_items(item, repo_objs_, repository_));
    return item;
}

void Archive::adopt(const ChunkId& id, ArchiveItem metadata) {
    // The parameter is moved from here on, so the lines below must read metadata_.
    metadata_ = std::move(metadata);
    id_ = id;
    name_ = metadata_.name.value_or(name_);
    comment_ = metadata_.comment.value_or("");
    // Cleared first so that tags of previously held metadata do not survive a reload. A missing
    // comment likewise becomes empty, whereas a missing name keeps the current one.
    tags_.clear();
    if (metadata_.tags) tags_.insert(metadata_.tags->begin(), metadata_.tags->end());
}

void Archive::load(const ChunkId& id) { adopt(id, load_meta(id)); }

DateTime Archive::ts() const {
    if (!metadata_.time) throw ProgrammingError("the archive has no stored time");
    return parse_timestamp(*metadata_.time);
}

DateTime Archive::ts_end() const {
    if (metadata_.time_end) return parse_timestamp(*metadata_.time_end);
    return ts();
}

std::string Archive::fpr() const { return id_hex(id_); }

// For an archive built to be created, the run's own times count, even after save. Times are in
// microseconds: a difference of 1,500,000 is formatted as 1.5 seconds.
std::string Archive::duration() const {
    const DateTime s = created_ ? start_ : ts();
    const DateTime e = created_ ? end_ : ts_end();
    return format_timedelta(static_cast<double>(e.us() - s.us()) / 1e6);
}

void Archive::log_summary() const {
    static auto stats_logger = create_logger("vesk.output.stats");
    // Each text is cut at newlines: "a\nb\n" gives two records, and the final newline adds no
    // empty third one because pos then equals the size.
    for (const std::string& text : {str(), stats_.str()}) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            // The text goes in as an argument, not as the format, so a percent sign in a name or
            // path is printed as it is.
            stats_logger.info("%s", text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
    }
}

std::string Archive::str() const {
    const DateTime s = created_ ? start_ : ts();
    const DateTime e = created_ ? end_ : ts_end();
    std::string out;
    out += "Repository: " + repository_.location().canonical_path() + "\n";
    out += "Archive name: " + name_ + "\n";
    out += "Archive fingerprint: " + fpr() + "\n";
    out += "Time (start): " + format_time(s) + "\n";
    out += "Time (end):   " + format_time(e) + "\n";
    out += "Duration: " + duration() + "\n";
    return out;
}

Statistics Archive::calc_stats() const {
    Statistics s(settings_.log_json, settings_.iec);
    // A missing or negative size counts as 0; casting -1 directly would give the largest 64-bit
    // number.
    s.osize = metadata_.size && *metadata_.size > 0 ? static_cast<uint64_t>(*metadata_.size) : 0;
    s.nfiles = metadata_.nfiles.value_or(0);
    return s;
}

ArchiveInfoRecord Archive::info() {
    ArchiveInfoRecord r;
    r.name = name_;
    r.id = fpr();
    // Returns early with `stored` still false, since a run's figures come from its own clock and
    // counters, not from stored metadata.
    if (created_) {
        r.start = OutputTimestamp(start_);
        r.end = OutputTimestamp(end_);
        r.duration = static_cast<double>(end_.us() - start_.us()) / 1e6;
        r.stats = stats_.as_dict();
        r.command_line = join_cmd(command_line_);
        return r;
    }
    const DateTime s = ts(), e = ts_end();
    r.start = OutputTimestamp(s);
    r.end = OutputTimestamp(e);
    r.duration = static_cast<double>(e.us() - s.us()) / 1e6;
    r.stats = calc_stats().as_dict();
    r.stored = true;
    r.command_line = metadata_.command_line.value_or("");
    r.cwd = metadata_.cwd.value_or("");
    r.hostname = metadata_.hostname.value_or("");
    r.username = metadata_.username.value_or("");
    r.comment = metadata_.comment.value_or("");
    r.tags.assign(tags_.begin(), tags_.end());
    // An absent value becomes an empty string, which to_json shows as "" rather than null.
    r.chunker_params = metadata_.chunker_params ? *metadata_.chunker_params : msgpack::Value::str("");
    return r;
}

ItemStream Archive::iter_items(ItemStream::Filter filter) {
    std::vector<ChunkId> ids;
    // Without a list, as in a new archive before save, ids stays empty and the stream has nothing
    // to read.
    if (metadata_.items) {
        ids.reserve(metadata_.items->size());
        for (const auto& raw : *metadata_.items) ids.push_back(to_chunk_id(raw));
    }
    // Either sign is enough: old object layout or version 1 metadata. Metadata without a version
    // counts as current.
    const bool older = repo_objs_.legacy_layout() || metadata_.version.value_or(2) == 1;
    return pipeline_.unpack_many(std::move(ids), std::move(filter), older);
}

void Archive::add_item(const Item& item, bool show_progress, Statistics* stats) {
    if (!items_buffer_) throw ProgrammingError("add_item on an archive that is not being created");
    // A passed `stats` changes only which counters are displayed; the item goes into the same
    // buffer either way.
    if (settings_.progress && show_progress) (stats ? *stats : stats_).show_progress(&item, false, nullptr, 0.2);
    items_buffer_->add(item);
}

// The order matters: item stream, pointers to it, metadata naming the pointers, confirmation of
// all stores, then the entry and the manifest. A failure before the entry is created leaves stored
// objects but no visible archive.
ArchiveItem Archive::save(std::optional<std::string> name, std::optional<std::string> comment,
                          std::optional<DateTime> timestamp, const Statistics* stats,
                          const StableDict* additional_metadata) {
    if (!items_buffer_) throw ProgrammingError("save of an archive that is not being created");
    ChunkStore& store = require_cache("saving an archive");
    const std::string new_name = name ? *name : name_;
    // Forces out the last, partly filled chunk; otherwise its id would be missing from `chunks`
    // and the final items from the pointers made next.
    items_buffer_->flush(/*flush=*/true);
    std::vector<ChunkId> item_ptrs = archive_put_items(items_buffer_->chunks, manifest_.repo_objs(), &store, &stats_);

    // Elapsed time comes from the monotonic clock, so setting the system clock during a backup
    // does not distort it; max keeps it from going negative.
    const double seconds = std::max(0.0, current_clock().monotonic() - start_monotonic_);
    const auto duration_us = static_cast<int64_t>(seconds * 1e6);
    // Only the anchor differs. For a run of 90 seconds ending at 12:01:30, the start becomes
    // 12:00:00; with a given timestamp of 08:00:00, the end becomes 08:01:30. Both replace the
    // times set in the constructor.
    if (!timestamp) {
        end_ = archive_ts_now();
        start_ = end_.plus_us(-duration_us);
    } else {
        start_ = *timestamp;
        end_ = start_.plus_us(duration_us);
    }

    ArchiveItem meta;
    meta.version = 2;
    meta.name = new_name;
    meta.comment = comment.value_or("");
    meta.tags = std::vector<std::string>(tags_.begin(), tags_.end());
    meta.item_ptrs = bytes_list(item_ptrs);
    meta.command_line = join_cmd(command_line_);
    meta.cwd = cwd_;
    meta.hostname = platform::hostname();
    meta.username = platform::getosusername();
    meta.time = start_.isoformat();
    meta.time_end = end_.isoformat();
    meta.chunker_params = chunker_params_value(settings_.chunker_params);
    // The counts are read before the metadata is packed, so they cannot include the metadata
    // object itself, whose id depends on them.
    const Statistics& counted = stats ? *stats : stats_;
    meta.size = static_cast<int64_t>(counted.osize);
    meta.nfiles = counted.nfiles;
    StableDict dict = meta.as_dict();
    // Extra keys are applied last and so win over the values above. The directory entry is still
    // created from new_name and start_.
    if (additional_metadata)
        for (const auto& [k, v] : *additional_metadata) dict.set(k, v);
    meta = ArchiveItem::from_dict(dict);

    const std::string data = key_.pack_metadata(meta.as_dict());
    const ChunkId new_id = to_chunk_id(key_.id_hash(data));
    try {
        store.add_chunk(new_id, ObjectMeta{}, data, stats_, /*wait=*/true, ROBJ_ARCHIVE_META);
    } catch (const IntegrityError& e) {
        const std::string text = e.get_message();
        // Recognised by its wording alone, so this text has to stay in step with the message
        // raised for oversized data. Other integrity errors pass through unchanged.
        if (text.find("More than allowed put data") != std::string::npos) throw Error(text + " - archive too big!");
        throw;
    }
    // Every chunk of this archive was sent without waiting: the archive
    // becomes visible only once the repository confirmed them all.
    while (repository_.async_response(/*wait=*/true)) {
    }
    id_ = new_id;
    name_ = new_name;
    comment_ = *meta.comment;
    metadata_ = meta;
    // Runs only after the loop above has drained the pending responses; the manifest is written
    // after the entry.
    manifest_.create_archive(new_name, new_id, start_, /*overwrite=*/false);
    manifest_.write();
    return meta;
}

// Stores the changed metadata as a new object, makes sure it has an entry, and adopts it. It
// neither removes the old entry nor writes the manifest.
void Archive::set_meta(std::string_view key_name, msgpack::Value value) {
    ChunkStore& store = require_cache("changing archive metadata");
    // The metadata as stored: an "items" list there (older archives) is the
    // item stream itself and stays; the full list of a loaded archive is
    // never written.
    ArchiveItem stored = load_stored_meta(id_);
    StableDict dict = stored.as_dict();
    dict.set(key_name, std::move(value));
    ArchiveItem changed = ArchiveItem::from_dict(dict);
    const std::string data = key_.pack_metadata(changed.as_dict());
    // Setting a key to the value it already has packs to the same bytes and gives the same id; the
    // entry is then simply written again, without trying to undelete one.
    const ChunkId new_id = to_chunk_id(key_.id_hash(data));
    store.add_chunk(new_id, ObjectMeta{}, data, stats_, /*wait=*/true, ROBJ_ARCHIVE_META);
    // Metadata set back to what it was once (tags or a name changed and
    // changed back) has an id seen before, whose entry was soft-deleted when
    // it changed: that entry comes back, rather than a live one beside it.
    if (new_id == id_ || !manifest_.undelete_archive(new_id))
        manifest_.create_archive(name_, new_id, parse_timestamp(*changed.time), /*overwrite=*/true);
    // The content is the same, so the expanded id list is carried over instead of being read
    // again. It is added after packing and so never reaches the stored object.
    changed.items = std::move(metadata_.items);
    adopt(new_id, std::move(changed));
}

void Archive::rename(const std::string& new_name) {
    const ChunkId old_id = id_;
    // Set before set_meta, which creates the new entry under name_.
    name_ = new_name;
    set_meta("name", msgpack::Value::str(new_name));
    // Renaming to the current name leaves the id unchanged, and deleting it would remove the only
    // entry. Otherwise the old entry goes only once the new one exists, so a failure in between
    // does not lose the archive.
    if (old_id != id_) manifest_.delete_archive(old_id);
}

// Only the entry is affected; this object keeps its id and metadata.
void Archive::delete_() { manifest_.delete_archive(id_); }

}  // namespace vesk

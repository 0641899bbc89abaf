/*
 * Frees repository space by mark and sweep: it loads an index of the stored objects, flags those
 * that archives reference, and deletes the rest. garbage_collect drives the steps, which share the
 * collector's fields. The index in chunks is filled first, flagged by the analysis, shrunk by the
 * deletes, then written back and dropped. The analysis also gathers the archive names by which the
 * files cache is cleaned later, so the steps depend on their order. do_compact opens the
 * repository and runs one collector, unless it is a dry run.
 */
#include "vesk/archiver/compact_cmd.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/cache.h"
#include "vesk/constants.h"
#include "vesk/files_cache.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/progress.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/sizes.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"
#include "vesk/logger.h"
#include "veskstore/store.h"

namespace vesk::archiver {

namespace {

auto compact_cmd_logger = create_logger("vesk.archiver.compact_cmd");

// A warning that counts for the exit code.
void warn(std::string_view msg, const FmtArgs& args) {
    compact_cmd_logger.log(loglevel::WARNING, LogMsg(msg), args);
    // Recording the message besides logging it lets the run go on and still end with a warning
    // code.
    add_warning(std::string(msg), args, EXIT_WARNING);
}

// The archives of the listing are known to be present: opening one by id
// needs only its metadata object, not another listing of the directory per
// archive. A missing metadata object still makes the Archive raise
// DoesNotExist.
class ListedArchives : public ManifestArchiveAccess {
public:
    using ManifestArchiveAccess::ManifestArchiveAccess;
    bool archive_exists(const ChunkId& id, bool) override {
        return manifest().repository().get(id, {.read_data = false, .raise_missing = false}).has_value();
    }
};

// The time as the analysis lines show it: local time, date and time apart,
// microseconds only where there are some.
std::string local_time_text(const DateTime& ts) {
    std::string text = ts.to_local().isoformat(ts.us() % 1000000 != 0, true);
    // Index 10 is the place right after a date such as 2024-05-01, so 2024-05-01T12:30:00 becomes
    // 2024-05-01 12:30:00.
    if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
    return text;
}

// Errors that cost no more than a cleanup: the path has vanished, perhaps through another process,
// or this user may not touch it. Callers warn about these and throw on others, such as EIO.
bool is_access_error(int err) { return err == ENOENT || err == EACCES || err == EPERM; }

// The files-cache files of a cache directory; OSError when it cannot be read.
std::vector<std::string> list_files_cache_files(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw OSError(errno, dir);
    const std::string prefix = "files.";
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; errno alone tells them apart, so it
    // must be zero before each call.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n.starts_with(prefix)) names.emplace_back(n);
        // Storing the name may have changed errno, which would then look like a read error at the
        // end of the directory.
        errno = 0;
    }
    // Saved before closedir, which can overwrite errno.
    const int err = errno;
    ::closedir(d);
    if (err) throw OSError(err, dir);
    // readdir gives no fixed order; sorting makes the order of removals and warnings repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Keeps references to the repository and the manifest, so both must outlive the collector.
ArchiveGarbageCollector::ArchiveGarbageCollector(RepositoryBase& repository_, Manifest& manifest_, bool stats_,
                                                 bool iec_)
    : repository(repository_), manifest(manifest_), stats(stats_), iec(iec_) {
    if (manifest.layout() != ObjectLayout::Current || manifest.archives().legacy())
        throw ProgrammingError("compact works on repositories of the current format only");
}

std::optional<uint64_t> ArchiveGarbageCollector::repository_size() const {
    // Absent rather than 0, so that report_and_delete can leave the size lines out instead of
    // reporting an empty repository.
    if (!chunks || !stats) return std::nullopt;
    uint64_t size = 0;
    auto items = chunks->iteritems();
    while (auto item = items.next()) size += item->second.size;
    return size;
}

// The order matters. The analysis needs the loaded index, the deletes need its marks, and saving
// must follow the deletes so that the stored index does not name deleted objects. Saving also
// drops the index, and the files cache cleanup relies on the names the analysis collected.
void ArchiveGarbageCollector::garbage_collect() {
    compact_cmd_logger.info("Starting compaction / garbage collection...");
    chunks = get_repository_chunks();
    compact_cmd_logger.info("Computing object IDs used by archives...");
    Analysis a = analyze_archives();
    missing_chunks = std::move(a.missing);
    total_files = a.total_files;
    total_size = a.total_size;
    archives_count = a.archives_count;
    report_and_delete();
    save_chunk_index();
    cleanup_files_cache();
    remove_stale_temporaries();
    compact_cmd_logger.info("Finished compaction / garbage collection...");
}

// With stats, the listing supplies both the ids and the stored sizes that repository_size adds up.
// Without stats, the index comes from the cached pieces, which is quicker but gives no sizes to
// report.
ChunkIndex ArchiveGarbageCollector::get_repository_chunks() {
    if (stats) {
        compact_cmd_logger.info("Getting object IDs present in the repository...");
        ChunkIndex index;
        RepoLister lister = repo_lister(repository, LIST_SCAN_LIMIT);
        while (auto entry = lister.next()) {
            check_signals();
            // Entries start without F_USED; what analyze_archives does not flag is deleted later.
            index.set(id_bytes(entry->id), ChunkIndexEntry{ChunkIndex::F_NONE, static_cast<uint32_t>(entry->size)});
        }
        return index;
    }
    compact_cmd_logger.info("Getting object IDs from cached chunks index...");
    ChunkIndexAccess access(repository);
    return build_chunkindex_from_repo(access, /*disable_caches=*/false, /*cache_immediately=*/true);
}

// The mark phase. It sets F_USED in the shared index, fills series_ and returns the totals, but
// deletes nothing. An exception here therefore ends the run before any object is lost.
ArchiveGarbageCollector::Analysis ArchiveGarbageCollector::analyze_archives() {
    if (!chunks) throw ProgrammingError("analyze_archives needs the chunk index");
    ChunkIndex& index = *chunks;
    Analysis result;
    // Most references are to chunks already marked (deduplication): those
    // cost one lookup.
    auto use = [&](const ChunkId& id) {
        const std::string_view key = id_bytes(id);
        std::optional<ChunkIndexEntry> entry = index.get(key);
        if (!entry) {
            // A set, so an object that many archives reference is reported missing once.
            result.missing.insert(id);
        } else if (!(entry->flags & ChunkIndex::F_USED)) {
            entry->flags |= ChunkIndex::F_USED;
            // get handed out a copy of the entry, so the new flag has to be written back to take
            // effect.
            index.set(key, *entry);
        }
    };

    ListOptions by_time;
    by_time.sort_by = {"ts"};
    const std::vector<ArchiveInfo> archives = manifest.archives().list(by_time);
    const auto count = static_cast<int64_t>(archives.size());
    ProgressIndicatorPercent pi(count, 0.1, 0, "Computing used chunks %3.1f%%", "compact.analyze_archives");
    ListedArchives access(manifest);
    for (int64_t i = 0; i < count; ++i) {
        const ArchiveInfo& info = archives[static_cast<size_t>(i)];
        pi.show(i);
        compact_cmd_logger.info("Analyzing archive %s %s %s (%d/%d)", info.name, local_time_text(info.ts), bin_to_hex(info.id),
                    i + 1, count);
        // Archives that share a name form one series, and the set keeps that name once.
        // cleanup_files_cache uses these names to decide which files stay.
        series_.insert(info.name);
        Archive archive(access, to_chunk_id(info.id));
        // The archive id is also the id of its metadata object; unmarked, that object would be
        // deleted and the archive could no longer be opened.
        use(archive.id());
        // The item-pointer objects are stored objects of their own, so they need marks besides the
        // stream chunks they lead to.
        if (archive.metadata().item_ptrs)
            for (const std::string& ptr : *archive.metadata().item_ptrs) use(to_chunk_id(ptr));
        std::vector<ChunkId> stream;
        if (archive.metadata().items)
            for (const std::string& raw : *archive.metadata().items) stream.push_back(to_chunk_id(raw));
        // Has to come before unpack_many, which takes the vector over by move.
        for (const ChunkId& id : stream) use(id);
        // The stream reader skips a missing stream chunk (and the items cut
        // by the gap) to save what can be saved; here the chunks of those
        // items would look unused and be deleted. So every stream chunk
        // must be there before any item is read.
        {
            auto present = repository.get_many(stream, {.read_data = false});
            while (present->next()) check_signals();
        }
        ItemStream items = archive.pipeline().unpack_many(std::move(stream));
        while (auto item = items.next()) {
            // An item without chunks still counts here, although it adds nothing to total_size.
            ++result.total_files;
            if (!item->chunks) continue;
            for (const ChunkListEntry& c : *item->chunks) {
                // Counts every reference, not every stored object: a chunk of 1000 bytes used by
                // three files adds 3000, since this is the size of the source data before
                // deduplication.
                result.total_size += c.size;
                use(c.id);
            }
        }
    }
    pi.finish();
    result.archives_count = static_cast<uint64_t>(count);
    return result;
}

// The sweep phase; it must follow analyze_archives on the same index, because every entry without
// F_USED is deleted. On the way it shrinks the index to match the repository, ready for
// save_chunk_index.
void ArchiveGarbageCollector::report_and_delete() {
    if (!chunks) throw ProgrammingError("report_and_delete needs the chunk index");
    ChunkIndex& index = *chunks;
    if (!missing_chunks.empty()) {
        compact_cmd_logger.error("Repository has %d missing objects!", static_cast<int64_t>(missing_chunks.size()));
        for (const ChunkId& id : missing_chunks) compact_cmd_logger.debug("Missing object %s", id_hex(id));
        // Missing objects do not stop the run, but the exit code shows that some archives are
        // damaged.
        set_ec(EXIT_ERROR);
    }

    compact_cmd_logger.info("Cleaning archives directory from soft-deleted archives...");
    ListOptions deleted_by_time;
    deleted_by_time.sort_by = {"ts"};
    deleted_by_time.deleted = true;
    // The analysis listed archives without asking for deleted ones, so objects used by
    // soft-deleted archives alone are unmarked and about to go. Their entries are removed first,
    // so that none is left that could be undeleted without its data.
    for (const ArchiveInfo& info : manifest.archives().list(deleted_by_time)) {
        try {
            manifest.archives().nuke_by_id(info.id);
        } catch (const store::ObjectNotFound&) {
            // The entry was listed a moment ago but is gone now. The wanted result is reached
            // anyway, so a warning is enough.
            warn("Soft-deleted archive %s %s not found.", {FmtArg(info.name), FmtArg(bin_to_hex(info.id))});
        }
    }

    // Must be taken before the first index.remove, as the sum covers what is in the index at that
    // moment.
    const std::optional<uint64_t> size_before = repository_size();
    compact_cmd_logger.info("Determining unused objects...");
    // The ids are collected first because the delete loop removes entries from the index, which
    // must not change while it is being iterated. The list also gives the progress display its
    // total.
    std::vector<ChunkId> unused;
    {
        auto items = index.iteritems();
        while (auto item = items.next())
            if (!(item->second.flags & ChunkIndex::F_USED)) unused.push_back(to_chunk_id(item->first));
    }
    compact_cmd_logger.info("Deleting %d unused objects...", static_cast<int64_t>(unused.size()));
    // The cached pieces name every object, the ones about to go included:
    // should this run stop after its first delete, a piece left behind would
    // make the next backup reuse deleted chunks and report success. With no
    // piece, the next user builds the index from the listing; the complete
    // piece is stored again at the end.
    {
        ChunkIndexAccess access(repository);
        delete_chunkindex_cache(access);
    }
    ProgressIndicatorPercent pi(static_cast<int64_t>(unused.size()), 0.1, 0, "Deleting unused objects %3.1f%%",
                                "compact.report_and_delete");
    for (const ChunkId& id : unused) {
        check_signals();
        pi.show();
        // Does not wait for the reply, so that a remote repository need not cost one round trip
        // per object. The loop below takes in the replies that have already arrived.
        repository.delete_(id, /*wait=*/false);
        while (repository.async_response(/*wait=*/false)) {
        }
        // Done before the delete is confirmed. That is fine because the index is not stored until
        // the waiting loop below has finished; if a delete fails there, the exception keeps this
        // index from being saved.
        index.remove(id_bytes(id));
    }
    // Every delete must be confirmed before the outcome is reported.
    while (repository.async_response(/*wait=*/true)) {
    }
    pi.finish();

    const std::optional<uint64_t> size_after = repository_size();
    const auto count = static_cast<int64_t>(index.size());
    auto size_text = [&](uint64_t size) { return format_file_size(static_cast<double>(size), 0, false, iec); };
    compact_cmd_logger.info("Overall statistics, considering all %d archives in this repository:",
                static_cast<int64_t>(archives_count));
    compact_cmd_logger.info("Source data size was %s in %d files.", size_text(total_size), static_cast<int64_t>(total_files));
    if (size_before && size_after) {
        compact_cmd_logger.info("Repository size is %s in %d objects.", size_text(*size_after), count);
        // Entries are only removed between the two sums, so the unsigned difference cannot wrap.
        // With objects of 100, 200 and 300 bytes and the 200 unused, the sums are 600 and 400, and
        // 200 is saved.
        compact_cmd_logger.info("Compaction saved %s.", size_text(*size_before - *size_after));
    } else {
        compact_cmd_logger.info("Repository has data stored in %d objects.", count);
    }
}

// Must run after report_and_delete, which removed the old cached pieces and took the deleted ids
// out of the index.
void ArchiveGarbageCollector::save_chunk_index() {
    if (!chunks) throw ProgrammingError("save_chunk_index needs the chunk index");
    ChunkIndexAccess access(repository);
    PieceWriteOptions o;
    // These options ask for one complete piece that replaces whatever pieces exist, since an
    // incremental one would build on pieces that are already gone.
    o.incremental = false;
    o.clear = true;
    o.force_write = true;
    o.delete_other = true;
    write_chunkindex_to_repo_cache(access, *chunks, o);
    // From here on the steps that need the index throw ProgrammingError, and repository_size
    // returns nothing.
    chunks.reset();
}

// Needs series_ from analyze_archives: a file whose series is not in that set is deleted. With no
// archives left, every name starting with "files." goes.
void ArchiveGarbageCollector::cleanup_files_cache() {
    compact_cmd_logger.info("Cleaning up files cache...");
    const std::string dir = Cache::cache_dir(repository);
    struct stat st {};
    // No directory is a normal case, for instance when this machine has made no backup to the
    // repository, so it gets a debug line and no warning.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        compact_cmd_logger.debug("Cache directory does not exist, skipping files cache cleanup");
        return;
    }
    compact_cmd_logger.debug("Found %d existing archive series.", static_cast<int64_t>(series_.size()));
    std::vector<std::string> names;
    try {
        names = list_files_cache_files(dir);
    } catch (const OSError& e) {
        if (!is_access_error(e.errno_())) throw;
        warn("Could not access cache directory: %s", {FmtArg(std::string(e.what()))});
        return;
    }
    compact_cmd_logger.debug("Found %d files cache files.", static_cast<int64_t>(names.size()));
    std::set<std::string> used;
    // Compares file names, not series names: each present series is mapped to the name its cache
    // file would have, and whatever matches none of them is unused.
    for (const std::string& series : series_) used.insert(files_cache_name(series));
    int64_t unused = 0;
    for (const std::string& name : names) {
        if (used.count(name)) continue;
        ++unused;
        const std::string path = dir + "/" + name;
        if (::unlink(path.c_str()) != 0) {
            // Saved at once, because building the messages below could change errno.
            const int err = errno;
            if (!is_access_error(err)) throw_os_error(err, path);
            warn("Could not access cache file: %s", {FmtArg(std::string(OSError(err, path).what()))});
        }
    }
    compact_cmd_logger.info("Removed %d unused files cache files.", unused);
}

void ArchiveGarbageCollector::remove_stale_temporaries() {
    std::optional<uint64_t> removed;
    // The index has been stored by now, so a failure here leaves the compaction itself complete.
    // That is why storage errors become warnings.
    try {
        removed = repository.remove_stale_temporaries();
    } catch (const store::BackendError& e) {
        warn("Could not remove stale temporary files: %s", {FmtArg(std::string(e.what()))});
        return;
    } catch (const OSError& e) {
        warn("Could not remove stale temporary files: %s", {FmtArg(std::string(e.what()))});
        return;
    } catch (const RPCErrorBase& e) {
        // Such a failure of a server's storage comes as its error reply.
        warn("Could not remove stale temporary files: %s", {FmtArg(e.get_message())});
        return;
    }
    // Absent means that the repository cannot do this at all; a value of 0 means that it looked
    // and found nothing.
    if (!removed) {
        compact_cmd_logger.debug("The repository offers no removal of stale temporary files.");
        return;
    }
    compact_cmd_logger.info("Removed %d stale temporary files.", static_cast<int64_t>(*removed));
}

// Declares just the two options of this command; iec comes from the common options.
void build_parser_compact(ArgumentParser& p) {
    p.description = "Collects garbage in the repository.";
    p.epilog = R"(Free repository space by deleting unused chunks.

vesk compact analyzes all existing archives to find out which repository
objects are actually used (referenced). It then deletes all unused objects
from the repository to free space.

Unused objects may result from:

- use of vesk delete or vesk prune
- interrupted backups (maybe retry the backup first before running compact)
- backup of source files that had an I/O error in the middle of their contents
  and that were skipped due to this
- corruption of the repository (e.g. the archives directory having lost
  entries, see notes below)

You usually don't want to run vesk compact after every write operation, but
either regularly (e.g. once a month, possibly together with vesk check) or
when disk space needs to be freed.

**Important:**

After compacting it is no longer possible to use vesk undelete to recover
previously soft-deleted archives.

vesk compact might also delete data from archives that were "lost" due to
archives directory corruption. Such archives could potentially be restored
with vesk check --find-lost-archives [--repair], which is slow. You therefore
might not want to run vesk compact until that is done.

When using the ``--stats`` option, vesk will internally list all repository
objects to determine their existence and stored size. It will build a fresh
chunks index from that information and cache it in the repository. For some
types of repositories, this might be very slow. It will tell you the sum of
stored object sizes, before and after compaction.

Without ``--stats``, vesk will rely on the cached chunks index to determine
existing object IDs (but there is no stored size information in the index,
thus it can't compute before/after compaction size statistics).
)";
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not change the repository");
    p.add_argument("-s", "--stats").dest("stats").store_true().help("print statistics (might be much slower)");
}

namespace {

struct CompactOptions {
    bool dry_run = false;
    bool stats = false;
    bool iec = false;
    static CompactOptions from(const Args& args) {
        // iec is read under its plain name, so CommonOptions::resolve must have merged the levels
        // before this.
        return {args.get_bool("dry_run"), args.get_bool("stats"), args.get_bool("iec")};
    }
};

}  // namespace

// Runs the same conversion as do_compact and drops the result, so that an error in it shows up
// without starting the command.
void check_options_compact(const Args& args) { (void)CompactOptions::from(args); }

void do_compact(Archiver&, Args& args) {
    const CompactOptions o = CompactOptions::from(args);
    // Returns before wrapped is called, so a dry run neither opens the repository nor analyzes any
    // archive.
    if (o.dry_run) return;
    Wrapped w = wrapped(args);
    if (!w.repository || !w.manifest) throw ProgrammingError("compact: needs the repository and its manifest");
    // The collector refers to objects held by w; being declared after w, it is destroyed first.
    ArchiveGarbageCollector collector(*w.repository, *w.manifest, o.stats, o.iec);
    collector.garbage_collect();
}

}  // namespace vesk::archiver

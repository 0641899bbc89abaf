// The compact command: removes objects that no archive uses.
//
// ArchiveGarbageCollector does the work of one run, in this order: build the
// chunk index (from the cached pieces, or with --stats from a full listing
// with stored sizes), mark every object that a present archive references,
// remove the soft-deleted archives' entries for good, delete every object
// left unmarked, store the index as the one cached piece, and remove the
// files-cache files of archive series that no longer exist.
//
// Nothing is deleted before every present archive was read completely: a
// missing metadata object (Archive::DoesNotExist), item-pointer or
// item-stream object (Repository::ObjectNotFound) ends the run before that.
// The cached pieces are removed before the first object is deleted, so a run
// that stops midway (an error, a signal, a crash) leaves none that names a
// deleted object; the next user of the repository rebuilds the index from
// the listing.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "vesk/archiver/commands.h"
#include "vesk/hashindex.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace vesk::archiver {

class ArchiveGarbageCollector {
public:
    // Only repositories of the current format (ProgrammingError otherwise).
    ArchiveGarbageCollector(RepositoryBase& repository, Manifest& manifest, bool stats, bool iec);

    // The whole run. Warnings are recorded for the exit code; missing
    // referenced objects raise it to EXIT_ERROR and the run goes on.
    void garbage_collect();

    // The steps, in the order garbage_collect runs them.
    ChunkIndex get_repository_chunks();
    struct Analysis {
        std::set<ChunkId> missing;
        uint64_t total_files = 0, total_size = 0, archives_count = 0;
    };
    Analysis analyze_archives();
    void report_and_delete();
    void save_chunk_index();
    void cleanup_files_cache();
    // What writes cut short by a crash left in the store (too old to be a
    // running writer's). A repository that cannot tell (a remote one) is
    // left as it is; a storage failure here is a warning, not the end.
    void remove_stale_temporaries();

    // The sum of the stored sizes in the index; absent without --stats or
    // without an index.
    std::optional<uint64_t> repository_size() const;

    RepositoryBase& repository;
    Manifest& manifest;
    std::optional<ChunkIndex> chunks;
    std::set<ChunkId> missing_chunks;
    uint64_t total_files = 0, total_size = 0, archives_count = 0;
    bool stats, iec;

private:
    // The names of the present archives, as the analysis found them.
    std::set<std::string> series_;
};

}  // namespace vesk::archiver

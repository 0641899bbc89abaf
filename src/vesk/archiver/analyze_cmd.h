// The analyze command: finds directories whose contents change much from one
// archive to the next (caches, temporary directories one forgot to exclude).
//
// ArchiveAnalyzer walks the selected archives in order. For each it collects,
// per directory (an item's path without its last element, "" at the top),
// the chunks of the files directly in it, each chunk once; for every pair of
// consecutive archives it adds, per directory, the plaintext sizes of the
// chunks added and of the chunks removed. Only two such maps live at a time
// (the previous archive's and the current one's), and only item metadata is
// read, so memory depends on the largest archive, never on how many there are.
//
// The report lists the directories largest change first; equal changes keep
// the order in which their directories first received a change.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/archiver/option_groups.h"
#include "vesk/helpers/argparse.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace vesk::archiver {

// Ids are keyed hashes: any 8 of their bytes spread well.
struct AnalyzeChunkIdHash {
    size_t operator()(const ChunkId& id) const noexcept {
        size_t h;
        std::memcpy(&h, id.data(), sizeof h);
        return h;
    }
};

// One archive's chunks by directory. Directories keep the order in which
// the archive's items first named them, so that the report's order of equal
// changes does not depend on hashing.
class ChunksByDirectory {
public:
    using Chunks = std::unordered_map<ChunkId, uint64_t, AnalyzeChunkIdHash>;

    // Records the chunk under the directory (a chunk already there stays once).
    void add(const std::string& directory, const ChunkId& id, uint64_t size);
    // The chunks of a directory, or nothing when it has none recorded.
    const Chunks* find(const std::string& directory) const;
    // (directory, chunks) in first-seen order.
    const std::vector<std::pair<std::string, Chunks>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, Chunks>> entries_;
    std::unordered_map<std::string, size_t> index_;
};

// The directory an item path counts for: the path without its last element.
std::string analyze_directory_of(const std::string& path);

// The difference by path of a whole run: per directory the bytes of chunks
// added and removed, an entry only once something was added to it.
class DirectoryChurn {
public:
    // Adds the changes from base to next: for every directory of base, then
    // every directory of next that base lacks, the sizes (from next) of the
    // chunks only next has and the sizes (from base) of those only base has.
    // A directory missing on one side counts as empty.
    void add_change(const ChunksByDirectory& base, const ChunksByDirectory& next);
    // "{directory}: {difference}", largest first; ties in first-seen order.
    std::vector<std::string> report_lines() const;
    // (directory, bytes) in the order the directories first got a change.
    const std::vector<std::pair<std::string, uint64_t>>& entries() const { return entries_; }

private:
    void add(const std::string& directory, uint64_t size);
    std::vector<std::pair<std::string, uint64_t>> entries_;
    std::unordered_map<std::string, size_t> index_;
};

class ArchiveAnalyzer {
public:
    // Only repositories of the current format.
    ArchiveAnalyzer(ArchiveFilterArgs filters, RepositoryBase& repository, Manifest& manifest);

    // Logs the start, analyses the selected archives, prints the report and
    // logs the end.
    void analyze();
    // Error "Need at least 2 archives to analyze." before any archive is read
    // when the filters select fewer than two.
    void analyze_archives();
    ChunksByDirectory analyze_archive(const ChunkId& id);
    // Adds the changes from base to next to the difference by path.
    void analyze_change(const ChunksByDirectory& base, const ChunksByDirectory& next) {
        difference_by_path.add_change(base, next);
    }
    // Prints an empty line, the header, a rule and the report lines on
    // standard output.
    void report() const;

    DirectoryChurn difference_by_path;

private:
    ArchiveFilterArgs filters_;
    RepositoryBase& repository_;
    Manifest& manifest_;
};

}  // namespace vesk::archiver

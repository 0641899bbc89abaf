/*
 * Measures how much chunk data came and went per directory between neighbouring archives and
 * prints the busiest directories first. do_analyze() sets up an ArchiveAnalyzer, which goes
 * through the selected archives in list order and collects each one's chunks in a
 * ChunksByDirectory. Each collection after the first is compared with the one before it, and
 * DirectoryChurn sums the sizes of the chunks found on one side only. report() prints those sums,
 * so it has to run after analyze_archives().
 */
#include "vesk/archiver/analyze_cmd.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "vesk/archive.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/commands.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/progress.h"
#include "vesk/helpers/time.h"
#include "vesk/logger.h"

namespace vesk::archiver {

namespace {

auto analyze_logger = create_logger("vesk.archiver.analyze_cmd");

// The archive time as the progress lines show it: local time with its offset.
std::string analyze_time_text(const DateTime& ts) {
    std::string text = ts.to_local().isoformat(ts.us() % 1000000 != 0, true);
    // A YYYY-MM-DD date fills indexes 0 to 9, which puts the separator at index 10.
    if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
    return text;
}

}  // namespace

// entries_ keeps the directories in the order they were first seen and index_ maps each name to
// its position there. The size passed to try_emplace() is the position a new entry will get; for a
// known directory it is ignored.
void ChunksByDirectory::add(const std::string& directory, const ChunkId& id, uint64_t size) {
    auto [it, inserted] = index_.try_emplace(directory, entries_.size());
    if (inserted) entries_.emplace_back(directory, Chunks{});
    // An id already present is left alone, so a chunk shared by several files of one directory
    // counts once there, but again in every other directory that uses it.
    entries_[it->second].second.emplace(id, size);
}

// The result points into entries_, so don't hold it across a later add().
const ChunksByDirectory::Chunks* ChunksByDirectory::find(const std::string& directory) const {
    auto it = index_.find(directory);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// Gives the direct parent only: "home/u/a.txt" becomes "home/u", while "a.txt" and "/a.txt" both
// become the empty string.
std::string analyze_directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

ArchiveAnalyzer::ArchiveAnalyzer(ArchiveFilterArgs filters, RepositoryBase& repository, Manifest& manifest)
    : filters_(std::move(filters)), repository_(repository), manifest_(manifest) {
    if (manifest.layout() != ObjectLayout::Current || manifest.archives().legacy())
        throw ProgrammingError("analyze works on repositories of the current format only");
}

void ArchiveAnalyzer::analyze() {
    analyze_logger.info("Starting archives analysis...");
    analyze_archives();
    report();
    analyze_logger.info("Finished archives analysis.");
}

void ArchiveAnalyzer::analyze_archives() {
    // The order of this list decides which archives are neighbours, and so what is compared with
    // what.
    const std::vector<ArchiveInfo> archives = list_considering(manifest_.archives(), filters_);
    const auto count = static_cast<int64_t>(archives.size());
    if (count < 2) throw Error("Need at least 2 archives to analyze.");
    ProgressIndicatorPercent pi(count, 0.1, 0, "Analyzing archives %3.1f%%", "analyze.analyze_archives");
    ChunksByDirectory base;
    for (int64_t i = 0; i < count; ++i) {
        const ArchiveInfo& info = archives[static_cast<size_t>(i)];
        pi.show(i);
        analyze_logger.info("Analyzing archive %s %s %s (%d/%d)", info.name, analyze_time_text(info.ts),
                            bin_to_hex(info.id), i + 1, count);
        ChunksByDirectory next = analyze_archive(to_chunk_id(info.id));
        // The first archive only serves as the starting point. With three archives the second is
        // compared with the first and the third with the second, so a chunk that appears in the
        // second and is gone in the third counts twice.
        if (i > 0) analyze_change(base, next);
        // Moving the collection on means that no more than two archives' chunks are held at a
        // time.
        base = std::move(next);
    }
    pi.finish();
}

ChunksByDirectory ArchiveAnalyzer::analyze_archive(const ChunkId& id) {
    Archive archive(manifest_, id);
    ChunksByDirectory result;
    ItemStream items = archive.iter_items();
    while (auto item = items.next()) {
        // Items without a chunk list have no content to count. A directory gets an entry only once
        // a chunk is added for it.
        if (!item->chunks) continue;
        const std::string directory = analyze_directory_of(item->path ? *item->path : std::string());
        for (const ChunkListEntry& c : *item->chunks) result.add(directory, c.id, c.size);
    }
    return result;
}

void DirectoryChurn::add(const std::string& directory, uint64_t size) {
    auto [it, inserted] = index_.try_emplace(directory, entries_.size());
    if (inserted) entries_.emplace_back(directory, 0);
    entries_[it->second].second += size;
}

// Chunks are matched by id within one directory. A file moved unchanged to another directory
// therefore counts in both, as removed from the old one and added to the new one, unless other
// files there hold the same chunks.
void DirectoryChurn::add_change(const ChunksByDirectory& base, const ChunksByDirectory& next) {
    // Stands in for a directory that one side lacks, so that all chunks of the other side count as
    // changed.
    static const ChunksByDirectory::Chunks empty;
    auto compare = [&](const std::string& directory, const ChunksByDirectory::Chunks& old_chunks,
                       const ChunksByDirectory::Chunks& new_chunks) {
        // Added and removed sizes both increase the sum and never cancel out: replacing a chunk of
        // 4 MB by one of 5 MB adds 9 MB.
        for (const auto& [id, size] : new_chunks)
            if (!old_chunks.contains(id)) add(directory, size);
        for (const auto& [id, size] : old_chunks)
            if (!new_chunks.contains(id)) add(directory, size);
    };
    for (const auto& [directory, chunks] : base.entries()) {
        const ChunksByDirectory::Chunks* other = next.find(directory);
        compare(directory, chunks, other ? *other : empty);
    }
    // Directories present on both sides were compared in the loop above; taking them again would
    // double their sums.
    for (const auto& [directory, chunks] : next.entries())
        if (!base.find(directory)) compare(directory, empty, chunks);
}

std::vector<std::string> DirectoryChurn::report_lines() const {
    // Positions are sorted instead of the entries, which leaves entries_ in step with index_. The
    // stable sort keeps ties in first-seen order: a=5, b=9, c=5 comes out as b, a, c.
    std::vector<size_t> order(entries_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries_[a].second > entries_[b].second; });
    std::vector<std::string> lines;
    lines.reserve(order.size());
    for (size_t i : order) lines.push_back(entries_[i].first + ": " + std::to_string(entries_[i].second));
    return lines;
}

void ArchiveAnalyzer::report() const {
    // The rule is as long as the 41-character heading. Without any change, only these two lines
    // and the blank one before them are printed.
    std::string text = "\nchunks added or removed by directory path\n" + std::string(41, '=') + "\n";
    for (const std::string& line : difference_by_path.report_lines()) text += line + "\n";
    write_stdout(text);
}

void build_parser_analyze(ArgumentParser& p) {
    p.description = "Analyzes archives.";
    p.epilog = R"(Analyze archives to find "hot spots".

``vesk analyze`` relies on the usual archive matching options to select the
archives that should be considered for analysis (e.g. ``-a series_name``).
Then it iterates over all matching archives, over all contained files, and
collects information about chunks stored in all directories it encounters.

It considers chunk IDs and their plaintext sizes (we do not have the compressed
size in the repository easily available) and adds up the sizes of added and
removed chunks per direct parent directory, and outputs a list of "directory:
size".

You can use that list to find directories with a lot of "activity" - maybe
some of these are temporary or cache directories you forgot to exclude.

To avoid including these unwanted directories in your backups, you can
carefully exclude them in ``vesk create`` (for future backups) or use
``vesk recreate`` to recreate existing archives without them.
)";
    define_archive_filters_group(p);
}

// analyze has only the archive filters.
void check_options_analyze(const Args& args) { (void)ArchiveFilterArgs::from(args); }

void do_analyze(Archiver&, Args& args) {
    ArchiveFilterArgs filters = ArchiveFilterArgs::from(args);
    Wrapped w = wrapped(args);
    if (!w.repository || !w.manifest) throw ProgrammingError("analyze: needs the repository and its manifest");
    // The analyzer takes references to what w points to, so w has to stay alive until analyze()
    // returns.
    ArchiveAnalyzer analyzer(std::move(filters), *w.repository, *w.manifest);
    analyzer.analyze();
}

}  // namespace vesk::archiver

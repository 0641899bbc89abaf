// The change arithmetic of analyze: which chunks count for which directory,
// between which archives, and in what order the report lists them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/archiver/analyze_cmd.h"

using vesk::ChunkId;
using vesk::archiver::analyze_directory_of;
using vesk::archiver::ChunksByDirectory;
using vesk::archiver::DirectoryChurn;

namespace {

// Ids made here differ in their first byte only, so equal n means the same chunk and different n
// means different chunks, whatever their paths or sizes.
ChunkId analyze_test_id(uint8_t n) {
    ChunkId id{};
    id[0] = n;
    id[31] = 0xa5;
    return id;
}

// One chunk of one item. A chunk shared by two files is written as two entries with the same id.
struct AnalyzeChunk {
    std::string path;  // the item path
    uint8_t id;
    uint64_t size;
};

// The directory is derived with analyze_directory_of, so the churn cases below depend on it too.
// Equal ids in one directory are passed to add() as often as they occur; counting them once is
// left to ChunksByDirectory.
ChunksByDirectory analyze_archive_of(const std::vector<AnalyzeChunk>& chunks) {
    ChunksByDirectory out;
    for (const auto& c : chunks) out.add(analyze_directory_of(c.path), analyze_test_id(c.id), c.size);
    return out;
}

std::vector<std::string> analyze_report(const std::vector<std::vector<AnalyzeChunk>>& archives) {
    DirectoryChurn churn;
    // Starts at 1 because each archive is compared with the one before it; fewer than two archives
    // give an empty report. All pairs go into the same churn, so their sums add up per directory.
    for (size_t i = 1; i < archives.size(); ++i)
        churn.add_change(analyze_archive_of(archives[i - 1]), analyze_archive_of(archives[i]));
    return churn.report_lines();
}

}  // namespace

TEST(AnalyzeDirectory, IsThePathWithoutItsLastElement) {
    struct Case {
        std::string path, directory;
    } cases[] = {
        {"home/user/file", "home/user"},
        {"file", ""},
        {"a/b", "a"},
        {"", ""},
        {"dir/sub/", "dir/sub"},
    };
    // A path without a slash belongs to the empty directory, and a trailing slash ends an empty
    // last element, so "dir/sub/" gives "dir/sub" and not "dir".
    for (const auto& c : cases) EXPECT_EQ(analyze_directory_of(c.path), c.directory) << c.path;
}

TEST(AnalyzeChange, ReportsTheChurnOfConsecutiveArchives) {
    struct Case {
        const char* what;
        std::vector<std::vector<AnalyzeChunk>> archives;
        std::vector<std::string> report;
    } cases[] = {
        {"identical archives report nothing",
         {{{"home/user/a", 1, 100}, {"b", 2, 50}}, {{"home/user/a", 1, 100}, {"b", 2, 50}}},
         {}},
        {"a replaced file counts its old and its new chunk",
         {{{"home/user/f", 1, 1000}}, {{"home/user/f", 2, 1500}}},
         {"home/user: 2500"}},
        {"a directory only in the second archive counts in full",
         {{{"a/x", 1, 10}}, {{"a/x", 1, 10}, {"new/y", 2, 7}, {"new/z", 3, 8}}},
         {"new: 15"}},
        {"a directory gone in the second archive counts in full",
         {{{"a/x", 1, 10}, {"gone/y", 2, 7}}, {{"a/x", 1, 10}}},
         {"gone: 7"}},
        {"three archives add A to B and B to C, never A to C",
         // A -> B removes 1 and adds 2 (30); B -> C removes 2 and adds 1 (30).
         // A to C would be nothing.
         {{{"d/f", 1, 10}}, {{"d/f", 2, 20}}, {{"d/f", 1, 10}}},
         {"d: 60"}},
        {"a chunk moving between files of one directory does not count",
         {{{"d/f", 1, 10}, {"d/g", 2, 20}}, {{"d/f", 2, 20}, {"d/g", 1, 10}}},
         {}},
        {"a chunk moving to another directory counts in both",
         {{{"d/f", 1, 10}, {"e/g", 2, 20}}, {{"d/f", 2, 20}, {"e/g", 1, 10}}},
         {"d: 30", "e: 30"}},
        {"a chunk shared by files of one directory counts once",
         {{{"d/f", 1, 10}, {"d/g", 1, 10}}, {{"d/h", 3, 5}}},
         {"d: 15"}},
        {"top-level items print with an empty path",
         {{{"f", 1, 10}}, {{"f", 2, 10}}},
         {": 20"}},
        {"largest first, ties in the order of their first change",
         {{{"b/1", 1, 5}, {"a/1", 2, 5}, {"c/1", 3, 1}},
          {{"b/1", 4, 5}, {"a/1", 5, 5}, {"c/1", 6, 100}}},
         {"c: 101", "b: 10", "a: 10"}},
        {"sizes come from the side that has the chunk",
         {{{"d/f", 1, 3}}, {{"d/f", 2, 4000}}},
         {"d: 4003"}},
    };
    // Each sum takes the chunks found on one side only. For the shared chunk that is 10 once plus
    // the new 5, so 15; in the ordering case c has 1 + 100 = 101, while b and a both reach 5 + 5 =
    // 10 and b stays ahead because it changed first.
    for (const auto& c : cases) EXPECT_EQ(analyze_report(c.archives), c.report) << c.what;
}

TEST(AnalyzeChange, EntriesExistOnlyOnceSomethingWasAdded) {
    DirectoryChurn churn;
    churn.add_change(analyze_archive_of({{"same/f", 1, 10}, {"moved/f", 2, 5}}),
                     analyze_archive_of({{"same/f", 1, 10}, {"moved/g", 3, 5}}));
    // "same" was compared but must leave no entry, not one with a zero. In "moved" the sizes are
    // equal but the ids 2 and 3 differ, so both sides count: 5 + 5 = 10.
    ASSERT_EQ(churn.entries().size(), 1u);
    EXPECT_EQ(churn.entries()[0].first, "moved");
    EXPECT_EQ(churn.entries()[0].second, 10u);
}

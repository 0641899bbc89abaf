// compact run as a program: what it deletes and reports, what it leaves
// alone, the files-cache files it removes, and what a run that stops midway
// leaves for the next backup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"
#include "vesk/crypto/low_level.h"
#include "vesk/helpers/chunkid.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;
using vesk::testsupport::read_file;
using vesk::testsupport::write_file;
using vesk::testsupport::regular_files;
using vesk::testsupport::random_bytes;

namespace {

// Returns the names, not the paths, of the entries directly inside dir that start with prefix; the
// empty default matches any name. A missing directory gives the same empty set as an empty one, so
// a caller that needs the directory to exist has to check that itself.
std::set<std::string> names_in(const fs::path& dir, std::string_view prefix = "") {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.starts_with(prefix)) out.insert(n);
    }
    return out;
}

// Each test starts with an unencrypted repository and two base files under src. The tests rely on
// that mode: they work out an object's file name as the plain SHA-256 of a small file's content
// and look it up under data.
class CompactE2E : public E2ETest {
protected:
    void SetUp() override {
        auto r = run({"repo-create", "-e", "none"});
        ASSERT_EQ(r.exit_code, 0) << r;
        env.write_file("src/common.bin", random_bytes(100000, 1));
        env.write_file("src/small.txt", "hello\n");
    }
    // Takes the options by value, so the settings added here do not reach the caller's copy.
    // VESK_REPO is overwritten in each call, while a working directory is filled in only if the
    // caller gave none; extracted() needs that to write elsewhere. The default makes the relative
    // "src" in create() resolve.
    RunResult run(const std::vector<std::string>& args, RunOptions o = {}) {
        o.env["VESK_REPO"] = repo();
        if (!o.cwd) o.cwd = env.dir();
        return vesk(args, o);
    }
    // A failed ASSERT here returns from this helper only. The failure is recorded, but the calling
    // test runs on.
    void create(const std::string& name, RunOptions o = {}) {
        auto r = run({"create", name, "src"}, o);
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    // "a1" of the base files, "a2" with 40 files of its own on top; a2 is
    // soft-deleted and its own files removed from src again.
    void two_archives_second_deleted() {
        // The order of the steps matters: the object names are noted after each backup, so
        // a1_objects lacks what a2 added, while a2_objects holds the objects of both archives.
        create("a1");
        a1_objects = objects();
        // The seeds run from 100 to 139, one per file, so a test can rebuild the content of file i
        // with random_bytes(2000, 100 + i) and from that its object's name, without having kept
        // either.
        for (int i = 0; i < 40; ++i)
            env.write_file("src/extra/f" + std::to_string(i), random_bytes(2000, 100 + static_cast<uint32_t>(i)));
        create("a2");
        a2_objects = objects();
        // Read before the delete below, because id_of() asks the plain repo-list, without
        // --deleted.
        a2_id = id_of("a2");
        a2_tree = regular_files(fs::path(env.dir()) / "src");
        // a2_tree is taken before this removal and a1_tree after it, so each map matches what its
        // archive holds. Later backups in a test also see just the base files, unless the test
        // writes the others back.
        fs::remove_all(fs::path(env.dir()) / "src/extra");
        a1_tree = regular_files(fs::path(env.dir()) / "src");
        auto d = run({"delete", "a2"});
        ASSERT_EQ(d.exit_code, 0) << d;
    }
    // With --short a line starts with the id, and 64 hex digits are one 32-byte id. If the command
    // printed less, substr returns what there is instead of throwing, and the EXPECT has already
    // recorded a failed exit code.
    std::string id_of(const std::string& name) {
        auto r = run({"repo-list", "--short", "-a", name});
        EXPECT_EQ(r.exit_code, 0) << r;
        return r.out.substr(0, 64);
    }
    // The stored objects' file names.
    std::set<std::string> objects() {
        // Collects bare file names and drops the directory levels, so the entries compare directly
        // with hex ids. A directory standing where an object was is not counted.
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(repo() + "/data"))
            if (e.is_regular_file()) out.insert(e.path().filename().string());
        return out;
    }
    // Two directory levels come from the first four hex digits: an id starting with "abcd12" lies
    // in data/ab/cd under its full name.
    fs::path object_path(const std::string& hex) {
        return fs::path(repo()) / "data" / hex.substr(0, 2) / hex.substr(2, 2) / hex;
    }
    std::set<std::string> pieces() { return names_in(repo() + "/cache", "chunks."); }
    // The content of config/id is used unchanged as the directory's name. This cache belongs to
    // the user's home, not to the repository, so comparing the repository's files does not cover
    // it.
    fs::path cache_dir() { return fs::path(env.home()) / ".cache/vesk" / read_file(repo() + "/config/id"); }
    // The files of an archive, extracted into a fresh directory.
    std::map<std::string, std::string> extracted(const std::string& name) {
        // The counter goes up before use, giving out-1, out-2 and so on, so files of an earlier
        // extraction in the same test cannot hide one missing from a later one.
        fs::path out = fs::path(env.dir()) / ("out-" + std::to_string(++extractions));
        fs::create_directories(out);
        auto r = run({"extract", name}, RunOptions().with_cwd(out.string()));
        EXPECT_EQ(r.exit_code, 0) << r;
        // Paths are relative to the extracted src, as in a1_tree and a2_tree, so the maps compare
        // directly by path and content.
        return regular_files(out / "src");
    }
    // The unused objects of a2 as compact --info reports them.
    static long deleted_count(const RunResult& r) {
        // Parses the number after the first "Deleting " in stderr: "Deleting 42 ..." gives 42.
        // Without such a line the result is -1, which keeps "nothing reported" apart from a
        // reported 0.
        const std::string key = "Deleting ";
        size_t at = r.err.find(key);
        if (at == std::string::npos) return -1;
        return std::stol(r.err.substr(at + key.size()));
    }

    std::map<std::string, std::string> a1_tree, a2_tree;
    std::set<std::string> a1_objects, a2_objects;
    std::string a2_id;
    int extractions = 0;
};

TEST_F(CompactE2E, SoftDeletedArchiveGoesWithItsOwnObjectsAndUndeleteBringsNothingBack) {
    two_archives_second_deleted();
    const auto before = objects();
    // Seed 100 is the first extra file, f0. Finding its object before the run proves that the name
    // is worked out correctly; otherwise its absence afterwards would show nothing.
    const std::string extra0 = vesk::bin_to_hex(vesk::low_level::sha256(random_bytes(2000, 100)));
    ASSERT_TRUE(before.count(extra0));

    auto r = run({"--info", "compact", "--stats"});
    ASSERT_EQ(r.exit_code, 0) << r;
    for (const char* line : {"Starting compaction / garbage collection...",
                             "Getting object IDs present in the repository...",
                             "Analyzing archive a1 ", "Cleaning archives directory from soft-deleted archives...",
                             "Overall statistics, considering all 1 archives in this repository:",
                             "Repository size is ", "Compaction saved ", "Removed 1 unused files cache files.",
                             "Finished compaction / garbage collection..."})
        EXPECT_TRUE(contains(r.err, line)) << line << "\n" << r;
    EXPECT_FALSE(contains(r.err, "Repository has data stored in")) << r;
    const auto after = objects();
    // The reported number is held against the real change in data, so a count that is merely
    // printed wrong fails too.
    EXPECT_EQ(static_cast<long>(before.size() - after.size()), deleted_count(r)) << r;
    // The 40 extra files give at least 40 unused objects. The bound is open upwards because a2 has
    // objects of its own besides file contents.
    EXPECT_GE(deleted_count(r), 40) << r;
    EXPECT_FALSE(after.count(extra0));
    EXPECT_EQ(pieces().size(), 1u);

    // Undelete succeeds although nothing is left to bring back, so the exit code alone does not
    // tell; the exact listing below shows that a1 is the sole archive.
    auto u = run({"undelete", "-a", "sh:*"});
    EXPECT_EQ(u.exit_code, 0) << u;
    auto listing = run({"repo-list", "--short"});
    EXPECT_EQ(listing.out, id_of("a1") + "\n") << listing;
    EXPECT_EQ(extracted("a1"), a1_tree);

    // Without --stats no sizes are known; nothing is left to delete.
    auto again = run({"--info", "compact"});
    ASSERT_EQ(again.exit_code, 0) << again;
    // The single piece left by the first run is what this one reads, in place of listing the
    // repository as before.
    EXPECT_TRUE(contains(again.err, "Getting object IDs from cached chunks index...")) << again;
    EXPECT_TRUE(contains(again.err, "Repository has data stored in " + std::to_string(after.size()) + " objects."))
        << again;
    EXPECT_FALSE(contains(again.err, "Repository size is")) << again;
    EXPECT_FALSE(contains(again.err, "Compaction saved")) << again;
    // Expects a reported 0, not the -1 of a missing line: the message has to appear even when
    // there is nothing to delete.
    EXPECT_EQ(deleted_count(again), 0) << again;
    EXPECT_EQ(objects(), after);
}

TEST_F(CompactE2E, WithoutPresentArchivesEveryObjectGoes) {
    create("a1");
    auto d = run({"delete", "-a", "sh:*"});
    ASSERT_EQ(d.exit_code, 0) << d;
    auto r = run({"--info", "compact"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "Overall statistics, considering all 0 archives in this repository:")) << r;
    EXPECT_TRUE(contains(r.err, "Source data size was 0 B in 0 files.")) << r;
    EXPECT_TRUE(contains(r.err, "Repository has data stored in 0 objects.")) << r;
    EXPECT_TRUE(objects().empty());
    EXPECT_TRUE(names_in(cache_dir(), "files.").empty());
}

// An index built from the listing cannot tell used from unused: that run
// deletes nothing, and the piece it stores lets the next one do the work.
TEST_F(CompactE2E, WithoutACachedPieceTheFirstRunDeletesNothingAndTheNextDoes) {
    two_archives_second_deleted();
    // pieces() has finished reading the directory and returned a set of names before the first
    // removal, so the loop does not delete under a live directory iterator.
    for (const auto& p : pieces()) fs::remove(fs::path(repo()) / "cache" / p);
    const auto before = objects();
    auto first = run({"--info", "compact"});
    ASSERT_EQ(first.exit_code, 0) << first;
    EXPECT_EQ(deleted_count(first), 0) << first;
    EXPECT_EQ(objects(), before);
    EXPECT_EQ(pieces().size(), 1u);
    // The first run drops a2's entry but keeps its objects. The second run therefore has to find
    // them as unreferenced, with no soft-deleted archive left to point at them.
    EXPECT_EQ(run({"repo-list", "--deleted", "--short"}).out, "") << "the entry is purged all the same";

    auto second = run({"--info", "compact"});
    ASSERT_EQ(second.exit_code, 0) << second;
    EXPECT_GE(deleted_count(second), 40) << second;
    EXPECT_EQ(objects().size(), before.size() - static_cast<size_t>(deleted_count(second)));
}

TEST_F(CompactE2E, DryRunChangesNothing) {
    two_archives_second_deleted();
    auto snapshot = [&] {
        // Compares contents as well as names, so a file rewritten in place would show. Entries
        // under locks/ are left out, since lock files may differ without any change to the stored
        // data.
        auto t = regular_files(repo());
        std::erase_if(t, [](const auto& kv) { return kv.first.starts_with("locks/"); });
        return t;
    };
    const auto before = snapshot();
    const auto files_before = names_in(cache_dir(), "files.");
    auto r = run({"--info", "compact", "--dry-run"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_FALSE(contains(r.err, "Starting compaction")) << r;
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(names_in(cache_dir(), "files."), files_before);
}

TEST_F(CompactE2E, FilesCacheFilesOfVanishedSeriesAreRemoved) {
    two_archives_second_deleted();
    // Two series were backed up, a1 and a2, and each left a files cache file of its own.
    ASSERT_EQ(names_in(cache_dir(), "files.").size(), 2u);
    auto r = run({"--debug", "compact"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "Found 1 existing archive series.")) << r;
    EXPECT_TRUE(contains(r.err, "Found 2 files cache files.")) << r;
    EXPECT_TRUE(contains(r.err, "Removed 1 unused files cache files.")) << r;
    const auto kept = names_in(cache_dir(), "files.");
    ASSERT_EQ(kept.size(), 1u);

    // With a suffix every series shares one files cache: only that one stays.
    RunOptions suffixed = RunOptions().with_env("VESK_FILES_CACHE_SUFFIX", "mine");
    // The name a1 is used again, so the number of series stays at one. The backup with the suffix
    // writes files.mine next to the file kept for a1.
    create("a1", suffixed);
    ASSERT_EQ(names_in(cache_dir(), "files."), (std::set<std::string>{*kept.begin(), "files.mine"}));
    auto s = run({"--info", "compact"}, suffixed);
    ASSERT_EQ(s.exit_code, 0) << s;
    // The file kept a moment ago goes as well, although series a1 still exists: under the suffix,
    // files.mine is the one in use.
    EXPECT_EQ(names_in(cache_dir(), "files."), std::set<std::string>{"files.mine"});
}

TEST_F(CompactE2E, AMissingReferencedObjectIsExitCode2AndUnusedObjectsStillGo) {
    two_archives_second_deleted();
    // This is the content of src/small.txt, which a1 still references. The remove below returns
    // false for a file that does not exist, so its ASSERT also confirms the computed name.
    const std::string lost = vesk::bin_to_hex(vesk::low_level::sha256("hello\n"));
    ASSERT_TRUE(fs::remove(object_path(lost)));
    // Taken after the loss, so the difference in size further down counts what compact deleted and
    // not the object removed by hand.
    const auto before = objects();
    auto r = run({"--info", "compact", "--stats"});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "Repository has 1 missing objects!")) << r;
    EXPECT_GE(deleted_count(r), 40) << r;
    EXPECT_EQ(objects().size(), before.size() - static_cast<size_t>(deleted_count(r)));
    EXPECT_TRUE(contains(r.err, "Finished compaction / garbage collection...")) << r;
}

// A compact that stops midway must not leave a chunk index naming objects it
// already deleted: the next backup would reuse them and report success.
TEST_F(CompactE2E, ACompactStoppedByAnUndeletableObjectLeavesTheNextBackupWhole) {
    two_archives_second_deleted();
    // One of a2's item-stream or item-pointer objects is unused and cannot
    // be deleted: a directory stands in its place. (Its metadata object
    // would stop the run earlier, when the soft-deleted archives are listed;
    // a content chunk would be reused by the backup below.)
    std::set<std::string> own;
    // Leaves what a2 added beyond a1, less its metadata object; the loop below then takes out the
    // 40 content chunks by their recomputed names.
    for (const auto& id : a2_objects)
        if (!a1_objects.count(id) && id != a2_id) own.insert(id);
    for (int i = 0; i < 40; ++i)
        own.erase(vesk::bin_to_hex(vesk::low_level::sha256(random_bytes(2000, 100 + static_cast<uint32_t>(i)))));
    ASSERT_FALSE(own.empty());
    const fs::path blocker = object_path(*own.begin());
    ASSERT_TRUE(fs::remove(blocker));
    // The inner directory makes the blocker non-empty. An empty directory could still be removed
    // by a plain remove call, and the run would not stop.
    fs::create_directories(blocker / "in-the-way");

    auto r = run({"--info", "compact"});
    EXPECT_NE(r.exit_code, 0) << r;
    EXPECT_NE(r.exit_code, 1) << r;
    EXPECT_FALSE(contains(r.err, "Finished compaction")) << r;
    EXPECT_TRUE(pieces().empty()) << "a piece naming deleted objects was left behind";

    // The same data again, in the same series.
    for (const auto& [path, content] : a2_tree) env.write_file("src/" + path, content);
    // The extractions that follow are the real proof: a backup that skipped storing a deleted
    // chunk could still exit with 0, but its files would not come back equal to a2_tree.
    create("a2");
    EXPECT_EQ(extracted("a2"), a2_tree);
    EXPECT_EQ(extracted("a1"), a1_tree);
}

}  // namespace

// Writers killed before their rename leave temporaries that no listing
// shows. compact and check --repair remove those old enough not to be a
// running writer's and say how many; a key change removes the key's.
TEST(StaleTemporariesE2E, CompactRepairAndKeyChangeRemoveOldTemporariesAndNothingElse) {
    struct Case {
        std::vector<std::string> command;
        std::vector<bool> removed;  // data, manifest, key temporaries
        const char* said;
    };
    // A key change is expected to clear the key's temporary alone, so its message says 1 where the
    // other two say 3.
    const Case cases[] = {
        {{"--info", "compact"}, {true, true, true}, "Removed 3 stale temporary files."},
        {{"--info", "check", "--repair"}, {true, true, true}, "Removed 3 stale temporary files."},
        {{"--info", "key", "change-passphrase"}, {false, false, true}, "Removed 1 stale temporary files."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command[1]);
        vesk::test::VeskEnv env;
        // The new passphrase equals the old one, so the same options still open the repository for
        // the check and list that follow change-passphrase.
        const RunOptions o = RunOptions()
                                 .with_env("VESK_REPO", env.repo())
                                 .with_env("VESK_PASSPHRASE", "secret")
                                 .with_env("VESK_NEW_PASSPHRASE", "secret")
                                 .with_env("VESK_TESTONLY_WEAKEN_KDF", "1")
                                 .with_env("VESK_CHECK_I_KNOW_WHAT_I_AM_DOING", "YES")
                                 .with_cwd(env.dir());
        ASSERT_EQ(env.run({"repo-create", "-e", "repokey-aes-ocb"}, o).exit_code, 0);
        env.write_file("src/file", random_bytes(50000, 7));
        ASSERT_EQ(env.run({"create", "a1", "src"}, o).exit_code, 0);

        const fs::path repo = env.repo();
        fs::path object;
        // Keeps the last regular file the walk meets. Any object will do, as it only lends its
        // name and directory to a temporary.
        for (const auto& e : fs::recursive_directory_iterator(repo / "data"))
            if (e.is_regular_file()) object = e.path();
        ASSERT_FALSE(object.empty());
        // The order must match that of Case::removed, since the two are compared by index below.
        // Each name is the final file's name plus a dash, eight letters and ".tmp".
        const std::vector<fs::path> old_temps = {object.string() + "-abcdefgh.tmp",
                                                 repo / "config/manifest-abcdefgh.tmp",
                                                 repo / "keys/repokey-abcdefgh.tmp"};
        for (const auto& t : old_temps) {
            write_file(t.string(), "left by a writer that was killed");
            // The ageing has to come after the write, which would set the file's time to now
            // again. The shift is 2 * 3600 seconds, two hours.
            vesk::testsupport::make_older(t.string(), 2 * 3600);
        }
        // The same kind of file in the same directory as the old manifest temporary, differing in
        // its letters and its age, so its survival shows that age decides.
        const fs::path fresh = repo / "config/manifest-qwertyui.tmp";
        write_file(fresh.string(), "a writer that is still running");
        // Taken with the old temporary already in data. Two of the cases delete that file, and the
        // maps must still be equal afterwards, so the comparison depends on ".tmp" keeping
        // temporaries out of the map.
        const auto data_before = regular_files((repo / "data").string(), ".tmp");

        auto r = env.run(c.command, o);
        ASSERT_EQ(r.exit_code, 0) << r;
        EXPECT_TRUE(contains(r.err, c.said)) << r;
        for (size_t i = 0; i < old_temps.size(); ++i)
            EXPECT_EQ(fs::exists(old_temps[i]), !c.removed[i]) << old_temps[i];
        EXPECT_TRUE(fs::exists(fresh));
        EXPECT_EQ(regular_files((repo / "data").string(), ".tmp"), data_before);
        // The repository must also check out with temporaries still lying in it: the fresh one in
        // each case, and after the key change the old data and manifest ones too.
        auto check = env.run({"check"}, o);
        EXPECT_EQ(check.exit_code, 0) << check;
        auto listed = env.run({"list", "a1"}, o);
        EXPECT_EQ(listed.exit_code, 0) << listed;
        EXPECT_TRUE(contains(listed.out, "src/file")) << listed;
    }
}

// recreate run as a program: what counts as something to do, in-place
// rewrites against --target, the archives it never touches, cache tags,
// dry runs, the metadata a rewrite keeps or drops, re-chunking that restores
// byte-identically, and a missing chunk that must leave the source alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;
using vesk::testsupport::read_file;
using vesk::testsupport::write_file;
using vesk::testsupport::regular_files;
using vesk::testsupport::random_bytes;
using vesk::testsupport::lines_of;

namespace {

// Rewrites archives of one small source tree and judges the result by archive ids, item paths and
// extracted bytes. A typical test creates archives, notes their ids or the whole listing, runs
// recreate and compares. An in-place rewrite shows as a new id under the old name, with the old id
// moved to the soft-deleted listing; an untouched archive keeps its id. Each helper starts the
// program afresh, so what one step leaves for the next is in the files below the test's directory,
// and objects() counts stored files there without asking the program.
const std::string CACHE_TAG = "Signature: 8a477f597d28d172789f06886806bc55\n";

class RecreateE2E : public E2ETest {
protected:
    void SetUp() override {
        auto r = run({"repo-create", "-e", "repokey-aes-ocb"});
        ASSERT_EQ(r.exit_code, 0) << r;
        // Exactly 3 MiB: the re-chunking test counts on this size dividing evenly into 64 KiB
        // blocks. It is also by far the largest file, which the missing-chunk test relies on.
        write_file(env.dir() + "/src/big", random_bytes(3 << 20, 7));
        write_file(env.dir() + "/src/a.txt", "hello\n");
        write_file(env.dir() + "/src/sub/b.txt", "below\n");
        write_file(env.dir() + "/src/sub/c.log", "a log line\n");
    }
    // The repository comes from the environment, so argument lists start at the command or its
    // global options. Cache and security directories sit below the test's own directory, which
    // keeps runs apart from the user's data.
    RunOptions opts() const {
        return RunOptions()
            .with_env("VESK_REPO", repo())
            .with_env("VESK_CACHE_DIR", env.dir() + "/cache")
            .with_env("VESK_SECURITY_DIR", env.dir() + "/security")
            .with_env("VESK_PASSPHRASE", "recreate test passphrase")
            .with_env("VESK_TESTONLY_WEAKEN_KDF", "1")
            .with_cwd(env.dir());
    }
    RunResult run(const std::vector<std::string>& args) { return vesk(args, opts()); }
    RunResult run(const std::vector<std::string>& args, const RunOptions& o) { return vesk(args, o); }
    // A failed ASSERT returns from this helper only, so the calling test carries on with its next
    // line.
    void ok(const std::vector<std::string>& args) {
        auto r = run(args);
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    // "name id" of every listed (or soft-deleted) archive, sorted.
    std::vector<std::string> listing(bool deleted = false) {
        std::vector<std::string> args = {"repo-list", "--format", "{name} {id}{NL}"};
        if (deleted) args.push_back("--deleted");
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << r;
        auto out = lines_of(r.out);
        std::sort(out.begin(), out.end());
        return out;
    }
    // One line is a 64-character id plus a newline, so a size of 65 also proves that exactly one
    // archive matched. Two archives of the same name would give 130.
    std::string id_of(const std::string& name) {
        auto r = run({"repo-list", "--short", "-a", name});
        EXPECT_EQ(r.out.size(), 65u) << name << ": " << r;
        return r.out.substr(0, 64);
    }
    // Sorted: the stream holds a directory's entries in the order the walk
    // met them, which the file system decides.
    std::vector<std::string> paths_in(const std::string& name) {
        auto r = run({"list", name, "--format", "{path}{NL}"});
        EXPECT_EQ(r.exit_code, 0) << r;
        auto out = lines_of(r.out);
        std::sort(out.begin(), out.end());
        return out;
    }
    size_t objects() {
        size_t n = 0;
        // Directories add 0 and regular files add 1, so only stored objects are counted, not the
        // folders they are spread over.
        for (auto it = fs::recursive_directory_iterator(fs::path(repo()) / "data");
             it != fs::recursive_directory_iterator(); ++it)
            n += it->is_regular_file();
        return n;
    }
    std::map<std::string, std::string> extracted(const std::string& name) {
        // Each call gets its own directory (out-0, out-1, ...), so files left by an earlier
        // extraction can't hide one that is missing from a later one.
        const fs::path out = env.dir() + "/out-" + std::to_string(extractions_++);
        fs::create_directories(out);
        auto r = run({"extract", name}, opts().with_cwd(out.string()));
        EXPECT_EQ(r.exit_code, 0) << r;
        return regular_files(out / "src");
    }

private:
    int extractions_ = 0;
};

TEST_F(RecreateE2E, AnExclusionMatchingNothingRewritesOnceAndASecondRunChangesNothing) {
    ok({"create", "a1", "src"});
    const std::string before = id_of("a1");
    const auto items = paths_in("a1");

    // The pattern matches no item, yet giving an exclusion is enough to have the archive
    // rewritten.
    auto r = run({"recreate", "-e", "src/nothing-here", "-a", "a1"});
    ASSERT_EQ(r.exit_code, 0) << r;
    // The line names the source archive's id, the one from before the rewrite.
    EXPECT_EQ(r.out, "Processing a1 " + before + "\n");
    const std::string first = id_of("a1");
    EXPECT_NE(first, before);  // the metadata now records the recreating command
    EXPECT_EQ(listing(), std::vector<std::string>{"a1 " + first});
    EXPECT_EQ(listing(true), std::vector<std::string>{"a1 " + before});

    // Same command, host, user and directory: the same archive again, so the
    // one entry stays and nothing more is soft-deleted.
    r = run({"recreate", "-e", "src/nothing-here", "-a", "a1"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(listing(), std::vector<std::string>{"a1 " + first});
    EXPECT_EQ(listing(true), std::vector<std::string>{"a1 " + before});
    EXPECT_EQ(paths_in("a1"), items);
}

TEST_F(RecreateE2E, AnExclusionDropsItemsAndWhatIsLeftExtractsUnchanged) {
    ok({"create", "a1", "src"});
    // Without -a the run takes in every eligible archive, here just a1. The listing marks dropped
    // items with "-" and goes to stderr, while the "Processing" lines go to stdout.
    auto r = run({"recreate", "--list", "-e", "*.log", "-e", "src/big"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "- src/sub/c.log")) << r;
    EXPECT_TRUE(contains(r.err, "- src/big")) << r;
    EXPECT_TRUE(contains(r.err, "A src/a.txt")) << r;
    EXPECT_TRUE(contains(r.err, "d src/sub")) << r;
    EXPECT_EQ(paths_in("a1"), (std::vector<std::string>{"src", "src/a.txt", "src/sub", "src/sub/b.txt"}));
    auto want = regular_files(env.dir() + "/src");
    // The map's keys are relative to src, unlike the archive paths, which begin with "src/".
    want.erase("big");
    want.erase("sub/c.log");
    EXPECT_EQ(extracted("a1"), want);
}

TEST_F(RecreateE2E, PathsKeepOnlyWhatLiesBelowThem) {
    ok({"create", "a1", "src"});
    // The named directory itself stays along with its contents, but its parent "src" and the
    // siblings go.
    ok({"recreate", "-a", "a1", "src/sub"});
    EXPECT_EQ(paths_in("a1"), (std::vector<std::string>{"src/sub", "src/sub/b.txt", "src/sub/c.log"}));
}

TEST_F(RecreateE2E, TargetsKeepTheirSourcesOneNewArchivePerSource) {
    ok({"create", "a1", "src"});
    ok({"create", "a2", "src"});
    const std::string a1 = id_of("a1"), a2 = id_of("a2");
    auto r = run({"recreate", "--target", "slim", "-e", "*.log", "-a", "sh:a*"});
    ASSERT_EQ(r.exit_code, 0) << r;
    auto listed = listing();
    ASSERT_EQ(listed.size(), 4u) << r;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "a1 " + a1), 1);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "a2 " + a2), 1);
    // Both new archives carry the same name, so they are counted by prefix and later addressed by
    // id.
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const std::string& l) { return l.starts_with("slim "); }),
              2);
    EXPECT_TRUE(listing(true).empty());
    for (const auto& line : listed) {
        if (!line.starts_with("slim ")) continue;
        // "slim " is 5 characters long, so substr(5) leaves the bare id for the aid: pattern.
        const auto paths = paths_in("aid:" + line.substr(5));
        EXPECT_EQ(paths, (std::vector<std::string>{"src", "src/a.txt", "src/big", "src/sub", "src/sub/b.txt"}));
    }
}

TEST_F(RecreateE2E, NothingToDoIsSaidForEveryArchiveAndChangesNothing) {
    ok({"create", "a1", "src"});
    // a2 differs from a1 only in its chunker parameters; the last part of the test needs one
    // archive of each kind.
    ok({"create", "--chunker-params", "fixed,65536", "a2", "src"});
    const auto listed = listing();
    const size_t stored = objects();
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // None of these is a reason to rewrite: choosing a compression with -C does not count by
    // itself, and --exclude-caches finds no tag in this source tree.
    const std::vector<Case> cases = {
        {"no option", {}},
        {"-C alone", {"-C", "zstd,3"}},
        {"--exclude-caches without tagged directories", {"--exclude-caches"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--info", "recreate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(args);
        ASSERT_EQ(r.exit_code, 0) << c.what << ": " << r;
        for (const auto& line : listed) {
            const std::string name = line.substr(0, line.find(' ')), id = line.substr(line.find(' ') + 1);
            EXPECT_TRUE(contains(r.out, "Processing " + name + " " + id + "\n")) << c.what << ": " << r;
            EXPECT_TRUE(contains(r.err, "Skipped archive " + name + " " + id + ": Nothing to do.")) << c.what << r;
        }
        // Equal ids show that no archive was replaced, and the equal object count below shows that
        // nothing extra was left in the store.
        EXPECT_EQ(listing(), listed) << c.what;
        EXPECT_EQ(objects(), stored) << c.what;
    }
    // The parameters an archive already has are nothing to do for it.
    auto r = run({"--info", "recreate", "--chunker-params", "default", "-a", "a1"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "Skipped archive a1 ")) << r;
    // Without -a both archives are considered: a2 already has these parameters and is skipped,
    // while a1 has the defaults and is not. This run may change a1, so it has to come after the
    // comparisons with the saved listing.
    r = run({"--info", "recreate", "--chunker-params", "fixed,65536"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "Skipped archive a2 ")) << r;
    EXPECT_FALSE(contains(r.err, "Skipped archive a1 ")) << r;
}

TEST_F(RecreateE2E, ProtectedAndTemporaryArchivesAreNeverTouchedNorMentioned) {
    ok({"create", "keep", "src"});
    // The ".recreate" ending alone makes this archive count as temporary; it is otherwise an
    // ordinary one.
    ok({"create", "old.recreate", "src"});
    ok({"create", "plain", "src"});
    ok({"tag", "--add", "@PROT", "-a", "keep"});
    const std::string keep = id_of("keep"), temp = id_of("old.recreate");
    auto r = run({"--info", "recreate", "-e", "*.log", "--comment", "slimmer"});
    ASSERT_EQ(r.exit_code, 0) << r;
    // The whole output is searched for the bare names, so no option or comment given to this run
    // may contain "keep" or "old.recreate".
    EXPECT_FALSE(contains(r.out + r.err, "keep")) << r;
    EXPECT_FALSE(contains(r.out + r.err, "old.recreate")) << r;
    EXPECT_TRUE(contains(r.out, "Processing plain ")) << r;
    EXPECT_EQ(id_of("keep"), keep);
    EXPECT_EQ(id_of("old.recreate"), temp);
    // The format has no {NL}, so the output is the comment alone, without a newline.
    EXPECT_EQ(run({"repo-list", "--format", "{comment}", "-a", "plain"}).out, "slimmer");
}

TEST_F(RecreateE2E, CacheTagsDropTheirDirectoriesOrKeepTheTagFile) {
    write_file(env.dir() + "/src/cache/CACHEDIR.TAG", CACHE_TAG);
    write_file(env.dir() + "/src/cache/blob", "cached data");
    // The right file name with the wrong signature: a cache tag is recognised by its content, so
    // this directory must survive --exclude-caches.
    write_file(env.dir() + "/src/fake/CACHEDIR.TAG", "Signature: not the one\n");
    write_file(env.dir() + "/src/fake/kept", "kept");
    // --exclude-if-present goes by the name alone, so an empty file is enough.
    write_file(env.dir() + "/src/marked/.nobackup", "");
    write_file(env.dir() + "/src/marked/inside", "inside");
    // Three archives of the same tree, because each recreate below rewrites its archive in place
    // and the next case needs an untouched one.
    ok({"create", "plain", "src"});
    ok({"create", "kept", "src"});
    ok({"create", "t1-tagged", "src"});

    ok({"recreate", "-a", "plain", "--exclude-caches", "--exclude-if-present", ".nobackup"});
    const auto plain = paths_in("plain");
    for (const char* gone : {"src/cache", "src/cache/CACHEDIR.TAG", "src/cache/blob", "src/marked",
                             "src/marked/inside", "src/marked/.nobackup"})
        EXPECT_EQ(std::count(plain.begin(), plain.end(), gone), 0) << gone;
    for (const char* stays : {"src/fake", "src/fake/CACHEDIR.TAG", "src/fake/kept", "src/a.txt"})
        EXPECT_EQ(std::count(plain.begin(), plain.end(), stays), 1) << stays;

    // Only the tag file and its directory are kept, so the blob still goes. src/marked stays whole
    // because --exclude-if-present is not given this time.
    ok({"recreate", "-a", "kept", "--exclude-caches", "--keep-exclude-tags"});
    const auto kept = paths_in("kept");
    for (const char* stays : {"src/cache", "src/cache/CACHEDIR.TAG", "src/marked/inside"})
        EXPECT_EQ(std::count(kept.begin(), kept.end(), stays), 1) << stays;
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "src/cache/blob"), 0);

    // The archive recreated in the same run after one with a tagged
    // directory loses nothing for it: it has no tag there.
    fs::remove(env.dir() + "/src/cache/CACHEDIR.TAG");
    ok({"create", "t2-untagged", "src"});
    auto r = run({"--info", "recreate", "-a", "sh:t*", "--exclude-caches"});
    ASSERT_EQ(r.exit_code, 0) << r;
    // The order matters: if t2-untagged came first, tagged directories remembered from t1-tagged
    // could not affect it and the check would prove nothing.
    ASSERT_LT(r.out.find("Processing t1-tagged"), r.out.find("Processing t2-untagged")) << r;
    const auto tagged = paths_in("t1-tagged");
    EXPECT_EQ(std::count(tagged.begin(), tagged.end(), "src/cache/blob"), 0);
    const auto untagged = paths_in("t2-untagged");
    EXPECT_EQ(std::count(untagged.begin(), untagged.end(), "src/cache/blob"), 1);
}

TEST_F(RecreateE2E, ADryRunPrintsStatusesAndStoresNothing) {
    ok({"create", "a1", "src"});
    const auto listed = listing();
    const size_t stored = objects();
    // Both an exclusion and new chunker parameters are given, so a real run would have a new
    // archive and new chunks to store. Items that would be kept are marked "+" here, not with the
    // "A" or "d" of a real run.
    auto r = run({"recreate", "--dry-run", "--list", "-e", "*.log", "--chunker-params", "fixed,4096"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.out, "Processing a1 ")) << r;
    EXPECT_TRUE(contains(r.err, "- src/sub/c.log")) << r;
    EXPECT_TRUE(contains(r.err, "+ src/big")) << r;
    EXPECT_TRUE(contains(r.err, "+ src/sub")) << r;
    EXPECT_EQ(listing(), listed);
    EXPECT_TRUE(listing(true).empty());
    EXPECT_EQ(objects(), stored);
}

TEST_F(RecreateE2E, TimesStayUnlessATimestampIsGivenAndTagsGo) {
    ok({"create", "--timestamp", "2024-05-01T12:00:00", "--comment", "first", "a1", "src"});
    ok({"tag", "--add", "mine", "-a", "a1"});
    // Tags stand between a space and a bar, so losing them leaves a visible gap: "... mine|first|"
    // turns into "... |first|".
    const std::string fmt = "{start} {end} {tags}|{comment}|{command_line}";
    auto before = run({"repo-list", "-a", "a1", "--format", fmt});

    ok({"recreate", "-e", "*.log", "-a", "a1"});
    auto after = run({"repo-list", "-a", "a1", "--format", fmt});
    // Everything before " mine" is the start and end time, which the rewritten archive must repeat
    // exactly.
    const std::string times = before.out.substr(0, before.out.find(" mine"));
    EXPECT_TRUE(after.out.starts_with(times + " |first|")) << before.out << "\n" << after.out;
    EXPECT_TRUE(contains(after.out, " create ")) << after.out;  // the creating command line stays

    // A new comment and timestamp are enough to cause a rewrite, with no exclusion or path given.
    ok({"recreate", "--comment", "second", "--timestamp", "2025-01-02T03:04:05", "-a", "a1"});
    after = run({"repo-list", "-a", "a1", "--format", "{start}|{comment}"});
    EXPECT_TRUE(contains(after.out, "2025-01-02 03:04:05")) << after.out;
    EXPECT_TRUE(after.out.ends_with("|second")) << after.out;
}

TEST_F(RecreateE2E, ReChunkedArchivesExtractByteIdentically) {
    ok({"create", "a1", "src"});
    const auto src = regular_files(env.dir() + "/src");
    auto chunks = run({"list", "a1", "src/big", "--format", "{num_chunks}"});
    ASSERT_EQ(chunks.exit_code, 0) << chunks;
    const std::string chunks_before = chunks.out;
    // If the default chunker also gave 48 chunks, the count after the rewrite could not show that
    // anything was re-chunked.
    EXPECT_NE(chunks_before, "48");

    auto r = run({"--debug", "recreate", "--chunker-params", "fixed,65536", "-a", "a1"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "Rechunking archive from buzhash,19,23,21,4095 to fixed,65536")) << r;
    chunks = run({"list", "a1", "src/big", "--format", "{num_chunks}"});
    EXPECT_EQ(chunks.out, "48");  // 3 MiB in 64 KiB blocks
    // Six bytes fit in a single block, so a file shorter than the block size still has one chunk.
    EXPECT_EQ(run({"list", "a1", "src/a.txt", "--format", "{num_chunks}"}).out, "1");
    EXPECT_EQ(extracted("a1"), src);
    EXPECT_EQ(run({"check", "--verify-data"}).exit_code, 0);

    // And back to the defaults, through a new name.
    ok({"recreate", "--chunker-params", "default", "--target", "back", "-a", "a1"});
    EXPECT_EQ(extracted("back"), src);
    // The default chunker cuts by content, so the same bytes with the same parameters give the old
    // number of chunks again, even though they were read from fixed blocks.
    EXPECT_EQ(run({"list", "back", "src/big", "--format", "{num_chunks}"}).out, chunks_before);
}

TEST_F(RecreateE2E, AMissingChunkStopsReChunkingAndTheSourceStays) {
    ok({"create", "a1", "src"});
    ok({"create", "a2", "src"});
    const std::string a1 = id_of("a1"), a2 = id_of("a2");
    // The largest stored object is a content chunk of src/big.
    fs::path largest;
    // The empty() test comes first so that file_size is never asked about an empty path.
    for (auto it = fs::recursive_directory_iterator(fs::path(repo()) / "data"); it != fs::recursive_directory_iterator();
         ++it)
        if (it->is_regular_file() && (largest.empty() || fs::file_size(it->path()) > fs::file_size(largest)))
            largest = it->path();
    // Objects are stored under their chunk id, so the file name is what the error message must
    // contain.
    const std::string missing = largest.filename().string();
    fs::remove(largest);

    // Both archives share the missing chunk. Sorting by name puts a1 first, which fixes the
    // archive named in the error.
    auto r = run({"recreate", "--chunker-params", "fixed,65536", "--sort-by", "name"});
    EXPECT_NE(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "a1: src/big: chunk " + missing + " is missing")) << r;
    // Both ids are unchanged and nothing is soft-deleted: the source is not given up for a rewrite
    // that could not be finished.
    EXPECT_EQ(listing(), (std::vector<std::string>{"a1 " + a1, "a2 " + a2}));
    EXPECT_TRUE(listing(true).empty());

    // Without re-chunking the chunk list is kept as it is: nothing is worse.
    r = run({"recreate", "-e", "*.log", "-a", "a2"});
    EXPECT_EQ(r.exit_code, 0) << r;
    auto items = run({"list", "a2", "src/big", "--format", "{num_chunks}"});
    // a1 was never rewritten, so its count serves as the original value.
    EXPECT_EQ(items.out, run({"list", "a1", "src/big", "--format", "{num_chunks}"}).out);
}

}  // namespace

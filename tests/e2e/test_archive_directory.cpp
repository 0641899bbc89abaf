// The archive directory commands run as a program: delete and undelete with
// their guards and list lines, protection by @PROT, rename and tag, and what
// undelete brings back after each of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::padded;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;

namespace {

// Drives the vesk program through whole commands against a fresh unencrypted repository and one
// small source tree. The helpers create archives at fixed times; each test then changes them with
// delete, undelete, tag or rename. Results are judged by exit code and messages, by what repo-list
// reports for live and soft-deleted archives, and by the raw file names in the repository's
// archives directory. Ids matter throughout, because changing an archive's name or tags gives it a
// new id and leaves the former version behind as soft-deleted.
class ArchiveDirectoryE2E : public E2ETest {
protected:
    void SetUp() override {
        auto r = vesk({"--repo", repo(), "repo-create", "-e", "none"});
        ASSERT_EQ(r.exit_code, 0) << r;
        env.write_file("src/a.txt", "hello\n");
    }
    // Puts the repository option before the command and, unless the caller set a working
    // directory, runs in the test's own directory. The relative path "src" given to create
    // resolves only from there.
    RunResult run(std::vector<std::string> args, const RunOptions& o = {}) {
        std::vector<std::string> argv = {"--repo", repo()};
        argv.insert(argv.end(), args.begin(), args.end());
        return vesk(argv, o.cwd ? o : RunOptions(o).with_cwd(env.dir()));
    }
    // An archive of src at a fixed time (UTC: the fixture's zone).
    void create(const std::string& name, const std::string& ts) {
        auto r = run({"create", "--timestamp", ts, name, "src"});
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    // "name id tags" of every archive (or every soft-deleted one), by time.
    std::vector<std::string> listing(bool deleted = false) {
        // An archive without tags still gets the blank after its id, so expected lines for it end
        // in a space, as in "a1 <id> ".
        std::vector<std::string> args = {"repo-list", "--format", "{name} {id} {tags}{NL}"};
        if (deleted) args.push_back("--deleted");
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << r;
        std::vector<std::string> lines;
        size_t start = 0;
        // Cuts at each newline; text after the last newline would be dropped, which is fine as the
        // format ends every line with {NL}.
        for (size_t nl = r.out.find('\n'); nl != std::string::npos; nl = r.out.find('\n', start)) {
            lines.push_back(r.out.substr(start, nl - start));
            start = nl + 1;
        }
        return lines;
    }
    // The id of the one live archive of that name.
    std::string id_of(const std::string& name) {
        auto r = run({"repo-list", "--short", "-a", name});
        EXPECT_EQ(r.exit_code, 0) << r;
        // One match prints 64 id characters and a newline, so 65; no match gives 0 and two give
        // 130. The check doesn't stop the test, and substr from position 0 is valid even on empty
        // output.
        EXPECT_EQ(r.out.size(), 65u) << "not exactly one archive named " << name << ": " << r.out;
        return r.out.substr(0, 64);
    }
    // Reads the directory itself rather than asking the program, so a comparison before and after
    // also notices entries that a listing would not show. A soft-deleted archive appears here as
    // its id with ".del" appended.
    std::set<std::string> entries() {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(repo() + "/archives")) names.insert(e.path().filename().string());
        return names;
    }
    // Two names start with "a" and one with "b", so that a pattern such as sh:a* selects some but
    // not all; b1 is the newest.
    void three_archives() {
        create("a1", "2024-05-01T12:00:00");
        create("a2", "2024-05-02T12:00:00");
        create("b1", "2024-05-03T12:00:00");
    }
};

TEST_F(ArchiveDirectoryE2E, DeletingEverythingMustBeAskedForWithAPattern) {
    three_archives();
    const auto before = entries();
    // No selection at all, or one that only dates narrowed, is refused.
    for (std::vector<std::string> args : {std::vector<std::string>{"delete"},
                                          std::vector<std::string>{"delete", "--older", "1d"},
                                          std::vector<std::string>{"delete", "--newest", "10y"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 4) << r;
        EXPECT_TRUE(contains(r.err, "Command error: Aborting: if you really want to delete all archives, please use "
                                    "-a 'sh:*' or just delete the whole repository (might be much faster)."))
            << r;
    }
    auto u = run({"undelete"});
    EXPECT_EQ(u.exit_code, 0) << "nothing soft-deleted yet: nothing selected, no guard\n" << u;
    // Covers the three refused deletes and the empty undelete together: none of them may have
    // renamed or removed an entry.
    EXPECT_EQ(entries(), before);

    // --last is a selection of its own: the guard lets it pass.
    auto last = run({"delete", "--last", "1"});
    EXPECT_EQ(last.exit_code, 0) << last;
    // Only the newest archive, b1, went, which leaves a1 and a2.
    EXPECT_EQ(listing().size(), 2u);

    auto all = run({"delete", "-a", "sh:*"});
    EXPECT_EQ(all.exit_code, 0) << all;
    EXPECT_TRUE(contains(all.err, "Done. Run \"vesk compact\" to free space.")) << all;
    EXPECT_TRUE(listing().empty());

    // The same command passed above while nothing was soft-deleted. Now it would select three
    // archives, so the guard answers with exit code 4.
    auto g = run({"undelete"});
    EXPECT_EQ(g.exit_code, 4) << g;
    EXPECT_TRUE(contains(g.err, "Aborting: if you really want to undelete all archives, please use -a 'sh:*'.")) << g;
    auto back = run({"undelete", "-a", "sh:*"});
    EXPECT_EQ(back.exit_code, 0) << back;
    EXPECT_TRUE(contains(back.err, "Done.")) << back;
    // All three return, including b1 from the earlier --last run, because undelete selects by
    // state and not by which command deleted them.
    EXPECT_EQ(listing().size(), 3u);
}

TEST_F(ArchiveDirectoryE2E, ProtectedArchivesAreNeverDeleted) {
    three_archives();
    ASSERT_EQ(run({"tag", "--add", "@PROT", "a2"}).exit_code, 0);
    // Must be read after tagging, since adding the tag gave a2 a new id.
    const std::string prot = id_of("a2");

    // However it is selected: by name, by id, by a pattern matching all.
    for (std::vector<std::string> args : {std::vector<std::string>{"delete", "a2"},
                                          std::vector<std::string>{"delete", "aid:" + prot.substr(0, 8)},
                                          std::vector<std::string>{"delete", "-a", "tags:@PROT"}}) {
        auto r = run(args);
        // Selecting only protected archives is not an error: they drop out of the selection, and
        // the command ends quietly with 0.
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(r.err, "") << "nothing to delete: no message\n" << r;
    }
    auto all = run({"delete", "-a", "sh:*"});
    EXPECT_EQ(all.exit_code, 0) << all;
    // a1 and b1 are gone while a2 keeps both its tag and its id, so the delete did not rewrite it
    // either.
    EXPECT_EQ(listing(), std::vector<std::string>{"a2 " + prot + " @PROT"});
}

TEST_F(ArchiveDirectoryE2E, DryRunListsWhatWouldBeDeletedAndChangesNothing) {
    three_archives();
    const std::string a1 = id_of("a1"), a2 = id_of("a2");
    const auto before = entries();
    auto r = run({"--info", "delete", "--dry-run", "--list", "-a", "sh:a*"});
    EXPECT_EQ(r.exit_code, 0) << r;
    // The counter runs over the selected archives, hence (2/2) although the repository holds
    // three. Matching the block as one string also proves that the lines follow each other
    // directly, oldest first.
    const std::string expected = "Would delete: " + padded("a1", 36) + " Wed, 2024-05-01 12:00:00 +0000 [" + a1 +
                                 "] (1/2)\n" + "Would delete: " + padded("a2", 36) +
                                 " Thu, 2024-05-02 12:00:00 +0000 [" + a2 + "] (2/2)\n" + "Finished dry-run.\n";
    EXPECT_TRUE(contains(r.err, expected)) << r;
    EXPECT_FALSE(contains(r.err, "Done.")) << r;
    EXPECT_EQ(entries(), before);

    auto real = run({"delete", "--list", "a1"});
    EXPECT_EQ(real.exit_code, 0) << real;
    EXPECT_TRUE(contains(real.err, "Deleted archive: " + padded("a1", 36) + " Wed, 2024-05-01 12:00:00 +0000 [" +
                                       a1 + "] (1/1)\n"))
        << real;
    auto un = run({"undelete", "--dry-run", "--list", "a1"});
    EXPECT_EQ(un.exit_code, 0) << un;
    EXPECT_TRUE(contains(un.err, "Would undelete: " + padded("a1", 36))) << un;
    // The dry run of undelete left a1 soft-deleted, under the same id as when it was live.
    EXPECT_EQ(listing(true), std::vector<std::string>{"a1 " + a1 + " "});
    auto back = run({"undelete", "--list", "a1"});
    EXPECT_TRUE(contains(back.err, "Undeleted archive: " + padded("a1", 36))) << back;
    EXPECT_TRUE(listing(true).empty());
    // Delete followed by undelete is a full round trip: the entry has its former name again and no
    // ".del" twin remains.
    EXPECT_EQ(entries(), before);
}

TEST_F(ArchiveDirectoryE2E, NameMustSelectExactlyOneArchive) {
    create("same", "2024-05-01T12:00:00");
    create("same", "2024-05-02T12:00:00");
    for (const char* cmd : {"delete", "tag", "rename"}) {
        std::vector<std::string> args = {cmd, "same"};
        // Each command gets the arguments it needs to be valid, so that the ambiguous name is the
        // only reason left to refuse it: rename takes a new name, tag a change to make.
        if (std::string_view(cmd) == "rename") args.push_back("other");
        if (std::string_view(cmd) == "tag") args.push_back("--add=x");
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 4) << cmd << "\n" << r;
        EXPECT_TRUE(contains(r.err, "['same'] needed to match precisely one archive, but matched 2.")) << r;
    }
    // Undelete looks among soft-deleted archives only, so the two live ones of this name do not
    // count and the match fails with none instead of two.
    auto r = run({"undelete", "same"});
    EXPECT_EQ(r.exit_code, 4) << "none soft-deleted\n" << r;
    EXPECT_EQ(listing().size(), 2u);
}

TEST_F(ArchiveDirectoryE2E, RenameThenUndeleteOfTheOldIdShowsBothNames) {
    create("old", "2024-05-01T12:00:00");
    const std::string old_id = id_of("old");
    auto r = run({"rename", "old", "new"});
    ASSERT_EQ(r.exit_code, 0) << r;
    const std::string new_id = id_of("new");
    // The id follows from the metadata, which includes the name, so a rename cannot keep it.
    EXPECT_NE(new_id, old_id);
    EXPECT_EQ(listing(), std::vector<std::string>{"new " + new_id + " "});

    // The version from before the rename is still there as soft-deleted; the first 12 characters
    // of its id are enough to select it.
    auto u = run({"undelete", "aid:" + old_id.substr(0, 12)});
    ASSERT_EQ(u.exit_code, 0) << u;
    auto names = run({"repo-list", "--format", "{name}{NL}", "--sort-by", "name"});
    // Sorting by name makes the order independent of the archives' times.
    EXPECT_EQ(names.out, "new\nold\n") << names;
    // Both are the same content.
    auto l1 = run({"list", "--short", "new"}), l2 = run({"list", "--short", "old"});
    EXPECT_EQ(l1.out, "src\nsrc/a.txt\n") << l1;
    EXPECT_EQ(l2.out, l1.out);
}

TEST_F(ArchiveDirectoryE2E, TagSetsAddsAndRemoves) {
    create("t", "2024-05-01T12:00:00");
    std::string id = id_of("t");
    // Each step: arguments, the tags afterwards.
    struct Step {
        std::vector<std::string> args;
        // Joined with commas in sorted order: adding b and then a gives "a,b", and "@PROT" comes
        // before the lower-case tags.
        std::string tags;
    } steps[] = {
        {{"--add", "b", "--add", "a"}, "a,b"},
        {{"--set", "c"}, "c"},
        {{"--add", "@PROT"}, "@PROT,c"},
        // --set without the special tag already there leaves everything.
        {{"--set", "foo"}, "@PROT,c"},
        {{"--set", "@PROT", "--set", "foo"}, "@PROT,foo"},
        // Empty tags are ignored.
        {{"--add", ""}, "@PROT,foo"},
        // Set, then add, then remove: here the set is refused (no @PROT).
        {{"--set", "x", "--add", "y", "--remove", "@PROT", "--remove", "foo"}, "y"},
        {{"--set", "x", "--add", "y"}, "x,y"},
        {{"--remove", "x", "--remove", "y"}, ""},
    };
    // The steps build on each other and must stay in this order. For example, the longest one
    // starts from "@PROT,foo": its set is refused, adding y gives "@PROT,foo,y", and the two
    // removals leave "y".
    for (const auto& s : steps) {
        std::vector<std::string> args = {"tag"};
        args.insert(args.end(), s.args.begin(), s.args.end());
        args.push_back("t");
        auto r = run(args);
        ASSERT_EQ(r.exit_code, 0) << r;
        const std::string new_id = id_of("t");
        // A step that changes no tags, such as adding an empty one, shows the same short id on
        // both sides of the arrow.
        EXPECT_EQ(r.out, "id: " + id.substr(0, 8) + " -> " + new_id.substr(0, 8) + ", tags: " + s.tags + ".\n")
            << r;
        EXPECT_EQ(listing(), std::vector<std::string>{"t " + new_id + " " + s.tags});
        // A changed archive leaves its old version soft-deleted, undeletable.
        if (new_id != id) {
            // Earlier steps leave soft-deleted versions too, so one matching line among several is
            // enough. The match stops after the id because the old tags differ from step to step.
            bool old_deleted = false;
            for (const auto& line : listing(true)) old_deleted |= line.starts_with("t " + id + " ");
            EXPECT_TRUE(old_deleted) << id;
        }
        id = new_id;
    }
}

TEST_F(ArchiveDirectoryE2E, TaggingBackToEarlierTagsLeavesOneEntryPerArchive) {
    create("t", "2024-05-01T12:00:00");
    const std::string first = id_of("t");
    // Tags x, none, x again: the third metadata is the first's, so is its id.
    std::vector<std::string> ids;
    for (const char* opt : {"--add", "--remove", "--add"}) {
        auto r = run({"tag", opt, "x", "t"});
        ASSERT_EQ(r.exit_code, 0) << r;
        ids.push_back(id_of("t"));
    }
    // The expected entries below hold only if the first and third ids are equal, so the test stops
    // here otherwise.
    ASSERT_EQ(ids[2], ids[0]);
    ASSERT_NE(ids[1], ids[0]);
    // The archive is live once and not also soft-deleted; the versions it
    // left behind stay soft-deleted, once each.
    std::set<std::string> want = {ids[0], first + ".del", ids[1] + ".del"};
    if (first == ids[1]) want = {ids[0], first + ".del"};
    // ids[0] was soft-deleted by the second step and became live again in the third, so its ".del"
    // entry must have gone.
    EXPECT_EQ(entries(), want);
    EXPECT_EQ(listing(), std::vector<std::string>{"t " + ids[0] + " x"});
    for (const auto& line : listing(true)) EXPECT_FALSE(contains(line, ids[0])) << line;
    // Undeleting the middle version still works and leaves two archives.
    ASSERT_EQ(run({"undelete", "aid:" + ids[1]}).exit_code, 0);
    // Two lines of 65 characters each: the tagged archive and the version just brought back.
    EXPECT_EQ(run({"repo-list", "--short"}).out.size(), 2u * 65);
}

TEST_F(ArchiveDirectoryE2E, TagGoesOnPastAnArchiveWithoutMetadata) {
    three_archives();
    const std::string lost = id_of("a2");
    // The metadata object goes; the directory entry stays.
    size_t removed = 0;
    // The metadata object is stored in a file named after the archive's id, so the id finds it at
    // any depth.
    for (const auto& e : fs::recursive_directory_iterator(repo() + "/data"))
        if (e.is_regular_file() && e.path().filename() == lost) removed += fs::remove(e.path());
    // Exactly one file must go, or the archive would not be in the state this test is about.
    ASSERT_EQ(removed, 1u);
    // Selects all three archives; the damaged one turns the result into a warning, exit code 1,
    // instead of ending the run.
    auto r = run({"tag", "--add", "x"});
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_TRUE(contains(r.err, "Archive " + lost + " has no metadata, not tagged (")) << r;
    // One line for each archive that was tagged, a1 and b1, and none for a2.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r;
    auto tagged = run({"repo-list", "--format", "{name}{NL}", "--sort-by", "name", "-a", "tags:x"});
    EXPECT_EQ(tagged.out, "a1\nb1\n") << tagged;
    // Named on its own, it is the error it always was.
    auto named = run({"tag", "--add", "y", "archive-does-not-exist"});
    // The entry without metadata answers to this placeholder name. Selected by it, the missing
    // metadata is an error with its own exit code, no longer a warning.
    EXPECT_EQ(named.exit_code, 31) << named;
    EXPECT_TRUE(contains(named.err, "Archive " + lost + " does not exist")) << named;
}

TEST_F(ArchiveDirectoryE2E, TagWithoutSelectionTagsEveryArchive) {
    three_archives();
    auto r = run({"tag", "--add", "all"});
    ASSERT_EQ(r.exit_code, 0) << r;
    auto tagged = run({"repo-list", "--short", "-a", "tags:all"});
    // Three ids of 64 characters with their newlines. Unlike delete, tag has no guard against an
    // empty selection.
    EXPECT_EQ(tagged.out.size(), 3u * 65) << tagged;
}

TEST_F(ArchiveDirectoryE2E, UnknownSpecialTagChangesNothing) {
    three_archives();
    const auto before = listing();
    // The listing would show changed tags or ids, the entries any soft-deleted version left by a
    // half-done change.
    const auto entries_before = entries();
    for (const char* opt : {"--add", "--set", "--remove"}) {
        // A good tag before the bad one, and every archive selected: still
        // nothing may change.
        auto r = run({"tag", "--add", "fine", opt, "@FOO"});
        EXPECT_EQ(r.exit_code, 2) << opt << "\n" << r;
        EXPECT_TRUE(contains(r.err, "Error: Unknown special tags given.")) << r;
        // No "id:" line was printed, so the refusal came before the first archive was touched,
        // even for the valid tag "fine".
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(entries(), entries_before);
}

}  // namespace

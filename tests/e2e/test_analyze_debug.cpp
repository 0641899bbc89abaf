// analyze and the debug commands seen from outside: the churn report of
// consecutive archives, dumps and their file modes, the byte search, reading,
// writing and deleting single objects, and the execution profile converted
// for the profiler's tools.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/profiler.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;
using vesk::testsupport::lines_of;
using vesk::testsupport::random_bytes;
using vesk::testsupport::read_file;

namespace {

// The rule of 41 signs is as long as the title above it. A report without changes consists of this
// header alone, so the tests compare the whole output with it, plus the expected lines.
const std::string analyze_header = "\nchunks added or removed by directory path\n" + std::string(41, '=') + "\n";

// Gives each test a new repository without encryption and helpers that run the program on it.
// Commands go through in_dir, so relative file names in a test resolve in the scratch directory
// unless the test sets another working directory.
class AnalyzeDebugTest : public E2ETest {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works on a repository
    // that was not created.
    void SetUp() override {
        auto r = vesk({"--repo", repo(), "repo-create", "-e", "none"});
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    RunResult in_dir(std::vector<std::string> args, const RunOptions& o = {}) {
        // The repository option goes in front of whatever the test passes. A test can therefore
        // start its arguments with another global option, such as --umask, and still have it stand
        // before the command.
        args.insert(args.begin(), {"--repo", repo()});
        RunOptions opts = o;
        if (!opts.cwd) opts.cwd = env.dir();
        return vesk(args, opts);
    }
    // ASSERT_EQ returns from this helper alone. After a failed backup the calling test goes on,
    // and its later checks may fail as a consequence.
    void backup(const std::string& name) {
        auto r = in_dir({"create", name, "src"});
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    // The hex id of the first chunk of the first item with chunks, from the
    // JSON dump of the archive.
    std::string first_chunk_id(const std::string& archive) {
        // The checks in this function are EXPECT and ADD_FAILURE because an ASSERT needs a
        // function returning void. After a failure the caller may get an empty or wrong id.
        auto r = in_dir({"debug", "dump-archive", archive, "-"});
        EXPECT_EQ(r.exit_code, 0) << r;
        vesk::Json doc = vesk::parse_json(r.out);
        for (const vesk::Json& item : *doc.find("_items")->as_array()) {
            const vesk::Json* chunks = item.find("chunks");
            // Items without content, such as directories, have no chunk list or an empty one. The
            // test for empty also protects the access to element 0 below.
            if (!chunks || chunks->as_array()->empty()) continue;
            // Ids are bytes: U+007F and their hex.
            const std::string text = std::get<std::string>((*(*chunks->as_array())[0].as_array())[0].value());
            EXPECT_EQ(text.substr(0, 1), "\x7f");
            return text.substr(1);
        }
        ADD_FAILURE() << "no item with chunks";
        return "";
    }
    // A file that cannot be examined gives 0, which fails a comparison with 0600 just as a wrong
    // mode does. The mask keeps the set-id and sticky bits, so an unexpected one of those shows up
    // too.
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
};

}  // namespace

TEST_F(AnalyzeDebugTest, AnalyzeReportsTheChurnOfConsecutiveArchives) {
    // The repository has no archives yet, so the command has nothing to compare and ends with an
    // error.
    auto too_few = in_dir({"analyze"});
    EXPECT_EQ(too_few.exit_code, 2) << too_few;
    EXPECT_TRUE(contains(too_few.err, "Error: Need at least 2 archives to analyze.")) << too_few;

    env.write_file("src/home/user/f", random_bytes(1000, 1));
    env.write_file("src/top", random_bytes(100, 2));
    backup("a1");
    backup("a2");
    // Both archives hold the same two files, so their chunks are equal and no directory gets a
    // line.
    auto same = in_dir({"analyze"});
    EXPECT_EQ(same.exit_code, 0) << same;
    EXPECT_EQ(same.out, analyze_header);

    env.write_file("src/home/user/f", random_bytes(1500, 3));
    backup("a3");
    auto changed = in_dir({"analyze", "--last", "2"});
    EXPECT_EQ(changed.exit_code, 0) << changed;
    // Removed and added chunks both count: 1000 bytes of the old content plus 1500 of the new make
    // 2500. src/top did not change, so there is no line for src itself.
    EXPECT_EQ(changed.out, analyze_header + "src/home/user: 2500\n");

    // Back to the first content, plus a new directory: a2 -> a3 and a3 -> a4
    // both count (a2 -> a4 alone would be nothing for home/user).
    env.write_file("src/home/user/f", random_bytes(1000, 1));
    env.write_file("src/new/g", random_bytes(700, 4));
    backup("a4");
    auto three = in_dir({"analyze", "--last", "3"});
    EXPECT_EQ(three.exit_code, 0) << three;
    // The steps add up: 1000 + 1500 from a2 to a3 and 1500 + 1000 from a3 to a4 make 5000. The new
    // file's 700 bytes count once, in the last step.
    EXPECT_EQ(three.out, analyze_header + "src/home/user: 5000\nsrc/new: 700\n");
    // The archive filters select, here by name.
    auto two = in_dir({"analyze", "-a", "re:a[12]"});
    // The pattern takes a1 and a2, whose contents are equal. Had the filter been ignored, the
    // changes of a3 and a4 would add lines below the header.
    EXPECT_EQ(two.out, analyze_header) << two;
}

TEST_F(AnalyzeDebugTest, DebugInfoShowsTheSystemAndTheProcessId) {
    // Called without a repository option, unlike the commands run through in_dir. The newline in
    // the second search text pins "Process ID" to the start of a line.
    auto r = vesk({"debug", "info"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.out, "Platform: ")) << r;
    EXPECT_TRUE(contains(r.out, "\nProcess ID: ('")) << r;
    EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(AnalyzeDebugTest, DumpsAreJsonAndPrivate) {
    env.write_file("src/file", "some content");
    backup("arch");
    auto to_stdout = in_dir({"debug", "dump-archive", "arch", "-"});
    ASSERT_EQ(to_stdout.exit_code, 0) << to_stdout;
    vesk::Json doc = vesk::parse_json(to_stdout.out);
    EXPECT_EQ(std::get<std::string>(doc.find("_name")->value()), "arch");
    EXPECT_EQ(std::get<std::string>(doc.find("_manifest_entry")->find("name")->value()), "arch");
    EXPECT_EQ(std::get<std::string>(doc.find("_meta")->find("name")->value()), "arch");
    // The two items are the directory src and the file in it.
    ASSERT_EQ(doc.find("_items")->as_array()->size(), 2u);
    // rfind with position 0 can match at the start alone, which makes this a prefix test. It pins
    // the order of the keys and the layout, which the parsed document above does not show.
    EXPECT_EQ(to_stdout.out.rfind("{\n    \"_name\": \"arch\",\n    \"_manifest_entry\":\n    {\n", 0), 0u)
        << to_stdout.out;

    const RunOptions umask_wide = RunOptions().with_cwd(env.dir());
    // Umask 0022 would leave an ordinary new file at 0644, so finding 0600 afterwards shows that
    // the command itself narrows the mode.
    auto to_file = in_dir({"--umask", "0022", "debug", "dump-archive", "arch", env.dir() + "/arch.json"}, umask_wide);
    ASSERT_EQ(to_file.exit_code, 0) << to_file;
    EXPECT_EQ(read_file(env.dir() + "/arch.json"), to_stdout.out);
    EXPECT_EQ(mode_of(env.dir() + "/arch.json"), 0600u);

    auto manifest = in_dir({"debug", "dump-manifest", "-"});
    ASSERT_EQ(manifest.exit_code, 0) << manifest;
    EXPECT_NE(manifest.out.back(), '\n');
    EXPECT_TRUE(vesk::parse_json(manifest.out).find("config")) << manifest;

    // Decrypted objects and item streams land in the working directory,
    // readable by the owner only.
    const std::string objs = env.dir() + "/objs";
    fs::create_directory(objs);
    // The dump runs in a new, empty directory, so each file found there comes from it and can be
    // held to the extension, the mode and the "Dumping" line.
    auto dumped = in_dir({"--umask", "0022", "debug", "dump-repo-objs"}, RunOptions().with_cwd(objs));
    ASSERT_EQ(dumped.exit_code, 0) << dumped;
    EXPECT_EQ(lines_of(dumped.out).back(), "Done.");
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(objs)) {
        ++files;
        EXPECT_EQ(e.path().extension(), ".obj");
        EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
        EXPECT_TRUE(contains(dumped.out, "Dumping " + e.path().filename().string() + "\n"));
    }
    EXPECT_GE(files, 3u);  // a chunk, an item stream, pointers and metadata
    bool found_content = false;
    // One dumped file must equal the source file byte for byte, so the dump writes an object's
    // content and not its stored form. The |= keeps a match when later files differ.
    for (const auto& e : fs::directory_iterator(objs)) found_content |= read_file(e.path()) == "some content";
    EXPECT_TRUE(found_content);

    const std::string items = env.dir() + "/items";
    fs::create_directory(items);
    auto stream = in_dir({"--umask", "0022", "debug", "dump-archive-items", "arch"}, RunOptions().with_cwd(items));
    ASSERT_EQ(stream.exit_code, 0) << stream;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(items)) {
        names.push_back(e.path().filename().string());
        EXPECT_EQ(mode_of(e.path()), 0600u);
    }
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].substr(0, 7), "000000_");
    // 7 characters for "000000_", 64 as in an id written in hex, and 6 for the ending: 77 in all.
    EXPECT_EQ(names[0].size(), 7 + 64 + 6u);
    EXPECT_EQ(stream.out, "Dumping " + names[0] + "\nDone.\n");
}

TEST_F(AnalyzeDebugTest, AnEmptyRepositoryDumpsAndSearchesNothing) {
    // Naming the type of the first element gives the braced list its element type; bare braces
    // alone would leave nothing to deduce it from.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"debug", "dump-repo-objs"}, {"debug", "search-repo-objs", "str:x"}}) {
        auto r = in_dir(args);
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_EQ(r.out, "Done.\n") << r;
    }
}

TEST_F(AnalyzeDebugTest, SearchFindsContentAndRefusesMalformedTerms) {
    env.write_file("src/file", "prefix NEEDLE middle NEEDLE end NEEDLE");
    backup("arch");
    auto r = in_dir({"debug", "search-repo-objs", "str:NEEDLE"});
    EXPECT_EQ(r.exit_code, 0) << r;
    // The term occurs three times in the file, hence #3, but the line is split at the first
    // occurrence: the text before it, the match, the text after it. These parts come first in hex
    // and then as text, joined by single spaces, so the spaces belonging to the content appear
    // doubled.
    EXPECT_TRUE(contains(r.out, " #3: " + vesk::testsupport::hex("prefix ") + " " + vesk::testsupport::hex("NEEDLE") +
                                    " " + vesk::testsupport::hex(" middle NEEDLE end NEEDLE") +
                                    " == prefix  NEEDLE  middle NEEDLE end NEEDLE\n"))
        << r;
    EXPECT_EQ(lines_of(r.out).back(), "Done.");
    auto hex = in_dir({"debug", "search-repo-objs", "hex:" + vesk::testsupport::hex("NEEDLE")});
    EXPECT_TRUE(contains(hex.out, " #3: ")) << hex;
    // One term has digits that are not hex, one has no prefix and one is empty after its prefix.
    // All three get the same message and exit code 4.
    for (const char* bad : {"hex:zz", "foo", "str:"}) {
        auto b = in_dir({"debug", "search-repo-objs", bad});
        EXPECT_EQ(b.exit_code, 4) << b;
        EXPECT_TRUE(contains(b.err, "Command error: search term needs to be hex:123abc or str:foobar style")) << b;
    }
}

TEST_F(AnalyzeDebugTest, ObjectsRoundTripThroughGetParseFormatPut) {
    const std::string content = random_bytes(5000, 7);
    env.write_file("src/file", content);
    backup("arch");
    const std::string id = first_chunk_id("arch");
    ASSERT_EQ(id.size(), 64u);
    auto hashed = in_dir({"debug", "id-hash", "src/file"});
    // Hashing the whole file gives the id of its first chunk, so the 5000 bytes form a single
    // chunk. That is why the parsed object can be compared with the complete file below.
    EXPECT_EQ(hashed.out, id + "\n") << hashed;

    auto got = in_dir({"debug", "get-obj", id, "obj"});
    ASSERT_EQ(got.exit_code, 0) << got;
    EXPECT_EQ(got.out, "object " + id + " fetched.\n");
    auto parsed = in_dir({"--umask", "0022", "debug", "parse-obj", id, "obj", "plain", "meta.json"});
    ASSERT_EQ(parsed.exit_code, 0) << parsed;
    EXPECT_EQ(read_file(env.dir() + "/plain"), content);
    EXPECT_EQ(mode_of(env.dir() + "/plain"), 0600u);
    vesk::Json meta = vesk::parse_json(read_file(env.dir() + "/meta.json"));
    EXPECT_EQ(std::get<std::string>(meta.find("type")->value()), "F");
    auto formatted = in_dir({"debug", "format-obj", "-C", "zstd,3", id, "plain", "meta.json", "obj2"});
    ASSERT_EQ(formatted.exit_code, 0) << formatted;
    // If the two files were equal, putting obj2 back would change nothing in the repository, and
    // the check after it would say nothing about a newly formatted object.
    EXPECT_NE(read_file(env.dir() + "/obj2"), read_file(env.dir() + "/obj"));
    auto put = in_dir({"debug", "put-obj", id, "obj2"});
    ASSERT_EQ(put.exit_code, 0) << put;
    EXPECT_EQ(put.out, "object " + id + " put.\n");
    // obj2 now stands in the repository under the original id, so verifying the data covers the
    // object that format-obj built.
    auto check = in_dir({"check", "--verify-data"});
    EXPECT_EQ(check.exit_code, 0) << check;
    auto again = in_dir({"debug", "parse-obj", id, "obj2", "plain2", "meta2.json"});
    EXPECT_EQ(read_file(env.dir() + "/plain2"), content) << again;
}

TEST_F(AnalyzeDebugTest, ObjectIdsAreCheckedFirst) {
    // Well formed but not in the repository: it passes the id check and fails at the lookup, with
    // exit code 2 where a malformed id gives 4.
    const std::string missing(64, 'a');
    // Among the malformed ids, 62 digits make 31 whole bytes, 63 leave half a byte, and 64 times
    // "g" has the right length but no hex digits. The cases with "xyz" also name an input file
    // that does not exist, so an error about the id shows that it is checked before the file is
    // opened.
    struct Case {
        std::vector<std::string> args;
        int code;
        // Matched as a part of the error output, so a case can leave out the details after the
        // bracket.
        std::string err;
    } cases[] = {
        {{"debug", "get-obj", std::string(62, 'a'), "out"}, 4,
         "Command error: object id " + std::string(62, 'a') +
             " is invalid [Expected 32 bytes (64 hex digits), got 31 bytes.]."},
        {{"debug", "get-obj", std::string(63, 'a'), "out"}, 4, "Command error: object id " + std::string(63, 'a') + " is invalid ["},
        {{"debug", "get-obj", std::string(64, 'g'), "out"}, 4, "is invalid ["},
        {{"debug", "get-obj", missing, "out"}, 2, "Runtime error: object " + missing + " not found."},
        {{"debug", "put-obj", "xyz", "no-such-file"}, 4, "Command error: object id xyz is invalid ["},
        {{"debug", "parse-obj", "xyz", "no-such-file", "b", "j"}, 4, "Command error: object id xyz is invalid ["},
        {{"debug", "format-obj", "xyz", "no-such-file", "j", "o"}, 4, "Command error: object id xyz is invalid ["},
    };
    for (const auto& c : cases) {
        auto r = in_dir(c.args);
        EXPECT_EQ(r.exit_code, c.code) << r;
        EXPECT_TRUE(contains(r.err, c.err)) << c.err << "\n" << r;
        // A failed get-obj must not leave an output file behind, neither for a malformed id nor
        // for an object that is not found.
        EXPECT_FALSE(fs::exists(env.dir() + "/out"));
    }
}

TEST_F(AnalyzeDebugTest, HostileObjectsAndFilesEndWithAnError) {
    env.write_file("src/file", "some content");
    backup("arch");
    // A damaged object last in the listing: the dump and the search stop
    // there with an integrity error; what was dumped before stays.
    env.write_file("garbage", random_bytes(300, 5));
    const std::string last(64, 'f');
    // put-obj stores the 300 random bytes without complaint, so the damage comes to light when a
    // later command reads the object.
    ASSERT_EQ(in_dir({"debug", "put-obj", last, "garbage"}).exit_code, 0);
    const std::string objs = env.dir() + "/objs";
    fs::create_directory(objs);
    auto dumped = in_dir({"debug", "dump-repo-objs"}, RunOptions().with_cwd(objs));
    EXPECT_EQ(dumped.exit_code, 90) << dumped;
    EXPECT_TRUE(contains(dumped.err, "Data integrity error")) << dumped;
    EXPECT_FALSE(fs::exists(objs + "/" + last + ".obj"));
    // The damaged object left no file, but the intact ones listed before it did, so the dump
    // writes as it goes and does not undo its work on an error.
    EXPECT_FALSE(fs::is_empty(objs));
    auto searched = in_dir({"debug", "search-repo-objs", "str:some"});
    EXPECT_EQ(searched.exit_code, 90) << searched;
    // The match in the intact object is printed before the damaged one is reached. The missing
    // "Done." tells a search that broke off from a complete one.
    EXPECT_TRUE(contains(searched.out, " #1: ")) << searched;
    EXPECT_FALSE(contains(searched.out, "Done.")) << searched;

    auto parsed = in_dir({"debug", "parse-obj", last, "garbage", "b", "j"});
    EXPECT_EQ(parsed.exit_code, 90) << parsed;
    EXPECT_FALSE(fs::exists(env.dir() + "/b"));
    // Cut off in the middle of an array, so it is neither valid JSON nor a map. A bad metadata
    // file is an ordinary error with exit code 2, unlike the 90 for damaged objects.
    env.write_file("meta.json", "[1, 2");
    auto formatted = in_dir({"debug", "format-obj", last, "garbage", "meta.json", "o"});
    EXPECT_EQ(formatted.exit_code, 2) << formatted;
    EXPECT_TRUE(contains(formatted.err, "meta.json: not an object metadata map")) << formatted;
    EXPECT_FALSE(fs::exists(env.dir() + "/o"));
}

TEST_F(AnalyzeDebugTest, DeletedChunkIsStoredAgainByTheNextBackup) {
    const std::string content = random_bytes(3000, 9);
    env.write_file("src/file", content);
    backup("arch");
    const std::string id = first_chunk_id("arch");
    const std::string missing(64, 'b');
    // A present, an absent and a malformed id in one call: each gets its own line, the command
    // carries on after the bad ones, and the exit code stays 0.
    auto r = in_dir({"debug", "delete-obj", id, missing, "nothex"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, "object " + id + " deleted.\nobject " + missing + " not found.\nobject id nothex is invalid.\nDone.\n");
    // The same file again: its chunk must be stored anew, not taken for
    // present from a cached index or the files cache.
    backup("arch2");
    // Extracting into a separate directory keeps the result apart from the original src/file,
    // which would otherwise satisfy the comparison by itself.
    fs::create_directory(env.dir() + "/out");
    auto x = in_dir({"extract", "arch2"}, RunOptions().with_cwd(env.dir() + "/out"));
    EXPECT_EQ(x.exit_code, 0) << x;
    EXPECT_EQ(read_file(env.dir() + "/out/src/file"), content);
}

TEST_F(AnalyzeDebugTest, ProfileOfACreateConvertsForTheProfilerTools) {
    // 64 << 20 is 67108864 bytes (64 MiB). The backup has to run long enough for the profiler to
    // take samples, since the checks below need several different functions in the profile.
    env.write_file("src/big", random_bytes(64 << 20, 11));
    auto created = in_dir({"--debug-profile", "prof", "create", "arch", "src"});
    ASSERT_EQ(created.exit_code, 0) << created;
    const std::string bytes = read_file(env.dir() + "/prof");
    const vesk::ProfileData profile = vesk::ProfileData::unpack(bytes, "prof");
    EXPECT_EQ(profile.handler, "do_create");
    EXPECT_GT(profile.samples, 0u);

    auto converted = in_dir({"debug", "convert-profile", "prof", "prof.callgrind"});
    ASSERT_EQ(converted.exit_code, 0) << converted;
    // The random input file serves as something that is not a profile. It must be refused by name,
    // and no output file may appear.
    auto not_profile = in_dir({"debug", "convert-profile", "src/big", "x"});
    EXPECT_EQ(not_profile.exit_code, 2) << not_profile;
    EXPECT_TRUE(contains(not_profile.err, "src/big is not a Vesk profile")) << not_profile;
    EXPECT_FALSE(fs::exists(env.dir() + "/x"));

    // What follows needs an external tool. The checks above have already run by then, and skipping
    // does not hide a failure they recorded.
    if (std::system("command -v callgrind_annotate >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "callgrind_annotate (valgrind) is not installed";
    const std::string out = env.dir() + "/annotated";
    // The full threshold keeps functions of small cost in the listing, which the counts below rely
    // on. Error output goes into the same file, so it can be shown when the tool fails.
    const std::string cmd = "callgrind_annotate --inclusive=yes --threshold=100 '" + env.dir() +
                            "/prof.callgrind' > '" + out + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(out);
    const std::string text = read_file(out);
    EXPECT_TRUE(contains(text, "vesk::archiver::do_create(")) << text;
    size_t function_lines = 0;
    for (const auto& line : lines_of(text))
        if (contains(line, "???:")) ++function_lines;
    EXPECT_GE(function_lines, 5u) << text;
    // Code without symbols counts per object (the program's own functions of
    // internal linkage, the libraries' internals): never merged into one
    // function shown under one object.
    size_t unknown_lines = 0;
    for (const auto& line : lines_of(text)) {
        const size_t at = line.find("???:[unknown] [");
        if (at == std::string::npos) continue;
        const size_t name_end = line.find(']', at + 15);
        const size_t path_end = line.rfind(']');
        const size_t path_start = line.rfind('/', path_end);
        ASSERT_NE(name_end, std::string::npos) << line;
        ASSERT_NE(path_start, std::string::npos) << line;
        EXPECT_EQ(line.substr(at + 15, name_end - at - 15), line.substr(path_start + 1, path_end - path_start - 1))
            << line;
        ++unknown_lines;
    }
    // At least two such lines are needed: a single one could also come from merging the unknown
    // code of all objects.
    EXPECT_GE(unknown_lines, 2u) << text;
}

TEST_F(AnalyzeDebugTest, AFileNamedOnTheCommandLineThatCannotBeUsedIsAnErrorNotAFault) {
    env.write_file("src/file", random_bytes(3000, 3));
    backup("arch");
    const std::string id = first_chunk_id("arch");
    // The parse-obj case with a bad output path needs a good object file, so that the output is
    // what fails.
    ASSERT_EQ(in_dir({"debug", "get-obj", id, "obj"}).exit_code, 0);
    // The first four cases name an input file that does not exist, the other four an output file
    // in a directory that does not exist. The ids and the archive are real, so the error must come
    // from the file.
    const std::vector<std::vector<std::string>> cases = {
        {"debug", "convert-profile", "missing.prof", "out.callgrind"},
        {"debug", "id-hash", "missing"},
        {"debug", "put-obj", id, "missing"},
        {"debug", "parse-obj", id, "missing", "out.bin", "out.json"},
        {"debug", "get-obj", id, "nodir/out.obj"},
        {"debug", "parse-obj", id, "obj", "nodir/out.bin", "out.json"},
        {"debug", "dump-archive", "arch", "nodir/arch.json"},
        {"debug", "dump-manifest", "nodir/manifest.json"},
    };
    for (const auto& args : cases) {
        auto r = in_dir(args);
        EXPECT_EQ(r.exit_code, 2) << r;
        EXPECT_TRUE(contains(r.err, "No such file or directory")) << r;
        EXPECT_FALSE(contains(r.err, "Local Exception")) << r;
        EXPECT_FALSE(contains(r.err, "Traceback")) << r;
    }
}

TEST_F(AnalyzeDebugTest, OutputFilesTakeTheUsualModeAndPlaintextStaysPrivate) {
    env.write_file("src/file", random_bytes(3000, 3));
    backup("arch");
    const std::string id = first_chunk_id("arch");
    ASSERT_EQ(in_dir({"debug", "get-obj", id, "obj"}).exit_code, 0);
    ASSERT_EQ(in_dir({"debug", "parse-obj", id, "obj", "plain", "meta.json"}).exit_code, 0);
    // The order of the cases matters: convert-profile reads the out.prof that the case before it
    // has just written. The inputs obj, plain and meta.json come from the two commands above and
    // are not among the outputs removed before each run.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> outputs;
        bool is_private;
    } cases[] = {
        {{"debug", "get-obj", id, "out.obj"}, {"out.obj"}, false},
        {{"debug", "format-obj", id, "plain", "meta.json", "out.fmt"}, {"out.fmt"}, false},
        {{"--debug-profile", "out.prof", "repo-info"}, {"out.prof"}, false},
        {{"debug", "convert-profile", "out.prof", "out.callgrind"}, {"out.callgrind"}, false},
        {{"debug", "parse-obj", id, "obj", "out.bin", "out.json"}, {"out.bin", "out.json"}, true},
    };
    for (const char* umask : {"0022", "0027"}) {
        // The text is read as octal, so 0022 gives 0666 & ~0022 = 0644, and 0027 gives 0640.
        const mode_t expected = 0666 & ~static_cast<mode_t>(std::stoi(umask, nullptr, 8));
        for (const auto& c : cases) {
            std::vector<std::string> args = {"--umask", umask};
            args.insert(args.end(), c.args.begin(), c.args.end());
            // New files: an existing file keeps its mode.
            for (const auto& o : c.outputs) fs::remove(env.dir() + "/" + o);
            auto r = in_dir(args);
            ASSERT_EQ(r.exit_code, 0) << r;
            // Files with decoded content must be 0600 under both masks, while the others follow
            // the mask. Two different masks tell that apart from a fixed 0644.
            for (const auto& o : c.outputs)
                EXPECT_EQ(mode_of(env.dir() + "/" + o), c.is_private ? 0600u : expected) << umask << " " << o;
        }
    }
}

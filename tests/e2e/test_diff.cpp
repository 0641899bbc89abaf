// diff seen from outside: two archives of small trees made in the test, the
// text and JSON lines of each change kind, the formats, --sort-by, PATHs,
// archives cut with other chunker parameters, and a damaged repository.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"
#include "vesk/helpers/json.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;
using vesk::testsupport::lines_of;

namespace {

// path -> the rest of the line, for lines "<text> <path>" whose path is the
// last blank-separated word.
std::map<std::string, std::string> by_path(const std::string& text) {
    std::map<std::string, std::string> out;
    for (const auto& line : lines_of(text)) {
        size_t blank = line.rfind(' ');
        if (blank == std::string::npos) {
            out[line] = "";
            continue;
        }
        out[line.substr(blank + 1)] = line.substr(0, blank);
    }
    return out;
}

std::string pad(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

std::string rjust(std::string s, size_t width) {
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

std::string added(const std::string& size) { return "added: " + rjust(size, 20); }
std::string removed(const std::string& size) { return "removed: " + rjust(size, 18); }

std::string sha256_hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    for (unsigned char b : digest) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

// A fixed modification time, so that only the changes a case makes show.
constexpr time_t FIXED_MTIME = 1600000000;

class DiffE2E : public E2ETest {
protected:
    void SetUp() override {
        auto r = vesk({"repo-create", "-e", "none"}, opts());
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    RunOptions opts() const {
        return RunOptions().with_cwd(env.dir()).with_env("VESK_REPO", repo()).with_env("TZ", "UTC");
    }
    fs::path data() const { return fs::path(env.dir()) / "data"; }
    void write(const std::string& rel, const std::string& content, time_t mtime = FIXED_MTIME) {
        fs::path p = data() / rel;
        fs::create_directories(p.parent_path());
        {
            std::ofstream f(p, std::ios::binary | std::ios::trunc);
            f << content;
        }
        set_mtime(rel, mtime);
    }
    void set_mtime(const std::string& rel, time_t mtime) {
        struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (data() / rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << rel;
    }
    // An archive of data/ (its contents at the top level), without ctimes,
    // which the test cannot set.
    void archive(const std::string& name, std::vector<std::string> extra = {}) {
        set_mtime(".", FIXED_MTIME);
        std::vector<std::string> args{"create", "--noctime"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(name);
        args.push_back(".");
        auto r = vesk(args, opts().with_cwd(data().string()));
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    RunResult diff(std::vector<std::string> args, RunOptions o) {
        args.insert(args.begin(), "diff");
        return vesk(args, o);
    }
    RunResult diff(std::vector<std::string> args) { return diff(std::move(args), opts()); }
};

// Two trees with one change of each kind.
class DiffKindsE2E : public DiffE2E {
protected:
    void SetUp() override {
        DiffE2E::SetUp();
        if (HasFatalFailure()) return;
        write("grown", std::string(1000, 'a'));
        write("gone", std::string(1500, 'g'));
        write("moded", "m");
        fs::permissions(data() / "moded", fs::perms(0644));
        write("touched", "t");
        write("same", "s");
        write("filedir", "was a file");
        fs::permissions(data() / "filedir", fs::perms(0644));
        fs::create_directory(data() / "olddir");
        set_mtime("olddir", FIXED_MTIME);
        fs::create_symlink("one", data() / "link");
        set_mtime("link", FIXED_MTIME);
        archive("a1");

        write("grown", std::string(4100, 'b'));
        fs::remove(data() / "gone");
        write("new", std::string(2000, 'n'));
        fs::permissions(data() / "moded", fs::perms::owner_all);
        write("touched", "t", FIXED_MTIME + 3600);
        fs::remove(data() / "filedir");
        fs::create_directory(data() / "filedir");
        fs::permissions(data() / "filedir", fs::perms(0755));
        set_mtime("filedir", FIXED_MTIME);
        fs::remove(data() / "olddir");
        fs::remove(data() / "link");
        fs::create_symlink("two", data() / "link");
        set_mtime("link", FIXED_MTIME);
        ASSERT_EQ(mkfifo((data() / "pipe").c_str(), 0600), 0);
        set_mtime("pipe", FIXED_MTIME);
        archive("a2");
    }
};

TEST_F(DiffKindsE2E, EachChangeKindAsTextLine) {
    auto r = diff({"a1", "a2"});
    ASSERT_EQ(r.exit_code, 0) << r;
    const std::map<std::string, std::string> expected = {
        {"grown", "modified:  +4.1 kB  -1.0 kB"},
        {"gone", removed("1.50 kB")},
        {"new", added("2.00 kB")},
        {"moded", "[-rw-r--r-- -> -rwx------]"},
        {"touched", "[mtime: Sun, 2020-09-13 12:26:40 +0000 -> Sun, 2020-09-13 13:26:40 +0000]"},
        // a file become a directory: its content went, the directory came,
        // and its mode and type changed
        {"filedir", removed("10 B") + " [-rw-r--r-- -> drwxr-xr-x] [- -> d] " + pad("added directory", 27)},
        {"olddir", pad("removed directory", 27)},
        {"link", pad("changed link", 27)},
        {"pipe", pad("added fifo", 27)},
    };
    EXPECT_EQ(by_path(r.out), expected) << r.out;
}

TEST_F(DiffKindsE2E, ContentOnlyAndEmptyFormats) {
    const std::map<std::string, std::string> expected = {
        {"grown", "modified:  +4.1 kB  -1.0 kB"},
        {"gone", removed("1.50 kB")},
        {"new", added("2.00 kB")},
        {"filedir", removed("10 B") + pad("added directory", 27)},
        {"olddir", pad("removed directory", 27)},
        {"link", pad("changed link", 27)},
        {"pipe", pad("added fifo", 27)},
    };
    // --content-only ignores the mode and mtime changes.
    auto r = diff({"--content-only", "a1", "a2"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(by_path(r.out), expected) << r.out;
    // An empty --format and an empty VESK_DIFF_FORMAT give the content-only
    // format, but the metadata changes still count: their paths have lines
    // without a change text.
    auto with_metadata = expected;
    with_metadata["moded"] = "";
    with_metadata["touched"] = "";
    for (const auto& [args, o] : std::vector<std::pair<std::vector<std::string>, RunOptions>>{
             {{"--format", "", "a1", "a2"}, opts()},
             {{"a1", "a2"}, opts().with_env("VESK_DIFF_FORMAT", "")},
         }) {
        r = diff(args, o);
        ASSERT_EQ(r.exit_code, 0) << r;
        EXPECT_EQ(by_path(r.out), with_metadata) << r.out;
    }
    // A set variable is the format; --format wins over it.
    r = diff({"a1", "a2", "grown"}, opts().with_env("VESK_DIFF_FORMAT", "<{path}>{NL}"));
    EXPECT_EQ(r.out, "<grown>\n") << r;
    r = diff({"--format", "{path}{NL}", "a1", "a2", "grown"}, opts().with_env("VESK_DIFF_FORMAT", "<{path}>{NL}"));
    EXPECT_EQ(r.out, "grown\n") << r;
}

TEST_F(DiffKindsE2E, JsonLines) {
    auto r = diff({"--json-lines", "a1", "a2"});
    ASSERT_EQ(r.exit_code, 0) << r;
    std::map<std::string, vesk::Json> got;
    for (const auto& line : lines_of(r.out)) {
        vesk::Json j = vesk::parse_json(line);
        got[*j.at("path").as_string()] = j.at("changes");
    }
    EXPECT_EQ(got["grown"], vesk::parse_json(R"([{"added": 4100, "removed": 1000, "type": "modified"}])"));
    EXPECT_EQ(got["gone"], vesk::parse_json(R"([{"size": 1500, "type": "removed"}])"));
    EXPECT_EQ(got["new"], vesk::parse_json(R"([{"size": 2000, "type": "added"}])"));
    EXPECT_EQ(got["moded"].at(0).at("new_mode"), "-rwx------");
    EXPECT_EQ(got["touched"].at(0).at("type"), "mtime");
    EXPECT_EQ(got["touched"].at(0).at("new_mtime"), "2020-09-13T13:26:40.000000+00:00");
    EXPECT_EQ(got["olddir"], vesk::parse_json(R"([{"type": "removed directory"}])"));
    EXPECT_EQ(got["link"], vesk::parse_json(R"([{"type": "changed link"}])"));
    EXPECT_EQ(got["pipe"], vesk::parse_json(R"([{"type": "added fifo"}])"));
    EXPECT_EQ(got.count("same"), 0u);

    // With --content-only a path whose changes all drop out still has its
    // line, with an empty list.
    r = diff({"--json-lines", "--content-only", "a1", "a2", "touched", "grown"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, "{\"changes\": [{\"added\": 4100, \"removed\": 1000, \"type\": \"modified\"}], \"path\": \"grown\"}\n")
        << r;
}

TEST_F(DiffKindsE2E, JsonLinesAreWhatPythonWrites) {
    if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    auto r = diff({"--json-lines", "a1", "a2"});
    ASSERT_EQ(r.exit_code, 0) << r;
    const std::string file = env.write_file("lines.json", r.out);
    const std::string check =
        "python3 -c 'import json,sys\n"
        "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
        "    line = line.rstrip(\"\\n\")\n"
        "    assert json.dumps(json.loads(line), sort_keys=True) == line, line\n' " +
        file;
    EXPECT_EQ(std::system(check.c_str()), 0) << r.out;
}

TEST_F(DiffKindsE2E, SortBy) {
    auto r = diff({"--content-only", "--format", "{path}{NL}", "--sort-by", ">size_added,path", "a1", "a2"});
    ASSERT_EQ(r.exit_code, 0) << r;
    // largest additions first (grown 4100, new 2000), then ties by path
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"grown", "new", "filedir", "gone", "link", "olddir", "pipe"}))
        << r.out;
    // "size,," is "size": the size in ARCHIVE2, ascending (removed ones 0),
    // equal sizes in the order the comparison gave them.
    r = diff({"--content-only", "--format", "{path}{NL}", "--sort-by", "size,,", "a1", "a2", "grown", "new", "gone"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"gone", "new", "grown"})) << r.out;
    r = diff({"--content-only", "--format", "{path}{NL}", "--sort-by", "<size_removed, >path", "a1", "a2"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"pipe", "olddir", "new", "link", "filedir", "grown", "gone"}))
        << r.out;
    for (const char* bad : {",", "name", ">"}) {
        r = diff({"--sort-by", bad, "a1", "a2"});
        EXPECT_EQ(r.exit_code, 2) << bad << r;
        EXPECT_TRUE(contains(r.err, "unsupported sort field")) << r;
    }
}

TEST_F(DiffKindsE2E, PathsArchivesAndFormatErrors) {
    // A PATH that matches nothing: 101, after the output of the others.
    auto r = diff({"--content-only", "a1", "a2", "grown", "nothing/here"});
    EXPECT_EQ(r.exit_code, 101) << r;
    EXPECT_EQ(r.out, "modified:  +4.1 kB  -1.0 kB grown\n") << r;
    EXPECT_TRUE(contains(r.err, "Include pattern 'nothing/here' never matched.")) << r;
    // Exclusions apply.
    r = diff({"--content-only", "--format", "{path}{NL}", "-e", "g*", "-e", "[lnop]*", "a1", "a2"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, "filedir\n") << r;

    // Archive names that match several archives or none: 4.
    archive("a2");
    r = diff({"a1", "a2"});
    EXPECT_EQ(r.exit_code, 4) << r;
    r = diff({"a1", "missing"});
    EXPECT_EQ(r.exit_code, 4) << r;

    // A format naming an unknown key fails before any output.
    r = diff({"--format", "{path} {size}{NL}", "a1", "a1"});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(r.out, "");
}

TEST_F(DiffE2E, ChunksMovedAroundAreNoContentChange) {
    const std::string a(4096, 'a'), b(4096, 'b');
    write("f", a + b);
    write("g", a);
    archive("one", {"--chunker-params", "fixed,4096"});
    write("f", b + a);
    write("g", a + a);
    archive("two", {"--chunker-params", "fixed,4096"});
    // f holds the same chunks in another order: no content change to show
    // (its line carries no change). g holds a second copy of its chunk:
    // 4096 bytes more.
    for (const char* content_only : {"--content-only", "--format={change} {path}{NL}"}) {
        auto r = diff({content_only, "one", "two"});
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_EQ(by_path(r.out), (std::map<std::string, std::string>{{"f", ""}, {"g", "modified:  +4.1 kB      0 B"}}))
            << r;
        EXPECT_FALSE(contains(r.err, "diff will be slow")) << r;
    }
    auto r = diff({"--json-lines", "one", "two", "f"});
    EXPECT_EQ(r.out, "{\"changes\": [], \"path\": \"f\"}\n") << r;
}

TEST_F(DiffE2E, OtherChunkerParamsCompareBytes) {
    write("same", std::string(20000, 's'));
    write("changed", std::string(10000, 'x'));
    write("resized", std::string(10000, 'r'));
    archive("one", {"--chunker-params", "fixed,4096"});
    write("changed", std::string(5000, 'x') + "y" + std::string(4999, 'x'));
    write("resized", std::string(10001, 'r'));
    archive("two", {"--chunker-params", "fixed,1024"});
    auto r = diff({"one", "two"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err,
                         "--chunker-params might be different between archives, diff will be slow.\n"
                         "If you know for certain that they are the same, pass --same-chunker-params to override "
                         "this check."))
        << r;
    auto got = by_path(r.out);
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"changed", "modified:  (can't get size)"},
                                                       {"resized", "modified:  (can't get size)"}}))
        << r.out;
    r = diff({"--json-lines", "one", "two", "changed"});
    EXPECT_EQ(r.out, "{\"changes\": [{\"type\": \"modified\"}], \"path\": \"changed\"}\n") << r;

    // Told they are the same, diff compares chunk ids and warns not.
    r = diff({"--same-chunker-params", "one", "two", "same"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_FALSE(contains(r.err, "diff will be slow")) << r;
    EXPECT_TRUE(contains(r.out, "modified: ")) << "other cuts, other ids\n" << r;
}

TEST_F(DiffE2E, MissingChunkWhileComparingBytesIsAnErrorLineAndExit1) {
    const std::string content = "the only chunk of this file will be lost\n";
    write("f", content);
    archive("one", {"--chunker-params", "fixed,4096"});
    write("f", std::string(content.size(), 'z'));
    archive("two", {"--chunker-params", "fixed,1024"});
    const std::string name = sha256_hex(content);
    bool removed = false;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(repo()) / "data"))
        if (e.path().filename() == name) removed = fs::remove(e.path());
    ASSERT_TRUE(removed);
    auto r = diff({"one", "two"});
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_TRUE(contains(r.err, "repository object " + name + " missing")) << r;
    // Read as zeros, the lost content still differs from the new one.
    EXPECT_EQ(r.out, "modified:  (can't get size) f\n") << r;

    // Comparing chunk ids reads no content at all: the lost chunk goes
    // unnoticed.
    r = diff({"--same-chunker-params", "one", "two"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(r.out, "modified:    +41 B    -41 B f\n") << r;
}

TEST_F(DiffE2E, NumericIds) {
    write("f", "x");
    archive("one");
    archive("two");
    // The same archive twice: nothing differs, whichever way owners compare.
    for (bool numeric : {false, true}) {
        std::vector<std::string> args{"one", "two"};
        if (numeric) args.insert(args.begin(), "--numeric-ids");
        auto r = diff(args);
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_EQ(r.out, "") << r;
    }
}

}  // namespace

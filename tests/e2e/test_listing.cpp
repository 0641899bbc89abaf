// The listing commands run as a program: list with its formats, and the
// exact outputs of repo-list, info and repo-info on a small fixed repository.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "vesk/helpers/json.h"
#include "vesk/platform/base.h"
#include "vesk/platform/posix.h"

namespace fs = std::filesystem;
using vesk::Json;
using vesk::parse_json;
using vesk::test::E2ETest;
using vesk::test::padded;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;

namespace {

// Replaces every @NAME@ of the golden text by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
    // The closing @ belongs to the mark, so @HOST@ does not match inside @HOST10@ and the order of
    // the names does not matter.
    for (const auto& [name, value] : values) {
        const std::string mark = "@" + name + "@";
        // The search goes on behind the inserted value, so a value that contains its own mark is
        // not expanded again and the loop ends.
        for (size_t pos = text.find(mark); pos != std::string::npos; pos = text.find(mark, pos + value.size()))
            text.replace(pos, mark.size(), value);
    }
    return text;
}

// Replaces what a run cannot fix, the text between `before` and the next
// `after` made only of `allowed` characters, by a mark, so that the rest
// compares exactly; returns how often it did.
size_t mask(std::string& text, const std::string& before, const std::string& after, const std::string& allowed,
            const std::string& mark) {
    size_t n = 0;
    // Going on one character further also steps over the places that the checks below leave
    // unchanged.
    for (size_t pos = text.find(before); pos != std::string::npos; pos = text.find(before, pos + 1)) {
        const size_t start = pos + before.size();
        const size_t end = text.find(after, start);
        // Without an end, or with nothing in between, there is no value to mask and the place is
        // not counted.
        if (end == std::string::npos || end == start) continue;
        // A disallowed character before the end means that the output has an unexpected form; it
        // stays as it is, so the comparison shows it. With digits allowed, `"inode": 123,` becomes
        // `"inode": @INODE@,`, while `"inode": x1,` is left alone.
        if (text.find_first_not_of(allowed, start) < end) continue;
        text.replace(start, end - start, "@" + mark + "@");
        ++n;
    }
    // Callers compare this with the number of values they expect, so a missing field does not go
    // unnoticed.
    return n;
}

const std::string DIGITS = "0123456789";
// The characters of a time such as 2024-05-01T12:00:00.000000. DIGITS has to be defined above it,
// because both are initialized in the order they stand in.
const std::string ISO_TIME = DIGITS + "-T:.+";

// Records split at a separator (the last one ends the output), sorted: the
// order of directory entries in an archive is the file system's.
std::vector<std::string> records(const std::string& out, char sep = '\n') {
    std::vector<std::string> r;
    std::string cur;
    for (char c : out) {
        if (c == sep) {
            r.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // Marks a last record that was not closed, so that it cannot equal an expected one: "a\nb"
    // gives "a" and "b<no separator>".
    if (!cur.empty()) r.push_back(cur + "<no separator>");
    // Sorted by bytes, so expected lists have to be written in that order too: '-' before 'd'
    // before 'l', and "src" before "src/a.txt".
    std::sort(r.begin(), r.end());
    return r;
}

// Gives the access time and the modification time the same value. AT_SYMLINK_NOFOLLOW makes it
// change the link itself and not the file it points to.
void set_mtime(const std::string& path, int64_t seconds) {
    struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

constexpr int64_t MAY_1_NOON = 1714564800;  // 2024-05-01T12:00:00Z

// Each test gets an unencrypted repository and a source tree whose modes and times are fixed, so
// that whole output lines can be compared. What depends on the machine, such as user, group and
// host, is read once in SetUp and put into the expected text.
class ListingE2E : public E2ETest {
protected:
    void SetUp() override {
        auto r = vesk({"--repo", repo(), "repo-create", "-e", "none"});
        ASSERT_EQ(r.exit_code, 0) << r;
        // A small tree with fixed modes and times.
        env.write_file("src/a.txt", "hello\n");
        env.write_file("src/sub/b", "world\n");
        // The byte 0xff cannot occur in UTF-8, so this name tests what the listings do with one
        // they cannot decode: text shows "n?".
        env.write_file("src/n\xff", "x");
        fs::create_symlink("a.txt", src("link"));
        ::chmod(src().c_str(), 0755);
        ::chmod(src("sub").c_str(), 0755);
        // Set explicitly because the umask of whoever runs the tests would otherwise decide the
        // modes.
        for (const char* f : {"a.txt", "sub/b", "n\xff"}) ::chmod(src(f).c_str(), 0644);
        // Comes after all entries exist, since creating an entry in a folder updates the
        // modification time of the folder.
        for (const char* p : {"a.txt", "sub/b", "n\xff", "link", "sub", ""}) set_mtime(src(p), MAY_1_NOON);

        // The names have to come from the running user and group, since the files in the tree
        // belong to them; both need an entry in the system databases.
        user = getpwuid(getuid())->pw_name;
        group = getgrgid(getgid())->gr_name;
        // Asked through the program's own platform functions, so the expected text follows the
        // same rules as what the archives record.
        host = vesk::platform::hostname();
        osuser = vesk::platform::getosusername();
    }
    // An empty name gives the folder itself, without a slash at the end.
    std::string src(const std::string& rel = "") const { return env.dir() + "/src" + (rel.empty() ? "" : "/" + rel); }
    RunResult run(std::vector<std::string> args, const RunOptions& o = {}) {
        std::vector<std::string> argv = {"--repo", repo()};
        argv.insert(argv.end(), args.begin(), args.end());
        return vesk(argv, o);
    }
    // Takes the arguments after the command name, so options such as --timestamp, the archive name
    // and the paths are passed as on a command line.
    void create(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"create"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run(argv);
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    // Read from the repository itself and not from program output, so the commands that print the
    // id are checked against an independent value.
    std::string repo_id() const {
        std::ifstream f(repo() + "/config/id");
        std::string id;
        f >> id;
        return id;
    }
    // The archive ids by name.
    std::map<std::string, std::string> archive_ids() {
        auto r = run({"repo-list", "--json"});
        EXPECT_EQ(r.exit_code, 0) << r;
        const Json doc = parse_json(r.out);
        std::map<std::string, std::string> ids;
        // The ids differ from run to run, so the tests have to look them up. With two archives of
        // the same name the later one would win.
        for (const Json& a : *doc.at("archives").as_array()) ids[*a.at("name").as_string()] = *a.at("id").as_string();
        return ids;
    }

    std::string user, group, host, osuser;
};

TEST_F(ListingE2E, ListFormats) {
    create({"--timestamp", "2024-05-01T12:00:00", "arch", "src"});
    // The default format pads user and group to at least six columns, so the expected lines need
    // the padded names.
    const std::string u6 = padded(user, 6), g6 = padded(group, 6);
    const std::string when = "Wed, 2024-05-01 12:00:00 +0000";
    // Lines are compared after sorting. An error case expects none, so nothing may reach standard
    // output before the error. As an example of a format, {isomtime:>40} puts 8 blanks before the
    // 32 characters of the time.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exit_code;
        std::vector<std::string> lines;  // sorted
        char sep = '\n';
    } cases[] = {
        {{"list", "arch"},
         {},
         0,
         {"-rw-r--r-- " + u6 + " " + g6 + "        1 " + when + " src/n?",
          "-rw-r--r-- " + u6 + " " + g6 + "        6 " + when + " src/a.txt",
          "-rw-r--r-- " + u6 + " " + g6 + "        6 " + when + " src/sub/b",
          "drwxr-xr-x " + u6 + " " + g6 + "        0 " + when + " src",
          "drwxr-xr-x " + u6 + " " + g6 + "        0 " + when + " src/sub",
          "lrwxrwxrwx " + u6 + " " + g6 + "        0 " + when + " src/link -> a.txt"}},
        {{"list", "--format", "{path}{NUL}", "arch"},
         {},
         0,
         {"src", "src/a.txt", "src/link", "src/n?", "src/sub", "src/sub/b"},
         '\0'},
        // --format wins over --short, --short over the environment.
        {{"list", "--short", "--format", "{path}{NUL}", "arch"},
         {},
         0,
         {"src", "src/a.txt", "src/link", "src/n?", "src/sub", "src/sub/b"},
         '\0'},
        {{"list", "--short", "arch", "src/sub"}, {{"VESK_LIST_FORMAT", "{mode}{NL}"}}, 0, {"src/sub", "src/sub/b"}},
        {{"list", "arch", "src/sub"}, {{"VESK_LIST_FORMAT", "{type}{NL}"}}, 0, {"-", "d"}},
        {{"list", "--format", "{mtime:%Y}/{path}{NL}", "arch", "src/sub"}, {}, 0, {"2024/src/sub", "2024/src/sub/b"}},
        {{"list", "--format", "{isomtime:>40}|{NL}", "arch", "src/a.txt"},
         {},
         0,
         {"        2024-05-01T12:00:00.000000+00:00|"}},
        {{"list", "--json-lines", "--format", "{sha256}", "arch", "src/sub"},
         {},
         0,
         {"{\"flags\": 0, \"gid\": " + std::to_string(getgid()) + ", \"group\": \"" + group +
              "\", \"hlid\": \"\", \"inode\": @INODE@, \"mode\": \"-rw-r--r--\", \"path\": \"src/sub/b\", "
              "\"sha256\": \"e258d248fda94c63753607f7c4494ee0fcbe92f1a76bfdac795c9d84101eb317\", \"target\": \"\", "
              "\"type\": \"-\", \"uid\": " +
              std::to_string(getuid()) + ", \"user\": \"" + user + "\"}",
          "{\"flags\": 0, \"gid\": " + std::to_string(getgid()) + ", \"group\": \"" + group +
              "\", \"hlid\": \"\", \"inode\": @INODE@, \"mode\": \"drwxr-xr-x\", \"path\": \"src/sub\", "
              "\"sha256\": \"\", \"target\": \"\", \"type\": \"d\", \"uid\": " +
              std::to_string(getuid()) + ", \"user\": \"" + user + "\"}"}},
        // The exact name of an undecodable one is in the JSON form.
        {{"list", "--json-lines", "--format", "{size}", "arch", "re:src/n"},
         {},
         0,
         {"{\"flags\": 0, \"gid\": " + std::to_string(getgid()) + ", \"group\": \"" + group +
          "\", \"hlid\": \"\", \"inode\": @INODE@, \"mode\": \"-rw-r--r--\", \"path\": \"src/n?\", "
          "\"path_b64\": \"c3JjL27/\", \"size\": 1, \"target\": \"\", \"type\": \"-\", \"uid\": " +
          std::to_string(getuid()) + ", \"user\": \"" + user + "\"}"}},
        {{"list", "--depth", "0", "--short", "arch"}, {}, 0, {"src"}},
        {{"list", "--depth", "1", "--short", "arch"}, {}, 0, {"src", "src/a.txt", "src/link", "src/n?", "src/sub"}},
        // PATHs that match nothing are no warning here.
        {{"list", "--short", "arch", "nothing/here"}, {}, 0, {}},
        {{"list", "--format", "{foo}", "arch"}, {}, 2, {}},
        {{"list", "--format", "{path", "arch"}, {}, 2, {}},
        {{"list", "other"}, {}, 4, {}},
    };
    // For --json-lines the keys of the format are added to a fixed set: {sha256} shows up as an
    // extra member, empty for a folder. --depth counts from the top, so 0 leaves "src" alone and 1
    // adds its direct entries.
    for (const auto& c : cases) {
        std::string what;
        // Collects the arguments for the failure message, since the table gives the cases no
        // names.
        for (const auto& a : c.args) what += a + " ";
        RunOptions o;
        for (const auto& [k, v] : c.env) o.with_env(k, v);
        auto r = run(c.args, o);
        EXPECT_EQ(r.exit_code, c.exit_code) << what << r;
        std::string out = r.out;
        // Inode numbers are up to the file system. Output in the other forms has no such field and
        // passes through unchanged.
        mask(out, "\"inode\": ", ",", DIGITS, "INODE");
        EXPECT_EQ(records(out, c.sep), c.lines) << what << r;
        // A successful listing must be silent on standard error, also for a path that matches
        // nothing; the failing cases do write there.
        if (c.exit_code == 0) {
            EXPECT_EQ(r.err, "") << what;
        }
    }
    // The table checks exit code and standard output, so the wording of the error gets a run of
    // its own.
    auto bad = run({"list", "--format", "{foo}", "arch"});
    EXPECT_TRUE(contains(bad.err, "unknown key 'foo'")) << bad;
}

TEST_F(ListingE2E, ArchivedControlCharactersAreEscapedInText) {
    // An escape sequence and a newline in a file name: printed raw, they could act on the terminal
    // or break one record into two.
    env.write_file("src/evil\x1b]0;owned\x07\n", "x");
    create({"arch", "src"});
    auto r = run({"list", "--short", "arch", "re:evil"});
    EXPECT_EQ(r.out, "src/evil\\x1b]0;owned\\x07\\n\n") << r;
    auto j = run({"list", "--json-lines", "arch", "re:evil"});
    // JSON uses its own escapes, so a parser gets the exact name back.
    EXPECT_TRUE(contains(j.out, "\"path\": \"src/evil\\u001b]0;owned\\u0007\\n\"")) << j;
}

// Adds two archives of the same tree, one day apart, and collects the values for the marks in the
// expected texts. The texts can then be written out nearly as a user sees them.
class RepositoryGoldens : public ListingE2E {
protected:
    void SetUp() override {
        // Has to come first: it makes the repository and the source tree, and reads the names used
        // in values.
        ListingE2E::SetUp();
        create({"--timestamp", "2024-05-01T12:00:00", "--comment", "first one", "first", "src"});
        // No comment is given here, so the expected texts also show what an empty one looks like.
        create({"--timestamp", "2024-05-02T12:00:00", "second", "src"});
        ids = archive_ids();
        ASSERT_EQ(ids.size(), 2u);
        // HOST and HOST10 are the same name, plain and padded to ten columns; the padded form is
        // for the table of repo-list.
        values = {{"ID1", ids["first"]},
                  {"ID2", ids["second"]},
                  {"HOST", host},
                  {"USER", osuser},
                  {"HOST10", padded(host, 10)},
                  {"USER10", padded(osuser, 10)},
                  {"BIN", vesk::test::VeskEnv::binary()},
                  {"REPO", repo()},
                  {"DIR", env.dir()},
                  {"HOME", env.home()},
                  {"REPOID", repo_id()}};
    }
    // Two archives' parts in listing order (by time, the default sort key).
    static std::string in_order(const std::string& first, const std::string& second, const std::string& between = "") {
        return first + between + second;
    }
    std::map<std::string, std::string> ids;
    std::map<std::string, std::string> values;
};

TEST_F(RepositoryGoldens, RepoList) {
    auto r = run({"repo-list"});
    ASSERT_EQ(r.exit_code, 0) << r;
    // {id:.8}  {time}  {archive:<15}  {tags:<10}  {username:<10}  {hostname:<10}  {comment:.40}{NL}
    const std::string no_tags(10, ' ');
    // The archive column is 15 wide with two blanks behind it, so "first" is followed by 12
    // blanks. An archive without tags fills its column with ten.
    const std::string line1 = ids["first"].substr(0, 8) + "  Wed, 2024-05-01 12:00:00 +0000  first            " +
                              no_tags + "  @USER10@  @HOST10@  first one\n";
    // With an empty comment the line ends in the two blanks that separate the columns.
    const std::string line2 = ids["second"].substr(0, 8) + "  Thu, 2024-05-02 12:00:00 +0000  second           " +
                              no_tags + "  @USER10@  @HOST10@  \n";
    EXPECT_EQ(r.out, fill(in_order(line1, line2), values));

    auto s = run({"repo-list", "--short"});
    EXPECT_EQ(s.out, fill(in_order("@ID1@\n", "@ID2@\n"), values)) << s;

    // Soft-deleted archives are listed only with --deleted.
    fs::rename(repo() + "/archives/" + ids["first"], repo() + "/archives/" + ids["first"] + ".del");
    // The plain list must skip the renamed entry, although the archive itself is unchanged.
    EXPECT_EQ(run({"repo-list", "--short"}).out, ids["second"] + "\n");
    auto d = run({"repo-list", "--deleted", "--format", "{name} {comment}{NL}"});
    // Name and comment can still be read, so the renamed entry keeps its full archive data.
    EXPECT_EQ(d.out, "first first one\n") << d;
}

TEST_F(RepositoryGoldens, RepoListJson) {
    auto r = run({"repo-list", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r;
    std::string out = r.out;
    // Just the last modification time depends on the run; the archive times were given on the
    // command line and are compared exactly. The count of 1 shows that no other field was masked.
    ASSERT_EQ(mask(out, "\"last_modified\": \"", "+00:00\"", ISO_TIME, "LASTMOD"), 1u) << r.out;
    // "archive" and "name" hold the same text, and so do "start" and "time".
    const std::string first = R"(        {
            "archive": "first",
            "comment": "first one",
            "hostname": "@HOST@",
            "id": "@ID1@",
            "name": "first",
            "start": "2024-05-01T12:00:00.000000+00:00",
            "tags": "",
            "time": "2024-05-01T12:00:00.000000+00:00",
            "username": "@USER@"
        })";
    const std::string second = R"(        {
            "archive": "second",
            "comment": "",
            "hostname": "@HOST@",
            "id": "@ID2@",
            "name": "second",
            "start": "2024-05-02T12:00:00.000000+00:00",
            "tags": "",
            "time": "2024-05-02T12:00:00.000000+00:00",
            "username": "@USER@"
        })";
    const std::string golden = "{\n    \"archives\": [\n" + in_order(first, second, ",\n") + R"(
    ],
    "encryption": {
        "mode": "none"
    },
    "repository": {
        "id": "@REPOID@",
        "last_modified": "@LASTMOD@+00:00",
        "location": "@REPO@"
    }
}
)";
    // One comparison of the whole document also catches added keys, another key order and changed
    // indentation.
    EXPECT_EQ(out, fill(golden, values));

    // The short form adds none of the computed keys.
    auto s = run({"repo-list", "--json", "--short"});
    // Kept as a value, because the parsed document is a temporary that is gone after this line.
    const Json archives = parse_json(s.out).at("archives");
    ASSERT_EQ(archives.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& member : *archives.at(0).as_object()) keys.push_back(member.first);
    std::sort(keys.begin(), keys.end());
    // Compared with the full form, comment, hostname, tags and username are missing.
    EXPECT_EQ(keys, (std::vector<std::string>{"archive", "id", "name", "start", "time"}));
}

TEST_F(RepositoryGoldens, Info) {
    // Without a name, info reports all archives, in the same order as repo-list.
    auto r = run({"info"});
    ASSERT_EQ(r.exit_code, 0) << r;
    std::string out = r.out;
    // The end (a few milliseconds after the given start), the duration and
    // the size of the metadata vary from run to run.
    EXPECT_EQ(mask(out, "Time (end): Wed, 2024-05-01 12:00:", " +0000", DIGITS, "END"), 1u);
    EXPECT_EQ(mask(out, "Time (end): Thu, 2024-05-02 12:00:", " +0000", DIGITS, "END"), 1u);
    EXPECT_EQ(mask(out, "Duration: ", " seconds", DIGITS + ".", "DURATION"), 2u);
    // The allowed characters cover sizes in B and kB. A size in a larger unit would not be masked
    // and the count would be wrong, which fits the few bytes archived here.
    EXPECT_EQ(mask(out, "Original size: ", "\n", DIGITS + ". kB", "SIZE"), 2u);
    // The command line is shown as one would type it, with the comment in quotes because it holds
    // a blank. The 3 files are a.txt, b and the undecodable name; the link and the folders do not
    // count.
    const std::string first = R"(Archive name: first
Archive fingerprint: @ID1@
Comment: first one
Hostname: @HOST@
Username: @USER@
Tags: 
Time (start): Wed, 2024-05-01 12:00:00 +0000
Time (end): Wed, 2024-05-01 12:00:@END@ +0000
Duration: @DURATION@ seconds
Command line: @BIN@ --repo @REPO@ create --timestamp 2024-05-01T12:00:00 --comment 'first one' first src
Working Directory: @DIR@
Number of files: 3
Original size: @SIZE@
)";
    // An empty comment and empty tags still get their line.
    const std::string second = R"(Archive name: second
Archive fingerprint: @ID2@
Comment: 
Hostname: @HOST@
Username: @USER@
Tags: 
Time (start): Thu, 2024-05-02 12:00:00 +0000
Time (end): Thu, 2024-05-02 12:00:@END@ +0000
Duration: @DURATION@ seconds
Command line: @BIN@ --repo @REPO@ create --timestamp 2024-05-02T12:00:00 second src
Working Directory: @DIR@
Number of files: 3
Original size: @SIZE@
)";
    // One empty line between the two blocks, none after the last.
    EXPECT_EQ(out, fill(in_order(first, second, "\n"), values));

    // One archive by name, in JSON.
    auto j = run({"info", "--json", "first"});
    ASSERT_EQ(j.exit_code, 0) << j;
    const Json doc = parse_json(j.out);
    // The name limits the report to one archive, although two exist.
    ASSERT_EQ(doc.at("archives").size(), 1u);
    const Json& a = doc.at("archives").at(0);
    EXPECT_EQ(a.at("name"), "first");
    EXPECT_EQ(a.at("id"), ids["first"]);
    EXPECT_EQ(a.at("start"), "2024-05-01T12:00:00.000000+00:00");
    EXPECT_EQ(a.at("comment"), "first one");
    EXPECT_EQ(a.at("stats").at("nfiles"), 3);
    EXPECT_EQ(a.at("chunker_params").at(0), "buzhash");
    // Each repository has a cache folder of its own, named after its id.
    EXPECT_EQ(doc.at("cache").at("path"), env.home() + "/.cache/vesk/" + repo_id());
    EXPECT_EQ(doc.at("encryption").at("mode"), "none");
}

TEST_F(RepositoryGoldens, RepoInfo) {
    auto r = run({"repo-info"});
    ASSERT_EQ(r.exit_code, 0) << r;
    // The expected text ends with an empty line, which is part of the output.
    EXPECT_EQ(r.out, fill(R"(Repository ID: @REPOID@
Location: @REPO@
Repository version: 3
Encrypted: No
Security directory: @HOME@/.local/share/vesk/security/@REPOID@
Cache: @HOME@/.cache/vesk/@REPOID@

)",
                          values));

    auto j = run({"repo-info", "--json"});
    ASSERT_EQ(j.exit_code, 0) << j;
    std::string out = j.out;
    // The end text keeps the UTC offset outside the mask, so it is still compared.
    ASSERT_EQ(mask(out, "\"last_modified\": \"", "+00:00\"", ISO_TIME, "LASTMOD"), 1u) << j.out;
    EXPECT_EQ(out, fill(R"({
    "cache": {
        "path": "@HOME@/.cache/vesk/@REPOID@"
    },
    "encryption": {
        "mode": "none"
    },
    "repository": {
        "id": "@REPOID@",
        "last_modified": "@LASTMOD@+00:00",
        "location": "@REPO@"
    },
    "security_dir": "@HOME@/.local/share/vesk/security/@REPOID@"
}
)",
                        values));
}

TEST_F(E2ETest, RepoInfoOfAKeyFileRepository) {
    // A plain word as passphrase, so that the last check can search both outputs for it.
    RunOptions o = RunOptions().with_env("VESK_PASSPHRASE", "secret").with_env("VESK_TESTONLY_WEAKEN_KDF", "1");
    ASSERT_EQ(vesk({"--repo", repo(), "repo-create", "-e", "keyfile-aes-ocb"}, o).exit_code, 0);
    std::vector<std::string> keys;
    for (const auto& e : fs::directory_iterator(env.home() + "/.config/vesk/keys")) keys.push_back(e.path());
    // Creating the repository must have written one key file; its path is needed for both outputs.
    ASSERT_EQ(keys.size(), 1u);

    auto r = vesk({"--repo", repo(), "repo-info"}, o);
    ASSERT_EQ(r.exit_code, 0) << r;
    // The text starts at a line break and runs into the next label, so the lines must follow each
    // other directly with nothing in between.
    EXPECT_TRUE(contains(r.out, "\nRepository version: 3\nEncrypted: Yes (key file AES-OCB)\nKey file: " + keys[0] +
                                    "\nSecurity directory: "))
        << r;
    auto j = vesk({"--repo", repo(), "repo-info", "--json"}, o);
    const Json doc = parse_json(j.out);
    const Json& encryption = doc.at("encryption");
    // With the size fixed at 2, path and mode are all that is said about the key.
    EXPECT_EQ(encryption.size(), 2u);
    EXPECT_EQ(encryption.at("keyfile"), keys[0]);
    EXPECT_EQ(encryption.at("mode"), "keyfile-aes-ocb");
    EXPECT_FALSE(contains(r.out + j.out, "secret"));
}

TEST_F(E2ETest, RepoInfoOfAnAuthenticatedRepositoryIsNotEncrypted) {
    RunOptions o = RunOptions().with_env("VESK_PASSPHRASE", "secret").with_env("VESK_TESTONLY_WEAKEN_KDF", "1");
    ASSERT_EQ(vesk({"--repo", repo(), "repo-create", "-e", "authenticated"}, o).exit_code, 0);
    auto r = vesk({"--repo", repo(), "repo-info"}, o);
    ASSERT_EQ(r.exit_code, 0) << r;
    // This mode has a key and a passphrase, but the stored data is not encrypted. So the answer is
    // No, and the security directory follows at once without a line about a key.
    EXPECT_TRUE(contains(r.out, "\nEncrypted: No\nSecurity directory: ")) << r;
}

}  // namespace

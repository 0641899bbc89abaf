// The create handler driven in-process on a real repository in a temporary
// directory: what it stores, what it prints, and what it leaves behind.
#include "vesk/archiver/create_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/memory_repository.h"
#include "support/e2e.h"
#include "support/scratch.h"
#include "vesk/archive.h"
#include "vesk/archiver/archiver.h"
#include "vesk/crypto/key.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/manifest.h"
#include "vesk/platform/linux.h"
#include "vesk/repository.h"

namespace fs = std::filesystem;
using namespace vesk;
using namespace vesk::archiver;

namespace {

using testsupport::write_file;
using vesk::testsupport::random_bytes;

// Bytes this process read through read(2) and friends so far.
uint64_t rchar() {
    // The kernel lists one "name: value" pair per line and counts bytes served from the page cache
    // too, so rereading a file that was just written still shows up. Callers use the difference of
    // two readings; without such a line the result is 0.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Filled by CreateCmd::create. A thrown Error sets error and error_code, while warnings only raise
// ec, so a run can succeed and still have a nonzero ec.
struct RunResult {
    std::vector<std::string> lines;  // every log line, in order
    // The message of the Error that ended the run; empty when the handler returned normally.
    std::optional<std::string> error;
    int error_code = 0;
    int ec = 0;  // the exit code the warnings give
    // Lines "X path" of the file status printer.
    std::map<std::string, std::string> status;  // path -> letters in order
    std::vector<double> pauses;                   // asked of the clock between attempts
    // The whole line must match, unlike count_containing, which accepts a part of it.
    bool has_line(std::string_view text) const {
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    }
    // Counts lines, not occurrences: a line holding the text twice counts once.
    size_t count_containing(std::string_view text) const {
        size_t n = 0;
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    // The first equal line wins, and npos means there is none. Tests compare two such indexes to
    // check the order of output.
    size_t index_of(std::string_view text) const {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == text) return i;
        return std::string::npos;
    }
};

// Gives each test its own temporary directory with an empty source tree and a fresh repository
// without encryption. The repository stays open for the whole test while each helper loads the
// manifest anew, so a helper sees what earlier runs committed.
class CreateCmd : public ::testing::Test {
protected:
    // The base directory lies in the temporary directory, so the files cache and other local state
    // of a run neither touch nor depend on those of the user.
    void SetUp() override {
        src_ = dir_ + "/src";
        repo_path_ = dir_ + "/repo";
        fs::create_directories(src_);
        ::setenv("VESK_BASE_DIR", (dir_ + "/base").c_str(), 1);
        ::setenv("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes", 1);
        // Directory and files cache settings inherited from the shell are removed, leaving the
        // base directory set above to decide where local state goes.
        for (const char* v : {"VESK_CACHE_DIR", "VESK_CONFIG_DIR", "VESK_SECURITY_DIR", "VESK_DATA_DIR",
                              "VESK_KEYS_DIR", "VESK_FILES_CACHE_SUFFIX", "VESK_FILES_CACHE_TTL"})
            ::unsetenv(v);

        // Status lines arrive as log messages, so the capture has to take the info level.
        logs_.emplace("info");

        repo_ = std::make_unique<Repository>(Location(repo_path_), OpenOptions{.create = true, .exclusive = false});
        repo_->enter();
        key_ = std::shared_ptr<KeyBase>(key_creator(nullptr, "none"));
        // Each run starts by loading a manifest, so an empty one has to exist before the first.
        Manifest(key_, *repo_).write();
    }
    // The repository goes first, while the log capture is still there to take what closing it may
    // log. The exit code is global and is reset so that a warning expected here does not reach the
    // next test.
    void TearDown() override {
        repo_.reset();
        logs_.reset();
        init_ec_warnings();
    }

    // Parses a create command line, runs the handler on the open repository and gathers what it
    // logged and how it ended. Only Error is turned into a result; another kind of exception
    // passes through and fails the test.
    RunResult create(std::vector<std::string> cmdline, CreateHooks hooks = {},
                     std::optional<std::vector<std::string>> paths = std::nullopt) {
        // The run's clock stands at the real time plus clock_ahead_; its
        // pauses between attempts return at once.
        FakeClock clock(real_clock().wall_us() + static_cast<int64_t>(clock_ahead_ * 1e6), real_clock().monotonic());
        // The fake clock is in force until this function returns, so the parsing and the manifest
        // load use it as well as the handler.
        ScopedClock use_clock(clock);
        Archiver archiver;
        std::vector<std::string> argv = {"--repo", repo_path_, "create"};
        argv.insert(argv.end(), cmdline.begin(), cmdline.end());
        Args args = archiver.parse_args(argv);
        if (paths) args.set("paths", *paths);  // what the parser would refuse
        // Loaded for each run, so that a second run of the same name knows the archive the first
        // one added.
        auto manifest = Manifest::load(*repo_, {Manifest::Operation::WRITE}, key_);
        // Log lines and exit code are reset only now, after parsing and loading, so the result
        // describes the handler alone.
        logs_->clear();
        init_ec_warnings();
        RunResult r;
        try {
            create_archive(archiver, args, *repo_, *manifest, hooks);
        } catch (const Error& e) {
            r.error = e.get_message();
            r.error_code = e.exit_code();
        }
        // Read after the try block, so warnings raised before an Error are reported too.
        r.ec = get_ec();
        r.pauses = clock.sleeps();
        r.lines = logs_->lines();
        // A status line is one letter, a space and a path; asking for a slash skips other messages
        // of that shape. Letters are appended, so a file listed twice would give "AA" and fail a
        // comparison with "A".
        for (const auto& l : r.lines)
            if (l.size() > 2 && l[1] == ' ' && l.find('/') != std::string::npos) r.status[l.substr(2)] += l[0];
        return r;
    }

    std::vector<std::string> archive_names() {
        auto manifest = Manifest::load(*repo_, {Manifest::Operation::READ}, key_);
        return manifest->archives().names();
    }

    // The items of the archive `name` (the newest of that name).
    std::vector<Item> items(const std::string& name) {
        auto manifest = Manifest::load(*repo_, {Manifest::Operation::READ}, key_);
        // Names may repeat, as when a test runs the same series twice, so the entry with the
        // latest timestamp is picked and then opened by its id, which is unique.
        std::optional<ArchiveInfo> newest;
        for (const ArchiveInfo& info : manifest->archives().list())
            if (info.name == name && (!newest || newest->ts < info.ts)) newest = info;
        if (!newest) throw std::runtime_error("no archive " + name);
        Archive archive(*manifest, to_chunk_id(newest->id));
        std::vector<Item> out;
        auto stream = archive.iter_items();
        while (auto item = stream.next()) out.push_back(*item);
        return out;
    }

    // Joins the decoded chunks in their stored order. An item without a chunk list gives an empty
    // string, just as an empty file does, so tests that care about the difference look at chunks
    // itself.
    std::string content(const Item& item) {
        auto manifest = Manifest::load(*repo_, {Manifest::Operation::READ}, key_);
        std::string out;
        for (const auto& c : item.chunks.value_or(std::vector<ChunkListEntry>{})) {
            auto obj = repo_->get(c.id);
            out += manifest->repo_objs().parse(id_bytes(c.id), *obj, ROBJ_FILE_STREAM).second;
        }
        return out;
    }

    // The pointer leads into the given vector and dangles once that vector is destroyed or
    // assigned again. A null result means the path was not archived.
    const Item* find(const std::vector<Item>& items, const std::string& path) {
        for (const auto& i : items)
            if (i.path == path) return &i;
        return nullptr;
    }

    // The archived form of a path below the source tree.
    std::string rel(const std::string& name) const { return src_.substr(1) + (name.empty() ? "" : "/" + name); }
    // Status lines show this form, with the leading slash that archived paths lack.
    std::string abs(const std::string& name) const { return src_ + (name.empty() ? "" : "/" + name); }

    size_t object_count() { return repo_->list().size(); }

    // Must stay the first member: dir_ is initialised from it, and members are destroyed in
    // reverse order, so the directory outlives the repository in it.
    testsupport::TempDir tmp_{"create"};
    std::string dir_ = tmp_.path(), src_, repo_path_;
    // Moves the wall clock of later runs forward without waiting, which makes files just written
    // look old enough for the files cache. At 60, a run starts 60000000 microseconds ahead of real
    // time.
    double clock_ahead_ = 0;  // seconds
    std::unique_ptr<Repository> repo_;
    std::shared_ptr<KeyBase> key_;
    std::optional<testsupport::LogCapture> logs_;
};

// Files made by a test are younger than the 20 ms within which a change
// counts as concurrent: let that pass before reading them.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

// Archives one tree with regular, empty, sparse and hard-linked files and the special kinds,
// checks status letters, their order and the stored items, then repeats the run to show that
// unchanged files are recognised without being read.
TEST_F(CreateCmd, TreeOfEveryKindOfObjectAndAnUnchangedRerun) {
    std::map<std::string, std::string> files = {
        {"a.bin", random_bytes(1500000, 1)},
        {"dir/b.bin", random_bytes(900000, 2)},
        {"dir/sub/c.txt", "small file\n"},
        {"empty", ""},
        {"hl1", random_bytes(200000, 3)},
    };
    for (const auto& [name, data] : files) write_file(abs(name), data);
    ::link(abs("hl1").c_str(), abs("hl2").c_str());
    ::link(abs("hl1").c_str(), abs("hl3").c_str());
    {
        // Mostly a hole: 6 MB of nothing, then a tail.
        int fd = ::open(abs("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // Writing 4 bytes at offset 6000000 gives a file of 6000004 bytes whose first part reads
        // as zeros.
        ASSERT_EQ(::pwrite(fd, "tail", 4, 6000000), 4);
        ::close(fd);
    }
    ::symlink("a.bin", abs("link").c_str());
    ASSERT_EQ(::mkfifo(abs("fifo").c_str(), 0600), 0);
    // Device nodes need privileges, and extended attributes and ACLs depend on the file system.
    // Each of these records whether it worked, and the checks below are skipped where it did not.
    bool have_dev = ::mknod(abs("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    bool have_xattr = ::setxattr(abs("a.bin").c_str(), "user.origin", "test", 4, 0) == 0;
    bool have_acl = true;
    try {
        platform::AclFields acl;
        // The entry for a named user is what the plain mode cannot express, and an ACL with such
        // an entry also needs a mask.
        acl.acl_access = "user::rw-\nuser:nobody:r--:65534\ngroup::r--\nmask::r--\nother::---\n";
        platform::acl_set(abs("dir/b.bin"), acl);
    } catch (const OSError&) {
        have_acl = false;  // no ACLs on this file system
    }
    // The pause gives the next file a clearly later timestamp, so it alone is the newest and the
    // others can be trusted in the second run.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    write_file(abs("zz_newest"), "the newest file");
    settle();

    // The files cache trusts only files older than 3 s before the backup
    // started: let both runs start well after the files were made.
    clock_ahead_ = 60;
    RunResult r = create({"--list", "--sparse", "one", src_});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.ec, 0);
    EXPECT_EQ(r.status[abs("a.bin")], "A");
    EXPECT_EQ(r.status[abs("empty")], "A");
    EXPECT_EQ(r.status[abs("link")], "s");
    EXPECT_EQ(r.status[abs("fifo")], "f");
    if (have_dev) {
        EXPECT_EQ(r.status[abs("null")], "c");
    }
    // Three links: the first one read, the others reuse it.
    std::string hl = r.status[abs("hl1")] + r.status[abs("hl2")] + r.status[abs("hl3")];
    // Which of the three links is met first depends on the directory order, so the letters are
    // sorted before comparing.
    std::sort(hl.begin(), hl.end());
    EXPECT_EQ(hl, "Ahh");
    // A directory's line comes after the lines of its contents.
    EXPECT_LT(r.index_of("A " + abs("dir/sub/c.txt")), r.index_of("d " + abs("dir/sub")));
    EXPECT_LT(r.index_of("d " + abs("dir/sub")), r.index_of("d " + abs("dir")));
    // ... so the root's line is the last status line of all.
    std::string last;
    // Finding the source path at position 2 keeps only status lines for this tree and leaves other
    // messages aside.
    for (const auto& l : r.lines)
        if (l.size() > 2 && l[1] == ' ' && l.find(src_) == 2) last = l;
    EXPECT_EQ(last, "d " + src_);

    auto its = items("one");
    for (const auto& [name, data] : files) {
        const Item* item = find(its, rel(name));
        ASSERT_NE(item, nullptr) << name;
        EXPECT_TRUE(S_ISREG(*item->mode));
        EXPECT_EQ(content(*item), data) << name;
    }
    const Item* h1 = find(its, rel("hl1"));
    const Item* h2 = find(its, rel("hl2"));
    const Item* h3 = find(its, rel("hl3"));
    ASSERT_TRUE(h1 && h2 && h3);
    EXPECT_TRUE(h1->hlid.has_value());
    EXPECT_EQ(h1->hlid, h2->hlid);
    EXPECT_EQ(h1->hlid, h3->hlid);
    // Each link carries the full chunk list, not just the first, so its content can be had from
    // its own item.
    EXPECT_EQ(h2->chunks, h1->chunks);
    std::string sparse = content(*find(its, rel("sparse")));
    EXPECT_EQ(sparse, std::string(6000000, '\0') + "tail");
    EXPECT_EQ(find(its, rel("link"))->target, "a.bin");
    EXPECT_TRUE(S_ISFIFO(*find(its, rel("fifo"))->mode));
    // A fifo has no chunk list at all, which differs from the empty content of a regular file.
    EXPECT_FALSE(find(its, rel("fifo"))->chunks.has_value());
    if (have_dev) {
        EXPECT_EQ(find(its, rel("null"))->rdev, int64_t(makedev(1, 3)));
    }
    if (have_xattr) {
        EXPECT_EQ(find(its, rel("a.bin"))->xattrs->at("user.origin").as_bytes(), "test");
    }
    if (have_acl) {
        const Item* b = find(its, rel("dir/b.bin"));
        ASSERT_TRUE(b->acl_access.has_value());
        EXPECT_NE(b->acl_access->find("user:nobody:r--"), std::string::npos) << *b->acl_access;
    }
    EXPECT_FALSE(find(its, rel("a.bin"))->acl_access.has_value());  // the mode says it all
    EXPECT_TRUE(find(its, rel("dir"))->bsdflags.has_value());
    // The root's own directory item is stored too.
    ASSERT_NE(find(its, rel("")), nullptr);

    // The same archive series again: every file older than the newest one is
    // unchanged, and none of them is read.
    uint64_t before = rchar();
    RunResult again = create({"--list", "one", src_});
    uint64_t read = rchar() - before;
    ASSERT_FALSE(again.error) << *again.error;
    // The name hl1 is left out because another link may have been met first, in which case it
    // reports h instead of U.
    for (const auto& [name, data] : files)
        if (name != "hl1") {
            EXPECT_EQ(again.status[abs(name)], "U") << name;
        }
    hl = again.status[abs("hl1")] + again.status[abs("hl2")] + again.status[abs("hl3")];
    std::sort(hl.begin(), hl.end());
    EXPECT_EQ(hl, "Uhh");
    EXPECT_NE(again.status[abs("zz_newest")], "U");  // the newest file is never trusted
    // The second run still reads its cache and the repository, so the limit is not zero; the
    // 1500000 bytes of a.bin alone would already exceed it.
    EXPECT_LT(read, 1000000u) << "unchanged files were read";
    // Using a name again adds an archive to the series instead of replacing the first.
    EXPECT_EQ(archive_names().size(), 2u);
}

TEST_F(CreateCmd, DirectoriesReadAheadOfTheWalkChangeNothingItStoresOrPrints) {
    // More directories than are read ahead at once, over several levels,
    // one with more entries than are read ahead with it, directories with
    // and without extended attributes, and what the walk leaves out or does
    // not list: excluded directories (entered or not), tagged ones (with
    // their tag kept), an empty one; a first run and an unchanged one.
    std::vector<std::string> dirs = {"t"};
    // Directory i goes below directory (i - 1) / 3, giving each up to three children. Thus d4 to
    // d6 lie in d1, d13 lies in d4, and d10 and d11 lie in d3; the paths in the patterns below
    // rely on this.
    for (int i = 1; i < 200; ++i)
        dirs.push_back(dirs[static_cast<size_t>((i - 1) / 3)] + "/d" + std::to_string(i));
    // The steps of 7 and 11 vary which directories have a second file or an attribute, so
    // neighbours in the walk differ.
    for (size_t i = 0; i < dirs.size(); ++i) {
        write_file(abs(dirs[i] + "/a"), std::to_string(i));
        if (i % 7 == 0) write_file(abs(dirs[i] + "/b"), random_bytes(100 + i, i));
        if (i % 11 == 0) ::setxattr(abs(dirs[i]).c_str(), "user.n", "v", 1, 0);
    }
    for (int i = 0; i < 700; ++i) write_file(abs("wide/f" + std::to_string(i)), "");
    for (int i = 0; i < 5; ++i) write_file(abs("wide/sub" + std::to_string(i) + "/x"), "x");
    write_file(abs("t/d2/CACHEDIR.TAG"), "Signature: 8a477f597d28d172789f06886806bc55\n");
    write_file(abs("t/d3/d10/.nobackup"), "");
    fs::create_directory(abs("empty"));
    // The newest files of a run are never trusted unchanged: one written
    // well after the others, so that the kept tags are not among them (they
    // were, or not, as the clock's ticks fell).
    settle();
    write_file(abs("zz_newest"), "the newest file");
    settle();
    clock_ahead_ = 10;  // all but the newest files are old enough to be trusted unchanged

    // Order matters: the include for d13 comes before the exclude of d1 that would also cover it.
    // A minus pattern still enters the directory, which is how d13 is reached, whereas an
    // exclamation mark keeps the walk out altogether.
    auto args = [&](const std::string& name) {
        return std::vector<std::string>{"--list", "--exclude-caches", "--keep-exclude-tags", "--exclude-if-present",
                                        ".nobackup", "--pattern", "+ pp:" + abs("t/d1/d4/d13"), "--pattern",
                                        "- pp:" + abs("t/d1"), "--pattern", "! pp:" + abs("t/d3/d11"), name, src_};
    };
    // Each name forms its own series, so in the first round the "ahead" run finds no files cached
    // by "serial" and reports the same letters.
    for (const int run : {1, 2}) {
        SCOPED_TRACE(run == 1 ? "first run" : "unchanged run");
        RunResult serial;
        // The reference run is bound to one CPU and the other is not. Where the binding cannot be
        // made there is nothing to compare, so the test is skipped.
        if (!test::on_one_cpu([&] { serial = create(args("serial")); })) GTEST_SKIP() << "only one CPU usable";
        RunResult ahead = create(args("ahead"));
        ASSERT_FALSE(serial.error) << *serial.error;
        ASSERT_FALSE(ahead.error) << *ahead.error;
        EXPECT_EQ(ahead.ec, serial.ec);
        // Compares the complete log in order, not only the set of paths.
        EXPECT_EQ(ahead.lines, serial.lines);
        // What is left out is left out, and what is below an excluded
        // directory but included is there.
        for (const char* path : {"t/d1", "t/d1/d6", "t/d3/d11", "t/d2", "t/d3/d10"})
            EXPECT_EQ(serial.status[abs(path)], "-") << path;
        // Uses count because the index operator would insert an empty entry for a path that was
        // never listed.
        EXPECT_EQ(serial.status.count(abs("t/d3/d11/a")), 0u);
        EXPECT_EQ(serial.status[abs("t/d1/d6/a")], "-");
        EXPECT_EQ(serial.status[abs("t/d1/d4/d13/a")], run == 1 ? "A" : "U");
        EXPECT_EQ(serial.status[abs("t/d2/CACHEDIR.TAG")], run == 1 ? "A" : "U");
        EXPECT_EQ(serial.status.count(abs("t/d2/a")), 0u);
        // Guards against two runs that agree only because both listed almost nothing.
        EXPECT_GT(serial.status.size(), 1000u);
        // Items are compared as packed bytes in stream order, which also covers metadata that no
        // status line shows.
        std::vector<std::string> packed[2];
        for (int k = 0; k < 2; ++k)
            for (const Item& item : items(k ? "ahead" : "serial")) packed[k].push_back(item.packb());
        EXPECT_EQ(packed[1], packed[0]);
        EXPECT_GT(packed[0].size(), 750u);
    }
}

TEST_F(CreateCmd, DryRunListsButWritesNothing) {
    write_file(abs("keep.txt"), "k");
    write_file(abs("skip.tmp"), "s");
    write_file(abs("sub/x.txt"), "x");
    settle();
    // Both the objects and the archive entries are noted beforehand, as either could be written
    // without the other.
    size_t objects = object_count();
    auto store_items = repo_->store_access().list("archives");
    RunResult r = create({"--dry-run", "--list", "-e", "*.tmp", "dry", src_});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.status[abs("keep.txt")], "+");
    EXPECT_EQ(r.status[abs("sub/x.txt")], "+");
    EXPECT_EQ(r.status[abs("sub")], "+");
    EXPECT_EQ(r.status[abs("skip.tmp")], "-");
    EXPECT_EQ(object_count(), objects);
    EXPECT_EQ(repo_->store_access().list("archives").size(), store_items.size());
    EXPECT_TRUE(archive_names().empty());
    // No files cache either.
    EXPECT_FALSE(fs::exists(dir_ + "/base/.cache/vesk/" + repo_->id_str() + "/config"));
}

TEST_F(CreateCmd, SlashDotStripsTheLeadingLevels) {
    write_file(abs("a/b/c/f.txt"), "f");
    settle();
    RunResult r = create({"--list", "strip", abs("a/b/./c")});
    ASSERT_FALSE(r.error) << *r.error;
    auto its = items("strip");
    std::vector<std::string> paths;
    for (const auto& i : its) paths.push_back(*i.path);
    // Sorting makes the expected list independent of the order in which the walk stores items.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"c", "c/f.txt"}));

    // With nothing after "/./" the directory itself is not stored.
    RunResult r2 = create({"--list", "strip2", abs("a/b/./")});
    ASSERT_FALSE(r2.error) << *r2.error;
    // The letter x marks a directory that was walked but not stored, unlike the minus of an
    // excluded one.
    EXPECT_EQ(r2.status[abs("a/b")], "x");
    paths.clear();
    for (const auto& i : items("strip2")) paths.push_back(*i.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"c", "c/f.txt"}));
}

TEST_F(CreateCmd, CacheDirTagExcludesTheDirectoryOrKeepsOnlyTheTag) {
    // A cache directory is recognised by the signature at the start of its tag file, so the
    // content matters here, while the empty .nobackup below counts by its mere presence.
    std::string tag = "Signature: 8a477f597d28d172789f06886806bc55\n# a cache\n";
    write_file(abs("cache/CACHEDIR.TAG"), tag);
    write_file(abs("cache/data.bin"), "cached");
    write_file(abs("marked/.nobackup"), "");
    write_file(abs("marked/inside"), "i");
    write_file(abs("normal/file"), "n");
    settle();

    RunResult r = create({"--list", "--exclude-caches", "--exclude-if-present", ".nobackup", "t1", src_});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.status[abs("cache")], "-");
    EXPECT_EQ(r.status[abs("marked")], "-");
    auto its = items("t1");
    EXPECT_EQ(find(its, rel("cache")), nullptr);
    EXPECT_EQ(find(its, rel("cache/data.bin")), nullptr);
    EXPECT_EQ(find(its, rel("marked/inside")), nullptr);
    EXPECT_NE(find(its, rel("normal/file")), nullptr);

    // This run names no .nobackup marker and keeps tags, so the cache directory is stored holding
    // nothing but its tag file.
    RunResult k = create({"--list", "--exclude-caches", "--keep-exclude-tags", "t2", src_});
    ASSERT_FALSE(k.error) << *k.error;
    its = items("t2");
    EXPECT_NE(find(its, rel("cache")), nullptr);
    ASSERT_NE(find(its, rel("cache/CACHEDIR.TAG")), nullptr);
    EXPECT_EQ(content(*find(its, rel("cache/CACHEDIR.TAG"))), tag);
    EXPECT_EQ(find(its, rel("cache/data.bin")), nullptr);
}

TEST_F(CreateCmd, ContentFromCommand) {
    // The doubled backslashes leave \n for the shell's printf to turn into line breaks. Everything
    // after the double dash is the command, not a list of paths.
    RunResult ok = create({"--list", "--stdin-name", "dump/out.sql", "--content-from-command", "cmd", "--", "sh",
                           "-c", "printf 'line one\\nline two\\n'"});
    ASSERT_FALSE(ok.error) << *ok.error;
    EXPECT_TRUE(ok.has_line("i dump/out.sql"));
    auto its = items("cmd");
    ASSERT_EQ(its.size(), 1u);
    EXPECT_EQ(*its[0].path, "dump/out.sql");
    // There is no file to take a mode from, so the item gets a regular file's type with
    // permissions 0660.
    EXPECT_EQ(*its[0].mode, int64_t(S_IFREG | 0660));
    EXPECT_EQ(content(its[0]), "line one\nline two\n");

    // The command writes output before it fails, so content has already been read when the exit
    // status becomes known.
    RunResult failed = create({"--content-from-command", "bad", "--", "sh", "-c", "echo partial; exit 1"});
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(*failed.error, "Command error: Command 'sh' exited with status 1");
    EXPECT_EQ(failed.error_code, 4);

    RunResult missing = create({"--content-from-command", "missing", "--", "/nonexistent/program"});
    ASSERT_TRUE(missing.error);
    // Only the start is compared, since the rest of the message depends on the system's error
    // text.
    EXPECT_EQ(missing.error->rfind("Command error: Failed to execute command: ", 0), 0u) << *missing.error;
    EXPECT_EQ(missing.error_code, 4);

    // Neither failed run may leave an archive, not even one with the partial output.
    EXPECT_EQ(archive_names(), std::vector<std::string>{"cmd"});
}

TEST_F(CreateCmd, PathsFromCommandWithNulSeparator) {
    write_file(abs("one"), "1");
    write_file(abs("dir/two"), "2");
    settle();
    // The script prints both paths, each ended by a NUL byte. The quotes protect the paths from
    // the shell.
    std::string script = "printf '%s\\0%s\\0' '" + abs("one") + "' '" + abs("dir") + "'";
    // The delimiter is passed as the two characters backslash and zero, since an argument cannot
    // contain a real NUL; the command interprets them.
    RunResult r = create({"--list", "--paths-delimiter", "\\0", "--paths-from-command", "listed", "--", "sh", "-c",
                          script});
    ASSERT_FALSE(r.error) << *r.error;
    auto its = items("listed");
    ASSERT_EQ(its.size(), 2u);
    EXPECT_NE(find(its, rel("one")), nullptr);
    EXPECT_NE(find(its, rel("dir")), nullptr);  // stored, not entered
    EXPECT_EQ(find(its, rel("dir/two")), nullptr);
}

TEST_F(CreateCmd, AFileChangingOnEveryReadIsRetriedNineTimesThenStoredWithC) {
    write_file(abs("busy"), "v0");
    settle();
    CreateHooks hooks;
    // Appending after each read changes the file before it is checked again, so no attempt ever
    // sees it stable.
    hooks.after_content_read = [](const std::string& path, int) { std::ofstream(path, std::ios::app) << "+"; };
    RunResult r = create({"--list", "busy", abs("busy")}, hooks);
    ASSERT_FALSE(r.error) << *r.error;
    // Nine pauses growing by sqrt(10), none after the last attempt.
    const std::vector<double>& pauses = r.pauses;
    ASSERT_EQ(pauses.size(), 9u);
    // The pauses run from 0.001 s over about 0.00316 s up to 10 s for the ninth, nearly 15 s in
    // all, which the fake clock only records. Dividing by 2.0 keeps the half steps that integer
    // division would lose.
    for (size_t i = 0; i < pauses.size(); ++i) EXPECT_NEAR(pauses[i], 0.001 * std::pow(10.0, i / 2.0), 1e-9);
    EXPECT_EQ(r.count_containing("slept "), 9u);
    EXPECT_TRUE(r.has_line(abs("busy") +
                           ": file changed while we read it!: backup error, slept 0.001s, next: retry: 1 of 9..."));
    EXPECT_EQ(r.count_containing("next: retry: 9 of 9..."), 1u);
    EXPECT_TRUE(r.has_line("C " + abs("busy")));
    // A file that kept changing is a warning with its own exit code; the run itself ends without
    // an error.
    EXPECT_EQ(r.ec, 100);
    auto its = items("busy");
    ASSERT_EQ(its.size(), 1u);  // stored as read
}

TEST_F(CreateCmd, EmptyAndRepeatedPaths) {
    write_file(abs("f"), "f");
    settle();
    // The parser refuses an empty PATH; the walk still copes with one.
    RunResult r = create({"--list", "rep", src_}, {}, std::vector<std::string>{src_, "", src_});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(r.has_line("An empty string was given as PATH, ignoring."));
    EXPECT_EQ(r.ec, 1);
    EXPECT_EQ(r.status[abs("f")], "A");  // once
    // One item is the source directory and the other the file, so the repeated path added nothing.
    EXPECT_EQ(items("rep").size(), 2u);
}

TEST_F(CreateCmd, OneFileSystemStoresMountPointsWithoutEnteringThem) {
    struct stat dev {}, pts {};
    // The test needs /dev/pts to be a separate file system, seen by its different device number,
    // with a known entry inside to look for.
    if (::stat("/dev", &dev) != 0 || ::stat("/dev/pts", &pts) != 0 || dev.st_dev == pts.st_dev ||
        !fs::exists("/dev/pts/ptmx"))
        GTEST_SKIP() << "no mount point below /dev here";
    RunResult r = create({"--dry-run", "--list", "-x", "dev", "/dev"});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(r.has_line("+ /dev/pts"));
    EXPECT_FALSE(r.has_line("+ /dev/pts/ptmx"));
    // The same walk without -x does list the entry, which shows that the option kept it out above.
    RunResult all = create({"--dry-run", "--list", "dev", "/dev"});
    EXPECT_TRUE(all.has_line("+ /dev/pts/ptmx"));
}

TEST_F(CreateCmd, StatsCommentAndTimestampReachTheArchive) {
    write_file(abs("f"), random_bytes(5000, 9));
    settle();
    // The explicit offset in the timestamp makes the expected time independent of the machine's
    // time zone.
    RunResult r = create({"--stats", "--comment", "nightly", "--timestamp", "2020-02-03T04:05:06+00:00", "meta", src_});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(r.has_line("Archive name: meta"));
    EXPECT_EQ(r.count_containing("Number of files: 1"), 1u);
    EXPECT_EQ(r.count_containing("Added files: 1"), 1u);
    auto manifest = Manifest::load(*repo_, {Manifest::Operation::READ}, key_);
    Archive archive(*manifest, std::string("meta"));
    EXPECT_EQ(archive.comment(), "nightly");
    EXPECT_EQ(archive.ts().isoformat(false, false), "2020-02-03T04:05:06");
    // Only the regular file counts, not the directory that holds it.
    EXPECT_EQ(archive.metadata().nfiles, 1);
    EXPECT_GE(archive.metadata().size, 5000);  // the content and the item stream
}

TEST_F(CreateCmd, TheRepositorySecretIsNeverShown) {
    write_file(abs("f"), "f");
    settle();
    // The location imitates an s3 repository while the storage is in memory, so no server is
    // contacted. The handler receives this repository directly, and the path on the command line
    // below only satisfies the parser.
    testsupport::InMemoryRepository mem("s3:key:topsecret@https://host:9000/b/d",
                                        testsupport::InMemoryRepository::Start::Fresh);
    mem.create();
    mem.open(false, 0);
    Manifest(key_, mem).write();

    for (bool dry_run : {true, false}) {
        Archiver archiver;
        std::vector<std::string> argv = {"--repo", repo_path_, "create", "--json", "s3arch", src_};
        // Position 3 is just after the create word, where the command's own options begin.
        if (dry_run) argv.insert(argv.begin() + 3, "--dry-run");
        Args args = archiver.parse_args(argv);
        auto manifest = Manifest::load(mem, {Manifest::Operation::WRITE}, key_);
        logs_->clear();
        // Standard output (the JSON result) goes to a file meanwhile.
        std::string json;
        {
            testsupport::CapturedFd out(1);
            create_archive(archiver, args, mem, *manifest);
            // Buffered output has to reach the descriptor while it is still redirected, before the
            // text is read back.
            stdout_wrapper().flush();
            json = out.text();
        }

        // Proves that the location was printed at all; otherwise a silent run would pass the
        // search for the secret.
        bool info_line = false;
        for (const auto& l : logs_->lines()) {
            EXPECT_EQ(l.find("topsecret"), std::string::npos) << l;
            if (l == "Creating archive at \"s3:key:REDACTED@https://host:9000/b/d\"") info_line = true;
        }
        EXPECT_TRUE(info_line);
        EXPECT_EQ(json.find("topsecret"), std::string::npos) << json;
        if (!dry_run) {
            // The JSON shows the canonical form, which leaves out the secret entirely instead of
            // masking it as the log line does.
            EXPECT_NE(json.find("\"location\": \"s3://key@host9000/b/d\""), std::string::npos) << json;
        }
    }
}

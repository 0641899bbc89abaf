// The create command run as a program: its output formats, its exit codes,
// and what an interrupted or failed run leaves in the repository.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"
#include "vesk/helpers/json.h"

namespace fs = std::filesystem;
using vesk::Json;
using vesk::parse_json;
using vesk::test::E2ETest;
using vesk::test::on_one_cpu;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;
using vesk::testsupport::random_bytes;
using vesk::testsupport::read_file;

namespace {

size_t count_of(const std::string& hay, std::string_view needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
}

size_t entries(const std::string& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class CreateE2E : public E2ETest {
protected:
    void SetUp() override {
        auto r = vesk({"--repo", repo(), "repo-create", "-e", "none"});
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    // Files just written are younger than the 20 ms within which a change
    // counts as concurrent with reading.
    static void settle() { ::usleep(50000); }
    std::string src(const std::string& rel = "") const { return env.dir() + "/src" + (rel.empty() ? "" : "/" + rel); }
    size_t archives() const { return entries(repo() + "/archives"); }
    size_t stored_objects() const {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(repo() + "/data", ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            n += it->is_regular_file();
        return n;
    }
    RunResult create(std::vector<std::string> args, const RunOptions& o = {}) {
        std::vector<std::string> argv = {"--repo", repo(), "create"};
        argv.insert(argv.end(), args.begin(), args.end());
        return vesk(argv, o);
    }
};

}  // namespace

TEST_F(CreateE2E, JsonFileStatusLinesKeepTheirKeyOrderAndCarryUndecodableNames) {
    env.write_file("src/plain.txt", "p");
    env.write_file("src/n\xff", "x");
    settle();
    auto r = create({"--log-json", "--list", "arch", "src"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "{\"type\": \"file_status\", \"status\": \"A\", \"path\": \"src/plain.txt\"}\n")) << r;
    EXPECT_TRUE(contains(r.err, "{\"type\": \"file_status\", \"status\": \"A\", \"path\": \"src/n?\", "
                                "\"path_b64\": \"c3JjL27/\"}\n"))
        << r;
    EXPECT_TRUE(contains(r.err, "{\"type\": \"file_status\", \"status\": \"d\", \"path\": \"src\"}\n")) << r;
    EXPECT_EQ(archives(), 1u);
}

TEST_F(CreateE2E, ListedNamesReachTheTerminalEscaped) {
    env.write_file("src/t\x1b]0;title\x07", "x");
    env.write_file("src/tab\tname", "y");
    settle();
    auto r = create({"--list", "arch", "src"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "A src/t\\x1b]0;title\\x07\n")) << r;
    EXPECT_TRUE(contains(r.err, "A src/tab\\tname\n")) << r;
    EXPECT_FALSE(contains(r.err, "\x1b")) << r;
    // JSON lines carry the exact names.
    auto j = create({"--log-json", "--list", "arch2", "src"});
    ASSERT_EQ(j.exit_code, 0) << j;
    EXPECT_TRUE(contains(j.err, "\"path\": \"src/t\\u001b]0;title\\u0007\"")) << j;
}

TEST_F(CreateE2E, ACacheThatCannotBeWrittenAfterTheArchiveWasSavedIsAWarning) {
    const std::string cache = env.dir() + "/cache";
    RunOptions o;
    o.with_env("VESK_CACHE_DIR", cache);
    ASSERT_EQ(create({"first", "--content-from-command", "--", "echo", "one"}, o).exit_code, 0);
    // While the archive is made, the cache's place becomes a plain file: the
    // cache can no longer be written, as on a full or failing disk.
    auto r = create({"second", "--content-from-command", "--", "sh", "-c",
                     "rm -rf \"$VESK_CACHE_DIR\" && echo not a directory > \"$VESK_CACHE_DIR\" && echo two"},
                    o);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_TRUE(contains(r.err, "The cache could not be written: ")) << r;
    EXPECT_EQ(archives(), 2u);
    fs::remove(cache);
    auto x = vesk({"--repo", repo(), "extract", "--stdout", "second"}, o);
    EXPECT_EQ(x.exit_code, 0) << x;
    EXPECT_EQ(x.out, "two\n");
}

TEST_F(CreateE2E, JsonResultAndStandardInput) {
    auto r = create({"--json", "--stdin-name", "data/in.bin", "piped", "-"},
                    RunOptions().with_input(random_bytes(100000, 1)));
    ASSERT_EQ(r.exit_code, 0) << r;
    Json j = parse_json(r.out);
    EXPECT_EQ(j.at("archive").at("name"), "piped");
    EXPECT_EQ(j.at("archive").at("stats").at("nfiles"), 1);
    const int64_t* original_size = j.at("archive").at("stats").at("original_size").as_int();
    ASSERT_TRUE(original_size);
    EXPECT_GE(*original_size, 100000);
    EXPECT_EQ(j.at("repository").at("location"), repo());
    EXPECT_EQ(j.at("encryption").at("mode"), "none");
    EXPECT_TRUE(j.at("cache").at("path").as_string());

    // An owner that does not exist fails the command before anything is saved.
    auto bad = create({"--stdin-user", "no-such-user-vesk", "bad", "-"}, RunOptions().with_input("x"));
    EXPECT_EQ(bad.exit_code, 2) << bad;
    EXPECT_TRUE(contains(bad.err, "Error: no such user: no-such-user-vesk")) << bad;
    EXPECT_EQ(archives(), 1u);
}

TEST_F(CreateE2E, AFailingInputCommandExits4AndLeavesNoArchive) {
    auto r = create({"--content-from-command", "cmd", "--", "sh", "-c", "echo some output; exit 1"});
    EXPECT_EQ(r.exit_code, 4) << r;
    EXPECT_TRUE(contains(r.err, "Command error: Command 'sh' exited with status 1")) << r;
    EXPECT_EQ(archives(), 0u);

    auto ok = create({"--content-from-command", "cmd", "--", "sh", "-c", "echo fine"});
    EXPECT_EQ(ok.exit_code, 0) << ok;
    EXPECT_EQ(archives(), 1u);
}

TEST_F(CreateE2E, DryRunListsAndStoresNothing) {
    env.write_file("src/a", "a");
    env.write_file("src/b.tmp", "b");
    settle();
    size_t data_before = stored_objects();
    auto r = create({"--dry-run", "--list", "-e", "*.tmp", "dry", "src"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "+ src/a\n")) << r;
    EXPECT_TRUE(contains(r.err, "- src/b.tmp\n")) << r;
    EXPECT_TRUE(contains(r.err, "+ src\n")) << r;
    EXPECT_EQ(stored_objects(), data_before);
    EXPECT_EQ(archives(), 0u);
}

TEST_F(CreateE2E, OneCtrlCFailsBeforeSavingAndTheNextRunWorks) {
    env.write_file("src/big", random_bytes(2000000, 2));
    settle();
    auto first = create({"--stats", "first", "src"});
    ASSERT_EQ(first.exit_code, 0) << first;
    std::vector<std::string> pieces_before;
    for (const auto& e : fs::directory_iterator(repo() + "/cache")) pieces_before.push_back(e.path().filename());

    std::string fifo = env.dir() + "/gate";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto p = env.start({"--repo", repo(), "create", "interrupted", "--content-from-command", "--", "sh", "-c",
                        "echo started >&2; cat " + fifo});
    ASSERT_TRUE(p->wait_for_output("started")) << p->err();
    p->send_signal(SIGINT);
    {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "late data", 9), 9);
        ::close(fd);
    }
    auto r = p->wait();
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "Got Ctrl-C / SIGINT.")) << r;
    EXPECT_EQ(archives(), 1u);
    // Chunks stored by the interrupted run are named by no index piece: a
    // piece is named by the digest of its ids, and the run may only have
    // merged the pieces that were there into one of the same content.
    for (const auto& e : fs::directory_iterator(repo() + "/cache"))
        EXPECT_NE(std::find(pieces_before.begin(), pieces_before.end(), e.path().filename()), pieces_before.end())
            << e.path();

    // The repository is fine: the next run works and deduplicates the
    // content the first run stored.
    auto next = create({"--stats", "next", "src"});
    ASSERT_EQ(next.exit_code, 0) << next;
    EXPECT_EQ(archives(), 2u);
    size_t at = next.err.find("Deduplicated size: ");
    ASSERT_NE(at, std::string::npos) << next;
    std::string dedup = next.err.substr(at, next.err.find('\n', at) - at);
    EXPECT_FALSE(contains(dedup, "MB")) << dedup;  // the 2 MB file was not stored again
}

TEST_F(CreateE2E, AnUnreadableFileGivesItsWarningCodeAtOnce) {
    // Run as an unprivileged user, so that permissions are enforced.
    const uid_t nobody = 65534;
    env.write_file("src/ok", "fine");
    env.write_file("src/secret", "hidden");
    ::chmod(src("secret").c_str(), 0);
    // Everything else of the environment is the unprivileged user's.
    for (auto it = fs::recursive_directory_iterator(env.dir()); it != fs::recursive_directory_iterator(); ++it)
        if (it->path() != src("secret")) ::lchown(it->path().c_str(), nobody, nobody);
    ::chown(env.dir().c_str(), nobody, nobody);
    settle();

    int errpipe[2];
    ASSERT_EQ(::pipe(errpipe), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errpipe[1], 2);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        if (::chdir(env.dir().c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
            ::setuid(nobody) != 0)
            _exit(99);
        std::vector<std::string> args = {env.binary(), "--repo", repo(), "create", "--list", "arch", "src"};
        std::vector<std::string> envs;
        for (const auto& [k, v] : env.base_env()) envs.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(98);
    }
    ::close(errpipe[1]);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(errpipe[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    ::close(errpipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 99) << "could not drop privileges";
    EXPECT_EQ(WEXITSTATUS(status), 105) << err;
    EXPECT_TRUE(contains(err, "E src/secret\n")) << err;
    EXPECT_TRUE(contains(err, "A src/ok\n")) << err;
    EXPECT_EQ(count_of(err, "Permission denied"), 1u) << err;
    EXPECT_FALSE(contains(err, "slept")) << err;  // not retried
    EXPECT_EQ(archives(), 1u);
}

namespace {

// Names of the files a dump of an archive's item stream wrote to `dir`,
// sorted, each with its content.
std::map<std::string, std::string> dumped_files(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = read_file(e.path());
    return files;
}

TEST_F(CreateE2E, AParallelCreateStoresAndReportsExactlyWhatASerialOneDoes) {
    // Files of several chunks read while the chunks of those before are in
    // flight, files of one chunk and empty ones, the same content under
    // several names (a chunk found new twice in flight), hard links, a link
    // and extended attributes; both repositories without encryption, so
    // that equal content has equal ids.
    constexpr size_t BLOCK = 65536;
    const std::string shared = random_bytes(3 * BLOCK + 11, 99);
    for (int d = 0; d < 5; ++d) {
        for (int f = 0; f < 12; ++f) {
            const std::string rel = "src/d" + std::to_string(d) + "/f" + std::to_string(f);
            std::string data;
            switch (f % 4) {
                case 0: data = random_bytes(static_cast<size_t>(7 * f), static_cast<uint64_t>(d * 100 + f)); break;
                case 1: data = random_bytes((f % 5 + 1) * BLOCK + 13 * f, static_cast<uint64_t>(d * 100 + f)); break;
                case 2: data = shared; break;
                default: data = ""; break;
            }
            const std::string path = env.write_file(rel, data);
            if (f == 5) {
                ASSERT_EQ(::setxattr(path.c_str(), "user.n", "v", 1, 0), 0);
            }
        }
    }
    ASSERT_EQ(::link(src("d0/f1").c_str(), src("d4/hard").c_str()), 0);
    ASSERT_EQ(::link(src("d0/f1").c_str(), src("hard").c_str()), 0);
    fs::create_symlink("d1/f2", src("sym"));
    const std::string repo2 = env.dir() + "/repo2";
    ASSERT_EQ(vesk({"--repo", repo2, "repo-create", "-e", "none"}).exit_code, 0);
    settle();

    const std::vector<std::string> args = {"create", "--list", "--chunker-params", "fixed,65536", "a", "src"};
    auto with_repo = [&](const std::string& r, std::vector<std::string> rest) {
        rest.insert(rest.begin(), {"--repo", r});
        return rest;
    };
    RunResult serial;
    if (!on_one_cpu([&] { serial = vesk(with_repo(repo(), args), RunOptions().with_cwd(env.dir())); })) {
        GTEST_SKIP() << "only one CPU usable";
    }
    RunResult parallel = vesk(with_repo(repo2, args), RunOptions().with_cwd(env.dir()));
    ASSERT_EQ(serial.exit_code, 0) << serial;
    EXPECT_EQ(parallel.exit_code, serial.exit_code) << parallel;
    EXPECT_EQ(parallel.out, serial.out);
    EXPECT_EQ(parallel.err, serial.err);
    EXPECT_GE(count_of(serial.err, "A src/d"), 5u * 12u - 1u) << serial;  // the files but a later hard link

    // The item streams, chunk lists included, are the same bytes.
    std::map<std::string, std::string> streams[2];
    int n = 0;
    for (const std::string& r : {repo(), repo2}) {
        const std::string out = env.dir() + "/items" + std::to_string(n);
        fs::create_directory(out);
        auto dumped = vesk({"--repo", r, "debug", "dump-archive-items", "a"}, RunOptions().with_cwd(out));
        ASSERT_EQ(dumped.exit_code, 0) << dumped;
        streams[n++] = dumped_files(out);
    }
    EXPECT_FALSE(streams[0].empty());
    EXPECT_EQ(streams[1], streams[0]);
    // So are the objects stored, but for the archive's own metadata (its
    // time differs).
    auto object_names = [](const std::string& r) {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(r + "/data"))
            if (e.is_regular_file()) names.insert(e.path().filename().string());
        return names;
    };
    const std::set<std::string> objects[2] = {object_names(repo()), object_names(repo2)};
    std::vector<std::string> only_serial;
    std::set_difference(objects[0].begin(), objects[0].end(), objects[1].begin(), objects[1].end(),
                        std::back_inserter(only_serial));
    EXPECT_EQ(objects[1].size(), objects[0].size());
    EXPECT_LE(only_serial.size(), 1u);
    EXPECT_GT(objects[0].size(), 30u);
}

}  // namespace

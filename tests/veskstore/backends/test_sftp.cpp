#include "veskstore/backends/sftp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "support/sshd.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/process.h"
#include "vesk/logsetup.h"
#include "veskstore/backend_contract.h"
#include "veskstore/registry.h"

using namespace vesk::store;
namespace fs = std::filesystem;
using vesk::testsupport::contains;
using vesk::testsupport::read_file;
using vesk::testsupport::ScopedEnv;
using vesk::testsupport::TempDir;
using vesk::testsupport::TestSshd;
using vesk::testsupport::write_file;

namespace {

// One server per test process (each test case runs in a process of its own),
// stopped when the process exits.
TestSshd& sshd() {
    static TestSshd s;
    return s;
}

// The client's environment: the server's test HOME, no agent of the caller.
struct ClientEnv {
    ScopedEnv home{"HOME", sshd().home()};
    ScopedEnv agent{"SSH_AUTH_SOCK", std::nullopt};
};

ClientEnv& client_env() {
    static ClientEnv e;
    return e;
}

std::string sftp_url(const std::string& abs_path) { return "sftp://testhost/" + abs_path; }

// The processes named `comm` below `roots` (children, their children...).
std::vector<pid_t> descendants_named(const std::vector<pid_t>& roots, const std::string& comm) {
    std::multimap<pid_t, std::pair<pid_t, std::string>> children;  // ppid -> (pid, comm)
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // pid (comm) state ppid ...; a process that ended meanwhile cannot be
        // opened or reads as nothing (plain reads: a stream would throw).
        const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const std::string stat = vesk::testsupport::read_all(fd);
        ::close(fd);
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || state == 'Z') continue;
        children.emplace(static_cast<pid_t>(ppid),
                         std::pair(static_cast<pid_t>(std::stol(pid)), stat.substr(open + 1, close - open - 1)));
    }
    std::vector<pid_t> out, todo = roots;
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (auto [lo, hi] = children.equal_range(p); lo != hi; ++lo) {
            if (lo->second.second == comm) out.push_back(lo->second.first);
            todo.push_back(lo->second.first);
        }
    }
    return out;
}

// A store over a connection of its own whose sftp-server the kernel kills
// (SIGXFSZ) in the write that would take its file past cut_at bytes.
bool sftp_cut_store(const std::string& location, const std::string& name, const std::string& value,
                    size_t cut_at) {
    const std::vector<pid_t> before = sshd().sessions();
    auto be = get_backend(sftp_url(location));
    be->open();
    std::vector<pid_t> mine;
    for (pid_t s : sshd().sessions())
        if (std::find(before.begin(), before.end(), s) == before.end()) mine.push_back(s);
    const std::vector<pid_t> servers = descendants_named(mine, "sftp-server");
    if (servers.size() != 1) {
        ADD_FAILURE() << "sftp-servers of the new connection: " << servers.size();
        return false;
    }
    const fs::path dir = fs::path(location) / fs::path(name).parent_path();
    std::set<fs::path> temporaries;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".tmp") temporaries.insert(e.path().filename());
    const rlimit no_core{0, 0}, file_size{cut_at, cut_at};
    if (::prlimit(servers[0], RLIMIT_CORE, &no_core, nullptr) != 0 ||
        ::prlimit(servers[0], RLIMIT_FSIZE, &file_size, nullptr) != 0) {
        ADD_FAILURE() << "prlimit: " << std::strerror(errno);
        return false;
    }
    bool failed = false;
    try {
        be->store(name, value);
    } catch (const std::exception&) {
        failed = true;
    }
    be.reset();
    // The server died in its write: its temporary is left as it was then.
    size_t cut_off = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".tmp" && !temporaries.count(e.path().filename()) &&
            fs::file_size(e.path()) == cut_at)
            ++cut_off;
    return failed && cut_off == 1;
}

contract::BackendFactory sftp_factory() {
    contract::BackendFactory f{
        "Sftp",
        []() -> std::string {
            if (!sshd().available()) {
                [] { GTEST_SKIP() << sshd().skip_reason(); }();
                return {};
            }
            client_env();
            return vesk::testsupport::make_temp_dir("sftp") + "/store";
        },
        [](const std::string& location) -> std::unique_ptr<BackendBase> { return get_backend(sftp_url(location)); },
        [](const std::string& location) {
            if (!location.empty()) fs::remove_all(fs::path(location).parent_path());
        },
    };
    f.cut_store = sftp_cut_store;
    return f;
}

#define REQUIRE_SSHD()                                                  \
    do {                                                                \
        if (!sshd().available()) GTEST_SKIP() << sshd().skip_reason(); \
        client_env();                                                   \
    } while (0)

class SftpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::setup_logging();
        REQUIRE_SSHD();
    }
    void TearDown() override {
        if (sshd().available()) {
            EXPECT_TRUE(sshd().wait_no_sessions()) << "an sshd session outlived its client";
        }
    }
    std::unique_ptr<Sftp> backend(const std::string& url) {
        auto be = get_sftp_backend(url);
        EXPECT_NE(be, nullptr) << url;
        return be;
    }
    // A HOME of its own for the client, with the given known_hosts and config.
    std::string other_home(const std::string& known_hosts, const std::string& config) {
        std::string home = scratch / "home";
        fs::create_directories(home + "/.ssh");
        write_file(home + "/.ssh/known_hosts", known_hosts);
        write_file(home + "/.ssh/config", config);
        return home;
    }
    std::string testhost_config(const std::string& identity) const {
        return "Host testhost\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd().port()) +
               "\n  User root\n" + (identity.empty() ? "" : "  IdentityFile " + identity + "\n");
    }
    TempDir scratch{"sftp"};
};

// A BackendError (of any class) with its text, or "" when none was thrown.
template <class F>
std::string backend_error(F&& f) {
    try {
        f();
    } catch (const BackendError& e) {
        return std::string("[") + e.class_name() + "] " + e.what();
    }
    return "";
}

}  // namespace

namespace vesk::store::contract {
INSTANTIATE_TEST_SUITE_P(Sftp, BackendContract, ::testing::Values(sftp_factory()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Sftp, StoreOverBackend, ::testing::Values(sftp_factory()),
                         [](const auto& info) { return info.param.name; });
}  // namespace vesk::store::contract

// ---------------------------------------------------------------- URLs

TEST(SftpUrl, Grammar) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        std::optional<std::string> user;
        const char* base;
    } cases[] = {
        {"sftp://user@host:2222/srv/repo", true, "host", 2222, "user", "srv/repo"},
        {"sftp://host//srv/repo", true, "host", 0, std::nullopt, "/srv/repo"},
        {"sftp://host/srv/repo/", true, "host", 0, std::nullopt, "srv/repo"},
        {"sftp://host:0/x", true, "host", 0, std::nullopt, "x"},
        {"sftp://a@b@host/x", true, "b@host", 0, "a", "x"},
        {"sftp://host/path@x", true, "host", 0, std::nullopt, "path@x"},
        {"sftp://host/", false, "", 0, std::nullopt, ""},
        {"sftp://host", false, "", 0, std::nullopt, ""},
        {"sftp://user@host:22/", false, "", 0, std::nullopt, ""},
        {"sftp://[::1]/x", false, "", 0, std::nullopt, ""},
        {"sftp://host:/x", false, "", 0, std::nullopt, ""},
        {"sftp://host:22a/x", false, "", 0, std::nullopt, ""},
        {"sftp://host:99999/x", false, "", 0, std::nullopt, ""},
        {"sftp:///x", false, "", 0, std::nullopt, ""},
        {"file:///srv/repo", false, "", 0, std::nullopt, ""},
        {"ssh://host/x", false, "", 0, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto be = get_sftp_backend(c.url);
        if (!c.ok) {
            EXPECT_EQ(be, nullptr) << c.url;
            continue;
        }
        ASSERT_NE(be, nullptr) << c.url;
        EXPECT_EQ(be->hostname(), c.host) << c.url;
        EXPECT_EQ(be->port(), c.port) << c.url;
        EXPECT_EQ(be->username(), c.user) << c.url;
        EXPECT_EQ(be->base_path(), c.base) << c.url;
    }
    // The registry serves the scheme; what it refuses the store reports.
    EXPECT_NE(get_backend("sftp://host//srv/repo"), nullptr);
    EXPECT_TRUE(vesk::testsupport::throws<BackendURLInvalid>(
        [&] { Store s("sftp://[::1]/x", Levels{{"data/", {0}}}); },
        [&](const BackendURLInvalid& e) {
            EXPECT_STREQ(e.what(), "Invalid or unsupported Backend Storage URL: sftp://[::1]/x");
        }));
}

// ---------------------------------------------------------------- ssh settings

TEST(SftpConfig, SettingsComeFromTheFilesAndTheUrl) {
    TempDir dir("sshconfig");
    ScopedEnv home("HOME", dir.path());
    const std::string sys = dir / "system_config", usr = dir / "user_config";
    write_file(sys,
               "# the system's defaults\n"
               "Host *\n"
               "  User sysuser\n"
               "  Port 2200\n"
               "  IdentityFile /etc/ssh/sys_key\n");
    write_file(usr,
               "Host alias\n"
               "  HostName real.example.org\n"
               "  User aliasuser\n"
               "  Port=2222\n"
               "  IdentityFile ~/.ssh/alias_key\n"
               "  User ignored-second-value\n"
               "Host web? !web9\n"
               "  HostName %h.example.org\n"
               "Host \"quoted\"\n"
               "  IdentityFile \"/path with blank/key\"\n"
               "Host evil\n"
               "  HostName -oProxyCommand=touch /tmp/pwned\n"
               "Host badhost\n"
               "  HostName a\x01" "b\n"
               "Host baduser\n"
               "  User -lroot\n"
               "Host badport\n"
               "  Port 70000\n"
               "Match host alias\n"
               "  User from-match\n");
    sftp::SshConfigFiles files{sys, usr};
    struct Case {
        const char* host;
        std::optional<std::string> url_user;
        int url_port;
        const char* hostname;
        std::optional<std::string> user;
        int port;
        std::vector<std::string> identities;
    } cases[] = {
        {"alias", std::nullopt, 0, "real.example.org", "aliasuser", 2222,
         {dir.path() + "/.ssh/alias_key", "/etc/ssh/sys_key"}},
        {"alias", "urluser", 2022, "real.example.org", "urluser", 2022,
         {dir.path() + "/.ssh/alias_key", "/etc/ssh/sys_key"}},
        {"other", std::nullopt, 0, "other", "sysuser", 2200, {"/etc/ssh/sys_key"}},
        {"web1", std::nullopt, 0, "web1.example.org", "sysuser", 2200, {"/etc/ssh/sys_key"}},
        {"web9", std::nullopt, 0, "web9", "sysuser", 2200, {"/etc/ssh/sys_key"}},
        {"web10", std::nullopt, 0, "web10", "sysuser", 2200, {"/etc/ssh/sys_key"}},
        {"quoted", std::nullopt, 0, "quoted", "sysuser", 2200, {"/path with blank/key", "/etc/ssh/sys_key"}},
    };
    for (const auto& c : cases) {
        sftp::SshHost h = sftp::resolve_ssh_host(c.host, c.url_user, c.url_port, files);
        EXPECT_EQ(h.hostname, c.hostname) << c.host;
        EXPECT_EQ(h.user, c.user) << c.host;
        EXPECT_EQ(h.port, c.port) << c.host;
        EXPECT_EQ(h.identity_files, c.identities) << c.host;
        EXPECT_EQ(h.known_hosts, (std::vector<std::string>{dir.path() + "/.ssh/known_hosts", "/etc/ssh/ssh_known_hosts"}));
    }
    // Values ssh could read as options, or that break its command line, are
    // refused before anything runs, and named.
    struct Refused {
        const char* host;
        std::optional<std::string> url_user;
        const char* named;
    } refused[] = {
        {"evil", std::nullopt, "-oProxyCommand=touch"},
        {"badhost", std::nullopt, "host name"},
        {"baduser", std::nullopt, "-lroot"},
        {"badport", std::nullopt, "70000"},
        {"a b", std::nullopt, "'a b'"},
        {"-oProxyCommand=x", std::nullopt, "-oProxyCommand=x"},
        {"other", "bad user", "'bad user'"},
        {"other", "-x", "'-x'"},
    };
    for (const auto& r : refused) {
        std::string err = backend_error([&] { sftp::resolve_ssh_host(r.host, r.url_user, 0, files); });
        EXPECT_TRUE(contains(err, r.named)) << r.host << ": " << err;
    }
    // Missing files give nothing: the URL's host on port 22, ssh's default user.
    sftp::SshHost plain = sftp::resolve_ssh_host("plain", std::nullopt, 0, {dir / "none1", dir / "none2"});
    EXPECT_EQ(plain.hostname, "plain");
    EXPECT_EQ(plain.port, 22);
    EXPECT_EQ(plain.user, std::nullopt);
    EXPECT_TRUE(plain.identity_files.empty());
}

TEST(SftpConfig, TheSshCommandLineReadsNoConfigurationAndNeverPrompts) {
    sftp::SshHost h;
    h.hostname = "example.org";
    h.user = "me";
    h.port = 2222;
    h.identity_files = {"/home/me/.ssh/100%key"};
    h.known_hosts = {"/home/my self/.ssh/known_hosts", "/etc/ssh/ssh_known_hosts"};
    auto argv = sftp::ssh_command(h);
    auto has = [&](const std::string& a, const std::string& b) {
        for (size_t i = 0; i + 1 < argv.size(); ++i)
            if (argv[i] == a && argv[i + 1] == b) return true;
        return false;
    };
    EXPECT_EQ(argv.front(), "ssh");
    EXPECT_TRUE(has("-F", "/dev/null"));
    EXPECT_TRUE(has("-o", "BatchMode=yes"));
    EXPECT_TRUE(has("-o", "StrictHostKeyChecking=yes"));
    EXPECT_TRUE(has("-o", "UpdateHostKeys=no"));
    EXPECT_TRUE(has("-o", "UserKnownHostsFile=\"/home/my self/.ssh/known_hosts\""));
    EXPECT_TRUE(has("-p", "2222"));
    EXPECT_TRUE(has("-l", "me"));
    EXPECT_TRUE(has("-i", "/home/me/.ssh/100%%key"));  // ssh expands % tokens itself
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
              (std::vector<std::string>{"-s", "--", "example.org", "sftp"}));
    h.hostname = "-oProxyCommand=x";
    EXPECT_THROW(sftp::ssh_command(h), BackendError);
}

// ssh's keep-alive ends a connection whose server host stopped answering
// (a dead link, a stopped sshd). A server program that stops while its sshd
// still answers ssh (a stopped sftp-server) is noticed only by the client's
// own limit, which therefore must not be the longer one: a call waits no
// longer for a stopped server than for a dead link.
TEST(SftpConfig, AStoppedServerIsGivenUpNoLaterThanADeadLink) {
    sftp::SshHost h;
    h.hostname = "example.org";
    auto argv = sftp::ssh_command(h);
    auto value_of = [&](const std::string& option) -> std::string {
        for (size_t i = 0; i + 1 < argv.size(); ++i)
            if (argv[i] == "-o" && argv[i + 1].starts_with(option + "=")) return argv[i + 1].substr(option.size() + 1);
        return "";
    };
    const double interval = std::stod(value_of("ServerAliveInterval"));
    const double count = std::stod(value_of("ServerAliveCountMax"));
    EXPECT_GT(interval * count, 0);
    EXPECT_LE(sftp::ClientOptions{}.io_timeout, interval * count);
}

// ---------------------------------------------------------------- against the test server

TEST_F(SftpServerTest, CreateOpenAndDestroyFollowTheirTexts) {
    const std::string base = scratch / "repo";
    auto be = backend(sftp_url(base));
    EXPECT_EQ(backend_error([&] { be->open(); }), "[BackendDoesNotExist] sftp storage base path does not exist: " + base);
    EXPECT_EQ(backend_error([&] { be->destroy(); }),
              "[BackendDoesNotExist] sftp storage base path does not exist: " + base);
    fs::create_directories(base);
    be->create();  // an existing empty directory is fine
    write_file(base + "/.hidden", "x");
    EXPECT_EQ(backend_error([&] { be->create(); }),
              "[BackendAlreadyExists] sftp storage base path is not empty: " + base);
    write_file(scratch / "file", "x");
    auto on_file = backend(sftp_url(scratch / "file"));
    EXPECT_EQ(backend_error([&] { on_file->open(); }),
              "[BackendDoesNotExist] sftp storage base path is not a directory: " + scratch / "file");
    be->destroy();
    EXPECT_FALSE(fs::exists(base));
    // create and destroy leave no connection behind
    EXPECT_FALSE(be->is_open());
    EXPECT_TRUE(sshd().wait_no_sessions());
}

TEST_F(SftpServerTest, StoreLeavesNoTemporaryAndListHidesLeftovers) {
    const std::string base = scratch / "repo";
    auto be = backend(sftp_url(base));
    be->create();
    be->open();
    const std::string big = contract::binary_value((5 << 20) + 12345);  // many write packets
    be->store("data/00/item", big);
    be->store("top", "at the root");
    EXPECT_EQ(be->load("data/00/item"), big);
    EXPECT_EQ(read_file(base + "/data/00/item"), big);
    EXPECT_EQ(be->load("top"), "at the root");
    // Only the items: no temporary left anywhere.
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(base))
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), base).string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"data/00/item", "top"}));
    struct stat st;
    ASSERT_EQ(::stat((base + "/top").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // What an interrupted store leaves is never listed.
    write_file(base + "/data/00/abcdefgh.tmp", "half");
    EXPECT_EQ(contract::names_of(collect(*be->list("data/00"))), std::vector<std::string>{"item"});
    be->close();
}

// What a call costs: requests that need no answer go out at once, so a
// small item is read in two round trips (open; size and read) and written
// in three (open; write and close; rename), a directory not seen yet
// adding a request but no round trip.
TEST_F(SftpServerTest, CallsSendWhatTheyCanWithoutWaiting) {
    const std::string base = scratch / "repo";
    auto be = backend(sftp_url(base));
    be->create();
    be->open();
    const std::string large = contract::binary_value(1 << 20);  // five reads of the server's 255 KiB
    struct Case {
        const char* what;
        std::function<void()> call;
        bool store;
        uint64_t round_trips, requests;
    } cases[] = {
        {"a store into three new directories", [&] { be->store("data/00/11/a", "small"); }, true, 3, 7},
        {"a store into a known directory", [&] { be->store("data/00/11/b", "small"); }, true, 3, 4},
        {"a store of five writes", [&] { be->store("data/00/11/c", large); }, true, 3, 8},
        {"a small load", [&] { EXPECT_EQ(be->load("data/00/11/a"), "small"); }, false, 2, 4},
        {"a load with a bound far above the size", [&] { EXPECT_EQ(be->load("data/00/11/a", 20 << 20), "small"); },
         false, 2, 4},
        {"a load of five reads", [&] { EXPECT_EQ(be->load("data/00/11/c"), large); }, false, 3, 8},
        {"a partial load", [&] { EXPECT_EQ(be->load("data/00/11/c", 10, 1000), large.substr(1000, 10)); }, false, 2,
         4},
    };
    for (const auto& c : cases) {
        const sftp::ClientStats before = be->client_stats();
        c.call();
        const sftp::ClientStats after = be->client_stats();
        const auto& b = c.store ? before.writes : before.reads;
        const auto& a = c.store ? after.writes : after.reads;
        EXPECT_EQ(a.calls - b.calls, 1u) << c.what;
        EXPECT_EQ(a.round_trips - b.round_trips, c.round_trips) << c.what;
        EXPECT_EQ(a.requests - b.requests, c.requests) << c.what;
        EXPECT_EQ(after.others.calls, before.others.calls) << c.what;  // nothing on the side
    }
    be->close();
}

// Directories the back end made are remembered; one removed behind its back
// is made again, and a store where a file stands in its way fails as it
// always did.
TEST_F(SftpServerTest, AStoreRecoversADirectoryRemovedBehindItsBack) {
    const std::string base = scratch / "repo";
    auto be = backend(sftp_url(base));
    be->create();
    be->open();
    be->store("data/00/11/a", "a");
    fs::remove_all(base + "/data/00");
    be->store("data/00/11/b", "b");
    EXPECT_EQ(read_file(base + "/data/00/11/b"), "b");
    fs::remove_all(base + "/data/00");
    write_file(base + "/data/00", "a file");
    const std::string err = backend_error([&] { be->store("data/00/11/c", "c"); });
    EXPECT_TRUE(contains(err, "[BackendError] sftp: " + base + "/data/00: Failure")) << err;
    EXPECT_EQ(read_file(base + "/data/00"), "a file");
    be->close();
}

TEST_F(SftpServerTest, SweepRemovesOnlyOldTemporariesOfEitherNaming) {
    const std::string base = scratch / "repo";
    auto be = backend(sftp_url(base));
    be->create();
    be->open();
    be->store("config/manifest", "manifest");
    be->store("data/01/23/0123abcd", "object");
    const std::vector<std::string> stale = {"data/01/23/abcdefgh.tmp", "config/manifest-abcdefgh.tmp",
                                            "keys/repokey-qwertyui.tmp"};
    const std::vector<std::string> kept_old = {"config/manifest", "data/01/23/0123abcd", "config/notes.tmp",
                                               "config/manifest-abcd1234.tmp", "data/01/23/abcdefg.tmp"};
    for (const auto& n : stale) write_file(base + "/" + n, "left by a killed writer");
    for (const auto& n : kept_old)
        if (!fs::exists(base + "/" + n)) write_file(base + "/" + n, "keep");
    fs::create_directories(base + "/config/dir-abcdefgh.tmp");
    fs::create_symlink(base + "/config/manifest", base + "/keys/link-abcdefgh.tmp");
    for (const auto& n : stale) vesk::testsupport::make_older(base + "/" + n, 7200);
    for (const auto& n : kept_old) vesk::testsupport::make_older(base + "/" + n, 7200);
    for (const char* n : {"config/dir-abcdefgh.tmp", "keys/link-abcdefgh.tmp"})
        vesk::testsupport::make_older(base + "/" + n, 7200);
    write_file(base + "/data/01/23/zxcvbnmq.tmp", "a writer still running");

    // The walk's callback may use the back end itself (a lock refresh does).
    int directories = 0;
    EXPECT_EQ(be->remove_stale_temporaries("", 3600, [&] {
        if (++directories == 2) be->store("locks/refreshed", "x");
    }), 3u);
    EXPECT_GE(directories, 6);  // the root, config, data, data/01, data/01/23, keys (and locks)
    for (const auto& n : stale) EXPECT_FALSE(fs::exists(base + "/" + n)) << n;
    for (const auto& n : kept_old) EXPECT_TRUE(fs::exists(base + "/" + n)) << n;
    EXPECT_TRUE(fs::is_directory(base + "/config/dir-abcdefgh.tmp"));
    EXPECT_TRUE(fs::is_symlink(base + "/keys/link-abcdefgh.tmp"));
    EXPECT_TRUE(fs::exists(base + "/data/01/23/zxcvbnmq.tmp"));
    EXPECT_EQ(be->load("locks/refreshed"), "x");
    EXPECT_EQ(be->remove_stale_temporaries("missing", 3600), 0u);
    be->close();
}

TEST_F(SftpServerTest, AbsoluteAliasPathsAndNoSessionAfterClose) {
    const std::string base = scratch / "repo";
    auto be = backend("sftp://testhost/" + base);
    be->create();
    be->open();
    int ssh = be->ssh_pid();
    EXPECT_GT(ssh, 0);
    EXPECT_EQ(sshd().sessions().size(), 1u);
    be->store("config/x", "y");
    be->close();
    EXPECT_EQ(be->ssh_pid(), -1);
    EXPECT_NE(::kill(ssh, 0), 0);  // reaped
    EXPECT_TRUE(sshd().wait_no_sessions());
    // The alias's user and port may be given in the URL as well.
    auto explicit_port = backend("sftp://root@testhost:" + std::to_string(sshd().port()) + "/" + base);
    explicit_port->open();
    EXPECT_EQ(explicit_port->load("config/x"), "y");
    explicit_port->close();
    // A wrong port in the URL beats the configured one.
    auto wrong_port = backend("sftp://testhost:1/" + base);
    EXPECT_TRUE(contains(backend_error([&] { wrong_port->open(); }), "Connection refused"));
}

TEST_F(SftpServerTest, HostKeysAndLoginsAreCheckedWithoutPrompting) {
    const std::string base = scratch / "repo";
    std::string other_key = scratch / "other_key";
    ASSERT_EQ(vesk::testsupport::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other_key}), 0);
    std::string other_pub = read_file(other_key + ".pub");
    other_pub = other_pub.substr(0, other_pub.rfind(' '));
    const std::string port = std::to_string(sshd().port());
    struct Case {
        const char* what;
        std::string known_hosts;
        std::string identity;
        const char* reason;
    } cases[] = {
        {"unknown host key", "", sshd().client_key(), "Host key verification failed"},
        {"changed host key", "[127.0.0.1]:" + port + " " + other_pub + "\n", sshd().client_key(),
         "has changed"},
        {"refused login", sshd().known_hosts_line() + "\n", other_key, "Permission denied"},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", other_home(c.known_hosts, testhost_config(c.identity)));
        auto be = backend(sftp_url(base));
        for (auto op : {&Sftp::create, &Sftp::open, &Sftp::destroy}) {
            std::string err = backend_error([&] { (be.get()->*op)(); });
            EXPECT_TRUE(contains(err, c.reason)) << c.what << ": " << err;
            EXPECT_TRUE(contains(err, "[BackendError]")) << c.what << ": " << err;
        }
        EXPECT_FALSE(fs::exists(base)) << c.what;  // nothing written
        // A prompt would have added the key: the file is as it was.
        EXPECT_EQ(read_file(std::string(std::getenv("HOME")) + "/.ssh/known_hosts"), c.known_hosts) << c.what;
        fs::remove_all(scratch / "home");
    }
}

TEST_F(SftpServerTest, AHostNameThatIsAnOptionRunsNothing) {
    const std::string marker = scratch / "ran";
    ScopedEnv home("HOME", other_home(sshd().known_hosts_line() + "\n",
                                      "Host evil\n  HostName -oProxyCommand=touch " + marker + "\n"));
    auto be = backend("sftp://evil//tmp/x");
    std::string err = backend_error([&] { be->open(); });
    EXPECT_TRUE(contains(err, "-oProxyCommand=touch")) << err;
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SftpServerTest, LoginThroughTheAgentAlone) {
    if (::access("/usr/bin/ssh-agent", X_OK) != 0 || ::access("/usr/bin/ssh-add", X_OK) != 0)
        GTEST_SKIP() << "no ssh-agent here";
    // The key is only in the agent: not configured, not in ~/.ssh.
    const std::string key = scratch / "agent_key";
    fs::copy_file(sshd().client_key(), key);
    ::chmod(key.c_str(), 0600);
    const std::string sock = scratch / "agent.sock";
    vesk::ChildOptions o;
    o.stdin_stream = o.stdout_stream = o.stderr_stream = vesk::ChildStdio::null();
    auto agent = vesk::ChildProcess::spawn({"ssh-agent", "-D", "-a", sock}, o);
    for (int i = 0; i < 500 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ScopedEnv auth("SSH_AUTH_SOCK", sock);
    std::string out;
    ASSERT_EQ(vesk::testsupport::run_program({"ssh-add", key}, 30, &out), 0) << out;
    ScopedEnv home("HOME", other_home(sshd().known_hosts_line() + "\n", testhost_config("")));
    const std::string base = scratch / "repo";
    auto be = backend(sftp_url(base));
    be->create();
    be->open();
    be->store("x", "via agent");
    EXPECT_EQ(be->load("x"), "via agent");
    be->close();
    agent.kill();
    agent.wait_uninterruptible();
}

TEST_F(SftpServerTest, AReaderSeesTheOldOrTheNewValueNeverAMix) {
    const std::string base = scratch / "repo";
    auto writer = backend(sftp_url(base));
    writer->create();
    writer->open();
    const std::string a(3 << 20, 'a'), b(2 << 20, 'b');
    writer->store("ns/item", a);
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::thread t([&] {
        try {
            for (int i = 0; !stop; ++i) writer->store("ns/item", i % 2 ? a : b);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    auto reader = backend(sftp_url(base));
    reader->open();
    int mixed = 0;
    for (int i = 0; i < 30; ++i) {
        std::string v = reader->load("ns/item");
        if (v != a && v != b) ++mixed;
    }
    stop = true;
    t.join();
    if (failure) std::rethrow_exception(failure);
    EXPECT_EQ(mixed, 0);
    reader->close();
    writer->close();
}

// A server stopped with SIGSTOP (the sftp-server alone, or its whole
// session) ends the call at the client's limit, every time, and the
// connection closes without waiting for it.
TEST_F(SftpServerTest, AStoppedServerEndsTheCallAtTheLimit) {
    struct Case {
        std::string what;
        bool whole_session;
        int callers;  // threads waiting at once: one moves the bytes, the others wait for it
        bool stores = false;  // the call: many stores started without waiting, then the wait for them
    };
    const std::vector<Case> cases = {
        {"the sftp-server, its sshd answering", false, 1}, {"the whole session", true, 1},
        {"the sftp-server again", false, 1},               {"the whole session again", true, 1},
        {"the sftp-server, three callers", false, 3},      {"the whole session, three callers", true, 3},
        {"the sftp-server, stores outstanding", false, 1, true},
        {"the whole session, stores outstanding", true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = scratch / ("repo-" + std::to_string(&c - cases.data()));
        SftpSettings settings;
        settings.client.io_timeout = 2;
        // The callers share the one connection (with more, each would get a
        // session of its own, started after the stop).
        settings.sessions = 1;
        auto be = std::make_unique<Sftp>("testhost", 0, std::nullopt, base, settings);
        be->create();
        be->open();
        be->store("x", "1");
        std::vector<pid_t> stopped;
        for (pid_t session : sshd().sessions()) {
            for (pid_t p : vesk::testsupport::child_processes(session))
                if (read_file("/proc/" + std::to_string(p) + "/cmdline").find("sftp-server") != std::string::npos)
                    stopped.push_back(p);
            if (c.whole_session) stopped.push_back(session);
        }
        ASSERT_FALSE(stopped.empty());
        for (pid_t p : stopped) ::kill(p, SIGSTOP);
        std::vector<std::string> errors(static_cast<size_t>(c.callers));
        std::vector<std::thread> threads;
        for (int i = 0; i < c.callers; ++i)
            threads.emplace_back([&, i] {
                errors[static_cast<size_t>(i)] = backend_error([&] {
                    if (!c.stores) {
                        be->load("x");
                        return;
                    }
                    // Many at once, every one of them waiting for the server.
                    for (int k = 0; k < 40; ++k)
                        be->store_async("s/" + std::to_string(k), contract::binary_value(100000));
                    be->wait_stores();
                });
            });
        for (auto& t : threads) t.join();
        for (const auto& err : errors)
            EXPECT_TRUE(contains(err, "[BackendError] sftp: no answer from the server within 2 seconds")) << err;
        be->close();
        EXPECT_EQ(be->ssh_pid(), -1);
        for (pid_t p : stopped) ::kill(p, SIGCONT);
        EXPECT_TRUE(sshd().wait_no_sessions());
    }
}

// Replies that came in while nobody waited for them (the caller was busy
// elsewhere for longer than the idle limit) are read, not taken for a
// server that went silent.
TEST_F(SftpServerTest, RepliesThatWaitedInThePipeAreNotAnIdleServer) {
    const std::string base = scratch / "repo";
    SftpSettings settings;
    settings.client.io_timeout = 2;
    auto be = std::make_unique<Sftp>("testhost", 0, std::nullopt, base, settings);
    be->create();
    be->open();
    be->store("d/first", "makes the directory known");
    vesk::FakeClock fake(1714557600LL * 1000000);
    vesk::ScopedClock use(fake);
    be->store_async("d/item", "value");
    // The temporary is there once the server has answered the open; that
    // reply waits in the pipe.
    const auto temporary_made = [&] {
        for (const auto& e : fs::directory_iterator(base + "/d"))
            if (e.path().filename().string().ends_with(".tmp")) return true;
        return false;
    };
    while (!temporary_made()) std::this_thread::yield();
    fake.advance(60);
    be->wait_stores();
    EXPECT_EQ(read_file(base + "/d/item"), "value");
    be->close();
}

TEST_F(SftpServerTest, ADyingSshFailsThePendingCallAtOnce) {
    const std::string base = scratch / "repo";
    auto be = backend(sftp_url(base));
    be->create();
    be->open();
    be->store("x", "1");
    ::kill(be->ssh_pid(), SIGKILL);
    std::string err = backend_error([&] { be->load("x"); });
    EXPECT_TRUE(contains(err, "[BackendError] sftp:")) << err;
    // Once ended, the connection stays ended, and says so.
    EXPECT_FALSE(backend_error([&] { be->store("y", "2"); }).empty());
    be->close();
    EXPECT_EQ(be->ssh_pid(), -1);
}

// Loads, lists and info of several threads at once go over up to four
// sessions (started when they overlap, never more), each its own ssh and
// sftp-server; what a store that returned wrote is what each of them
// reads; close ends and reaps every one.
namespace {

// Overlapping loads from many threads until the back end has `want`
// sessions (or gave up making more); false when a load read the wrong value.
bool spread_loads(Sftp& be, size_t want) {
    std::atomic<bool> right{true};
    for (int round = 0; round < 50 && be.ssh_pids().size() < want; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20; ++i) {
                    const std::string name = "data/" + std::to_string((t + i) % 8);
                    if (be.load(name) != "value " + name) right = false;
                }
            });
        for (auto& t : threads) t.join();
    }
    return right;
}

}  // namespace

TEST_F(SftpServerTest, OverlappingReadsAreSpreadOverSessionsThatCloseEnds) {
    const std::string base = scratch / "repo";
    auto be = backend(sftp_url(base));
    be->create();
    be->open();
    for (int i = 0; i < 8; ++i) be->store("data/" + std::to_string(i), "value data/" + std::to_string(i));
    // One caller at a time keeps to the first session.
    EXPECT_EQ(be->load("data/0"), "value data/0");
    EXPECT_EQ(be->ssh_pids().size(), 1u);
    ASSERT_TRUE(spread_loads(*be, 4));
    const std::vector<int> pids = be->ssh_pids();
    ASSERT_EQ(pids.size(), 4u);
    EXPECT_EQ(sshd().sessions().size(), 4u);
    EXPECT_EQ(descendants_named(sshd().sessions(), "sftp-server").size(), 4u);
    EXPECT_TRUE(spread_loads(*be, 5));  // never a fifth
    EXPECT_EQ(be->ssh_pids().size(), 4u);
    // A store that returned is seen by the loads, lists and info of every
    // session; so are a removal and a rename.
    for (int i = 0; i < 12; ++i) {
        const std::string leaf = std::to_string(i), name = "fresh/" + leaf, value = "v" + leaf;
        be->store(name, value);
        if (i % 3 == 1) be->move(name, name + "-moved");
        if (i % 3 == 2) be->delete_(name);
        std::vector<std::string> seen(4);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < seen.size(); ++t)
            threads.emplace_back([&, t] {
                std::string& out = seen[t];
                const ItemInfo info = be->info(name);
                out = info.exists ? "exists " + std::to_string(info.size) : "missing";
                const std::string err = backend_error([&] { out += " " + be->load(name); });
                if (!err.empty()) out += contains(err, "[ObjectNotFound]") ? " not found" : " " + err;
                for (const auto& n : contract::names_of(collect(*be->list("fresh"))))
                    if (n == leaf || n == leaf + "-moved") out += " listed " + n;
            });
        for (auto& t : threads) t.join();
        const std::string want = i % 3 == 0   ? "exists " + std::to_string(value.size()) + " " + value + " listed " + leaf
                                 : i % 3 == 1 ? "missing not found listed " + leaf + "-moved"
                                              : "missing not found";
        for (const std::string& s : seen) EXPECT_EQ(s, want) << name;
    }
    be->close();
    EXPECT_EQ(be->ssh_pids(), std::vector<int>{});
    for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;  // reaped
    EXPECT_TRUE(sshd().wait_no_sessions());
}

// A session that fails fails the calls on it as the one connection did:
// its server stopped (each call ends at the idle limit of its own
// session), or its ssh killed (at once); close still reaps every ssh.
TEST_F(SftpServerTest, EachSessionFailsItsCallsAndCloseReapsThemAll) {
    struct Case {
        const char* what;
        bool stop;  // stop every sftp-server, else kill every ssh
        const char* error;
    } cases[] = {
        {"the servers stopped", true, "[BackendError] sftp: no answer from the server within 2 seconds"},
        {"the ssh children killed", false, "[BackendError] sftp: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = scratch / ("repo-" + std::to_string(&c - cases));
        SftpSettings settings;
        settings.client.io_timeout = 2;
        auto be = std::make_unique<Sftp>("testhost", 0, std::nullopt, base, settings);
        be->create();
        be->open();
        for (int i = 0; i < 8; ++i) be->store("data/" + std::to_string(i), "value data/" + std::to_string(i));
        ASSERT_TRUE(spread_loads(*be, 4));
        const std::vector<int> pids = be->ssh_pids();
        ASSERT_EQ(pids.size(), 4u);
        std::vector<pid_t> stopped;
        if (c.stop) {
            stopped = descendants_named(sshd().sessions(), "sftp-server");
            ASSERT_EQ(stopped.size(), 4u);
            for (pid_t p : stopped) ::kill(p, SIGSTOP);
        } else {
            for (int pid : pids) ::kill(pid, SIGKILL);
        }
        // Four callers at once: each on a session of its own while the
        // servers are stopped.
        std::vector<std::string> errors(4);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < errors.size(); ++t)
            threads.emplace_back([&, t] { errors[t] = backend_error([&] { be->load("data/" + std::to_string(t)); }); });
        for (auto& t : threads) t.join();
        for (const auto& err : errors) EXPECT_TRUE(contains(err, c.error)) << err;
        be->close();
        for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;  // reaped
        for (pid_t p : stopped) ::kill(p, SIGCONT);
        EXPECT_TRUE(sshd().wait_no_sessions());
    }
}

// A walk reads the listings of subdirectories ahead; what this back end
// changed after they were read (or while they were on their way) is what
// the walk lists, at either nesting level.
TEST_F(SftpServerTest, AWalkListsWhatWasChangedAfterItsListingsWereReadAhead) {
    const std::string base = scratch / "repo";
    auto be = backend(sftp_url(base));
    be->create();
    be->open();
    struct Case {
        const char* dir;  // below data/, made with the items "1/x" and "2/x"
        std::function<void()> change;
        bool below;  // changed once data/DIR was listed, else before
        std::vector<std::string> listed, listed_1;  // of data/DIR and data/DIR/1 ({} when gone)
    };
    const std::vector<Case> cases = {
        {"a", [] {}, false, {"1", "2"}, {"x"}},
        {"b", [&] { be->store("data/b/new", "v"); }, false, {"1", "2", "new"}, {"x"}},
        {"c", [&] { be->store("data/c/1/new", "v"); }, true, {"1", "2"}, {"new", "x"}},
        {"d", [&] { be->delete_("data/d/1/x"); }, true, {"1", "2"}, {}},
        {"e", [&] { be->move("data/e/1/x", "data/e/3/y"); }, false, {"1", "2", "3"}, {}},
        {"f", [&] { be->mkdir("data/f/1/sub"); }, true, {"1", "2"}, {"sub", "x"}},
        {"g", [&] { be->delete_("data/g/1/x"), be->rmdir("data/g/1"); }, false, {"2"}, {}},
        {"h", [&] {
             be->store_async("data/h/1/new", "v");
             be->wait_stores();
         }, true, {"1", "2"}, {"new", "x"}},
    };
    for (const Case& c : cases) {
        be->store("data/" + std::string(c.dir) + "/1/x", "x");
        be->store("data/" + std::string(c.dir) + "/2/x", "x");
    }
    // Calls that wait move the listings read ahead on.
    auto wait_some = [&] {
        for (int i = 0; i < 20; ++i) (void)be->info("data");
    };
    // The walk: data, then each directory below it, and each below those.
    EXPECT_EQ(contract::names_of(collect(*be->list("data"))),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
    wait_some();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string dir = "data/" + std::string(c.dir);
        if (!c.below) c.change();
        EXPECT_EQ(contract::names_of(collect(*be->list(dir))), c.listed);
        wait_some();
        if (c.below) c.change();
        if (c.listed[0] == "1") {
            EXPECT_EQ(contract::names_of(collect(*be->list(dir + "/1"))), c.listed_1);
        }
        if (std::find(c.listed.begin(), c.listed.end(), "2") != c.listed.end()) {
            EXPECT_EQ(contract::names_of(collect(*be->list(dir + "/2"))), std::vector<std::string>{"x"});
        }
    }
    be->close();
}

// The cockpit on a terminal of its own: a pseudo-terminal made here, so the
// tests run the same under CI (no terminal) as at a desk. Every wait has a
// deadline; the child is killed when a test ends early.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"

namespace vesk::test {
namespace {

using testsupport::contains;
using testsupport::write_file;

std::chrono::steady_clock::time_point pty_deadline(double seconds) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

class CockpitOnPty {
public:
    CockpitOnPty(const VeskEnv& env, const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
        auto vars = env.base_env();
        vars["TERM"] = "xterm-256color";
        for (auto& [k, v] : extra) vars[k] = v;
        std::vector<std::string> env_strings, argv_strings{VeskEnv::binary()};
        for (auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> envp, argv;
        for (auto& s : env_strings) envp.push_back(s.data());
        for (auto& s : argv_strings) argv.push_back(s.data());
        envp.push_back(nullptr);
        argv.push_back(nullptr);
        std::string cwd = env.dir();
        winsize ws{};
        ws.ws_row = 40;
        ws.ws_col = 120;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~CockpitOnPty() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
    }
    // Reads the screen's output until needle shows (true) or the deadline.
    bool wait_for(std::string_view needle, double seconds = 30) {
        auto deadline = pty_deadline(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (screen_.find(needle) != std::string::npos) return true;
            pump(50);
        }
        return screen_.find(needle) != std::string::npos;
    }
    // Waits until the cockpit has started its child and the child has
    // ended (the screen is not parsed for that: it arrives as the changes
    // of a terminal's cells, not as whole texts).
    bool wait_child_done(double seconds = 60) {
        std::string path = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
        bool had_child = false;
        auto deadline = pty_deadline(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream f(path);
            std::string kids((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            bool has = kids.find_first_not_of(" \n") != std::string::npos;
            // The log's first line names the program the child runs (before
            // the first frame), however short it lived.
            if (has || screen_.find(program_) != std::string::npos) had_child = true;
            if (had_child && !has) return true;
            pump(50);
        }
        return false;
    }
    void send(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // The exit code once it ended (-1 when it did not within the deadline).
    int wait_exit(double seconds) {
        auto deadline = pty_deadline(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            pump(50);
        }
        return -1;
    }
    const std::string& screen() const { return screen_; }

private:
    void pump(int ms) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return;
        char buf[65536];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) screen_.append(buf, static_cast<size_t>(n));
    }
    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    std::string screen_;
    const std::string program_ = std::filesystem::canonical(VeskEnv::binary()).string();
};

class CockpitE2E : public E2ETest {
protected:
    void SetUp() override {
        auto r = vesk({"--repo", repo(), "repo-create", "-e", "none"});
        ASSERT_EQ(r.exit_code, 0) << r;
    }
};

TEST_F(CockpitE2E, ShowsTheBackupAndQuitsWithItsCode) {
    write_file(env.dir() + "/src/a", "a");
    write_file(env.dir() + "/src/b", "b");
    CockpitOnPty c(env, {"--cockpit", "--repo", repo(), "create", "--list", "one", env.dir() + "/src"});
    ASSERT_TRUE(c.wait_for("VeskBackup")) << c.screen();
    EXPECT_TRUE(c.wait_for("Toggle Translator")) << c.screen();
    ASSERT_TRUE(c.wait_child_done()) << c.screen();
    EXPECT_TRUE(c.wait_for("/src/b")) << c.screen();  // a status line in the log
    // The log names the program by its path, not by the kernel's link to it.
    EXPECT_TRUE(contains(c.screen(), "Starting Vesk process: " + std::filesystem::canonical(VeskEnv::binary()).string()))
        << c.screen();
    EXPECT_FALSE(contains(c.screen(), "/proc/self/exe")) << c.screen();
    c.send("q");
    EXPECT_EQ(c.wait_exit(20), 0) << c.screen();
    auto listed = vesk({"--repo", repo(), "repo-list"});
    EXPECT_TRUE(contains(listed.out, "  one  ")) << listed;
}

// The passphrase variables leave the cockpit's own environment at start-up;
// the command under it still gets them.
TEST_F(CockpitE2E, TheCommandGetsThePassphraseFromTheEnvironment) {
    const std::string enc = env.dir() + "/encrypted";
    auto created = vesk({"--repo", enc, "repo-create", "-e", "repokey-aes-ocb"},
                        RunOptions().with_env("VESK_PASSPHRASE", "cockpit secret"));
    ASSERT_EQ(created.exit_code, 0) << created;
    CockpitOnPty c(env, {"--cockpit", "--repo", enc, "repo-info"}, {{"VESK_PASSPHRASE", "cockpit secret"}});
    ASSERT_TRUE(c.wait_for("VeskBackup")) << c.screen();
    ASSERT_TRUE(c.wait_child_done()) << c.screen();
    c.send("q");
    EXPECT_EQ(c.wait_exit(20), 0) << c.screen();
}

TEST_F(CockpitE2E, AFailedCommandsCodeIsPassedOn) {
    // The same code a script would see without the cockpit.
    auto plain = vesk({"--repo", env.dir() + "/nosuchrepo", "repo-info"});
    ASSERT_NE(plain.exit_code, 0) << plain;
    CockpitOnPty c(env, {"--cockpit", "--repo", env.dir() + "/nosuchrepo", "repo-info"});
    ASSERT_TRUE(c.wait_for("VeskBackup")) << c.screen();
    ASSERT_TRUE(c.wait_child_done()) << c.screen();
    c.send("q");
    EXPECT_EQ(c.wait_exit(20), plain.exit_code) << c.screen();
}

TEST_F(CockpitE2E, CtrlCEndsAChildWaitingForALock) {
    const std::string gate = env.dir() + "/gate";
    auto holder = env.start({"--repo", repo(), "with-lock", "sh", "-c",
                             "echo running; while [ ! -e '" + gate + "' ]; do sleep 0.05; done"});
    ASSERT_TRUE(holder->wait_for_output("running"));
    CockpitOnPty c(env, {"--cockpit", "--lock-wait", "60", "--repo", repo(), "repo-list"});
    ASSERT_TRUE(c.wait_for("VeskBackup")) << c.screen();
    ::usleep(500 * 1000);  // let the child get to the lock
    c.send("\x03");  // ctrl+c: the quit key, not a signal to the child
    EXPECT_EQ(c.wait_exit(20), 143) << c.screen();
    write_file(gate, "");
    EXPECT_EQ(holder->wait().exit_code, 0);
}

TEST_F(CockpitE2E, ATermWithoutTerminfoEntryIsNamed) {
    struct Case {
        std::optional<std::string> term;
        std::string first_line;
    } cases[] = {
        {"nosuchterminal", "The terminal type \"nosuchterminal\" (TERM) has no terminfo entry."},
        {"", "The Vesk Cockpit needs the terminal's type in TERM, and TERM is not set."},
    };
    for (const auto& c : cases) {
        CockpitOnPty p(env, {"--cockpit", "help"}, {{"TERM", *c.term}});
        EXPECT_TRUE(p.wait_for("additional requirements")) << p.screen();
        EXPECT_EQ(p.wait_exit(20), 2) << p.screen();
        EXPECT_NE(p.screen().find(c.first_line), std::string::npos) << p.screen();
    }
}

}  // namespace
}  // namespace vesk::test

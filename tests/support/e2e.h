// End-to-end test support: runs the built vesk program (VESK_BINARY) in an
// environment of its own, a fresh temporary directory with HOME, a place for
// a repository and a clean environment (no VESK_* variables of the caller, no
// XDG directories), feeds it standard input and collects its exit code,
// standard output and standard error.
//
//   vesk::test::E2ETest fixture (or a VeskEnv of your own):
//     auto r = vesk({"--repo", repo(), "repo-create", "-e", "none"});
//     EXPECT_EQ(r.exit_code, 0) << r.err;
//
//   A running program can be sent signals:
//     auto p = env.start({"--info", "with-lock", ...});
//     ASSERT_TRUE(p->wait_for_output("waiting"));
//     p->send_signal(SIGTERM);
//     auto r = p->wait();
//
// The timeout of a run is a safety net against hangs (the child is killed and
// timed_out is set), never a measurement.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::testsupport {
class TestSshd;
}

namespace vesk::test {

struct RunOptions {
    // Standard input; absent: the null device.
    std::optional<std::string> input;
    // Seconds until the child is killed.
    double timeout = 120;
    // Variables added to (or replacing those of) the environment.
    std::map<std::string, std::string> env;
    // Variables removed from the environment.
    std::vector<std::string> unset_env;
    // Working directory; absent: the environment's directory.
    std::optional<std::string> cwd;
    // The program name the child sees as argv[0] (e.g. "veskfs").
    std::optional<std::string> argv0;
    // Start the program in a session of its own: it has no controlling
    // terminal even when the tests run in one.
    bool new_session = false;

    RunOptions& with_input(std::string data) { input = std::move(data); return *this; }
    RunOptions& with_timeout(double seconds) { timeout = seconds; return *this; }
    RunOptions& with_env(const std::string& key, std::string value) { env[key] = std::move(value); return *this; }
    RunOptions& without_env(std::string key) { unset_env.push_back(std::move(key)); return *this; }
    RunOptions& with_cwd(std::string dir) { cwd = std::move(dir); return *this; }
    RunOptions& with_argv0(std::string name) { argv0 = std::move(name); return *this; }
    RunOptions& in_new_session() { new_session = true; return *this; }
};

struct RunResult {
    int exit_code = -1;    // the exit status, or -1 when ended by a signal
    int term_signal = 0;   // the signal that ended the child, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

std::ostream& operator<<(std::ostream& os, const RunResult& r);

// A started child. Destroying it kills the child if it still runs.
class VeskProcess {
public:
    VeskProcess(pid_t pid, int in_fd, int out_fd, int err_fd, std::optional<std::string> input, double timeout);
    ~VeskProcess();
    VeskProcess(const VeskProcess&) = delete;
    VeskProcess& operator=(const VeskProcess&) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int sig);
    // Reads output until needle appears in stdout or stderr (true), the
    // child closes both, or `timeout` seconds pass (false).
    bool wait_for_output(std::string_view needle, double timeout = 30);
    // Output collected so far.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    // Feeds the rest of stdin, collects all output and waits for the end.
    RunResult wait();

private:
    // Moves data between the pipes for at most `ms` milliseconds.
    void pump(int ms);
    pid_t pid_;
    int in_fd_, out_fd_, err_fd_;
    std::string input_;
    size_t input_pos_ = 0;
    double deadline_;
    std::string out_, err_;
    bool reaped_ = false;
    RunResult result_;
};

class VeskEnv {
public:
    VeskEnv();
    ~VeskEnv();
    VeskEnv(const VeskEnv&) = delete;
    VeskEnv& operator=(const VeskEnv&) = delete;

    // The temporary directory (removed with the environment), HOME inside
    // it, and a repository path inside it (not created).
    const std::string& dir() const { return dir_; }
    std::string home() const { return dir_ + "/home"; }
    std::string repo() const { return dir_ + "/repo"; }
    // The environment the program gets before RunOptions::env is applied.
    std::map<std::string, std::string> base_env() const;
    // Writes a file below dir() (parents created) and returns its path.
    std::string write_file(const std::string& relpath, std::string_view content) const;

    RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const;
    std::unique_ptr<VeskProcess> start(const std::vector<std::string>& args, const RunOptions& options = {}) const;

    // The program under test.
    static std::string binary();

private:
    std::string dir_;
};

// `s` filled with spaces on the right to `width` characters, as the
// program's columns of names are.
inline std::string padded(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// Runs f with the calling thread (and so the programs it starts) bound to
// its first usable CPU, so that they run with one worker; false (f not run)
// when it has only one CPU anyway.
bool on_one_cpu(const std::function<void()>& f);

// `base` with which the program reaches `sshd` as "testhost" in ssh://
// locations: HOME is the server's client home and VESK_RSH runs ssh with its
// client configuration; no agent of the caller is asked.
RunOptions over_test_sshd(const testsupport::TestSshd& sshd, RunOptions base = {});

// A fixture with one VeskEnv per test.
class E2ETest : public ::testing::Test {
protected:
    VeskEnv env;
    RunResult vesk(const std::vector<std::string>& args, const RunOptions& options = {}) {
        return env.run(args, options);
    }
    std::string repo() const { return env.repo(); }
};

}  // namespace vesk::test

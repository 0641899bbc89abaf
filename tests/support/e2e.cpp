/*
 * Starts the program under test in a scratch directory with a controlled environment, and moves
 * its standard streams through pipes until it ends. VeskEnv prepares directory, variables and
 * arguments, forks, and hands the parent's pipe ends to a VeskProcess. There pump does all the
 * reading and writing, and wait_for_output and wait call it in loops bounded by one deadline set
 * at the start. A descriptor of -1 means that stream is closed, and these loops rely on it to know
 * when to stop.
 */
#include "support/e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "support/sshd.h"

extern char** environ;

namespace vesk::test {

namespace {

// The steady clock keeps deadlines right when the system time is changed.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

[[noreturn]] void child_fail(const char* what) {
    // Only async-signal-safe calls between fork and exec.
    const char* msg = strerror(errno);
    (void)!::write(2, what, strlen(what));
    (void)!::write(2, ": ", 2);
    (void)!::write(2, msg, strlen(msg));
    (void)!::write(2, "\n", 1);
    _exit(127);
}

}  // namespace

// Lets a failed gtest assertion on a RunResult show both output streams.
std::ostream& operator<<(std::ostream& os, const RunResult& r) {
    os << "exit_code=" << r.exit_code;
    if (r.term_signal) os << " signal=" << r.term_signal;
    if (r.timed_out) os << " (timed out)";
    os << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err;
    return os;
}

// ---------------------------------------------------------------- VeskProcess

VeskProcess::VeskProcess(pid_t pid, int in_fd, int out_fd, int err_fd, std::optional<std::string> input,
                         double timeout)
    : pid_(pid), in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd), input_(input.value_or("")),
      deadline_(now_s() + timeout) {
    // With a blocking descriptor, a large input could hang both sides: the parent stuck writing
    // while the child is stuck on a full output pipe nobody reads.
    if (in_fd_ >= 0) {
        ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
        // Empty input is closed at once, so the child reads end of file instead of waiting.
        if (input_.empty()) close_fd(in_fd_);
    }
}

VeskProcess::~VeskProcess() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
}

void VeskProcess::send_signal(int sig) {
    // Once reaped, the pid may be given to an unrelated process.
    if (!reaped_) ::kill(pid_, sig);
}

void VeskProcess::pump(int ms) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_fd_ >= 0) {
        idx_out = n;
        fds[n++] = {out_fd_, POLLIN, 0};
    }
    if (err_fd_ >= 0) {
        idx_err = n;
        fds[n++] = {err_fd_, POLLIN, 0};
    }
    if (in_fd_ >= 0) {
        idx_in = n;
        fds[n++] = {in_fd_, POLLOUT, 0};
    }
    if (n == 0) return;
    int r = ::poll(fds, static_cast<nfds_t>(n), ms);
    if (r <= 0) return;
    // One read per call, as poll promises only that the first will not block. End of file or a
    // real error closes the descriptor; an interrupted read is left for the next pump.
    auto drain = [](int& fd, std::string& buf) {
        char tmp[65536];
        ssize_t got = ::read(fd, tmp, sizeof tmp);
        if (got > 0)
            buf.append(tmp, static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
            close_fd(fd);
    };
    if (idx_out >= 0 && fds[idx_out].revents) drain(out_fd_, out_);
    if (idx_err >= 0 && fds[idx_err].revents) drain(err_fd_, err_);
    if (idx_in >= 0 && fds[idx_in].revents) {
        // The child no longer reads its input. Writing now would raise SIGPIPE in the test
        // process, so the rest is dropped.
        if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
            close_fd(in_fd_);
        } else {
            ssize_t w = ::write(in_fd_, input_.data() + input_pos_, input_.size() - input_pos_);
            if (w > 0) input_pos_ += static_cast<size_t>(w);
            // Closing after the last byte is what gives the child its end of file.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || input_pos_ >= input_.size()) close_fd(in_fd_);
        }
    }
}

bool VeskProcess::wait_for_output(std::string_view needle, double timeout) {
    // The wait never outlasts the process's own deadline: with 10 seconds left, a timeout of 30
    // ends after 10.
    double end = std::min(now_s() + timeout, deadline_);
    while (true) {
        // The whole buffers are searched each time, so text that arrived earlier or was split
        // between two reads is found. Searching before the end checks lets the last output count
        // too.
        if (out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos) return true;
        if ((out_fd_ < 0 && err_fd_ < 0) || now_s() >= end) return false;
        pump(50);
    }
}

RunResult VeskProcess::wait() {
    // The process can be reaped only once, so later calls return the stored result.
    if (reaped_) return result_;
    while ((out_fd_ >= 0 || err_fd_ >= 0 || in_fd_ >= 0) && now_s() < deadline_) pump(100);
    int st = 0;
    while (true) {
        // A child may close its output and run on, so its end is polled for without blocking and
        // the deadline still applies.
        pid_t w = ::waitpid(pid_, &st, WNOHANG);
        if (w == pid_) break;
        if (w < 0 && errno != EINTR) break;
        if (now_s() >= deadline_) {
            result_.timed_out = true;
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        pump(20);
        // With no descriptor open pump returns immediately, and this pause keeps the loop from
        // spinning.
        if (out_fd_ < 0 && err_fd_ < 0) ::usleep(10000);
    }
    // Output still open here means the deadline passed, even if the child itself has ended and a
    // descendant holds the pipe. The test must come before the final reads, which may close the
    // descriptors.
    if (out_fd_ >= 0 || err_fd_ >= 0) result_.timed_out = true;
    reaped_ = true;
    close_fd(in_fd_);
    // Anything still buffered in the pipes.
    for (int k = 0; k < 10 && (out_fd_ >= 0 || err_fd_ >= 0); ++k) pump(10);
    close_fd(out_fd_);
    close_fd(err_fd_);
    // After a signal exit_code keeps its initial -1.
    if (WIFEXITED(st)) {
        result_.exit_code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        result_.term_signal = WTERMSIG(st);
    }
    result_.out = out_;
    result_.err = err_;
    return result_;
}

// ---------------------------------------------------------------- VeskEnv

VeskEnv::VeskEnv() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-e2e-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
    dir_ = buf.data();
    std::filesystem::create_directories(home());
}

VeskEnv::~VeskEnv() {
    std::error_code ec;
    // Make everything removable, whatever permissions a test left behind.
    for (auto it = std::filesystem::recursive_directory_iterator(
             dir_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so symlinks are excluded to avoid changing a directory
        // outside the scratch tree. Rights are added before the iterator advances, which lets it
        // enter the directory.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // Errors go to ec because a destructor must not throw.
    std::filesystem::remove_all(dir_, ec);
}

std::string VeskEnv::binary() {
    // The variable wins over the path compiled in, so another binary can be tested without
    // rebuilding.
    if (const char* b = std::getenv("VESK_BINARY"); b && *b) return b;
#ifdef VESK_BINARY
    return VESK_BINARY;
#else
    return "vesk";
#endif
}

std::map<std::string, std::string> VeskEnv::base_env() const {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(kv.substr(0, eq));
        // Nothing of the caller's program settings or per-user directories.
        if (key.rfind("VESK_", 0) == 0 || key.rfind("XDG_", 0) == 0 || key == "SSH_ORIGINAL_COMMAND" ||
            key == "COLUMNS")
            continue;
        // The split is at the first '=', so "A=b=c" gives A the value "b=c".
        env[key] = std::string(kv.substr(eq + 1));
    }
    env["HOME"] = home();
    env["TMPDIR"] = dir_;
    if (!env.count("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["LANG"] = "C.UTF-8";
    env["LC_ALL"] = "C.UTF-8";
    env["TZ"] = "UTC";
    return env;
}

std::string VeskEnv::write_file(const std::string& relpath, std::string_view content) const {
    std::filesystem::path p = std::filesystem::path(dir_) / relpath;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
    return p.string();
}

std::unique_ptr<VeskProcess> VeskEnv::start(const std::vector<std::string>& args, const RunOptions& options) const {
    auto env = base_env();
    // Removal comes first: a variable named in both unset_env and env ends up set.
    for (const auto& k : options.unset_env) env.erase(k);
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers are taken only when env_strings is complete, since growing the vector would
    // move the strings. All this is built before fork, because allocating in the child of a
    // threaded process can deadlock.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string bin = binary();
    std::vector<std::string> argv_strings;
    // argv0 changes only the name the program sees; the file executed is still bin.
    argv_strings.push_back(options.argv0.value_or(bin));
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string cwd = options.cwd.value_or(dir_);

    // Without input these stay -1, which tells VeskProcess there is nothing to feed.
    int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
    int null_fd = -1;
    if (options.input) {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    } else {
        null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // Close-on-exec keeps the program from inheriting the original pipe ends. The copies dup2
    // makes on 0, 1 and 2 do not carry the flag and survive.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    bool new_session = options.new_session;
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (new_session && ::setsid() < 0) child_fail("setsid");
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Blocked and ignored signals outlast execve, so both are reset to keep the test runner's
        // settings from changing how the program reacts.
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        if (::dup2(options.input ? in_pipe[0] : null_fd, 0) < 0) child_fail("dup2");
        if (::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) child_fail("dup2");
        if (::chdir(cwd.c_str()) != 0) child_fail("chdir");
        ::execve(bin.c_str(), argv.data(), envp.data());
        child_fail("execve");
    }
    // The parent drops the child's ends; keeping the write ends would hold back end of file on the
    // output.
    if (null_fd >= 0) ::close(null_fd);
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    return std::make_unique<VeskProcess>(pid, in_pipe[1], out_pipe[0], err_pipe[0], options.input, options.timeout);
}

RunResult VeskEnv::run(const std::vector<std::string>& args, const RunOptions& options) const {
    return start(args, options)->wait();
}

bool on_one_cpu(const std::function<void()>& f) {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof(all), &all) != 0 || CPU_COUNT(&all) < 2) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            // With CPUs 2, 3 and 5 usable, only 2 is kept. Children inherit the mask across fork
            // and exec.
            CPU_SET(c, &one);
            break;
        }
    sched_setaffinity(0, sizeof(one), &one);
    f();
    sched_setaffinity(0, sizeof(all), &all);
    return true;
}

// base is taken by value, so the caller's options stay unchanged; a HOME or VESK_RSH already in it
// is replaced.
RunOptions over_test_sshd(const testsupport::TestSshd& sshd, RunOptions base) {
    return base.with_env("HOME", sshd.home())
        .with_env("VESK_RSH", "ssh -F " + sshd.client_config())
        .without_env("SSH_AUTH_SOCK");
}

}  // namespace vesk::test

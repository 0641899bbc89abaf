/*
 * Starts programs with fork and exec and follows them to their end. ChildProcess::spawn prepares
 * environment, arguments, PATH candidates and descriptors before it forks, and the child reports a
 * failed start through a close-on-exec pipe, so the caller gets an ordinary OSError.
 * popen_with_error_handling, create_filter_process and run_and_wait start their programs through
 * it. daemonize and daemonizing share detach, a double fork; daemonizing adds a pipe on which the
 * background sends one byte about its start. A return code is kept once known, so the same child
 * is not waited for twice.
 */
#include "vesk/helpers/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/version.h"

extern char** environ;

namespace vesk {

static auto process_logger = create_logger("vesk.helpers.process");

// A build that carries its own shared libraries defines this, so that system
// programs started as children do not load them.
#ifdef VESK_SELF_CONTAINED
static constexpr bool kSelfContained = true;
#else
static constexpr bool kSelfContained = false;
#endif

// ---------------------------------------------------------------- environment

Environment current_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        // Entries without "=" or with an empty name are dropped. Only the first "=" separates, so
        // "A=b=c" gives "A" the value "b=c"; of a repeated name, emplace keeps the first entry.
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

Environment prepare_subprocess_env(bool system, std::optional<Environment> env) {
    Environment out = env ? std::move(*env) : current_environment();
    if (system) {
        // Only the value is copied back; LD_LIBRARY_PATH_ORIG itself stays in the child's
        // environment.
        auto orig = out.find("LD_LIBRARY_PATH_ORIG");
        if (orig != out.end())
            out["LD_LIBRARY_PATH"] = orig->second;
        else if (kSelfContained)
            out.erase("LD_LIBRARY_PATH");
    }
    // The passphrase in any of its roles is ours alone.
    for (const char* name : {"VESK_PASSPHRASE", "VESK_OTHER_PASSPHRASE", "VESK_NEW_PASSPHRASE"}) out.erase(name);
    out["VESK_VERSION"] = std::string(VERSION);
    return out;
}

// ---------------------------------------------------------------- child processes

namespace {

// Moves fd to a number above 2 (close-on-exec), so that setting up the
// child's 0, 1 and 2 cannot overwrite a source descriptor.
int above_stdio(int fd) {
    // Numbers above 2, and -1, come back unchanged. Otherwise the old descriptor is closed, even
    // on failure, so callers may use only the returned number.
    if (fd < 0 || fd > 2) return fd;
    int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (n < 0) throw_os_error(err, "");
    return n;
}

// Setting the variable to -1 makes a second call do nothing, so explicit closing and a destructor
// can both use it.
void close_fd(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Descriptors that the parent prepared for one child, closed on every path.
struct SpawnFds {
    int child_side[3] = {-1, -1, -1};  // become the child's 0, 1, 2 (-1: inherit)
    // The pipe ends that the parent keeps. spawn takes them out at the end and leaves -1, so the
    // destructor closes them only when the start failed.
    int our_side[3] = {-1, -1, -1};
    // Carries a stage and an errno from a child that fails before its program runs; [0] is read by
    // the parent, [1] written by the child.
    int err_pipe[2] = {-1, -1};
    ~SpawnFds() {
        for (int& fd : child_side) close_fd(fd);
        for (int& fd : our_side) close_fd(fd);
        close_fd(err_pipe[0]);
        close_fd(err_pipe[1]);
    }
};

void prepare_stream(const ChildStdio& spec, int index, SpawnFds& fds) {
    switch (spec.kind) {
        case ChildStdio::Kind::Inherit: return;
        case ChildStdio::Kind::Null: {
            int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fd < 0) throw_os_error("/dev/null");
            fds.child_side[index] = above_stdio(fd);
            return;
        }
        case ChildStdio::Kind::Fd: {
            // Asking for a number of at least 3 does the work of above_stdio in one step.
            int fd = fcntl(spec.fd, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) throw_os_error();
            fds.child_side[index] = fd;
            return;
        }
        case ChildStdio::Kind::Pipe: {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) throw_os_error();
            int r = p[0], w = p[1];
            // stdin: the child reads; stdout/stderr: the child writes
            int child = index == 0 ? r : w, ours = index == 0 ? w : r;
            // above_stdio has already closed its own argument when it throws, so only the other
            // end is left to close here.
            try {
                fds.child_side[index] = above_stdio(child);
            } catch (...) {
                ::close(ours);
                throw;
            }
            fds.our_side[index] = above_stdio(ours);
            return;
        }
    }
}

// Lists the paths to try, in PATH order, before the fork, because building strings allocates
// memory. With PATH "/a::/b" the program "x" gives "/a/x", "./x" and "/b/x"; a name with "/" is
// its own single candidate.
std::vector<std::string> exec_candidates(const std::string& prog, const Environment& env) {
    if (prog.find('/') != std::string::npos) return {prog};
    std::string path;
    auto it = env.find("PATH");
    if (it != env.end()) {
        path = it->second;
    } else {
        path = "/bin:/usr/bin";
    }
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        auto colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // GCC 12 reports an overlapping copy inside std::string's inlined code here
        // (-Wrestrict): there is none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        if (dir.empty()) dir = ".";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        out.push_back(dir + "/" + prog);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

// Marks the descriptors instead of closing them, so that the child can still use its error pipe
// until execve succeeds, which then closes them all together.
void mark_cloexec_from(int lowfd) {
#ifdef SYS_close_range
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
    if (syscall(SYS_close_range, static_cast<unsigned>(lowfd), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    struct rlimit rl;
    long maxfd = 65536;
    // Reached when close_range is not available or fails. The loop then goes up to the soft
    // descriptor limit, at most 65536; fcntl on a number that is not open just fails.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
        maxfd = static_cast<long>(rl.rlim_cur);
    for (long fd = lowfd; fd < maxfd; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

enum : int { STAGE_SETUP = 1, STAGE_CHDIR = 2, STAGE_EXEC = 3 };

// Ends the child with _exit, so that exit handlers and stdio buffers copied from the parent are
// not run or flushed a second time. A message this short goes into the pipe in one piece.
[[noreturn]] void child_fail(int err_fd, int stage, int err) {
    int msg[2] = {stage, err};
    ssize_t unused = ::write(err_fd, msg, sizeof msg);
    (void)unused;
    _exit(127);
}

}  // namespace

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) throw ValueError("a child needs a program to run");
    save_original_dispositions();
    Environment env = options.env ? *options.env : prepare_subprocess_env(true);

    // All memory for the child is allocated here. After fork only the calling thread exists in the
    // child, and a lock that another thread held in the allocator would stay locked for good.
    std::vector<std::string> env_strings;
    env_strings.reserve(env.size());
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp points into env_strings, and argvp below into args, so neither vector may change before
    // execve.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argvp;
    for (auto& s : args) argvp.push_back(s.data());
    argvp.push_back(nullptr);
    std::vector<std::string> candidates = exec_candidates(argv[0], env);
    std::string cwd = options.cwd.value_or("");
    bool has_cwd = options.cwd.has_value();
    bool ign_int = options.ignore_sigint;
    int death_sig = options.parent_death_signal;
    bool new_session = options.new_session;
    pid_t parent_pid = getpid();

    SpawnFds fds;
    prepare_stream(options.stdin_stream, 0, fds);
    prepare_stream(options.stdout_stream, 1, fds);
    prepare_stream(options.stderr_stream, 2, fds);
    // Both ends are close-on-exec: a successful execve closes the child's write end, and the
    // parent reads end of file as the sign of success.
    if (pipe2(fds.err_pipe, O_CLOEXEC) != 0) throw_os_error();
    fds.err_pipe[0] = above_stdio(fds.err_pipe[0]);
    fds.err_pipe[1] = above_stdio(fds.err_pipe[1]);

    std::fflush(nullptr);  // nothing buffered is written twice
    pid_t pid = fork();
    if (pid < 0) throw_os_error();
    if (pid == 0) {
        // The child: async-signal-safe calls only from here on.
        int err_fd = fds.err_pipe[1];
        sigset_t none;
        sigemptyset(&none);
        // The signal mask is inherited through fork and execve, so signals blocked in the calling
        // thread would stay blocked in the new program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        // execve resets caught signals to the default but leaves ignored ones ignored, hence the
        // explicit reset.
        for (int s : {SIGPIPE, SIGXFSZ, SIGUSR1, SIGUSR2, SIGQUIT, SIGCHLD}) sigaction(s, &dfl, nullptr);
        restore_original_disposition(SIGHUP);
        restore_original_disposition(SIGTERM);
        if (new_session && setsid() < 0) child_fail(err_fd, STAGE_SETUP, errno);
        if (death_sig != 0) {
#ifdef __linux__
            if (prctl(PR_SET_PDEATHSIG, death_sig) != 0) child_fail(err_fd, STAGE_SETUP, errno);
            // The parent may have died before prctl took effect.
            if (getppid() != parent_pid) _exit(127);
#endif
        }
        if (ign_int)
            ignore_sigint();
        else
            restore_original_disposition(SIGINT);
        for (int i = 0; i < 3; ++i) {
            // dup2 leaves the copy without close-on-exec, so it survives execve while its source
            // does not. The sources are all above 2, so filling 0 cannot destroy the source of 1
            // or 2. A stream with -1 keeps the inherited descriptor.
            if (fds.child_side[i] >= 0 && dup2(fds.child_side[i], i) < 0) child_fail(err_fd, STAGE_SETUP, errno);
        }
        mark_cloexec_from(3);
        // Comes before the search, so a relative candidate such as "./x" is looked up in the new
        // directory, not in the parent's.
        if (has_cwd && chdir(cwd.c_str()) != 0) child_fail(err_fd, STAGE_CHDIR, errno);
        int err = ENOENT;
        bool saw_eacces = false;
        // execve returns only on failure. A missing file, a path through a non-directory or a
        // refused permission moves on to the next candidate; another error, such as ENOEXEC, ends
        // the search.
        for (const auto& c : candidates) {
            execve(c.c_str(), argvp.data(), envp.data());
            err = errno;
            if (err == EACCES) saw_eacces = true;
            if (err != ENOENT && err != ENOTDIR && err != EACCES) break;
        }
        // A refused candidate says more than a missing one: if "/a/x" gives EACCES and "/b/x" then
        // ENOENT, EACCES is reported.
        if (saw_eacces && (err == ENOENT || err == ENOTDIR)) err = EACCES;
        child_fail(err_fd, STAGE_EXEC, err);
    }

    // The parent.
    close_fd(fds.err_pipe[1]);
    // As long as the parent held a copy of the child's write end, reading the child's output would
    // not reach end of file.
    for (int& fd : fds.child_side) close_fd(fd);
    int msg[2] = {0, 0};
    size_t got = 0;
    // Blocks until the child has either executed its program (end of file, got stays 0) or sent
    // its report. This needs the parent's own write end closed first, as done above.
    while (got < sizeof msg) {
        ssize_t r = ::read(fds.err_pipe[0], reinterpret_cast<char*>(msg) + got, sizeof msg - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (got > 0) {
        int status;
        // The child is about to exit after its report; collecting it here leaves no zombie behind
        // the exception.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // An incomplete report holds no usable errno, so EIO stands in for it.
        int err = got == sizeof msg ? msg[1] : EIO;
        // A failed chdir names the directory, the other stages name the program.
        // popen_with_error_handling relies on this to tell a missing program from a missing
        // directory.
        throw_os_error(err, msg[0] == STAGE_CHDIR ? cwd : argv[0]);
    }
    ChildProcess cp;
    cp.pid_ = pid;
    cp.args_ = argv;
    // Ownership moves to the object: with -1 left behind, the destructor of fds does not close
    // these ends.
    cp.stdin_fd_ = std::exchange(fds.our_side[0], -1);
    cp.stdout_fd_ = std::exchange(fds.our_side[1], -1);
    cp.stderr_fd_ = std::exchange(fds.our_side[2], -1);
    return cp;
}

// The source is left with pid -1 and closed streams, so its destructor neither kills the child nor
// closes the descriptors that now belong here.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      args_(std::move(o.args_)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      returncode_(std::exchange(o.returncode_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        // The child held so far is killed and reaped, and its pipes closed, before its fields are
        // overwritten.
        release();
        pid_ = std::exchange(o.pid_, -1);
        args_ = std::move(o.args_);
        stdin_fd_ = std::exchange(o.stdin_fd_, -1);
        stdout_fd_ = std::exchange(o.stdout_fd_, -1);
        stderr_fd_ = std::exchange(o.stderr_fd_, -1);
        returncode_ = std::exchange(o.returncode_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
    close_stdin();
    close_stdout();
    close_stderr();
    if (pid_ > 0 && !returncode_) {
        // poll has to run before foreign_ is read: it collects a child that has already ended and
        // is also what discovers a foreign one. Only a child of ours that still runs is killed.
        if (!poll() && !foreign_) {
            ::kill(pid_, SIGKILL);
            wait_uninterruptible();
        }
    }
    pid_ = -1;
}

void ChildProcess::close_stdin() noexcept { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() noexcept { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() noexcept { close_fd(stderr_fd_); }

// Gives both kinds of ending one number: exit status 3 becomes 3, death by SIGKILL (9) becomes -9.
static int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

int ChildProcess::wait() {
    if (returncode_) return *returncode_;
    if (pid_ <= 0) throw ProgrammingError("no child to wait for");
    int status = 0;
    // When a signal check throws out of this call, returncode_ is still empty, so the caller can
    // go on to kill the child or wait again, as create_filter_process does.
    pid_t r = eintr_retry([&] { return waitpid(pid_, &status, 0); });
    if (r < 0 && errno == ECHILD) foreign_ = true;
    if (r < 0) throw_os_error();
    returncode_ = decode_status(status);
    return *returncode_;
}

int ChildProcess::wait_uninterruptible() noexcept {
    if (returncode_) return *returncode_;
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == ECHILD) foreign_ = true;
    // A failed wait is stored as -1 as well, so later calls return at once instead of waiting for
    // this pid again.
    returncode_ = r < 0 ? -1 : decode_status(status);
    return *returncode_;
}

std::optional<int> ChildProcess::poll() {
    if (returncode_) return returncode_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    // With WNOHANG the result is 0 while the child runs, which leaves returncode_ empty. When it
    // has ended, this call reaps it, and wait then answers from the stored code.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) returncode_ = decode_status(status);
    if (r < 0 && errno == ECHILD) foreign_ = true;
    return returncode_;
}

void ChildProcess::send_signal(int sig) noexcept {
    // A foreign child may have ended and been reaped by another process
    // meanwhile, and its number given to a new process.
    if (pid_ > 0 && !returncode_ && !poll() && !foreign_) ::kill(pid_, sig);
}

void ChildProcess::kill() noexcept { send_signal(SIGKILL); }

std::optional<ChildProcess> popen_with_error_handling(std::string_view cmd_line, std::string_view log_prefix,
                                                      const ChildOptions& options) {
    std::vector<std::string> words;
    try {
        words = shell_split(cmd_line);
    } catch (const ShellSplitError& e) {
        process_logger.error("%s%s", log_prefix, e.what());
        return std::nullopt;
    }
    if (words.empty()) {
        process_logger.error("%san empty command line is not permitted", log_prefix);
        return std::nullopt;
    }
    process_logger.debug("%scommand line: %s", log_prefix, repr_list(words));
    try {
        return ChildProcess::spawn(words, options);
    } catch (const OSError& e) {
        // A failed chdir carries the directory as its file name, so it is normally passed on
        // instead of being logged as a problem with the program.
        if (e.filename() == words[0]) {
            if (e.errno_() == ENOENT) {
                process_logger.error("%sexecutable not found: %s", log_prefix, words[0]);
                return std::nullopt;
            }
            if (e.errno_() == EACCES || e.errno_() == EPERM) {
                process_logger.error("%spermission denied: %s", log_prefix, words[0]);
                return std::nullopt;
            }
        }
        throw;
    }
}

bool is_terminal(int fd) { return isatty(fd) == 1; }

// ---------------------------------------------------------------- filter processes

void create_filter_process(const std::string& cmd, int stream, bool stream_close, bool inbound,
                           const std::function<void(int fd)>& body) {
    if (cmd.empty()) {
        try {
            body(stream);
        } catch (...) {
            // stream_close holds on failure too, here and in each error path below, so the caller
            // must not close the stream again after an exception.
            if (stream_close) ::close(stream);
            throw;
        }
        if (stream_close) ::close(stream);
        return;
    }
    ChildOptions opts;
    opts.env = prepare_subprocess_env(true);
    opts.ignore_sigint = true;
    if (inbound) {
        // The filter works on a duplicate of stream, so ours stays open until it is closed at the
        // end.
        opts.stdin_stream = ChildStdio::from_fd(stream);
        opts.stdout_stream = ChildStdio::pipe();
    } else {
        opts.stdin_stream = ChildStdio::pipe();
        opts.stdout_stream = ChildStdio::from_fd(stream);
    }
    std::optional<ChildProcess> proc;
    try {
        proc = popen_with_error_handling(cmd, "filter-process: ", opts);
    } catch (...) {
        if (stream_close) ::close(stream);
        throw;
    }
    if (!proc) {
        if (stream_close) ::close(stream);
        throw Error(format("filter {}: process creation failed", {FmtArg(cmd)}));
    }
    // The exception is held back until the filter has been reaped and the stream closed, then
    // thrown again at the end.
    std::exception_ptr failure;
    try {
        body(inbound ? proc->stdout_fd() : proc->stdin_fd());
        if (inbound) {
            // Read what the filter still has to say, so that a reader that
            // stopped early cannot leave it blocked on a full pipe.
            char buf[65536];
            while (eintr_retry([&] { return ::read(proc->stdout_fd(), buf, sizeof buf); }) > 0) {
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        process_logger.debug("Exception, killing the filter...");
        proc->kill();
    }
    // An outbound filter sees the end of its input only when this end is closed; waiting before
    // that could block both sides forever. The stream that is no pipe holds -1, and closing it
    // does nothing.
    proc->close_stdin();
    proc->close_stdout();
    process_logger.debug("Done, waiting for filter to die...");
    int rc;
    if (failure) {
        rc = proc->wait_uninterruptible();
    } else {
        try {
            rc = proc->wait();
        } catch (...) {
            // The wait itself can be interrupted by a signal exception. The filter is then killed
            // and reaped without further signal checks, so it does not outlive this call.
            failure = std::current_exception();
            proc->kill();
            rc = proc->wait_uninterruptible();
        }
    }
    process_logger.debug("filter cmd exited with code %d", rc);
    if (stream_close) ::close(stream);
    // Comes before the check of rc: after a kill, rc is usually -9, and reporting that would hide
    // the real cause.
    if (failure) std::rethrow_exception(failure);
    if (rc != 0) throw Error(percent_format("filter %s failed, rc=%d", {FmtArg(cmd), FmtArg(rc)}));
}

// ---------------------------------------------------------------- background

namespace {

void redirect_to_null(int target) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    // If target was closed beforehand, open may return that very number. It must then stay open
    // and lose close-on-exec; otherwise dup2 makes a copy without that flag and the extra
    // descriptor is closed.
    if (fd != target) {
        dup2(fd, target);
        ::close(fd);
    } else {
        fcntl(fd, F_SETFD, 0);
    }
}

void reap(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The part of detaching that both forms share: returns in the background
// (the grandchild); the foreground gets the intermediate's pid back in
// *foreground_child and returns as well.
bool detach(pid_t* foreground_child) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw_os_error();
    if (pid > 0) {
        *foreground_child = pid;
        return false;
    }
    // The first child leaves the terminal's session and leads a new one. The second fork yields a
    // process that is no session leader and so cannot acquire a controlling terminal by opening
    // one.
    setsid();
    pid_t pid2 = fork();
    if (pid2 < 0) _exit(1);
    if (pid2 > 0) _exit(0);
    if (chdir("/") != 0) {
        // "/" always exists; nothing sensible to do otherwise
    }
    redirect_to_null(0);
    redirect_to_null(1);
    return true;
}

}  // namespace

static FmtArgs triple_args(const platform::ProcessId& t) {
    return {FmtArg(t.host), FmtArg(static_cast<long long>(t.pid)), FmtArg(static_cast<long long>(t.thread))};
}

std::pair<platform::ProcessId, platform::ProcessId> daemonize() {
    // Taken before the fork, since the background has another process id; callers need both to
    // carry over what is recorded under the old one.
    platform::ProcessId old_id = platform::get_process_id();
    pid_t child = -1;
    if (!detach(&child)) {
        // The intermediate exits right after its own fork, so this wait is short.
        reap(child);
        process_logger.log(loglevel::DEBUG, "Daemonizing: Foreground process (%s, %s, %s) is now dying.", triple_args(old_id));
        flush_logging();
        // _exit skips exit handlers and static destructors, which would otherwise also run here
        // for state the background goes on using. Logging is therefore flushed by hand.
        _exit(0);
    }
    platform::ProcessId new_id = platform::get_process_id();
    redirect_to_null(2);
    return {old_id, new_id};
}

void daemonizing(const std::function<void(const platform::ProcessId&, const platform::ProcessId&)>& body, double timeout,
                 const std::function<void(int)>& foreground_exit) {
    platform::ProcessId old_id = platform::get_process_id();
    int report[2];
    // Created before detaching so that both sides inherit it. Close-on-exec keeps programs started
    // by the background from holding the write end open after the background is gone.
    if (pipe2(report, O_CLOEXEC) != 0) throw_os_error();
    pid_t child = -1;
    bool background;
    try {
        background = detach(&child);
    } catch (...) {
        ::close(report[0]);
        ::close(report[1]);
        throw;
    }
    // The foreground must close its own write end, or a background that dies silently would look
    // like one that is still starting, and only the timeout would end the wait.
    if (!background) {
        ::close(report[1]);
        reap(child);
        process_logger.log(loglevel::DEBUG, "Daemonizing: Foreground process (%s, %s, %s) is waiting for background process...",
                   triple_args(old_id));
        int exit_code = 1;
        try {
            // The three handlers last until the end of this try block and turn signals into
            // exceptions, which the catch clauses below translate into exit codes.
            signal_handler h_int(SIGINT, raising_signal_handler(RaiseAs::KeyboardInterrupt));
            signal_handler h_hup(SIGHUP, raising_signal_handler(RaiseAs::SigHup));
            signal_handler h_term(SIGTERM, raising_signal_handler(RaiseAs::SigTerm));
            // poll() waits real time, so the deadline is real time too.
            const int64_t deadline_ns = real_clock().monotonic_ns() + static_cast<int64_t>(timeout * 1e9);
            char answer = 0;
            bool answered = false, ended = false;
            while (!answered && !ended) {
                check_signals();
                const int64_t left_ms = (deadline_ns - real_clock().monotonic_ns()) / 1000000;
                if (left_ms <= 0) break;
                pollfd p{report[0], POLLIN, 0};
                // left_ms is rounded down, so one millisecond is added to keep poll from waking
                // just before the deadline. With 1.5 ms left, left_ms is 1 and poll waits up to 2
                // ms. A poll that times out returns to the loop, which checks the deadline again.
                int r = eintr_retry([&] { return ::poll(&p, 1, static_cast<int>(left_ms) + 1); });
                if (r < 0) throw_os_error();
                if (r == 0) continue;
                ssize_t n = eintr_retry([&] { return ::read(report[0], &answer, 1); });
                // A read of 0 bytes is end of file: every write end is closed and no report came.
                if (n == 1)
                    answered = true;
                else
                    ended = true;
            }
            if (answered) {
                // The background sends 'T' after body returned and 'H' after it threw.
                exit_code = answer == 'T' ? 0 : 1;
            } else if (ended) {
                process_logger.warning("Daemonizing: Background process ended without reporting its start.");
                exit_code = 1;
            } else {
                process_logger.warning("Daemonizing: Background process did not respond (timeout). Is it alive?");
                exit_code = 1;
            }
        } catch (const KeyboardInterrupt&) {
            process_logger.log(loglevel::DEBUG, "Daemonizing: Foreground process (%s, %s, %s) received SIGINT.",
                       triple_args(old_id));
            // The shell convention of 128 plus the signal number: 128 + 2 for SIGINT.
            exit_code = 130;
        } catch (...) {
            process_logger.warning("Daemonizing: Foreground process received an exception while waiting:\n%s",
                           exception_text(std::current_exception()));
            exit_code = 1;
        }
        ::close(report[0]);
        // Nothing may keep the foreground from exiting with the code it reports.
        // Nothing may keep the foreground from exiting with the code it reports (see above).
        quietly([&] { if (foreground_exit) foreground_exit(exit_code); });
        process_logger.log(loglevel::DEBUG, "Daemonizing: Foreground process (%s, %s, %s) is now dying.", triple_args(old_id));
        flush_logging();
        _exit(exit_code);
    }

    ::close(report[0]);
    platform::ProcessId new_id = platform::get_process_id();
    process_logger.log(loglevel::DEBUG, "Daemonizing: Background process (%s, %s, %s) is starting...", triple_args(new_id));
    auto send_report = [&](char what) {
        signal_handler no_sigpipe(SIGPIPE, SIG_IGN);  // a vanished foreground must not kill us
        // A foreground that has already given up makes this write fail with EPIPE, since SIGPIPE
        // is ignored here. That is only logged, and the background carries on.
        try {
            write_all(report[1], std::string_view(&what, 1));
        } catch (const OSError& e) {
            process_logger.error("Daemonizing: Trying to kill the foreground process raised an exception:\n%s", e.what());
        }
        ::close(report[1]);
    };
    try {
        body(old_id, new_id);
    } catch (...) {
        process_logger.warning("Daemonizing: Background process raised an exception while starting:\n%s",
                       exception_text(std::current_exception()));
        // Sent before the exception goes further, so the foreground learns of the failure without
        // waiting for the background to finish its clean-up.
        send_report('H');
        redirect_to_null(2);
        throw;
    }
    process_logger.log(loglevel::DEBUG, "Daemonizing: Background process (%s, %s, %s) has started.", triple_args(new_id));
    send_report('T');
    // Standard error is given up only now, so that messages from the start still reach the
    // terminal.
    redirect_to_null(2);
}

// ---------------------------------------------------------------- unmounting

namespace {

// Runs a system program with the system child environment and waits for it;
// nullopt when it does not exist.
std::optional<int> run_and_wait(const std::vector<std::string>& argv) {
    std::optional<ChildProcess> child;
    try {
        child = ChildProcess::spawn(argv);
    } catch (const OSError& e) {
        if (e.errno_() == ENOENT) return std::nullopt;
        throw;
    }
    int rc = child->wait();
    // Turns the negative form into the shell's: a child ended by signal 9 has rc -9, and 128 -
    // (-9) gives 137.
    return rc < 0 ? 128 - rc : rc;  // -N: ended by signal N
}

}  // namespace

int umount(const std::string& mountpoint) {
    // Debian's fuse3 ships fusermount as well, so its fusermount3 is never
    // needed; where neither exists, the system's umount does it.
    std::optional<int> rc = run_and_wait({"fusermount", "-u", mountpoint});
    // umount is tried only when fusermount does not exist. A fusermount that ran and failed is the
    // final answer, and its status is returned.
    if (!rc) rc = run_and_wait({"umount", mountpoint});
    if (!rc) throw OSError(ENOENT, "umount");
    set_ec(*rc);
    return *rc;
}

}  // namespace vesk

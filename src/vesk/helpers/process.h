// Processes and signals: signal flags and the exceptions they become, the
// two-stage Ctrl-C manager, child processes with their environment, filter
// processes around a stream, detaching into the background and the periodic
// ThreadRunner.
//
// Signal handlers only set flags (a C++ handler cannot unwind the interrupted
// code). Long loops and blocking calls call check_signals(), which throws the
// exception of a pending signal on the main thread; blocking system calls go
// through eintr_retry(), and because handlers are installed without
// SA_RESTART, a signal makes such a call return EINTR and get checked. Threads
// other than the main thread block these signals (block_signals_in_thread(),
// spawn_thread()), so the handlers always run on the main thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "vesk/platform/base.h"

namespace vesk {

// ---------------------------------------------------------------- exceptions

// A root of its own: ordinary error handlers (Error, ErrorBase) do not catch it.
class SignalException : public std::exception {
public:
    const char* what() const noexcept override { return "SignalException"; }
};
// SIGHUP; the command frame maps it to exit code 129.
class SigHup : public SignalException {
public:
    const char* what() const noexcept override { return "SigHup"; }
};
// SIGTERM; the command frame maps it to exit code 143.
class SigTerm : public SignalException {
public:
    const char* what() const noexcept override { return "SigTerm"; }
};
// Ctrl-C that ends the run at once (exit code 130); outside the error model too.
class KeyboardInterrupt : public std::exception {
public:
    const char* what() const noexcept override { return "KeyboardInterrupt"; }
};

// ---------------------------------------------------------------- signal handlers

// A plain signal handler function (async-signal-safe code only).
using SignalFunc = void (*)(int);

// The exception a raising handler leads to.
enum class RaiseAs { KeyboardInterrupt, SigHup, SigTerm };

// A handler that first sets its signal to ignored (so that a repeated signal
// cannot disturb the clean-up) and then marks the exception as pending; the
// next check_signals() on the main thread throws it.
SignalFunc raising_signal_handler(RaiseAs kind);
// A handler that only records the signal: check_signals() then runs the
// report callback registered for it (set_report_handler) or, without one,
// take_sigusr1()/take_sigusr2() return true once.
SignalFunc report_signal_handler();

// The number of a signal name ("SIGINT", "SIGUSR1", ...), or nothing for a
// name this system does not define (SIGINFO on Linux).
std::optional<int> signal_number(std::string_view name);

// A scope that installs a handler for a signal (by number or by name) and
// restores the previous disposition when it ends. A name this system does not
// define installs nothing. Handlers are installed without SA_RESTART.
class signal_handler {
public:
    signal_handler(int sig, SignalFunc handler);
    signal_handler(std::string_view sig_name, SignalFunc handler);
    ~signal_handler();
    signal_handler(const signal_handler&) = delete;
    signal_handler& operator=(const signal_handler&) = delete;
    // Whether a handler was installed (false for an undefined name).
    bool installed() const { return installed_; }

private:
    void install(int sig, SignalFunc handler);
    int sig_ = 0;
    bool installed_ = false;
    struct sigaction old_ {};
};

// The handlers of a whole run, as a scope: SIGINT raises KeyboardInterrupt,
// SIGHUP SigHup, SIGTERM SigTerm; SIGUSR1 (and SIGINFO where it exists) and
// SIGUSR2 are report signals; SIGPIPE is ignored (write errors report EPIPE).
// Leaving the scope restores every previous disposition.
class MainSignalHandlers {
public:
    MainSignalHandlers();
    ~MainSignalHandlers();
    MainSignalHandlers(const MainSignalHandlers&) = delete;
    MainSignalHandlers& operator=(const MainSignalHandlers&) = delete;

private:
    std::vector<std::unique_ptr<signal_handler>> scopes_;
};
// The same for the rest of the process (nothing is restored).
void install_signal_handlers();

// Sets SIGINT to ignored in this process (a new child does this before it
// executes its program, so that Ctrl-C reaches only us).
void ignore_sigint();

// Throws SigTerm, SigHup or KeyboardInterrupt when such a signal is pending,
// and runs the report callback of a pending report signal. Does nothing on
// any thread but the main thread (there it would take the signal away from
// the code that must unwind): other threads may ask signal_pending().
void check_signals();
// Whether an exception-raising signal is pending (any thread, consumes nothing).
bool signal_pending();
// Retries a system call that failed with EINTR, checking signals in between.
template <class F>
auto eintr_retry(F&& f) -> decltype(f()) {
    while (true) {
        auto r = f();
        if (r == -1 && errno == EINTR) {
            check_signals();
            continue;
        }
        return r;
    }
}
// Waits until fd has something to read (or its end, or an error). A signal
// that arrived before the wait or during it is acted on (check_signals) with
// no window between the check and the wait, so a Ctrl-C that comes just
// before a read from a terminal cannot leave the read blocked; a signal that
// raises nothing (a report request) just returns, and the caller waits again.
void wait_readable(int fd);
// SIGUSR1 (or SIGINFO) / SIGUSR2 requests since the last call, for code that
// registered no report callback (each returns true once per request).
bool take_sigusr1();
bool take_sigusr2();
// Registers the callback that check_signals() runs on the main thread when
// the report signal arrived (SIGUSR1 or SIGUSR2); an empty function removes
// it. Signals of the same number that arrive while it runs are dropped.
void set_report_handler(int sig, std::function<void()> fn);

// Blocks the signals that the handlers above serve in the calling thread; a
// thread other than the main thread calls it first.
void block_signals_in_thread();
// Starts a thread that has those signals blocked from its first instruction.
std::thread spawn_thread(std::function<void()> body);

// ---------------------------------------------------------------- Ctrl-C manager

// The two-stage Ctrl-C manager (one per process, sig_int()). While entered it
// replaces the SIGINT handler: the first SIGINT only sets the flag (the
// command carries on and fails at the end of its main loop); a second one at
// least 20 ms after the first restores the previous handler and makes the
// next check_signals() throw KeyboardInterrupt; one sooner is ignored (a
// duplicate delivered to the process group). Entered once per process.
class SigIntManager {
public:
    static constexpr long long debounce_interval = 20000000;  // ns

    // Installs the manager's handler, keeping the previous one. Entering a
    // second time is a programming error (ProgrammingError).
    void enter();
    // Restores the previous handler unless a second SIGINT already did; idempotent.
    void exit() noexcept;
    // True once a SIGINT arrived while entered.
    explicit operator bool() const;
    bool action_triggered() const;
    bool action_done() const;
    void action_completed();
};
SigIntManager& sig_int();

// Enters sig_int() for the lifetime of the object.
class SigIntScope {
public:
    SigIntScope() { sig_int().enter(); }
    ~SigIntScope() { sig_int().exit(); }
    SigIntScope(const SigIntScope&) = delete;
    SigIntScope& operator=(const SigIntScope&) = delete;
};

// ---------------------------------------------------------------- command lines

// A command line that cannot be split into words.
class ShellSplitError : public std::exception {
public:
    explicit ShellSplitError(std::string reason) : reason_(std::move(reason)) {}
    const char* what() const noexcept override { return reason_.c_str(); }

private:
    std::string reason_;
};

// Splits a command line into words as a POSIX shell does with quoting, and
// nothing else (no expansion, no operators, no comments): blanks (space, tab,
// newline) separate words; 'single quotes' keep everything literally;
// "double quotes" keep everything except that a backslash before $ ` " \ or
// a newline escapes it; outside quotes a backslash escapes any character and
// a backslash-newline disappears; quotes may make empty words ('' is one).
// Throws ShellSplitError "No closing quotation" or "No escaped character".
std::vector<std::string> shell_split(std::string_view line);
// Python-style list text of words: ['gzip', '-9'].
std::string repr_list(const std::vector<std::string>& words);

// ---------------------------------------------------------------- environment

using Environment = std::map<std::string, std::string>;

// This process's environment.
Environment current_environment();
// The environment for a child: a copy of env (default: this process's) with
// VESK_PASSPHRASE, VESK_OTHER_PASSPHRASE and VESK_NEW_PASSPHRASE removed and
// VESK_VERSION set to the program's version. With system (a system program,
// not a copy of this one): LD_LIBRARY_PATH gets the value of
// LD_LIBRARY_PATH_ORIG when that is set, else a self-contained build (one
// that carries its own libraries) removes it; a normal build leaves it.
Environment prepare_subprocess_env(bool system, std::optional<Environment> env = std::nullopt);

// ---------------------------------------------------------------- child processes

// Where one of a child's standard streams goes.
struct ChildStdio {
    enum class Kind { Inherit, Pipe, Null, Fd };
    Kind kind = Kind::Inherit;
    int fd = -1;
    static ChildStdio inherit() { return {}; }
    static ChildStdio pipe() { return {Kind::Pipe, -1}; }
    static ChildStdio null() { return {Kind::Null, -1}; }
    // The child gets a duplicate of fd (ours stays open).
    static ChildStdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

struct ChildOptions {
    ChildStdio stdin_stream, stdout_stream, stderr_stream;
    // Used as given; without it the child gets prepare_subprocess_env(true).
    std::optional<Environment> env;
    // Run ignore_sigint() in the child before it executes its program.
    bool ignore_sigint = false;
    std::optional<std::string> cwd;
};

// A started child. Its descriptors above 2 are closed, its signal mask is
// empty and its signal dispositions (SIGPIPE included) are the defaults
// (except SIGINT with ignore_sigint). Move-only; a child that was not waited
// for when the object goes is killed (SIGKILL) and reaped, and our pipe ends
// are closed.
class ChildProcess {
public:
    // Forks and executes argv[0] (searched on the PATH of the child's
    // environment when it has no "/"). Throws OSError with the program's name
    // when it cannot be executed (ENOENT, EACCES, ENOEXEC, ...), after the
    // failed child was reaped; ValueError for an empty argv.
    static ChildProcess spawn(const std::vector<std::string>& argv, const ChildOptions& options = {});

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    const std::vector<std::string>& args() const { return args_; }
    // Our ends of the pipes (-1 where the stream is no pipe or was closed).
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    void close_stdin() noexcept;
    void close_stdout() noexcept;
    void close_stderr() noexcept;

    // Waits for the end: the exit status, or -N for a child ended by signal
    // N. Signals are checked while waiting (the child keeps running if an
    // exception leaves).
    int wait();
    // The same without checking signals, for clean-up paths that must not be
    // interrupted (after kill(), the child ends at once).
    int wait_uninterruptible() noexcept;
    // The return code when the child has ended, without blocking.
    std::optional<int> poll();
    std::optional<int> returncode() const { return returncode_; }
    // Sends a signal unless the child was already reaped.
    void send_signal(int sig) noexcept;
    void kill() noexcept;

private:
    void release() noexcept;
    pid_t pid_ = -1;
    std::vector<std::string> args_;
    int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
    std::optional<int> returncode_;
};

// Splits the command line (shell_split) and starts it. Returns nothing after
// logging at error level: log_prefix + the reason for a line that cannot be
// split, log_prefix + "an empty command line is not permitted",
// "%sexecutable not found: %s" or "%spermission denied: %s" (prefix,
// program). The words are logged at debug level first ("%scommand line: %s").
// Other start failures are thrown (OSError). The exit code is not touched.
std::optional<ChildProcess> popen_with_error_handling(std::string_view cmd_line, std::string_view log_prefix = {},
                                                      const ChildOptions& options = {});

// Whether the descriptor is a terminal.
bool is_terminal(int fd = 1);

// Puts the filter program cmd between the caller and the stream fd, runs
// body with the descriptor to use, and cleans up. Without cmd, body gets
// stream itself. Inbound (reading): the filter reads stream and body reads
// the filter's output; outbound (writing): body writes the filter's input
// and the filter writes stream. The filter runs with the system child
// environment and SIGINT ignored. stream is closed at the end when
// stream_close is set. Throws Error "filter {cmd}: process creation failed"
// when it cannot start, Error "filter %s failed, rc=%d" when it ends with a
// code other than 0 after body succeeded; when body fails (or is
// interrupted) the filter is killed and body's exception passes on. An
// inbound filter's remaining output is drained before it is waited for.
void create_filter_process(const std::string& cmd, int stream, bool stream_close, bool inbound,
                           const std::function<void(int fd)>& body);

// ---------------------------------------------------------------- background

// Detaches into the background and returns (old id, new id) there (the lock
// owner identities of platform::get_process_id, before and after); the
// calling (foreground) process exits with 0 at once. The background runs in a
// new session in "/", with standard input, output and error on the null device.
std::pair<platform::ProcessId, platform::ProcessId> daemonize();

// Detaches like daemonize(), but the foreground waits up to timeout seconds
// for the background to report how its start went and exits with: 0 when
// body returned, 1 when body threw, 130 on SIGINT, 1 on any other failure or
// when nothing was reported in time. Just before the foreground exits,
// foreground_exit (when given) sees that code (the command frame shows it).
// The report travels through a pipe that only the background holds. In the
// background, body runs with (old id, new id) and standard error still
// attached; its exception is logged and passes on; when it returns,
// standard error too goes to the null device.
void daemonizing(const std::function<void(const platform::ProcessId& old_id, const platform::ProcessId& new_id)>& body,
                 double timeout = 5, const std::function<void(int exit_code)>& foreground_exit = {});

// ---------------------------------------------------------------- ThreadRunner

// Calls target on a thread of its own at once and then every sleep_interval
// seconds until terminate(). A target that throws ends the thread; the
// failure is logged at error level and kept for failure().
class ThreadRunner {
public:
    ThreadRunner(double sleep_interval, std::function<void()> target);
    template <class F, class A0, class... A>
    ThreadRunner(double sleep_interval, F&& f, A0&& a0, A&&... a)
        : ThreadRunner(sleep_interval, std::function<void()>(std::bind(std::forward<F>(f), std::forward<A0>(a0),
                                                                       std::forward<A>(a)...))) {}
    ~ThreadRunner();
    ThreadRunner(const ThreadRunner&) = delete;
    ThreadRunner& operator=(const ThreadRunner&) = delete;

    void start();
    // Asks the thread to stop and waits until it has ended; the target is not
    // running once this returns. Does nothing when never started.
    void terminate();
    // The exception that ended the thread, if the target threw.
    std::exception_ptr failure() const;

private:
    void loop();
    double interval_;
    std::function<void()> target_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool keep_running_ = false;
    std::exception_ptr failure_;
};

}  // namespace vesk

// Signals: the exceptions they become, the handlers that only set flags, the
// checks that turn a pending signal into its exception, report requests
// (SIGUSR1/SIGUSR2), signal masks of threads and the two-stage Ctrl-C manager.
//
// Signal handlers only set flags (a C++ handler cannot unwind the interrupted
// code). Long loops and blocking calls call check_signals(), which throws the
// exception of a pending signal on the main thread; blocking system calls go
// through eintr_retry(), and because handlers are installed without
// SA_RESTART, a signal makes such a call return EINTR and get checked. Threads
// other than the main thread block these signals (block_signals_in_thread(),
// spawn_thread() of threads.h), so the handlers always run on the main thread.
#pragma once

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk/helpers/errors.h"

namespace vesk {

// ---------------------------------------------------------------- exceptions

// A root of its own: ordinary error handlers (Error, ErrorBase) do not catch it.
class SignalException : public PlainException {
public:
    const char* what() const noexcept override { return "SignalException"; }
};
// SIGHUP; the command frame ends with exit code 129.
class SigHup : public SignalException {
public:
    const char* what() const noexcept override { return "SigHup"; }
    int exit_code() const override { return EXIT_SIGNAL_BASE + SIGHUP; }
};
// SIGTERM; the command frame ends with exit code 143.
class SigTerm : public SignalException {
public:
    const char* what() const noexcept override { return "SigTerm"; }
    int exit_code() const override { return EXIT_SIGNAL_BASE + SIGTERM; }
};
// Ctrl-C that ends the run at once (exit code 130); outside the error model too.
class KeyboardInterrupt : public PlainException {
public:
    const char* what() const noexcept override { return "KeyboardInterrupt"; }
    int exit_code() const override { return EXIT_SIGNAL_BASE + SIGINT; }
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
// With a timeout (milliseconds) it waits at most that long; the result says
// whether fd became readable (false after a timeout or such an interruption).
bool wait_readable(int fd, std::optional<int> timeout_ms = std::nullopt);
// The same wait over several descriptors and events at once (the revents of
// each entry are filled in); the number of ready entries, 0 after a timeout
// or an interruption that raised nothing. No timeout: waits until one is ready.
int wait_ready(struct pollfd* fds, size_t count, std::optional<int> timeout_ms = std::nullopt);
// SIGUSR1 (or SIGINFO) / SIGUSR2 requests since the last call, for code that
// registered no report callback (each returns true once per request).
bool take_sigusr1();
bool take_sigusr2();
// Registers the callback that check_signals() runs on the main thread when
// the report signal arrived (SIGUSR1 or SIGUSR2); an empty function removes
// it. Signals of the same number that arrive while it runs are dropped.
void set_report_handler(int sig, std::function<void()> fn);

// Blocks the signals that the handlers above serve in the calling thread; a
// thread other than the main thread calls it first (spawn_thread() of
// threads.h does it for the threads it starts).
void block_signals_in_thread();

// The dispositions of SIGINT, SIGHUP and SIGTERM this process started with,
// recorded once (before the first handler of a run replaces them), so that
// children get back what our parent gave us: a SIGHUP ignored under nohup
// stays ignored. restore_original_disposition() sets sig (one of the three)
// to ignored when it was ignored then, else to the default; it is
// async-signal-safe, for a child between fork and exec.
void save_original_dispositions();
void restore_original_disposition(int sig);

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

}  // namespace vesk

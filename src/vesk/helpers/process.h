// Processes and signals: signal flags and the exceptions they become, the
// two-stage Ctrl-C manager, child processes with their environment, filter
// processes, detaching into the background and the periodic ThreadRunner.
//
// Signal handlers only set flags. Long loops and blocking calls call
// check_signals(), which raises the exception of a pending signal; blocking
// system calls go through eintr_retry() so an interrupted call checks too.
#pragma once

#include <cerrno>
#include <exception>
#include <string>

namespace vesk {

// A root of its own: ordinary error handlers (Error, ErrorBase) do not catch it.
class SignalException : public std::exception {
public:
    const char* what() const noexcept override { return "SignalException"; }
};
class SigHup : public SignalException {
public:
    const char* what() const noexcept override { return "SigHup"; }
};
class SigTerm : public SignalException {
public:
    const char* what() const noexcept override { return "SigTerm"; }
};
// Ctrl-C that ends the run at once (exit code 130); outside the error model too.
class KeyboardInterrupt : public std::exception {
public:
    const char* what() const noexcept override { return "KeyboardInterrupt"; }
};

// Installs the flag-setting handlers for SIGINT, SIGHUP, SIGTERM (raising once
// checked), SIGUSR1/SIGUSR2 (report requests), and ignores SIGPIPE. Handlers are
// installed without SA_RESTART.
void install_signal_handlers();
// Raises SigTerm, SigHup or KeyboardInterrupt when such a signal is pending
// (and, while the Ctrl-C manager is entered, only for a second SIGINT 20 ms or
// more after the first).
void check_signals();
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
// SIGUSR1 / SIGUSR2 requests since the last call (each returns true once).
bool take_sigusr1();
bool take_sigusr2();

// The two-stage Ctrl-C manager: while entered, a first SIGINT only sets the
// flag; a second one at least 20 ms later raises KeyboardInterrupt.
class SigIntManager {
public:
    void enter();
    void exit();
    explicit operator bool() const;  // a SIGINT arrived
    bool action_triggered() const;
    bool action_done() const;
    void action_completed();
};
SigIntManager& sig_int();

}  // namespace vesk

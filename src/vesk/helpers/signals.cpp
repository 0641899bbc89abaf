/*
 * Turns asynchronous signals into ordinary control flow on the main thread. Handlers do little
 * more than set flags; check_signals() later picks those flags up and throws the matching
 * exception or runs a report callback. wait_ready() closes the gap between that check and a
 * blocking poll. The Ctrl-C manager layers a two-step SIGINT on top: the first press is only
 * recorded, a later one feeds the same pending flag as the plain handler. Starting dispositions
 * are recorded before the first handler goes in, so they can be put back for children.
 */
#include "vesk/helpers/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"

namespace vesk {

namespace {

// ---------------------------------------------------------------- signal state
//
// Everything a handler touches is a sig_atomic_t or a lock-free atomic.

volatile sig_atomic_t g_any = 0;  // some flag below may be set
// Set in a handler and cleared by check_signals() just before it throws, so one flag yields one
// exception however often the signal came.
volatile sig_atomic_t g_pending_int = 0, g_pending_hup = 0, g_pending_term = 0;
volatile sig_atomic_t g_usr1 = 0, g_usr2 = 0;

// Ctrl-C manager
volatile sig_atomic_t g_mgr_entered = 0;    // enter() was called (ever)
volatile sig_atomic_t g_mgr_installed = 0;  // its handler is in place
volatile sig_atomic_t g_mgr_triggered = 0;  // _sig_int_triggered
volatile sig_atomic_t g_mgr_action = 0;     // _action_triggered
std::atomic<long long> g_mgr_last{-1};      // ns of the first SIGINT, -1: none
// What SIGINT did before enter(); both the handler and exit() put it back.
struct sigaction g_mgr_prev {};
bool g_action_done = false;

// A lock inside the atomic could deadlock if the handler interrupted the code holding it.
static_assert(std::atomic<long long>::is_always_lock_free);

// The dispositions this process started with, so that children get back what
// our parent gave us (a SIGHUP ignored under nohup stays ignored).
struct sigaction g_orig_int {}, g_orig_hup {}, g_orig_term {};
bool g_orig_saved = false;

// Slot 0 serves SIGUSR1 and SIGINFO, slot 1 SIGUSR2. The running flags stop a callback that itself
// reaches check_signals() from being entered again.
std::function<void()> g_report_fn[2];
bool g_report_running[2] = {false, false};

// Async-signal-safe in every clock (see clock.h): the handler reads it.
long long clock_ns() { return current_clock().monotonic_ns(); }

void set_ignored(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// Ignores further SIGINTs first, so that repeated presses cannot interrupt the unwinding; that
// lasts until some code sets the disposition again. errno is kept because the handler may run
// between a failed call and the test of its error.
void raise_int_handler(int sig) {
    int saved = errno;
    set_ignored(sig);
    g_pending_int = 1;
    g_any = 1;
    errno = saved;
}
void raise_hup_handler(int sig) {
    int saved = errno;
    set_ignored(sig);
    g_pending_hup = 1;
    g_any = 1;
    errno = saved;
}
void raise_term_handler(int sig) {
    int saved = errno;
    set_ignored(sig);
    g_pending_term = 1;
    g_any = 1;
    errno = saved;
}

// Unlike the raising handlers this one stays in place, so reports can be requested again and
// again.
void report_handler(int sig) {
    if (sig == SIGUSR2)
        g_usr2 = 1;
    else
        g_usr1 = 1;  // SIGUSR1 and SIGINFO where it exists
    g_any = 1;
}

// The first press leaves g_any alone, so check_signals() throws nothing and the program can stop
// at a point of its choosing. The time is stored only once: with a first press at t, presses
// before t + debounce_interval are dropped, and the first one at or after it interrupts.
void manager_handler(int) {
    int saved = errno;
    long long now = clock_ns();
    long long last = g_mgr_last.load();
    if (last < 0) {
        g_mgr_last.store(now);
        g_mgr_triggered = 1;
        g_mgr_action = 1;
    } else if (now - last >= SigIntManager::debounce_interval) {
        // the second Ctrl-C: hand SIGINT back and interrupt
        sigaction(SIGINT, &g_mgr_prev, nullptr);
        g_mgr_installed = 0;
        g_pending_int = 1;
        g_any = 1;
    }
    // else: a duplicate of the first one (process group delivery), ignored
    errno = saved;
}

// On Linux the main thread's id equals the process id. The answer is cached per thread to spare
// the system call.
bool on_main_thread() {
    thread_local const bool is_main = static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
    return is_main;
}

const std::vector<int>& served_signals() {
    static const std::vector<int> s = {SIGINT, SIGHUP, SIGTERM, SIGUSR1, SIGUSR2};
    return s;
}

// Only "ignored" carries over; any other disposition, a handler included, becomes the default. The
// SA_SIGINFO test matters because sa_handler may share storage with sa_sigaction and then holds no
// plain handler value.
void reset_to(int sig, const struct sigaction& orig) {
    struct sigaction sa {};
    sa.sa_handler = (orig.sa_handler == SIG_IGN && !(orig.sa_flags & SA_SIGINFO)) ? SIG_IGN : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

}  // namespace

// ---------------------------------------------------------------- original dispositions

void save_original_dispositions() {
    // Only the first call counts: a later one would record our own handlers as the originals.
    if (g_orig_saved) return;
    sigaction(SIGINT, nullptr, &g_orig_int);
    sigaction(SIGHUP, nullptr, &g_orig_hup);
    sigaction(SIGTERM, nullptr, &g_orig_term);
    g_orig_saved = true;
}

void restore_original_disposition(int sig) {
    if (sig == SIGINT)
        reset_to(SIGINT, g_orig_int);
    else if (sig == SIGHUP)
        reset_to(SIGHUP, g_orig_hup);
    else if (sig == SIGTERM)
        reset_to(SIGTERM, g_orig_term);
}

// ---------------------------------------------------------------- handlers

SignalFunc raising_signal_handler(RaiseAs kind) {
    switch (kind) {
        case RaiseAs::KeyboardInterrupt: return raise_int_handler;
        case RaiseAs::SigHup: return raise_hup_handler;
        case RaiseAs::SigTerm: return raise_term_handler;
    }
    return raise_int_handler;
}

SignalFunc report_signal_handler() { return report_handler; }

// Names match exactly, upper case and "SIG" prefix included: "SIGHUP" is found, "HUP" is not.
std::optional<int> signal_number(std::string_view name) {
    static const std::pair<std::string_view, int> table[] = {
        {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT}, {"SIGILL", SIGILL},
        {"SIGTRAP", SIGTRAP}, {"SIGABRT", SIGABRT}, {"SIGBUS", SIGBUS},   {"SIGFPE", SIGFPE},
        {"SIGKILL", SIGKILL}, {"SIGUSR1", SIGUSR1}, {"SIGSEGV", SIGSEGV}, {"SIGUSR2", SIGUSR2},
        {"SIGPIPE", SIGPIPE}, {"SIGALRM", SIGALRM}, {"SIGTERM", SIGTERM}, {"SIGCHLD", SIGCHLD},
        {"SIGCONT", SIGCONT}, {"SIGSTOP", SIGSTOP}, {"SIGTSTP", SIGTSTP}, {"SIGTTIN", SIGTTIN},
        {"SIGTTOU", SIGTTOU}, {"SIGURG", SIGURG},   {"SIGXCPU", SIGXCPU}, {"SIGXFSZ", SIGXFSZ},
        {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF}, {"SIGWINCH", SIGWINCH},
#ifdef SIGINFO
        {"SIGINFO", SIGINFO},
#endif
    };
    for (auto& [n, v] : table)
        if (n == name) return v;
    return std::nullopt;
}

signal_handler::signal_handler(int sig, SignalFunc handler) { install(sig, handler); }

// A name this platform lacks installs nothing, and the destructor then restores nothing.
signal_handler::signal_handler(std::string_view sig_name, SignalFunc handler) {
    if (auto n = signal_number(sig_name)) install(*n, handler);
}

void signal_handler::install(int sig, SignalFunc handler) {
    save_original_dispositions();
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR and get checked
    if (sigaction(sig, &sa, &old_) == 0) {
        sig_ = sig;
        installed_ = true;
    }
}

// Puts back what was there at construction, so scopes for the same signal must end in reverse
// order.
signal_handler::~signal_handler() {
    if (installed_) sigaction(sig_, &old_, nullptr);
}

MainSignalHandlers::MainSignalHandlers() {
    scopes_.push_back(std::make_unique<signal_handler>(SIGINT, raising_signal_handler(RaiseAs::KeyboardInterrupt)));
    scopes_.push_back(std::make_unique<signal_handler>(SIGHUP, raising_signal_handler(RaiseAs::SigHup)));
    scopes_.push_back(std::make_unique<signal_handler>(SIGTERM, raising_signal_handler(RaiseAs::SigTerm)));
    scopes_.push_back(std::make_unique<signal_handler>(SIGUSR1, report_signal_handler()));
    scopes_.push_back(std::make_unique<signal_handler>("SIGINFO", report_signal_handler()));
    scopes_.push_back(std::make_unique<signal_handler>(SIGUSR2, report_signal_handler()));
    // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of killing the
    // process.
    scopes_.push_back(std::make_unique<signal_handler>(SIGPIPE, SIG_IGN));
}

MainSignalHandlers::~MainSignalHandlers() {
    // restore in reverse order of installation
    while (!scopes_.empty()) scopes_.pop_back();
}

void install_signal_handlers() {
    static MainSignalHandlers* handlers = nullptr;
    if (!handlers) handlers = new MainSignalHandlers();  // kept for the rest of the process
}

void ignore_sigint() { set_ignored(SIGINT); }

// check_signals() clears g_any but throws for one signal at a time. With SIGTERM and SIGHUP both
// pending, this re-arms g_any so that the next call throws SigHup.
static void refresh_any() {
    if (g_pending_term || g_pending_hup || g_pending_int || g_usr1 || g_usr2) g_any = 1;
}

// Must be called regularly from the main thread; elsewhere it returns and leaves the flags for
// that thread. Termination comes before hangup, hangup before interrupt, and all three before
// reports.
void check_signals() {
    if (!g_any) return;
    if (!on_main_thread()) return;
    // Cleared before the flags are read: a signal arriving during the checks sets it again,
    // whereas clearing it afterwards could lose that signal.
    g_any = 0;
    if (g_pending_term) {
        g_pending_term = 0;
        refresh_any();
        throw SigTerm();
    }
    if (g_pending_hup) {
        g_pending_hup = 0;
        refresh_any();
        throw SigHup();
    }
    if (g_pending_int) {
        g_pending_int = 0;
        refresh_any();
        throw KeyboardInterrupt();
    }
    volatile sig_atomic_t* flags[2] = {&g_usr1, &g_usr2};
    for (int i = 0; i < 2; ++i) {
        if (*flags[i] && g_report_fn[i] && !g_report_running[i]) {
            g_report_running[i] = true;
            try {
                g_report_fn[i]();
            } catch (...) {
                // Reset on this path too, or a callback that throws once would block its slot for
                // good.
                g_report_running[i] = false;
                *flags[i] = 0;
                throw;
            }
            g_report_running[i] = false;
            *flags[i] = 0;  // requests that came while reporting are dropped
        } else if (*flags[i]) {
            g_any = 1;  // keep it visible for take_sigusr1/2
        }
    }
}

// Only looks, consuming nothing; report requests do not count.
bool signal_pending() { return g_pending_int || g_pending_hup || g_pending_term; }

// Returns the number of ready descriptors, or 0 on timeout and also after a signal that raised
// nothing, so callers must not take 0 as proof that the time is up. No timeout waits indefinitely;
// a negative one polls once.
int wait_ready(struct pollfd* fds, size_t count, std::optional<int> timeout_ms) {
    // The handled signals are held back while the flags are checked; ppoll
    // lets them in only while it waits, atomically.
    sigset_t held, old;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, &old);
    // A destructor, because check_signals() and throw_os_error() can leave this function by
    // exception and the old mask must still return.
    struct Restore {
        sigset_t* mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restore{&old};
    check_signals();
    struct timespec ts {};
    if (timeout_ms) {
        int ms = std::max(0, *timeout_ms);
        ts.tv_sec = ms / 1000;
        // For example 1500 ms becomes 1 s and 500000000 ns.
        ts.tv_nsec = (ms % 1000) * 1000000L;
    }
    int r = ::ppoll(fds, static_cast<nfds_t>(count), timeout_ms ? &ts : nullptr, &old);
    if (r < 0) {
        if (errno != EINTR) throw_os_error();
        check_signals();
        return 0;
    }
    return r;
}

// Also true on hangup or error, which poll reports unasked; the following read then shows which it
// was.
bool wait_readable(int fd, std::optional<int> timeout_ms) {
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    return wait_ready(&p, 1, timeout_ms) > 0;
}

// Fetches and clears a request, for code that polls instead of registering a callback.
bool take_sigusr1() {
    if (!g_usr1) return false;
    g_usr1 = 0;
    return true;
}
bool take_sigusr2() {
    if (!g_usr2) return false;
    g_usr2 = 0;
    return true;
}

// An empty function unregisters the callback; requests then stay set until taken.
void set_report_handler(int sig, std::function<void()> fn) {
    int i = sig == SIGUSR2 ? 1 : 0;
    g_report_fn[i] = std::move(fn);
}

static void fill_served_set(sigset_t* set) {
    sigemptyset(set);
    for (int s : served_signals()) sigaddset(set, s);
#ifdef SIGINFO
    sigaddset(set, SIGINFO);
#endif
}

// Signals sent to the process then go to threads that leave them unblocked. Threads created from
// this one inherit the mask.
void block_signals_in_thread() {
    sigset_t set;
    fill_served_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---------------------------------------------------------------- SigIntManager

void SigIntManager::enter() {
    // exit() does not reset this flag, so entering again after leaving fails too.
    if (g_mgr_entered) throw ProgrammingError("the Ctrl-C manager can be entered only once");
    save_original_dispositions();
    struct sigaction sa {};
    sa.sa_handler = manager_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    g_mgr_entered = 1;
    // g_mgr_prev is written before the handler that reads it is installed
    sigaction(SIGINT, nullptr, &g_mgr_prev);
    // Set before the handler goes in: set afterwards, it could overwrite the 0 the handler stores
    // when it hands SIGINT back.
    g_mgr_installed = 1;
    sigaction(SIGINT, &sa, nullptr);
}

void SigIntManager::exit() noexcept {
    if (!g_mgr_entered) return;
    // Block SIGINT while deciding, so the handler cannot restore concurrently.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    // Already 0 if a second Ctrl-C handed SIGINT back; restoring again could undo a disposition
    // set since then.
    if (g_mgr_installed) {
        sigaction(SIGINT, &g_mgr_prev, nullptr);
        g_mgr_installed = 0;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Stays true after exit(), so the outcome can still be asked for once the manager is gone.
SigIntManager::operator bool() const { return g_mgr_triggered != 0; }
bool SigIntManager::action_triggered() const { return g_mgr_action != 0; }
bool SigIntManager::action_done() const { return g_action_done; }
void SigIntManager::action_completed() { g_action_done = true; }

SigIntManager& sig_int() {
    static SigIntManager m;
    return m;
}

}  // namespace vesk

#include "vesk/helpers/process.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace vesk {

namespace {
volatile sig_atomic_t g_sigint_count = 0;
volatile sig_atomic_t g_sighup = 0;
volatile sig_atomic_t g_sigterm = 0;
volatile sig_atomic_t g_sigusr1 = 0;
volatile sig_atomic_t g_sigusr2 = 0;
volatile sig_atomic_t g_manager_entered = 0;
volatile sig_atomic_t g_manager_left = 0;
// monotonic ns of the first SIGINT and whether a later one came >= 20 ms after it
std::atomic<int64_t> g_first_sigint_ns{0};
volatile sig_atomic_t g_second_sigint = 0;
bool g_action_done = false;

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void on_signal(int sig) {
    int saved = errno;
    switch (sig) {
        case SIGINT: {
            int64_t now = mono_ns();
            if (g_sigint_count == 0) {
                g_first_sigint_ns.store(now);
            } else if (now - g_first_sigint_ns.load() >= 20000000) {
                g_second_sigint = 1;
            }
            g_sigint_count = g_sigint_count + 1;
            break;
        }
        case SIGHUP: g_sighup = 1; break;
        case SIGTERM: g_sigterm = 1; break;
        case SIGUSR1: g_sigusr1 = 1; break;
        case SIGUSR2: g_sigusr2 = 1; break;
    }
    errno = saved;
}
}  // namespace

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR and check
    for (int s : {SIGINT, SIGHUP, SIGTERM, SIGUSR1, SIGUSR2}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void check_signals() {
    if (g_sigterm) {
        g_sigterm = 0;
        throw SigTerm();
    }
    if (g_sighup) {
        g_sighup = 0;
        throw SigHup();
    }
    if (g_sigint_count > 0) {
        bool managed = g_manager_entered && !g_manager_left;
        if (!managed || g_second_sigint) {
            if (managed) g_manager_left = 1;
            g_sigint_count = 0;
            g_second_sigint = 0;
            throw KeyboardInterrupt();
        }
    }
}

bool take_sigusr1() {
    if (!g_sigusr1) return false;
    g_sigusr1 = 0;
    return true;
}
bool take_sigusr2() {
    if (!g_sigusr2) return false;
    g_sigusr2 = 0;
    return true;
}

void SigIntManager::enter() { g_manager_entered = 1; }
void SigIntManager::exit() { g_manager_left = 1; }
SigIntManager::operator bool() const { return g_sigint_count > 0 || g_manager_left; }
bool SigIntManager::action_triggered() const { return g_sigint_count > 0; }
bool SigIntManager::action_done() const { return g_action_done; }
void SigIntManager::action_completed() { g_action_done = true; }

SigIntManager& sig_int() {
    static SigIntManager m;
    return m;
}

}  // namespace vesk

#include "support/sshd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "support/ports.h"
#include "support/scratch.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/process.h"

namespace vesk::testsupport {

namespace {

namespace fs = std::filesystem;

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_in(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A descriptor that becomes readable when process `pid` ends; an empty one
// when there is no such process (any more) or the system offers none.
FdGuard process_end_fd(pid_t pid) { return FdGuard(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Waits until one of `fds` has something to read or the deadline passes.
// With a descriptor that could not be had (an empty one) among them, it
// waits 20 ms at most, so that the caller soon looks for itself.
void wait_readable(const std::vector<const FdGuard*>& fds, Clock::time_point until) {
    std::vector<pollfd> p;
    bool all = true;
    for (const FdGuard* fd : fds) {
        if (*fd)
            p.push_back({fd->get(), POLLIN, 0});
        else
            all = false;
    }
    const auto left = std::chrono::duration<double, std::milli>(until - Clock::now()).count();
    int ms = static_cast<int>(std::clamp(std::ceil(left), 0.0, 3600000.0));
    if (!all) ms = std::min(ms, 20);
    ::poll(p.data(), p.size(), ms);
}

// Waits for a child of ours to end (and reaps it), at most until the
// deadline; whether it ended.
bool wait_for_end(ChildProcess& p, Clock::time_point until) {
    const FdGuard ended = process_end_fd(p.pid());
    while (!p.poll()) {
        if (Clock::now() >= until) return false;
        wait_readable({&ended}, until);
    }
    return true;
}

// State and parent of a process from its /proc record.
std::optional<std::pair<char, long>> state_and_parent(pid_t pid) {
    // A process may end between a listing and the read, which then fails
    // (ESRCH): it is gone.
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const std::string stat = read_all(fd);
    ::close(fd);
    // pid (comm) state ppid ...: the name may hold blanks, so read after ")".
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return std::nullopt;
    return std::make_pair(state, ppid);
}

}  // namespace

int run_program(const std::vector<std::string>& argv, double timeout, std::string* output) {
    TempFile out;
    ChildOptions o;
    o.stdin_stream = ChildStdio::null();
    o.stdout_stream = ChildStdio::from_fd(out.fd());
    o.stderr_stream = ChildStdio::from_fd(out.fd());
    ChildProcess p;
    try {
        p = ChildProcess::spawn(argv, o);
    } catch (const std::exception& e) {
        if (output) *output = e.what();
        return -1;
    }
    const bool ended = wait_for_end(p, deadline_in(timeout));
    if (!ended) {
        p.kill();
        p.wait_uninterruptible();
    }
    if (output) *output = read_file(out.path());
    const std::optional<int> rc = p.poll();
    return ended && rc && *rc >= 0 ? *rc : -1;
}

struct TestSshd::Child {
    ChildProcess process;
};

TestSshd::TestSshd() {
    const char* sshd = "/usr/sbin/sshd";
    if (::access(sshd, X_OK) != 0 || ::access("/usr/bin/ssh", X_OK) != 0 || ::access("/usr/bin/ssh-keygen", X_OK) != 0) {
        skip_reason_ = "no OpenSSH server and client here (/usr/sbin/sshd, /usr/bin/ssh)";
        return;
    }
    if (::geteuid() != 0) {
        skip_reason_ = "the test sshd needs root (it logs in as root)";
        return;
    }
    dir_ = make_temp_dir("sshd");
    home_ = dir_ + "/home";
    fs::create_directories(home_ + "/.ssh");
    ::mkdir("/run/sshd", 0755);  // sshd refuses to start without it
    std::string out;
    if (run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/host_key"}, 30, &out) != 0 ||
        run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vesk-test", "-f", client_key()}, 30, &out) != 0) {
        skip_reason_ = "ssh-keygen failed: " + out;
        return;
    }
    host_pub_ = trim(read_file(dir_ + "/host_key.pub"));
    host_pub_ = host_pub_.substr(0, host_pub_.rfind(' '));  // type and key, no comment
    write_file(dir_ + "/authorized_keys", read_file(client_key() + ".pub"));

    for (int attempt = 0; attempt < 5 && !available_; ++attempt) {
        port_ = free_loopback_port();
        if (port_ == 0) continue;
        write_file(dir_ + "/sshd_config",
                   "ListenAddress 127.0.0.1\n"
                   "Port " + std::to_string(port_) + "\n"
                   "HostKey " + dir_ + "/host_key\n"
                   "PidFile none\n"
                   "AuthorizedKeysFile " + dir_ + "/authorized_keys\n"
                   "StrictModes no\n"
                   "PermitRootLogin prohibit-password\n"
                   "PasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\n"
                   "UsePAM yes\n"
                   "UseDNS no\n"
                   "MaxStartups 100\n"
                   "LogLevel VERBOSE\n"
                   "Subsystem sftp /usr/lib/openssh/sftp-server\n"
                   // The login shell runs every command. Bash reads ~/.bashrc
                   // for a top-level command from sshd, and a test user's
                   // (a language version manager's set-up, say) then took
                   // seconds of each login; bash skips it below level 2.
                   "SetEnv SHLVL=1\n");
        ChildOptions o;
        o.stdin_stream = ChildStdio::null();
        o.stdout_stream = ChildStdio::null();
        o.stderr_stream = ChildStdio::null();
        // A test program killed by a signal takes its sshd along (the
        // constructing thread, the test's, lives as long as the server should).
        o.parent_death_signal = SIGTERM;
        // The server appends to its log, which exists before it starts, so
        // that it can be watched for the line saying that it listens.
        const std::string log_path = dir_ + "/sshd.log";
        if (!fs::exists(log_path)) write_file(log_path, "");
        FdGuard log_changed(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (log_changed && ::inotify_add_watch(log_changed.get(), log_path.c_str(), IN_MODIFY) < 0) log_changed.reset();
        auto c = std::make_unique<Child>();
        try {
            c->process = ChildProcess::spawn({sshd, "-D", "-f", dir_ + "/sshd_config", "-E", log_path}, o);
        } catch (const std::exception& e) {
            skip_reason_ = std::string("cannot start sshd: ") + e.what();
            return;
        }
        // Only its own words show that this server listens on the port: a
        // connection that is accepted there may be another server's that
        // took the port between our look and this one's bind (which then
        // ends it: the next attempt takes another port). The deadline only
        // bounds a server that hangs.
        const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
        const FdGuard ended = process_end_fd(c->process.pid());
        const auto until = deadline_in(60);
        while (!c->process.poll()) {
            if (log().find(listening) != std::string::npos) {
                available_ = true;
                break;
            }
            if (Clock::now() >= until) break;
            wait_readable({&log_changed, &ended}, until);
            if (log_changed) {
                char events[4096];
                while (::read(log_changed.get(), events, sizeof events) > 0) {
                }
            }
        }
        if (!available_) {
            c->process.kill();
            c->process.wait_uninterruptible();
            skip_reason_ = "sshd did not start: " + log();
            continue;
        }
        child_ = std::move(c);
    }
    if (!available_) return;
    write_file(home_ + "/.ssh/known_hosts", known_hosts_line() + "\n");
    write_file(home_ + "/.ssh/config",
               "Host testhost\n"
               "  HostName 127.0.0.1\n"
               "  Port " + std::to_string(port_) + "\n"
               "  User root\n"
               "  IdentityFile ~/.ssh/id_ed25519\n");
    write_file(client_config(),
               "Host testhost\n"
               "  HostName 127.0.0.1\n"
               "  Port " + std::to_string(port_) + "\n"
               "  User root\n"
               "  IdentityFile " + client_key() + "\n"
               "  IdentitiesOnly yes\n"
               "  UserKnownHostsFile " + home_ + "/.ssh/known_hosts\n"
               "  StrictHostKeyChecking yes\n"
               "  BatchMode yes\n");
}

TestSshd::~TestSshd() {
    if (child_) {
        child_->process.send_signal(SIGTERM);
        wait_for_end(child_->process, deadline_in(5));
        child_->process.kill();
        child_->process.wait_uninterruptible();
        // Sessions still running end with their clients; none should be.
        for (pid_t p : sessions()) ::kill(p, SIGKILL);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

std::string TestSshd::known_hosts_line() const { return "[127.0.0.1]:" + std::to_string(port_) + " " + host_pub_; }

std::string TestSshd::log() const {
    std::ifstream f(dir_ + "/sshd.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<pid_t> child_processes(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const auto sp = state_and_parent(static_cast<pid_t>(pid));
        if (sp && sp->second == parent && sp->first != 'Z') out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

std::vector<pid_t> TestSshd::sessions() const {
    if (!child_) return {};
    return child_processes(child_->process.pid());
}

bool TestSshd::wait_no_sessions(double timeout) const {
    const auto until = deadline_in(timeout);
    const pid_t server = child_ ? child_->process.pid() : -1;
    for (;;) {
        const std::vector<pid_t> alive = sessions();
        if (alive.empty()) return true;
        if (Clock::now() >= until) return false;
        // Any of them ending is the moment to look again.
        std::vector<FdGuard> ends;
        bool one_gone = false;
        for (pid_t s : alive) {
            FdGuard fd = process_end_fd(s);
            // The number may have gone to another process since the listing.
            const auto sp = state_and_parent(s);
            if (!sp || sp->second != server || sp->first == 'Z') {
                one_gone = true;
                break;
            }
            ends.push_back(std::move(fd));
        }
        if (one_gone) continue;
        std::vector<const FdGuard*> fds;
        for (const FdGuard& fd : ends) fds.push_back(&fd);
        wait_readable(fds, until);
    }
}

}  // namespace vesk::testsupport

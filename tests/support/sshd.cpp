#include "support/sshd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/ports.h"
#include "support/scratch.h"
#include "vesk/helpers/process.h"

namespace vesk::testsupport {

namespace {

namespace fs = std::filesystem;

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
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
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    std::optional<int> rc;
    while (!(rc = p.poll()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!rc) {
        p.kill();
        p.wait_uninterruptible();
    }
    if (output) *output = read_file(out.path());
    return rc && *rc >= 0 ? *rc : -1;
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
        auto c = std::make_unique<Child>();
        try {
            c->process = ChildProcess::spawn({sshd, "-D", "-f", dir_ + "/sshd_config", "-E", dir_ + "/sshd.log"}, o);
        } catch (const std::exception& e) {
            skip_reason_ = std::string("cannot start sshd: ") + e.what();
            return;
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until && !c->process.poll()) {
            if (loopback_accepts(port_)) {
                available_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!child_->process.poll() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
        // A process may end between the listing and the read, which then
        // fails (ESRCH): it is nobody's child any more.
        int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const std::string stat = read_all(fd);
        ::close(fd);
        // pid (comm) state ppid ...: the name may hold blanks, so read after ")".
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent && state != 'Z')
            out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

std::vector<pid_t> TestSshd::sessions() const {
    if (!child_) return {};
    return child_processes(child_->process.pid());
}

bool TestSshd::wait_no_sessions(double timeout) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (!sessions().empty()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace vesk::testsupport

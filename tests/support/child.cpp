/*
 * Forks a child around a function and joins it to the parent by two pipes, one for each direction.
 * The parent reads bytes or lines to follow the child's progress, writes single bytes to let it go
 * on, and then ends it by join, join_measured or kill. Each of these reaps the process and sets
 * reaped_, which keeps the destructor from signalling a pid that may belong to another process by
 * then.
 */
#include "support/child.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <stdexcept>

namespace vesk::testsupport {

Child::Child(std::function<int(int to_parent, int from_parent)> body) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        close(up[0]);
        close(down[1]);
        int rc = 99;
        try {
            rc = body(up[1], down[0]);
        } catch (const std::exception& e) {
            std::string msg = std::string("E") + e.what();
            (void)!write(up[1], msg.data(), msg.size());
        }
        // _exit skips the exit handlers and stdio flushing inherited from the test process.
        _exit(rc);
    }
    // While the parent held this write end too, its reads would never see the end of the child's
    // output.
    close(up[1]);
    close(down[0]);
    from_ = up[0];
    to_ = down[1];
}

Child::~Child() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0 && !reaped_) kill();
}

std::string Child::wait_for() {
    char c;
    if (read(from_, &c, 1) != 1) return "";
    // 'E' is reserved for errors: a body sending it as an ordinary byte makes the parent read on
    // until the pipe closes.
    if (c != 'E') return std::string(1, c);
    std::string msg = "E";
    char buf[512];
    ssize_t n;
    while ((n = read(from_, buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
    return msg;
}

std::string Child::wait_line() {
    std::string line;
    char c;
    while (read(from_, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

void Child::tell(char c) { (void)!write(to_, &c, 1); }

int Child::join() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    term_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Child::End Child::join_measured(double guard_seconds) {
    End end;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        struct pollfd p {pidfd, POLLIN, 0};
        // A pidfd becomes readable when its process ends, so a result of 0 means the guard ran
        // out.
        int r = ::poll(&p, 1, static_cast<int>(guard_seconds * 1000));
        ::close(pidfd);
        if (r == 0) ::kill(pid_, SIGKILL);
    }
    int status = 0;
    struct rusage ru {};
    if (::wait4(pid_, &status, 0, &ru) == pid_) {
        end.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        end.max_rss_kib = ru.ru_maxrss;
    }
    reaped_ = true;
    return end;
}

void Child::kill() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
}

long current_rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    // statm counts pages: with pages of 4096 bytes, 100 resident pages are 400 KiB.
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void send_line(int fd, const std::string& line) {
    std::string l = line + "\n";
    (void)!write(fd, l.data(), l.size());
}

void send(int fd, char c) { (void)!write(fd, &c, 1); }

char receive(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : 0;
}

}  // namespace vesk::testsupport

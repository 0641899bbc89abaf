/*
 * Forks a child, drops it to user nobody, runs the body there and brings the outcome back to the
 * parent. as_nobody passes it as an exit status; report_as_nobody passes text through a pipe and
 * ignores the status. The child leaves with _exit, so exit handlers and buffered output copied
 * from the parent do not run a second time.
 */
#include "support/nobody.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"

namespace vesk::testsupport {

namespace {

bool become_nobody() {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) return false;
    // The user id goes last: after setuid the process has no right left to change its groups.
    return ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 101;
    // A child killed by a signal has no exit status and gives 101.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

}  // namespace

bool can_become_nobody() { return ::geteuid() == 0 && ::getpwnam("nobody") != nullptr; }

int as_nobody(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Nothing of the test framework may run on in the child.
        if (!become_nobody()) ::_exit(99);
        try {
            ::_exit(body());
        } catch (...) {
            ::_exit(100);
        }
    }
    return wait_for(pid);
}

std::string report_as_nobody(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        if (!become_nobody()) {
            report = "could not drop privileges";
        } else {
            try {
                report = body();
            } catch (const std::exception& e) {
                report = std::string("exception: ") + e.what();
            } catch (...) {
                report = "exception";
            }
        }
        try {
            write_all(fds[1], report);
        } catch (const OSError&) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[4096];
    // Reads to end of file before waiting: a report larger than the pipe's buffer would otherwise
    // block the child in write while the parent waits for it.
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    wait_for(pid);
    return report;
}

}  // namespace vesk::testsupport

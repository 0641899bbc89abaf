#include "vesk/platform/posix.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "vesk/platform/base.h"

namespace vesk::platform {

bool local_pid_alive(int64_t pid) {
    // kill(0) and kill(-n) address process groups: a pid read from a lock file
    // must never reach them.
    if (pid <= 0 || pid > INT_MAX) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;  // exists, but belongs to someone else
}

bool process_alive(std::string_view host, int64_t pid, int64_t /*thread*/) {
    if (host != hostid()) return true;
    return local_pid_alive(pid);
}

int get_errno() { return errno; }

std::string getosusername() {
    uid_t uid = ::getuid();
    return uid2user(static_cast<uint32_t>(uid), std::to_string(uid)).value_or(std::to_string(uid));
}

}  // namespace vesk::platform

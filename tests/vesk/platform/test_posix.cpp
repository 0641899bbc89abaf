#include "vesk/platform/posix.h"

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "vesk/platform/base.h"

using namespace vesk::platform;

namespace {

// The pid of a child that has exited and been reaped.
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status;
    ::waitpid(pid, &status, 0);
    return pid;
}

}  // namespace

TEST(PlatformPosix, ProcessAlive) {
    const std::string me = hostid();
    const int64_t gone = dead_pid();
    struct Case {
        std::string host;
        int64_t pid;
        bool alive;
    };
    const Case cases[] = {
        {me, ::getpid(), true},
        {me, 1, true},  // exists, whoever owns it
        {me, gone, false},
        // Ids read from a lock file that no process can have: never alive, and
        // never handed to kill() as a process group.
        {me, 0, false},
        {me, -1, false},
        {me, int64_t{INT_MAX} + 1, false},
        // Another host's processes cannot be checked from here.
        {"other.example.org@123", gone, true},
        {"other.example.org@123", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + std::to_string(c.pid));
        EXPECT_EQ(process_alive(c.host, c.pid, 0), c.alive);
    }
    EXPECT_FALSE(local_pid_alive(gone));
    EXPECT_TRUE(local_pid_alive(::getpid()));
}

TEST(PlatformPosix, OsUserName) {
    // Tests run as root here; elsewhere the name of the running user.
    if (::getuid() == 0) {
        EXPECT_EQ(getosusername(), "root");
    } else {
        EXPECT_FALSE(getosusername().empty());
    }
}

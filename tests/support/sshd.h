// A real OpenSSH server for tests, on a free loopback port, with its own
// host key, a client key in authorized_keys and a HOME for the client:
// HOME/.ssh/config names the alias "testhost" (HostName 127.0.0.1, the
// port, User root, IdentityFile ~/.ssh/id_ed25519) and HOME/.ssh/known_hosts
// holds the host key.
//
//   TestSshd sshd;
//   if (!sshd.available()) GTEST_SKIP() << sshd.skip_reason();
//   ScopedEnv home("HOME", sshd.home());
//   ... "sftp://testhost/" + some absolute path ...
//
// The server runs in the foreground as our child, counts as started once
// its log says that it listens on the port, and is killed (by its process
// id) when the object goes, or when the thread that made it ends (a test
// program killed by a signal leaves no sshd behind); sessions() are its
// per-connection children, so a test can see that no session outlived a
// client.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vesk::testsupport {

class TestSshd {
public:
    TestSshd();
    ~TestSshd();
    TestSshd(const TestSshd&) = delete;
    TestSshd& operator=(const TestSshd&) = delete;

    // False (with the reason) when no sshd could be started here.
    bool available() const { return available_; }
    const std::string& skip_reason() const { return skip_reason_; }

    int port() const { return port_; }
    // Scratch space of the server (keys, configuration, log).
    const std::string& dir() const { return dir_; }
    // The client's HOME.
    const std::string& home() const { return home_; }
    // The client's private key (also HOME/.ssh/id_ed25519).
    std::string client_key() const { return home_ + "/.ssh/id_ed25519"; }
    // The known_hosts line of this server's key.
    std::string known_hosts_line() const;
    // A client configuration for `ssh -F`: the alias "testhost" with
    // absolute paths throughout (ssh reads ~/.ssh of the passwd entry, not
    // of $HOME), host keys checked, never a prompt.
    std::string client_config() const { return home_ + "/ssh_config"; }
    // The public part of the host key.
    const std::string& host_key_pub() const { return host_pub_; }
    // What the server logged.
    std::string log() const;

    // The server's per-connection processes alive now.
    std::vector<pid_t> sessions() const;
    // Waits until no session is left, looking again each time one ends;
    // false when some are still there after `timeout` seconds (a bound for
    // a session that never ends, not a measure of how long one may take).
    bool wait_no_sessions(double timeout = 60) const;

private:
    struct Child;
    std::unique_ptr<Child> child_;
    bool available_ = false;
    std::string skip_reason_;
    int port_ = 0;
    std::string dir_, home_, host_pub_;
};

// The living processes whose parent is `parent` (a session's own children,
// say, to stop the server program behind it).
std::vector<pid_t> child_processes(pid_t parent);

// Runs a program to its end (at most `timeout` seconds, then it is killed);
// its exit status, or -1 when it could not run or was killed. Output goes to
// `output` when given.
int run_program(const std::vector<std::string>& argv, double timeout = 30, std::string* output = nullptr);

}  // namespace vesk::testsupport

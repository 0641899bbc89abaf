// Child processes: their environment, starting and waiting for them,
// command lines started with error reporting, filter processes around a
// stream, and detaching into the background.
//
// Waiting for a child checks signals (signals.h), so a Ctrl-C or SIGTERM
// interrupts a wait like any other blocking call.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/platform/base.h"

namespace vesk {

// ---------------------------------------------------------------- environment

using Environment = std::map<std::string, std::string>;

// This process's environment.
Environment current_environment();
// The environment for a child: a copy of env (default: this process's) with
// VESK_PASSPHRASE, VESK_OTHER_PASSPHRASE and VESK_NEW_PASSPHRASE removed and
// VESK_VERSION set to the program's version. With system (a system program,
// not a copy of this one): LD_LIBRARY_PATH gets the value of
// LD_LIBRARY_PATH_ORIG when that is set, else a self-contained build (one
// that carries its own libraries) removes it; a normal build leaves it.
Environment prepare_subprocess_env(bool system, std::optional<Environment> env = std::nullopt);

// ---------------------------------------------------------------- child processes

// Where one of a child's standard streams goes.
struct ChildStdio {
    enum class Kind { Inherit, Pipe, Null, Fd };
    Kind kind = Kind::Inherit;
    int fd = -1;
    static ChildStdio inherit() { return {}; }
    static ChildStdio pipe() { return {Kind::Pipe, -1}; }
    static ChildStdio null() { return {Kind::Null, -1}; }
    // The child gets a duplicate of fd (ours stays open).
    static ChildStdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

struct ChildOptions {
    ChildStdio stdin_stream, stdout_stream, stderr_stream;
    // Used as given; without it the child gets prepare_subprocess_env(true).
    std::optional<Environment> env;
    // Run ignore_sigint() in the child before it executes its program.
    bool ignore_sigint = false;
    std::optional<std::string> cwd;
    // The signal the child gets when the thread that started it ends (the
    // kernel ties it to the forking thread, not the process), so that a
    // helper daemon dies with us even on SIGKILL. Spawn from a thread that
    // lives as long as the child is meant to. Linux only; 0: none.
    int parent_death_signal = 0;
    // Start the child in a session of its own (setsid): it has no
    // controlling terminal, so it can neither read the terminal we use nor
    // get the signals the terminal sends to our process group.
    bool new_session = false;
};

// A started child. Its descriptors above 2 are closed, its signal mask is
// empty and its signal dispositions (SIGPIPE included) are the defaults
// (except SIGINT with ignore_sigint). Move-only; a child that was not waited
// for when the object goes is killed (SIGKILL) and reaped, and our pipe ends
// are closed.
class ChildProcess {
public:
    // Forks and executes argv[0] (searched on the PATH of the child's
    // environment when it has no "/"). Throws OSError with the program's name
    // when it cannot be executed (ENOENT, EACCES, ENOEXEC, ...), after the
    // failed child was reaped; ValueError for an empty argv.
    static ChildProcess spawn(const std::vector<std::string>& argv, const ChildOptions& options = {});

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    const std::vector<std::string>& args() const { return args_; }
    // Our ends of the pipes (-1 where the stream is no pipe or was closed).
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    void close_stdin() noexcept;
    void close_stdout() noexcept;
    void close_stderr() noexcept;

    // Waits for the end: the exit status, or -N for a child ended by signal
    // N. Signals are checked while waiting (the child keeps running if an
    // exception leaves).
    int wait();
    // The same without checking signals, for clean-up paths that must not be
    // interrupted (after kill(), the child ends at once).
    int wait_uninterruptible() noexcept;
    // The return code when the child has ended, without blocking.
    std::optional<int> poll();
    std::optional<int> returncode() const { return returncode_; }
    // Whether the child turned out to be no child of this process (a wait
    // failed with ECHILD): it was started by a process this one was forked
    // from, such as the foreground of a mount that went to the background.
    // Its end cannot be seen here (poll() stays empty; a blocking wait
    // fails), and it is never signalled, since its process id may be
    // another process's by then.
    bool foreign() const { return foreign_; }
    // Sends a signal unless the child was already reaped or is foreign.
    void send_signal(int sig) noexcept;
    void kill() noexcept;

private:
    void release() noexcept;
    pid_t pid_ = -1;
    std::vector<std::string> args_;
    int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
    std::optional<int> returncode_;
    bool foreign_ = false;
};

// Splits the command line (shell_split) and starts it. Returns nothing after
// logging at error level: log_prefix + the reason for a line that cannot be
// split, log_prefix + "an empty command line is not permitted",
// "%sexecutable not found: %s" or "%spermission denied: %s" (prefix,
// program). The words are logged at debug level first ("%scommand line: %s").
// Other start failures are thrown (OSError). The exit code is not touched.
std::optional<ChildProcess> popen_with_error_handling(std::string_view cmd_line, std::string_view log_prefix = {},
                                                      const ChildOptions& options = {});

// Whether the descriptor is a terminal.
bool is_terminal(int fd = 1);

// Puts the filter program cmd between the caller and the stream fd, runs
// body with the descriptor to use, and cleans up. Without cmd, body gets
// stream itself. Inbound (reading): the filter reads stream and body reads
// the filter's output; outbound (writing): body writes the filter's input
// and the filter writes stream. The filter runs with the system child
// environment and SIGINT ignored. stream is closed at the end when
// stream_close is set. Throws Error "filter {cmd}: process creation failed"
// when it cannot start, Error "filter %s failed, rc=%d" when it ends with a
// code other than 0 after body succeeded; when body fails (or is
// interrupted) the filter is killed and body's exception passes on. An
// inbound filter's remaining output is drained before it is waited for.
void create_filter_process(const std::string& cmd, int stream, bool stream_close, bool inbound,
                           const std::function<void(int fd)>& body);

// ---------------------------------------------------------------- background

// Detaches into the background and returns (old id, new id) there (the lock
// owner identities of platform::get_process_id, before and after); the
// calling (foreground) process exits with 0 at once. The background runs in a
// new session in "/", with standard input, output and error on the null device.
std::pair<platform::ProcessId, platform::ProcessId> daemonize();

// Detaches like daemonize(), but the foreground waits up to timeout seconds
// for the background to report how its start went and exits with: 0 when
// body returned, 1 when body threw, 130 on SIGINT, 1 on any other failure or
// when nothing was reported in time. Just before the foreground exits,
// foreground_exit (when given) sees that code (the command frame shows it).
// The report travels through a pipe that only the background holds. In the
// background, body runs with (old id, new id) and standard error still
// attached; its exception is logged and passes on; when it returns,
// standard error too goes to the null device.
void daemonizing(const std::function<void(const platform::ProcessId& old_id, const platform::ProcessId& new_id)>& body,
                 double timeout = 5, const std::function<void(int exit_code)>& foreground_exit = {});

// ---------------------------------------------------------------- unmounting

// Runs "fusermount -u MOUNTPOINT" (or "umount MOUNTPOINT" when that program
// does not exist) with the system environment of child processes,
// and passes its exit status to set_ec; returns it.
int umount(const std::string& mountpoint);

}  // namespace vesk

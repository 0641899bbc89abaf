/*
 * Exercises command-line splitting, the environment and life of child processes, filter processes,
 * signal handling, daemonizing and the repeating thread. Tests that install the main signal
 * handlers or detach from the session do so in a forked child, since these changes affect a whole
 * process; the child's exit status tells the parent which check failed. Where two processes must
 * meet, a byte on a pipe or a marker file says that the other side is ready. Children's output is
 * read to its end before they are waited for, so a full pipe cannot block them.
 */
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/process.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"

namespace vesk {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::read_all;
using testsupport::read_file;

// ---------------------------------------------------------------- helpers

// Captures every record of the root logger (debug and up) as filled text.
// Runs fn in a forked child and returns its exit status (or 128 + signal).
int run_in_child(const std::function<int()>& fn) {
    // Text still waiting in stdio buffers would be copied by the fork and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = fn();
        } catch (...) {
            // An exception must not escape into the copied test run. 98 stands for it, so
            // callbacks should use other values for their own checks.
            rc = 98;
        }
        // Skips exit handlers and destructors of static objects, which belong to the parent.
        _exit(rc);
    }
    int status = 0;
    // A signal may interrupt the wait; any other failure ends the loop.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL, number 9, gives 137.
    return 128 + WTERMSIG(status);
}

// Waits (without a time limit of its own: the test's timeout bounds it) until
// a file exists and is not empty.
void wait_for_file(const std::string& path) {
    struct stat st;
    // The size counts too because a marker file is created empty and filled a moment later.
    while (::stat(path.c_str(), &st) != 0 || st.st_size == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ---------------------------------------------------------------- shell_split

TEST(ShellSplit, SplitsLikeAPosixShell) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    // Between double quotes a backslash vanishes before $, a backquote, a double quote or another
    // backslash, but stays before n. Outside quotes it takes the next character literally, and
    // together with a line feed it disappears, so "a\\\nb" gives "ab". Adjacent quoted pieces join
    // into one word, and '' is a word of its own. Variables, patterns, ";" and "#" have no special
    // meaning.
    const Case cases[] = {
        {"gzip -9", {"gzip", "-9"}},
        {"  a \t b\n c  ", {"a", "b", "c"}},
        {"", {}},
        {"a 'b c' d", {"a", "b c", "d"}},
        {"'it''s'", {"its"}},
        {"''", {""}},
        {"a '' b", {"a", "", "b"}},
        {R"("a \"b\" c")", {R"(a "b" c)"}},
        {R"("\$HOME \`x\` \\ \n")", {R"($HOME `x` \ \n)"}},
        {R"('no \escape "here"')", {R"(no \escape "here")"}},
        {R"(a\ b c)", {"a b", "c"}},
        {R"(\'x\")", {R"('x")"}},
        {"a\\\nb", {"ab"}},
        {"x\"y\"'z'w", {"xyzw"}},
        {"$HOME *.txt ~ a;b|c", {"$HOME", "*.txt", "~", "a;b|c"}},
        {"# not a comment", {"#", "not", "a", "comment"}},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_split(c.line), c.words) << "line: " << c.line;
}

TEST(ShellSplit, RejectsUnfinishedLines) {
    struct Case {
        std::string line, reason;
    };
    // In the third line the last quote is escaped and so does not close the string that the first
    // one opened.
    const Case cases[] = {
        {"gzip 'unclosed", "No closing quotation"},
        {"gzip \"unclosed", "No closing quotation"},
        {R"("ends with escaped quote\")", "No closing quotation"},
        {"trailing\\", "No escaped character"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(testsupport::throws<ShellSplitError>(
            [&] { shell_split(c.line); },
            [&](const ShellSplitError& e) {
                EXPECT_EQ(std::string(e.what()), c.reason) << c.line;
            })) << "accepted: " << c.line;
    }
}

// ---------------------------------------------------------------- environment

TEST(SubprocessEnv, RemovesEveryPassphraseAndSetsVersion) {
    // The input is handed over explicitly, so the result does not depend on the environment of the
    // test run.
    Environment given = {{"VESK_PASSPHRASE", "s1"},
                         {"VESK_OTHER_PASSPHRASE", "s2"},
                         {"VESK_NEW_PASSPHRASE", "s3"},
                         {"VESK_PASSCOMMAND", "pass show x"},
                         {"VESK_VERSION", "0.0"},
                         {"HOME", "/root"}};
    for (bool system : {true, false}) {
        Environment env = prepare_subprocess_env(system, given);
        EXPECT_EQ(env.count("VESK_PASSPHRASE"), 0u);
        EXPECT_EQ(env.count("VESK_OTHER_PASSPHRASE"), 0u);
        EXPECT_EQ(env.count("VESK_NEW_PASSPHRASE"), 0u);
        // The given "0.0" is replaced, not kept.
        EXPECT_EQ(env.at("VESK_VERSION"), "2.0.0b20");
        EXPECT_EQ(env.at("VESK_PASSCOMMAND"), "pass show x");
        EXPECT_EQ(env.at("HOME"), "/root");
    }
}

TEST(SubprocessEnv, LibraryPathOfSystemPrograms) {
    struct Case {
        bool system;
        std::optional<std::string> path, orig, expected;
    };
    // The saved _ORIG value replaces the library path for system programs only, and only if it
    // exists. With system false, "/bundle/lib" stays although "/usr/local/lib" is at hand.
    const Case cases[] = {
        {true, "/bundle/lib", "/usr/local/lib", "/usr/local/lib"},
        {true, std::nullopt, "/usr/local/lib", "/usr/local/lib"},
        {true, "/bundle/lib", std::nullopt, "/bundle/lib"},  // a normal build keeps it
        {false, "/bundle/lib", "/usr/local/lib", "/bundle/lib"},
    };
    for (const auto& c : cases) {
        Environment given;
        if (c.path) given["LD_LIBRARY_PATH"] = *c.path;
        if (c.orig) given["LD_LIBRARY_PATH_ORIG"] = *c.orig;
        Environment env = prepare_subprocess_env(c.system, given);
        auto it = env.find("LD_LIBRARY_PATH");
        // Stays empty when the variable is missing, which differs from a variable set to an empty
        // string.
        std::optional<std::string> got;
        if (it != env.end()) got = it->second;
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ChildProcess, ChildSeesNoPassphraseButTheVersion) {
    LogCapture logs;
    // Set in the real environment, because here the filtering is tested on a started program and
    // not on a map.
    setenv("VESK_PASSPHRASE", "secret-1", 1);
    setenv("VESK_OTHER_PASSPHRASE", "secret-2", 1);
    setenv("VESK_NEW_PASSPHRASE", "secret-3", 1);
    setenv("VESK_TEST_MARKER", "kept", 1);
    ChildOptions o;
    o.stdout_stream = ChildStdio::pipe();
    auto child = popen_with_error_handling("env", "", o);
    // The child got its own environment at the start, so the variables can go now. Removing them
    // ahead of the first assertion keeps them out of later tests even if that one fails.
    testsupport::unset_env("VESK_PASSPHRASE");
    testsupport::unset_env("VESK_OTHER_PASSPHRASE");
    testsupport::unset_env("VESK_NEW_PASSPHRASE");
    testsupport::unset_env("VESK_TEST_MARKER");
    ASSERT_TRUE(child);
    std::string out = read_all(child->stdout_fd());
    EXPECT_EQ(child->wait(), 0);
    // The three values share this prefix, so one search covers them.
    EXPECT_EQ(out.find("secret-"), std::string::npos) << out;
    // Also catches a variable that was emptied but still handed on.
    EXPECT_EQ(out.find("PASSPHRASE="), std::string::npos) << out;
    EXPECT_NE(out.find("\nVESK_VERSION=2.0.0b20\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VESK_TEST_MARKER=kept"), std::string::npos) << out;
}

// ---------------------------------------------------------------- children

TEST(ChildProcess, ReportsExitCodesAndSignals) {
    auto ok = ChildProcess::spawn({"sh", "-c", "exit 0"});
    EXPECT_EQ(ok.wait(), 0);
    auto three = ChildProcess::spawn({"sh", "-c", "exit 3"});
    EXPECT_EQ(three.wait(), 3);
    // Sleeps far longer than the test needs, so it can only end by the signal.
    auto sleeper = ChildProcess::spawn({"sleep", "600"});
    EXPECT_FALSE(sleeper.poll());
    sleeper.send_signal(SIGTERM);
    // Death by a signal is reported as its negative number, -15 for SIGTERM, which keeps it apart
    // from exit codes.
    EXPECT_EQ(sleeper.wait(), -SIGTERM);
}

TEST(ChildProcess, StartFailuresAreOSErrors) {
    TempDir dir;
    std::string noexec = dir / "not-executable";
    { std::ofstream(noexec) << "#!/bin/sh\necho hi\n"; }
    // Without any execute bit even root gets EACCES.
    chmod(noexec.c_str(), 0644);
    struct Case {
        std::vector<std::string> argv;
        int err;
    };
    // A name without a slash is looked up in PATH, one with a slash is used as it is; both must
    // end in the same kind of error, thrown by spawn itself.
    const Case cases[] = {
        {{"vesk-test-no-such-program-x"}, ENOENT},
        {{dir / "missing"}, ENOENT},
        {{noexec}, EACCES},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(testsupport::throws<OSError>(
            [&] { ChildProcess::spawn(c.argv); },
            [&](const OSError& e) {
                EXPECT_EQ(e.errno_(), c.err) << c.argv[0];
                EXPECT_EQ(e.filename(), c.argv[0]);
            })) << "started " << c.argv[0];
    }
    ChildOptions in_missing_dir;
    in_missing_dir.cwd = dir / "no-such-dir";
    EXPECT_TRUE(testsupport::throws<OSError>(
        [&] { ChildProcess::spawn({"true"}, in_missing_dir); },
        [&](const OSError& e) {
            EXPECT_EQ(e.errno_(), ENOENT);
            // ENOENT alone would suggest that "true" is missing; the file name points to the
            // directory instead.
            EXPECT_EQ(e.filename(), *in_missing_dir.cwd);
        })) << "started in a missing directory";
}

// The signal state a child starts with, read from /proc.
struct SignalState {
    // Bit masks in which signal n has bit n - 1: SIGINT, number 2, is 0x2 and SIGPIPE, number 13,
    // is 0x1000.
    unsigned long long ignored = 0, blocked = 0;
};
SignalState child_signal_state(bool ignore_int) {
    ChildOptions o;
    o.stdout_stream = ChildStdio::pipe();
    o.ignore_sigint = ignore_int;
    // /proc/self is cat itself, so the masks are those it was started with. Ignored and blocked
    // signals survive exec, which is why the spawning side has to reset them.
    auto c = ChildProcess::spawn({"cat", "/proc/self/status"}, o);
    std::string status = read_all(c.stdout_fd());
    c.wait();
    SignalState s;
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        // The label is seven characters long; stoull skips the tab behind it and reads the
        // hexadecimal mask.
        if (line.rfind("SigIgn:", 0) == 0) s.ignored = std::stoull(line.substr(7), nullptr, 16);
        if (line.rfind("SigBlk:", 0) == 0) s.blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    return s;
}

TEST(ChildProcess, StartsWithDefaultSignalsAndOnlyItsStandardStreams) {
    // The return codes 1 to 5 name the check that failed.
    int rc = run_in_child([] {
        // What the program does: SIGPIPE ignored, handlers installed, and
        // (as a worker thread would) signals blocked in the spawning thread.
        install_signal_handlers();
        block_signals_in_thread();
        auto bit = [](int sig) { return 1ULL << (sig - 1); };
        SignalState plain = child_signal_state(false);
        if (plain.ignored & (bit(SIGPIPE) | bit(SIGINT))) return 1;
        if (plain.blocked != 0) return 2;
        SignalState quiet = child_signal_state(true);
        // Ignoring SIGINT was asked for, yet SIGPIPE must still be back at its default.
        if (!(quiet.ignored & bit(SIGINT))) return 3;
        if (quiet.ignored & bit(SIGPIPE)) return 4;
        // a descriptor without close-on-exec does not leak into the child
        int leaky = ::open("/dev/null", O_RDONLY);
        // $$ is the pid of the shell. The test command exits with 1 if the descriptor does not
        // exist there, so 1 is the wanted answer below.
        std::string probe = "test -e /proc/$$/fd/" + std::to_string(leaky);
        auto c = ChildProcess::spawn({"sh", "-c", probe});
        if (c.wait() != 1) return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(ChildProcess, AbandonedChildIsKilledAndReaped) {
    pid_t pid;
    {
        auto c = ChildProcess::spawn({"sleep", "600"});
        pid = c.pid();
    }
    // reaped: the pid is no child of ours any more
    int status;
    // A child that was killed but not waited for would remain as a zombie, and waitpid would
    // return its pid instead of failing with ECHILD.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Unmount, ReportsExitStatus) {
    TempDir t{"umount"};
    // The exit code read by get_ec outlives a single test, so it is initialized before and again
    // at the end.
    init_ec_warnings();
    int rc = umount(t.path());  // not a mount point
    EXPECT_NE(rc, 0);
    // The failure is recorded as the exit code, not just returned.
    EXPECT_EQ(get_ec(), rc);
    init_ec_warnings();
}

// A process forked after the child was started (such as a mount gone to
// the background) cannot wait for it: it sees a foreign child, which it
// neither signals nor kills when the object goes; the child's parent still
// waits for it as ever.
TEST(ChildProcess, AForkedProcessLeavesItsParentsChildAlone) {
    ChildOptions o;
    o.stdin_stream = ChildStdio::pipe();
    // Holding the write end of cat's input keeps it running, so its state can be checked at any
    // point below.
    auto c = ChildProcess::spawn({"cat"}, o);  // runs until its input ends
    int rc = run_in_child([&] {
        if (c.poll()) return 1;
        if (!c.foreign()) return 2;
        c.send_signal(SIGTERM);
        c.kill();
        // Takes the object over so that its destructor runs here, in the process that is not the
        // parent.
        ChildProcess dropped = std::move(c);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(c.foreign());
    // Still running: neither the signals above nor the destructor in the forked process reached
    // it.
    EXPECT_FALSE(c.poll());
    // The forked process had a copy of this write end, but it has exited, so this close gives cat
    // its end of input.
    c.close_stdin();
    // 0 and not a negative number, so cat ended by itself.
    EXPECT_EQ(c.wait(), 0);
}

TEST(PopenWithErrorHandling, StartsGzipWithItsArgument) {
    LogCapture logs;
    ChildOptions o;
    o.stdin_stream = ChildStdio::pipe();
    o.stdout_stream = ChildStdio::pipe();
    auto gz = popen_with_error_handling("gzip -9", "test: ", o);
    ASSERT_TRUE(gz);
    EXPECT_EQ(gz->args(), (std::vector<std::string>{"gzip", "-9"}));
    EXPECT_TRUE(logs.has_line("test: command line: ['gzip', '-9']")) << logs.all();
    std::string data(1000, 'x');
    // A thousand bytes fit into the pipe, so they can be written in one go before any output is
    // read.
    ASSERT_EQ(::write(gz->stdin_fd(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // gzip finishes its output only at the end of its input; with the pipe open, read_all would
    // wait forever.
    gz->close_stdin();
    std::string out = read_all(gz->stdout_fd());
    EXPECT_EQ(gz->wait(), 0);
    // Must hold before the bytes are looked at: byte 8 lies in the ten-byte gzip header, whose
    // first two bytes are the magic number.
    ASSERT_GT(out.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x8b);
    EXPECT_EQ(out[8], 2) << "gzip header flags maximum compression for -9";
}

TEST(PopenWithErrorHandling, LogsWhyNothingStarted) {
    TempDir dir;
    std::string noexec = dir / "script";
    { std::ofstream(noexec) << "#!/bin/sh\n"; }
    chmod(noexec.c_str(), 0644);
    struct Case {
        std::string line, logged;
    };
    // The last path is quoted, which also keeps a temporary directory with spaces in its name in
    // one word.
    const Case cases[] = {
        {"gzip 'unclosed", "p: No closing quotation"},
        {"", "p: an empty command line is not permitted"},
        {"   ", "p: an empty command line is not permitted"},
        {"vesk-test-no-such-program-x -v", "p: executable not found: vesk-test-no-such-program-x"},
        {"'" + noexec + "' arg", "p: permission denied: " + noexec},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        // Starting from 0 makes it visible if the failed start changed the exit code.
        set_ec(0);
        init_ec_warnings();
        // The reason goes to the log and the caller gets an empty result, not an exception.
        EXPECT_FALSE(popen_with_error_handling(c.line, "p: ")) << c.line;
        EXPECT_TRUE(logs.has_line(c.logged)) << c.line << "\n" << logs.all();
        EXPECT_EQ(get_ec(), 0) << "the exit code stays untouched";
    }
}

// ---------------------------------------------------------------- filter processes

// A file of the given content, opened for reading.
int open_with(const TempDir& dir, const std::string& name, const std::string& content) {
    // The stream in the braces below is gone, and its data written, before the file is opened for
    // reading. The caller owns the returned descriptor.
    std::string path = dir / name;
    { std::ofstream(path, std::ios::binary) << content; }
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

TEST(FilterProcess, OutboundAndInboundRoundTrip) {
    LogCapture logs;
    TempDir dir;
    std::string data;
    // Gives 208890 bytes, more than a pipe usually holds, so the write in the body can only finish
    // while gzip is reading.
    for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i) + "\n";

    int out = ::open((dir / "x.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The two flags are stream_close and inbound. Outbound, the body writes plain data to the
    // filter and the filter's output goes to the stream.
    create_filter_process("gzip -1", out, true, false, [&](int fd) {
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    });
    // Asking for the flags of a closed descriptor fails, which makes this a test for being closed.
    EXPECT_EQ(fcntl(out, F_GETFD), -1) << "stream_close closes the stream";
    // The file is complete by now, because the call above returns after the filter has ended.
    std::string packed = read_file(dir / "x.gz");
    ASSERT_GE(packed.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_LT(packed.size(), data.size());

    int in = ::open((dir / "x.gz").c_str(), O_RDONLY | O_CLOEXEC);
    std::string back;
    // Inbound, the filter reads the stream and the body reads the filter's output.
    create_filter_process("gzip -d", in, false, true, [&](int fd) { back = read_all(fd); });
    EXPECT_EQ(back, data);
    EXPECT_NE(fcntl(in, F_GETFD), -1) << "without stream_close the stream stays open";
    ::close(in);
    EXPECT_TRUE(logs.has_line("filter cmd exited with code 0")) << logs.all();
}

TEST(FilterProcess, WithoutCommandTheStreamIsUsedDirectly) {
    TempDir dir;
    int in = open_with(dir, "plain", "abc");
    int seen = -1;
    // With no command the body gets the stream itself, and stream_close still applies.
    create_filter_process("", in, true, true, [&](int fd) { seen = fd; });
    EXPECT_EQ(seen, in);
    EXPECT_EQ(fcntl(in, F_GETFD), -1);
}

TEST(FilterProcess, InboundReaderThatStopsEarlyDoesNotHang) {
    LogCapture logs;
    TempDir dir;
    // far more than a pipe holds: cat would block if nobody read the rest
    int in = open_with(dir, "big", std::string(4 << 20, 'z'));
    std::string head(10, '\0');
    // The body leaves after 10 bytes of 4 MiB. The call must neither wait on the blocked filter
    // nor treat its early end as an error.
    create_filter_process("cat", in, true, true,
                          [&](int fd) { ASSERT_EQ(::read(fd, head.data(), head.size()), 10); });
    EXPECT_EQ(head, std::string(10, 'z'));
}

TEST(FilterProcess, FailureOfFilterOrBody) {
    LogCapture logs;
    TempDir dir;
    // Reads its input to the end before failing, so a writer does not meet a closed pipe first and
    // the exit code 1 is what counts.
    const std::string failing = "sh -c 'cat >/dev/null; exit 1'";
    // the body succeeds, the filter fails: the filter's failure is raised
    {
        int in = open_with(dir, "a", "data");
        EXPECT_TRUE(testsupport::throws<Error>(
            [&] { create_filter_process(failing, in, true, true, [](int fd) { read_all(fd); }); },
            [&](const Error& e) {
                EXPECT_EQ(e.get_message(), "Error: filter " + failing + " failed, rc=1");
            })) << "filter failure not raised";
    }
    // the body fails: the filter is killed and the body's failure passes on
    for (bool inbound : {true, false}) {
        int fd = inbound ? open_with(dir, "b", "data")
                         : ::open((dir / "c").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_TRUE(testsupport::throws<std::runtime_error>(
            [&] {
                // Inbound, the filter would sleep for ten minutes if it were not killed. Outbound,
                // it would exit with 1, and that failure must not replace the body's.
                create_filter_process(inbound ? "sleep 600" : failing, fd, true, inbound,
                                      [](int) { throw std::runtime_error("body failed"); });
            },
            [&](const std::runtime_error& e) { EXPECT_STREQ(e.what(), "body failed"); })) << "body failure swallowed";
        EXPECT_TRUE(logs.has_line("Exception, killing the filter...")) << logs.all();
    }
    // a filter that cannot start
    int in = open_with(dir, "d", "data");
    // An Error from the failed start, naming the filter, has to reach the caller.
    EXPECT_TRUE(testsupport::throws<Error>(
        [&] { create_filter_process("vesk-test-no-such-filter -d", in, true, true, [](int) {}); },
        [&](const Error& e) {
            EXPECT_EQ(e.get_message(), "Error: filter vesk-test-no-such-filter -d: process creation failed");
        })) << "start failure not raised";
}

// ---------------------------------------------------------------- signals

TEST(SigIntManager, SecondCtrlCInterruptsOnlyAfterTheDebounceInterval) {
    struct Case {
        long long gap_ns;
        int expected;  // 0: carries on, 130: interrupted
    };
    // The limit is 20 ms and belongs to the accepted side: 19999999 ns is still a duplicate,
    // 20000000 ns interrupts.
    const Case cases[] = {
        {0, 0},
        {5000000, 0},    // 5 ms: a duplicate, ignored
        {19999999, 0},
        {20000000, 130},
        {50000000, 130},  // 50 ms: the user means it
    };
    for (const auto& c : cases) {
        int rc = run_in_child([&] {
            install_signal_handlers();
            FakeClock clock(0, 1.0);  // the handler reads it
            // Time moves by advance alone, so a gap is exact to the nanosecond however slowly the
            // test runs.
            ScopedClock use_clock(clock);
            // Outside a scope the manager reports nothing.
            if (sig_int()) return 10;
            SigIntScope scope;
            raise(SIGINT);
            check_signals();  // the first only sets the flag
            // After the first Ctrl-C the request is noted but not yet carried out, so the running
            // work can reach a good stopping point.
            if (!sig_int() || !sig_int().action_triggered() || sig_int().action_done()) return 11;
            // advance takes seconds: 5000000 ns become 0.005.
            clock.advance(static_cast<double>(c.gap_ns) / 1e9);
            raise(SIGINT);
            try {
                check_signals();
            } catch (const KeyboardInterrupt&) {
                // the manager handed SIGINT back to the raising handler
                struct sigaction now {};
                sigaction(SIGINT, nullptr, &now);
                if (now.sa_handler != raising_signal_handler(RaiseAs::KeyboardInterrupt)) return 12;
                return 130;
            }
            // A duplicate must leave the first request standing.
            return sig_int() ? 0 : 13;
        });
        EXPECT_EQ(rc, c.expected) << "gap " << c.gap_ns << " ns";
    }
}

TEST(SigIntManager, LeavingRestoresThePreviousHandler) {
    int rc = run_in_child([] {
        install_signal_handlers();
        struct sigaction before {}, inside {}, after {};
        sigaction(SIGINT, nullptr, &before);
        {
            SigIntScope scope;
            sigaction(SIGINT, nullptr, &inside);
        }
        sigaction(SIGINT, nullptr, &after);
        if (inside.sa_handler == before.sa_handler) return 1;
        if (after.sa_handler != before.sa_handler) return 2;
        // Passing through a scope without a signal leaves no request behind.
        if (sig_int()) return 3;  // no SIGINT arrived
        try {
            // With no scope active, entering is refused with std::logic_error.
            sig_int().enter();
            return 4;
        } catch (const std::logic_error&) {
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(SigIntManager, RealSignalsFromOutside) {
    // Two Ctrl-C from another process, far more than 20 ms apart.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        ::close(ready[0]);
        // The handlers and the scope must be in place before the byte is written, since the parent
        // sends its first signal as soon as it has read it.
        install_signal_handlers();
        SigIntScope scope;
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1) _exit(20);
        try {
            while (true) {
                // Returns after a handler has run. The handler itself only records the signal, and
                // check_signals acts on it: nothing after the first, KeyboardInterrupt after the
                // second.
                pause();
                check_signals();
            }
        } catch (const KeyboardInterrupt&) {
            // The scope is still alive here, so the request must still be visible; 21 means that
            // it was lost.
            _exit(sig_int() ? 130 : 21);
        }
        _exit(22);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    kill(child, SIGINT);
    // Three times the 20 ms limit, so that delays in scheduling do not turn the second signal into
    // a duplicate.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
}

TEST(Signals, RaisingHandlersBecomeTheirExceptions) {
    struct Case {
        int sig;
        int expected;
    };
    // The values follow the shell's 128 plus signal number: SIGINT 2, SIGHUP 1 and SIGTERM 15.
    const Case cases[] = {{SIGINT, 130}, {SIGHUP, 129}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        int rc = run_in_child([&] {
            MainSignalHandlers handlers;
            check_signals();  // nothing pending
            raise(c.sig);
            // raise has set a flag and nothing more; the exception comes from check_signals, at a
            // point where throwing is possible.
            if (!signal_pending()) return 1;
            struct sigaction now {};
            sigaction(c.sig, nullptr, &now);
            if (now.sa_handler != SIG_IGN) return 2;  // a repeat cannot disturb the clean-up
            try {
                check_signals();
            } catch (const KeyboardInterrupt&) {
                // Throwing uses the flag up, or the next check would raise again in the middle of
                // the clean-up.
                return signal_pending() ? 3 : 130;
            } catch (const SigHup&) {
                return 129;
            } catch (const SigTerm&) {
                return 143;
            }
            return 4;
        });
        EXPECT_EQ(rc, c.expected) << "signal " << c.sig;
    }
}

TEST(Signals, SignalExceptionsAreOutsideTheErrorModel) {
    // Code that catches ErrorBase to report a failure and carry on must not swallow a request to
    // stop.
    auto caught_as_error = [](auto ex) {
        try {
            throw ex;
        } catch (const ErrorBase&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    EXPECT_FALSE(caught_as_error(SigHup()));
    EXPECT_FALSE(caught_as_error(SigTerm()));
    EXPECT_FALSE(caught_as_error(KeyboardInterrupt()));
    try {
        throw SigTerm();
    } catch (const SignalException&) {
        SUCCEED();
    }
}

TEST(Signals, ScopedHandlerRestoresAndUnknownNamesInstallNothing) {
    struct sigaction before {}, inside {}, after {};
    sigaction(SIGUSR1, nullptr, &before);
    {
        signal_handler h("SIGUSR1", report_signal_handler());
        EXPECT_TRUE(h.installed());
        sigaction(SIGUSR1, nullptr, &inside);
        EXPECT_EQ(inside.sa_handler, report_signal_handler());
        // Without SA_RESTART a blocking system call returns with EINTR, which gives the program
        // the chance to react to the signal.
        EXPECT_EQ(inside.sa_flags & SA_RESTART, 0);
        // Linux has no SIGINFO. The same code may name it anyway: the object is created but
        // installs nothing.
        signal_handler info("SIGINFO", report_signal_handler());
        EXPECT_FALSE(info.installed());
        EXPECT_FALSE(signal_number("SIGNOTHING"));
    }
    sigaction(SIGUSR1, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(Signals, ReportSignalRunsItsCallbackOnce) {
    int rc = run_in_child([] {
        MainSignalHandlers handlers;
        int calls = 0;
        set_report_handler(SIGUSR1, [&] {
            ++calls;
            raise(SIGUSR1);  // arrives while reporting: dropped
        });
        raise(SIGUSR1);
        check_signals();
        // A second look must find nothing, neither the signal already handled nor the one raised
        // inside the callback.
        check_signals();
        if (calls != 1) return 1;
        // An empty function removes the callback again.
        set_report_handler(SIGUSR1, {});
        raise(SIGUSR2);
        check_signals();  // no callback: left for take_sigusr2
        // Taking the signal also clears it, so the second call has to be false.
        if (!take_sigusr2() || take_sigusr2()) return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Signals, BlockingReadEndsWithTheSignalsException) {
    int data[2], ready[2];
    ASSERT_EQ(pipe(data), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        MainSignalHandlers handlers;
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1) _exit(20);
        try {
            char buf;
            // Two ways lead to 143: the signal interrupts the read, or the byte from the parent
            // ends it and the check below finds the flag. Exit code 21 means that neither raised.
            eintr_retry([&] { return ::read(data[0], &buf, 1); });
            check_signals();  // a signal that came just before the read
        } catch (const SigTerm&) {
            _exit(143);
        }
        _exit(21);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // Gives the child time to enter the read; the result does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(child, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::write(data[1], "x", 1), 1);  // ends the read even if the signal came first
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    for (int fd : {data[0], data[1], ready[0], ready[1]}) ::close(fd);
}

// No data ever comes: only the signal can end the wait, whether it came just
// before the wait began or while it lasts.
TEST(Signals, WaitingForInputEndsWithASignalThatCameBeforeOrDuring) {
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "before the wait" : "during the wait");
        int data[2], ready[2];
        ASSERT_EQ(pipe(data), 0);
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        if (child == 0) {
            MainSignalHandlers handlers;
            if (before) raise(SIGTERM);  // only a flag is set
            char c = 'r';
            if (::write(ready[1], &c, 1) != 1) _exit(20);
            try {
                // Has to notice a flag set earlier: a plain wait for input would sleep on, because
                // that signal has already been delivered.
                wait_readable(data[0]);
            } catch (const SigTerm&) {
                _exit(143);
            }
            _exit(21);
        }
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        if (!before) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            kill(child, SIGTERM);
        }
        // A child still waiting after 10 s hangs: it is killed, and fails.
        int status = 0;
        // 1000 rounds of 10 ms. If the child has ended, waitpid reaps it in the loop condition and
        // fills status.
        for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // After a child reaped in the loop this call fails with -1 and leaves status alone, so the
        // other branch still sees the real exit status. 0 means that the child is still running.
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the wait did not end";
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 143);
        }
        for (int fd : {data[0], data[1], ready[0], ready[1]}) ::close(fd);
    }
}

TEST(Signals, SpawnedThreadsHaveTheSignalsBlocked) {
    bool blocked = false;
    std::thread t = spawn_thread([&] {
        sigset_t cur;
        // With a null set nothing changes; the call just reads the current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &cur);
        blocked = sigismember(&cur, SIGINT) && sigismember(&cur, SIGTERM) && sigismember(&cur, SIGHUP) &&
                  sigismember(&cur, SIGUSR1);
    });
    // The flag is written by the other thread without a lock, so it may be read only after the
    // join.
    t.join();
    EXPECT_TRUE(blocked);
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGINT)) << "the creating thread's mask is restored";
}

// ---------------------------------------------------------------- daemonizing

TEST(Daemonizing, ForegroundExitCodeFollowsTheBackgroundsStart) {
    TempDir dir;
    struct Case {
        std::string name;
        int body;  // 0 returns, 1 throws, 2 takes longer than the timeout
        int foreground_rc;
        std::string background_outcome;
    };
    const Case cases[] = {
        {"ok", 0, 0, "started"},
        {"raises", 1, 1, "re-raised: start failed"},
        {"slow", 2, 1, "started"},
    };
    for (const auto& c : cases) {
        std::string marker = dir / c.name;
        // rc comes from the foreground process, which exits inside daemonizing; the background
        // lives on and reports through the marker file.
        int rc = run_in_child([&] {
            LogCapture logs;
            try {
                daemonizing(
                    [&](const platform::ProcessId& old_id, const platform::ProcessId& new_id) {
                        // The daemon has a new pid on the same host; both identities are passed so
                        // that whatever was registered under the old one can be carried over.
                        if (old_id.pid == new_id.pid || old_id.host != new_id.host) throw std::runtime_error("ids");
                        if (c.body == 1) throw std::runtime_error("start failed");
                        // Sleeps 1.5 s against a timeout of 0.2 s: the foreground gives up with 1,
                        // while the background still finishes its start.
                        if (c.body == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    },
                    c.body == 2 ? 0.2 : 30);
            } catch (const std::exception& e) {
                // The temporary stream is closed at the end of the statement, so the text is in
                // the file before _exit, which would not flush it.
                std::ofstream(marker) << "re-raised: " << e.what();
                _exit(0);
            }
            // Only the background returns from daemonizing.
            char cwd[256];
            // The working directory must be "/", so that the daemon does not keep another file
            // system busy. The marker's path therefore has to be absolute.
            std::ofstream(marker) << (getcwd(cwd, sizeof cwd) && std::string(cwd) == "/" ? "started" : "wrong cwd");
            _exit(0);
            // Not reached; it gives the lambda the int result that run_in_child expects.
            return 0;
        });
        EXPECT_EQ(rc, c.foreground_rc) << c.name;
        // The background is no child of this process, so the file is the only sign that it is
        // done.
        wait_for_file(marker);
        EXPECT_EQ(read_file(marker), c.background_outcome) << c.name;
    }
}

TEST(Daemonizing, PlainDaemonizeLetsTheForegroundExitAtOnce) {
    TempDir dir;
    std::string marker = dir / "bg";
    int rc = run_in_child([&] {
        LogCapture logs;
        pid_t old_session = getsid(0);
        // Returns in the background alone; the foreground has exited with 0 by then.
        auto [old_id, new_id] = daemonize();
        bool null_stdio = true;
        for (int fd : {0, 1, 2}) {
            struct stat st, nul;
            // The device number of an open descriptor equals that of /dev/null only if it refers
            // to the same device.
            if (fstat(fd, &st) != 0 || ::stat("/dev/null", &nul) != 0 || st.st_rdev != nul.st_rdev) null_stdio = false;
        }
        std::ofstream(marker) << (old_id.pid != new_id.pid && getsid(0) != old_session && null_stdio ? "detached"
                                                                                                  : "not detached");
        _exit(0);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    wait_for_file(marker);
    EXPECT_EQ(read_file(marker), "detached");
}

// ---------------------------------------------------------------- ThreadRunner

TEST(ThreadRunner, CallsAtOnceAndTerminatesWithoutWaitingForTheInterval) {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    // With an interval of an hour, a call seen soon after the start must be the immediate one.
    ThreadRunner runner(3600, [&] {
        std::lock_guard<std::mutex> g(mu);
        ++calls;
        cv.notify_all();
    });
    runner.terminate();  // never started: nothing happens
    runner.start();
    {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return calls > 0; });
    }
    runner.terminate();  // an hour's sleep must not hold this up
    // Read without the lock, which relies on terminate having ended the thread.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(runner.failure());
}

TEST(ThreadRunner, RepeatsWithArgumentsAndKeepsATargetsFailure) {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    auto target = [&](int limit, const std::string& why) {
        std::lock_guard<std::mutex> g(mu);
        ++calls;
        cv.notify_all();
        // The guard is released while the exception unwinds, so the waiting test can take the
        // lock.
        if (calls == limit) throw std::runtime_error(why);
    };
    // The arguments behind the target are handed to it at each call: 3 becomes limit and the text
    // becomes why.
    ThreadRunner runner(0.001, target, 3, std::string("refresh failed"));
    runner.start();
    {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return calls >= 3; });
    }
    runner.terminate();
    // At an interval of 1 ms a thread that went on after the failure would soon have raised the
    // count above 3.
    EXPECT_EQ(calls, 3) << "a failing target ends the thread";
    ASSERT_TRUE(runner.failure());
    try {
        // The failure was kept as an exception object in the thread and is thrown here again with
        // its type and message.
        std::rethrow_exception(runner.failure());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "refresh failed");
    }
}

TEST(IsTerminal, PipesAndFilesAreNoTerminals) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(is_terminal(p[0]));
    EXPECT_FALSE(is_terminal(p[1]));
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace
}  // namespace vesk

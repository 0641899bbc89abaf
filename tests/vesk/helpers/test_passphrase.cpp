/*
 * Checks where a passphrase comes from (variables, a command, a descriptor, a terminal prompt,
 * standard input) and that it stays out of what is shown. The bodies under test mostly run in a
 * forked child, because environment, controlling terminal and standard streams belong to a whole
 * process. The child reduces what happened to one string and sends it through a result pipe, while
 * its terminal or output pipe is recorded separately as the transcript. A test then compares both:
 * the result may contain the passphrase, the transcript normally must not.
 */
#include "vesk/helpers/passphrase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/yes_no.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace vesk {
namespace {

using testsupport::read_all;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Cleared by apply_env before a case sets its own variables, so that values from the shell that
// started the tests cannot change an outcome. A variable that influences passphrase handling has
// to be listed here.
const char* const kAllVars[] = {
    "VESK_PASSPHRASE",        "VESK_PASSCOMMAND",        "VESK_PASSPHRASE_FD",    "VESK_OTHER_PASSPHRASE",
    "VESK_OTHER_PASSCOMMAND", "VESK_OTHER_PASSPHRASE_FD", "VESK_NEW_PASSPHRASE",   "VESK_DISPLAY_PASSPHRASE",
    "VESK_DEBUG_PASSPHRASE",
};

// What the terminal shows is answered step by step: once `expect` appeared
// (after the previous step's text), `send` is typed.
struct Step {
    // Matched as a substring with carriage returns removed, so a fragment of a prompt is enough.
    std::string expect;
    // Goes to the terminal as keystrokes: "\n" ends a line, "\x04" is end of input and "\x03" is
    // Ctrl-C.
    std::string send;
};

// When steps_done is lower than the length of the script, an expected prompt did not appear.
struct Outcome {
    std::string result;      // what the body returned, or "E<exit code>:<message>"
    std::string transcript;  // everything the terminal (or stdout and stderr) showed, without CRs
    size_t steps_done = 0;
};

// Folds a return value or an exception into one string, since an exception cannot cross from the
// child to the parent. ErrorBase is caught ahead of std::exception to keep the exit code: an error
// with code 53 becomes "E53:" and its message.
std::string run_body(const std::function<std::string()>& body) {
    try {
        return body();
    } catch (const ErrorBase& e) {
        return "E" + std::to_string(e.exit_code()) + ":" + e.get_message();
    } catch (const KeyboardInterrupt&) {
        return "KeyboardInterrupt";
    } catch (const std::exception& e) {
        return std::string("exception:") + e.what();
    }
}

// Call it in the child, so the test process keeps its own environment. An entry holding "" sets
// the variable to an empty value, which differs from nullopt, which removes it.
void apply_env(const Env& env) {
    for (const char* v : kAllVars) testsupport::unset_env(v);
    for (const auto& [k, v] : env) {
        if (v)
            setenv(k.c_str(), v->c_str(), 1);
        else
            testsupport::unset_env(k.c_str());
    }
}

// A write may take just part of the text, so the loop continues with the rest. It gives up
// silently on an error; the tests notice that as a missing result or an unanswered prompt.
void write_fd(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t w = ::write(fd, s.data(), s.size());
        if (w <= 0) return;
        s.remove_prefix(static_cast<size_t>(w));
    }
}

// A terminal by default turns each line feed written to it into "\r\n"; without the carriage
// returns the expected texts can be written with plain "\n".
std::string strip_cr(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out.push_back(c);
    return out;
}

// Runs body in a child whose controlling terminal is a new pseudo-terminal,
// and plays the script on it. The guard against a hanging child is generous;
// nothing here measures time.
Outcome run_on_terminal(const Env& env, const std::vector<Step>& script, const std::function<std::string()>& body,
                        std::function<void()> in_child = {}) {
    // The result travels apart from the terminal. Were it printed there, a body returning
    // "=s3cr3t-Pw" would itself put the passphrase into the transcript.
    int result_pipe[2];
    if (pipe(result_pipe) != 0) throw std::runtime_error("pipe");
    int master = -1;
    // The child gets a new session with the pseudo-terminal as its controlling terminal and as
    // descriptors 0, 1 and 2; the parent keeps the master side, where it reads the output and
    // types the input.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty");
    if (pid == 0) {
        ::close(result_pipe[0]);
        apply_env(env);
        // Runs after the environment is set and before the body, for setup that must exist in the
        // child alone, such as signal handlers.
        if (in_child) in_child();
        std::string r = run_body(body);
        write_fd(result_pipe[1], r);
        ::close(result_pipe[1]);
        // Leaves without exit handlers and without flushing stdio buffers copied from the parent,
        // and does not fall back into the parent's test run.
        _exit(0);
    }
    ::close(result_pipe[1]);
    Outcome out;
    std::string raw;
    // Position in the stripped text just behind the last match. A prompt that is repeated, such as
    // "Enter new passphrase: " after a mismatch, therefore has to appear anew before its step is
    // answered.
    size_t search_from = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p {master, POLLIN, 0};
        // The 200 ms limit lets the loop look at the deadline again even while the child prints
        // nothing.
        int n = poll(&p, 1, 200);
        if (n > 0) {
            char buf[4096];
            // On Linux, reading the master fails with EIO once the last descriptor of the other
            // side is closed, so a negative result is the ordinary end here.
            ssize_t r = ::read(master, buf, sizeof buf);
            if (r <= 0) break;  // the child closed its side of the terminal
            raw.append(buf, static_cast<size_t>(r));
        }
        // Stripping the whole text again keeps search_from valid, because more input only appends
        // to what was stripped before.
        std::string shown = strip_cr(raw);
        // One read can bring the text of more than one step, hence a loop.
        while (out.steps_done < script.size()) {
            size_t pos = shown.find(script[out.steps_done].expect, search_from);
            if (pos == std::string::npos) break;
            search_from = pos + script[out.steps_done].expect.size();
            write_fd(master, script[out.steps_done].send);
            ++out.steps_done;
        }
    }
    ::close(master);
    int status = 0;
    // The child may still be running at the deadline, or be just about to exit after closing the
    // terminal. Killing it loses no result that was already written, since a pipe keeps its data
    // after the writer is gone.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Reads up to end of file, which comes because the parent closed its write end after the fork
    // and the child's closed with its exit.
    out.result = read_all(result_pipe[0]);
    ::close(result_pipe[0]);
    out.transcript = strip_cr(raw);
    return out;
}

// Runs body in a child without any terminal: its own session, standard input
// from `input`, standard output and error into the transcript.
Outcome run_without_terminal(const Env& env, const std::string& input, const std::function<std::string()>& body) {
    int result_pipe[2], in_pipe[2], out_pipe[2];
    if (pipe(result_pipe) || pipe(in_pipe) || pipe(out_pipe)) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        setsid();  // no controlling terminal: /dev/tty cannot be opened
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        // Both streams share one pipe, so the transcript keeps the order in which they were
        // written.
        dup2(out_pipe[1], 2);
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(result_pipe[0]);
        apply_env(env);
        std::string r = run_body(body);
        write_fd(result_pipe[1], r);
        _exit(0);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(result_pipe[1]);
    // The whole input is written before any output is read, so it has to fit into the pipe's
    // buffer. Closing the pipe afterwards gives the child its end of input, at once when input is
    // empty.
    write_fd(in_pipe[1], input);
    ::close(in_pipe[1]);
    Outcome out;
    // Returns when the child has exited and its copies of the write end are closed. Reading before
    // waiting matters: a child blocked on a full pipe would not exit.
    out.transcript = read_all(out_pipe[0]);
    ::close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.result = read_all(result_pipe[0]);
    ::close(result_pipe[0]);
    return out;
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". The needle must not be empty, as
// the search would then stay at the same position forever.
size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

class PassphraseTest : public ::testing::Test {
protected:
    // Done in the test process before the fork, so the children inherit the logging setup.
    void SetUp() override { setup_logging(); }
};

// The "=" in front tells an empty passphrase, "=", from no passphrase at all, "none".
std::function<std::string()> value_of(std::function<std::optional<Passphrase>()> f) {
    return [f] {
        auto p = f();
        return p ? "=" + std::string(p->view()) : std::string("none");
    };
}

// The script is empty in these cases: a source is found, or an error or "none" results, without
// asking anyone.
TEST_F(PassphraseTest, SourcesAndTheirPrecedence) {
    // A descriptor holding a passphrase, inherited by the child.
    int fdp[2];
    ASSERT_EQ(pipe(fdp), 0);
    // The children share this pipe, so its content can be read once. The first two cases also name
    // the descriptor but must not touch it, or the later case that expects "from-fd" would find
    // nothing. Two line feeds show that more than one is removed.
    write_fd(fdp[1], "from-fd\n\n");
    ::close(fdp[1]);
    const std::string fd = std::to_string(fdp[0]);

    auto env_pp = value_of([] { return Passphrase::env_passphrase(); });
    auto env_pp_other = value_of([] { return Passphrase::env_passphrase(true); });
    auto new_pp = [] { return "=" + std::string(Passphrase::new_().view()); };

    struct Case {
        std::string name;
        Env env;
        std::function<std::string()> body;
        std::string expected;
        std::string not_shown;  // must not appear on the terminal
    };
    // In ${VESK_PASSPHRASE-gone} the shell puts "gone" only for an unset variable; an empty one
    // would print an empty line. VESK_DISPLAY_PASSPHRASE=y is there to make a wrongly asked
    // display question answer itself and reveal the passphrase, which not_shown then catches.
    const Case cases[] = {
        {"empty VESK_PASSPHRASE is used; the others are not consulted",
         {{"VESK_PASSPHRASE", ""}, {"VESK_PASSCOMMAND", "false"}, {"VESK_PASSPHRASE_FD", fd}}, env_pp, "=", ""},
        {"the command before the descriptor",
         {{"VESK_PASSCOMMAND", "printf 'cmd-pw\\n\\n'"}, {"VESK_PASSPHRASE_FD", fd}}, env_pp, "=cmd-pw", ""},
        {"a trailing carriage return stays",
         {{"VESK_PASSCOMMAND", "printf 'cmd-pw\\r\\n'"}}, env_pp, "=cmd-pw\r", ""},
        {"the descriptor, line feeds removed", {{"VESK_PASSPHRASE_FD", fd}}, env_pp, "=from-fd", ""},
        {"a descriptor that is no number is ignored", {{"VESK_PASSPHRASE_FD", "three"}}, env_pp, "none", ""},
        {"nothing set", {}, env_pp, "none", ""},
        {"other repository: its own variables only",
         {{"VESK_PASSPHRASE", "mine"}, {"VESK_OTHER_PASSPHRASE", "theirs"}}, env_pp_other, "=theirs", ""},
        {"other repository: this repository's variables are not used", {{"VESK_PASSPHRASE", "mine"}},
         env_pp_other, "none", ""},
        {"the command is split, never run by a shell",
         {{"VESK_PASSCOMMAND", "echo '$(touch /tmp/x)' \"a  b\""}}, env_pp, "=$(touch /tmp/x) a  b", ""},
        {"the command's environment holds no passphrase",
         {{"VESK_PASSPHRASE", "secret-one"}, {"VESK_OTHER_PASSCOMMAND", "sh -c 'echo ${VESK_PASSPHRASE-gone}'"}},
         env_pp_other, "=gone", ""},
        {"a failing command",
         {{"VESK_PASSCOMMAND", "false"}}, env_pp,
         "E51:Passcommand supplied in VESK_PASSCOMMAND failed: Command ['false'] returned non-zero exit status 1.",
         ""},
        {"a missing program", {{"VESK_PASSCOMMAND", "/nonexistent/passcmd"}}, env_pp,
         "E51:Passcommand supplied in VESK_PASSCOMMAND failed: [Errno 2] No such file or directory: "
         "'/nonexistent/passcmd'.",
         ""},
        {"an empty command line", {{"VESK_PASSCOMMAND", ""}}, env_pp,
         "E51:Passcommand supplied in VESK_PASSCOMMAND failed: an empty command line is not permitted.", ""},
        {"a descriptor that is not open", {{"VESK_PASSPHRASE_FD", "987"}}, env_pp,
         "E50:Cannot acquire a passphrase: VESK_PASSPHRASE_FD names descriptor 987, which is not open.", ""},
        {"new: VESK_NEW_PASSPHRASE wins, no display question",
         {{"VESK_NEW_PASSPHRASE", "new-one"}, {"VESK_PASSPHRASE", "old-one"}, {"VESK_DISPLAY_PASSPHRASE", "y"}},
         new_pp, "=new-one", "new-one"},
        {"new: empty VESK_NEW_PASSPHRASE is used", {{"VESK_NEW_PASSPHRASE", ""}, {"VESK_PASSPHRASE", "old-one"}},
         new_pp, "=", ""},
        {"new: the environment passphrase, no display question",
         {{"VESK_PASSPHRASE", "env-one"}, {"VESK_DISPLAY_PASSPHRASE", "y"}}, new_pp, "=env-one", "env-one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run_on_terminal(c.env, {}, c.body);
        // The result is compared unstripped, so the case with "cmd-pw\r" can see its carriage
        // return.
        EXPECT_EQ(o.result, c.expected);
        if (!c.not_shown.empty()) {
            EXPECT_EQ(o.transcript.find(c.not_shown), std::string::npos) << o.transcript;
        }
        EXPECT_EQ(o.transcript.find("Enter"), std::string::npos) << "nothing is prompted: " << o.transcript;
    }
    ::close(fdp[0]);
}

TEST_F(PassphraseTest, PromptsOnTheTerminal) {
    auto new_pp = [] { return "=" + std::string(Passphrase::new_().view()); };
    auto get_pp = [] { return "=" + std::string(Passphrase::getpass("Enter passphrase for key /r: ").view()); };
    const std::string ask_new = "Enter new passphrase: ", ask_again = "Enter same passphrase again: ",
                      ask_show = "displayed for verification? [yN]: ";

    struct Case {
        std::string name;
        Env env;
        std::function<std::string()> body;
        std::vector<Step> script;
        std::string expected;
        std::vector<std::string> shown;
        bool displays = false;  // the passphrase is shown on request
    };
    // One attempt takes two prompts, so ten failing attempts make twenty steps, after which error
    // 53 has to come instead of another prompt.
    std::vector<Step> ten_mismatches;
    for (int i = 0; i < 10; ++i) {
        ten_mismatches.push_back({ask_new, "one\n"});
        ten_mismatches.push_back({ask_again, "two\n"});
    }
    // In the hex display the nine characters of "s3cr3t-Pw" become 73 33 63 72 33 74 2d 50 77. A
    // bare line feed at the display question takes the default, N.
    const Case cases[] = {
        {"confirmed, not displayed",
         {},
         new_pp,
         {{ask_new, "s3cr3t-Pw\n"}, {ask_again, "s3cr3t-Pw\n"}, {ask_show, "\n"}},
         "=s3cr3t-Pw",
         {"Remember your passphrase. Your data will be inaccessible without it."}},
        {"a mismatch, then confirmed and displayed",
         {},
         new_pp,
         {{ask_new, "a\n"}, {ask_again, "b\n"}, {ask_new, "s3cr3t-Pw\n"}, {ask_again, "s3cr3t-Pw\n"},
          {ask_show, "y\n"}},
         "=s3cr3t-Pw",
         {"Passphrases do not match\n", "Your passphrase (between double-quotes): \"s3cr3t-Pw\"\n",
          "Your passphrase (UTF-8 encoding in hex): 7333637233742d5077\n"},
         true},
        {"the display question answered by the environment",
         {{"VESK_DISPLAY_PASSPHRASE", "no"}},
         new_pp,
         {{ask_new, "s3cr3t-Pw\n"}, {ask_again, "s3cr3t-Pw\n"}},
         "=s3cr3t-Pw",
         {"no (from VESK_DISPLAY_PASSPHRASE)"}},
        {"an empty passphrase is allowed",
         {{"VESK_DISPLAY_PASSPHRASE", "n"}},
         new_pp,
         {{ask_new, "\n"}, {ask_again, "\n"}},
         "=",
         {}},
        {"ten mismatches", {}, new_pp, ten_mismatches, "E53:Exceeded the maximum password retries.", {}},
        {"end of input",
         {},
         get_pp,
         {{"Enter passphrase for key /r: ", "\x04"}},
         "E50:Cannot acquire a passphrase: VESK_PASSPHRASE is not set. VESK_PASSCOMMAND is not set. "
         "Interactive password query failed..",
         {}},
        {"end of input names the variables that are set",
         {{"VESK_PASSCOMMAND", "x"}},
         get_pp,
         {{"Enter passphrase for key /r: ", "\x04"}},
         "E50:Cannot acquire a passphrase: VESK_PASSPHRASE is not set. VESK_PASSCOMMAND is set. "
         "Interactive password query failed..",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run_on_terminal(c.env, c.script, c.body);
        EXPECT_EQ(o.result, c.expected) << o.transcript;
        // Guards against a right result reached the wrong way, with a prompt left out.
        EXPECT_EQ(o.steps_done, c.script.size()) << o.transcript;
        for (const auto& s : c.shown) EXPECT_NE(o.transcript.find(s), std::string::npos) << s << "\n" << o.transcript;
        // Typed passphrases are not echoed; only the display shows one.
        if (!c.displays) {
            EXPECT_EQ(o.transcript.find("s3cr3t-Pw"), std::string::npos) << o.transcript;
        }
        if (c.name == "ten mismatches") {
            EXPECT_EQ(count(o.transcript, "Passphrases do not match\n"), 10u);
        }
    }
}

// The terminal echoes again once the prompt is over, also when Ctrl-C ended it.
TEST_F(PassphraseTest, EchoComesBackAfterThePrompt) {
    // Opens the terminal anew: the echo setting belongs to the terminal, not to a descriptor, so
    // this sees what getpass left behind.
    auto echo_state = [] {
        int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY);
        struct termios t {};
        tcgetattr(fd, &t);
        ::close(fd);
        return std::string((t.c_lflag & ECHO) ? "echo on" : "echo off");
    };
    // Catches the interrupt itself, because run_body would report just the exception and lose the
    // echo state.
    auto body = [&] {
        std::string r;
        try {
            r = "=" + std::string(Passphrase::getpass("Passphrase: ").view());
        } catch (const KeyboardInterrupt&) {
            r = "KeyboardInterrupt";
        }
        return r + ", " + echo_state();
    };
    Outcome typed = run_on_terminal({}, {{"Passphrase: ", "pw\n"}}, body);
    EXPECT_EQ(typed.result, "=pw, echo on");
    // The terminal turns the typed "\x03" into SIGINT. Without the handlers installed in the
    // child, the signal's default action would end it before it could report.
    Outcome interrupted = run_on_terminal({}, {{"Passphrase: ", "\x03"}}, body, [] { install_signal_handlers(); });
    EXPECT_EQ(interrupted.result, "KeyboardInterrupt, echo on");
}

TEST_F(PassphraseTest, WithoutATerminalReadsStandardInput) {
    auto get_pp = [] { return "=" + std::string(Passphrase::getpass("Enter passphrase for key /r: ").view()); };
    // The passphrase ends at the first line feed; "rest" is not part of it.
    Outcome line = run_without_terminal({}, "from-stdin\nrest\n", get_pp);
    EXPECT_EQ(line.result, "=from-stdin");
    EXPECT_NE(line.transcript.find("Enter passphrase for key /r: "), std::string::npos);

    // getpass does not fall back on VESK_PASSPHRASE; the variable just changes the wording of the
    // error.
    Outcome eof = run_without_terminal({{"VESK_PASSPHRASE", "x"}}, "", get_pp);
    EXPECT_EQ(eof.result,
              "E50:Cannot acquire a passphrase: VESK_PASSPHRASE is set. VESK_PASSCOMMAND is not set. "
              "Interactive password query failed..");
    // The empty line on standard output after the prompt.
    EXPECT_EQ(eof.transcript.substr(eof.transcript.size() - 1), "\n");

    // Standard input that carries the command's data is never read for it.
    Outcome data = run_without_terminal({}, "data, not a passphrase\n", [] {
        // Set inside the child, so the flag does not reach the tests that follow.
        set_stdin_carries_data(true);
        return "=" + std::string(Passphrase::getpass("P: ").view());
    });
    EXPECT_EQ(data.result.substr(0, 4), "E50:");
}

TEST_F(PassphraseTest, DebugInfoHidesPassphrases) {
    auto body = [] {
        Passphrase::display_debug_info(Passphrase("tried-pw"));
        return std::string("done");
    };
    Env env = {{"VESK_DEBUG_PASSPHRASE", "YES"},
               {"VESK_PASSPHRASE", "env-secret"},
               {"VESK_OTHER_PASSPHRASE", "other-secret"},
               {"VESK_PASSCOMMAND", "pass show vesk"}};
    Outcome o = run_on_terminal(env, {}, body);
    // Comparing the whole text also proves that "tried-pw" appears nowhere. The command is printed
    // as it is, while the two passphrases are masked.
    EXPECT_EQ(o.transcript,
              "Incorrect passphrase!\n"
              "Relevant Environment Variables:\n"
              "VESK_PASSPHRASE = \"***hidden***\"\n"
              "VESK_PASSCOMMAND = \"pass show vesk\"\n"
              "# VESK_PASSPHRASE_FD is not set\n"
              "VESK_OTHER_PASSPHRASE = \"***hidden***\"\n"
              "# VESK_OTHER_PASSCOMMAND is not set\n"
              "# VESK_OTHER_PASSPHRASE_FD is not set\n");

    // The switch is case-sensitive: "YES" turns the output on, "yes" does not.
    env[0].second = "yes";
    EXPECT_EQ(run_on_terminal(env, {}, body).transcript, "");
}

TEST_F(PassphraseTest, NeverShownInTextForms) {
    Passphrase p("hunter2");
    EXPECT_EQ(p.repr(), "<Passphrase \"***hidden***\">");
    // A width of 5 is shorter than the masked text, so nothing is padded or cut.
    EXPECT_EQ(format("{} {!r} {:>5}", {FmtArg(p), FmtArg(p), FmtArg(p)}),
              "<Passphrase \"***hidden***\"> <Passphrase \"***hidden***\"> <Passphrase \"***hidden***\">");
    EXPECT_EQ(percent_format("%s %r", {FmtArg(p), FmtArg(p)}),
              "<Passphrase \"***hidden***\"> <Passphrase \"***hidden***\">");
    EXPECT_TRUE(Passphrase("") == Passphrase());
    EXPECT_FALSE(Passphrase("a") == Passphrase("b"));
}

}  // namespace
}  // namespace vesk

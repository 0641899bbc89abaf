// The command frame seen from outside: help and version output, parser
// errors, the merge of the common options, exit codes and signals.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/bytes.h"
#include "support/e2e.h"
#include "vesk/helpers/profiler.h"

using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::testsupport::contains;

TEST_F(E2ETest, NoArgumentsPrintsTheMainHelp) {
    auto r = vesk({});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.out, "usage: vesk")) << r;
    EXPECT_TRUE(contains(r.out, "Vesk - Deduplicated Backups")) << r;
    EXPECT_TRUE(contains(r.out, "repo-create")) << r;
    EXPECT_EQ(r.err, "");
}

TEST_F(E2ETest, VersionShowsTheProgramNameAndVersion) {
    auto r = vesk({"--version"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, "vesk 2.0.0b20\n");
    // The name the program was started under.
    auto s = vesk({"-V"}, RunOptions().with_argv0("/opt/bin/vesk-custom"));
    EXPECT_EQ(s.out, "vesk-custom 2.0.0b20\n") << s;
}

TEST_F(E2ETest, ParserErrorsPrintUsageAndExit2) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--lock-wait", "1", "--lock-wait", "2", "repo-list"}, "argument --lock-wait: There can be only one."},
        {{"repo-list", "-V"}, "unrecognized arguments: -V"},
        {{"no-such-command"}, "argument <command>: invalid choice: 'no-such-command'"},
        {{"--lock-wait", "x", "repo-list"}, "argument --lock-wait: invalid int value: 'x'"},
        {{"repo-list", "--first", "0"}, "argument --first: A positive integer is required: 0"},
        {{"repo-list", "--first", "1", "--last", "1"}, "argument --last: not allowed with argument --first"},
        {{"create", "--progress", "--list", "arch", "/tmp"}, "Options --progress and --list do not play nicely together."},
        {{"create", "arch"}, "Need at least one PATH argument."},
        {{"create", "--paths-from-stdin", "arch", "/x"}, "Must not pass PATH with --paths-from-stdin."},
        {{"create", "--content-from-command", "arch"}, "No command given."},
        {{"repo-create"}, "the following arguments are required: -e/--encryption"},
        {{"help", "foo"}, "No help available on foo."},
    };
    for (const auto& c : cases) {
        auto r = vesk(c.args);
        EXPECT_EQ(r.exit_code, 2) << r;
        EXPECT_TRUE(contains(r.err, "usage: ")) << r;
        EXPECT_TRUE(contains(r.err, "error: " + c.message)) << c.message << "\n" << r;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(E2ETest, CommonOptionsBeforeAndAfterTheCommandAreAccepted) {
    // The lock wait given once at each level is fine; version runs locally.
    auto r = vesk({"--lock-wait", "1", "version", "--lock-wait", "2"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, "2.0.0b20 / 2.0.0b20\n");
}

TEST_F(E2ETest, GroupWithoutSubcommandPrintsItsHelp) {
    auto r = vesk({"key"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.out, "usage: vesk key")) << r;
    EXPECT_TRUE(contains(r.out, "change-passphrase")) << r;
    // Common options alone run the main help through the command frame.
    auto m = vesk({"--info"});
    EXPECT_EQ(m.exit_code, 0) << m;
    EXPECT_TRUE(contains(m.out, "usage: vesk")) << m;
}

TEST_F(E2ETest, ShowRcAndExitCodesOfErrors) {
    auto r = vesk({"--show-rc", "repo-list"});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "Error: missing repository, please use --repo or VESK_REPO env var!")) << r;
    EXPECT_TRUE(contains(r.err, "terminating with error status, rc 2")) << r;

    auto ok = vesk({"--show-rc", "version"});
    EXPECT_EQ(ok.exit_code, 0) << ok;
    EXPECT_TRUE(contains(ok.err, "terminating with success status, rc 0")) << ok;
}

TEST_F(E2ETest, ErrorsAreJsonLinesWithLogJson) {
    auto r = vesk({"--log-json", "repo-list"});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, R"({"type": "log_message", "time": )")) << r;
    EXPECT_TRUE(contains(r.err, R"("message": "Error: missing repository, please use --repo or VESK_REPO env var!", "levelname": "ERROR", )"
                                R"("name": "vesk.archiver", "msgid": "Error"})"))
        << r;
}

TEST_F(E2ETest, PatternOptionErrorsExitWithTheCommandErrorCode) {
    // A malformed pattern line is an argument-type error raised by the option's
    // action: exit 4 with modern exit codes, 2 with the classic ones.
    struct Case {
        std::map<std::string, std::string> env;
        int code;
    } cases[] = {{{}, 4}, {{{"VESK_EXIT_CODES", "modern"}}, 4}, {{{"VESK_EXIT_CODES", "legacy"}}, 2}};
    for (const auto& c : cases) {
        RunOptions o;
        o.env = c.env;
        auto r = vesk({"extract", "--pattern", "x", "arch"}, o);
        EXPECT_EQ(r.exit_code, c.code) << r;
        EXPECT_TRUE(contains(r.err, "A pattern/command must start with any of: -, !, +, R, r, P, p")) << r;
    }
}

TEST_F(E2ETest, UnknownPatternStyleIsAnArgumentError) {
    // Inside a pattern line or a pattern file an unknown style prefix is
    // reported like any malformed pattern: its text alone, the command-error
    // exit code (2 with the classic codes).
    const std::string patterns = env.write_file("patterns", "R /tmp\n- xx:foo\n");
    const std::string excludes = env.write_file("excludes", "*.o\nxx:foo\n");
    struct Case {
        std::vector<std::string> options;
        std::optional<std::string> ec;
        int code;
    } cases[] = {
        {{"--pattern", "+ xx:foo"}, std::nullopt, 4},
        {{"--pattern", "+ xx:foo"}, "legacy", 2},
        {{"--patterns-from", patterns}, std::nullopt, 4},
        {{"--exclude-from", excludes}, std::nullopt, 4},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--repo", repo(), "create"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"arch", env.dir()});
        RunOptions o;
        if (c.ec) o.env["VESK_EXIT_CODES"] = *c.ec;
        auto r = vesk(args, o);
        EXPECT_EQ(r.exit_code, c.code) << r;
        EXPECT_EQ(r.err, "Unknown pattern style: xx\n") << r;
    }
    // --exclude converts its value itself: the parser names the option.
    auto r = vesk({"--repo", repo(), "create", "-e", "xx:foo", "arch", env.dir()});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "argument -e/--exclude: invalid exclude pattern value: 'xx:foo'")) << r;
}

TEST_F(E2ETest, MissingPatternFileIsAnError) {
    auto r = vesk({"extract", "--exclude-from", env.dir() + "/nope", "arch"});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "Error: [Errno 2] No such file or directory: '" + env.dir() + "/nope'")) << r;
}

TEST_F(E2ETest, ExitCodesFollowVeskExitCodes) {
    // A not-implemented command raises Error (2 in both schemes); the
    // placeholder error has a code of its own (6) that only modern codes keep.
    struct Case {
        std::optional<std::string> ec;
        int code;
    } cases[] = {{std::nullopt, 6}, {"modern", 6}, {"legacy", 2}, {"anything", 2}};
    for (const auto& c : cases) {
        RunOptions o;
        if (c.ec) o.env["VESK_EXIT_CODES"] = *c.ec;
        auto r = vesk({"rename", "a", "{nosuchplaceholder}"}, o);
        EXPECT_EQ(r.exit_code, c.code) << r;
        EXPECT_TRUE(contains(r.err, "Invalid placeholder")) << r;
    }
}

TEST_F(E2ETest, StatsWithDryRunWarnsOnce) {
    auto r = vesk({"compact", "--stats", "--dry-run"});
    EXPECT_TRUE(contains(r.err, "Ignoring --stats. It is not supported when using --dry-run.")) << r;
}

TEST_F(E2ETest, CockpitUnavailableExits2WithThreeLines) {
    // Without a terminal: the first line says so, the third what to provide.
    auto r = vesk({"--cockpit", "repo-list"}, RunOptions().in_new_session());
    EXPECT_EQ(r.exit_code, 2) << r;
    size_t lines = 0;
    for (char c : r.err) lines += c == '\n';
    EXPECT_EQ(lines, 3u) << r;
    EXPECT_TRUE(r.err.starts_with("The Vesk Cockpit needs a terminal, and this process has none (/dev/tty: ")) << r;
    EXPECT_TRUE(contains(r.err, "\nThe Vesk Cockpit feature has some additional requirements.\n")) << r;
    EXPECT_TRUE(contains(r.err, "\nRun it in a terminal, with TERM set to a terminal type that has a terminfo entry")) << r;
    EXPECT_EQ(r.out, "");
}

TEST_F(E2ETest, LoggingConfigurationFile) {
    // A missing file: the built-in set-up, plus a warning naming the file.
    auto r = vesk({"version"}, RunOptions().with_env("VESK_LOGGING_CONF", env.dir() + "/missing.ini"));
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, "2.0.0b20 / 2.0.0b20\n");
    EXPECT_TRUE(contains(r.err, "setup_logging for \"" + env.dir() + "/missing.ini\" failed with \"[Errno 2]")) << r;

    // A working file sends the records where it says.
    std::string log = env.dir() + "/vesk.log";
    std::string conf = env.write_file("logging.ini", "[loggers]\nkeys = root\n[handlers]\nkeys = f\n"
                                                     "[formatters]\nkeys = s\n[logger_root]\nlevel = DEBUG\n"
                                                     "handlers = f\n[handler_f]\nclass = FileHandler\nfilename = " +
                                                         log + "\nformatter = s\n[formatter_s]\n"
                                                               "format = %(levelname)s %(name)s %(message)s\n");
    auto c = vesk({"--show-rc", "version"}, RunOptions().with_env("VESK_LOGGING_CONF", conf));
    EXPECT_EQ(c.exit_code, 0) << c;
    EXPECT_EQ(c.err, "");
    std::ifstream f(log);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(contains(text, "DEBUG vesk.logger using logging configuration read from \"" + conf + "\"")) << text;
    EXPECT_TRUE(contains(text, "INFO vesk.output.show-rc terminating with success status, rc 0")) << text;
}

TEST_F(E2ETest, ForcedCommandLineThatDoesNotParseIsIgnoredSilently) {
    // Which values are taken from the client's line is checked by the unit
    // tests of the frame; here: a client line that does not parse, or that
    // would read files, shows nothing on the channel (stdout) or stderr.
    std::string secret = env.write_file("secret", "R /etc\n");
    const std::vector<std::string> lines = {"vesk serve --no-such-option", "vesk 'unbalanced",
                                            "vesk create --patterns-from " + secret + " --debug a b"};
    for (const auto& line : lines) {
        RunOptions bad;
        bad.env["SSH_ORIGINAL_COMMAND"] = line;
        bad.env["VESK_TESTONLY_BLOCK_SECONDS"] = "0";
        auto b = vesk({"serve"}, bad);
        EXPECT_EQ(b.out, "") << line;
        EXPECT_FALSE(contains(b.err, "usage:")) << line << "\n" << b;
        EXPECT_FALSE(contains(b.err, "Enabling debug topic")) << line << "\n" << b;
    }
}

TEST_F(E2ETest, SigtermEndsTheRunWith143) {
    auto p = env.start({"--info", "--show-rc", "version"}, RunOptions().with_env("VESK_TESTONLY_BLOCK_SECONDS", "60"));
    ASSERT_TRUE(p->wait_for_output("test-only block")) << p->err();
    p->send_signal(SIGTERM);
    auto r = p->wait();
    EXPECT_EQ(r.exit_code, 143) << r;
    EXPECT_TRUE(contains(r.err, "Received SIGTERM")) << r;
    EXPECT_TRUE(contains(r.err, "terminating with signal status, rc 143")) << r;
}

TEST_F(E2ETest, SighupEndsTheRunWith129) {
    auto p = env.start({"--info", "version"}, RunOptions().with_env("VESK_TESTONLY_BLOCK_SECONDS", "60"));
    ASSERT_TRUE(p->wait_for_output("test-only block")) << p->err();
    p->send_signal(SIGHUP);
    auto r = p->wait();
    EXPECT_EQ(r.exit_code, 129) << r;
    EXPECT_TRUE(contains(r.err, "Received SIGHUP.")) << r;
}

TEST_F(E2ETest, TwoCtrlCInterruptAtOnce) {
    auto p = env.start({"--info", "version"}, RunOptions().with_env("VESK_TESTONLY_BLOCK_SECONDS", "60"));
    ASSERT_TRUE(p->wait_for_output("test-only block")) << p->err();
    // Signals that arrive before the child next runs merge into one, and two
    // handled within the debounce interval count as one Ctrl-C: on a busy
    // machine a fixed pair may look like a single press. Keep pressing until
    // the child reports the interrupt, as an impatient user would.
    bool interrupted = false;
    for (int i = 0; i < 40 && !interrupted; ++i) {
        p->send_signal(SIGINT);
        interrupted = p->wait_for_output("Keyboard interrupt", 0.25);
    }
    auto r = p->wait();
    EXPECT_TRUE(interrupted) << r;
    EXPECT_EQ(r.exit_code, 130) << r;
    EXPECT_TRUE(contains(r.err, "Keyboard interrupt")) << r;
}

TEST_F(E2ETest, OneCtrlCLetsTheCommandFailAtItsEnd) {
    auto p = env.start({"--info", "version"}, RunOptions().with_env("VESK_TESTONLY_BLOCK_SECONDS", "1"));
    ASSERT_TRUE(p->wait_for_output("test-only block")) << p->err();
    p->send_signal(SIGINT);
    auto r = p->wait();
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "Error: Got Ctrl-C / SIGINT.")) << r;
}

TEST_F(E2ETest, VeskfsTakesTheMountCommandLine) {
    // No command word: the arguments are those of mount.
    auto r = vesk({"--help"}, RunOptions().with_argv0("veskfs"));
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.out, "usage: veskfs")) << r;
    EXPECT_TRUE(contains(r.out, "MOUNTPOINT")) << r;
    auto m = vesk({env.dir()}, RunOptions().with_argv0("veskfs"));
    // mount opens the repository first, and none was given.
    EXPECT_TRUE(contains(m.err, "Error: missing repository, please use --repo or VESK_REPO env var!")) << m;
}

TEST_F(E2ETest, ReaderGoingAwayIsNotAnError) {
    // The reader of stdout goes away at once: the help text is dropped and the
    // run still succeeds without a word on stderr.
    std::string err = env.dir() + "/err";
    std::string cmd = "bash -c 'for i in 1 2 3 4 5; do \"" + vesk::test::VeskEnv::binary() + "\" help create 2>>\"" +
                      err + "\" | true; rc=${PIPESTATUS[0]}; [ $rc -eq 0 ] || exit $rc; done'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(err);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "");
}

TEST_F(E2ETest, Sigusr2DumpsTheTraceAndGoesOn) {
    auto p = env.start({"--info", "version"}, RunOptions().with_env("VESK_TESTONLY_BLOCK_SECONDS", "2"));
    ASSERT_TRUE(p->wait_for_output("test-only block")) << p->err();
    p->send_signal(SIGUSR2);
    ASSERT_TRUE(p->wait_for_output("dumping trace...")) << p->err();
    p->send_signal(SIGUSR1);  // nothing is being processed: nothing to report
    auto r = p->wait();
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "\nReceived SIGUSR2 at ")) << r;
    EXPECT_EQ(r.out, "2.0.0b20 / 2.0.0b20\n");
}

TEST_F(E2ETest, ShowVersionAndDebugProfile) {
    std::string profile = env.dir() + "/profile";
    auto r = vesk({"--show-version", "--debug-profile", profile, "version"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "veskbackup version 2.0.0b20")) << r;
    auto read_profile = [&] {
        std::ifstream f(profile, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return vesk::ProfileData::unpack(bytes, profile);
    };
    vesk::ProfileData ok = read_profile();
    EXPECT_EQ(ok.handler, "do_version");
    EXPECT_FALSE(ok.failed);
    EXPECT_GT(ok.max_rss_kib, 0);
    // A profile is written for a failing handler too.
    auto failed = vesk({"--debug-profile", profile, "repo-info"});
    EXPECT_EQ(failed.exit_code, 2) << failed;
    vesk::ProfileData bad = read_profile();
    EXPECT_EQ(bad.handler, "do_repo_info");
    EXPECT_TRUE(bad.failed);
}

TEST_F(E2ETest, InvalidRepoVariableIsALocalException) {
    auto r = vesk({"list", "arch"}, RunOptions().with_env("VESK_REPO", "//bad").with_env("VESK_SHOW_SYSINFO", "no"));
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(r.err.rfind("Local Exception\n", 0), 0u) << r;
    EXPECT_TRUE(contains(r.err, "Invalid location format")) << r;
}

TEST_F(E2ETest, PlaceholderErrorInRepoVariableIsReportedByItsClass) {
    // Like every error class, the placeholder error's own template is the
    // whole report, with the class's exit code; the secret of the URL is not
    // repeated.
    struct Case {
        std::string repo;
        std::optional<std::string> ec;
        std::string err;
        int code;
    } cases[] = {
        {"/tmp/{nosuch}", std::nullopt, "Invalid placeholder \"nosuch\" in string: /tmp/{nosuch}\n", 6},
        {"/tmp/{nosuch}", "legacy", "Invalid placeholder \"nosuch\" in string: /tmp/{nosuch}\n", 2},
        {"s3:AKID:verysecret@https://host/bucket/{nosuch}", std::nullopt,
         "Invalid placeholder \"nosuch\" in string: s3:AKID:REDACTED@https://host/bucket/{nosuch}\n", 6},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.env["VESK_REPO"] = c.repo;
        if (c.ec) o.env["VESK_EXIT_CODES"] = *c.ec;
        auto r = vesk({"repo-list"}, o);
        EXPECT_EQ(r.exit_code, c.code) << r;
        EXPECT_EQ(r.err, c.err) << r;
    }
}

TEST_F(E2ETest, ParserErrorsDoNotRepeatUrlSecrets) {
    auto r = vesk({"repo-list", "s3:AKID:verysecret@https://host/bucket/repo"});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "unrecognized arguments:")) << r;
    EXPECT_FALSE(contains(r.err, "verysecret")) << r;
    EXPECT_TRUE(contains(r.err, "REDACTED")) << r;
}

/*
 * Drives the command line frame from an argument vector to its outcome: parse_args builds the
 * arguments, CommonArgs::from draws the common options out of them, get_args mixes in a client's
 * forced command, and get_func picks a handler or a help page. The later tests check how the frame
 * logs, records and escapes warnings and file status lines, with a capturing handler on the root
 * logger. Environment variables, the warnings list, the placeholder overrides and the loggers
 * outlive a single frame, so the fixture resets them around each test.
 */
#include "vesk/archiver/archiver.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "vesk/archiver/option_groups.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/time.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "support/scratch.h"

using namespace vesk;
using namespace vesk::archiver;
using argparse::ArgList;

namespace {

// Tests that parse, warn or log belong on this fixture, because the state it resets is shared by
// the whole process.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variables go first, so that nothing reset after them, and no parser built later, can
        // pick up settings of the shell that started the tests.
        for (const char* v : {"VESK_REPO", "VESK_OTHER_REPO", "VESK_LOCK_WAIT", "VESK_EXIT_CODES"}) unsetenv(v);
        reload_error_switches();
        init_ec_warnings();
        replace_placeholders.reset();
    }
    void TearDown() override {
        // Repeated after the test because tests set VESK_REPO and VESK_LOCK_WAIT and a parsed
        // --timestamp changes what {now} means; a failed assertion that leaves a test early is
        // covered as well.
        for (const char* v : {"VESK_REPO", "VESK_OTHER_REPO", "VESK_LOCK_WAIT", "VESK_EXIT_CODES"}) unsetenv(v);
        reload_error_switches();
        init_ec_warnings();
        replace_placeholders.reset();
        reset_logging();
    }
    // A fresh frame per parse: the parser reads the environment when it is built.
    static argparse::Args parse(const std::vector<std::string>& argv) { return Archiver().parse_args(argv); }
    // Turns the outcome into a string so that one table can hold accepted and refused lines. Only
    // ArgumentError is caught: another exception type escapes and fails the test.
    static std::string parse_error(const std::vector<std::string>& argv) {
        try {
            Archiver().parse_args(argv);
        } catch (const argparse::ArgumentError& e) {
            return e.message();
        }
        return "(no error)";
    }
};

// An empty list gives an empty string, which the tables use for "no topics".
std::string join(const ArgList& l) {
    std::string r;
    for (const auto& s : l) r += (r.empty() ? "" : ",") + s;
    return r;
}

}  // namespace

TEST_F(FrameTest, CommonOptionsMergeAcrossLevels) {
    struct Case {
        std::vector<std::string> argv;
        std::string log_level;
        int64_t lock_wait;
        std::string topics;
    } cases[] = {
        {{"--info", "--lock-wait", "5", "list", "--lock-wait", "7", "--debug-topic", "a", "arch"}, "info", 7, "a"},
        {{"--debug-topic", "a", "key", "export", "--debug-topic", "b"}, "warning", 10, "a,b"},
        {{"--debug-topic", "a", "key", "--debug-topic", "m", "export", "--debug-topic", "b"}, "warning", 10, "a,m,b"},
        {{"--debug", "list", "--critical", "arch"}, "critical", 10, ""},
        {{"--debug", "list", "arch"}, "debug", 10, ""},
        {{"list", "-v", "arch"}, "info", 10, ""},
        {{"key", "--lock-wait", "3", "export"}, "warning", 3, ""},
        {{"key", "--lock-wait", "3", "export", "--lock-wait", "4"}, "warning", 4, ""},
        {{"--lock-wait", "1", "key", "export"}, "warning", 1, ""},
    };
    // Single values follow the innermost level that gives them: --lock-wait 5 before "list" and 7
    // after it end as 7. Debug topics are collected instead, from the outermost level inwards, as
    // in "a,m,b". Where nothing is given, the level is "warning" and the wait 10.
    for (const auto& c : cases) {
        auto a = parse(c.argv);
        auto common = CommonArgs::from(a);
        EXPECT_EQ(common.log_level, c.log_level) << ::testing::PrintToString(c.argv);
        EXPECT_EQ(common.lock_wait, c.lock_wait) << ::testing::PrintToString(c.argv);
        EXPECT_EQ(join(common.debug_topics), c.topics) << ::testing::PrintToString(c.argv);
        // Helper entries with "command" in their name, such as would record the chosen subcommand,
        // must not be left in the parsed result.
        for (const auto& name : a.names()) EXPECT_EQ(name.find("command"), std::string::npos) << name;
    }
}

TEST_F(FrameTest, EnvironmentDefaults) {
    setenv("VESK_LOCK_WAIT", "3", 1);
    setenv("VESK_REPO", "/srv/repo", 1);
    auto common = CommonArgs::from(parse({"list", "arch"}));
    EXPECT_EQ(common.lock_wait, 3);
    EXPECT_TRUE(common.location.valid);
    EXPECT_EQ(common.location.path, "/srv/repo");
    EXPECT_EQ(common.umask, 077);
    // VESK_REPO is still set here, so this also shows that an option beats the environment. The
    // umask text is read as octal: "0022" is 022, that is 18 and not 22.
    auto given = CommonArgs::from(parse({"--repo", "/other", "list", "--umask", "0022", "arch"}));
    EXPECT_EQ(given.location.path, "/other");
    EXPECT_EQ(given.umask, 022);

    // A VESK_LOCK_WAIT that is no number is an error, not a silent default.
    setenv("VESK_LOCK_WAIT", "ten", 1);
    EXPECT_THROW(parse({"list", "arch"}), Error);
    // With "ten" still set, the next parse could throw over the lock wait and the bad repository
    // would not be what is tested.
    unsetenv("VESK_LOCK_WAIT");
    // A VESK_REPO that is no location fails while the parser is built.
    setenv("VESK_REPO", "//bad", 1);
    EXPECT_THROW(parse({"list", "arch"}), std::invalid_argument);
}

// The option has three forms: absent, bare, and with a path. The bare form sets only use_socket
// and leaves socket_path empty, so code that needs a path has to test for it separately.
TEST_F(FrameTest, SocketOption) {
    EXPECT_FALSE(CommonArgs::from(parse({"list", "arch"})).use_socket);
    auto on = CommonArgs::from(parse({"list", "arch", "--socket"}));
    EXPECT_TRUE(on.use_socket);
    EXPECT_FALSE(on.socket_path);
    auto path = CommonArgs::from(parse({"--socket=/run/v.sock", "list", "arch"}));
    EXPECT_TRUE(path.use_socket);
    EXPECT_EQ(path.socket_path, "/run/v.sock");
}

TEST_F(FrameTest, CrossOptionChecks) {
    struct Case {
        std::vector<std::string> argv;
        std::string error;  // "(no error)": accepted
    } cases[] = {
        {{"create", "arch"}, "Need at least one PATH argument."},
        {{"create", "--paths-from-stdin", "arch"}, "(no error)"},
        {{"create", "--paths-from-stdin", "arch", "/p"}, "Must not pass PATH with --paths-from-stdin."},
        {{"create", "--content-from-command", "arch"}, "No command given."},
        {{"create", "--paths-from-command", "arch"}, "No command given."},
        {{"create", "--content-from-command", "arch", "--", "mysqldump", "--all"}, "(no error)"},
        {{"create", "--progress", "--list", "arch", "/p"}, "Options --progress and --list do not play nicely together."},
        {{"--progress", "create", "--list", "arch", "/p"}, "Options --progress and --list do not play nicely together."},
        {{"create", "--progress", "--list", "--log-json", "arch", "/p"}, "(no error)"},
        {{"extract", "--progress", "--list", "arch"}, "Options --progress and --list do not play nicely together."},
        {{"create", "--pattern", "R /root", "arch"}, "(no error)"},  // a root path from a pattern line
    };
    // No handler runs here, so these checks are part of parsing. They look at the merged options:
    // --progress before "create" conflicts with --list after it just as if both stood together,
    // and --log-json lifts the conflict.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.argv), c.error) << ::testing::PrintToString(c.argv);
}

TEST_F(FrameTest, PatternOptionsFillOneListInOrder) {
    Archiver frame;
    // The file covers the line rules: comments and blank lines are skipped, blanks around a line
    // are trimmed, "P re" sets the style of the lines after it, and "R" names a root instead of a
    // pattern.
    testsupport::TempFile file("# comment\n\n  - *.o  \nP re\n+ ^src\nR /srv\n");
    auto a = frame.parse_args({"create", "-e", "*.tmp", "--pattern", "+ home/keep", "--patterns-from", file.path(),
                               "--exclude=cache", "--pattern", "R /root", "arch", "/home"});
    // (command, style, text) of each entry
    std::vector<std::string> got;
    // The entries keep command line order, with the file's lines at the place of --patterns-from.
    // The "P re" of the file does not reach --exclude=cache behind it, which still gets the fm
    // style, and -e yields ExcludeNoRecurse where a "-" line yields Exclude.
    for (const auto& t : a.get<PatternArgs>(PATTERNS_DEST))
        got.push_back(std::to_string(static_cast<int>(t.cmd)) + " " + std::string(t.pattern()->prefix()) + " " +
                      t.pattern()->pattern_orig());
    auto code = [](IECommand c) { return std::to_string(static_cast<int>(c)); };
    EXPECT_EQ(got, (std::vector<std::string>{code(IECommand::ExcludeNoRecurse) + " fm *.tmp",
                                             code(IECommand::Include) + " sh home/keep",
                                             code(IECommand::Exclude) + " sh *.o",
                                             code(IECommand::Include) + " re ^src",
                                             code(IECommand::ExcludeNoRecurse) + " fm cache"}));
    // Paths given as arguments come first, then the pattern roots in the order they were met: /srv
    // from the file, then /root from the later --pattern.
    EXPECT_EQ(join(a.get_list("paths")), "/home,/srv,/root");
    // The roots were moved into "paths", so their own entry is gone and later code has one list to
    // read.
    EXPECT_FALSE(a.has(PATTERN_ROOTS_DEST));
    // Without a pattern option the list is present but empty, so callers can get it without asking
    // has() first.
    EXPECT_TRUE(parse({"list", "arch"}).get<PatternArgs>(PATTERNS_DEST).empty());
}

TEST_F(FrameTest, PatternLineErrorsAreArgumentTypeErrors) {
    // In turn: an empty line, an unknown command letter, a command without its pattern, and an
    // unknown style.
    for (const char* line : {"", "x foo", "+", "P nostyle"})
        EXPECT_THROW(parse({"extract", "--pattern", line, "arch"}), ArgumentTypeError) << line;
    try {
        parse({"extract", "--patterns-from", "/nonexistent/patterns", "arch"});
        FAIL();
    } catch (const Error& e) {
        // An unreadable pattern file is reported as an Error with the system's message.
        EXPECT_EQ(e.get_message(), "Error: [Errno 2] No such file or directory: '/nonexistent/patterns'");
    }
    // A bad -e value, unlike a bad --pattern line, arrives as an ArgumentError that names the
    // option and quotes the value as typed.
    EXPECT_EQ(parse_error({"extract", "-e", "xx:foo", "arch"}), "argument -e/--exclude: invalid exclude pattern value: 'xx:foo'");
}

TEST_F(FrameTest, TimestampOverridesNowAndTheLocation) {
    auto a = parse({"--repo", "/r/{now:%Y}", "create", "--timestamp", "2020-05-06T07:08:09", "arch-{now:%Y-%m-%d}",
                    "--comment", "at {utcnow:%H}", "/p"});
    EXPECT_EQ(a.get_str("name"), "arch-2020-05-06");
    // --repo stands before --timestamp on the line and still gets 2020, so the location must be
    // expanded with the override in force, whatever the order of the options.
    EXPECT_EQ(a.get<Location>("location").path, "/r/2020");
    EXPECT_EQ(a.get<DateTime>("timestamp").strftime("%Y"), "2020");
    // Placeholders are expanded in names, new names and match patterns.
    auto r = parse({"rename", "old", "new-{veskmajor}"});
    // This and the match pattern below spell out the major version, so both expectations change
    // when that version does.
    EXPECT_EQ(r.get_str("newname"), "new-2");
    auto d = parse({"delete", "-a", "sh:x-{veskmajor}*"});
    EXPECT_EQ(join(d.get_list("match_archives")), "sh:x-2*");
}

// get_args takes the server's own arguments and the command line the client asked for. Only log
// level, lock wait and debug topics pass from the second to the first.
TEST_F(FrameTest, ForcedCommandTakesOnlyThreeValues) {
    Archiver frame;
    std::vector<std::string> server = {"vesk", "--umask", "077", "serve", "--restrict-to-path", "/srv"};
    auto a = frame.get_args(server, std::string("VESK_X=1 A=2 vesk serve --debug --umask 0000 --lock-wait 33 "
                                                "--debug-topic t --restrict-to-path /"));
    auto c = CommonArgs::from(a);
    EXPECT_EQ(c.log_level, "debug");
    EXPECT_EQ(c.lock_wait, 33);
    EXPECT_EQ(join(c.debug_topics), "t");
    // The client asked for umask 0000 and for "/" as a restriction; both stay as the server's line
    // has them. Letting another option through would allow the client to alter what the server's
    // line fixed.
    EXPECT_EQ(c.umask, 077);
    EXPECT_EQ(join(a.get_list("restrict_to_paths")), "/srv");

    struct Case {
        std::string cmd;
    } ignored[] = {{"vesk create --debug arch /p"},     // not serve
                   {"vesk serve --bogus --debug"},      // does not parse
                   {"vesk serve 'unbalanced --debug"},  // cannot be split
                   {"VESK_X=1"},                        // no command at all
                   {"vesk --help"},
                   {"vesk serve --patterns-from /etc/shadow --debug"}};
    // A client line is used as a whole or not at all: where --debug stands next to something that
    // makes the line unusable, it is dropped too and the level stays "warning".
    for (const auto& i : ignored) {
        auto b = Archiver().get_args(server, i.cmd);
        EXPECT_EQ(CommonArgs::from(b).log_level, "warning") << i.cmd;
    }
    // The client's line is parsed without side effects: no pattern file is
    // read, no timestamp override is made.
    auto d = Archiver().get_args({"vesk", "serve"}, std::string("vesk create --patterns-from /nonexistent/x "
                                                                "--timestamp 2001-01-01T00:00:00 a /p"));
    EXPECT_EQ(CommonArgs::from(d).log_level, "warning");
    // A --timestamp that took effect would make {now:%Y} give 2001, as the override reaches beyond
    // the frame that parsed it.
    EXPECT_NE(replace_placeholders("{now:%Y}"), "2001");
    // Without SSH_ORIGINAL_COMMAND, or for another command, nothing changes.
    auto e = Archiver().get_args({"vesk", "list", "arch"}, std::string("vesk serve --debug"));
    // Here the client's line is a valid serve command, but the server's own command is "list", so
    // nothing is merged.
    EXPECT_EQ(CommonArgs::from(e).log_level, "warning");
}

// get_func answers either with a command to run or with the parser whose help is to be shown. The
// help cases compare addresses inside the frame's parser, so one frame has to live through all of
// them.
TEST_F(FrameTest, HandlerSelection) {
    Archiver frame;
    auto cmd = frame.get_func(frame.parse_args({"key", "export"}));
    ASSERT_TRUE(cmd.command);
    EXPECT_EQ(cmd.name, "do_key_export");
    auto group = frame.get_func(frame.parse_args({"debug"}));
    // A group named without a subcommand has nothing to run and shows the help of the group, while
    // no command at all shows the main help.
    EXPECT_EQ(group.command, nullptr);
    EXPECT_EQ(group.help_of, frame.parser().find_subparser("debug"));
    auto main_help = frame.get_func(frame.parse_args({"--info"}));
    EXPECT_EQ(main_help.help_of, &frame.parser());
}

// Walks command_table() itself, so a command added there is checked without touching this test.
TEST_F(FrameTest, EveryCommandHasItsParserAndHelp) {
    Archiver frame;
    const auto& main_parser = frame.parser();
    for (const auto& spec : command_table()) {
        // A grouped command is found in two steps, the group at the top level and then the name
        // inside it; one without a group is found in the first step. The result is asserted each
        // time because the next step dereferences it.
        const argparse::ArgumentParser* p = main_parser.find_subparser(spec.group.empty() ? spec.name : spec.group);
        ASSERT_NE(p, nullptr) << spec.name;
        if (!spec.group.empty()) p = p->find_subparser(spec.name);
        ASSERT_NE(p, nullptr) << spec.group << " " << spec.name;
        // The "func" default ties a parser to its handler by name; a mismatch would send a
        // correctly parsed line to the wrong handler.
        EXPECT_EQ(p->defaults().at("func").as_str(), spec.handler_name);
        std::string help = p->format_help();
        // A "%(" left in the text would be a help placeholder that was not filled in.
        EXPECT_EQ(help.find("%("), std::string::npos) << spec.name;
        EXPECT_NE(help.find("Common options:"), std::string::npos) << spec.name;
        EXPECT_FALSE(p->description.empty()) << spec.name;
    }
}

TEST_F(FrameTest, NotImplementedHandlersRaiseError) {
    try {
        // Must throw; if it returned, FAIL() would end the test.
        not_implemented("transfer");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.get_message(), "Error: transfer: not implemented yet");
        EXPECT_EQ(e.exit_code(), 2);
    }
    // A command that opens no repository reaches its handler at once: umount
    // ends with the unmount program's code (the path is not mounted).
    Archiver frame;
    auto a = frame.parse_args({"umount", "/nonexistent-mount-point"});
    // Only a code other than zero is expected, since the exact number belongs to the system's
    // unmount program.
    EXPECT_NE(frame.run(a), 0);
}

TEST_F(FrameTest, WarningsAreLoggedAndRecorded) {
    setup_provisional_logging();
    auto capture = std::make_shared<CaptureHandler>();
    get_logger("").add_handler(capture);
    Archiver frame;
    frame.print_warning("plain %s", {FmtArg("x")});
    // The format style is chosen per call: "%s" is the default, and "curly" selects the brace
    // form. The number before it is the warning code.
    frame.print_warning("curly {} {}", {FmtArg("a"), FmtArg(1)}, 100, "curly");
    // Without a code the line is logged but not recorded, so it cannot affect the exit code.
    frame.print_warning("Done.", {}, std::nullopt);
    frame.print_warning_instance(BackupWarning("/data/x", BackupPermissionError("open", OSError(EACCES, "/data/x"))));
    EXPECT_EQ(capture->lines, (std::vector<std::string>{"plain x", "curly a 1", "Done.",
                                                        "/data/x: open: [Errno 13] Permission denied: '/data/x'"}));
    ASSERT_EQ(warnings_list().size(), 3u);  // "Done." does not count
    // The code comes from the error wrapped in the warning, here a permission error, and not from
    // the BackupWarning around it.
    EXPECT_EQ(warnings_list()[2].wc, 105);
    // Different warning codes together give the general 1, not the first, last or highest of them.
    EXPECT_EQ(get_ec(), 1);  // codes 1, 100 and 105
}

TEST_F(FrameTest, WarningsShowNamesEscapedInTextOnly) {
    setup_provisional_logging();
    auto capture = std::make_shared<CaptureHandler>();
    get_logger("").add_handler(capture);
    Archiver frame;
    // The length is given because the name contains a NUL: 14 bytes before it, the NUL, and the 3
    // of "end" make 18. Without the length the string would stop at 14 and the NUL case would not
    // be tested.
    const std::string name("/d/\x1b]2;owned\x07\t\0end", 18);
    frame.print_warning_instance(FileChangedWarning(name));
    frame.print_warning("Unknown file type: %s", {FmtArg(name)});
    frame.print_warning_instance(BackupWarning(name, BackupError("vanished")));
    // The doubled backslashes stand for visible characters: the escape byte becomes the four
    // characters \x1b, and the tab becomes \t.
    const std::string shown = "/d/\\x1b]2;owned\\x07\\t\\x00end";
    EXPECT_EQ(capture->lines, (std::vector<std::string>{shown + ": file changed while we backed it up.",
                                                        "Unknown file type: " + shown, shown + ": vanished"}));
    // What is recorded (and a JSON log line) keeps the exact name.
    ASSERT_EQ(warnings_list().size(), 3u);
    // Escaping happens on a copy made for display; the recorded argument must still equal the 18
    // bytes passed in.
    EXPECT_EQ(warnings_list()[1].args.at(0).s, name);
    capture->lines.clear();
    // From here the message reaches the handlers unescaped, because JSON encoding does its own
    // escaping and a second one would change the name a reader gets back.
    frame.log_json = true;
    frame.print_warning("Unknown file type: %s", {FmtArg(name)});
    EXPECT_EQ(capture->lines, (std::vector<std::string>{"Unknown file type: " + name}));
}

TEST_F(FrameTest, FileStatusLines) {
    setup_provisional_logging();
    auto capture = std::make_shared<CaptureHandler>();
    get_logger("").add_handler(capture);
    // The status lines go through this logger at INFO, so its level has to admit them or the
    // capture would stay empty.
    get_logger("vesk.output.list").set_level(loglevel::INFO);
    Archiver frame;
    frame.print_file_status('A', "a");  // --list is off
    frame.output_list = true;
    // The filter lists the status letters to show: "A" and "M" pass, "U" is dropped, and so is an
    // item with no status.
    frame.output_filter = "AM";
    frame.print_file_status('A', "added");
    frame.print_file_status('U', "unchanged");
    frame.print_file_status(std::nullopt, "no status");
    // The byte 0xff is not valid UTF-8 and is shown as "?", so the text line does not tell the
    // exact name.
    frame.print_file_status('M', "bad\xff.txt");
    // A name must not reach the terminal with its escape sequences or cut
    // short at a NUL.
    frame.print_file_status('A', std::string("\x1b]0;title\x07\tx\ny\0z", 16));
    EXPECT_EQ(capture->lines,
              (std::vector<std::string>{"A added", "M bad?.txt", "A \\x1b]0;title\\x07\\tx\\ny\\x00z"}));

    // JSON lines go straight to stderr.
    std::vector<std::string> json_lines;
    {
        // Captures descriptor 2 itself, as the log handler does not see these lines. They are
        // copied out before the block ends because err does not outlive it.
        testsupport::CapturedFd err(2);
        frame.log_json = true;
        frame.print_file_status('A', "caf\xc3\xa9");
        frame.print_file_status('M', "bad\xff");
        frame.print_file_status('A', "\x1b[2J");
        json_lines = err.lines();
    }
    ASSERT_EQ(json_lines.size(), 3u);
    EXPECT_EQ(json_lines[0], R"({"type": "file_status", "status": "A", "path": "caf\u00e9"})");
    // The "?" loses the original byte, so a name that is not valid UTF-8 also carries path_b64,
    // which decodes to the exact bytes "bad" and 0xff. The other two names are valid UTF-8 and go
    // without it.
    EXPECT_EQ(json_lines[1], R"({"type": "file_status", "status": "M", "path": "bad?", "path_b64": "YmFk/w=="})");
    EXPECT_EQ(json_lines[2], R"({"type": "file_status", "status": "A", "path": "\u001b[2J"})") << "JSON keeps the exact name";
}

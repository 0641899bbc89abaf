/*
 * Checks what log calls leave behind: exact lines in a temporary file, records in the serve queue,
 * or a complaint on stderr. The fixture hands the file's descriptor to setup_logging as the
 * stream, a test logs through create_logger, and lines() reads the file back by path. Logging
 * state, the queue and VESK_LOGGING_CONF are process-wide, so the fixture resets them around its
 * tests. A configuration file must be named in the environment before setup() is called. The two
 * plain tests at the end build a formatter and a handler directly and need no set-up.
 */
#include "vesk/logger.h"
#include "vesk/logsetup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "vesk/helpers/json.h"

using namespace vesk;

namespace {

// Logging into a temporary file, read back line by line.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A value inherited from the caller's environment would make setup() read that file
        // instead of the options given here.
        unsetenv("VESK_LOGGING_CONF");
        reset_logging();
        // Records left over from an earlier test would come out first; get_nowait() yields an
        // empty result once the queue is drained.
        while (vesk_serve_log_queue().get_nowait()) {
        }
    }
    // Runs before the fixture's members are destroyed, so the handlers are dropped while fd_ still
    // belongs to an open file.
    void TearDown() override {
        reset_logging();
        unsetenv("VESK_LOGGING_CONF");
    }
    // Passes on what setup_logging returns: a handler when the built-in set-up ran, null when a
    // configuration file was applied.
    std::shared_ptr<Handler> setup(std::string level = "debug", bool json = false, bool serve = false) {
        SetupLoggingOptions o;
        o.stream_fd = fd_;
        o.level = std::move(level);
        o.log_json = json;
        o.is_serve = serve;
        return setup_logging(o);
    }
    std::vector<std::string> lines() const { return read_lines(path_); }
    // Forgets what was written so far (the set-up's own debug lines).
    void clear() {
        (void)!::ftruncate(fd_, 0);
        ::lseek(fd_, 0, SEEK_SET);
        // In serve mode the set-up's lines land in the queue instead, ahead of the record a test
        // wants to pop.
        while (vesk_serve_log_queue().get_nowait()) {
        }
    }
    static std::vector<std::string> read_lines(const std::string& path) {
        return testsupport::lines_of(testsupport::read_file(path));
    }
    // The file object stays in extra_files_ until the test ends, so the returned path can be
    // written to and read back at any later point.
    std::string temp_file(const std::string& content) {
        return extra_files_.emplace_back(std::make_unique<testsupport::TempFile>(content))->path();
    }
    // Must stay ahead of fd_ and path_: members are initialised in declaration order, and both
    // read from log_.
    testsupport::TempFile log_;
    const int fd_ = log_.fd();
    const std::string path_ = log_.path();
    std::vector<std::unique_ptr<testsupport::TempFile>> extra_files_;
};

}  // namespace

TEST_F(LoggingTest, JsonLineKeysInOrderAndEscaped) {
    setup("info", /*json=*/true);
    auto lg = create_logger("vesk.test");
    // One non-ASCII character sits in the template and one in the argument, so escaping has to
    // cover the finished message.
    lg.warning_id("Repository.DoesNotExist", "caf\xc3\xa9 %s", "\xe2\x82\xac");
    lg.info("no id here");
    auto out = lines();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0].find(R"("message": "caf\u00e9 \u20ac")"), std::string::npos) << out[0];
    for (const auto& l : out) EXPECT_EQ(l.find_first_of("\x80\xff"), std::string::npos);

    Json first = parse_json(out[0]);
    std::vector<std::string> keys;
    // Collects the keys as the parsed object holds them, so the comparison checks their order as
    // well as their presence.
    for (const auto& member : *first.as_object()) keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "time", "message", "levelname", "name", "msgid"}));
    EXPECT_EQ(first.at("type"), "log_message");
    EXPECT_TRUE(first.at("time").as_double());
    EXPECT_EQ(first.at("levelname"), "WARNING");
    EXPECT_EQ(first.at("name"), "vesk.test");
    EXPECT_EQ(first.at("msgid"), "Repository.DoesNotExist");
    // A record logged without an id has no msgid key at all, rather than an empty one.
    EXPECT_FALSE(parse_json(out[1]).find("msgid"));
}

TEST_F(LoggingTest, PlainTextAndLevels) {
    setup("warning");
    auto lg = create_logger("vesk.test");
    lg.info("hidden");
    // With an argument present the template is formatted, so %% shrinks to one percent sign:
    // "shown 5%".
    lg.warning("shown %d%%", 5);
    lg.error("100%");  // a template without arguments stays as it is
    EXPECT_EQ(lines(), (std::vector<std::string>{"shown 5%", "100%"}));
}

TEST_F(LoggingTest, ServeModeQueuesUnformattedRecords) {
    // JSON is asked for too, yet the queued record keeps template and arguments apart.
    setup("debug", /*json=*/true, /*serve=*/true);
    clear();
    auto lg = create_logger("vesk.repository");
    // The log call must stay on the very next line; anything put between the two, even a comment,
    // breaks the lineno check.
    int line = __LINE__ + 1;
    lg.info("opened %s with %d", "repo", 3);
    EXPECT_TRUE(lines().empty());  // nothing reaches the stream
    auto rec = vesk_serve_log_queue().get_nowait();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->name, "vesk.repository");
    EXPECT_EQ(rec->level, 20);
    EXPECT_EQ(rec->msg, "opened %s with %d");
    ASSERT_EQ(rec->args.size(), 2u);
    EXPECT_EQ(rec->args[0].str(), "repo");
    // The integer 3 travels as an argument of its own and becomes text only through str().
    EXPECT_EQ(rec->args[1].str(), "3");
    EXPECT_EQ(rec->lineno, line);
    EXPECT_NE(rec->pathname.find("test_logger.cpp"), std::string::npos);
    EXPECT_FALSE(rec->func.empty());
    // Progress records go to the queue as well.
    create_logger("vesk.output.progress").info(R"({"message": "x"})");
    auto prog = vesk_serve_log_queue().get_nowait();
    ASSERT_TRUE(prog);
    EXPECT_EQ(prog->name, "vesk.output.progress");
}

TEST_F(LoggingTest, MissingConfigurationFileFallsBackWithAWarning) {
    setenv("VESK_LOGGING_CONF", "/nonexistent/logging.conf", 1);
    setup("info");
    create_logger("vesk.test").info("after set-up");
    auto out = lines();
    // The complaint about the file comes first, written through the fallback set-up, and the
    // ordinary record follows.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0],
              "setup_logging for \"/nonexistent/logging.conf\" failed with \"[Errno 2] No such file or directory: "
              "'/nonexistent/logging.conf'\".");
    EXPECT_EQ(out[1], "after set-up");
}

TEST_F(LoggingTest, InvalidConfigurationFilesFallBack) {
    const char* bad[] = {
        "not an ini file\n",
        "[loggers]\nkeys = root\n[handlers]\nkeys =\n[formatters]\nkeys =\n",  // no [logger_root]
        "[loggers]\nkeys = root\n[handlers]\nkeys = h\n[formatters]\nkeys =\n[logger_root]\nhandlers = h\n"
        "[handler_h]\nclass = StreamHandler\nargs = (sys.stdout,)\n",  // stdout carries command output
        "[loggers]\nkeys = root\n[handlers]\nkeys = h\n[formatters]\nkeys =\n[logger_root]\nhandlers = h\n"
        "[handler_h]\nclass = os.system\n",
    };
    for (const char* conf : bad) {
        // The stream is not cleared between rounds, so the four warnings pile up in the order of
        // the array.
        setenv("VESK_LOGGING_CONF", temp_file(conf).c_str(), 1);
        EXPECT_NE(setup("info"), nullptr) << conf;  // the built-in set-up ran
    }
    auto out = lines();
    ASSERT_EQ(out.size(), 4u);
    for (const auto& l : out) EXPECT_EQ(l.rfind("setup_logging for \"", 0), 0u) << l;
    // Index 2 belongs to the third entry, the handler on sys.stdout; reordering the array moves
    // it.
    EXPECT_NE(out[2].find("standard output"), std::string::npos) << out[2];
}

TEST_F(LoggingTest, ConfigurationFileRoutesRecords) {
    std::string logfile = temp_file("");
    std::string conf = temp_file(
        "[loggers]\nkeys = root, repo\n[handlers]\nkeys = file\n[formatters]\nkeys = f\n"
        "[logger_root]\nlevel = ERROR\nhandlers = file\n"
        "[logger_repo]\nqualname = vesk.repository\nlevel = DEBUG\nhandlers =\n"
        "[handler_file]\nclass = FileHandler\nargs = ('" + logfile + "', 'a')\nformatter = f\n"
        "[formatter_f]\nformat = %(levelname)-7s|%(name)s|%(message)s|%(msgid)s\n");
    setenv("VESK_LOGGING_CONF", conf.c_str(), 1);
    // Null means the file's own handlers are in charge and the fixture's stream is not used.
    EXPECT_EQ(setup("info"), nullptr);
    // The repo logger has no handler of its own, so its record climbs to the root's file. Its own
    // DEBUG level decides, not the root's ERROR.
    create_logger("vesk.repository").debug("kept %s", "x");
    // No section names vesk.cache, so it takes ERROR from the root and an info record is dropped.
    create_logger("vesk.cache").info("dropped");
    create_logger("vesk.cache").error_id("Cache.Error", "kept too");
    EXPECT_TRUE(lines().empty());
    // The -7s pads DEBUG with two spaces, and a missing msgid leaves nothing after the last bar.
    EXPECT_EQ(read_lines(logfile), (std::vector<std::string>{"DEBUG  |vesk.repository|kept x|",
                                                               "ERROR  |vesk.cache|kept too|Cache.Error"}));
}

TEST_F(LoggingTest, ConfigurationFileKeepsTheServerQueue) {
    std::string logfile = temp_file("");
    std::string conf = temp_file(
        "[loggers]\nkeys = root\n[handlers]\nkeys = file\n[formatters]\nkeys =\n"
        "[logger_root]\nlevel = INFO\nhandlers = file\n"
        "[handler_file]\nclass = file\nfilename = " + logfile + "\n");
    setenv("VESK_LOGGING_CONF", conf.c_str(), 1);
    setup("info", false, /*serve=*/true);
    create_logger("vesk.remote").info("to both");
    // The handler names no formatter, so the line is the bare message.
    EXPECT_EQ(read_lines(logfile), std::vector<std::string>{"to both"});
    auto rec = vesk_serve_log_queue().get_nowait();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->msg, "to both");
}

TEST_F(LoggingTest, DebugTopicsAreOffUnlessEnabled) {
    setup("debug");
    clear();
    create_logger("vesk.debug.files_cache").debug("topic off");
    create_logger("vesk.cache").debug("plain debug");
    // The level belongs to the name, not to one object: the logger created next under this name
    // picks it up.
    get_logger("vesk.debug.files_cache").set_level(loglevel::DEBUG);
    create_logger("vesk.debug.files_cache").debug("topic on");
    EXPECT_EQ(lines(), (std::vector<std::string>{"plain debug", "topic on"}));
}

TEST_F(LoggingTest, ProgressChannel) {
    const char* record = R"({"message": "Pruning archives  50%", "operation": 1, "type": "progress_percent"})";
    setup("warning");
    create_logger("vesk.output.progress").info(record);
    setup("warning", /*json=*/true);
    create_logger("vesk.output.progress").info(record);
    // Both info records pass although the level is warning. Plain mode prints just the message
    // member; JSON mode prints the record untouched.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Pruning archives  50%", record}));
}

TEST_F(LoggingTest, SetUpAgainReplacesTheHandlers) {
    setup("info");
    setup("info");
    create_logger("vesk.test").warning("once");
    // A handler surviving from the first set-up would write the line a second time.
    EXPECT_EQ(lines(), std::vector<std::string>{"once"});
}

TEST_F(LoggingTest, LoggingBeforeSetUpIsAProgrammingError) {
    auto lg = create_logger("vesk.early");
    EXPECT_THROW(lg.warning("too early"), std::logic_error);
    // After the provisional set-up a log call is legal, even one whose level is too low to be
    // written.
    setup_provisional_logging();
    EXPECT_NO_THROW(create_logger("vesk.early2").debug("dropped at the provisional level"));
}

TEST(RecordFormatter, Fields) {
    LogRecord rec;
    rec.name = "vesk.x";
    rec.level = loglevel::ERROR;
    // The fraction .25 is exact in binary, so msecs comes out as 250 with no rounding.
    rec.created = 1700000000.25;
    rec.msg = "a %s";
    rec.args = {FmtArg("b")};
    rec.pathname = "/src/vesk/archive.cpp";
    rec.lineno = 12;
    rec.func = "fn";
    rec.msgid = "Id";
    RecordFormatter f("%(levelname)s:%(levelno)d:%(name)s:%(message)s:%(filename)s:%(module)s:%(lineno)03d:"
                      "%(funcName)s:%(msgid)s:%(msecs)d:%(unknown)s:100%%");
    EXPECT_EQ(f.format(rec), "ERROR:40:vesk.x:a b:archive.cpp:archive:012:fn:Id:250:%(unknown)s:100%");
    EXPECT_EQ(RecordFormatter("%(created)f").format(rec), "1700000000.250000");
}

TEST(FileHandler, ALogFileThatCannotBeWrittenIsToldOnStderrOnce) {
    // stderr goes to a file for the length of the test.
    testsupport::CapturedFd err(2);
    {
        FileHandler h("/dev/full");  // every write fails with ENOSPC
        LogRecord rec;
        rec.name = "vesk.x";
        rec.level = loglevel::WARNING;
        rec.msg = "lost";
        EXPECT_NO_THROW(h.emit(rec));  // a log call never fails the code that logs
        EXPECT_NO_THROW(h.emit(rec));
    }
    // The handler is already destroyed here, so a second complaint, from the repeated write or
    // from closing, would show up too.
    EXPECT_EQ(err.lines(), std::vector<std::string>{"Logging error: [Errno 28] No space left on device: '/dev/full'"});
}

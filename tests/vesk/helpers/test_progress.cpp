/*
 * Checks the JSON records that the percent and message indicators send to the progress logger.
 * Each test but the last starts with a ProgressCapture, which sets logging up afresh, attaches a
 * collecting handler and restarts the operation numbers. The indicators are built after it,
 * because their ids come from that counter. Calls such as show(), output() or finish() then leave
 * lines in the handler, and the tests parse them back to compare fields and key order, or look at
 * the raw text.
 */
#include "vesk/helpers/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "vesk/helpers/json.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace vesk {
namespace {

// Collects the records of the progress logger, parsed.
class ProgressCapture {
public:
    // Earlier logging state is dropped first, and the collecting handler is attached only after
    // the setup, so the setup cannot discard it. Restarting the counter gives the first indicator
    // of a test the number 1, whatever tests ran before.
    ProgressCapture() {
        reset_logging();
        null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        SetupLoggingOptions o;
        o.stream_fd = null_fd_;
        setup_logging(o);
        cap_ = std::make_shared<CaptureHandler>();
        get_logger("vesk.output.progress").add_handler(cap_);
        reset_progress_operation_counter();
    }
    ~ProgressCapture() {
        // Logging was handed this descriptor as its stream, so it is reset before the descriptor
        // is closed.
        reset_logging();
        ::close(null_fd_);
    }
    size_t size() const { return cap_->lines.size(); }
    const std::string& raw(size_t i) const { return cap_->lines.at(i); }
    Json record(size_t i) const { return parse_json(raw(i)); }
    // At least one record must exist: with none, size() - 1 wraps round to the largest size_t and
    // at() throws.
    Json last() const { return record(size() - 1); }

private:
    int null_fd_;
    std::shared_ptr<CaptureHandler> cap_;
};

// Keeps the members in the order the object stores them, so comparing the result checks the order
// of the keys as well as their presence.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> k;
    for (const auto& member : *j.as_object()) k.push_back(member.first);
    return k;
}

TEST(ProgressIndicatorPercent, ReportsEveryStepAndTheFirstRecordHasCurrentOne) {
    ProgressCapture cap;
    ProgressIndicatorPercent pi(200, 5);
    std::vector<int> reporting_calls;
    for (int call = 1; call <= 200; ++call)
        if (pi.show()) reporting_calls.push_back(call);
    std::vector<int> expected;
    // Five percent of 200 is ten calls, so calls 1, 11, 21 and so on up to 191 report, 20 in all.
    for (int call = 1; call <= 200; call += 10) expected.push_back(call);
    EXPECT_EQ(reporting_calls, expected);
    ASSERT_EQ(cap.size(), expected.size());

    Json first = cap.record(0);
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"message", "current", "total", "info", "operation", "msgid",
                                                        "type", "finished", "time"}));
    // The percentage is taken before the call is counted and "current" after it: call 1 shows 0 of
    // 200 but current 1, and call 11 shows 10 of 200, which is 5%.
    EXPECT_EQ(first.at("message"), "  0%");
    EXPECT_EQ(first.at("current"), 1);
    EXPECT_EQ(first.at("total"), 200);
    EXPECT_TRUE(first.at("info").is_null());
    EXPECT_EQ(first.at("operation"), 1);
    EXPECT_TRUE(first.at("msgid").is_null());
    EXPECT_EQ(first.at("type"), "progress_percent");
    EXPECT_EQ(first.at("finished"), false);
    EXPECT_TRUE(first.at("time").as_double());
    EXPECT_EQ(cap.record(1).at("message"), "  5%");
    // Python's default JSON spacing
    EXPECT_EQ(cap.raw(0).rfind("{\"message\": \"  0%\", \"current\": 1, \"total\": 200, \"info\": null, ", 0), 0u)
        << cap.raw(0);
}

TEST(ProgressIndicatorPercent, JumpsKeepReportingUntilTheTriggerCatchesUp) {
    ProgressCapture cap;
    ProgressIndicatorPercent pi(200, 5);
    auto pct = pi.progress(150);
    ASSERT_TRUE(pct);
    EXPECT_DOUBLE_EQ(*pct, 75.0);
    // A report raises the trigger by one step only, not past the percentage reached. After the
    // jump to 75% it stands at 5, so the next call, at 151 of 200 or 75.5%, reports too and moves
    // it to 10.
    EXPECT_DOUBLE_EQ(pi.trigger_at, 5.0);
    pct = pi.progress();
    ASSERT_TRUE(pct);
    EXPECT_DOUBLE_EQ(*pct, 75.5);
    EXPECT_DOUBLE_EQ(pi.trigger_at, 10.0);
}

TEST(ProgressIndicatorPercent, TemplatesWithInfoAndMessageIds) {
    ProgressCapture cap;
    ProgressIndicatorPercent pi(1000, 0.1, 0, "%5.1f%% Extracting: %s", std::string("extract"));
    EXPECT_TRUE(pi.show(std::nullopt, 1, std::vector<std::string>{"home/user/f\xc3\xa9"}));
    Json r = cap.last();
    EXPECT_EQ(r.at("message"), "  0.0% Extracting: home/user/f\xc3\xa9");
    EXPECT_EQ(r.at("info"), Json(Json::Array{Json("home/user/f\xc3\xa9")}));
    EXPECT_EQ(r.at("msgid"), "extract");
    // Parsing turns the escape back into UTF-8, so only the raw line can show it.
    EXPECT_NE(cap.raw(cap.size() - 1).find("f\\u00e9"), std::string::npos) << "non-ASCII is escaped";
    // Direct output skips the template and counts no step, so current stays at 1.
    pi.output("direct");
    EXPECT_EQ(cap.last().at("message"), "direct");
    EXPECT_EQ(cap.last().at("current"), 1);
}

TEST(ProgressIndicatorPercent, ZeroTotalNeverDividesByZero) {
    ProgressCapture cap;
    ProgressIndicatorPercent pi;  // total 0
    EXPECT_TRUE(pi.show());
    // With nothing to do the work counts as complete, and the first call already reports.
    EXPECT_EQ(cap.last().at("message"), "100%");
    EXPECT_EQ(cap.last().at("total"), 0);
}

TEST(ProgressIndicators, FinishedRecordsAndMessageIndicator) {
    ProgressCapture cap;
    ProgressIndicatorPercent pct(10);
    ProgressIndicatorMessage msg(std::string("cache.close"));
    EXPECT_EQ(pct.id(), 1);
    EXPECT_EQ(msg.id(), 2) << "each indicator gets the next operation number";

    pct.finish();
    Json done = cap.last();
    // A finishing record leaves out current, total and info and has an empty message, but keeps
    // the operation number and type that tie it to its indicator.
    EXPECT_EQ(keys_of(done), (std::vector<std::string>{"message", "operation", "msgid", "type", "finished", "time"}));
    EXPECT_EQ(done.at("message"), "");
    EXPECT_EQ(done.at("finished"), true);
    EXPECT_EQ(done.at("type"), "progress_percent");

    msg.output("Saving cache");
    Json m = cap.last();
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"message", "operation", "msgid", "type", "finished", "time"}));
    EXPECT_EQ(m.at("message"), "Saving cache");
    EXPECT_EQ(m.at("msgid"), "cache.close");
    EXPECT_EQ(m.at("type"), "progress_message");
    EXPECT_EQ(m.at("operation"), 2);
    msg.finish();
    EXPECT_EQ(cap.last().at("finished"), true);
    EXPECT_EQ(cap.last().at("type"), "progress_message");
}

TEST(ProgressIndicators, PercentSignsInMessagesSurviveTheLogger) {
    ProgressCapture cap;
    ProgressIndicatorMessage msg;
    // The text must be treated as data, not as a format: no arguments exist for its %s and %d.
    msg.output("50% done %s %d");
    EXPECT_EQ(cap.last().at("message"), "50% done %s %d");
}

TEST(JustifyToTerminalSize, UnchangedWithoutTerminal) {
    // standard error of a test run is no terminal
    if (terminal_width(2)) GTEST_SKIP() << "standard error is a terminal";
    EXPECT_EQ(justify_to_terminal_size("abc"), "abc");
}

}  // namespace
}  // namespace vesk

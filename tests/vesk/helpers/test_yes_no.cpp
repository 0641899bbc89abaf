/*
 * Checks how yes() turns an environment variable or typed lines into a bool, and exactly what it
 * writes on the way. The first three tests replace both ends through YesOptions: ofile appends to
 * a string and input hands out prepared lines, so answers and text can be compared. The last test
 * leaves input unset and swaps descriptor 0 for a pipe instead. The environment variable and the
 * stdin-carries-data flag are process-wide, so a test that sets one clears it again.
 */
#include "vesk/helpers/yes_no.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace {

constexpr const char* kVar = "VESK_TEST_YES_ANSWER";

struct Case {
    std::string name;
    std::optional<std::string> env;       // the variable's value, or unset
    std::vector<std::string> input;       // lines typed; then the end of input
    bool default_value = false;
    // With false, the first invalid answer settles the result as default_value: the variable
    // "maybe" with default true gives true and leaves the typed "y" unread.
    bool retry = true;
    // With false, yes() still writes msg and still accepts an answer from the environment, but
    // does not call input.
    bool prompt = true;
    bool expected;
    std::string output;                   // everything written to ofile
    // Counts calls of input, including the one that reports the end: two invalid lines followed by
    // the end make 3.
    size_t lines_read;
};

TEST(Yes, AnswersFromEnvironmentAndInput) {
    const Case cases[] = {
        {"env truish, input untouched", "yes", {"n"}, false, true, true, true, "Q? yes (from VESK_TEST_YES_ANSWER)\nT\n", 0},
        {"env falsish", "NO", {}, true, true, true, false, "Q? NO (from VESK_TEST_YES_ANSWER)\nF\n", 0},
        {"env empty is the default", "", {}, true, true, true, true, "Q?  (from VESK_TEST_YES_ANSWER)\nD\n", 0},
        {"env invalid, then input", "maybe", {"y"}, false, true, true, true,
         "Q? maybe (from VESK_TEST_YES_ANSWER)\nI\nR? T\n", 1},
        {"env read in the first round only", "maybe", {"maybe", "n"}, true, true, true, false,
         "Q? maybe (from VESK_TEST_YES_ANSWER)\nI\nR? I\nR? F\n", 2},
        {"env invalid without retry", "maybe", {"y"}, true, false, true, true, "Q? maybe (from VESK_TEST_YES_ANSWER)\nI\n", 0},
        {"end of input", std::nullopt, {}, true, true, true, true, "Q? D\n", 1},
        {"end of input, default false", std::nullopt, {}, false, true, true, false, "Q? D\n", 1},
        {"empty line", std::nullopt, {""}, true, true, true, true, "Q? D\n", 1},
        {"typed yes", std::nullopt, {"Y"}, false, true, true, true, "Q? T\n", 1},
        {"typed no", std::nullopt, {"0"}, true, true, true, false, "Q? F\n", 1},
        {"typed default", std::nullopt, {"Default"}, false, true, true, false, "Q? D\n", 1},
        {"blanks make it invalid", std::nullopt, {" y", "yes "}, true, false, true, true, "Q? I\n", 1},
        {"mixed case is invalid", std::nullopt, {"yEs", "1"}, false, true, true, true, "Q? I\nR? T\n", 2},
        {"undecodable is invalid", std::nullopt, {"\xff", "n"}, true, true, true, false, "Q? I\nR? F\n", 2},
        {"retry until the end of input", std::nullopt, {"x", "z"}, true, true, true, true, "Q? I\nR? I\nR? D\n", 3},
        {"no prompt", std::nullopt, {"y"}, false, true, false, false, "Q? ", 0},
        {"no prompt, env answers", "y", {}, false, true, false, true, "Q? y (from VESK_TEST_YES_ANSWER)\nT\n", 0},
    };
    for (const auto& c : cases) {
        // The variable outlives a round of the loop, so a case without a value must remove what an
        // earlier case set.
        if (c.env)
            setenv(kVar, c.env->c_str(), 1);
        else
            unsetenv(kVar);
        std::deque<std::string> lines(c.input.begin(), c.input.end());
        size_t read = 0;
        std::string out;
        YesOptions o;
        o.msg = "Q? ";
        o.true_msg = "T";
        o.false_msg = "F";
        o.default_msg = "D";
        o.invalid_msg = "I";
        o.retry_msg = "R? ";
        o.env_var_override = kVar;
        o.default_value = c.default_value;
        o.retry = c.retry;
        o.prompt = c.prompt;
        o.ofile = [&](std::string_view t) { out += t; };
        o.input = [&]() -> std::optional<std::string> {
            ++read;
            // An empty optional means the end of input; an empty string is a line with nothing
            // typed on it.
            if (lines.empty()) return std::nullopt;
            std::string l = lines.front();
            lines.pop_front();
            return l;
        };
        EXPECT_EQ(yes(o), c.expected) << c.name;
        EXPECT_EQ(out, c.output) << c.name;
        EXPECT_EQ(read, c.lines_read) << c.name;
    }
    unsetenv(kVar);
}

// eof_msg takes the place of default_msg only when the input ends; an empty line or a typed "d"
// still prints D. The first test leaves eof_msg unset and gets D at the end of input as well.
TEST(Yes, EndOfInputHasItsOwnMessage) {
    struct EofCase {
        std::string name;
        std::vector<std::string> input;
        std::string output;
    };
    const EofCase cases[] = {
        {"end of input", {}, "Q? E\n"},
        {"end of input after an invalid answer", {"x"}, "Q? I\nR? E\n"},
        {"an empty line is a default answer", {""}, "Q? D\n"},
        {"a typed default answer", {"d"}, "Q? D\n"},
    };
    unsetenv(kVar);
    for (const auto& c : cases) {
        std::deque<std::string> lines(c.input.begin(), c.input.end());
        std::string out;
        YesOptions o;
        o.msg = "Q? ";
        o.default_msg = "D";
        o.eof_msg = "E";
        o.invalid_msg = "I";
        o.retry_msg = "R? ";
        o.ofile = [&](std::string_view t) { out += t; };
        o.input = [&]() -> std::optional<std::string> {
            if (lines.empty()) return std::nullopt;
            std::string l = lines.front();
            lines.pop_front();
            return l;
        };
        // Every case ends in a default answer and default_value is not set here, so this also pins
        // its initial value to false.
        EXPECT_FALSE(yes(o)) << c.name;
        EXPECT_EQ(out, c.output) << c.name;
    }
}

TEST(Yes, DefaultsWriteNothingUnasked) {
    std::string out;
    YesOptions o;
    o.ofile = [&](std::string_view t) { out += t; };
    o.input = [] { return std::optional<std::string>("n"); };
    EXPECT_FALSE(yes(o));
    EXPECT_EQ(out, "");
    o.env_var_override = kVar;
    setenv(kVar, "y", 1);
    // In env_msg, {0} stands for the value and {1} for the variable's name; the line end is added
    // by yes(). The input would still answer "n", so true can come only from the variable.
    o.env_msg = "{1} said {0}";
    EXPECT_TRUE(yes(o));
    EXPECT_EQ(out, "VESK_TEST_YES_ANSWER said y\n");
    unsetenv(kVar);
}

// Replaces standard input by a pipe holding text, for the life of the object.
class StdinFrom {
public:
    explicit StdinFrom(const std::string& text) {
        int p[2];
        if (pipe(p) != 0) std::abort();
        // Nothing reads the pipe yet, so the text must fit into its buffer or this write would
        // block for good.
        if (::write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
        ::close(p[1]);
        saved_ = dup(0);
        dup2(p[0], 0);
        ::close(p[0]);
    }
    ~StdinFrom() {
        dup2(saved_, 0);
        ::close(saved_);
    }
    // Reads descriptor 0 directly, past any stdio buffer, so bytes that yes() had read ahead would
    // be missing here. The loop ends because the constructor closed the write end.
    std::string rest() {
        std::string out;
        char buf[256];
        ssize_t r;
        while ((r = ::read(0, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
        return out;
    }

private:
    int saved_;
};

TEST(Yes, ReadsOneLineOfStandardInputUnlessItCarriesData) {
    std::string out;
    YesOptions o;
    o.ofile = [&](std::string_view t) { out += t; };
    {
        StdinFrom in("y\nfile data\n");
        EXPECT_TRUE(yes(o));
        EXPECT_EQ(in.rest(), "file data\n") << "nothing after the answer is consumed";
    }
    int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (tty >= 0) {
        ::close(tty);
        GTEST_SKIP() << "a terminal is attached; the answer would be read from it";
    }
    {
        // The command reads its data from standard input: the answer must
        // come from the terminal (there is none here, so the default),
        // never from the data.
        set_stdin_carries_data(true);
        StdinFrom in("y\nmore\n");
        // The pipe starts with "y", so a true result would show that the answer was taken from the
        // data.
        o.default_value = false;
        EXPECT_FALSE(yes(o));
        set_stdin_carries_data(false);
        EXPECT_EQ(in.rest(), "y\nmore\n");
    }
}

}  // namespace
}  // namespace vesk

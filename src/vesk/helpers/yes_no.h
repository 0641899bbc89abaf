// The yes/no question: asked on standard error, answered from the input, or
// from an environment variable that answers it instead (for scripts).
//
//   YesOptions o;
//   o.msg = "Do you want to continue? [yN] ";
//   o.false_msg = "Aborting.";
//   o.env_var_override = "VESK_RELOCATED_REPO_ACCESS_IS_OK";
//   if (!yes(o)) throw CancelledByUser();
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Answers, compared exactly as typed (without the line end).
extern const std::vector<std::string> TRUISH;      // Yes YES yes Y y 1
extern const std::vector<std::string> FALSISH;     // No NO no N n 0
extern const std::vector<std::string> DEFAULTISH;  // Default DEFAULT default D d and ""

// Reads one line without its line end; nothing at the end of input.
using LineReader = std::function<std::optional<std::string>()>;
// Receives text to show (line ends included where the question has them).
using TextWriter = std::function<void(std::string_view)>;

struct YesOptions {
    std::optional<std::string> msg, false_msg, true_msg, default_msg, retry_msg, invalid_msg;
    // Written on a line at the end of input, in place of default_msg (which
    // is written there when this is not given).
    std::optional<std::string> eof_msg;
    // Filled with the answer and the variable's name.
    std::string env_msg = "{} (from {})";
    std::vector<std::string> falsish = FALSISH, truish = TRUISH, defaultish = DEFAULTISH;
    bool default_value = false;
    bool retry = true;
    // A variable whose value, when it is set (even to ""), is the first answer.
    std::optional<std::string> env_var_override;
    // Where every text goes; default: standard error.
    TextWriter ofile;
    // Where answers come from; default: standard input, or the terminal
    // (/dev/tty) while standard input carries the command's data.
    LineReader input;
    // false: never read an answer (the environment answer or the default).
    bool prompt = true;
};

// Asks and returns the answer: true for a truish answer, false for a falsish
// one, default_value for a defaultish answer or the end of input. Invalid
// answers (unknown, or not valid UTF-8) are asked again when retry is set,
// else they give default_value. Never fails on input.
bool yes(const YesOptions& options = {});

// Tells the prompts that standard input carries the command's data (a
// stream to back up, a list of paths), so answers must not be read from it.
void set_stdin_carries_data(bool carries);
bool stdin_carries_data();

// The default reader: a line from standard input, or from /dev/tty while
// standard input carries data (no terminal: the end of input). Lines are
// read byte by byte, so nothing after the line is taken from the stream;
// a line longer than 64 KiB is read to its end and returned cut.
std::optional<std::string> read_answer_line();

}  // namespace vesk

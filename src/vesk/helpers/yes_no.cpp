/*
 * Asks a yes/no question and turns the reply into a bool. The question loop takes its first answer
 * from an environment variable if one is named and set, otherwise from a line reader, and matches
 * it against three word lists. The default reader picks its source on each call from a
 * process-wide flag, so that flag has to be set before a question is asked while standard input
 * carries data.
 */
#include "vesk/helpers/yes_no.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"

namespace vesk {

const std::vector<std::string> TRUISH = {"Yes", "YES", "yes", "Y", "y", "1"};
const std::vector<std::string> FALSISH = {"No", "NO", "no", "N", "n", "0"};
const std::vector<std::string> DEFAULTISH = {"Default", "DEFAULT", "default", "D", "d", ""};

namespace {

std::atomic<bool> g_stdin_is_data{false};

constexpr size_t kMaxAnswer = 64 * 1024;

void write_question(std::string_view text) {
    try {
        write_all(2, text, {.name = "<stderr>", .on_signal = check_signals});
    } catch (const OSError& e) {
        if (e.errno_() != EPIPE) throw;  // a vanished reader does not stop the question
    }
}

std::optional<std::string> read_line_fd(int fd) {
    std::string line;
    // Tells an empty line from the end of input: a lone "\n" returns "", which the default lists
    // count as a default answer, while no bytes at all return nullopt.
    bool any = false;
    while (true) {
        char c;
        wait_readable(fd);
        ssize_t r = eintr_retry([&] { return ::read(fd, &c, 1); });
        if (r <= 0) break;  // end of input (or an unreadable stream)
        any = true;
        if (c == '\n') return line;
        // Bytes past the limit are dropped but still read up to the line end, otherwise the tail
        // of a long line would be taken as the next answer.
        if (line.size() < kMaxAnswer) line.push_back(c);
    }
    if (!any) return std::nullopt;
    return line;  // a last line without its line end
}

bool contains(const std::vector<std::string>& set, const std::string& answer) {
    return std::find(set.begin(), set.end(), answer) != set.end();
}

}  // namespace

void set_stdin_carries_data(bool carries) { g_stdin_is_data = carries; }
bool stdin_carries_data() { return g_stdin_is_data; }

std::optional<std::string> read_answer_line() {
    if (!g_stdin_is_data) return read_line_fd(0);
    int fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> line;
    try {
        line = read_line_fd(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return line;
}

bool yes(const YesOptions& o) {
    // The conditional yields a temporary, which the reference keeps alive until the function
    // returns.
    const TextWriter& out = o.ofile ? o.ofile : TextWriter(write_question);
    const LineReader& in = o.input ? o.input : LineReader(read_answer_line);
    auto line = [&](const std::optional<std::string>& text) {
        if (text) out(*text + "\n");
    };
    if (o.msg) out(*o.msg);
    bool first = true;
    while (true) {
        std::optional<std::string> answer;
        bool from_env = false;
        // The variable counts only on the first pass. With retry set, an invalid value such as
        // "maybe" then leads to the reader, or to default_value when prompt is false, instead of
        // looping on the same value forever.
        if (first && o.env_var_override) {
            if (const char* v = std::getenv(o.env_var_override->c_str())) {
                answer = std::string(v);
                from_env = true;
                out(format(o.env_msg, {FmtArg(*answer), FmtArg(*o.env_var_override)}) + "\n");
            }
        }
        first = false;
        bool invalid = false;
        if (!from_env) {
            if (!o.prompt) return o.default_value;
            answer = in();
            if (!answer) {
                // the end of input means the default
                line(o.eof_msg ? o.eof_msg : o.default_msg);
                return o.default_value;
            }
            if (!is_valid_utf8(*answer)) invalid = true;
        }
        if (!invalid) {
            // Checked first, so a word present in several lists counts as the default.
            if (contains(o.defaultish, *answer)) {
                line(o.default_msg);
                return o.default_value;
            }
            if (contains(o.truish, *answer)) {
                line(o.true_msg);
                return true;
            }
            if (contains(o.falsish, *answer)) {
                line(o.false_msg);
                return false;
            }
        }
        line(o.invalid_msg);
        if (!o.retry) return o.default_value;
        if (o.retry_msg) out(*o.retry_msg);
    }
}

}  // namespace vesk

/*
 * Turns progress of long operations into JSON records, sent through a logger at INFO level, and
 * provides helpers to fit a line to the terminal. Each indicator takes an operation number when
 * constructed, which ties its records together. For percentages, show() asks progress() whether
 * the next threshold is reached, and only then formats a message and passes it by way of output()
 * to emit().
 */
#include "vesk/helpers/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"

namespace vesk {

static auto progress_logger = create_logger("vesk.output.progress");

namespace {
// Atomic, so indicators created on different threads get different numbers.
std::atomic<int> g_operation_counter{0};
}

// Increments before returning: the first number, also after a reset, is 1.
int next_progress_operation_id() { return ++g_operation_counter; }
void reset_progress_operation_counter() { g_operation_counter = 0; }

ProgressIndicatorBase::ProgressIndicatorBase(std::optional<std::string> msgid)
    : msgid_(std::move(msgid)), id_(next_progress_operation_id()) {}

void ProgressIndicatorBase::emit(bool finished, std::string_view message, std::optional<int64_t> current,
                                 std::optional<int64_t> total, bool with_info,
                                 const std::optional<std::vector<std::string>>& info) {
    // Nobody takes progress records: none is built.
    if (!progress_logger.is_enabled_for(loglevel::INFO)) return;
    Json rec = Json::object();
    rec["message"] = std::string(message);
    if (current) rec["current"] = static_cast<long long>(*current);
    if (total) rec["total"] = static_cast<long long>(*total);
    // Three cases: without with_info the key is absent, with it but no list the key is null,
    // otherwise it is an array.
    if (with_info) {
        if (info) {
            Json a = Json::array();
            for (const auto& s : *info) a.push_back(s);
            rec["info"] = std::move(a);
        } else {
            rec["info"] = nullptr;
        }
    }
    rec["operation"] = id_;
    if (msgid_)
        rec["msgid"] = *msgid_;
    else
        rec["msgid"] = nullptr;
    rec["type"] = std::string(type());
    rec["finished"] = finished;
    rec["time"] = current_clock().wall();
    // The record is the whole message: no arguments, so "%" in it stays as it is.
    progress_logger.info(rec.dump());
}

// The closing record has an empty message and carries no current, total or info key.
void ProgressIndicatorBase::finish() { emit(true, ""); }

ProgressIndicatorPercent::ProgressIndicatorPercent(int64_t total_, double step_, double start, std::string msg_,
                                                   std::optional<std::string> msgid)
    : ProgressIndicatorBase(std::move(msgid)), total(total_), trigger_at(start), step(step_), msg(std::move(msg_)) {}

// Returns a percentage only when the threshold is reached, then raises the threshold by a single
// step, however far progress has jumped. The percentage is computed before increase is added: with
// total 200 and counter 50 it is 25, and the counter then moves to 51.
std::optional<double> ProgressIndicatorPercent::progress(std::optional<int64_t> current, int64_t increase) {
    if (current) counter = *current;
    // Nothing to do is all done; never a division by zero.
    double pct = total > 0 ? static_cast<double>(counter) * 100.0 / static_cast<double>(total) : 100.0;
    counter += increase;
    if (pct >= trigger_at) {
        trigger_at += step;
        return pct;
    }
    return std::nullopt;
}

bool ProgressIndicatorPercent::show(std::optional<int64_t> current, int64_t increase,
                                    const std::optional<std::vector<std::string>>& info) {
    auto pct = progress(current, increase);
    if (!pct) return false;
    // The percentage is the first argument and the info strings follow in order, so the
    // placeholders in msg must match that sequence.
    FmtArgs args{FmtArg(*pct)};
    if (info)
        for (const auto& s : *info) args.emplace_back(s);
    output(percent_format(msg, args), info);
    return true;
}

void ProgressIndicatorPercent::output(std::string_view message, const std::optional<std::vector<std::string>>& info) {
    emit(false, message, counter, total, true, info);
}

void ProgressIndicatorMessage::output(std::string_view message) { emit(false, message); }

std::optional<int> terminal_width(int fd) {
    if (isatty(fd) != 1) return std::nullopt;
    winsize ws{};
    // A terminal may report zero columns when its size is not set; that counts as unknown.
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
    return static_cast<int>(ws.ws_col);
}

// Pads with spaces up to the width of the terminal on standard error (descriptor 2). Without a
// known width, or when the message already fills it, the text comes back unchanged.
std::string justify_to_terminal_size(std::string_view message) {
    std::string out(message);
    auto width = terminal_width(2);
    if (!width) return out;
    // count code points, not bytes (continuation bytes take no column)
    size_t cols = 0;
    // "é" is the bytes C3 A9 in UTF-8: A9 has the top bits 10 and is skipped, so the letter counts
    // once.
    for (unsigned char c : message)
        if ((c & 0xC0) != 0x80) ++cols;
    if (cols < static_cast<size_t>(*width)) out.append(static_cast<size_t>(*width) - cols, ' ');
    return out;
}

}  // namespace vesk

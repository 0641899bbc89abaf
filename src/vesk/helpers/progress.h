// Progress indicators. Each report is one JSON record logged at info level on
// "vesk.output.progress"; the log set-up shows only its "message" as text, or
// the whole record with --log-json. Keys, in this order: "message",
// ("current", "total", "info": percent indicators while running),
// "operation", "msgid", "type", "finished", "time".
//
//   ProgressIndicatorPercent pi(total, 0.1, 0, "%5.1f%% Extracting: %s", "extract");
//   for (...) pi.show(std::nullopt, 1, {{path}});
//   pi.finish();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class Json;

// The next operation number of this process (1 for the first indicator).
int next_progress_operation_id();
// Tests only: start counting at 1 again.
void reset_progress_operation_counter();

class ProgressIndicatorBase {
public:
    virtual ~ProgressIndicatorBase() = default;
    int id() const { return id_; }
    const std::optional<std::string>& msgid() const { return msgid_; }
    // "progress_percent" or "progress_message".
    virtual std::string_view type() const = 0;
    // Emits the finished record (empty message, "finished" true).
    void finish();

protected:
    explicit ProgressIndicatorBase(std::optional<std::string> msgid);
    // Logs one record; fields that are absent are left out (info: null when
    // with_info is set and info is empty-optional).
    void emit(bool finished, std::string_view message, std::optional<int64_t> current = std::nullopt,
              std::optional<int64_t> total = std::nullopt, bool with_info = false,
              const std::optional<std::vector<std::string>>& info = std::nullopt);

private:
    std::optional<std::string> msgid_;
    int id_;
};

// Reports whenever the percentage done reaches the next step. msg is a
// printf-style template with one floating-point field for the percentage,
// followed by text fields for the info texts that show() passes.
class ProgressIndicatorPercent : public ProgressIndicatorBase {
public:
    explicit ProgressIndicatorPercent(int64_t total = 0, double step = 5, double start = 0,
                                      std::string msg = "%3.0f%%", std::optional<std::string> msgid = std::nullopt);
    std::string_view type() const override { return "progress_percent"; }

    // Sets the counter to current when given, computes the percentage
    // (counter * 100 / total, before adding; 100 when total is 0), adds
    // increase; returns the percentage when it reached the next trigger
    // (which then moves up by one step), else nothing.
    std::optional<double> progress(std::optional<int64_t> current = std::nullopt, int64_t increase = 1);
    // progress(), and when it reports, emits msg filled with the percentage
    // (and the info texts). Returns whether it reported.
    bool show(std::optional<int64_t> current = std::nullopt, int64_t increase = 1,
              const std::optional<std::vector<std::string>>& info = std::nullopt);
    // Emits a running record with this message directly.
    void output(std::string_view message, const std::optional<std::vector<std::string>>& info = std::nullopt);

    int64_t counter = 0;
    int64_t total;
    double trigger_at;
    double step;
    std::string msg;
};

class ProgressIndicatorMessage : public ProgressIndicatorBase {
public:
    explicit ProgressIndicatorMessage(std::optional<std::string> msgid = std::nullopt)
        : ProgressIndicatorBase(std::move(msgid)) {}
    std::string_view type() const override { return "progress_message"; }
    void output(std::string_view message);
};

// The width of the terminal on descriptor fd, or nothing when fd is no terminal.
std::optional<int> terminal_width(int fd = 2);
// The message padded with blanks to the width of the terminal on standard
// error (so that a line ending in "\r" covers what stood there before);
// unchanged when standard error is no terminal or the message is wider.
std::string justify_to_terminal_size(std::string_view message);

}  // namespace vesk

// Hierarchical logging: named loggers with levels, and the handlers and
// formatters they hand their records to. This is what code that logs needs;
// the handlers, formatters and the set-up of a run (configuration file, serve
// queue) are in vesk/logsetup.h.
//
// Messages are printf-style templates ("%s") filled with their arguments only
// when a handler emits them (percent_format never hands a template to printf).
//
//   static auto logger = vesk::create_logger("vesk.archive");
//   logger.info("Processing %s", path);
//   logger.warning_id("FileChangedWarning", "%s: file changed", path);
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

namespace vesk {

namespace loglevel {
constexpr int NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50;
}
// "DEBUG", "INFO", ...; "Level N" for other numbers.
std::string level_name(int level);
// Accepts "debug", "INFO", ...; std::nullopt for an unknown name.
std::optional<int> level_from_name(std::string_view name);

struct LogRecord {
    std::string name;
    int level = loglevel::INFO;
    double created = 0;  // seconds since the epoch
    std::string msg;     // the template
    FmtArgs args;
    std::string pathname;
    int lineno = 0;
    std::string func;
    std::string msgid;
    // The text of the exception being handled (LazyLogger::exception), if any.
    std::string exc_text;
    // The template filled printf-style with the arguments.
    std::string message() const;
};

// A log message template together with the place it was logged from.
struct LogMsg {
    std::string_view text;
    std::source_location loc;
    LogMsg(const char* t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
    LogMsg(const std::string& t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
    LogMsg(std::string_view t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
};

class Formatter {
public:
    virtual ~Formatter() = default;
    virtual std::string format(const LogRecord& rec) const = 0;
};
class Handler {
public:
    virtual ~Handler() = default;
    void handle(const LogRecord& rec);
    virtual void emit(const LogRecord& rec) = 0;
    virtual void flush() {}
    virtual void close() {}
    void set_formatter(std::shared_ptr<Formatter> f) { formatter_ = std::move(f); }
    void set_level(int level) { level_ = level; }
    int level() const { return level_; }

protected:
    std::string format(const LogRecord& rec) const;
    std::shared_ptr<Formatter> formatter_;
    int level_ = loglevel::NOTSET;
    std::mutex mu_;
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    void set_level(int level) { level_ = level; }
    void clear_level() { level_.reset(); }
    std::optional<int> own_level() const { return level_; }
    // The level in force: its own, else the nearest ancestor's, else WARNING.
    int effective_level() const;
    bool is_enabled_for(int level) const { return level >= effective_level(); }
    bool propagate = true;
    void add_handler(std::shared_ptr<Handler> h);
    // Flush, close and detach every handler.
    void remove_handlers();
    const std::vector<std::shared_ptr<Handler>>& handlers() const { return handlers_; }
    void handle(const LogRecord& rec);
    Logger* parent = nullptr;

private:
    std::string name_;
    std::optional<int> level_;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of a dotted name ("" is the root), created on first use.
Logger& get_logger(std::string_view name);

// The logger that would handle a record of this name without creating any:
// the nearest existing one among the name and its dotted ancestors, else the
// root. For names that come from outside (a server's log records), which
// must not grow the registry or the parent chain without bound.
Logger& nearest_logger(std::string_view name);

// A proxy that resolves its logger on first use; logging before set-up is a
// programming error.
class LazyLogger {
public:
    explicit LazyLogger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    Logger& logger() const;
    bool is_enabled_for(int level) const { return logger().is_enabled_for(level); }

    void log(int level, LogMsg msg, FmtArgs args, std::string_view msgid = {}) const;

    template <class... A>
    void debug(LogMsg m, A&&... a) const { log(loglevel::DEBUG, m, FmtArgs{FmtArg(std::forward<A>(a))...}); }
    template <class... A>
    void info(LogMsg m, A&&... a) const { log(loglevel::INFO, m, FmtArgs{FmtArg(std::forward<A>(a))...}); }
    template <class... A>
    void warning(LogMsg m, A&&... a) const { log(loglevel::WARNING, m, FmtArgs{FmtArg(std::forward<A>(a))...}); }
    template <class... A>
    void error(LogMsg m, A&&... a) const { log(loglevel::ERROR, m, FmtArgs{FmtArg(std::forward<A>(a))...}); }
    template <class... A>
    void critical(LogMsg m, A&&... a) const { log(loglevel::CRITICAL, m, FmtArgs{FmtArg(std::forward<A>(a))...}); }
    // The same with a message id attached to the record.
    template <class... A>
    void warning_id(std::string_view msgid, LogMsg m, A&&... a) const {
        log(loglevel::WARNING, m, FmtArgs{FmtArg(std::forward<A>(a))...}, msgid);
    }
    template <class... A>
    void error_id(std::string_view msgid, LogMsg m, A&&... a) const {
        log(loglevel::ERROR, m, FmtArgs{FmtArg(std::forward<A>(a))...}, msgid);
    }
    template <class... A>
    void info_id(std::string_view msgid, LogMsg m, A&&... a) const {
        log(loglevel::INFO, m, FmtArgs{FmtArg(std::forward<A>(a))...}, msgid);
    }
    // Error level, with the text of the exception being handled attached.
    template <class... A>
    void exception(LogMsg m, A&&... a) const {
        log_exception(m, FmtArgs{FmtArg(std::forward<A>(a))...});
    }
    void set_level(int level) const { logger().set_level(level); }
    LazyLogger get_child(std::string_view suffix) const { return LazyLogger(name_ + "." + std::string(suffix)); }

private:
    void log_exception(LogMsg msg, FmtArgs args) const;
    std::string name_;
    mutable Logger* resolved_ = nullptr;
};

inline LazyLogger create_logger(std::string name) { return LazyLogger(std::move(name)); }

void flush_logging();

// Records held back on one thread instead of being handled as they are
// logged, for code that finishes pieces of work out of order and must report
// them in order (extraction writes files on several threads): each piece's
// records are held, then replayed when its turn comes.
struct HeldRecord {
    Logger* logger = nullptr;
    LogRecord rec;
};
using HeldLogs = std::vector<HeldRecord>;
// From now on the records this thread logs go to `into` (nullptr: handled at
// once again). Returns what held them before.
HeldLogs* hold_logs(HeldLogs* into);
// Hands the records to their loggers' handlers in order, as if logged now,
// whatever this thread holds, and empties `logs`.
void replay_logs(HeldLogs& logs);
// For its scope, this thread's records go to `logs` and its exit codes to
// `ec` (hold_logs, hold_ec); then to what held them before.
class HeldOutputScope {
public:
    HeldOutputScope(HeldLogs* logs, int* ec) : logs_before_(hold_logs(logs)), ec_before_(hold_ec(ec)) {}
    ~HeldOutputScope() {
        hold_logs(logs_before_);
        hold_ec(ec_before_);
    }
    HeldOutputScope(const HeldOutputScope&) = delete;
    HeldOutputScope& operator=(const HeldOutputScope&) = delete;

private:
    HeldLogs* logs_before_;
    int* ec_before_;
};

// True once the set-up has run (or the provisional handler is in place).
bool logging_configured();
// For the set-up (vesk/logsetup.h): the lock that guards the loggers, whether
// they are configured, and every logger made so far.
std::unique_lock<std::recursive_mutex> lock_loggers();
void set_logging_configured(bool configured);
void for_each_logger(const std::function<void(const std::string& name, Logger& logger)>& fn);

// Logs every line of every message as a record of its own (default: info
// level, on the logger "vesk.helpers.misc").
void log_multi(const std::vector<std::string>& messages, int level = loglevel::INFO,
               const LazyLogger* logger = nullptr);

}  // namespace vesk

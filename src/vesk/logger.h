// Hierarchical logging: named loggers with levels, handlers and formatters,
// plain text or JSON lines on stderr, a separate progress channel, and the
// serve-mode queue whose records the repository server sends to its client.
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
// The filled message alone.
class PlainFormatter : public Formatter {
public:
    std::string format(const LogRecord& rec) const override;
};
// One JSON object per record: type, time, message, levelname, name[, msgid].
class JsonFormatter : public Formatter {
public:
    std::string format(const LogRecord& rec) const override;
};
// The record's message is a JSON progress record; shows only its "message".
class TextProgressFormatter : public Formatter {
public:
    std::string format(const LogRecord& rec) const override;
};
// The record's message (a JSON progress record) unchanged.
class JSONProgressFormatter : public Formatter {
public:
    std::string format(const LogRecord& rec) const override;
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

// Writes each formatted record and a newline to the process's stderr as it is at
// the moment of writing (or to a given descriptor). A reader that went away is
// ignored.
class StderrHandler : public Handler {
public:
    explicit StderrHandler(int fd = -1) : fd_(fd) {}
    void emit(const LogRecord& rec) override;

private:
    int fd_;
};

// A handler that keeps formatted lines in memory (tests, the cockpit).
class CaptureHandler : public Handler {
public:
    void emit(const LogRecord& rec) override;
    std::vector<std::string> lines;
};

// The serve-mode record: a map of the nine keys name, level, pathname, lineno,
// msg, args, exc_info (null), func, sinfo (null), values unformatted.
struct ServeLogRecord {
    std::string name;
    int level;
    std::string pathname;
    int lineno;
    std::string msg;
    FmtArgs args;
    std::string func;
};

// Puts serve-mode records into the process-wide queue without formatting.
class VeskQueueHandler : public Handler {
public:
    void emit(const LogRecord& rec) override;
};

// Thread-safe FIFO of serve-mode records, drained by the repository server.
class ServeLogQueue {
public:
    void put(ServeLogRecord rec);
    std::optional<ServeLogRecord> get_nowait();
    bool empty() const;

private:
    mutable std::mutex mu_;
    std::deque<ServeLogRecord> q_;
};
ServeLogQueue& vesk_serve_log_queue();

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
    void set_level(int level) const { logger().set_level(level); }
    LazyLogger get_child(std::string_view suffix) const { return LazyLogger(name_ + "." + std::string(suffix)); }

private:
    std::string name_;
    mutable Logger* resolved_ = nullptr;
};

inline LazyLogger create_logger(std::string name) { return LazyLogger(std::move(name)); }

struct SetupLoggingOptions {
    int stream_fd = -1;            // -1: the process's stderr
    std::string conf_fname;        // logging configuration file, optional
    std::string env_var = "VESK_LOGGING_CONF";
    std::string level = "info";
    bool is_serve = false;
    bool log_json = false;
};

// Configures logging for one command run; returns the root handler of the
// built-in configuration, or nullptr when a configuration file was used.
// Running it again replaces the handlers.
std::shared_ptr<Handler> setup_logging(const SetupLoggingOptions& opts = {});
// True once setup_logging has run (or the provisional handler is in place).
bool logging_configured();
// Until the first set-up, records go to stderr at warning level so that
// start-up failures are never lost.
void setup_provisional_logging();
void flush_logging();
// Tests only: forget every logger and handler.
void reset_logging();

}  // namespace vesk

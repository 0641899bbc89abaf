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
//
// A logging configuration file (VESK_LOGGING_CONF) replaces the built-in
// set-up. It is an INI file:
//
//   [loggers]
//   keys = root, repo
//   [handlers]
//   keys = console, logfile
//   [formatters]
//   keys = plain, stamped
//
//   [logger_root]              ; the root logger
//   level = WARNING
//   handlers = console
//   [logger_repo]
//   qualname = vesk.repository ; the logger's dotted name
//   level = DEBUG
//   handlers = logfile
//   propagate = 0              ; default 1
//
//   [handler_console]
//   class = StreamHandler      ; standard error; also "stderr"
//   formatter = plain
//   level = NOTSET
//   [handler_logfile]
//   class = FileHandler        ; also "file"
//   filename = /var/log/vesk.log
//   mode = a                   ; "a" (append, default) or "w"
//   formatter = stamped
//
//   [formatter_plain]
//   format = %(message)s
//   [formatter_stamped]
//   format = %(asctime)s %(levelname)s %(name)s: %(message)s
//   datefmt = %Y-%m-%d %H:%M:%S
//   ; class = json              ; the JSON log line instead of a format
//
// Format fields: %(name)s %(levelname)s %(levelno)d %(message)s %(asctime)s
// %(created)f %(msecs)d %(pathname)s %(filename)s %(module)s %(lineno)d
// %(funcName)s %(process)d %(msgid)s. Handlers write only to standard error
// or to files: standard output carries command results (and, when serving,
// the protocol). In server mode the handler that sends records to the client
// stays in place whatever the file says.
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
// A Python-logging-like format of record fields ("%(asctime)s %(message)s");
// datefmt is a strftime format for asctime (default "%Y-%m-%d %H:%M:%S,mmm").
class RecordFormatter : public Formatter {
public:
    explicit RecordFormatter(std::string fmt = "%(message)s", std::string datefmt = {})
        : fmt_(std::move(fmt)), datefmt_(std::move(datefmt)) {}
    std::string format(const LogRecord& rec) const override;

private:
    std::string fmt_, datefmt_;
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

// Appends each formatted record and a newline to a file (opened
// close-on-exec, created with mode 0666 less the umask).
class FileHandler : public Handler {
public:
    explicit FileHandler(const std::string& path, bool append = true);
    ~FileHandler() override;
    void emit(const LogRecord& rec) override;
    void close() override;

private:
    int fd_ = -1;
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

struct SetupLoggingOptions {
    int stream_fd = -1;            // -1: the process's stderr (for both handlers)
    std::string conf_fname;        // logging configuration file, optional
    std::string env_var = "VESK_LOGGING_CONF";
    std::string level = "info";
    bool is_serve = false;
    bool log_json = false;
};

// Configures logging for one command run; returns the root handler of the
// built-in configuration, or nullptr when a configuration file was used.
// env_var (when set in the environment) names the configuration file instead
// of conf_fname; a file that cannot be read or applied leaves the built-in
// set-up in place, with a warning that names the file and the failure.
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

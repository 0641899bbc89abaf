// The set-up of logging for a run: the formatters and handlers (plain text or
// JSON lines on stderr, files, memory), the separate progress channel, the
// serve-mode queue whose records the repository server sends to its client,
// and the logging configuration file.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk/logger.h"

namespace vesk {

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
    std::string path_;
    bool failed_ = false;  // a write failed and was told on stderr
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
// Until the first set-up, records go to stderr at warning level so that
// start-up failures are never lost.
void setup_provisional_logging();
// Tests only: forget every logger and handler.
void reset_logging();

}  // namespace vesk

/*
 * Turns log records into text or queue entries and decides which handlers the loggers get.
 * Formatters render a record, and handlers send the result to a descriptor, a file, a list in
 * memory or, unformatted, to the serve queue. setup_logging first tries a configuration file,
 * which is parsed completely into LoggerConf values before they are applied, and falls back to a
 * built-in arrangement of one handler on the root and one on the progress logger. Provisional
 * set-up, full set-up and reset each hold the registry lock throughout and update the configured
 * flag that LazyLogger checks.
 */
#include "vesk/logsetup.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/ini.h"
#include "vesk/helpers/json.h"

namespace vesk {

std::string PlainFormatter::format(const LogRecord& rec) const {
    if (rec.exc_text.empty()) return rec.message();
    return rec.message() + "\n" + rec.exc_text;
}

namespace {

std::string base_name(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string asctime_of(double created, const std::string& datefmt) {
    // floor rather than truncation keeps the fraction non-negative for times before the epoch:
    // -0.25 becomes second -1 plus 750 ms.
    time_t secs = static_cast<time_t>(std::floor(created));
    struct tm tm {};
    ::localtime_r(&secs, &tm);
    char buf[256];
    std::string fmt = datefmt.empty() ? "%Y-%m-%d %H:%M:%S" : datefmt;
    // strftime returns 0 when the result does not fit the buffer, which makes the date part empty.
    size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
    std::string out(buf, n);
    // Milliseconds are added only to the default layout, so 12.75 ends in ",750"; a caller's own
    // datefmt is used as it stands.
    if (datefmt.empty()) {
        int ms = static_cast<int>((created - std::floor(created)) * 1000);
        char msbuf[8];
        std::snprintf(msbuf, sizeof msbuf, ",%03d", ms);
        out += msbuf;
    }
    return out;
}

}  // namespace

// Scans the template once, copying plain text and replacing each %(field) directive. For
// "%(levelname)-8s" the key is "levelname", `end` stops at the 's', and the rebuilt spec "%-8s"
// pads "INFO" to eight characters. Malformed or unknown directives are copied through, so a
// mistake in the template shows in the output instead of stopping the log call.
std::string RecordFormatter::format(const LogRecord& rec) const {
    std::string out;
    size_t k = 0;
    while (k < fmt_.size()) {
        char c = fmt_[k];
        if (c != '%') {
            out.push_back(c);
            ++k;
            continue;
        }
        if (k + 1 < fmt_.size() && fmt_[k + 1] == '%') {
            out.push_back('%');
            k += 2;
            continue;
        }
        // A percent sign that opens no named field is ordinary text; only the sign is consumed
        // here and the next character is scanned normally.
        if (k + 1 >= fmt_.size() || fmt_[k + 1] != '(') {
            out.push_back(c);
            ++k;
            continue;
        }
        size_t close = fmt_.find(')', k + 2);
        if (close == std::string::npos) {
            out.append(fmt_, k, std::string::npos);
            break;
        }
        std::string key = fmt_.substr(k + 2, close - k - 2);
        // The directive after the name: flags, width, precision, conversion.
        size_t end = close + 1;
        while (end < fmt_.size() && std::string_view("-+ #0123456789.").find(fmt_[end]) != std::string_view::npos)
            ++end;
        // The template ended before a conversion character, so there is nothing to format with and
        // the rest is copied.
        if (end >= fmt_.size()) {
            out.append(fmt_, k, std::string::npos);
            break;
        }
        std::string spec = "%" + fmt_.substr(close + 1, end - close);
        FmtArg value;
        if (key == "name") value = rec.name;
        else if (key == "levelname") value = level_name(rec.level);
        else if (key == "levelno") value = rec.level;
        else if (key == "message") value = rec.message();
        else if (key == "asctime") value = asctime_of(rec.created, datefmt_);
        else if (key == "created") value = rec.created;
        else if (key == "msecs") value = static_cast<int>((rec.created - std::floor(rec.created)) * 1000);
        else if (key == "pathname") value = rec.pathname;
        else if (key == "filename") value = base_name(rec.pathname);
        else if (key == "module") {
            std::string f = base_name(rec.pathname);
            // Drops the last extension: "archive.cpp" gives "archive". Without a dot, rfind
            // returns npos and substr keeps the whole name.
            value = f.substr(0, f.rfind('.'));
        }
        else if (key == "lineno") value = rec.lineno;
        else if (key == "funcName") value = rec.func;
        else if (key == "process") value = static_cast<long>(::getpid());
        else if (key == "msgid") value = rec.msgid;
        else {
            out.append(fmt_, k, end + 1 - k);  // an unknown field stays as written
            k = end + 1;
            continue;
        }
        out += percent_format(spec, {value});
        k = end + 1;
    }
    // The exception text follows on a new line whatever the template says, as there is no field
    // for it.
    if (!rec.exc_text.empty()) out += "\n" + rec.exc_text;
    return out;
}

std::string JsonFormatter::format(const LogRecord& rec) const {
    Json j = Json::object();
    j["type"] = "log_message";
    j["time"] = rec.created;
    j["message"] = rec.message();
    j["levelname"] = level_name(rec.level);
    j["name"] = rec.name;
    // The key is left out when there is no id, so readers must treat it as optional.
    if (!rec.msgid.empty()) j["msgid"] = rec.msgid;
    return j.dump();
}

// Progress records may carry a JSON object as their message. Its "message" string is shown if
// there is one, JSON without such a string gives an empty text, and a message that does not parse
// as JSON is shown unchanged.
std::string TextProgressFormatter::format(const LogRecord& rec) const {
    std::string m = rec.message();
    try {
        Json j = parse_json(m);
        const Json* msg = j.find("message");
        if (msg && msg->as_string()) return *msg->as_string();
        return "";
    } catch (const ValueError&) {
        return m;
    }
}

// The message is passed on as it is, without the envelope JsonFormatter would put around it.
std::string JSONProgressFormatter::format(const LogRecord& rec) const { return rec.message(); }

void StderrHandler::emit(const LogRecord& rec) {
    std::string line = format(rec);
    line.push_back('\n');
    // A negative descriptor stands for standard error.
    int fd = fd_ >= 0 ? fd_ : STDERR_FILENO;
    try {
        write_all(fd, line);
    } catch (const OSError&) {
        // A log call must not fail the code that logs (destructors and error
        // paths log too), and stderr is the last place a failure could be
        // told: a reader that went away does not stop the program.
    }
}

FileHandler::FileHandler(const std::string& path, bool append) : path_(path) {
    // Append mode keeps what the file has and places each write at its end; otherwise the file is
    // emptied on opening. O_CLOEXEC keeps the descriptor out of programs started by exec.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    // Throwing here lets read_logging_config fail on a path that cannot be opened, which sends
    // setup_logging to its built-in arrangement.
    if (fd_ < 0) throw_os_error(path);
}

FileHandler::~FileHandler() {
    if (fd_ >= 0) ::close(fd_);
}

void FileHandler::emit(const LogRecord& rec) {
    // After close() the handler may still be attached to some logger; its records are then
    // dropped.
    if (fd_ < 0) return;
    std::string line = format(rec);
    line.push_back('\n');
    try {
        write_all(fd_, line, {.name = path_});
    } catch (const OSError& e) {
        // A log call must not fail the code that logs; the lost records are
        // told on stderr, once per handler.
        if (failed_) return;
        // Set before the report is written, so a failing stderr does not lead to another attempt
        // with each record.
        failed_ = true;
        try {
            write_all(STDERR_FILENO, std::string("Logging error: ") + e.what() + "\n");
        } catch (const OSError&) {
        }
    }
}

void FileHandler::close() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 marks the handler as closed for emit and the destructor, and makes a second close()
    // harmless. Without it the destructor would close a number that may by then belong to another
    // file.
    fd_ = -1;
}

void CaptureHandler::emit(const LogRecord& rec) { lines.push_back(format(rec)); }

void ServeLogQueue::put(ServeLogRecord rec) {
    std::lock_guard<std::mutex> g(mu_);
    q_.push_back(std::move(rec));
}

std::optional<ServeLogRecord> ServeLogQueue::get_nowait() {
    std::lock_guard<std::mutex> g(mu_);
    // Test and removal happen under one lock, so another consumer cannot take the last record in
    // between. An empty queue gives nullopt at once instead of waiting.
    if (q_.empty()) return std::nullopt;
    auto r = std::move(q_.front());
    q_.pop_front();
    return r;
}

bool ServeLogQueue::empty() const {
    std::lock_guard<std::mutex> g(mu_);
    return q_.empty();
}

ServeLogQueue& vesk_serve_log_queue() {
    static ServeLogQueue q;
    return q;
}

void VeskQueueHandler::emit(const LogRecord& rec) {
    // Template and arguments are queued separately and unfilled, so this handler's formatter plays
    // no part and the text is made by whoever takes the record out.
    vesk_serve_log_queue().put(ServeLogRecord{rec.name, rec.level, rec.pathname, rec.lineno, rec.msg, rec.args, rec.func});
}

void setup_provisional_logging() {
    auto lock = lock_loggers();
    // Does nothing once any set-up has run. The lock is taken before this test, so two threads
    // cannot both find logging unconfigured and install a handler.
    if (logging_configured()) return;
    Logger& root = get_logger("");
    // setup_logging later replaces this handler in the same way, by clearing the root's handlers
    // before adding its own.
    root.remove_handlers();
    root.set_level(loglevel::WARNING);
    auto h = std::make_shared<StderrHandler>();
    h->set_formatter(std::make_shared<PlainFormatter>());
    root.add_handler(h);
    set_logging_configured(true);
}

namespace {

// Splits at commas, trims white space and drops empty parts: "a, b,,c " gives "a", "b" and "c",
// and an empty text gives an empty list.
std::vector<std::string> split_keys(std::string_view text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string_view part = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
        if (!part.empty()) out.emplace_back(part);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

// `where` names the section being read, so that the error points to the place in the file.
int parse_level(const std::string& text, const std::string& where) {
    auto l = level_from_name(text);
    if (!l) throw ValueError(where + ": unknown level " + text);
    return *l;
}

// The words of a Python-style argument tuple such as ('/var/log/x.log', 'a')
// or (sys.stderr,): quoted texts and bare names, nothing is evaluated.
std::vector<std::string> tuple_words(std::string_view text) {
    std::vector<std::string> out;
    size_t k = 0;
    while (k < text.size() && (text[k] == ' ' || text[k] == '(')) ++k;
    while (k < text.size()) {
        char c = text[k];
        if (c == ' ' || c == ',' || c == ')') {
            ++k;
            continue;
        }
        if (c == '\'' || c == '"') {
            // The text runs to the next quote of the same kind, so the other kind may appear
            // inside it. Backslashes have no special meaning.
            size_t end = text.find(c, k + 1);
            if (end == std::string_view::npos) throw ValueError("unterminated text in args " + std::string(text));
            out.emplace_back(text.substr(k + 1, end - k - 1));
            k = end + 1;
        } else {
            // A bare word ends at a space, comma or closing parenthesis: "(sys.stderr,)" gives the
            // single word "sys.stderr".
            size_t end = text.find_first_of(" ,)", k);
            out.emplace_back(text.substr(k, end == std::string_view::npos ? std::string_view::npos : end - k));
            k = end == std::string_view::npos ? text.size() : end;
        }
    }
    return out;
}

// One logger section after checking. An empty name means the root, and an absent level means the
// section gave none, which is different from an explicit NOTSET until the values are applied.
struct LoggerConf {
    std::string name;
    std::optional<int> level;
    std::vector<std::shared_ptr<Handler>> handlers;
    bool propagate = true;
};

// Reads and checks the whole file before anything changes, so that a bad file
// leaves the logging as it was.
std::vector<LoggerConf> read_logging_config(const std::string& fname) {
    IniFile ini = IniFile::read_file(fname);
    // The section itself must exist, but a missing or empty "keys" entry just gives an empty list.
    auto keys = [&](const char* section) {
        if (!ini.has_section(section)) throw ValueError(std::string("no [") + section + "] section");
        return split_keys(ini.get_or(section, "keys", ""));
    };

    // Formatters are read before handlers and handlers before loggers, because each later kind
    // refers to the earlier one by name and an unknown name is an error.
    std::map<std::string, std::shared_ptr<Formatter>> formatters;
    for (const auto& name : keys("formatters")) {
        std::string sec = "formatter_" + name;
        if (!ini.has_section(sec)) throw ValueError("no [" + sec + "] section");
        std::string cls = ini.get_or(sec, "class", "");
        if (cls == "json" || cls == "JsonFormatter")
            formatters[name] = std::make_shared<JsonFormatter>();
        else if (cls.empty() || cls == "logging.Formatter" || cls == "Formatter")
            formatters[name] = std::make_shared<RecordFormatter>(ini.get_or(sec, "format", "%(message)s"),
                                                                 ini.get_or(sec, "datefmt", ""));
        else
            throw ValueError(sec + ": unknown formatter class " + cls);
    }

    std::map<std::string, std::shared_ptr<Handler>> handlers;
    for (const auto& name : keys("handlers")) {
        std::string sec = "handler_" + name;
        if (!ini.has_section(sec)) throw ValueError("no [" + sec + "] section");
        std::string cls = ini.get_or(sec, "class", "");
        // Both spellings are accepted: removing the eight characters of "logging." turns
        // "logging.FileHandler" into "FileHandler".
        if (cls.rfind("logging.", 0) == 0) cls = cls.substr(8);
        std::vector<std::string> args = tuple_words(ini.get_or(sec, "args", ""));
        std::shared_ptr<Handler> h;
        if (cls == "StreamHandler" || cls == "stderr") {
            if (!args.empty() && args[0] != "sys.stderr" && args[0] != "ext://sys.stderr")
                throw ValueError(sec + ": only standard error is accepted as a stream, standard output "
                                               "carries command results");
            h = std::make_shared<StderrHandler>();
        } else if (cls == "FileHandler" || cls == "file") {
            // An explicit "filename" or "mode" entry wins over the positional words in "args";
            // without either, the mode is append.
            std::string filename = ini.get_or(sec, "filename", args.empty() ? "" : args[0]);
            std::string mode = ini.get_or(sec, "mode", args.size() > 1 ? args[1] : "a");
            if (filename.empty()) throw ValueError(sec + ": no filename");
            if (mode != "a" && mode != "w") throw ValueError(sec + ": mode must be a or w");
            h = std::make_shared<FileHandler>(filename, mode == "a");
        } else {
            throw ValueError(sec + ": unknown handler class " + cls);
        }
        // A handler without a level, or with an empty one, keeps NOTSET and leaves the filtering
        // to the loggers.
        if (auto lv = ini.get(sec, "level"); lv && !lv->empty()) h->set_level(parse_level(*lv, sec));
        std::string fmt = ini.get_or(sec, "formatter", "");
        if (!fmt.empty()) {
            auto it = formatters.find(fmt);
            if (it == formatters.end()) throw ValueError(sec + ": unknown formatter " + fmt);
            h->set_formatter(it->second);
        } else {
            h->set_formatter(std::make_shared<PlainFormatter>());
        }
        // Stored under its section name, so several loggers can list the same handler and share
        // one object, with one open file and one mutex.
        handlers[name] = h;
    }

    std::vector<LoggerConf> out;
    bool have_root = false;
    for (const auto& name : keys("loggers")) {
        std::string sec = "logger_" + name;
        if (!ini.has_section(sec)) throw ValueError("no [" + sec + "] section");
        LoggerConf lc;
        // The root needs no qualname; its name stays empty, which is the registry's key for it.
        // Propagation is not read either, since the root has no parent.
        if (name == "root") {
            have_root = true;
        } else {
            auto q = ini.get(sec, "qualname");
            if (!q || q->empty()) throw ValueError(sec + ": no qualname");
            lc.name = *q;
            lc.propagate = ini.get_bool(sec, "propagate").value_or(true);
        }
        if (auto lv = ini.get(sec, "level"); lv && !lv->empty()) lc.level = parse_level(*lv, sec);
        for (const auto& hn : split_keys(ini.get_or(sec, "handlers", ""))) {
            auto it = handlers.find(hn);
            if (it == handlers.end()) throw ValueError(sec + ": unknown handler " + hn);
            lc.handlers.push_back(it->second);
        }
        out.push_back(std::move(lc));
    }
    // A root section is required because records from loggers without a section of their own end
    // up at the root.
    if (!have_root) throw ValueError("no root logger configured");
    return out;
}

// Looks only at handlers attached directly to this logger, not at those of its ancestors.
bool has_queue_handler(const Logger& l) {
    for (const auto& h : l.handlers())
        if (dynamic_cast<VeskQueueHandler*>(h.get())) return true;
    return false;
}

}  // namespace

// Returns null when a configuration file was applied, and otherwise the handler newly installed on
// the root. A file that cannot be used does not make the call fail: its error text is kept and
// logged as a warning once the built-in arrangement works.
std::shared_ptr<Handler> setup_logging(const SetupLoggingOptions& opts) {
    auto lock = lock_loggers();
    std::string conf = opts.conf_fname;
    if (!opts.env_var.empty()) {
        // A variable that is set wins over conf_fname even when its value is empty, which selects
        // the built-in arrangement.
        if (const char* e = std::getenv(opts.env_var.c_str())) conf = e;
    }
    // Creating the proxy resolves nothing yet, so it may exist before logging is configured; its
    // first log call may not come before that.
    LazyLogger self("vesk.logger");
    std::string failure;
    if (!conf.empty()) {
        try {
            std::vector<LoggerConf> config = read_logging_config(conf);
            Logger& progress = get_logger("vesk.output.progress");
            // Clears what an earlier built-in set-up left here, notably the disabled propagation.
            // This comes before the loop so that a section for this logger in the file can still
            // override it.
            progress.remove_handlers();
            progress.clear_level();
            progress.propagate = true;
            for (auto& lc : config) {
                Logger& l = get_logger(lc.name);
                l.remove_handlers();
                // Without a level in the file the root gets WARNING, as it has no ancestor to
                // inherit from, while other loggers lose their own level and follow their parents.
                if (lc.level)
                    l.set_level(*lc.level);
                else if (lc.name.empty())
                    l.set_level(loglevel::WARNING);
                else
                    l.clear_level();
                l.propagate = lc.propagate;
                for (auto& h : lc.handlers) l.add_handler(h);
            }
            if (opts.is_serve) {
                // The client gets the server's records whatever the file says.
                Logger& root = get_logger("");
                if (!has_queue_handler(root)) root.add_handler(std::make_shared<VeskQueueHandler>());
                // While progress propagates, its records reach the queue through the root, and a
                // second handler here would queue them twice. With propagation off they would not
                // reach the root's handler, so it gets one of its own.
                if (!progress.propagate && !has_queue_handler(progress))
                    progress.add_handler(std::make_shared<VeskQueueHandler>());
            }
            // Must precede the debug call, because an unresolved LazyLogger throws while logging
            // is unconfigured, and the catch below would take that for a failed file.
            set_logging_configured(true);
            self.debug("using logging configuration read from \"%s\"", conf);
            return nullptr;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }

    // An unknown level name falls back to INFO instead of raising an error.
    int level = level_from_name(opts.level).value_or(loglevel::INFO);
    auto make_handler = [&]() -> std::shared_ptr<Handler> {
        if (opts.is_serve) return std::make_shared<VeskQueueHandler>();
        return std::make_shared<StderrHandler>(opts.stream_fd);
    };
    Logger& root = get_logger("");
    auto h = make_handler();
    if (opts.log_json && !opts.is_serve)
        h->set_formatter(std::make_shared<JsonFormatter>());
    else
        h->set_formatter(std::make_shared<PlainFormatter>());
    root.remove_handlers();
    root.set_level(level);
    root.add_handler(h);

    Logger& progress = get_logger("vesk.output.progress");
    // Progress needs a handler of its own because a handler has just one formatter and progress
    // messages are rendered differently.
    auto ph = make_handler();
    if (opts.log_json && !opts.is_serve)
        ph->set_formatter(std::make_shared<JSONProgressFormatter>());
    else
        ph->set_formatter(std::make_shared<TextProgressFormatter>());
    progress.remove_handlers();
    // A fixed level makes progress independent of the root: with opts.level "warning" the root is
    // at 30, yet progress records at INFO (20) still pass. Propagation is turned off so that the
    // root's handler does not print them a second time.
    progress.set_level(loglevel::INFO);
    progress.propagate = false;
    progress.add_handler(ph);
    set_logging_configured(true);
    // Reported only now, when the new handlers are in place and logging counts as configured.
    if (!failure.empty()) self.warning("setup_logging for \"%s\" failed with \"%s\".", conf, failure);
    self.debug("using builtin fallback logging configuration");
    return h;
}

// Loggers are stripped but kept in the registry, since LazyLogger objects that have resolved hold
// pointers to them. The iteration takes the registry lock again, which the recursive mutex allows.
void reset_logging() {
    auto lock = lock_loggers();
    for_each_logger([](const std::string& name, Logger& l) {
        l.remove_handlers();
        if (!name.empty()) l.clear_level();
        l.propagate = true;
    });
    // The root gets WARNING back, the level it has when first created, instead of being cleared
    // like the others.
    get_logger("").set_level(loglevel::WARNING);
    set_logging_configured(false);
}

}  // namespace vesk

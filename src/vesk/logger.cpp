#include "vesk/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "vesk/helpers/json.h"

namespace vesk {

std::string level_name(int level) {
    switch (level) {
        case loglevel::DEBUG: return "DEBUG";
        case loglevel::INFO: return "INFO";
        case loglevel::WARNING: return "WARNING";
        case loglevel::ERROR: return "ERROR";
        case loglevel::CRITICAL: return "CRITICAL";
        case loglevel::NOTSET: return "NOTSET";
    }
    return "Level " + std::to_string(level);
}

std::optional<int> level_from_name(std::string_view name) {
    std::string up;
    for (char c : name) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (up == "DEBUG") return loglevel::DEBUG;
    if (up == "INFO") return loglevel::INFO;
    if (up == "WARNING" || up == "WARN") return loglevel::WARNING;
    if (up == "ERROR") return loglevel::ERROR;
    if (up == "CRITICAL" || up == "FATAL") return loglevel::CRITICAL;
    if (up == "NOTSET") return loglevel::NOTSET;
    return std::nullopt;
}

std::string LogRecord::message() const { return percent_format(msg, args); }

std::string PlainFormatter::format(const LogRecord& rec) const { return rec.message(); }

std::string JsonFormatter::format(const LogRecord& rec) const {
    Json j = Json::object();
    j["type"] = "log_message";
    j["time"] = rec.created;
    j["message"] = rec.message();
    j["levelname"] = level_name(rec.level);
    j["name"] = rec.name;
    if (!rec.msgid.empty()) j["msgid"] = rec.msgid;
    return j.dump();
}

std::string TextProgressFormatter::format(const LogRecord& rec) const {
    std::string m = rec.message();
    try {
        auto j = nlohmann::json::parse(m);
        if (j.is_object() && j.contains("message") && j["message"].is_string()) return j["message"].get<std::string>();
        return "";
    } catch (const std::exception&) {
        return m;
    }
}

std::string JSONProgressFormatter::format(const LogRecord& rec) const { return rec.message(); }

std::string Handler::format(const LogRecord& rec) const {
    if (formatter_) return formatter_->format(rec);
    return rec.message();
}

void Handler::handle(const LogRecord& rec) {
    if (rec.level < level_) return;
    std::lock_guard<std::mutex> g(mu_);
    emit(rec);
}

void StderrHandler::emit(const LogRecord& rec) {
    std::string line = format(rec);
    line.push_back('\n');
    int fd = fd_ >= 0 ? fd_ : STDERR_FILENO;
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // a reader that went away does not stop the program
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void CaptureHandler::emit(const LogRecord& rec) { lines.push_back(format(rec)); }

void ServeLogQueue::put(ServeLogRecord rec) {
    std::lock_guard<std::mutex> g(mu_);
    q_.push_back(std::move(rec));
}

std::optional<ServeLogRecord> ServeLogQueue::get_nowait() {
    std::lock_guard<std::mutex> g(mu_);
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
    vesk_serve_log_queue().put(ServeLogRecord{rec.name, rec.level, rec.pathname, rec.lineno, rec.msg, rec.args, rec.func});
}

// ---------------------------------------------------------------- loggers

namespace {

struct Registry {
    std::recursive_mutex mu;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    bool configured = false;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers outlive static destructors
    return *r;
}

}  // namespace

Logger& get_logger(std::string_view name) {
    auto& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.mu);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return *it->second;
    auto lg = std::make_unique<Logger>(std::string(name));
    Logger* raw = lg.get();
    if (!name.empty()) {
        auto dot = name.rfind('.');
        raw->parent = &get_logger(dot == std::string_view::npos ? std::string_view() : name.substr(0, dot));
    } else {
        raw->set_level(loglevel::WARNING);
    }
    r.loggers.emplace(std::string(name), std::move(lg));
    return *raw;
}

int Logger::effective_level() const {
    for (const Logger* l = this; l; l = l->parent)
        if (l->level_ && *l->level_ != loglevel::NOTSET) return *l->level_;
    return loglevel::WARNING;
}

void Logger::add_handler(std::shared_ptr<Handler> h) { handlers_.push_back(std::move(h)); }

void Logger::remove_handlers() {
    for (auto& h : handlers_) {
        h->flush();
        h->close();
    }
    handlers_.clear();
}

void Logger::handle(const LogRecord& rec) {
    for (Logger* l = this; l; l = l->parent) {
        for (auto& h : l->handlers_) h->handle(rec);
        if (!l->propagate) break;
    }
}

Logger& LazyLogger::logger() const {
    if (!resolved_) {
        auto& r = registry();
        std::lock_guard<std::recursive_mutex> g(r.mu);
        if (!r.configured) throw std::logic_error("tried to call a logger before setup_logging() was called");
        Logger& l = get_logger(name_);
        if (name_.rfind("vesk.debug.", 0) == 0 && !l.own_level()) l.set_level(loglevel::WARNING);
        resolved_ = &l;
    }
    return *resolved_;
}

void LazyLogger::log(int level, LogMsg msg, FmtArgs args, std::string_view msgid) const {
    Logger& l = logger();
    if (!l.is_enabled_for(level)) return;
    LogRecord rec;
    rec.name = name_;
    rec.level = level;
    rec.created = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    rec.msg = std::string(msg.text);
    rec.args = std::move(args);
    rec.pathname = msg.loc.file_name();
    rec.lineno = static_cast<int>(msg.loc.line());
    rec.func = msg.loc.function_name();
    rec.msgid = std::string(msgid);
    l.handle(rec);
}

bool logging_configured() { return registry().configured; }

void setup_provisional_logging() {
    auto& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.mu);
    if (r.configured) return;
    Logger& root = get_logger("");
    root.remove_handlers();
    root.set_level(loglevel::WARNING);
    auto h = std::make_shared<StderrHandler>();
    h->set_formatter(std::make_shared<PlainFormatter>());
    root.add_handler(h);
    r.configured = true;
}

std::shared_ptr<Handler> setup_logging(const SetupLoggingOptions& opts) {
    auto& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.mu);
    // A logging configuration file is accepted only in a later version of this
    // module; until then the variable is reported and the built-in set-up used.
    std::string conf = opts.conf_fname;
    if (!opts.env_var.empty()) {
        if (const char* e = std::getenv(opts.env_var.c_str())) conf = e;
    }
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
    auto ph = make_handler();
    if (opts.log_json && !opts.is_serve)
        ph->set_formatter(std::make_shared<JSONProgressFormatter>());
    else
        ph->set_formatter(std::make_shared<TextProgressFormatter>());
    progress.remove_handlers();
    progress.set_level(loglevel::INFO);
    progress.propagate = false;
    progress.add_handler(ph);
    r.configured = true;
    LazyLogger self("vesk.logger");
    if (!conf.empty())
        self.warning("setup_logging for \"%s\" failed with \"%s\".", conf, "logging configuration files are not supported");
    self.debug("using builtin fallback logging configuration");
    return h;
}

void flush_logging() {
    for (auto name : {"vesk.output.progress", ""}) {
        for (auto& h : get_logger(name).handlers()) h->flush();
    }
}

void reset_logging() {
    auto& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.mu);
    for (auto& [name, l] : r.loggers) {
        l->remove_handlers();
        if (!name.empty()) l->clear_level();
        l->propagate = true;
    }
    get_logger("").set_level(loglevel::WARNING);
    r.configured = false;
}

}  // namespace vesk

/*
 * Routes each log record from a named logger to the handlers attached to it and to its ancestors.
 * Loggers live in one process-wide map, are created together with their dotted parents, and stay
 * at a fixed address so that others may keep pointers to them. A LazyLogger checks the level,
 * builds the record and passes it to Logger::handle, which either stores it in the calling
 * thread's held list or walks up the parent chain. The registry mutex is recursive because
 * get_logger calls itself for parents and set-up code looks up loggers while holding it. Set-up
 * must have marked logging as configured before a LazyLogger first resolves.
 */
#include "vesk/logger.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"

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

std::string Handler::format(const LogRecord& rec) const {
    if (formatter_) return formatter_->format(rec);
    return rec.message();
}

void Handler::handle(const LogRecord& rec) {
    // The level test needs no lock; the mutex then serialises emit, so records from several
    // threads do not mix inside one handler.
    if (rec.level < level_) return;
    std::lock_guard<std::mutex> g(mu_);
    emit(rec);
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
        // Parents are made first, one name part at a time: "a.b.c" asks for "a.b", then "a", then
        // "", where the recursion ends because the root takes the other branch.
        raw->parent = &get_logger(dot == std::string_view::npos ? std::string_view() : name.substr(0, dot));
    } else {
        raw->set_level(loglevel::WARNING);
    }
    // Moving the unique_ptr into the map leaves the Logger where it is, so `raw` and the parent
    // pointers of children stay valid.
    r.loggers.emplace(std::string(name), std::move(lg));
    return *raw;
}

Logger& nearest_logger(std::string_view name) {
    auto& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.mu);
    while (!name.empty()) {
        auto it = r.loggers.find(name);
        if (it != r.loggers.end()) return *it->second;
        const size_t dot = name.rfind('.');
        name = dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
    }
    // The root is the one logger this lookup may create.
    return get_logger("");
}

// An own level of NOTSET counts as no level, and the walk ignores `propagate`. With nothing set on
// "vesk.archive" or "vesk" and the root at WARNING (30), an INFO record (20) is not enabled.
int Logger::effective_level() const {
    for (const Logger* l = this; l; l = l->parent)
        if (l->level_ && *l->level_ != loglevel::NOTSET) return *l->level_;
    return loglevel::WARNING;
}

void Logger::add_handler(std::shared_ptr<Handler> h) { handlers_.push_back(std::move(h)); }

// The list holds shared pointers, so a handler also attached to another logger survives here, but
// it has been closed.
void Logger::remove_handlers() {
    for (auto& h : handlers_) {
        h->flush();
        h->close();
    }
    handlers_.clear();
}

namespace {
thread_local HeldLogs* held_logs_of_thread = nullptr;
}  // namespace

HeldLogs* hold_logs(HeldLogs* into) { return std::exchange(held_logs_of_thread, into); }

void replay_logs(HeldLogs& logs) {
    // Holding is suspended during the replay. Otherwise the records would go back into a held
    // list, and if that list were `logs` itself, the loop would append to the vector it is
    // iterating over.
    HeldLogs* held = hold_logs(nullptr);
    for (auto& h : logs) h.logger->handle(h.rec);
    logs.clear();
    hold_logs(held);
}

// Callers have already checked the level of the logger they use. Ancestors' own levels are not
// consulted on the way up, only the levels of their handlers.
void Logger::handle(const LogRecord& rec) {
    if (held_logs_of_thread) {
        held_logs_of_thread->push_back(HeldRecord{this, rec});
        return;
    }
    for (Logger* l = this; l; l = l->parent) {
        for (auto& h : l->handlers_) h->handle(rec);
        // Tested after the logger's own handlers have run, so a false value cuts off the ancestors
        // and not the logger itself.
        if (!l->propagate) break;
    }
}

Logger& LazyLogger::logger() const {
    if (!resolved_) {
        auto& r = registry();
        std::lock_guard<std::recursive_mutex> g(r.mu);
        if (!r.configured) throw ProgrammingError("tried to call a logger before setup_logging() was called");
        Logger& l = get_logger(name_);
        // Loggers below "vesk.debug." without a level of their own are pinned to WARNING, so a
        // root at DEBUG does not switch them on.
        if (name_.rfind("vesk.debug.", 0) == 0 && !l.own_level()) l.set_level(loglevel::WARNING);
        resolved_ = &l;
    }
    return *resolved_;
}

void LazyLogger::log_exception(LogMsg msg, FmtArgs args) const {
    Logger& l = logger();
    if (!l.is_enabled_for(loglevel::ERROR)) return;
    LogRecord rec;
    rec.name = name_;
    rec.level = loglevel::ERROR;
    rec.created = current_clock().wall();
    rec.msg = std::string(msg.text);
    rec.args = std::move(args);
    rec.pathname = msg.loc.file_name();
    rec.lineno = static_cast<int>(msg.loc.line());
    rec.func = msg.loc.function_name();
    // There is a current exception only while one is being handled. Rethrowing it is the way to
    // reach its what() text, which is copied because the record can outlive the exception.
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            rec.exc_text = e.what();
        } catch (...) {
            rec.exc_text = "unknown exception";
        }
    }
    l.handle(rec);
}

void LazyLogger::log(int level, LogMsg msg, FmtArgs args, std::string_view msgid) const {
    Logger& l = logger();
    if (!l.is_enabled_for(level)) return;
    LogRecord rec;
    rec.name = name_;
    rec.level = level;
    rec.created = current_clock().wall();
    // The text is copied since `msg` holds only a view, while a held record may be replayed long
    // after the caller's string is gone.
    rec.msg = std::string(msg.text);
    rec.args = std::move(args);
    rec.pathname = msg.loc.file_name();
    rec.lineno = static_cast<int>(msg.loc.line());
    rec.func = msg.loc.function_name();
    rec.msgid = std::string(msgid);
    l.handle(rec);
}

bool logging_configured() { return registry().configured; }

std::unique_lock<std::recursive_mutex> lock_loggers() { return std::unique_lock<std::recursive_mutex>(registry().mu); }

void set_logging_configured(bool configured) { registry().configured = configured; }

void for_each_logger(const std::function<void(const std::string& name, Logger& logger)>& fn) {
    auto& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.mu);
    for (auto& [name, l] : r.loggers) fn(name, *l);
}

void log_multi(const std::vector<std::string>& messages, int level, const LazyLogger* lg) {
    static const LazyLogger fallback("vesk.helpers.misc");
    const LazyLogger& l = lg ? *lg : fallback;
    for (const auto& m : messages) {
        size_t start = 0;
        while (true) {
            auto nl = m.find('\n', start);
            // The line goes in as an argument to "%s", so percent signs in it are not read as
            // directives. "a\nb" gives two records, "a\n" gives "a" and an empty one, and an empty
            // message gives one empty record.
            l.log(level, "%s", {FmtArg(m.substr(start, nl == std::string::npos ? std::string::npos : nl - start))});
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
}

void flush_logging() {
    for (auto name : {"vesk.output.progress", ""}) {
        for (auto& h : get_logger(name).handlers()) h->flush();
    }
}

}  // namespace vesk

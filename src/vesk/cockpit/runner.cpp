#include "vesk/cockpit/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "vesk/cockpit/style.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/passphrase.h"
#include "vesk/helpers/sysinfo.h"
#include "vesk/logger.h"

namespace vesk::cockpit {

namespace {

auto runner_logger = create_logger("vesk.cockpit.runner");

constexpr const char* STREAM_NAMES[2] = {"stdout", "stderr"};

bool runner_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// This program's own file, as the log shows it and as the child's command
// line records it (an archive keeps the command line that made it). A file
// replaced since we started (an upgrade) has no path any more: then the
// name we were started by, and only without that the kernel's link.
std::string own_executable() {
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n > 0 && static_cast<size_t>(n) < path.size()) {
        path.resize(static_cast<size_t>(n));
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    const std::vector<std::string> argv = own_command_line();
    if (!argv.empty() && !argv.front().empty()) return argv.front();
    return "/proc/self/exe";
}

}  // namespace

std::string LineSplitter::clean(std::string_view raw) {
    size_t end = raw.size();
    while (end > 0 && runner_is_space(raw[end - 1])) --end;
    return utf8_replace_invalid(raw.substr(0, end));
}

void LineSplitter::feed(std::string_view data, const std::function<void(std::string&&)>& on_line) {
    auto emit = [&](std::string_view raw) {
        if (auto line = clean(raw); !line.empty()) on_line(std::move(line));
    };
    while (!data.empty()) {
        auto nl = data.find('\n');
        size_t take = nl == std::string_view::npos ? data.size() : nl;
        if (pending_.empty() && nl != std::string_view::npos && take <= MAX_LINE) {
            // The common case: a whole line inside the block, no copy first.
            emit(data.substr(0, take));
            data.remove_prefix(take + 1);
            continue;
        }
        size_t room = MAX_LINE - pending_.size();
        if (take > room) {
            pending_.append(data.substr(0, room));
            emit(pending_);
            pending_.clear();
            data.remove_prefix(room);
            continue;
        }
        pending_.append(data.substr(0, take));
        if (nl == std::string_view::npos) break;
        emit(pending_);
        pending_.clear();
        data.remove_prefix(take + 1);
    }
}

void LineSplitter::finish(const std::function<void(std::string&&)>& on_line) {
    if (!pending_.empty()) {
        if (auto line = clean(pending_); !line.empty()) on_line(std::move(line));
        pending_.clear();
    }
}

VeskRunner::VeskRunner(EventLoop& loop, std::vector<std::string> args, Callback callback, std::string executable)
    : loop_(loop), args_(std::move(args)), callback_(std::move(callback)), executable_(std::move(executable)) {
    if (executable_.empty()) executable_ = own_executable();
}

VeskRunner::~VeskRunner() {
    for (int fd : fds_)
        if (fd >= 0) loop_.unwatch_fd(fd);
    if (exit_poll_) loop_.cancel_timer(*exit_poll_);
    if (kill_timer_) loop_.cancel_timer(*kill_timer_);
    for (auto& r : resume_)
        if (r) loop_.cancel_timer(*r);
    // ChildProcess kills and reaps a child that was not waited for.
}

std::vector<std::string> VeskRunner::command() const {
    std::vector<std::string> cmd{executable_};
    cmd.insert(cmd.end(), args_.begin(), args_.end());
    return cmd;
}

void VeskRunner::start() {
    if (child_) {
        runner_logger.warning("Vesk process already running.");
        return;
    }
    auto cmd = command();
    runner_logger.info("Starting Vesk process: %s", join_cmd(cmd));
    try {
        ChildOptions opts;
        opts.stdin_stream = ChildStdio::null();
        opts.stdout_stream = ChildStdio::pipe();
        opts.stderr_stream = ChildStdio::pipe();
        // The child is this program again and gets what we got. The
        // passphrase variables left our environment at start-up (see
        // capture_passphrase_variables), so they are handed on explicitly;
        // the child takes them out of its own environment in turn.
        opts.env = current_environment();
        for (const char* name : {"VESK_PASSPHRASE", "VESK_OTHER_PASSPHRASE", "VESK_NEW_PASSPHRASE"})
            if (auto value = passphrase_variable(name)) (*opts.env)[name] = std::string(value->view());
        opts.new_session = true;
        child_ = ChildProcess::spawn(cmd, opts);
    } catch (const std::exception& e) {
        std::string what = e.what();
        runner_logger.error("Failed to run Vesk process: %s", what);
        finish(-1, what);
        return;
    }
    fds_[0] = child_->stdout_fd();
    fds_[1] = child_->stderr_fd();
    buf_.resize(1 << 16);
    for (int i = 0; i < 2; ++i) {
        int fl = ::fcntl(fds_[i], F_GETFL);
        ::fcntl(fds_[i], F_SETFL, fl | O_NONBLOCK);
        loop_.watch_fd(fds_[i], [this, i] { on_readable(i); });
    }
}

void VeskRunner::on_readable(int which) {
    int fd = fds_[which];
    if (fd < 0) return;
    auto emit = [this, which](std::string&& line) {
        RunnerEvent ev;
        ev.type = "stream_line";
        ev.stream = STREAM_NAMES[which];
        ev.line = std::move(line);
        callback_(ev);
    };
    // A few blocks per wake-up, then back to the loop, so that a child that
    // writes without pause cannot starve the keys and the screen.
    for (int round = 0; round < 16; ++round) {
        ssize_t n = ::read(fd, buf_.data(), buf_.size());
        if (n > 0) {
            splitters_[which].feed(std::string_view(buf_.data(), static_cast<size_t>(n)), emit);
            if (static_cast<size_t>(n) < buf_.size()) {
                pause_stream(which);
                return;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pause_stream(which);
            return;
        }
        if (n < 0) runner_logger.error("Failed to run Vesk process: reading its %s: %s", STREAM_NAMES[which],
                                       std::string(strerror(errno)));
        // The end of this stream (or a read that failed: nothing more comes).
        splitters_[which].finish(emit);
        loop_.unwatch_fd(fd);
        if (!child_) return;
        if (which == 0)
            child_->close_stdout();
        else
            child_->close_stderr();
        fds_[which] = -1;
        if (fds_[0] < 0 && fds_[1] < 0) check_exit();
        return;
    }
}

// The child writes each log record with a write of its own: read as soon
// as anything is there, that is a wake-up and a read per line. A short
// pause after a read that emptied the pipe lets lines gather (the pipe holds
// thousands), so a busy child costs a few hundred reads a second, not one
// per line, and is never held up.
void VeskRunner::pause_stream(int which) {
    if (fds_[which] < 0 || resume_[which]) return;
    loop_.unwatch_fd(fds_[which]);
    resume_[which] = loop_.call_later(0.005, [this, which] {
        resume_[which].reset();
        if (fds_[which] >= 0) loop_.watch_fd(fds_[which], [this, which] { on_readable(which); });
    });
}

void VeskRunner::child_signal() {
    if (child_ && fds_[0] < 0 && fds_[1] < 0) check_exit();
}

void VeskRunner::check_exit() {
    if (!child_) return;
    if (auto rc = child_->poll()) {
        if (exit_poll_) loop_.cancel_timer(*exit_poll_);
        exit_poll_.reset();
        finish(*rc, std::nullopt);
        return;
    }
    // Both pipes are closed but the child lives on (it closed them itself,
    // or a grandchild ended): look again shortly.
    if (!exit_poll_) exit_poll_ = loop_.add_timer(0.05, true, [this] { check_exit(); });
}

void VeskRunner::finish(int rc, std::optional<std::string> error) {
    if (kill_timer_) loop_.cancel_timer(*kill_timer_);
    kill_timer_.reset();
    child_.reset();
    RunnerEvent ev;
    ev.type = "process_finished";
    ev.rc = rc;
    ev.error = std::move(error);
    callback_(ev);
}

void VeskRunner::stop(double grace) {
    if (!child_ || child_->returncode()) return;
    runner_logger.info("Terminating Vesk process...");
    child_->send_signal(SIGTERM);
    if (!kill_timer_) {
        kill_timer_ = loop_.call_later(grace, [this] {
            kill_timer_.reset();
            if (child_) child_->kill();
            // Its pipes may be held open by a grandchild: once it is
            // killed we no longer wait for them.
            for (int i = 0; i < 2; ++i) {
                if (fds_[i] >= 0) {
                    loop_.unwatch_fd(fds_[i]);
                    fds_[i] = -1;
                }
            }
            if (child_) {
                child_->close_stdout();
                child_->close_stderr();
            }
            check_exit();
        });
    }
}

}  // namespace vesk::cockpit

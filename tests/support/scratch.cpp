/*
 * Provides scratch files and directories, redirected descriptors, scoped environment changes and
 * log capture for tests. The scoped types make their change in the constructor and undo it in the
 * destructor, so overlapping scopes on the same descriptor or variable must end in reverse order.
 * They build on each other: CapturedFd collects output in a TempFile, and ScopedTimeZone holds a
 * ScopedEnv. Logging, the environment and descriptors belong to the whole process, so a change
 * made here is seen by all of its threads.
 */
#include "support/scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vesk/helpers/passphrase.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace vesk::testsupport {

TempDir::TempDir(std::string_view tag, mode_t mode, const std::string& base) {
    std::string tmpl = base + "/vesk-test-" + std::string(tag) + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
    // name afterwards.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make a temporary directory " + tmpl + ": " + std::strerror(errno));
    path_ = tmpl;
    // mkdtemp makes the directory with mode 0700; chmod then sets the wanted mode without the
    // umask cutting it down.
    if (::chmod(path_.c_str(), mode) != 0)
        throw std::runtime_error("cannot set the mode of " + path_ + ": " + std::strerror(errno));
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!ec) return;
    // Trees deeper than a path can name are beyond remove_all: rm walks them
    // relative to each directory.
    const std::string cmd = "rm -rf '" + path_ + "'";
    (void)std::system(cmd.c_str());
}

std::string make_temp_dir(std::string_view tag) {
    std::string tmpl = "/tmp/vesk-test-" + std::string(tag) + "-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make a temporary directory " + tmpl + ": " + std::strerror(errno));
    return tmpl;
}

TempFile::TempFile(std::string_view content) {
    std::string tmpl = "/tmp/vesk-test-file-XXXXXX";
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot make a temporary file " + tmpl + ": " + std::strerror(errno));
    path_ = tmpl;
    if (!content.empty()) write_at(0, content);
}

TempFile::~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
}

void TempFile::write_at(uint64_t offset, std::string_view data) {
    // pwrite leaves the descriptor's own position alone, and a short write counts as a failure.
    // Writing 2 bytes at offset 10 of an empty file makes it 12 bytes long, the first ten being
    // zeros.
    if (::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(data.size()))
        throw std::runtime_error("cannot write " + path_);
}

void TempFile::truncate(uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot truncate " + path_);
}

// Members are initialised in declaration order: the old target is duplicated, file_ is created,
// and only then does dup2 redirect fd_. A descriptor that is not open fails at the duplication.
CapturedFd::CapturedFd(int fd) : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    if (saved_ < 0 || ::dup2(file_.fd(), fd_) < 0)
        throw std::runtime_error(std::string("cannot redirect a descriptor: ") + std::strerror(errno));
}

// This body runs before file_ is destroyed, so fd_ has its old target back before the temporary
// file goes away.
CapturedFd::~CapturedFd() {
    ::dup2(saved_, fd_);
    ::close(saved_);
}

std::string CapturedFd::text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        // The redirected descriptor shares its file position with file_.fd(). Reading at an
        // explicit offset leaves that position alone, so later output still lands at the end and
        // each call returns the text from the start.
        const ssize_t r = ::pread(file_.fd(), buf, sizeof buf, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
        at += r;
    }
    return out;
}

std::vector<std::string> CapturedFd::lines() const { return lines_of(text()); }

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> regular_files(const std::string& root, std::string_view skip) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // This follows symbolic links, so a link to a regular file is listed with its target's
        // content. Linked directories are not entered.
        if (!it->is_regular_file()) continue;
        std::string rel = fs::relative(it->path(), root).string();
        // The match is a plain substring anywhere in the relative path: "lock" leaves out both
        // "a/lock.1" and "blocks/x".
        if (!skip.empty() && rel.find(skip) != std::string::npos) continue;
        out[rel] = read_file(it->path());
    }
    return out;
}

// Empty lines are kept, but a final line end adds none: "a\n\nb\n" gives "a", "" and "b", and an
// empty text gives nothing.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        out.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

void write_file(const std::string& path, std::string_view data) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // A bare file name has an empty parent path, so there is no directory to create.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void make_older(const std::string& path, int64_t seconds) {
    struct timespec times[2];
    if (::clock_gettime(CLOCK_REALTIME, &times[0]) != 0) throw std::runtime_error("no clock");
    times[0].tv_sec -= static_cast<time_t>(seconds);
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the times of " + path + ": " + std::strerror(errno));
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
        // Unlike CapturedFd::text(), this consumes from the descriptor's current position. On a
        // blocking pipe it returns only once every write end is closed.
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

void unset_env(const std::string& name) {
    ::unsetenv(name.c_str());
    vesk::forget_passphrase_variable(name);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The value is copied because setenv may invalidate the pointer from getenv. An empty old_
    // means the variable was unset, which differs from set to "".
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    // A passphrase variable read before lives on in the program's own copy.
    vesk::forget_passphrase_variable(name_);
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    // Code inside the scope may have read the temporary value into that copy, so it is dropped
    // again before the old value returns.
    vesk::forget_passphrase_variable(name_);
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
    env_.emplace("TZ", tz);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    // Restores TZ right here. Left to the member's own destruction, that would happen after
    // tzset() had read the temporary zone.
    env_.reset();
    ::tzset();
}

LogCapture::LogCapture(const std::string& level, Stream stream) {
    reset_logging();
    SetupLoggingOptions o;
    o.level = level;
    // With Stream::Stderr the descriptor stays -1 and stream_fd keeps its default.
    null_fd_ = stream == Stream::Null ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    if (null_fd_ >= 0) o.stream_fd = null_fd_;
    setup_logging(o);
    cap_ = std::make_shared<CaptureHandler>();
    // The handler is shared with the logger, so records arriving later show up in cap_->lines.
    get_logger("").add_handler(cap_);
}

LogCapture::~LogCapture() {
    reset_logging();
    setup_provisional_logging();
    // Closed only after logging has been reset, since the set-up made in the constructor writes to
    // this descriptor.
    if (null_fd_ >= 0) ::close(null_fd_);
}

const std::vector<std::string>& LogCapture::lines() const { return cap_->lines; }

bool LogCapture::contains(std::string_view text) const {
    for (const auto& l : cap_->lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

bool LogCapture::has_line(std::string_view text) const {
    for (const auto& l : cap_->lines)
        if (l == text) return true;
    return false;
}

// Counts records, not occurrences: one record holding the text twice adds 1.
size_t LogCapture::count_containing(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : cap_->lines)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() { cap_->lines.clear(); }

std::string LogCapture::all() const {
    std::string s;
    for (const auto& l : cap_->lines) s += l + "\n";
    return s;
}

}  // namespace vesk::testsupport

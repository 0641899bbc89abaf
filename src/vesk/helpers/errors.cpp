
/*
 * Turns failures into messages and exit codes. Environment switches, read on first use, choose
 * between the specific codes of each error or warning and the plain 2 and 1. Warnings and the exit
 * code gather in one mutex-guarded state: set_ec() merges codes by severity, add_warning() appends
 * to a list, and get_ec() derives the final code from both. A thread can divert its own set_ec()
 * calls with hold_ec(). Two start-up checks throw RTError when the C library or a component does
 * not fit.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>

#include "vesk/helpers/errors.h"

namespace vesk {

// ---------------------------------------------------------------- switches

namespace {
struct Switches {
    bool modern = true;
    std::vector<std::string> workarounds;
    Switches() { load(); }
    void load() {
        const char* ec = std::getenv("VESK_EXIT_CODES");
        // An unset variable means modern; any other value than "modern", even an empty one,
        // selects the plain codes.
        modern = ec == nullptr || std::string_view(ec) == "modern";
        workarounds.clear();
        const char* w = std::getenv("VESK_WORKAROUNDS");
        std::string_view s = w ? w : "";
        // Python's "".split(",") gives [""]; an empty name matches nothing we test.
        size_t start = 0;
        while (true) {
            size_t comma = s.find(',', start);
            // "a,b" gives "a" and "b", and "a," gives "a" and an empty name.
            workarounds.emplace_back(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
};
Switches& switches() {
    // Built on first use, so it also works when called while other static objects are being
    // initialised.
    static Switches s;
    return s;
}
}  // namespace

bool modern_ec() { return switches().modern; }
const std::vector<std::string>& workarounds() { return switches().workarounds; }
bool has_workaround(std::string_view name) {
    for (const auto& w : workarounds())
        if (w == name) return true;
    return false;
}
// Rewrites the shared list in place, so references to its elements taken earlier are no longer
// valid.
void reload_error_switches() { switches().load(); }

// ---------------------------------------------------------------- the root


const VeskException* vesk_exception_of(const std::exception& e) noexcept {
    // The pointer form of dynamic_cast gives nullptr for a foreign exception instead of throwing,
    // which a noexcept function needs.
    return dynamic_cast<const VeskException*>(&e);
}

std::string wire_class_of(const std::exception& e) {
    if (const VeskException* ours = vesk_exception_of(e)) return ours->wire_class();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    // typeid of a reference to a polymorphic class gives the dynamic type, so the name is that of
    // the class actually thrown.
    return bare_type_name(typeid(e));
}

bool means_damage(const std::exception& e) noexcept {
    const VeskException* ours = vesk_exception_of(e);
    return ours && ours->means_damage();
}

// ---------------------------------------------------------------- errors

std::string ErrorBase::wire_class() const {
    std::string_view id = msgid();
    size_t dot = id.rfind('.');
    // Keeps what follows the last dot: "Buffer.MemoryLimitExceeded" becomes "MemoryLimitExceeded".
    // An id without a dot is used whole.
    return std::string(dot == std::string_view::npos ? id : id.substr(dot + 1));
}

std::string ErrorBase::get_message() const { return format(message_template(), args_); }

int ErrorBase::exit_code() const { return modern_ec() ? exit_mcode() : 2; }

const char* ErrorBase::what() const noexcept {
    try {
        // The text is stored in the object because the returned pointer must outlive this call; it
        // holds until the next what() on the same object. Formatting may throw, which must not
        // leave a noexcept function.
        what_ = get_message();
    } catch (...) {
        return "error";
    }
    return what_.c_str();
}

static std::string os_error_text(int err, const std::string& strerror_text, const std::string& fn, bool has_fn,
                                 const std::string& fn2) {
    std::string t = "[Errno " + std::to_string(err) + "] " + strerror_text;
    if (has_fn) {
        t += ": " + repr_text(fn);
        // The second name appears only along with a first one, as in a rename from fn to fn2.
        if (!fn2.empty()) t += " -> " + repr_text(fn2);
    }
    return t;
}

OSError::OSError(int err, std::string filename, std::string filename2)
    : OSError(err, std::strerror(err), std::move(filename), std::move(filename2)) {}

// has_filename_ is computed from the member, as the parameter has been moved from by then;
// filename_ must therefore be declared before it.
OSError::OSError(int err, std::string strerror_text, std::string filename, std::string filename2)
    : errno_value_(err),
      strerror_(std::move(strerror_text)),
      filename_(std::move(filename)),
      filename2_(std::move(filename2)),
      has_filename_(!filename_.empty()) {
    text_ = os_error_text(errno_value_, strerror_, filename_, has_filename_, filename2_);
}

// errno is read only here, so no other call that may change it should come between the failed call
// and this one.
void throw_os_error(std::string filename) { throw OSError(errno, std::move(filename)); }
void throw_os_error(int err, std::string filename) { throw OSError(err, std::move(filename)); }

BackupOSError::BackupOSError(std::string op, const OSError& err)
    : op_(std::move(op)), err_(err.errno_()), strerror_(err.strerror()), filename_(err.filename()), os_text_(err.what()) {
    args_ = {FmtArg(op_), FmtArg(os_text_)};
}

std::string BackupOSError::get_message() const {
    // Without an operation the prefix is left out, so that the text does not begin with ": ".
    if (op_.empty()) return os_text_;
    return op_ + ": " + os_text_;
}

// ---------------------------------------------------------------- warnings

std::string VeskWarning::get_message() const { return format(message_template(), args_); }
int VeskWarning::exit_code() const { return modern_ec() ? exit_mcode() : 1; }

namespace {
// The template's one value is the reason of a plain backup error.
bool plain_backup_error(const BackupError& err) { return err.message_template() == BACKUP_ERROR_TEMPLATE; }

// For the plain template only the bare reason is returned, without the template's own wording,
// since BackupWarning puts the path in front of it. Other errors give their full message.
std::string warning_text(const BackupError& err) {
    if (!plain_backup_error(err)) return err.get_message();
    if (err.args().empty()) return "backup error";
    return format("{}", FmtArgs{err.args().front()});
}
}  // namespace

// Whichever template is chosen is filled with two values, the path and the warning text. The id
// and modern code are taken from the error, so the warning reports the same cause.
BackupWarning::BackupWarning(std::string path, const BackupError& err)
    : VeskWarning(ArgsTag{}, FmtArgs{FmtArg(std::move(path)), FmtArg(warning_text(err))}),
      template_(plain_backup_error(err) ? "{}: {}" : err.message_template()),
      msgid_(err.msgid()),
      code_(err.exit_mcode()) {}

int BackupWarning::exit_code() const { return modern_ec() ? code_ : 1; }

// ---------------------------------------------------------------- exit codes

namespace {
// mu guards both ec and warnings.
struct EcState {
    std::mutex mu;
    int ec = 0;
    std::vector<WarningInfo> warnings;
};
EcState& ec_state() {
    static EcState s;
    return s;
}
}  // namespace

void add_warning(std::string msg, FmtArgs args, int wc, std::string_view wt) {
    // wt is checked before the lock is taken, and a bad value adds nothing. The exit code is not
    // touched here; get_ec() works it out from the stored wc values.
    if (wt != "percent" && wt != "curly") throw ProgrammingError("wt must be 'percent' or 'curly'");
    auto& s = ec_state();
    std::lock_guard<std::mutex> g(s.mu);
    s.warnings.push_back(WarningInfo{wc, std::move(msg), std::move(args), std::string(wt)});
}

// The ranges do not overlap: 0 is success, 1 and 100 to 127 are warnings, 2 to 99 errors, 128 to
// 255 signals. Anything else, such as -1 or 256, throws.
std::string classify_ec(int ec) {
    if (ec >= 128 && ec <= 255) return "signal";
    if (ec == 2 || (ec >= 3 && ec <= 99)) return "error";
    if (ec == 1 || (ec >= 100 && ec <= 127)) return "warning";
    if (ec == 0) return "success";
    throw ValueError("invalid error code: " + std::to_string(ec));
}

int max_ec(int ec1, int ec2) {
    auto c1 = classify_ec(ec1), c2 = classify_ec(ec2);
    // Severity decides, not the number: max_ec(100, 2) finds no signal, then an error in ec2, and
    // returns 2. Within one class ec1 wins, so max_ec(3, 50) is 3 and the code recorded first
    // stays.
    for (const char* cls : {"signal", "error", "warning"}) {
        if (c1 == cls) return ec1;
        if (c2 == cls) return ec2;
    }
    return 0;
}

namespace {
thread_local int* held_ec_of_thread = nullptr;
}  // namespace

// Returns the previous target so that the caller can put it back, which lets holds nest. The int
// must outlive the hold and start with a valid code, since set_ec() classifies it.
int* hold_ec(int* into) { return std::exchange(held_ec_of_thread, into); }

void set_ec(int ec) {
    if (held_ec_of_thread) {
        *held_ec_of_thread = max_ec(*held_ec_of_thread, ec);
        return;
    }
    auto& s = ec_state();
    std::lock_guard<std::mutex> g(s.mu);
    // An invalid code throws inside max_ec(), before the assignment, so the stored code stays as
    // it was.
    s.ec = max_ec(s.ec, ec);
}

void init_ec_warnings(int ec, std::vector<WarningInfo> warnings) {
    auto& s = ec_state();
    std::lock_guard<std::mutex> g(s.mu);
    // Assigned without max_ec(), so unlike set_ec() this can lower the code.
    s.ec = ec;
    s.warnings = std::move(warnings);
}

int get_ec(std::optional<int> ec) {
    // Must come before the lock below: set_ec() may take the same mutex, which is not recursive.
    if (ec) set_ec(*ec);
    auto& s = ec_state();
    std::set<int> codes;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (classify_ec(s.ec) != "success") return s.ec;
        if (s.warnings.empty()) return 0;
        for (const auto& w : s.warnings) codes.insert(w.wc);
    }
    // Reached only with warnings and no stored code. If they all share one code it is returned, so
    // 105 and 105 give 105; differing codes such as 105 and 106 give the general 1.
    return codes.size() == 1 ? *codes.begin() : 1;
}

int get_reset_ec(std::optional<int> ec) {
    // The code has to be worked out before the reset clears what it is derived from.
    int rc = get_ec(ec);
    init_ec_warnings();
    return rc;
}

const std::vector<WarningInfo>& warnings_list() { return ec_state().warnings; }

// ---------------------------------------------------------------- start-up checks

void check_runtime() {
    // fstatat, utimensat and fchownat with AT_SYMLINK_NOFOLLOW are POSIX.1-2008;
    // a C library that lacks the flag cannot act on a symbolic link itself.
#if !defined(AT_SYMLINK_NOFOLLOW) || !defined(UTIME_OMIT)
    throw RTError(
        "FATAL: this Vesk binary was built against a too old C library: it lacks required functionality "
        "(stat, setting times and changing owners without following symbolic links).");
#else
    // The calls must also exist at run time. Each probe names a relative path
    // under an invalid directory descriptor, so it cannot touch anything: a
    // working call fails with EBADF, a missing one with ENOSYS, a kernel that
    // does not know the flag with EINVAL.
    struct stat st;
    const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    // Each element saves errno right after its own call; braced initialisers are evaluated in
    // order, so a later probe cannot overwrite it.
    const int results[] = {
        ::fstatat(-1, "vesk-probe", &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno,
        ::utimensat(-1, "vesk-probe", times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno,
        ::fchownat(-1, "vesk-probe", static_cast<uid_t>(-1), static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) == 0
            ? 0
            : errno,
    };
    // Only these two values mean a missing feature; the expected EBADF passes, as does any other
    // result.
    for (int err : results)
        if (err == ENOSYS || err == EINVAL)
            throw RTError(
                "FATAL: this Vesk binary was built against a too old C library: it lacks required functionality "
                "(stat, setting times and changing owners without following symbolic links).");
#endif
}

void check_extension_modules(const std::vector<ComponentVersion>& components) {
    // The first mismatch throws, and an empty list passes. Any difference counts, whichever side
    // is newer.
    for (const auto& c : components)
        if (c.reported != c.expected)
            throw RTError("The Vesk binary extension modules do not seem to be properly installed.");
}

// ---------------------------------------------------------------- describing failures

std::string exception_text(std::exception_ptr e) {
    // Rethrowing is the way to get at the type behind an exception_ptr. The first matching handler
    // wins, so the more specific one stands first. e must not be null.
    try {
        std::rethrow_exception(e);
    } catch (const ErrorBase& err) {
        return std::string(err.msgid()) + ": " + err.get_message();
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace vesk

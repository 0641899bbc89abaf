// The error and warning model: exception classes that carry a message template,
// an exit code and a traceback flag; warning objects; and the process-wide exit
// code and warnings list from which the command frame computes the exit status.
//
// The failures of values and of the program itself (ValueError,
// InternalError, ProgrammingError) are declared here too, so that modules
// raise these rather than bare standard exceptions. Every class has exactly
// one path to std::exception, so `catch (const std::exception&)` sees all of
// them. The message id of an error is
// its class name ("Repository.DoesNotExist" for nested classes).
//
// Every exception class of the program derives from VeskException, which
// tells what the failure is (its class name on the wire, its exit code,
// whether it means damaged data), so that the server, the command frame and
// the checkers ask the failure instead of trying classes in turn. Classes
// outside this module derive from the classes here, never from a standard
// exception directly.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "vesk/helpers/exception.h"
#include "vesk/helpers/textfmt.h"

namespace vesk {

// ---------------------------------------------------------------- switches

// True when VESK_EXIT_CODES is unset or exactly "modern" (read once).
bool modern_ec();
// VESK_WORKAROUNDS split at ",", read once.
const std::vector<std::string>& workarounds();
bool has_workaround(std::string_view name);
// Tests only: read the two switches again from the environment.
void reload_error_switches();

// ---------------------------------------------------------------- the root

// What a caught failure says about itself; nullptr for one that is not ours.
const VeskException* vesk_exception_of(const std::exception& e) noexcept;
// The class name a server reports for a failure: its wire_class(); for one
// that is not ours the kind of a FormatError, "MemoryError" for an allocation
// failure, else the bare name of its type.
std::string wire_class_of(const std::exception& e);
// Whether a caught failure means damaged data (false for one not ours).
bool means_damage(const std::exception& e) noexcept;

// Runs `f`, swallowing whatever it throws: for the clean-up and destructor
// paths that must not throw and have nobody left to tell. Every call says
// why swallowing is right there.
template <class F>
void quietly(F&& f) noexcept {
    try {
        f();
    } catch (...) {  // the caller's reason stands at its call
    }
}

// ---------------------------------------------------------------- values and internal failures

// The failures that are not errors of the command (ErrorBase below) but of a
// value, of the program itself or of a library it calls. Each keeps the
// standard class it derives from, so a handler of that class sees it too.

// A value that does not have the expected form (a size, a time, a location, a
// hexadecimal text ...). Argument type functions raise it; the argument parser
// turns it into an argument error carrying the same message.
struct ValueError : std::invalid_argument, VeskException {
    using std::invalid_argument::invalid_argument;
    std::string wire_class() const override { return "ValueError"; }
};
// An argument type function's failure whose message is meant to be shown as
// it stands ("argument --repo: Invalid location format: ...").
struct ArgumentTypeError : ValueError {
    using ValueError::ValueError;
};

// A failure the program does not expect and cannot name better: a library
// call that failed, a record of a version it does not know. The command frame
// reports it as a local exception with its traceback.
struct InternalError : std::runtime_error, VeskException {
    using std::runtime_error::runtime_error;
};
// A call that breaks its function's contract: a fault of the program, never
// the result of input, which is validated before it gets this far.
struct ProgrammingError : std::logic_error, VeskException {
    using std::logic_error::logic_error;
};
// A look-up of a key that is not there. Handlers of std::out_of_range see it.
struct KeyError : std::out_of_range, VeskException {
    using std::out_of_range::out_of_range;
};

// ---------------------------------------------------------------- errors

struct ArgsTag {};

class ErrorBase : public PlainException {
public:
    ErrorBase() = default;
    template <class A0, class... A>
        requires(!std::is_base_of_v<ErrorBase, std::remove_cvref_t<A0>> &&
                 !std::is_same_v<std::remove_cvref_t<A0>, ArgsTag>)
    explicit ErrorBase(A0&& a0, A&&... a) : args_{FmtArg(std::forward<A0>(a0)), FmtArg(std::forward<A>(a))...} {}
    ErrorBase(ArgsTag, FmtArgs args) : args_(std::move(args)) {}
    ErrorBase(const ErrorBase&) = default;
    ErrorBase& operator=(const ErrorBase&) = default;
    ~ErrorBase() override = default;

    virtual std::string_view message_template() const { return "ErrorBase: {}"; }
    virtual int exit_mcode() const { return 2; }
    virtual bool traceback() const { return false; }
    virtual std::string_view msgid() const { return "ErrorBase"; }

    // The template filled with the arguments.
    virtual std::string get_message() const;
    // exit_mcode() with modern codes, else 2.
    int exit_code() const override;
    // The message id without its outer class ("DoesNotExist" for
    // "Repository.DoesNotExist").
    std::string wire_class() const override;
    const FmtArgs& args() const { return args_; }
    const char* what() const noexcept override;

protected:
    FmtArgs args_;

private:
    mutable std::string what_;
};

// Defines an error class. MSGID is the message id ("Repository.DoesNotExist"
// for a class nested in Repository).
#define VESK_ERROR_CLASS_ID(NAME, BASE, MSGID, TEMPLATE, CODE, TRACEBACK)                  \
    class NAME : public BASE {                                                             \
    public:                                                                                \
        using BASE::BASE;                                                                  \
        std::string_view message_template() const override { return TEMPLATE; }            \
        int exit_mcode() const override { return CODE; }                                   \
        bool traceback() const override { return TRACEBACK; }                              \
        std::string_view msgid() const override { return MSGID; }                          \
    }
#define VESK_ERROR_CLASS(NAME, BASE, TEMPLATE, CODE, TRACEBACK) \
    VESK_ERROR_CLASS_ID(NAME, BASE, #NAME, TEMPLATE, CODE, TRACEBACK)

VESK_ERROR_CLASS(Error, ErrorBase, "Error: {}", 2, false);
VESK_ERROR_CLASS(ErrorWithTraceback, Error, "Error: {}", 2, true);
// Raised by the cipher suites as well: an authentication failure is a data
// integrity error.
class IntegrityError : public ErrorWithTraceback {
public:
    using ErrorWithTraceback::ErrorWithTraceback;
    std::string_view message_template() const override { return "Data integrity error: {}"; }
    int exit_mcode() const override { return 90; }
    bool traceback() const override { return true; }
    std::string_view msgid() const override { return "IntegrityError"; }
    bool means_damage() const override { return true; }
};
VESK_ERROR_CLASS(DecompressionError, IntegrityError, "Decompression error: {}", 92, true);
VESK_ERROR_CLASS(CancelledByUser, Error, "Cancelled by user.", 3, false);
VESK_ERROR_CLASS(RTError, Error, "Runtime error: {}", 2, false);
VESK_ERROR_CLASS(CommandError, Error, "Command error: {}", 4, false);

// An OS-level failure: errno, the system's text and the file names involved.
// Text form: "[Errno 13] Permission denied: '/x'" (Python's form).
class OSError : public PlainException {
public:
    OSError(int err, std::string filename = {}, std::string filename2 = {});
    OSError(int err, std::string strerror_text, std::string filename, std::string filename2);
    int errno_() const { return errno_value_; }
    const std::string& strerror() const { return strerror_; }
    const std::string& filename() const { return filename_; }
    const std::string& filename2() const { return filename2_; }
    bool has_filename() const { return has_filename_; }
    const char* what() const noexcept override { return text_.c_str(); }
    std::string wire_class() const override { return "OSError"; }

private:
    int errno_value_;
    std::string strerror_, filename_, filename2_;
    bool has_filename_;
    std::string text_;
};

// Throws OSError for the current errno.
[[noreturn]] void throw_os_error(std::string filename = {});
[[noreturn]] void throw_os_error(int err, std::string filename);

// Per-file backup failures: a family of its own that handlers of Error do not
// catch. A plain BackupError(reason) reads "reason: backup error"; its
// warning for a path reads "path: reason" (see BackupWarning).
inline constexpr std::string_view BACKUP_ERROR_TEMPLATE = "{}: backup error";
VESK_ERROR_CLASS(BackupError, ErrorBase, BACKUP_ERROR_TEMPLATE, 102, false);
VESK_ERROR_CLASS(BackupRaceConditionError, BackupError,
                 "{}: file type or inode changed while we backed it up (race condition, skipped file)", 103,
                 false);

// BackupOSError(op, os_error): text "op: [Errno N] text: 'file'", or the OS
// error's text alone when op is empty.
class BackupOSError : public BackupError {
public:
    BackupOSError(std::string op, const OSError& err);
    std::string_view message_template() const override { return "{}: {}"; }
    int exit_mcode() const override { return 104; }
    std::string_view msgid() const override { return "BackupOSError"; }
    std::string get_message() const override;
    const std::string& op() const { return op_; }
    int errno_() const { return err_; }
    const std::string& strerror() const { return strerror_; }
    const std::string& filename() const { return filename_; }
    const std::string& os_text() const { return os_text_; }

private:
    std::string op_;
    int err_;
    std::string strerror_, filename_, os_text_;
};
VESK_ERROR_CLASS(BackupPermissionError, BackupOSError, "{}: {}", 105, false);
VESK_ERROR_CLASS(BackupIOError, BackupOSError, "{}: {}", 106, false);
VESK_ERROR_CLASS(BackupFileNotFoundError, BackupOSError, "{}: {}", 107, false);

// Raised by a processor to skip an item that turned out to be excluded.
struct BackupItemExcluded : PlainException {
    const char* what() const noexcept override { return "BackupItemExcluded"; }
};

// ---------------------------------------------------------------- warnings

class VeskWarning {
public:
    VeskWarning() = default;
    template <class A0, class... A>
        requires(!std::is_base_of_v<VeskWarning, std::remove_cvref_t<A0>> &&
                 !std::is_same_v<std::remove_cvref_t<A0>, ArgsTag>)
    explicit VeskWarning(A0&& a0, A&&... a)
        : args_{FmtArg(std::forward<A0>(a0)), FmtArg(std::forward<A>(a))...} {}
    VeskWarning(ArgsTag, FmtArgs args) : args_(std::move(args)) {}
    virtual ~VeskWarning() = default;
    virtual std::string_view message_template() const { return "Warning: {}"; }
    virtual int exit_mcode() const { return 1; }
    virtual std::string_view msgid() const { return "VeskWarning"; }
    std::string get_message() const;
    // exit_mcode() with modern codes, else 1.
    virtual int exit_code() const;
    const FmtArgs& args() const { return args_; }

protected:
    FmtArgs args_;
};

#define VESK_WARNING_CLASS(NAME, BASE, TEMPLATE, CODE)                          \
    class NAME : public BASE {                                                  \
    public:                                                                     \
        using BASE::BASE;                                                       \
        std::string_view message_template() const override { return TEMPLATE; } \
        int exit_mcode() const override { return CODE; }                        \
        std::string_view msgid() const override { return #NAME; }               \
    }

VESK_WARNING_CLASS(FileChangedWarning, VeskWarning, "{}: file changed while we backed it up.", 100);
VESK_WARNING_CLASS(IncludePatternNeverMatchedWarning, VeskWarning, "Include pattern '{}' never matched.", 101);

// Wraps a BackupError for one path; reported with the wrapped error's template
// and message id, filled with (path, error text). An error with the plain
// BackupError template (which has room for one value only) is shown as
// "path: reason" instead, so the reason is never dropped; its message id and
// code stay.
class BackupWarning : public VeskWarning {
public:
    BackupWarning(std::string path, const BackupError& err);
    std::string_view message_template() const override { return template_; }
    int exit_mcode() const override { return code_; }
    std::string_view msgid() const override { return msgid_; }
    int exit_code() const override;

private:
    std::string template_, msgid_;
    int code_;
};

// ---------------------------------------------------------------- exit codes

constexpr int EXIT_SUCCESS_ = 0;
constexpr int EXIT_WARNING = 1;
constexpr int EXIT_ERROR = 2;
constexpr int EXIT_ERROR_BASE = 3;
constexpr int EXIT_WARNING_BASE = 100;
constexpr int EXIT_SIGNAL_BASE = 128;

struct WarningInfo {
    int wc;
    std::string msg;
    FmtArgs args;
    std::string wt;  // "percent" or "curly"
};

void add_warning(std::string msg, FmtArgs args = {}, int wc = 1, std::string_view wt = "percent");
// "success", "warning", "error" or "signal"; ValueError
// "invalid error code: N" outside every class.
std::string classify_ec(int ec);
int max_ec(int ec1, int ec2);
void set_ec(int ec);
// From now on the exit codes this thread sets go to `into` (the greater one
// kept as set_ec keeps it; nullptr: to the process's again), for work done
// off the thread that reports its outcome, whose exit code must count only
// once that outcome is reported (see hold_logs). Returns what held them
// before.
int* hold_ec(int* into);
void init_ec_warnings(int ec = 0, std::vector<WarningInfo> warnings = {});
int get_ec(std::optional<int> ec = std::nullopt);
int get_reset_ec(std::optional<int> ec = std::nullopt);
const std::vector<WarningInfo>& warnings_list();

// ---------------------------------------------------------------- describing failures

// One line about a caught exception, for places that can only report it (a
// thread's or a background process's end): "msgid: message" for the
// program's own errors, what() for other exceptions, "unknown exception" else.
std::string exception_text(std::exception_ptr e);

// ---------------------------------------------------------------- start-up checks

// The platform must stat, set times and change owners of a path without
// following a final symbolic link; RTError "FATAL: ..." when it cannot.
void check_runtime();

// The interface version a compact component reports, and the one this
// program was written against.
struct ComponentVersion {
    std::string_view component;
    std::string_view reported;
    std::string_view expected;
};
// RTError "The Vesk binary extension modules do not seem to be properly
// installed." on the first component whose versions differ. The start-up
// check over the real components is vesk::archiver::check_extension_modules()
// (vesk/archiver/prerun.h): the foundation does not depend on them.
void check_extension_modules(const std::vector<ComponentVersion>& components);

// ---------------------------------------------------------------- server errors

// A failure that a repository server reported and that the client could not
// rebuild as one of the program's own error classes. It derives from the
// general failure class, not from Error; the command frame reports it with the
// server's class name, texts and system information, exit code 2.
class RPCErrorBase : public PlainException {
public:
    // The server's short message (its lines joined).
    virtual std::string get_message() const = 0;
    // Whether the server's traceback matters (logged at error level).
    virtual bool traceback() const = 0;
    virtual std::string exception_class() const = 0;
    // The server's full report, and its system information.
    virtual std::string exception_full() const = 0;
    virtual std::string sysinfo() const = 0;
};

}  // namespace vesk

/*
 * Finds a passphrase in the environment, a command's output, an open descriptor or a prompt, and
 * returns it as a Passphrase. Variables that hold a passphrase themselves are moved into one
 * mutex-guarded map, and each later lookup sweeps the environment again before it reads that map.
 * An empty optional means that a source is not configured and the next may be tried, while a
 * configured source that fails mostly throws. Text on its way into a Passphrase is gathered in
 * WipedString, so buffers are wiped when they grow and when they go.
 */
#include "vesk/helpers/passphrase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/process.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/yes_no.h"
#include "vesk/logger.h"

extern char** environ;

namespace vesk {

namespace {

auto passphrase_logger = create_logger("vesk.helpers.passphrase");

// Passphrase output of a command or descriptor beyond this is refused rather
// than read into memory without end (a descriptor pointing at a big file).
constexpr size_t MAX_PASSPHRASE_INPUT = 1024 * 1024;

const char* env(const char* name) { return std::getenv(name); }

// Variables whose own value is a passphrase. Those naming a command or a descriptor are not
// listed, so they stay in the environment and are read from there directly.
constexpr const char* PASSPHRASE_VARIABLES[] = {"VESK_PASSPHRASE", "VESK_OTHER_PASSPHRASE", "VESK_NEW_PASSPHRASE"};

bool is_passphrase_variable(std::string_view name) {
    for (const char* v : PASSPHRASE_VARIABLES)
        if (name == v) return true;
    return false;
}

// The values taken out of the environment, by variable.
struct TakenVariables {
    // Held by the caller around take_variable, which does not lock. It is not recursive, so
    // passphrase_variable must not be called while it is held.
    std::mutex mu;
    // std::less<> lets find take a string_view without building a std::string first.
    std::map<std::string, SecretBytes, std::less<>> values;
};
TakenVariables& taken_variables() {
    static TakenVariables t;
    return t;
}

// Moves one variable from the environment into `t` (its lock held). Every
// entry of the name is overwritten in place: /proc/<pid>/environ shows the
// memory the environment started in, which unsetenv alone leaves as it was.
void take_variable(TakenVariables& t, const char* name) {
    const size_t len = std::strlen(name);
    bool found = false;
    for (char** e = environ; e && *e; ++e) {
        char* entry = *e;
        // The '=' test keeps a longer name from matching: "VESK_PASSPHRASE" equals the first 15
        // characters of "VESK_PASSPHRASE_FD", but entry[15] there is '_'.
        if (std::strncmp(entry, name, len) != 0 || entry[len] != '=') continue;
        char* value = entry + len + 1;
        // The first entry is the one getenv gives.
        if (!found) t.values[name] = std::string_view(value);
        found = true;
        // Must follow the store into the map, since the value reads as empty from here on.
        if (const size_t n = std::strlen(value)) OPENSSL_cleanse(value, n);
    }
    // Done after the walk because unsetenv shifts the entries of environ, which would move them
    // under e. When nothing was found, a value taken earlier stays in the map.
    if (found) ::unsetenv(name);
}

// A passphrase variable's value, or for another variable the environment's.
const char* env_or_taken(const char* name, std::optional<Passphrase>& holder) {
    if (!is_passphrase_variable(name)) return env(name);
    // The pointer returned below points into holder, so the caller has to keep holder alive for as
    // long as it uses the pointer.
    holder = passphrase_variable(name);
    return holder ? holder->view().data() : nullptr;
}

std::string var(std::string_view base, bool other) {
    // VESK_PASSPHRASE -> VESK_OTHER_PASSPHRASE
    if (!other) return std::string(base);
    // Skips the five characters of "VESK_", so base must begin with that prefix;
    // "VESK_PASSPHRASE_FD" becomes "VESK_OTHER_PASSPHRASE_FD".
    return "VESK_OTHER_" + std::string(base.substr(5));
}

void write_prompt(int fd, std::string_view text) {
    try {
        write_all(fd, text, {.on_signal = check_signals});
    } catch (const OSError& e) {
        if (e.errno_() != EPIPE) throw;  // a closed stream does not stop the prompt
    }
}

void write_prompt_stderr(std::string_view text) { write_prompt(2, text); }

// A string that is wiped when it goes (intermediate passphrase buffers).
struct WipedString {
    std::string s;
    // Room for 256 characters up front spares a usual passphrase any regrowth, and gives push_back
    // a non-zero capacity to double.
    WipedString() { s.reserve(256); }
    ~WipedString() { wipe(s); }
    void push_back(char c) {
        if (s.size() == s.capacity()) {
            // Grow by hand so that the old buffer is wiped, not just freed.
            std::string bigger;
            bigger.reserve(s.capacity() * 2);
            bigger.assign(s);
            // The order counts: bigger must have its copy before s is wiped, and after the swap it
            // is bigger that releases the old, wiped buffer.
            wipe(s);
            s.swap(bigger);
        }
        s.push_back(c);
    }
};

void strip_trailing_line_feeds(std::string& s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
}

// Reads fd to its end into out; false when it would exceed the cap.
bool read_to_end(int fd, WipedString& out, int* err) {
    // This stack buffer holds passphrase bytes, so each way out of the function cleanses it.
    char buf[4096];
    while (true) {
        ssize_t r = eintr_retry([&] { return ::read(fd, buf, sizeof buf); });
        if (r < 0) {
            *err = errno;
            OPENSSL_cleanse(buf, sizeof buf);
            return false;
        }
        if (r == 0) break;
        // Checked before appending, so out stays within the cap; input of exactly 1048576 bytes is
        // still accepted.
        if (out.s.size() + static_cast<size_t>(r) > MAX_PASSPHRASE_INPUT) {
            *err = EFBIG;
            OPENSSL_cleanse(buf, sizeof buf);
            return false;
        }
        // Goes through push_back rather than s.append, whose reallocation would free the old
        // buffer without wiping it.
        for (ssize_t i = 0; i < r; ++i) out.push_back(buf[i]);
    }
    OPENSSL_cleanse(buf, sizeof buf);
    *err = 0;
    return true;
}

// One line from fd, without its line feed; nothing at the end of input. A
// last line without a line feed is returned as it is.
std::optional<Passphrase> read_secret_line(int fd) {
    WipedString line;
    bool any = false;
    while (true) {
        char c;
        wait_readable(fd);
        // One byte at a time, so that nothing after the line feed is consumed: with piped input,
        // the confirmation prompt still finds its own line.
        ssize_t r = eintr_retry([&] { return ::read(fd, &c, 1); });
        // A read error ends the line just as end of input does; characters already read are still
        // returned.
        if (r <= 0) break;
        any = true;
        if (c == '\n') break;
        // Characters beyond the cap are dropped. Stopping here instead would leave the rest of the
        // line as the answer to the next prompt.
        if (line.s.size() >= MAX_PASSPHRASE_INPUT) continue;  // keep reading to the line end
        line.push_back(c);
    }
    // Separates end of input, which gives nothing, from a bare line feed, which gives the empty
    // passphrase.
    if (!any) return std::nullopt;
    return Passphrase(line.s);
}

// The terminal in no-echo mode for as long as the object lives; the previous
// settings come back whatever ends the read (a signal's exception included).
class NoEcho {
public:
    explicit NoEcho(int fd) : fd_(fd) {
        // Fails when fd is not a terminal; active_ then stays false and the destructor leaves the
        // settings alone.
        if (tcgetattr(fd_, &old_) != 0) return;
        struct termios t = old_;
        // Clears nothing but ECHO, so the terminal's line editing and its interrupt key keep
        // working as they were set.
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH drops type-ahead that was echoed before the prompt.
        if (tcsetattr(fd_, TCSAFLUSH, &t) == 0) active_ = true;
    }
    ~NoEcho() {
        if (active_) tcsetattr(fd_, TCSAFLUSH, &old_);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;
    bool active() const { return active_; }

private:
    int fd_;
    struct termios old_ {};
    bool active_ = false;
};

class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int fd_;
};

// The prompt on the terminal: nothing when there is no usable terminal.
std::optional<std::optional<Passphrase>> prompt_on_tty(std::string_view prompt) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The outer optional is empty when there is no usable terminal, which sends getpass to
    // standard input. An empty inner one means the terminal was used but its input ended, and
    // there is no fallback then.
    if (fd < 0) return std::nullopt;
    // Declared before no_echo, so the descriptor is still open when the settings are restored, on
    // an exception too.
    FdCloser closer(fd);
    std::optional<Passphrase> line;
    {
        NoEcho no_echo(fd);
        // Without echo switched off nothing is asked here; the fallback warns about echo before it
        // prompts.
        if (!no_echo.active()) return std::nullopt;
        write_prompt(fd, prompt);
        line = read_secret_line(fd);
    }
    // The line feed the user typed was not echoed.
    if (line) write_prompt(fd, "\n");
    return line;
}

std::optional<Passphrase> prompt_on_stdin(std::string_view prompt) {
    write_prompt_stderr("Warning: Password input may be echoed.\n");
    write_prompt_stderr(prompt);
    // Standard input that carries the command's data is no source of answers.
    if (stdin_carries_data()) return std::nullopt;
    return read_secret_line(0);
}

std::string quoted_list(const std::vector<std::string>& words) { return repr_list(words); }

}  // namespace

// Can be called again: a variable that is absent by then leaves its stored value alone, and one
// that was set anew replaces it.
void capture_passphrase_variables() {
    TakenVariables& t = taken_variables();
    std::lock_guard lock(t.mu);
    for (const char* v : PASSPHRASE_VARIABLES) take_variable(t, v);
}

std::optional<Passphrase> passphrase_variable(std::string_view name) {
    TakenVariables& t = taken_variables();
    std::lock_guard lock(t.mu);
    // A string_view need not end in a null byte, which getenv and take_variable rely on.
    const std::string n(name);
    // Sweeping before the lookup makes a value set since the last call win over the stored one.
    if (is_passphrase_variable(n)) take_variable(t, n.c_str());
    auto it = t.values.find(name);
    if (it != t.values.end()) return Passphrase(it->second.view());
    if (!is_passphrase_variable(n)) {
        if (const char* v = env(n.c_str())) return Passphrase(v);
    }
    return std::nullopt;
}

// Not a pure query: asking about a passphrase variable also takes it out of the environment.
bool passphrase_variable_set(std::string_view name) { return passphrase_variable(name).has_value(); }

void forget_passphrase_variable(std::string_view name) {
    TakenVariables& t = taken_variables();
    std::lock_guard lock(t.mu);
    auto it = t.values.find(name);
    // Drops the stored value alone. If the variable is in the environment at that time, the next
    // lookup takes it again.
    if (it != t.values.end()) t.values.erase(it);
}

bool Passphrase::operator==(const Passphrase& other) const {
    if (size() != other.size()) return false;
    // CRYPTO_memcmp's running time does not depend on where the bytes differ; an ordinary
    // comparison could stop at the first mismatch.
    return size() == 0 || CRYPTO_memcmp(value_.data(), other.value_.data(), size()) == 0;
}

FmtArg Passphrase::to_fmtarg() const {
    // None of the callbacks captures the passphrase, so no format can bring it out.
    return FmtArg::make_custom([](std::string_view) { return std::string(HIDDEN); },
                               [] { return std::string(HIDDEN); }, [] { return std::string(HIDDEN); });
}

std::optional<Passphrase> Passphrase::env_passphrase(bool other) {
    // Tests presence, not content: an empty VESK_PASSPHRASE is returned and ends the search. A
    // failing command throws, so the descriptor is not tried after it.
    if (auto p = passphrase_variable(var("VESK_PASSPHRASE", other))) return p;
    if (auto p = env_passcommand(other)) return p;
    return fd_passphrase(other);
}

std::optional<Passphrase> Passphrase::env_passcommand(bool other) {
    const char* cmd = env(var("VESK_PASSCOMMAND", other).c_str());
    if (!cmd) return std::nullopt;
    std::vector<std::string> argv;
    try {
        argv = shell_split(cmd);
    } catch (const ShellSplitError& e) {
        throw PasscommandFailure(std::string(e.what()));
    }
    if (argv.empty()) throw PasscommandFailure("an empty command line is not permitted");

    ChildOptions opts;
    opts.stdout_stream = ChildStdio::pipe();
    // The system program's environment: no passphrase variable reaches it.
    opts.env = prepare_subprocess_env(true);
    ChildProcess child;
    try {
        child = ChildProcess::spawn(argv, opts);
    } catch (const OSError& e) {
        throw PasscommandFailure(std::string(e.what()));
    }
    WipedString out;
    int err = 0;
    // Read to the end before waiting: a child whose output fills the pipe blocks until someone
    // reads, and waiting first would then hang both.
    bool ok = read_to_end(child.stdout_fd(), out, &err);
    child.close_stdout();
    if (!ok) {
        // The child may still be writing; it is not ours to wait for.
        child.kill();
        child.wait_uninterruptible();
        if (err == EFBIG)
            throw PasscommandFailure("Command " + quoted_list(argv) + " printed more than " +
                                     std::to_string(MAX_PASSPHRASE_INPUT) + " bytes");
        throw PasscommandFailure(std::string(OSError(err).what()));
    }
    int rc = child.wait();
    // A negative status carries the signal number, so -9 is reported as "died with signal 9".
    if (rc < 0)
        throw PasscommandFailure("Command " + quoted_list(argv) + " died with signal " + std::to_string(-rc));
    if (rc != 0)
        throw PasscommandFailure("Command " + quoted_list(argv) + " returned non-zero exit status " +
                                 std::to_string(rc));
    // Strips line feeds alone: "secret \n\n" becomes "secret " with its blank, which counts as
    // part of the passphrase.
    strip_trailing_line_feeds(out.s);
    return Passphrase(out.s);
}

std::optional<Passphrase> Passphrase::fd_passphrase(bool other) {
    std::string name = var("VESK_PASSPHRASE_FD", other);
    const char* v = env(name.c_str());
    if (!v) return std::nullopt;
    std::string_view text(v);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    // from_chars accepts no leading plus sign, so it is removed here; " +5\n" is trimmed to "+5"
    // and then read as 5.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int fd = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    // Text such as "5x", or a number too large for int, counts as if the variable were not set. A
    // well-formed number that is no open descriptor, "-1" included, throws below.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;

    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        throw NoPassphraseFailure(name + " names descriptor " + std::to_string(fd) + ", which is not open");
    WipedString out;
    int err = 0;
    // The error is kept in err because the close that follows, done on failure as well, may change
    // errno.
    bool ok = read_to_end(fd, out, &err);
    ::close(fd);  // the descriptor is consumed
    if (!ok) {
        if (err == EFBIG)
            throw NoPassphraseFailure(name + ": more than " + std::to_string(MAX_PASSPHRASE_INPUT) +
                                      " bytes to read from descriptor " + std::to_string(fd));
        throw NoPassphraseFailure(name + ": reading descriptor " + std::to_string(fd) + " failed: " +
                                  OSError(err).what());
    }
    strip_trailing_line_feeds(out.s);
    return Passphrase(out.s);
}

std::optional<Passphrase> Passphrase::env_new_passphrase() {
    return passphrase_variable("VESK_NEW_PASSPHRASE");
}

Passphrase Passphrase::getpass(std::string_view prompt) {
    std::optional<Passphrase> line;
    if (auto tty = prompt_on_tty(prompt))
        line = std::move(*tty);
    else
        line = prompt_on_stdin(prompt);
    if (line) return std::move(*line);
    // Ends the line the prompt was left on.
    if (!prompt.empty()) write_prompt(1, "\n");
    // Asks through env_or_taken because a passphrase variable has already left the environment,
    // and a plain getenv would report it as not set.
    auto is_set = [](const char* name) {
        std::optional<Passphrase> holder;
        return env_or_taken(name, holder) ? "set" : "not set";
    };
    std::string msg = format("{} is {}.", {FmtArg("VESK_PASSPHRASE"), FmtArg(is_set("VESK_PASSPHRASE"))}) + " " +
                      format("{} is {}.", {FmtArg("VESK_PASSCOMMAND"), FmtArg(is_set("VESK_PASSCOMMAND"))}) + " " +
                      "Interactive password query failed.";
    throw NoPassphraseFailure(msg);
}

void Passphrase::verification(const Passphrase& passphrase) {
    YesOptions o;
    o.msg = "Do you want your passphrase to be displayed for verification? [yN]: ";
    o.retry_msg = o.msg;
    o.invalid_msg = "Invalid answer, try again.";
    o.retry = true;
    o.default_value = false;
    o.env_var_override = "VESK_DISPLAY_PASSPHRASE";
    // Declining returns before any readable copy of the passphrase is built.
    if (!yes(o)) return;
    static const char* digits = "0123456789abcdef";
    WipedString hex;
    // Unsigned, because a negative char would give a negative index into digits. The byte 0xC3
    // gives 12 and 3, hence "c3".
    for (unsigned char c : passphrase.view()) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    WipedString text;
    // Appends through push_back so that growth wipes the old buffer; joining with + would leave
    // unwiped temporaries holding the passphrase.
    auto add = [&](std::string_view s) {
        for (char c : s) text.push_back(c);
    };
    add("Your passphrase (between double-quotes): \"");
    add(passphrase.view());
    add("\"\n");
    add("Make sure the passphrase displayed above is exactly what you wanted.\n");
    add("Your passphrase (UTF-8 encoding in hex): ");
    add(hex.s);
    add("\n");
    add("It is recommended to keep the UTF-8 encoding in hex together with the passphrase in a safe place.\n");
    add("In case you should ever run into passphrase issues, it could sometimes help debug them.\n");
    add("\n");
    write_prompt_stderr(text.s);
}

void Passphrase::display_debug_info(const Passphrase& /*passphrase*/) {
    const char* debug = env("VESK_DEBUG_PASSPHRASE");
    if (!debug || std::string_view(debug) != "YES") return;
    std::string out = "Incorrect passphrase!\nRelevant Environment Variables:\n";
    struct Var {
        const char* name;
        bool secret;
    };
    // The secret flag decides whether the value is replaced by asterisks. Commands and descriptor
    // numbers are shown in full, and for each variable it is visible whether it is set.
    static const Var vars[] = {{"VESK_PASSPHRASE", true},        {"VESK_PASSCOMMAND", false},
                               {"VESK_PASSPHRASE_FD", false},    {"VESK_OTHER_PASSPHRASE", true},
                               {"VESK_OTHER_PASSCOMMAND", false}, {"VESK_OTHER_PASSPHRASE_FD", false}};
    for (const auto& v : vars) {
        // Lives for the whole loop pass because value may point into it.
        std::optional<Passphrase> holder;
        const char* value = env_or_taken(v.name, holder);
        if (!value)
            out += "# " + std::string(v.name) + " is not set\n";
        else
            out += std::string(v.name) + " = \"" + (v.secret ? std::string("***hidden***") : std::string(value)) +
                   "\"\n";
    }
    write_prompt_stderr(out);
}

Passphrase Passphrase::new_(bool allow_empty) {
    if (auto p = env_new_passphrase()) return std::move(*p);
    if (auto p = env_passphrase()) return std::move(*p);
    // A mismatch and a refused blank each use up one attempt. End of input does not: getpass
    // throws and leaves the loop at once.
    for (int attempt = 0; attempt < 10; ++attempt) {
        Passphrase first = getpass("Enter new passphrase: ");
        Passphrase second = getpass("Enter same passphrase again: ");
        if (first == second) {
            // Checked after the two entries agree, and only for what was typed: an empty
            // passphrase from the environment is returned above whatever allow_empty says.
            if (!allow_empty && first.empty()) {
                write_prompt_stderr("Passphrase must not be blank\n");
                continue;
            }
            verification(first);
            passphrase_logger.info("Remember your passphrase. Your data will be inaccessible without it.");
            return first;
        }
        write_prompt_stderr("Passphrases do not match\n");
    }
    throw PasswordRetriesExceeded();
}

}  // namespace vesk

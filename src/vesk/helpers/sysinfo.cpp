/*
 * Builds the text block that describes the running process and its host for an error report, with
 * secrets in command lines hidden. The binding's name, its version and the resolver are
 * process-wide state behind one mutex. sysinfo() runs the resolver first, which may record a
 * binding through set_loaded_fuse_binding(), and reads the name afterwards. A failing uname or
 * getcwd leaves a placeholder in its line instead of ending the report.
 */
#include "vesk/helpers/sysinfo.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <msgpack/version.hpp>

#include "vesk/constants.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/version.h"

namespace vesk {

namespace {

std::mutex g_fuse_mu;
std::optional<std::string> g_fuse_name;
std::string g_fuse_version;
void (*g_fuse_resolver)() = nullptr;

}  // namespace

// Copies blanks and quotes as they are and passes each run of characters between them to
// redact_location(), so spacing and quoting survive. In --repo=URL the part up to the first equals
// sign is copied and the rest is passed on; a word without leading dashes goes whole, even with an
// equals sign in it.
std::string redact_url_secrets(std::string_view text) {
    auto is_end = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"'; };
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (is_end(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        size_t end = i;
        while (end < text.size() && !is_end(text[end])) ++end;
        std::string_view word = text.substr(i, end - i);
        // an option's value ("--repo=s3:...") is a location text of its own
        size_t eq = word.rfind("--", 0) == 0 ? word.find('=') : std::string_view::npos;
        if (eq != std::string_view::npos) {
            out.append(word.substr(0, eq + 1));
            out += redact_location(word.substr(eq + 1));
        } else {
            out += redact_location(word);
        }
        i = end;
    }
    return out;
}

void set_loaded_fuse_binding(std::optional<std::string> name, std::string version) {
    std::lock_guard<std::mutex> g(g_fuse_mu);
    g_fuse_name = std::move(name);
    g_fuse_version = std::move(version);
}

void set_fuse_binding_resolver(void (*resolve)()) {
    std::lock_guard<std::mutex> g(g_fuse_mu);
    g_fuse_resolver = resolve;
}

std::vector<std::string> own_command_line() {
    std::vector<std::string> args;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    std::string all;
    char buf[4096];
    while (true) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        // An interrupted read is repeated. Another error ends the loop like the end of the file,
        // and the arguments read so far are still returned.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        all.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    size_t start = 0;
    // The kernel ends an argument with a NUL, so an empty argument shows as two NULs in a row and
    // is kept: a, NUL, NUL, b, NUL gives "a", "" and "b". A last piece without a NUL runs to the
    // end.
    while (start < all.size()) {
        auto nul = all.find('\0', start);
        if (nul == std::string::npos) nul = all.size();
        args.push_back(all.substr(start, nul - start));
        start = nul + 1;
    }
    return args;
}

std::string sysinfo() {
    const char* show = std::getenv("VESK_SHOW_SYSINFO");
    if (show && ascii_lower(show) == "no") return "";
    std::vector<std::string> lines;
    struct utsname u {};
    if (uname(&u) == 0) {
        lines.push_back(percent_format("Platform: %s %s %s %s %s",
                                       {u.sysname, u.nodename, u.release, u.version, u.machine}));
    } else {
        lines.push_back("Platform: unknown");
    }
#ifdef __linux__
    lines.push_back("Linux: Unknown Linux  ");
#endif
    std::string fuse;
    void (*resolve)() = nullptr;
    {
        // The pointer is copied and the lock released before the call. The mutex is not recursive,
        // so a resolver that calls set_loaded_fuse_binding() would deadlock if the lock were still
        // held.
        std::lock_guard<std::mutex> g(g_fuse_mu);
        resolve = g_fuse_resolver;
    }
    if (resolve) {
        try {
            resolve();
        } catch (...) {
            // A report is made on the way out of a failure: it shows what is known.
        }
    }
    {
        // Name and version are read under one lock, so the pair comes from the same call of the
        // setter.
        std::lock_guard<std::mutex> g(g_fuse_mu);
        fuse = g_fuse_name ? *g_fuse_name + " " + g_fuse_version : "None";
    }
    const char* impl = std::getenv("VESK_FUSE_IMPL");
    std::string impl_text = impl ? impl : "highlevel,lowlevel-async,lowlevel";
    lines.push_back(percent_format("Vesk: %s  C++: GCC %s (glibc %s) msgpack: %s fuse: %s [%s]",
                                   {std::string(VERSION), __VERSION__, gnu_get_libc_version(), MSGPACK_VERSION,
                                    fuse, impl_text}));
    char cwd[4096];
    std::string cwd_text = getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string("(unknown)");
    lines.push_back(percent_format("PID: %d  CWD: %s", {static_cast<long long>(getpid()), cwd_text}));
    std::vector<std::string> args = own_command_line();
    // Redaction comes before repr_list(), so that redact_location() sees the argument as it was
    // given, not its quoted form.
    for (auto& a : args) a = redact_url_secrets(a);
    lines.push_back("argv: " + repr_list(args));
    const char* ssh = std::getenv("SSH_ORIGINAL_COMMAND");
    lines.push_back(std::string("SSH_ORIGINAL_COMMAND: ") +
                    (ssh ? repr_text(redact_url_secrets(ssh)) : std::string("None")));
    lines.push_back("");
    std::string out;
    for (auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

}  // namespace vesk

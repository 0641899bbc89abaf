/*
 * Turns a URL's host, user and port into the argument list for an ssh process. resolve_ssh_host
 * reads the system file and the user's file separately through read_config_file, which hands the
 * text to parse_ssh_config and its recursive worker parse_into. It then merges both results with
 * the URL's values, checks them, and only afterwards expands identity paths, because their tokens
 * use the final host, user and port. ssh_command takes the finished SshHost and checks the names
 * again, since a caller may have filled the struct itself.
 */
#include "veskstore/backends/sshconfig.h"

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "veskstore/backend.h"

namespace vesk::store::sftp {

namespace {

// A configuration file bigger than this is not a configuration file.
constexpr size_t MAX_CONFIG_SIZE = 1 << 20;
// Bounds the recursion of parse_into, so a file that includes itself stops: an Include met at
// depth 16 is skipped without an error.
constexpr int MAX_INCLUDE_DEPTH = 16;

char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_char(a[i]) != lower_char(b[i])) return false;
    return true;
}

// Glob matching of "*" and "?", case-insensitive (host names).
bool glob_match(std::string_view pat, std::string_view s) {
    // star is the position of the last "*" seen and mark the place in s up to which that "*" has
    // swallowed text. On a mismatch the "*" takes one character more and matching resumes behind
    // it. With "*.org" and "a.b.org", the "." after "a" matches, "b" against "o" fails, and the
    // retries move on until ".org" fits at the end.
    size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
    while (i < s.size()) {
        if (p < pat.size() && (pat[p] == '?' || lower_char(pat[p]) == lower_char(s[i]))) {
            ++p;
            ++i;
        } else if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = i;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            i = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    // The host is used up here, so what remains of the pattern may only be "*", which matches
    // nothing at all; any other leftover means no match.
    return p == pat.size();
}

// A Host line applies when one pattern matches and no negated one does.
bool host_matches(const std::vector<std::string>& patterns, std::string_view host) {
    bool hit = false;
    for (const auto& pat : patterns) {
        // A negated match ends the search whatever came before, so "*.org !x.org" and "!x.org
        // *.org" both exclude x.org. A negated pattern that does not match sets nothing, so a line
        // holding only negated patterns does not apply to any host.
        if (!pat.empty() && pat[0] == '!') {
            if (glob_match(std::string_view(pat).substr(1), host)) return false;
        } else if (glob_match(pat, host)) {
            hit = true;
        }
    }
    return hit;
}

// The words of a line after its keyword, with "double quotes" grouping.
std::vector<std::string> split_args(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size()) break;
        std::string word;
        if (s[i] == '"') {
            size_t end = s.find('"', i + 1);
            // A missing closing quote makes the word run to the end of the line. The index may
            // then step one past the end, which the loop condition tolerates. An empty pair of
            // quotes gives an empty word, so callers can meet empty arguments.
            if (end == std::string_view::npos) end = s.size();
            word = std::string(s.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            size_t end = s.find_first_of(" \t", i);
            if (end == std::string_view::npos) end = s.size();
            word = std::string(s.substr(i, end - i));
            i = end;
        }
        out.push_back(std::move(word));
    }
    return out;
}

// Walks the text line by line and fills v. The flag active says whether the current block applies
// to the host; it is a reference, so a Host line changes it for the lines that follow, while an
// included file gets a copy. include_dir stays the same at every depth, so relative names in
// nested files start from the same directory.
void parse_into(std::string_view text, std::string_view host, const std::string& include_dir, int depth,
                bool& active, SshConfigValues& v) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        // For a last line without a newline, nl is the text size, so pos lands one past it and the
        // loop ends.
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string_view::npos || line[b] == '#') continue;
        line.remove_prefix(b);
        size_t kend = line.find_first_of(" \t=");
        std::string_view keyword = line.substr(0, kend);
        std::string_view rest = kend == std::string_view::npos ? std::string_view() : line.substr(kend);
        auto trim = [](std::string_view& t) {
            size_t i = t.find_first_not_of(" \t");
            t = i == std::string_view::npos ? std::string_view() : t.substr(i);
        };
        trim(rest);
        // The keyword may be followed by blanks, one "=", or both. For "Port = 22" the rest is " =
        // 22", then "= 22" after the first trim, " 22" without the sign and "22" after the second
        // trim.
        if (!rest.empty() && rest[0] == '=') rest.remove_prefix(1);
        trim(rest);
        std::vector<std::string> args = split_args(rest);

        if (iequals(keyword, "Host")) {
            active = host_matches(args, host);
        } else if (iequals(keyword, "Match")) {
            // Any other Match line switches the block off, so its settings are skipped rather than
            // applied without their condition being tested.
            active = args.size() == 1 && iequals(args[0], "all");
        } else if (!active || args.empty()) {
            // Host and Match must be tested before this line, as they are what can turn active on
            // again. Include comes after it, so files named in a block for another host are not
            // even opened.
            continue;
        } else if (iequals(keyword, "HostName")) {
            // Keeps the first value, so a specific block must stand before a general one in the
            // file to take effect.
            if (!v.hostname) v.hostname = args[0];
        } else if (iequals(keyword, "User")) {
            if (!v.user) v.user = args[0];
        } else if (iequals(keyword, "Port")) {
            if (!v.port) v.port = args[0];
        } else if (iequals(keyword, "IdentityFile")) {
            if (v.identity_files.size() < 100) v.identity_files.push_back(args[0]);
        } else if (iequals(keyword, "Include") && depth < MAX_INCLUDE_DEPTH) {
            for (const auto& arg : args) {
                std::string pattern = arg;
                if (pattern.starts_with("~/")) pattern = ssh_home_dir() + pattern.substr(1);
                else if (!pattern.starts_with('/')) pattern = include_dir + "/" + pattern;
                glob_t g{};
                // glob sorts the paths it finds, which fixes the order in which included files
                // compete for the first value. A pattern without matches returns non-zero and is
                // passed over; globfree runs in either case, on a structure that starts zeroed.
                if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
                    for (size_t i = 0; i < g.gl_pathc; ++i) {
                        std::string content;
                        try {
                            content = read_whole_file(g.gl_pathv[i], MAX_CONFIG_SIZE);
                        } catch (const OSError&) {
                            // An included file that cannot be read is skipped, unlike a top-level
                            // file, where read_config_file forgives only a missing path.
                            continue;
                        }
                        // An included file starts within the block of its
                        // Include line and may open blocks of its own.
                        bool inner_active = active;
                        parse_into(content, host, include_dir, depth + 1, inner_active, v);
                    }
                }
                globfree(&g);
            }
        }
    }
}

SshConfigValues read_config_file(const std::string& path, std::string_view host, const std::string& include_dir) {
    std::string content;
    try {
        content = read_whole_file(path, MAX_CONFIG_SIZE);
    } catch (const OSError& e) {
        // An absent file is normal and counts as an empty one. Other failures, such as denied
        // permission, are raised, so that settings the user wrote are not silently dropped.
        if (e.errno_() == ENOENT || e.errno_() == ENOTDIR) return {};
        throw BackendError(std::string("sftp: cannot read ssh configuration: ") + e.what());
    }
    return parse_ssh_config(content, host, include_dir);
}

// Values that ssh could take as an option, or that would change meaning on
// its command line or in its configuration language.
void check_word(std::string_view what, const std::string& value) {
    bool bad = value.empty() || value[0] == '-';
    for (char c : value)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) bad = true;
    if (bad) throw BackendError("sftp: refusing " + std::string(what) + " '" + value + "': it is empty, begins with '-' "
                                "or holds blanks or control characters");
}

std::string local_user() {
    if (struct passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
    const char* u = std::getenv("USER");
    return u ? u : "";
}

// "~" and the % tokens ssh knows for identity files, expanded with our home.
std::string expand_path(const std::string& path, const SshHost& h, const std::string& home) {
    std::string p = path;
    if (p == "~") p = home;
    else if (p.starts_with("~/")) p = home + p.substr(1);
    // Works in one pass, so substituted text is not scanned again: "%%h" becomes "%h" and not the
    // host name. For host web and port 2222, "key_%h_%p" becomes "key_web_2222". A lone "%" at the
    // end and unknown tokens stay as written.
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '%' || i + 1 >= p.size()) {
            out += p[i];
            continue;
        }
        char t = p[++i];
        switch (t) {
            case '%': out += '%'; break;
            case 'd': out += home; break;
            case 'h': out += h.hostname; break;
            case 'p': out += std::to_string(h.port); break;
            case 'r': out += h.user.value_or(local_user()); break;
            case 'u': out += local_user(); break;
            default: out += '%'; out += t; break;
        }
    }
    return out;
}

// A path as ssh reads it from a -i or -o value: "%" doubled, since ssh
// expands tokens in both; blanks make -o values split, so those are quoted.
std::string ssh_path(const std::string& path) {
    // A double quote is refused because quoted() wraps values in such quotes without escaping, and
    // one inside would end the value early.
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7f)
            throw BackendError("sftp: refusing path for ssh: " + path);
    // ssh also expands environment variables written as "${NAME}" in these paths, and doubling "%"
    // does not stop that, so such paths are refused.
    if (path.find("${") != std::string::npos) throw BackendError("sftp: refusing path for ssh: " + path);
    std::string out;
    for (char c : path) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// Meant for -o values, which ssh parses like configuration lines. A -i path is an argument of its
// own and goes without quotes, which would otherwise become part of the file name.
std::string quoted(const std::string& v) { return v.find_first_of(" \t") == std::string::npos ? v : '"' + v + '"'; }

}  // namespace

SshConfigValues parse_ssh_config(std::string_view text, std::string_view host, const std::string& include_dir) {
    SshConfigValues v;
    bool active = true;  // lines before the first Host apply to every host
    parse_into(text, host, include_dir, 0, active, v);
    return v;
}

std::string ssh_home_dir() {
    const char* h = std::getenv("HOME");
    if (h && *h) return h;
    if (struct passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
    return "/";
}

SshHost resolve_ssh_host(const std::string& url_host, const std::optional<std::string>& url_user, int url_port,
                         const SshConfigFiles& files) {
    check_word("host name", url_host);
    if (url_user) check_word("user", *url_user);
    const std::string home = ssh_home_dir();
    const std::string user_file = files.user.value_or(home + "/.ssh/config");
    SshConfigValues sys = read_config_file(files.system, url_host, "/etc/ssh");
    SshConfigValues usr = read_config_file(user_file, url_host, home + "/.ssh");

    SshHost h;
    h.hostname = url_host;
    std::optional<std::string> port;
    auto merge = [&](const SshConfigValues& v) {
        if (v.hostname) h.hostname = *v.hostname;
        if (v.user) h.user = v.user;
        if (v.port) port = v.port;
    };
    // The later merge overwrites what the earlier one set, so the user's file has to come second.
    merge(sys);
    merge(usr);
    // HostName may name the alias itself ("%h").
    if (h.hostname.find("%h") != std::string::npos) {
        std::string out;
        for (size_t i = 0; i < h.hostname.size(); ++i) {
            if (h.hostname.compare(i, 2, "%h") == 0) {
                out += url_host;
                ++i;
            } else {
                out += h.hostname[i];
            }
        }
        h.hostname = out;
    }
    if (url_user) h.user = url_user;
    // The name may now come from a configuration file or from the "%h" replacement, so the check
    // made on the URL's host does not cover it.
    check_word("host name", h.hostname);
    if (h.user) check_word("user", *h.user);
    if (url_port != 0) {
        h.port = url_port;
    } else if (port) {
        char* end = nullptr;
        errno = 0;
        long p = std::strtol(port->c_str(), &end, 10);
        // strtol alone does not reject enough: "22x" stops at the "x", an empty value leaves end
        // on the terminator just as a good number does, and a huge one only sets errno, which is
        // why errno is cleared first.
        if (port->empty() || *end != '\0' || errno != 0 || p < 1 || p > 65535)
            throw BackendError("sftp: invalid port in ssh configuration: " + *port);
        h.port = static_cast<int>(p);
    }
    if (h.port < 1 || h.port > 65535) throw BackendError("sftp: invalid port: " + std::to_string(h.port));

    // The user's files go first, because the order of this list becomes the order of the -i
    // options.
    for (const auto* v : {&usr, &sys})
        for (const auto& f : v->identity_files) h.identity_files.push_back(expand_path(f, h, home));
    if (h.identity_files.empty()) {
        // What ssh would offer by default, but from our home.
        for (const char* n : {"id_rsa", "id_ecdsa", "id_ecdsa_sk", "id_ed25519", "id_ed25519_sk", "id_dsa"}) {
            std::string f = home + "/.ssh/" + n;
            if (::access(f.c_str(), R_OK) == 0) h.identity_files.push_back(f);
        }
    }
    h.known_hosts = {home + "/.ssh/known_hosts", "/etc/ssh/ssh_known_hosts"};
    return h;
}

std::vector<std::string> ssh_command(const SshHost& host, const std::string& ssh) {
    check_word("host name", host.hostname);
    std::vector<std::string> argv = {
        ssh,
        "-F", "/dev/null",  // what the files say was read above
        "-T", "-x", "-a", "-e", "none",
        "-o", "BatchMode=yes",
        "-o", "StrictHostKeyChecking=yes",
        "-o", "UpdateHostKeys=no",
        "-o", "AddKeysToAgent=no",
        "-o", "CheckHostIP=no",
        "-o", "ClearAllForwardings=yes",
        "-o", "PermitLocalCommand=no",
        "-o", "ControlMaster=no",
        "-o", "ControlPath=none",
        "-o", "ConnectTimeout=30",
        "-o", "ServerAliveInterval=" + std::to_string(SERVER_ALIVE_INTERVAL),
        "-o", "ServerAliveCountMax=" + std::to_string(SERVER_ALIVE_COUNT_MAX),
        "-o", "UserKnownHostsFile=" + (host.known_hosts.empty() ? std::string("none") : quoted(ssh_path(host.known_hosts[0]))),
        "-o", "GlobalKnownHostsFile=" + (host.known_hosts.size() < 2 ? std::string("none") : quoted(ssh_path(host.known_hosts[1]))),
        "-p", std::to_string(host.port),
    };
    if (host.user) {
        check_word("user", *host.user);
        argv.insert(argv.end(), {"-l", *host.user});
    }
    if (host.identity_files.empty()) {
        // Otherwise ssh adds its default files from the passwd entry's home.
        argv.insert(argv.end(), {"-o", "IdentityFile=none"});
    }
    for (const auto& f : host.identity_files) argv.insert(argv.end(), {"-i", ssh_path(f)});
    // "--" ends the options, so the host name cannot be taken for one. With -s, the word after the
    // host names a subsystem instead of a remote command.
    argv.insert(argv.end(), {"-s", "--", host.hostname, "sftp"});
    return argv;
}

}  // namespace vesk::store::sftp

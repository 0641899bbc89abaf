// The SSH client settings of one host, as the SFTP back end hands them to the
// system's ssh program: read from the OpenSSH client configuration files by
// us, so that "~" is the user's $HOME (tests and some services run with their
// own HOME, while ssh itself would take the passwd entry's), and passed on
// explicitly, with ssh told to read no configuration of its own.
//
// What is taken from the files: HostName, User, Port and IdentityFile of the
// Host blocks that match the host (patterns with "*", "?" and "!"), and
// Include. In one file the first value of a keyword wins and identity files
// add up; "~/.ssh/config" replaces what "/etc/ssh/ssh_config" gave; the URL's
// user and port replace both. Match blocks are not evaluated (only
// "Match all" applies); every other keyword is ignored, so a ProxyCommand or
// LocalCommand in the files never runs.
//
// A host name or user that could be read by ssh as an option (a leading
// "-") or that holds blanks or control characters is refused with
// BackendError naming it, before anything is started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::store::sftp {

// What one configuration file says about a host (nothing where it is silent).
struct SshConfigValues {
    std::optional<std::string> hostname, user, port;
    std::vector<std::string> identity_files;  // as written (before ~ expansion)
};

// Reads one configuration file's text for `host`. Include lines read the
// files they name (relative ones below `include_dir`), at most 16 deep.
SshConfigValues parse_ssh_config(std::string_view text, std::string_view host, const std::string& include_dir);

// The settings ssh is started with.
struct SshHost {
    std::string hostname;             // where to connect
    std::optional<std::string> user;  // absent: ssh's default (the local user)
    int port = 22;
    std::vector<std::string> identity_files;  // "~" and "%" tokens expanded
    std::vector<std::string> known_hosts;     // user's file, then the system's
};

struct SshConfigFiles {
    std::string system = "/etc/ssh/ssh_config";
    std::optional<std::string> user;  // absent: $HOME/.ssh/config
};

// The user's home for "~": $HOME when set and not empty, else the passwd
// entry's.
std::string ssh_home_dir();

// Assembles the settings for a URL's host, user (absent when the URL has
// none) and port (0 when it has none). Missing files give nothing. Throws
// BackendError for a refused host name or user and for an invalid port.
SshHost resolve_ssh_host(const std::string& url_host, const std::optional<std::string>& url_user, int url_port,
                         const SshConfigFiles& files = {});

// ssh's keep-alive on the connections we start: a server host that stops
// answering (a dead network path, a stopped sshd) ends ssh after
// SERVER_ALIVE_COUNT_MAX asks SERVER_ALIVE_INTERVAL seconds apart, that is
// after SERVER_ALIVE_WINDOW seconds.
inline constexpr int SERVER_ALIVE_INTERVAL = 15;
inline constexpr int SERVER_ALIVE_COUNT_MAX = 4;
inline constexpr double SERVER_ALIVE_WINDOW = SERVER_ALIVE_INTERVAL * SERVER_ALIVE_COUNT_MAX;

// The ssh command line for the "sftp" subsystem: batch mode, strict host-key
// checking against the known-hosts files only, nothing forwarded, added or
// updated, no configuration file, the keep-alive above, the host after "--".
// `ssh` is the program (a test may name another).
std::vector<std::string> ssh_command(const SshHost& host, const std::string& ssh = "ssh");

}  // namespace vesk::store::sftp

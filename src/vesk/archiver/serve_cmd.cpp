/*
 * Runs the repository server in this process until it ends or fails. do_serve combines two sources
 * of settings, the common options for the socket and ServeOptions for path restrictions and
 * permissions, into one ServerOptions, and hands that to a RepositoryServer. An Error that ends
 * the server is also written to stderr before it is passed on to the caller.
 */
#include "vesk/archiver/commands.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "vesk/archiver/common_options.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/userdirs.h"
#include "vesk/repository_server.h"

namespace vesk::archiver {

void build_parser_serve(ArgumentParser& p) {
    p.description = "start repository server process";
    p.epilog = R"(This command starts a repository server process.

vesk serve can currently support:

- Getting automatically started via ssh when the vesk client uses a ssh://...
  remote repository. In this mode, `vesk serve` will live until that ssh connection
  gets terminated.

- Getting started by some other means (not by the vesk client) as a long-running socket
  server to be used for vesk clients using a socket://... repository (see the `--socket`
  option if you do not want to use the default path for the socket and pid file).

Please note that vesk serve does not support giving a specific repository via the
`--repo` option or `VESK_REPO` environment variable. It is always the vesk client which
specifies the repo to use when talking to vesk serve.

The --permissions option enforces repository permissions:

- `all`: All permissions are granted. (default, permissions system is not used)
- `no-delete`: Allow reading and writing, disallow deleting and overwriting data.
  New archives can be created, existing archives can not be deleted. New chunks can
  be added, existing chunks can not be deleted or overwritten.
- `write-only`: Allow writing, disallow reading data.
  New archives can be created, existing archives can not be read.
  New chunks can be added, existing chunks can not be read, deleted or overwritten.
- `read-only`: Allow reading, disallow writing or deleting data.
  Existing archives can be read, but no archives can be created or deleted.
)";
    // Each use of the option appends one path, so the value arrives as a list, which path_list
    // then interprets.
    p.add_argument("--restrict-to-path").dest("restrict_to_paths").metavar("PATH").append()
        .help("restrict repository access to PATH. Can be specified multiple times to allow the client access to "
              "several directories. Access to all sub-directories is granted implicitly; PATH doesn't need to "
              "point directly to a repository.");
    p.add_argument("--restrict-to-repository").dest("restrict_to_repositories").metavar("PATH").append()
        .help("restrict repository access. Only the repository located at PATH (no sub-directories are "
              "considered) is accessible. Can be specified multiple times to allow the client access to several "
              "repositories. Unlike --restrict-to-path sub-directories are not accessible; PATH needs to "
              "point directly at a repository location. PATH may be an empty directory or the last element of "
              "PATH may not exist, in which case the client may initialize a repository there.");
    p.add_argument("--permissions").dest("permissions").choices({"all", "no-delete", "write-only", "read-only"})
        .help("Set repository permission mode. Overrides VESK_REPO_PERMISSIONS environment variable.");
}

namespace {

// The result is either nullopt or a list with at least one path. An empty list is never passed on,
// so the server does not have to decide whether it means "no restriction" or "nothing allowed".
std::optional<std::vector<std::string>> path_list(const argparse::ArgValue& v) {
    // Not given is no restriction (the option's list starts out empty).
    if (!v.is_list() || v.as_list().empty()) return std::nullopt;
    return v.as_list();
}

// The options of serve, as the server takes them (the socket is a common option).
struct ServeOptions {
    ServerOptions server;
    static ServeOptions from(const Args& args) {
        ServeOptions o;
        o.server.restrict_to_paths = path_list(args.at("restrict_to_paths"));
        o.server.restrict_to_repositories = path_list(args.at("restrict_to_repositories"));
        // Left without a value when the option is absent, and not filled in with "all", so that
        // "not given" remains distinguishable from an explicit choice. The help text promises that
        // an explicit choice overrides the environment variable.
        o.server.permissions = args.get_opt_str("permissions");
        return o;
    }
};

}  // namespace

// Converts the options and discards them, so problems in reading them appear without a server
// being started.
void check_options_serve(const Args& args) { (void)ServeOptions::from(args); }

void do_serve(Archiver&, Args& args) {
    CommonArgs common = CommonArgs::from(args);
    ServerOptions o = ServeOptions::from(args).server;
    // The socket path is set just when socket use was requested; otherwise it keeps its initial
    // state. An explicit path wins over the default, although get_socket_filename() is called in
    // both cases, because the argument of value_or is evaluated before the choice is made.
    if (common.use_socket) o.socket_path = common.socket_path.value_or(get_socket_filename());
    // The options are moved into the server, so o must not be read after this line.
    RepositoryServer server(std::move(o));
    try {
        server.serve();
    } catch (const Error& e) {
        // In serve mode every log record goes to the client's queue; an error
        // that ends the server (nobody may be connected to read it) is also
        // told to whoever started us.
        try {
            // Written straight to the file descriptor, because a log record would end up in the
            // client's queue. If stderr is closed or broken, the resulting OSError is swallowed so
            // that it does not take the place of the error being reported.
            write_all(STDERR_FILENO, e.get_message() + "\n");
        } catch (const OSError&) {
        }
        // Rethrows the original server error with its type intact, even if the write above failed,
        // since that inner exception has already been handled by now.
        throw;
    }
}

}  // namespace vesk::archiver

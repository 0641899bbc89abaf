/*
 * Prints the client and server versions as one line on standard output. The server value starts as
 * a copy of the client's and is replaced only when the location is valid and reached through a
 * server, so the command also works without a repository.
 */
#include "vesk/archiver/commands.h"

#include <cstdio>

#include "vesk/archiver/archiver.h"
#include "vesk/archiver/common_options.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/remote_repository.h"
#include "vesk/repository_factory.h"
#include "vesk/version.h"

namespace vesk::archiver {

void build_parser_version(ArgumentParser& p) {
    p.description = "Display the vesk client version and vesk server version (only for remote repositories).";
    p.epilog = R"(This command displays the vesk client version / vesk server version.

If a local repo is given, the client code directly accesses the repository,
thus we show the client version also as the server version.

If a remote repo is given (e.g. ssh:), the remote vesk is queried and
its version is displayed as the server version.

Examples::

    # local repo
    $ vesk --repo /mnt/backup version
    2.0.0b20 / 2.0.0b20

    # remote repo (the server runs 2.0.0)
    $ vesk --repo ssh://vesk@server:22/mnt/backup version
    2.0.0b20 / 2.0.0

Due to the version tuple format used in vesk client/server negotiation, only
a simplified version is displayed.

There is also the ``--version`` option to display the vesk client version,
which can give more precise information.
)";
}

void do_version(Archiver&, Args& args) {
    CommonArgs common = CommonArgs::from(args);
    const Location& loc = common.location;
    // Parsed and formatted again so that both sides have the same simplified form. With a client
    // at 2.0.0b20 and a server at 2.0.0 the output is "2.0.0b20 / 2.0.0".
    std::string client = format_version(parse_version(VERSION));
    std::string server = client;
    if (loc.valid && repository_reach(loc) == RepositoryReach::Server) {
        // The server reports its own version; the repository must exist
        // (it is opened), but is not locked.
        RemoteRepository repo(loc, {.lock_wait = static_cast<double>(common.lock_wait), .lock = false},
                              remote_options(args));
        // The connection has to be entered before the version is read from it.
        repo.enter();
        server = format_version(repo.server_version());
        repo.close();
    }
    // Comes last, so a remote query that throws leaves no partial line on standard output.
    write_stdout(client + " / " + server + "\n");
}

}  // namespace vesk::archiver

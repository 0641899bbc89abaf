#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_break_lock(ArgumentParser& p) {
    p.description = "Breaks the repository lock (for example, if it was left by a dead Vesk process).";
    p.epilog = R"(This command breaks the repository and cache locks.
Please use carefully and only while no vesk process (on any machine) is
trying to access the Cache or the Repository.
)";
}

void do_break_lock(Archiver&, Args&) { not_implemented("break-lock"); }

void build_parser_with_lock(ArgumentParser& p) {
    p.description = "Runs a user-specified command with the repository lock held.";
    p.epilog = R"(This command runs a user-specified command while locking the repository. For example:

::

    $ VESK_REPO=/mnt/vesk vesk with-lock rsync -av /mnt/vesk /somewhere/else/vesk

It will first try to acquire the lock (make sure that no other operation is
running in the repo), then execute the given command as a subprocess and wait
for its termination, release the lock and return the user command's return
code as vesk's return code.

.. note::

    If you copy a repository with the lock held, the lock will be present in
    the copy. Thus, before using vesk on the copy from a different host,
    you need to use "vesk break-lock" on the copied repository, because
    vesk is cautious and does not automatically remove stale locks made by a different host.
)";
    p.add_argument("command").metavar("COMMAND").help("command to run");
    p.add_argument("args").metavar("ARGS").nargs(argparse::Nargs::remainder()).help("command arguments");
}

void do_with_lock(Archiver&, Args&) { not_implemented("with-lock"); }

}  // namespace vesk::archiver

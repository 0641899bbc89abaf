#include "vesk/archiver/repo_space_cmd.h"

#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

void build_parser_repo_space(ArgumentParser& p) {
    p.description = "Manages reserved space in the repository.";
    p.epilog = R"(This command manages reserved space in a repository.

Vesk can not work in disk-full conditions (can not lock a repo and thus can
not run prune/delete or compact operations to free disk space).

To avoid running into dead-end situations like that, you can put some objects
into a repository that take up some disk space. If you ever run into a
disk-full situation, you can free that space and then vesk will be able to
run normally, so you can free more disk space by using prune/delete/compact.
After that, don't forget to reserve space again, in case you run into that
situation again at a later time.

Examples::

    # Create a new repository:
    $ vesk repo-create ...
    # Reserve approx. 1GB of space for emergencies:
    $ vesk repo-space --reserve 1G

    # Check amount of reserved space in the repository:
    $ vesk repo-space

    # EMERGENCY! Free all reserved space to get things back to normal:
    $ vesk repo-space --free
    $ vesk prune ...
    $ vesk delete ...
    $ vesk compact -v  # only this actually frees space of deleted archives
    $ vesk repo-space --reserve 1G  # reserve space again for next time

Reserved space is always rounded up to use full reservation blocks of 64MiB.
)";
    p.add_argument("--reserve").dest("reserve_space").metavar("SPACE").type(argtypes::file_size()).default_value(0)
        .highlander().help("Amount of space to reserve (e.g. 100M, 1G). Default: 0.");
    p.add_argument("--free").dest("free_space").store_true()
        .help("Free all reserved space. Do not forget to reserve space again later.");
}

void do_repo_space(Archiver&, Args&) { not_implemented("repo-space"); }

}  // namespace vesk::archiver

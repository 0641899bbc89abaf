#include "vesk/archiver/delete_cmd.h"

#include "vesk/archiver/option_groups.h"
#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

void build_parser_delete(ArgumentParser& p) {
    p.description = "Deletes archives.";
    p.epilog = R"(This command soft-deletes archives from the repository.

Important:

- The archive directory entries are only marked as deleted, the repository
  disk space is not freed until you run ``vesk compact``.
- You can use ``vesk undelete`` to undelete archives, but only until
  you run ``vesk compact``.

When in doubt, use ``--dry-run --list`` to see what would be deleted.

You can delete multiple archives by specifying a match pattern,
using the ``--match-archives PATTERN`` option (for more info on these patterns,
see ``vesk help match-archives``).
)";
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not change repository");
    p.add_argument("--list").dest("output_list").store_true().help("output verbose list of archives");
    define_archive_filters_group(p);
    p.add_argument("name").metavar("NAME").nargs(argparse::Nargs::optional())
        .type(argtypes::archivename_validator()).help("specify the archive name");
}

void do_delete(Archiver&, Args&) { not_implemented("delete"); }

}  // namespace vesk::archiver

#include "vesk/archiver/undelete_cmd.h"

#include "vesk/archiver/option_groups.h"
#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

void build_parser_undelete(ArgumentParser& p) {
    p.description = "Undeletes archives.";
    p.epilog = R"(This command undeletes archives in the repository.

Important: Undeleting archives is only possible before compacting.
Once ``vesk compact`` has run, all disk space occupied only by the
soft-deleted archives will be freed and undelete is not possible anymore.

When in doubt, use ``--dry-run --list`` to see what would be undeleted.

You can undelete multiple archives by specifying a match pattern,
using the ``--match-archives PATTERN`` option (for more info on these patterns,
see ``vesk help match-archives``).
)";
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not change repository");
    p.add_argument("--list").dest("output_list").store_true().help("output verbose list of archives");
    define_archive_filters_group(p);
    p.add_argument("name").metavar("NAME").nargs(argparse::Nargs::optional())
        .type(argtypes::archivename_validator()).help("specify the archive name");
}

void do_undelete(Archiver&, Args&) { not_implemented("undelete"); }

}  // namespace vesk::archiver

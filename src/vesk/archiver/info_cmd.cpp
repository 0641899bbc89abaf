#include "vesk/archiver/info_cmd.h"

#include "vesk/archiver/option_groups.h"
#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

void build_parser_info(ArgumentParser& p) {
    p.description = "Show archive details such as disk space used";
    p.epilog = R"(This command displays detailed information about the specified archive.

Please note that the deduplicated sizes of the individual archives do not add
up to the deduplicated size of the repository ("all archives"), because the two
are meaning different things:

This archive / deduplicated size = amount of data stored ONLY for this archive
= unique chunks of this archive.
All archives / deduplicated size = amount of data stored in the repo
= all chunks in the repository.
)";
    p.add_argument("--json").dest("json").store_true().help("format output as JSON");
    define_archive_filters_group(p);
    p.add_argument("name").metavar("NAME").nargs(argparse::Nargs::optional())
        .type(argtypes::archivename_validator()).help("specify the archive name");
}

void do_info(Archiver&, Args&) { not_implemented("info"); }

}  // namespace vesk::archiver

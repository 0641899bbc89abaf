#include "vesk/archiver/tag_cmd.h"

#include "vesk/archiver/option_groups.h"
#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

void build_parser_tag(ArgumentParser& p) {
    p.description = "Manage tags.";
    p.epilog = R"(Manage archive tags.

Vesk archives can have a set of tags which can be used for matching archives.

You can set the tags to a specific set of tags or you can add or remove
tags from the current set of tags.

User defined tags must not start with ``@`` because such tags are reserved
for system tags:

- ``@PROT``: protects archives against archive deletion or pruning.

Note that ``--set`` replaces the whole tag set: to keep a special tag that is
already present, give it again with ``--set``.
)";
    p.add_argument("--set").dest("set_tags").metavar("TAG").type(argtypes::tag_validator()).append()
        .help("set tags (can be given multiple times)");
    p.add_argument("--add").dest("add_tags").metavar("TAG").type(argtypes::tag_validator()).append()
        .help("add tags (can be given multiple times)");
    p.add_argument("--remove").dest("remove_tags").metavar("TAG").type(argtypes::tag_validator()).append()
        .help("remove tags (can be given multiple times)");
    define_archive_filters_group(p);
    p.add_argument("name").metavar("NAME").nargs(argparse::Nargs::optional())
        .type(argtypes::archivename_validator()).help("specify the archive name");
}

void do_tag(Archiver&, Args&) { not_implemented("tag"); }

}  // namespace vesk::archiver

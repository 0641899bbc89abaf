#include "vesk/archiver/rename_cmd.h"

#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

void build_parser_rename(ArgumentParser& p) {
    p.description = "Rename an existing archive.";
    p.epilog = R"(This command renames an archive in the repository.

This results in a different archive ID.
)";
    p.add_argument("name").metavar("OLDNAME").type(argtypes::archivename_validator())
        .help("specify the archive name");
    p.add_argument("newname").metavar("NEWNAME").type(argtypes::archivename_validator())
        .help("specify the new archive name");
}

void do_rename(Archiver&, Args&) { not_implemented("rename"); }

}  // namespace vesk::archiver

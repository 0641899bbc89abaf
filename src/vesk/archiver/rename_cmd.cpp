#include "vesk/archiver/commands.h"

#include <stdexcept>
#include <string>

#include "vesk/archive.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/errors.h"
#include "vesk/manifest.h"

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

namespace {

// The options of rename (the old name is opened by the frame).
struct RenameOptions {
    std::string newname;
    static RenameOptions from(const Args& args) { return {args.get_str("newname")}; }
};

}  // namespace

void check_options_rename(const Args& args) { (void)RenameOptions::from(args); }

void do_rename(Archiver&, Args& args) {
    const RenameOptions o = RenameOptions::from(args);
    Wrapped w = wrapped(args);
    if (!w.archive || !w.manifest) throw ProgrammingError("rename: needs the archive and the manifest");
    // The renamed archive gets a new id; its old entry is soft-deleted, so
    // undelete can bring the old name back until the next compaction.
    w.archive->rename(o.newname);
    w.manifest->write();
}

}  // namespace vesk::archiver

/*
 * Marks the selected archives as deleted in the manifest's archive directory; their data stays
 * until a later compact. The selection comes from a name or from the archive filters, loses its
 * protected entries, and must then pass a check against wiping the repository by accident.
 * Deletion goes one archive at a time, and an archive that vanished in between costs a warning and
 * not the run. The manifest is written once, after the loop, and only if a deletion went through;
 * a dry run takes the same path without deleting or writing.
 */
#include "vesk/archiver/commands.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/constants.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/parseformat.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/manifest.h"
#include "veskstore/store.h"

namespace vesk::archiver {

namespace {

auto delete_cmd_logger = create_logger("vesk.archiver.delete_cmd");

// The options of delete.
struct DeleteOptions {
    bool dry_run = false;
    bool output_list = false;
    ArchiveFilterArgs filters;  // with NAME
    static DeleteOptions from(const Args& args) {
        return {args.get_bool("dry_run"), args.get_bool("output_list"), ArchiveFilterArgs::from(args)};
    }
};

}  // namespace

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

// Runs the same conversion as do_delete and drops the result, so options that cannot be read fail
// here as they would there.
void check_options_delete(const Args& args) { (void)DeleteOptions::from(args); }

void do_delete(Archiver& archiver, Args& args) {
    DeleteOptions o = DeleteOptions::from(args);
    Wrapped w = wrapped(args);
    if (!w.repository) throw ProgrammingError("delete: needs the repository");
    const bool dry_run = o.dry_run;
    const bool output_list = o.output_list;
    std::unique_ptr<Manifest> manifest = Manifest::load(*w.repository, {Manifest::Operation::DELETE});
    Archives& directory = manifest->archives();

    // A name selects exactly one archive, whatever the filters say.
    const std::optional<std::string> name = o.filters.name;
    std::vector<ArchiveInfo> archives;
    if (name)
        archives.push_back(directory.get_one({*name}));
    else
        archives = list_considering(directory, o.filters);
    // A protected archive is never deleted, however it was selected.
    std::erase_if(archives, [](const ArchiveInfo& a) { return a.is_protected(); });
    // An empty selection ends the command quietly, before the check below: a filter that finds
    // nothing, or a name whose archive is protected, gives no error.
    if (archives.empty()) return;

    // Only date filters (or none) left: too easy to wipe a repository by a
    // forgotten argument, so deleting everything must be asked for with -a.
    if (!name && !o.filters.has_patterns() && !o.filters.has_count())
        throw CommandError(
            "Aborting: if you really want to delete all archives, please use -a 'sh:*' or just delete the whole "
            "repository (might be much faster).");

    auto list_logger = create_logger("vesk.output.list");
    const size_t count = archives.size();
    // Counts real deletions only. It stays 0 in a dry run, and otherwise decides at the end
    // whether there is anything to write.
    size_t deleted = 0;
    for (size_t i = 0; i < count; ++i) {
        const ArchiveInfo& a = archives[i];
        if (!dry_run) {
            try {
                directory.delete_by_id(a.id);
            } catch (const store::ObjectNotFound&) {
                // Gone meanwhile (another client deleted it): nothing to do
                // for this one, but the run did not do what was asked.
                archiver.print_warning("Archive %s %s not found (%d/%d).",
                                       {FmtArg(a.name), FmtArg(bin_to_hex(a.id)), FmtArg(static_cast<int64_t>(i + 1)),
                                        FmtArg(static_cast<int64_t>(count))});
                // Skips the counter and the list line, so an archive that was not found is not
                // listed as deleted. The position still advances: if the second of three is gone,
                // the list shows 1/3, the warning 2/3 and the list 3/3.
                continue;
            }
            ++deleted;
        }
        if (output_list)
            list_logger.info(dry_run ? "Would delete: %s (%d/%d)" : "Deleted archive: %s (%d/%d)",
                             format_archive(a.name, a.ts, a.id), static_cast<int64_t>(i + 1),
                             static_cast<int64_t>(count));
    }
    if (dry_run) {
        delete_cmd_logger.info("Finished dry-run.");
    } else if (deleted > 0) {
        // Needs at least one deletion. If each selected archive had vanished, deleted is still 0,
        // the manifest is not written and the run ends with "Aborted."
        manifest->write();
        archiver.print_warning("Done. Run \"vesk compact\" to free space.", {}, std::nullopt);
    } else {
        archiver.print_warning("Aborted.", {}, std::nullopt);
    }
}

}  // namespace vesk::archiver

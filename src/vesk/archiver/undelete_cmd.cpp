/*
 * Restores soft-deleted archives by choosing them through the manifest's archive directory and
 * undeleting them one at a time by id. The parser fills the arguments, UndeleteOptions turns them
 * into typed values, and do_undelete picks either the one named archive or those the filters
 * select. The repository must already be open and stored in the arguments, while the manifest is
 * loaded here. It is written back once, after the loop, and only if at least one archive was
 * restored.
 */
#include "vesk/archiver/commands.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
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

auto undelete_cmd_logger = create_logger("vesk.archiver.undelete_cmd");

// The options of undelete.
struct UndeleteOptions {
    bool dry_run = false;
    bool output_list = false;
    ArchiveFilterArgs filters;  // with NAME
    static UndeleteOptions from(const Args& args) {
        return {args.get_bool("dry_run"), args.get_bool("output_list"), ArchiveFilterArgs::from(args)};
    }
};

}  // namespace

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
    // The dest names here and on the next option are the keys UndeleteOptions::from reads, so both
    // places must change together.
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not change repository");
    p.add_argument("--list").dest("output_list").store_true().help("output verbose list of archives");
    define_archive_filters_group(p);
    p.add_argument("name").metavar("NAME").nargs(argparse::Nargs::optional())
        .type(argtypes::archivename_validator()).help("specify the archive name");
}

// Runs the conversion only for the exceptions it may throw; do_undelete converts the arguments
// again for its own use.
void check_options_undelete(const Args& args) { (void)UndeleteOptions::from(args); }

void do_undelete(Archiver& archiver, Args& args) {
    UndeleteOptions o = UndeleteOptions::from(args);
    Wrapped w = wrapped(args);
    if (!w.repository) throw ProgrammingError("undelete: needs the repository");
    const bool dry_run = o.dry_run;
    const bool output_list = o.output_list;
    // Owned by this function: the directory reference below points into it and must not outlive
    // it.
    std::unique_ptr<Manifest> manifest = Manifest::load(*w.repository, {Manifest::Operation::DELETE});
    Archives& directory = manifest->archives();

    // Everything is chosen among the soft-deleted archives only.
    const std::optional<std::string> name = o.filters.name;
    std::vector<ArchiveInfo> archives;
    if (name) {
        archives.push_back(directory.get_one({*name}, "\\z", /*deleted=*/true));
    } else {
        // A copy, so that o.filters stays as the user gave it for the check further down.
        ArchiveFilterArgs among_deleted = o.filters;
        among_deleted.list.deleted = true;
        archives = list_considering(directory, among_deleted);
    }
    if (archives.empty()) return;

    // Without a name, pattern or count the selection would be everything, so it is refused, in a
    // dry run too. An empty selection has already returned quietly above.
    if (!name && !o.filters.has_patterns() && !o.filters.has_count())
        throw CommandError("Aborting: if you really want to undelete all archives, please use -a 'sh:*'.");

    auto list_logger = create_logger("vesk.output.list");
    const size_t count = archives.size();
    size_t undeleted = 0;
    for (size_t i = 0; i < count; ++i) {
        const ArchiveInfo& a = archives[i];
        if (!dry_run) {
            try {
                directory.undelete_by_id(a.id);
            } catch (const store::ObjectNotFound&) {
                // Compacted or undeleted by another client meanwhile.
                archiver.print_warning("Archive %s %s not found (%d/%d).",
                                       {FmtArg(a.name), FmtArg(bin_to_hex(a.id)), FmtArg(static_cast<int64_t>(i + 1)),
                                        FmtArg(static_cast<int64_t>(count))});
                // Skips the count and the list line, but the position still advances: if the
                // second of three is gone, the next one is shown as 3/3.
                continue;
            }
            ++undeleted;
        }
        if (output_list)
            list_logger.info(dry_run ? "Would undelete: %s (%d/%d)" : "Undeleted archive: %s (%d/%d)",
                             format_archive(a.name, a.ts, a.id), static_cast<int64_t>(i + 1),
                             static_cast<int64_t>(count));
    }
    // Tested first because a dry run leaves undeleted at 0 and would otherwise end as aborted.
    if (dry_run) {
        undelete_cmd_logger.info("Finished dry-run.");
    } else if (undeleted > 0) {
        manifest->write();
        archiver.print_warning("Done.", {}, std::nullopt);
    } else {
        // Reached when every chosen archive had vanished, so there is nothing to write.
        archiver.print_warning("Aborted.", {}, std::nullopt);
    }
}

}  // namespace vesk::archiver

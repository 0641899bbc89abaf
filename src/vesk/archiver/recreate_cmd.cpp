/*
 * Sets up the command line of recreate and runs it: the selected archives are rebuilt one after
 * another through a single ArchiveRecreater. The parser stores values under dest names,
 * RecreateCmdOptions::from reads them back into typed fields, and do_recreate copies these into
 * RecreateOptions, the form the recreater takes. The recreater gets its matcher through one
 * callback and reports file statuses to the Archiver through another. The manifest is written once
 * after the loop, unless this is a dry run.
 */
#include "vesk/archiver/commands.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "vesk/archive_recreate.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/constants.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/manifest.h"

namespace vesk::archiver {

namespace {

// Help text kept verbatim: the raw literal preserves line breaks and backquotes, and would end
// early at a closing parenthesis directly followed by a double quote.
constexpr const char* recreate_epilog = R"(Recreate the contents of existing archives.

recreate is a potentially dangerous function and might lead to data loss
(if used wrongly). BE VERY CAREFUL!

Important: Repository disk space is **not** freed until you run ``vesk compact``.

``--exclude``, ``--exclude-from``, ``--exclude-if-present``, ``--keep-exclude-tags``
and PATH have the exact same semantics as in "vesk create", but they only
check for files in the archives and not in the local file system. If PATHs
are specified, the resulting archives will only contain files from these
PATHs. Note that all paths in an archive are relative, therefore absolute
patterns/paths will *not* match.

``--chunker-params`` will re-chunk all files in the archive. Re-chunking can
need at least the whole deduplicated size of the archives again.

USE WITH CAUTION. Depending on the PATHs and patterns given, recreate can be
used to delete files from archives permanently. When in doubt, use
``--dry-run --verbose --list`` to see how patterns/PATHS are interpreted.

The recreated archive will have a different archive ID.

With ``--target`` the original archive is not replaced, instead a new archive
is created.

When rechunking, space usage can be substantial. If ``vesk check`` found
missing chunks, make another backup of the same data before re-chunking.
)";

}  // namespace

// The dest strings are the contract with RecreateCmdOptions::from, which looks values up by the
// same names; rename one and the other has to follow.
void build_parser_recreate(ArgumentParser& p) {
    p.description = "Recreate archives.";
    p.epilog = recreate_epilog;
    p.add_argument("--list").dest("output_list").store_true().help("output verbose list of items (files, dirs, ...)");
    p.add_argument("--filter").dest("output_filter").metavar("STATUSCHARS").highlander()
        .help("only display items with the given status characters (listed in vesk create --help)");
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not change anything");
    p.add_argument("-s", "--stats").dest("stats").store_true().help("print statistics at end");
    define_exclusion_group(p, /*tag_files=*/true);
    // Held by reference, so that the options added below join the group itself and not a copy of
    // it.
    auto& ar = define_archive_filters_group(p);
    ar.add_argument("--target").dest("target").metavar("TARGET").type(argtypes::archivename_validator())
        .highlander().help("create a new archive with the name ARCHIVE, do not replace existing archive");
    ar.add_argument("--comment").dest("comment").metavar("COMMENT").type(argtypes::comment_validator())
        .highlander().help("add a comment text to the archive");
    ar.add_argument("--timestamp").dest("timestamp").metavar("TIMESTAMP").type(argtypes::timestamp()).highlander()
        .help("manually specify the archive creation date/time (yyyy-mm-ddThh:mm:ss[(+|-)HH:MM] format, "
              "(+|-)HH:MM is the UTC offset, default: local time zone). Alternatively, give a reference "
              "file/directory.");
    ar.add_argument("-C", "--compression").dest("compression").metavar("COMPRESSION")
        .type(argtypes::compression_spec()).default_value("lz4").highlander()
        .help("select compression algorithm, see the output of the \"vesk help compression\" command for details.");
    ar.add_argument("--chunker-params").dest("chunker_params").metavar("PARAMS").type(argtypes::chunker_params())
        .highlander()
        .help("rechunk using given chunker parameters (ALGO, CHUNK_MIN_EXP, CHUNK_MAX_EXP, HASH_MASK_BITS, "
              "HASH_WINDOW_SIZE) or `default` to use the chunker defaults. default: do not rechunk");
    // Zero or more, so a call without any PATH parses too.
    p.add_argument("paths").metavar("PATH").nargs(argparse::Nargs::zero_or_more()).type(argtypes::path_spec())
        .help("paths to recreate; patterns are supported");
}

namespace {

auto recreate_cmd_logger = create_logger("vesk.archiver.recreate_cmd");

// The options of recreate, as the command reads them.
struct RecreateCmdOptions {
    // Chooses the files within an archive; its patterns and paths feed the matcher. Which archives
    // are worked on is decided by filters.
    ItemPatternArgs items;
    bool output_list = false;
    // Optional, so that no filter stays distinct from an empty one; do_recreate hands it to the
    // Archiver unchanged.
    std::optional<std::string> output_filter;
    bool exclude_caches = false;
    std::vector<std::string> exclude_if_present;
    bool keep_exclude_tags = false;
    // Empty when no parameters were chosen, which by the option's help means that nothing is
    // rechunked.
    std::optional<chunkers::ChunkerParams> chunker_params;
    bool dry_run = false;
    bool stats = false;
    bool progress = false;
    bool iec = false;
    std::optional<DateTime> timestamp;
    // Its presence decides two things in do_recreate: the name the result gets and whether the
    // original is deleted.
    std::optional<std::string> target;
    std::optional<std::string> comment;
    ArchiveFilterArgs filters;
    // Works from args alone, so it can run before a repository is involved.
    static RecreateCmdOptions from(const Args& args) {
        RecreateCmdOptions o;
        o.items = ItemPatternArgs::from(args);
        o.output_list = args.get_bool("output_list");
        o.output_filter = args.get_opt_str("output_filter");
        o.exclude_caches = args.get_bool("exclude_caches");
        o.exclude_if_present = args.get_list("exclude_if_present");
        o.keep_exclude_tags = args.get_bool("keep_exclude_tags");
        o.chunker_params = chunker_params_arg(args);
        o.dry_run = args.get_bool("dry_run");
        o.stats = args.get_bool("stats");
        o.progress = args.get_bool("progress");
        o.iec = args.get_bool("iec");
        o.timestamp = timestamp_arg(args);
        o.target = args.get_opt_str("target");
        o.comment = args.get_opt_str("comment");
        o.filters = ArchiveFilterArgs::from(args);
        return o;
    }
};

}  // namespace

// Runs the same conversion as do_recreate and drops the result; the only outcome is whether the
// options can be read.
void check_options_recreate(const Args& args) { (void)RecreateCmdOptions::from(args); }

void do_recreate(Archiver& archiver, Args& args) {
    // Must outlive recreater, whose matcher callback refers to patterns and paths inside it; being
    // declared first, it is destroyed last.
    const RecreateCmdOptions given = RecreateCmdOptions::from(args);
    Wrapped w = wrapped(args);
    // Both pointers are dereferenced below, so the command stops here if either is null.
    if (!w.manifest || !w.cache) throw ProgrammingError("recreate: needs the manifest and the cache");
    Manifest& manifest = *w.manifest;

    const PatternArgs& patterns = given.items.patterns;
    const std::vector<std::string>& paths = given.items.paths;
    archiver.output_list = given.output_list;
    archiver.output_filter = given.output_filter;

    RecreateOptions o;
    o.exclude_caches = given.exclude_caches;
    o.exclude_if_present = given.exclude_if_present;
    o.keep_exclude_tags = given.keep_exclude_tags;
    o.chunker_params = given.chunker_params;
    o.dry_run = given.dry_run;
    o.stats = given.stats;
    o.progress = given.progress;
    // Comes from the archiver, unlike the settings around it, which come from the command's
    // options.
    o.log_json = archiver.log_json;
    o.iec = given.iec;
    o.timestamp = given.timestamp;
    // The status may be empty and is passed on as it is. The archiver is captured by reference,
    // which holds because the caller owns it for the whole command.
    o.file_status_printer = [&archiver](std::optional<char> status, std::string_view path) {
        archiver.print_file_status(status, path);
    };
    // The matcher is passed as a recipe and not as a finished object, so each call of the lambda
    // builds a new one. It captures references to patterns and paths, not copies.
    ArchiveRecreater recreater(manifest, *w.cache, [&] { return build_matcher(patterns, paths); }, o);

    const std::optional<std::string>& target = given.target;
    const std::optional<std::string>& comment = given.comment;
    // A separate list, so archives replaced or added during the loop neither disturb the iteration
    // nor get visited by it.
    std::vector<ArchiveInfo> archives = list_considering(manifest.archives(), given.filters);
    // A protected archive is never rewritten, however it was selected.
    std::erase_if(archives, [](const ArchiveInfo& a) { return a.is_protected(); });
    for (const ArchiveInfo& a : archives) {
        // Tested before the Processing line is printed, so temporary archives passed over here do
        // not show up in the output.
        if (ArchiveRecreater::is_temporary_archive(a.name)) continue;
        const std::string hex = bin_to_hex(a.id);
        write_stdout("Processing " + a.name + " " + hex + "\n");
        // Without --target, archive "home" is recreated as "home" with delete_original true; with
        // --target new, the result is named "new" and the original is kept. A false return is
        // logged as nothing to do, and the loop goes on.
        if (!recreater.recreate(to_chunk_id(a.id), target.value_or(a.name), /*delete_original=*/!target, comment))
            recreate_cmd_logger.info("Skipped archive %s %s: Nothing to do.", a.name, hex);
    }
    // Reached only when the loop ends normally: an exception from any archive skips this write.
    if (!o.dry_run) manifest.write();
}

}  // namespace vesk::archiver

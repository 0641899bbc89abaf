/*
 * Defines the options of prune and carries the command out. PruneOptions turns the parsed
 * arguments into typed values, candidates() lists the archives, and plan_prune decides for the
 * whole list which ones stay and why. do_prune then walks that plan newest first: an archive with
 * a recorded reason is kept, one without is deleted by id through the manifest, or merely reported
 * in a dry run. The count of real deletions decides at the end whether the manifest is written.
 */
#include "vesk/archiver/commands.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/prune_rules.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/cache.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/formatters.h"
#include "vesk/helpers/progress.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/manifest.h"
#include "veskstore/store.h"

namespace vesk::archiver {

namespace {

constexpr std::string_view PRUNE_SHORT_FORMAT = "{archive}";
// The help text of --format quotes this string, so a change here has to be made there too.
constexpr std::string_view PRUNE_DEFAULT_FORMAT = "{archive:<36} {time} [{id}]";

// Pads with blanks on the right, counted in bytes, and never cuts: at width 44 "Would prune:" (12
// bytes) gets 32 blanks, while a longer text comes back as it is.
std::string left_aligned(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// The candidates: the series NAME, else the -a patterns, else every archive,
// newest first. The date filters narrow them like they narrow every other
// listing.
std::vector<ArchiveInfo> candidates(Manifest& manifest, const ArchiveFilterArgs& filters) {
    // Starts from empty options instead of a copy of filters.list, so that a sort order or a
    // --first/--last count in there could not change which archives the rules see.
    ListOptions o;
    // With both NAME and -a given, the -a patterns have no effect.
    if (filters.name)
        o.match = {*filters.name};
    else
        o.match = filters.list.match;
    o.older = filters.list.older;
    o.newer = filters.list.newer;
    o.oldest = filters.list.oldest;
    o.newest = filters.list.newest;
    // plan_prune sorts by time again, but stably, so archives with equal times keep the order they
    // get here.
    o.sort_by = {"ts"};
    o.reverse = true;
    return manifest.archives().list(o);
}

// The options of prune.
struct PruneOptions {
    // In seconds; unset and 0 both mean that no archive is kept for its age alone.
    std::optional<int64_t> within;
    // Parallel to PRUNING_RULES: 0 switches a rule off, a negative count lifts its limit.
    RuleCounts counts{};
    bool iec = false;
    std::optional<std::string> format;
    bool short_ = false;
    bool dry_run = false;
    bool list_all = false, list_pruned = false, list_kept = false;
    ArchiveFilterArgs filters;  // with the series NAME
    static PruneOptions from(const Args& args) {
        PruneOptions o;
        o.within = args.get_opt_int("within");
        // The rule names double as argument names, so every entry of PRUNING_RULES needs an option
        // with that very dest in build_parser_prune. For example counts[3] is read from "daily",
        // which -d/--keep-daily fills.
        for (size_t i = 0; i < PRUNING_RULES.size(); ++i) o.counts[i] = args.get_int(PRUNING_RULES[i]);
        o.iec = args.get_bool("iec");
        o.format = args.get_opt_str("format");
        o.short_ = args.get_bool("short");
        o.dry_run = args.get_bool("dry_run");
        o.list_all = args.get_bool("output_list");
        o.list_pruned = args.get_bool("list_pruned");
        o.list_kept = args.get_bool("list_kept");
        o.filters = ArchiveFilterArgs::from(args);
        return o;
    }
};

// Help text only: the behaviour it describes, such as the "[oldest]" mark or the order of the
// rules, lives in prune_rules.cpp, and a change there has to be repeated here.
constexpr const char* prune_epilog = R"(The prune command prunes a repository by soft-deleting all archives not
matching any of the specified retention options.

Important:

- The prune command will only mark archives for deletion ("soft-deletion"),
  repository disk space is **not** freed until you run ``vesk compact``.
- You can use ``vesk undelete`` to undelete archives, but only until
  you run ``vesk compact``.

This command is normally used by automated backup scripts wanting to keep a
certain number of historic backups. This retention policy is commonly referred
to as GFS (Grandfather-father-son) backup rotation scheme.

The recommended way to use prune is to give the archive series name to it via
the NAME argument (assuming you have the same name for all archives in a
series). Alternatively, you can also use --match-archives (-a), then only
archives that match the pattern are considered for deletion and only those
archives count towards the totals specified by the rules.
Otherwise, *all* archives in the repository are candidates for deletion!
There is no automatic distinction between archives representing different
contents. These need to be distinguished by specifying matching globs.
The archive filters ``--oldest``, ``--newest``, ``--older`` and ``--newer``
narrow the candidates further: archives outside them are neither counted by
the rules nor pruned. Archives tagged ``@PROT`` are never candidates.

The ``--keep-within`` option takes an argument of the form "<int><char>",
where char is "y", "m", "w", "d", "H", "M", or "S". For example,
``--keep-within 2d`` means to keep all archives that were created within
the past 2 days. "1m" is taken to mean "31d". The archives kept with
this option do not count towards the totals specified by any other options.

A good procedure is to thin out more and more the older your backups get.
As an example, ``--keep-daily 7`` means to keep the latest backup on each day,
up to 7 most recent days with backups (days without backups do not count).
The rules are applied from secondly to yearly, and backups selected by previous
rules do not count towards those of later rules. The time that each backup
starts is used for pruning purposes. Dates and times are interpreted in the
local timezone of the system where vesk prune runs, and weeks go from Monday
to Sunday. Specifying a negative number of archives to keep means that there
is no limit.

If a rule did not find enough archives, the oldest archive is kept by that
rule ("[oldest]" in the list output).

There are two strategies for quarterly retention: ``--keep-13weekly`` keeps
one archive per 13 ISO weeks, ``--keep-3monthly`` one per three calendar months.

The ``--keep-last N`` option is doing the same as ``--keep-secondly N``.

You can influence how the ``--list`` output is formatted by using the
``--short`` option (less wide output) or by giving a custom format using
``--format`` (see the ``vesk repo-list`` description for more details about
the format string).
)";

// Adds one retention count. Several names make one option with one value, as with --keep-last and
// --keep-secondly. The default of 0 matters: it leaves the rule switched off and lets do_prune see
// whether any rule was asked for.
void keep_option(argparse::ArgumentGroup& g, std::vector<std::string> names, const std::string& dest,
                 const std::string& help, bool once = true) {
    auto& o = g.add(std::move(names));
    o.dest(dest).metavar("N").type(argparse::int_type()).default_value(0).help(help);
    if (once) o.highlander();
}

}  // namespace

// The dest strings are the link to PruneOptions::from, which looks the values up by the same
// names; renaming one means changing both places.
void build_parser_prune(ArgumentParser& p) {
    p.description = "Prune archives according to specified rules.";
    p.epilog = prune_epilog;
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not change repository");
    p.add_argument("--list").dest("output_list").store_true().help("output verbose list of archives it keeps/prunes");
    p.add_argument("--short").dest("short").store_true().help("use a less wide archive part format");
    p.add_argument("--list-pruned").dest("list_pruned").store_true().help("output verbose list of archives it prunes");
    p.add_argument("--list-kept").dest("list_kept").store_true().help("output verbose list of archives it keeps");
    p.add_argument("--format").dest("format").metavar("FORMAT").highlander()
        .help("specify format for the archive part (default: \"{archive:<36} {time} [{id}]\")");
    auto& g = p.add_argument_group("Retention options");
    g.add_argument("--keep-within").dest("within").metavar("INTERVAL").type(argtypes::interval()).highlander()
        .help("keep all archives within this time interval");
    keep_option(g, {"--keep-last", "--keep-secondly"}, "secondly", "number of secondly archives to keep");
    keep_option(g, {"--keep-minutely"}, "minutely", "number of minutely archives to keep");
    keep_option(g, {"-H", "--keep-hourly"}, "hourly", "number of hourly archives to keep");
    keep_option(g, {"-d", "--keep-daily"}, "daily", "number of daily archives to keep");
    keep_option(g, {"-w", "--keep-weekly"}, "weekly", "number of weekly archives to keep");
    keep_option(g, {"-m", "--keep-monthly"}, "monthly", "number of monthly archives to keep");
    // At most one of the two quarterly strategies can be given, so the other keeps its count of 0
    // and prune_split returns at once for it.
    auto& q = g.add_mutually_exclusive_group();
    q.add_argument("--keep-13weekly").dest("quarterly_13weekly").metavar("N").type(argparse::int_type())
        .default_value(0).help("number of quarterly archives to keep (13 week strategy)");
    q.add_argument("--keep-3monthly").dest("quarterly_3monthly").metavar("N").type(argparse::int_type())
        .default_value(0).help("number of quarterly archives to keep (3 month strategy)");
    keep_option(g, {"-y", "--keep-yearly"}, "yearly", "number of yearly archives to keep");
    // No --sort-by and no --first/--last: the rules need the candidates newest first, and
    // candidates() sets that order itself.
    define_archive_filters_group(p, /*sort_by=*/false, /*first_last=*/false);
    p.add_argument("name").metavar("NAME").nargs(argparse::Nargs::optional())
        .type(argtypes::archivename_validator()).help("specify the archive name");
}

// Does the same conversion as do_prune and drops the result, so a value that from() rejects shows
// up here too. The demand for at least one retention setting is not part of it; do_prune makes
// that check.
void check_options_prune(const Args& args) { (void)PruneOptions::from(args); }

void do_prune(Archiver& archiver, Args& args) {
    const PruneOptions o = PruneOptions::from(args);
    Wrapped w = wrapped(args);
    if (!w.manifest) throw ProgrammingError("prune: needs the manifest");
    Manifest& manifest = *w.manifest;

    const std::optional<int64_t> within = o.within;
    const RuleCounts& counts = o.counts;
    // Without this check an empty policy would give a plan that keeps nothing, and every candidate
    // would be deleted. A --keep-within of 0 counts as not given, just as in plan_prune, while a
    // negative count passes because it means no limit.
    if (!within.value_or(0) && std::all_of(counts.begin(), counts.end(), [](int64_t n) { return n == 0; }))
        throw CommandError(
            "At least one of the \"keep-within\", \"keep-last\", \"keep-secondly\", \"keep-minutely\", "
            "\"keep-hourly\", \"keep-daily\", \"keep-weekly\", \"keep-monthly\", \"keep-13weekly\", "
            "\"keep-3monthly\", or \"keep-yearly\" settings must be specified.");

    const bool iec = o.iec;
    const std::string line_format = select_format(o.format, o.short_,
                                                  PRUNE_SHORT_FORMAT, "VESK_PRUNE_FORMAT", PRUNE_DEFAULT_FORMAT);
    ArchiveFormatter formatter(line_format, archive_loader(manifest, iec));

    // Every keep decision is made before the first deletion.
    const PrunePlan plan = plan_prune(candidates(manifest, o.filters), within, counts);
    // Both names refer into plan, which has to live until the loop is done. Archives tagged @PROT
    // are already gone from this list, so they are neither deleted nor shown by the list options.
    const std::vector<ArchiveInfo>& archives = plan.candidates;
    const KeptBecause& kept_because = plan.kept_because;
    // Uses the same test as the loop below, so that the total fits what the loop does: 10
    // candidates with 7 recorded reasons give 3 to delete.
    const int64_t to_delete = std::count_if(archives.begin(), archives.end(),
                                            [&](const ArchiveInfo& a) { return !kept_because.contains(a.id); });

    CacheOptions co;
    co.iec = iec;
    ManifestCacheView view(manifest);
    // Opened before the loop, so if this throws no archive has been deleted yet.
    std::unique_ptr<AdHocWithFilesCache> cache = Cache::open(view, co);

    const bool dry_run = o.dry_run;
    const bool list_all = o.list_all, list_pruned = o.list_pruned, list_kept = o.list_kept;
    auto list_logger = create_logger("vesk.output.list");
    ProgressIndicatorPercent pi(to_delete, 5, 0, "Pruning archives %3.0f%%", "prune");
    int64_t deleted = 0;
    for (const ArchiveInfo& a : archives) {
        check_signals();
        // The plan stores reasons for kept archives only; a missing entry is the order to prune.
        auto reason = kept_because.find(a.id);
        const bool keep = reason != kept_because.end();
        std::string message;
        if (keep) {
            // With --keep-daily 7 and two archives of the same day, the newer one reads "daily #1"
            // and the older one "daily[oldest] #2", because the rule ran out of days.
            message = "Keeping archive (rule: " + reason->second.rule + " #" + std::to_string(reason->second.number) +
                      "):";
        } else {
            // Called for archives to prune only, in a dry run too, which matches the total of
            // to_delete given to the indicator.
            pi.show();
            if (dry_run) {
                message = "Would prune:";
            } else {
                // A first Ctrl-C stops before the next deletion: what is done
                // stays done (undelete can revert it), but a run the user
                // called off does not go on thinning out the series.
                if (sig_int()) break;
                // The number is one ahead because deleted grows only after success. If the second
                // of 3 is not found, the warning says 2/3 and the next archive is announced as 2/3
                // again.
                message = format("Pruning archive ({}/{}):", {FmtArg(deleted + 1), FmtArg(to_delete)});
                try {
                    manifest.archives().delete_by_id(a.id);
                } catch (const store::ObjectNotFound&) {
                    // Deleted by another client since the listing: gone as
                    // planned, but not by this run.
                    archiver.print_warning("Archive %s %s not found (%d/%d).",
                                           {FmtArg(a.name), FmtArg(bin_to_hex(a.id)), FmtArg(deleted + 1),
                                            FmtArg(to_delete)});
                    // Skips the list output as well, so an archive that this run did not delete is
                    // not listed as pruned.
                    continue;
                }
                ++deleted;
            }
        }
        // The width of 44 lines up the archive column for usual messages; a long one, such as for
        // "quarterly_13weekly[oldest]", pushes its archive part to the right.
        if (list_all || (keep && list_kept) || (!keep && list_pruned))
            list_logger.info("%s %s", left_aligned(std::move(message), 44), formatter.format_item(a));
    }
    pi.finish();
    // Tested again after the loop because the signal may also arrive during the last deletion or
    // in a dry run, where nothing breaks out of the loop.
    if (sig_int()) throw Error("Got Ctrl-C / SIGINT.");
    // Stays 0 in a dry run, and also when nothing was due or every archive due was already gone;
    // the manifest is then left as it is.
    if (deleted > 0) manifest.write();
    cache->close();
}

}  // namespace vesk::archiver

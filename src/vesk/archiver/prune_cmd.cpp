#include "vesk/archiver/prune_cmd.h"

#include "vesk/archiver/option_groups.h"
#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

namespace {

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

void keep_option(argparse::ArgumentGroup& g, std::vector<std::string> names, const std::string& dest,
                 const std::string& help, bool once = true) {
    auto& o = g.add(std::move(names));
    o.dest(dest).metavar("N").type(argparse::int_type()).default_value(0).help(help);
    if (once) o.highlander();
}

}  // namespace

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
    auto& q = g.add_mutually_exclusive_group();
    q.add_argument("--keep-13weekly").dest("quarterly_13weekly").metavar("N").type(argparse::int_type())
        .default_value(0).help("number of quarterly archives to keep (13 week strategy)");
    q.add_argument("--keep-3monthly").dest("quarterly_3monthly").metavar("N").type(argparse::int_type())
        .default_value(0).help("number of quarterly archives to keep (3 month strategy)");
    keep_option(g, {"-y", "--keep-yearly"}, "yearly", "number of yearly archives to keep");
    define_archive_filters_group(p, /*sort_by=*/false, /*first_last=*/false);
    p.add_argument("name").metavar("NAME").nargs(argparse::Nargs::optional())
        .type(argtypes::archivename_validator()).help("specify the archive name");
}

void do_prune(Archiver&, Args&) { not_implemented("prune"); }

}  // namespace vesk::archiver

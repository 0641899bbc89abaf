#include "vesk/archiver/diff_cmd.h"

#include "vesk/archiver/option_groups.h"
#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

namespace {

constexpr const char* diff_epilog = R"(This command finds differences (file contents, metadata) between ARCHIVE1 and ARCHIVE2.

For more help on include/exclude patterns, see the output of ``vesk help patterns``.

Content changes are shown as the bytes added and removed. They are found by
comparing chunk IDs when the two archives were made with the same chunker
parameters (or when ``--same-chunker-params`` is given), which is fast;
otherwise by comparing the contents. Metadata changes are shown inline, and
added and removed items as such.

The FORMAT specifier syntax
+++++++++++++++++++++++++++

The ``--format`` option uses Python's format string syntax, for example
``{change} {path}{NL}`` (the default) or ``{content:<20} {path}{NL}``.
With ``--json-lines``, one JSON object per differing path is printed.

Available keys: NEWLINE, NL, NUL, SPACE, TAB, CR, LF (fixed); path, change;
content, mode, type, owner, group, user; link, directory, blkdev, chrdev,
fifo; mtime, ctime, isomtime, isoctime.

What to sort by
+++++++++++++++

``--sort-by`` takes a comma-separated list of fields, each optionally prefixed
by ">" (descending) or "<" (ascending): path, size_added, size_removed,
size_diff, size, user, group, uid, gid, ctime, mtime, ctime_diff, mtime_diff.
)";

}  // namespace

void build_parser_diff(ArgumentParser& p) {
    p.description = "Finds differences between two archives.";
    p.epilog = diff_epilog;
    p.add_argument("--numeric-ids").dest("numeric_ids").store_true()
        .help("only consider numeric user and group identifiers");
    p.add_argument("--same-chunker-params").dest("same_chunker_params").store_true()
        .help("Override check of chunker parameters.");
    p.add_argument("--format").dest("format").metavar("FORMAT").highlander()
        .help("specify format for differences between archives (default: \"{change} {path}{NL}\")");
    p.add_argument("--json-lines").dest("json_lines").store_true().help("Format output as JSON Lines.");
    p.add_argument("--sort-by").dest("sort_by").metavar("FIELD[,FIELD...]")
        .type(argtypes::diff_sort_spec_validator())
        .help("Sort output by comma-separated fields (e.g., '>size_added,path').");
    p.add_argument("--content-only").dest("content_only").store_true()
        .help("Only compare differences in content (exclude metadata differences)");
    p.add_argument("name").metavar("ARCHIVE1").type(argtypes::archivename_validator()).help("ARCHIVE1 name");
    p.add_argument("other_name").metavar("ARCHIVE2").type(argtypes::archivename_validator()).help("ARCHIVE2 name");
    p.add_argument("paths").metavar("PATH").nargs(argparse::Nargs::zero_or_more()).type(argtypes::path_spec())
        .help("paths of items inside the archives to compare; patterns are supported.");
    define_exclusion_group(p);
}

void do_diff(Archiver&, Args&) { not_implemented("diff"); }

}  // namespace vesk::archiver

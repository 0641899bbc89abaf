#include "vesk/archiver/repo_list_cmd.h"

#include "vesk/archiver/option_groups.h"

namespace vesk::archiver {

namespace {

constexpr const char* repo_list_epilog = R"(This command lists the archives contained in a repository.

The FORMAT specifier syntax
+++++++++++++++++++++++++++

The ``--format`` option uses Python's format string syntax, for example
``{archive:<36} {time} [{id}]{NL}``. Timestamp columns other than the iso ones
take a strftime pattern as their spec and cannot be padded.

Available keys: NEWLINE, NL, NUL, SPACE, TAB, CR, LF (fixed); archive, name,
comment, id, tags; start, time, end, command_line; hostname, username;
size, nfiles.
)";

}  // namespace

void build_parser_repo_list(ArgumentParser& p) {
    p.description = "List the archives contained in a repository.";
    p.epilog = repo_list_epilog;
    p.add_argument("--short").dest("short").store_true().help("only print the archive IDs, nothing else");
    p.add_argument("--format").dest("format").metavar("FORMAT").highlander()
        .help("specify format for archive listing (default: \"{id:.8}  {time}  {archive:<15}  {tags:<10}  "
              "{username:<10}  {hostname:<10}  {comment:.40}{NL}\")");
    p.add_argument("--json").dest("json").store_true()
        .help("Format output as JSON. The form of ``--format`` is ignored, but keys used in it are added to the "
              "JSON output. Some keys are always present. Note: JSON can only represent text.");
    define_archive_filters_group(p, true, true, true, true, /*deleted=*/true);
}

void do_repo_list(Archiver&, Args&) { not_implemented("repo-list"); }

}  // namespace vesk::archiver

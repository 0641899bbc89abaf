#include "vesk/archiver/extract_cmd.h"

#include "vesk/archiver/option_groups.h"
#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

namespace {

constexpr const char* extract_epilog = R"(This command extracts the contents of an archive.

By default the entire archive is extracted but a subset of files and
directories can be selected by passing a list of ``PATHs`` as arguments.
The default interpretation of the ``PATHs`` is as path prefixes; other
pattern styles have to be named with their prefix (see ``vesk help patterns``).
The selection can be narrowed down further with ``--exclude``.

With ``--dry-run``, all the selected content is fetched, verified, decrypted
and decompressed, but nothing is written.

``--progress`` can be slower than no progress display, since it makes one
additional pass over the archive metadata.

.. note::

    Currently, extract always writes into the current working directory ("."),
    so make sure you ``cd`` to the right place before calling ``vesk extract``.

    When parent directories are not extracted (because of using file
    filtering), their metadata cannot be restored.
)";

}  // namespace

void build_parser_extract(ArgumentParser& p) {
    p.description = "Extracts archive contents.";
    p.epilog = extract_epilog;
    p.add_argument("--list").dest("output_list").store_true().help("output verbose list of items (files, dirs, ...)");
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not actually change any files");
    p.add_argument("--numeric-ids").dest("numeric_ids").store_true()
        .help("only obey numeric user and group identifiers");
    p.add_argument("--noflags").dest("noflags").store_true().help("do not extract/set flags (e.g. NODUMP, IMMUTABLE)");
    p.add_argument("--noacls").dest("noacls").store_true().help("do not extract/set ACLs");
    p.add_argument("--noxattrs").dest("noxattrs").store_true().help("do not extract/set xattrs");
    p.add_argument("--stdout").dest("stdout").store_true().help("write all extracted data to stdout");
    p.add_argument("--sparse").dest("sparse").store_true()
        .help("create holes in output sparse file from all-zero chunks");
    p.add_argument("--continue").dest("continue_extraction").store_true()
        .help("continue a previously interrupted extraction of the same archive");
    p.add_argument("name").metavar("NAME").type(argtypes::archivename_validator()).help("specify the archive name");
    p.add_argument("paths").metavar("PATH").nargs(argparse::Nargs::zero_or_more()).type(argtypes::path_spec())
        .help("paths to extract; patterns are supported");
    define_exclusion_group(p, /*tag_files=*/false, /*strip_components=*/true);
}

void do_extract(Archiver&, Args&) { not_implemented("extract"); }

}  // namespace vesk::archiver

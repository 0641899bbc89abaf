#include "vesk/archiver/list_cmd.h"

#include "vesk/archiver/option_groups.h"
#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

namespace {

constexpr const char* list_epilog = R"(This command lists the contents of an archive.

For more help on include/exclude patterns, see the output of ``vesk help patterns``.

The FORMAT specifier syntax
+++++++++++++++++++++++++++

The ``--format`` option uses Python's format string syntax:

- ``{mode} {user:6} {group:6} {size:8} {mtime} {path}{extra}{NL}``: the default
- ``{path:<60}{NL}``: the path, left-aligned in 60 columns

Timestamps take a strftime pattern as their spec ({mtime:%Y-%m-%d}) and cannot
be padded; the iso keys (isomtime, isoctime, isoatime) can.

Available keys: NEWLINE, NL, NUL, SPACE, TAB, CR, LF (fixed); type, mode, uid,
gid, user, group, path, target, hlid, inode, flags; size, num_chunks; mtime,
ctime, atime, isomtime, isoctime, isoatime; blake2b, blake2s, md5, sha1, sha224,
sha256, sha384, sha3_224, sha3_256, sha3_384, sha3_512, sha512, xxh64;
archiveid, archivename, extra.
)";

}  // namespace

void build_parser_list(ArgumentParser& p) {
    p.description = "List archive contents.";
    p.epilog = list_epilog;
    p.add_argument("--short").dest("short").store_true().help("only print file/directory names, nothing else");
    p.add_argument("--format").dest("format").metavar("FORMAT").highlander()
        .help("specify format for file listing (default: \"{mode} {user:6} {group:6} {size:8} {mtime} "
              "{path}{extra}{NL}\")");
    p.add_argument("--json-lines").dest("json_lines").store_true()
        .help("Format output as JSON Lines. The form of ``--format`` is ignored, but keys used in it are added "
              "to the JSON output. Some keys are always present. Note: JSON can only represent text.");
    p.add_argument("--depth").dest("depth").metavar("N").type(argparse::int_type())
        .help("only list files up to the specified directory level depth");
    p.add_argument("name").metavar("NAME").type(argtypes::archivename_validator()).help("specify the archive name");
    p.add_argument("paths").metavar("PATH").nargs(argparse::Nargs::zero_or_more()).type(argtypes::path_spec())
        .help("paths to list; patterns are supported");
    define_exclusion_group(p);
}

void do_list(Archiver&, Args&) { not_implemented("list"); }

}  // namespace vesk::archiver

#include "vesk/archiver/commands.h"

#include "vesk/archiver/option_groups.h"
#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

namespace {

constexpr const char* export_tar_epilog = R"(This command creates a tarball from an archive.

When giving '-' as the output FILE, vesk will write a tar stream to standard output.

By default (``--tar-filter=auto``) vesk will detect whether the FILE should be
compressed based on its file extension and pipe the tarball through an
appropriate filter before writing it to FILE:

- .tar.gz or .tgz: gzip
- .tar.bz2 or .tbz: bzip2
- .tar.xz or .txz: xz
- .tar.zstd or .tar.zst: zstd
- .tar.lz4: lz4

Alternatively, a ``--tar-filter`` program may be explicitly specified. It should
read the uncompressed tar stream from stdin and write a compressed/filtered
tar stream to stdout.

Depending on the ``--tar-format`` option, these formats are created:

- VESK: all metadata that vesk keeps (PAX format with vesk-specific keys)
- PAX: POSIX.1-2001 tar with nanosecond times and extended attributes
- GNU: GNU tar, whole-second modification times, no access or change times,
  no ACLs, extended attributes or flags

A ``--sparse`` option (as found in extract) is not supported.

By default the entire archive is extracted but a subset of files and directories
can be selected by passing a list of ``PATHs`` as arguments, and narrowed down
with ``--exclude``. ``--progress`` can be slower than no progress display,
since it makes one additional pass over the archive metadata.
)";

constexpr const char* import_tar_epilog = R"(This command creates a backup archive from a tarball.

When giving '-' as path, vesk will read a tar stream from standard input.

By default (``--tar-filter=auto``) vesk will detect whether the file is
compressed based on its file extension and pipe the file through an
appropriate filter:

- .tar.gz or .tgz: gzip -d
- .tar.bz2 or .tbz: bzip2 -d
- .tar.xz or .txz: xz -d
- .tar.zstd or .tar.zst: zstd -d
- .tar.lz4: lz4 -d

Alternatively, a ``--tar-filter`` program may be explicitly specified. It should
read compressed data from stdin and output an uncompressed tar stream on stdout.

Most documentation of vesk create applies. Note that this command does not
support excluding files.

A ``--sparse`` option (as found in create) is not supported.

About tar formats and metadata conservation or loss, please see ``vesk export-tar``.

import-tar reads these tar formats: VESK (vesk specific, like PAX), PAX
(POSIX.1-2001), GNU, POSIX.1-1988 (ustar), UNIX V7 tar, SunOS tar with
extended attributes.

To import multiple tarballs into a single archive, they can be simply
concatenated (e.g. using "cat") into a single file, and imported with an
``--ignore-zeros`` option to skip through the stop markers between them.
)";

}  // namespace

void build_parser_export_tar(ArgumentParser& p) {
    p.description = "Export archive contents as a tarball";
    p.epilog = export_tar_epilog;
    p.add_argument("--tar-filter").dest("tar_filter").default_value("auto").highlander()
        .help("filter program to pipe data through");
    p.add_argument("--list").dest("output_list").store_true().help("output verbose list of items (files, dirs, ...)");
    p.add_argument("--tar-format").dest("tar_format").metavar("FMT").choices({"VESK", "PAX", "GNU"})
        .default_value("PAX").highlander().help("select tar format: VESK, PAX or GNU");
    p.add_argument("name").metavar("NAME").type(argtypes::archivename_validator()).help("specify the archive name");
    p.add_argument("tarfile").metavar("FILE").help("output tar file. \"-\" to write to stdout instead.");
    p.add_argument("paths").metavar("PATH").nargs(argparse::Nargs::zero_or_more()).type(argtypes::path_spec())
        .help("paths to extract; patterns are supported");
    define_exclusion_group(p, /*tag_files=*/false, /*strip_components=*/true);
}

void do_export_tar(Archiver&, Args&) { not_implemented("export-tar"); }

void build_parser_import_tar(ArgumentParser& p) {
    p.description = "Create a backup archive from a tarball";
    p.epilog = import_tar_epilog;
    p.add_argument("--tar-filter").dest("tar_filter").default_value("auto").highlander()
        .help("filter program to pipe data through");
    p.add_argument("-s", "--stats").dest("stats").store_true().help("print statistics for the created archive");
    p.add_argument("--list").dest("output_list").store_true().help("output verbose list of items (files, dirs, ...)");
    p.add_argument("--filter").dest("output_filter").metavar("STATUSCHARS").highlander()
        .help("only display items with the given status characters");
    p.add_argument("--json").dest("json").store_true().help("output stats as JSON (implies --stats)");
    p.add_argument("--ignore-zeros").dest("ignore_zeros").store_true()
        .help("ignore zero-filled blocks in the input tarball");
    define_archive_options_group(p);
    p.add_argument("name").metavar("NAME").type(argtypes::archivename_validator()).help("specify the archive name");
    p.add_argument("tarfile").metavar("TARFILE").help("input tar file. \"-\" to read from stdin instead.");
}

void do_import_tar(Archiver&, Args&) { not_implemented("import-tar"); }

}  // namespace vesk::archiver

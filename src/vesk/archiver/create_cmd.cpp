#include "vesk/archiver/create_cmd.h"

#include "vesk/archiver/option_groups.h"
#include "vesk/constants.h"
#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

namespace {

constexpr const char* create_epilog = R"(This command creates a backup archive containing all files found while
recursively traversing all paths specified. Paths are added to the archive as
they are given, which means that if relative paths are desired, the command
has to be run from the correct directory.

The slashdot hack in paths (recursion roots) is triggered by using ``/./``:
``/this/gets/stripped/./this/gets/archived`` means to process that fs object,
but strip the prefix on the left side of ``./`` from the archived items (in
this case, ``this/gets/archived`` will be the path in the archived item).

When giving '-' as path, vesk will read data from standard input and create a
file 'stdin' in the created archive from that data. In some cases it is more
appropriate to use --content-from-command, however: only that one fails the
backup (and creates no archive) when the command fails.

The archive will consume almost no disk space for files or parts of files that
have already been stored in other archives.

The archive name does not need to be unique; you can and should use the same
name for a series of archives. The unique archive identifier is its ID (hash).

The --files-cache option selects how the files cache decides that a file is
unchanged: by its ctime, size and inode number (default), by mtime instead of
ctime, with "disabled" not at all. Inode numbers are not stable on some network
file systems; ctime is the safer choice because mtime can be set by any program.
To keep the files cache effective, keep mount points stable.

The --files-changed option selects how a file that changed while it was being
backed up is detected: by its ctime (default), by its mtime, or not at all.

The --exclude patterns are not like tar: in vesk, a pattern without a style
prefix is a fnmatch-style pattern matched against the whole path. Use
--exclude-if-present to skip directories that hold a tag file of that name,
--keep-exclude-tags to keep the tag files themselves, and --one-file-system
to stay on the file system of each root.

Item flags: --list prints one line per item, with a status letter:
'A' added, 'M' modified, 'U' unchanged, 'C' changed while being read,
'E' error, 'd' directory, 'b' block device, 'c' char device, 'h' hard link,
's' symlink, 'f' fifo, 'i' read from stdin or a command, '-' excluded,
'+' included (dry run), 'x' stripped by the slashdot hack, '?' other type.
)";

}  // namespace

void build_parser_create(ArgumentParser& p) {
    p.description = "Creates a new archive.";
    p.epilog = create_epilog;
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not create a backup archive");
    p.add_argument("-s", "--stats").dest("stats").store_true().help("print statistics for the created archive");
    p.add_argument("--list").dest("output_list").store_true().help("output verbose list of items (files, dirs, ...)");
    p.add_argument("--filter").dest("output_filter").metavar("STATUSCHARS").highlander()
        .help("only display items with the given status characters (see description)");
    p.add_argument("--json").dest("json").store_true().help("output stats as JSON. Implies ``--stats``.");
    p.add_argument("--stdin-name").dest("stdin_name").metavar("NAME").default_value("stdin")
        .custom(argtypes::make_path_safe_action()).help("use NAME in archive for stdin data (default: %(default)s)");
    p.add_argument("--stdin-user").dest("stdin_user").metavar("USER").highlander()
        .help("set user USER in archive for stdin data (default: do not store user/uid)");
    p.add_argument("--stdin-group").dest("stdin_group").metavar("GROUP").highlander()
        .help("set group GROUP in archive for stdin data (default: do not store group/gid)");
    p.add_argument("--stdin-mode").dest("stdin_mode").metavar("M").type(argtypes::octal_int())
        .default_value(static_cast<int64_t>(STDIN_MODE_DEFAULT)).highlander()
        .help("set mode to M in archive for stdin data (default: 0660)");
    p.add_argument("--content-from-command").dest("content_from_command").store_true()
        .help("interpret PATH as command and store its stdout. See also the section 'Reading from stdin' below.");
    p.add_argument("--paths-from-stdin").dest("paths_from_stdin").store_true()
        .help("read DELIM-separated list of paths to back up from stdin. All control is external: it will back "
              "up all files given - no more, no less.");
    p.add_argument("--paths-from-command").dest("paths_from_command").store_true()
        .help("interpret PATH as command and treat its output as ``--paths-from-stdin``");
    p.add_argument("--paths-delimiter").dest("paths_delimiter").metavar("DELIM").highlander()
        .help("set path delimiter for ``--paths-from-stdin`` and ``--paths-from-command`` (default: ``\\n``) ");

    define_exclusion_group(p, /*tag_files=*/true);

    auto& fs = p.add_argument_group("Filesystem options");
    fs.add_argument("-x", "--one-file-system").dest("one_file_system").store_true()
        .help("stay in the same file system and do not store mount points of other file systems - this might "
              "behave different from your expectations, see the description below.");
    fs.add_argument("--numeric-ids").dest("numeric_ids").store_true()
        .help("only store numeric user and group identifiers");
    fs.add_argument("--atime").dest("atime").store_true().help("do store atime into archive");
    fs.add_argument("--noctime").dest("noctime").store_true().help("do not store ctime into archive");
    fs.add_argument("--nobirthtime").dest("nobirthtime").store_true()
        .help("do not store birthtime (creation date) into archive");
    fs.add_argument("--noflags").dest("noflags").store_true()
        .help("do not read and store flags (e.g. NODUMP, IMMUTABLE) into archive");
    fs.add_argument("--noacls").dest("noacls").store_true().help("do not read and store ACLs into archive");
    fs.add_argument("--noxattrs").dest("noxattrs").store_true().help("do not read and store xattrs into archive");
    fs.add_argument("--sparse").dest("sparse").store_true()
        .help("detect sparse holes in input (supported only by fixed chunker)");
    fs.add_argument("--files-cache").dest("files_cache_mode").metavar("MODE").type(argtypes::files_cache_mode())
        .default_value(std::string(FILES_CACHE_MODE_UI_DEFAULT)).highlander()
        .help("operate files cache in MODE. default: %(default)s");
    fs.add_argument("--files-changed").dest("files_changed").metavar("MODE").choices({"ctime", "mtime", "disabled"})
        .default_value("ctime").highlander()
        .help("specify how to detect if a file has changed during backup (ctime, mtime, disabled). "
              "default: \"ctime\"");
    fs.add_argument("--read-special").dest("read_special").store_true()
        .help("open and read block and char device files as well as FIFOs as if they were regular files. Also "
              "follows symlinks pointing to these kinds of files.");

    auto& ar = p.add_argument_group("Archive options");
    ar.add_argument("--comment").dest("comment").metavar("COMMENT").type(argtypes::comment_validator())
        .default_value("").highlander().help("add a comment text to the archive");
    ar.add_argument("--timestamp").dest("timestamp").metavar("TIMESTAMP").type(argtypes::timestamp()).highlander()
        .help("manually specify the archive creation date/time (yyyy-mm-ddThh:mm:ss[(+|-)HH:MM] format, "
              "(+|-)HH:MM is the UTC offset, default: local time zone). Alternatively, give a reference "
              "file/directory.");
    ar.add_argument("--chunker-params").dest("chunker_params").metavar("PARAMS").type(argtypes::chunker_params())
        .default_value("buzhash,19,23,21,4095").highlander()
        .help("specify the chunker parameters (ALGO, CHUNK_MIN_EXP, CHUNK_MAX_EXP, HASH_MASK_BITS, "
              "HASH_WINDOW_SIZE). default: buzhash,19,23,21,4095");
    ar.add_argument("-C", "--compression").dest("compression").metavar("COMPRESSION")
        .type(argtypes::compression_spec()).default_value("lz4").highlander()
        .help("select compression algorithm, see the output of the \"vesk help compression\" command for details.");

    p.add_argument("name").metavar("NAME").type(argtypes::archivename_validator()).help("specify the archive name");
    p.add_argument("paths").metavar("PATH").nargs(argparse::Nargs::zero_or_more()).type(argtypes::path_spec())
        .help("paths to archive");
}

void do_create(Archiver&, Args&) { not_implemented("create"); }

}  // namespace vesk::archiver

/*
 * Walks the given paths, or reads a list of paths or a single data stream, and stores what it
 * finds as a new archive. create_archive reads the options, opens the cache, sets up the archive
 * and the processors and hands them to a CreateRun, which finds the objects and passes them to the
 * processor for their type. rec_walk and walk_entries call each other down the tree, helped by
 * statuses and directories that pool workers read ahead. A BackupError on one walked object
 * becomes a warning, while other errors end the run before the archive is saved. A dry run makes
 * the same walk without processors.
 */
#include "vesk/archiver/create_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/cache.h"
#include "vesk/constants.h"
#include "vesk/files_cache.h"
#include "vesk/files_cache_source.h"
#include "vesk/fsprocessors.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/dirtags.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/jsonout.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/process.h"
#include "vesk/helpers/separated.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/textparse.h"
#include "vesk/helpers/time.h"
#include "vesk/helpers/userdirs.h"
#include "vesk/helpers/yes_no.h"
#include "vesk/logger.h"
#include "vesk/manifest.h"
#include "vesk/patterns.h"
#include "vesk/platform/linux.h"
#include "vesk/repository.h"
#include "vesk/walkahead.h"
#include "vesk/workerpool.h"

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

// CreateCmdOptions::from reads these options back by the dest names given here, so the two must be
// changed together.
void build_parser_create(ArgumentParser& p) {
    p.description = "Creates a new archive.";
    p.epilog = create_epilog;
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not create a backup archive");
    p.add_argument("-s", "--stats").dest("stats").store_true().help("print statistics for the created archive");
    p.add_argument("--list").dest("output_list").store_true().help("output verbose list of items (files, dirs, ...)");
    p.add_argument("--filter").dest("output_filter").metavar("STATUSCHARS").highlander()
        .help("only display items with the given status characters (see description)");
    p.add_argument("--json").dest("json").store_true().help("output stats as JSON. Implies --stats.");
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
        .help("interpret PATH as command and treat its output as --paths-from-stdin");
    p.add_argument("--paths-delimiter").dest("paths_delimiter").metavar("DELIM").highlander()
        .help("set path delimiter for --paths-from-stdin and --paths-from-command (default: \\n) ");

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
    // This default is for the command line; create_archive falls back to another constant,
    // FILES_CACHE_MODE_DEFAULT, for arguments that carry no mode.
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

    define_archive_options_group(p);

    p.add_argument("name").metavar("NAME").type(argtypes::archivename_validator()).help("specify the archive name");
    // May be empty, since the paths can also come from standard input. With --content-from-command
    // and --paths-from-command the same list holds the command and its arguments.
    p.add_argument("paths").metavar("PATH").nargs(argparse::Nargs::zero_or_more()).type(argtypes::path_spec())
        .help("paths to archive");
}

namespace {

using argparse::ArgList;

auto create_cmd_logger = create_logger("vesk.archiver.create_cmd");

// Attempts at one item; the last one accepts a file that changed while it
// was read.
constexpr int MAX_RETRIES = 10;

// os.path.join of a directory and an entry name.
std::string join_path(const std::string& dir, const std::string& name) {
    // An empty dir must not turn a relative name into an absolute one, and a dir that ends in a
    // slash gets no second one: "/" and "etc" give "/etc", "a" and "b" give "a/b".
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The status of the object itself, with symlinks not followed. An entry of an open directory comes
// with that directory's descriptor and its own name; a path given by the user comes with -1 and an
// empty name. The call goes through backup_io because the callers here catch BackupError, not a
// bare OSError.
struct stat lookup(const std::string& path, int parent_fd, const std::string& name) {
    return backup_io("stat", [&] { return os_stat(path, parent_fd, name, false); });
}

// The options of create, as the command reads them.
struct CreateCmdOptions {
    // What the walk reads.
    bool read_special = false;
    bool exclude_caches = false;
    bool keep_exclude_tags = false;
    std::vector<std::string> exclude_if_present;
    bool content_from_command = false;
    bool paths_from_stdin = false;
    bool paths_from_command = false;
    std::string stdin_name;
    uint32_t stdin_mode = 0;
    std::optional<std::string> stdin_user, stdin_group;
    ArgList paths;  // PATHs, or the command and its arguments
    std::optional<std::string> paths_delimiter;
    bool one_file_system = false;
    // What the run around it reads.
    bool dry_run = false;
    PatternArgs patterns;
    bool output_list = false;
    std::optional<std::string> output_filter;
    std::string name;
    bool progress = false;
    bool iec = false;
    bool json = false;
    bool stats = false;
    std::optional<chunkers::ChunkerParams> chunker_params;
    std::optional<std::string> files_cache_mode;
    bool atime = false, noctime = false, nobirthtime = false, numeric_ids = false;
    bool noflags = false, noacls = false, noxattrs = false;
    bool sparse = false;
    std::optional<std::string> files_changed;
    std::optional<std::string> comment;
    std::optional<DateTime> timestamp;
    // Copies the parsed arguments into plain fields, so that the walk does no lookups by name.
    // create_archive keeps the result; check_options_create calls this for its errors alone.
    static CreateCmdOptions from(const Args& args) {
        CreateCmdOptions o;
        o.read_special = args.flag("read_special");
        o.exclude_caches = args.flag("exclude_caches");
        o.keep_exclude_tags = args.flag("keep_exclude_tags");
        o.exclude_if_present = args.find_list("exclude_if_present");
        o.content_from_command = args.flag("content_from_command");
        o.paths_from_stdin = args.flag("paths_from_stdin");
        o.paths_from_command = args.flag("paths_from_command");
        o.stdin_name = args.get_str("stdin_name");
        o.stdin_mode = static_cast<uint32_t>(args.get_int("stdin_mode"));
        o.stdin_user = args.find_str("stdin_user");
        o.stdin_group = args.find_str("stdin_group");
        o.paths = args.find_list("paths");
        o.paths_delimiter = args.find_str("paths_delimiter");
        o.one_file_system = args.flag("one_file_system");
        o.dry_run = args.flag("dry_run");
        // Without patterns the field keeps its default value, so build_matcher has an object to
        // work on either way.
        if (args.has(PATTERNS_DEST) && args.at(PATTERNS_DEST).is_any())
            o.patterns = args.get<PatternArgs>(PATTERNS_DEST);
        o.output_list = args.flag("output_list");
        o.output_filter = args.find_str("output_filter");
        o.name = args.get_str("name");
        o.progress = args.flag("progress");
        o.iec = args.flag("iec");
        o.json = args.flag("json");
        o.stats = args.flag("stats");
        o.chunker_params = chunker_params_arg(args);
        // Left unset when the argument is missing, so that create_archive can put in its own
        // default; files_changed is treated the same way.
        if (args.has("files_cache_mode")) o.files_cache_mode = args.get_str("files_cache_mode");
        o.atime = args.flag("atime");
        o.noctime = args.flag("noctime");
        o.nobirthtime = args.flag("nobirthtime");
        o.numeric_ids = args.flag("numeric_ids");
        o.noflags = args.flag("noflags");
        o.noacls = args.flag("noacls");
        o.noxattrs = args.flag("noxattrs");
        o.sparse = args.flag("sparse");
        if (args.has("files_changed")) o.files_changed = args.get_str("files_changed");
        o.comment = args.find_str("comment");
        o.timestamp = timestamp_arg(args);
        return o;
    }
};

// One run of the walk over the command's inputs.
class CreateRun {
public:
    // With a pool, the statuses of a directory's entries are read ahead of
    // the walk on its workers.
    // `check_plain`: whether a file read ahead may be taken from the files
    // cache unopened (there is a files cache with entries).
    CreateRun(Archiver& archiver, const CreateCmdOptions& options, FilesystemObjectProcessors* fso,
              PatternMatcher& matcher, WorkerPool* pool = nullptr, bool check_plain = true)
        : archiver_(archiver), options_(options), fso_(fso), matcher_(matcher), pool_(pool),
          check_plain_(check_plain), dry_run_(fso == nullptr), read_special_(options.read_special),
          exclude_caches_(options.exclude_caches), keep_exclude_tags_(options.keep_exclude_tags),
          exclude_if_present_(options.exclude_if_present) {
        // Reading ahead is set up for real runs with at least two workers. Otherwise tree_ahead_
        // stays empty, which the rest of the class takes as the sign that no other thread touches
        // the matcher.
        if (pool_ && !dry_run_ && pool_->threads() > 1) {
            // The workers ask what the walk would do; the walk changes the
            // skip set and the device it keeps to only between its paths,
            // when nothing is read ahead.
            WalkChoices choices;
            // match() leaves a second answer in recurse_dir, so the call and the read of that
            // member have to happen under one lock. The result is true for an excluded directory
            // as well if the walk would still enter it.
            choices.opens = [this](const std::string& path) {
                std::lock_guard lk(matcher_mu_);
                return matcher_.match(path) || matcher_.recurse_dir;
            };
            // Mirrors the tests of rec_walk: skipped directories, those on other devices and
            // tagged ones are not listed, as the walk would not go through their entries. A false
            // answer costs no more than the head start, because walk_entries lists a directory
            // itself when that was not done ahead.
            choices.lists = [this](int fd, const struct stat& st) {
                if (skip_.count({st.st_dev, st.st_ino})) return false;
                if (restrict_dev_ && st.st_dev != *restrict_dev_) return false;
                return !(exclude_caches_ || !exclude_if_present_.empty()) ||
                       dir_is_tagged(fd, exclude_caches_, exclude_if_present_).empty();
            };
            // The callbacks hold this, so a CreateRun has to stay at one address while it lives.
            tree_ahead_.emplace(*pool_, check_plain_, std::move(choices));
        }
    }

    // Directories never entered: the per-user cache directory and a local
    // repository (each when it can be looked up).
    void init_skip_set(RepositoryBase& repository) {
        // Has to run before the walk starts, as rec_walk and the workers read skip_. Directories
        // are noted by device and inode, not by path, so they are recognised under whatever path
        // the walk reaches them.
        struct stat st {};
        try {
            std::string cache_dir = get_cache_dir(false);
            // Neither a missing cache directory nor a failure to work out its path stops the
            // backup; there is then nothing to skip.
            if (::stat(cache_dir.c_str(), &st) == 0) skip_.insert({st.st_dev, st.st_ino});
        } catch (const std::exception&) {
        }
        // A location with a host is on another machine, and its path says nothing about the local
        // file system.
        const Location& loc = repository.location();
        if (loc.valid && !loc.host() && !loc.path.empty() && ::stat(loc.path.c_str(), &st) == 0)
            skip_.insert({st.st_dev, st.st_ino});
    }

    // If more than one mode is set, the first in this order wins. The last branch is the one that
    // walks down into directories.
    void run() {
        create_cmd_logger.debug("Processing files ...");
        if (options_.content_from_command)
            content_from_command();
        else if (options_.paths_from_stdin || options_.paths_from_command)
            paths_from_stream();
        else
            walk_paths();
    }

private:
    // Tested between items, so the one in hand is finished first. The loops just stop and return;
    // create_archive tests the signal again and throws before saving.
    bool interrupted() const { return static_cast<bool>(sig_int()); }

    // A dry run has no processors to count in, hence the test before fso_ is used. An item without
    // a status, such as a socket, is not counted.
    void count(std::optional<char> status) {
        if (!dry_run_ && status) fso_->stats().files_stats[std::string(1, *status)] += 1;
    }

    // The status line of an item the caller handled, with the changed-file
    // warning for 'C'.
    void finish(std::optional<char> status, const std::string& path) {
        if (status == 'C') archiver_.print_warning_instance(FileChangedWarning(path));
        archiver_.print_file_status(status, path);
        count(status);
    }

    // Uses fso_ unchecked, so callers have to rule out a dry run first.
    std::optional<char> stdin_item(int fd) {
        return fso_->process_pipe(options_.stdin_name, fd, options_.stdin_mode, options_.stdin_user,
                                  options_.stdin_group);
    }

    // The command's output comes back through a pipe that the caller reads, then closes, before it
    // calls wait_command. SIGINT is to be ignored in the child because Ctrl-C in a terminal
    // reaches the whole foreground process group; this way it is left to the backup to stop in
    // order.
    ChildProcess start_command(const ArgList& cmd) {
        ChildOptions o;
        o.stdout_stream = ChildStdio::pipe();
        o.env = prepare_subprocess_env(true);
        o.ignore_sigint = true;
        try {
            return ChildProcess::spawn(cmd, o);
        } catch (const OSError& e) {
            // A command that cannot be started is an error of the whole run, not of one item.
            throw CommandError("Failed to execute command: " + std::string(e.what()));
        }
    }

    // Call this after closing the read end of the pipe. A command still writing into a full pipe
    // that nobody reads would block, and the wait with it; once the pipe is closed its write fails
    // instead.
    void wait_command(ChildProcess& proc, const ArgList& cmd) {
        int rc = proc.wait();
        if (rc != 0)
            throw CommandError("Command " + repr_text(cmd.at(0)) + " exited with status " + std::to_string(rc));
    }

    void content_from_command() {
        // PATH holds the command line here, and the stored item gets its name from --stdin-name.
        const ArgList& cmd = options_.paths;
        const std::string& path = options_.stdin_name;
        std::optional<char> status;
        if (!dry_run_) {
            ChildProcess proc = start_command(cmd);
            try {
                status = stdin_item(proc.stdout_fd());
            } catch (const BackupError& e) {
                // Rethrown as an Error so that it does not count as one bad item: it leaves
                // create_archive before the save, as does the CommandError for a nonzero exit
                // status.
                throw Error(repr_text(path) + ": " + e.get_message());
            }
            proc.close_stdout();
            wait_command(proc, cmd);
        } else {
            // The command is not started in a dry run; the item is just reported as included.
            status = '+';
        }
        archiver_.print_file_status(status, path);
    }

    void paths_from_stream() {
        // Each path read is handled by itself: this mode does not enter directories, ask the
        // matcher or look at the skip set.
        std::string delim = "\n";
        if (const auto& d = options_.paths_delimiter) delim = parse_delimiter(*d);
        const ArgList& cmd = options_.paths;
        // Declared outside the branch because fd is borrowed from it and must stay open until the
        // last path is read. Without a command the list comes from descriptor 0, standard input.
        std::optional<ChildProcess> proc;
        int fd = 0;
        if (options_.paths_from_command) {
            proc = start_command(cmd);
            fd = proc->stdout_fd();
        } else {
            set_stdin_carries_data(true);
        }
        SeparatedReader paths = iter_separated(fd, delim);
        while (auto raw = paths.next()) {
            // Leaves the remaining paths unread; a command is still closed and waited for below.
            if (interrupted()) break;
            // Has to see the raw path: normpath drops "." components, and with them the "/./" that
            // marks the prefix. From "/a/./b" the path used for reading becomes "/a/b".
            std::optional<std::string> strip_prefix = get_strip_prefix(*raw);
            std::string path = normpath(*raw);
            std::optional<char> status;
            try {
                struct stat st = lookup(path, -1, "");
                status = process_any(path, -1, "", st, strip_prefix);
            } catch (const BackupError& e) {
                // One unreadable path costs a warning and an 'E' line, and the loop goes on with
                // the next.
                archiver_.print_warning_instance(BackupWarning(path, e));
                status = 'E';
            }
            finish(status, path);
        }
        if (proc) {
            proc->close_stdout();
            wait_command(*proc, cmd);
        }
    }

    void walk_paths() {
        for (const std::string& given : options_.paths) {
            if (interrupted()) break;
            if (given.empty()) {
                archiver_.print_warning("An empty string was given as PATH, ignoring.");
                continue;
            }
            if (given == "-") {
                set_stdin_carries_data(true);
                std::optional<char> status;
                if (dry_run_) {
                    status = '+';
                } else {
                    // A failed read is reported like that of a file and the other PATHs still
                    // follow, unlike in content_from_command, where it ends the run.
                    try {
                        status = stdin_item(0);
                    } catch (const BackupError& e) {
                        archiver_.print_warning_instance(BackupWarning(given, e));
                        status = 'E';
                    }
                }
                archiver_.print_file_status(status, given);
                count(status);
                continue;
            }
            std::optional<std::string> strip_prefix = get_strip_prefix(given);
            std::string path = normpath(given);
            try {
                struct stat st = lookup(path, -1, "");
                // The limit is the device of this root, so PATHs on different file systems are
                // each walked on their own. The value is kept twice, as an argument of rec_walk
                // and in restrict_dev_ for the workers' callback, and the two must agree during
                // the walk.
                std::optional<dev_t> restrict_dev;
                if (options_.one_file_system) restrict_dev = st.st_dev;
                restrict_dev_ = restrict_dev;
                rec_walk(path, -1, "", strip_prefix, restrict_dev);
                // A later PATH below this one is not walked again.
                skip_.insert({st.st_dev, st.st_ino});
            } catch (const BackupError& e) {
                // Catches a failed lookup of the PATH itself; from there down rec_walk catches the
                // errors of the objects it handles.
                archiver_.print_warning_instance(BackupWarning(path, e));
            }
        }
    }

    // Stores one object and tries again on errors, since a busy file may read well a moment later.
    // st is a copy because it is looked up anew before each retry. An excluded item gives '-',
    // while EPERM, EACCES and the error of the last attempt go on to the caller, which turns them
    // into a warning and 'E'.
    std::optional<char> process_any(const std::string& path, int parent_fd, const std::string& name,
                                    struct stat st, const std::optional<std::string>& strip_prefix,
                                    const EntryAhead* ahead = nullptr) {
        if (dry_run_) return '+';
        for (int attempt = 0; attempt < MAX_RETRIES; ++attempt) {
            bool last_try = attempt == MAX_RETRIES - 1;
            try {
                // What was read ahead describes the status of the first attempt only.
                return dispatch(path, parent_fd, name, st, strip_prefix, last_try, attempt == 0 ? ahead : nullptr);
            } catch (const BackupItemExcluded&) {
                return '-';
            } catch (const BackupError& err) {
                // Retrying cannot help against a refused permission.
                if (auto* os = dynamic_cast<const BackupOSError*>(&err))
                    if (os->errno_() == EPERM || os->errno_() == EACCES) throw;
                // After the last attempt there is nothing to wait for.
                if (last_try) throw;
                // The pause grows about 3.16 times per attempt: 0.001 s after the first, 0.01 s
                // after the third, 1 s after the seventh and 10 s after the ninth. The tenth
                // failure is rethrown above, so an object that keeps failing holds the run up for
                // about 14.6 s in pauses.
                double pause = 0.001 * std::pow(10.0, attempt / 2.0);
                // check_signals goes along so that signals can be looked at during the longer
                // pauses.
                current_clock().sleep(pause, check_signals);
                create_cmd_logger.warning("%s: %s, slept %.3fs, next: retry: %d of %d...", path, err.get_message(), pause,
                               attempt + 1, MAX_RETRIES - 1);
                // The object may have changed its type or inode meanwhile.
                st = lookup(path, parent_fd, name);
            }
        }
        return std::nullopt;  // not reached
    }

    // Picks the processor by the type bits of st. What was read ahead is passed on for regular
    // files alone. A directory from a list of paths is stored here as a plain item, while those
    // the walk meets are handled in rec_walk with an open descriptor.
    std::optional<char> dispatch(const std::string& path, int parent_fd, const std::string& name,
                                 const struct stat& st, const std::optional<std::string>& strip_prefix,
                                 bool last_try, const EntryAhead* ahead) {
        mode_t mode = st.st_mode;
        if (S_ISREG(mode))
            return fso_->process_file(path, parent_fd, name, st, flags_normal, last_try, strip_prefix, ahead);
        if (S_ISDIR(mode)) return fso_->process_dir(path, parent_fd, name, st, strip_prefix);
        if (S_ISLNK(mode)) {
            // With --read-special a link is judged by its target: if that is a special file, it is
            // read like a regular one, with the target's status. A dangling link makes os_stat
            // fail, which is ignored here, and the link is then stored as a link.
            if (read_special_) {
                std::optional<struct stat> target;
                try {
                    target = os_stat(path, parent_fd, name, true);
                } catch (const OSError&) {
                }
                if (target && is_special(target->st_mode))
                    return fso_->process_file(path, parent_fd, name, *target, flags_special_follow, last_try,
                                              strip_prefix);
            }
            return fso_->process_symlink(path, parent_fd, name, st, strip_prefix);
        }
        if (S_ISFIFO(mode)) {
            if (read_special_)
                return fso_->process_file(path, parent_fd, name, st, flags_special, last_try, strip_prefix);
            return fso_->process_fifo(path, parent_fd, name, st, strip_prefix);
        }
        if (S_ISCHR(mode) || S_ISBLK(mode)) {
            if (read_special_)
                return fso_->process_file(path, parent_fd, name, st, flags_special, last_try, strip_prefix);
            return fso_->process_dev(path, parent_fd, name, st, S_ISCHR(mode) ? 'c' : 'b', strip_prefix);
        }
        if (S_ISSOCK(mode)) return std::nullopt;  // sockets are not stored
        // Reported but not stored; as there is no status, it is not counted either.
        archiver_.print_warning("Unknown file type: %s", {FmtArg(path)});
        return std::nullopt;
    }

    // The entries of the open directory `fd` (`path`): as read ahead with
    // it (`pre`, when listed), else listed here, their statuses read ahead
    // on the pool (a large directory, where it has several workers) or here
    // before the first (fewer calls than looking at each in turn; on one
    // CPU a worker would only take turns with the walk). `parent` and `index`:
    // where the directory was taken from (its subdirectories are read ahead
    // in turn).
    void walk_entries(const std::string& path, int fd, DirAhead* pre, const std::optional<std::string>& strip_prefix,
                      std::optional<dev_t> restrict_dev, const SubdirsAhead* parent, size_t index) {
        std::vector<ScanEntry> listed;
        std::vector<EntryAhead> listed_ahead;
        // True when a worker has already listed the directory; pre then also carries the statuses
        // of the entries and the subdirectories below. A pre that was opened but not listed is
        // treated like none.
        const bool had = pre && pre->listed;
        if (!had) listed = backup_io("scandir", [&] { return scandir_inorder(path, fd); });
        // Refers to whichever list applies, without a copy. rec_walk keeps pre alive until this
        // call returns.
        const std::vector<ScanEntry>& entries = had ? pre->entries : listed;
        // Declared after the directory's descriptor and its entries: the
        // reads ahead in it end before they go.
        std::optional<DirReadAhead> read_ahead;
        // A dry run reads nothing ahead here; rec_walk then looks up the entries it needs one by
        // one.
        if (!had && !dry_run_) {
            if (tree_ahead_ && entries.size() >= DirReadAhead::MIN_ENTRIES) {
                std::vector<std::string> names;
                names.reserve(entries.size());
                for (const auto& entry : entries) names.push_back(entry.name);
                read_ahead.emplace(*pool_, fd, path, std::move(names), check_plain_);
            } else {
                // The vector gets its full size first, because read_entry fills the element at the
                // index of its entry.
                listed_ahead.resize(entries.size());
                // The slash is worked out once for the whole directory, by the same rule as in
                // join_path.
                const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
                for (size_t i = 0; i < entries.size(); ++i)
                    DirReadAhead::read_entry(fd, prefix + entries[i].name, entries[i].name, listed_ahead[i],
                                             check_plain_);
            }
        }
        // Null when the statuses come from read_ahead, in a dry run and for an empty directory.
        const std::vector<EntryAhead>* ahead = had ? &pre->ahead : listed_ahead.empty() ? nullptr : &listed_ahead;
        std::unique_ptr<SubdirsAhead> own_subdirs;
        SubdirsAhead* subdirs = had ? pre->subdirs.get() : nullptr;
        // own_subdirs keeps the object alive for the length of the loop; subdirs points either at
        // it or at the one inside pre.
        if (!had && tree_ahead_) {
            own_subdirs = tree_ahead_->subdirs(parent, index, fd, path, entries);
            subdirs = own_subdirs.get();
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            if (interrupted()) break;
            const ScanEntry& entry = entries[i];
            // Comes from the finished list, from the pool's result for entry i, or is null, and
            // then rec_walk does the lookup.
            const EntryAhead* ahead_i = ahead ? &(*ahead)[i] : read_ahead ? &read_ahead->get(i) : nullptr;
            // Entries are opened relative to fd, which stays open during the loop, while the
            // joined path serves for matching and messages. normpath takes off the "./" when the
            // walk starts at ".": "./a" becomes "a".
            rec_walk(normpath(join_path(path, entry.name)), fd, entry.name, strip_prefix, restrict_dev, ahead_i,
                     subdirs, i);
        }
    }

    // Whether the path is included, and (when not) whether an excluded
    // directory is entered.
    bool match(const std::string& path, bool& recurse_dir) {
        // Both answers are taken under one lock, as a match() from another thread would overwrite
        // recurse_dir. Without workers the lock is not taken.
        std::unique_lock lk(matcher_mu_, std::defer_lock);
        if (tree_ahead_) lk.lock();  // the workers ask too
        const bool included = matcher_.match(path);
        recurse_dir = matcher_.recurse_dir;
        return included;
    }

    // `ahead`: the entry's status read ahead; `subdirs`: its directory's
    // subdirectories read ahead, the entry being the index-th.
    void rec_walk(const std::string& path, int parent_fd, const std::string& name,
                  const std::optional<std::string>& strip_prefix, std::optional<dev_t> restrict_dev,
                  const EntryAhead* ahead = nullptr, SubdirsAhead* subdirs = nullptr, size_t index = 0) {
        // Handles one object and, for a directory, what is below it: ask the matcher, get the
        // status, check the skip set, store, then descend. A BackupError on an entry is caught in
        // that entry's own call, so a bad file does not end the loop over its directory.
        if (interrupted()) return;
        std::optional<char> status;
        bool excluded_but_descending = false;
        // A status read ahead that failed is looked up again here (and
        // fails or not as the walk's own would).
        if (ahead && ahead->err) ahead = nullptr;
        // Put off until the matcher has answered, so an excluded path that is not entered costs no
        // lookup here.
        auto entry_status = [&] { return ahead ? ahead->status.st : lookup(path, parent_fd, name); };
        try {
            struct stat st {};
            bool recurse_dir = true;
            if (match(path, recurse_dir)) {
                st = entry_status();
            } else {
                // Printed at once, also for a directory that is still searched; this is why the
                // later exits for such a directory print no status line.
                archiver_.print_file_status('-', path);
                if (!recurse_dir) return;
                // The directory itself is not stored, but something below it may be included, so
                // it is still opened and walked.
                excluded_but_descending = true;
                st = entry_status();
                if (!S_ISDIR(st.st_mode)) return;
            }
            // A skipped object gets no status line and is not counted.
            if (skip_.count({st.st_dev, st.st_ino})) return;
            // False for an object on another device than the root under --one-file-system. Such a
            // directory is still passed to process_dir_with_fd, but its tag files and entries are
            // not looked at.
            bool recurse = !restrict_dev || st.st_dev == *restrict_dev;
            if (!S_ISDIR(st.st_mode)) {
                status = process_any(path, parent_fd, name, st, strip_prefix, ahead);
            } else {
                // The directory as a worker opened and read it ahead, or
                // opened here; its status through the descriptor carries its
                // flags where the file system reports them there.
                std::unique_ptr<DirAhead> pre = subdirs ? subdirs->take(index) : nullptr;
                // A worker's failed attempt is dropped and the directory opened again here, so
                // that an error that persists is raised in the walk and reported for this path.
                if (pre && pre->self.err) pre.reset();
                // Owns the descriptor if the directory is opened here; otherwise pre owns it.
                // child below is borrowed from one or the other and is valid until this block
                // ends.
                FdGuard opened;
                EntryAhead self;
                if (pre) {
                    self = pre->self;
                } else {
                    opened.reset(backup_io("dir_open", [&] { return os_open(flags_dir, path, parent_fd, name, true); }));
                    self.status = backup_io("fstat", [&] {
                        platform::StatusAndFlags cur;
                        // An empty path with AT_EMPTY_PATH asks about the descriptor itself, so
                        // the answer is for the directory that was opened, whatever its name
                        // refers to by now.
                        if (int err = platform::stat_and_flags(opened.get(), "", AT_EMPTY_PATH, cur))
                            throw_os_error(err, path);
                        return cur;
                    });
                }
                const int child = pre ? pre->fd.get() : opened.get();
                // Something else may have taken the directory's place between the lookup and the
                // open, so the earlier status is checked against that of the descriptor, and the
                // result is used from here on.
                st = stat_update_check(st, self.status.st);
                if (recurse) {
                    std::vector<std::string> tags = dir_is_tagged(child, exclude_caches_, exclude_if_present_);
                    if (!tags.empty()) {
                        // With --keep-exclude-tags the directory and its tag files are handed on
                        // and the rest is left out; without it nothing is stored. The tag files
                        // pass through rec_walk, so the patterns still apply to them. A directory
                        // that was itself excluded gets neither, and its '-' line is already out.
                        if (!excluded_but_descending) {
                            if (keep_exclude_tags_) {
                                if (!dry_run_) fso_->process_dir_with_fd(path, child, st, strip_prefix, &self);
                                for (const auto& tag : tags)
                                    rec_walk(join_path(path, tag), child, tag, strip_prefix, restrict_dev);
                            }
                            archiver_.print_file_status('-', path);
                        }
                        return;
                    }
                }
                // The directory is processed before its entries, while its status line comes after
                // theirs, from finish() at the end.
                if (!excluded_but_descending)
                    status = dry_run_ ? std::optional<char>('+')
                                      : fso_->process_dir_with_fd(path, child, st, strip_prefix, &self);
                // child and pre must stay alive until this returns, because the calls below reach
                // their entries through them.
                if (recurse) walk_entries(path, child, pre.get(), strip_prefix, restrict_dev, subdirs, index);
            }
        } catch (const BackupItemExcluded&) {
            status = '-';
        } catch (const BackupError& e) {
            // Covers what can fail for this object, such as the lookup, the open, the listing or
            // the storing. Exceptions of other kinds pass through and end the run.
            archiver_.print_warning_instance(BackupWarning(path, e));
            status = 'E';
        }
        if (excluded_but_descending) return;
        finish(status, path);
    }

    Archiver& archiver_;
    // A reference, so the options have to outlive the run; create_archive keeps them in a local
    // variable.
    const CreateCmdOptions& options_;
    // Null in a dry run, which is how the constructor recognises one.
    FilesystemObjectProcessors* fso_;
    // Shared with the workers when tree_ahead_ is set, and then to be used under matcher_mu_.
    PatternMatcher& matcher_;
    WorkerPool* pool_;
    bool check_plain_;
    bool dry_run_, read_special_, exclude_caches_, keep_exclude_tags_;
    std::vector<std::string> exclude_if_present_;
    // Device and inode of what is not to be walked: the directories from init_skip_set and the
    // PATHs already done. The workers read it without a lock, so it must not change while anything
    // is read ahead.
    std::set<std::pair<dev_t, ino_t>> skip_;
    std::optional<dev_t> restrict_dev_;  // of the path being walked
    // Members are destroyed in reverse order, so this one and skip_ must stay above tree_ahead_,
    // whose callbacks use them until it is gone.
    std::mutex matcher_mu_;
    // Directories read ahead on the pool: where it has more than one worker
    // (on one CPU the walk would only hand its own work to another thread).
    std::optional<TreeReadAhead> tree_ahead_;
};

}  // namespace

// Runs a whole backup into an opened repository. The steps depend on one another in this order:
// options and times, cache, archive, processors, the walk, fso.finish(), the statistics, the save
// and at last closing the cache.
void create_archive(Archiver& archiver, Args& args, RepositoryBase& repository, Manifest& manifest,
                    const CreateHooks& hooks) {
    const CreateCmdOptions given = CreateCmdOptions::from(args);
    const bool dry_run = given.dry_run;
    PatternMatcher matcher = build_matcher(given.patterns, {});
    // Has to be set before the walk prints its first status line.
    archiver.output_list = given.output_list;
    archiver.output_filter = given.output_filter;

    // The times are taken before the first file is looked at, so changes made during the backup
    // fall after them. The archive gets a wall clock start and a monotonic one; from the latter a
    // duration can be measured even if the wall clock is set meanwhile.
    const int64_t start_backup = current_clock().wall_ns();
    archiver.start_backup = start_backup;
    const DateTime t0 = archive_ts_now();
    const double t0_monotonic = current_clock().monotonic();
    create_cmd_logger.info("Creating archive at \"%s\"", repository.location().redacted());

    // The null processor pointer is what makes this a dry run. It returns before a cache is opened
    // or an Archive is made, and no pool is passed, so the walk stays on this thread.
    if (dry_run) {
        CreateRun run(archiver, given, nullptr, matcher);
        run.init_skip_set(repository);
        run.run();
        if (sig_int()) throw Error("Got Ctrl-C / SIGINT.");
        return;
    }

    const std::string& name = given.name;
    const bool progress = given.progress;
    const bool iec = given.iec;
    const bool json = given.json;
    // JSON output consists of the statistics, so asking for it turns them on even without --stats.
    const bool stats_wanted = given.stats || json;
    const chunkers::ChunkerParams chunker_params = given.chunker_params.value_or(chunkers::CHUNKER_PARAMS);
    KeyBase& key = manifest.key();

    // Both stand before the cache so that they outlive it: the cache is opened on the view, and
    // copts holds a bare pointer to series.
    ManifestCacheView cache_view(manifest);
    ArchivesFilesCacheSource series(manifest);
    CacheOptions copts;
    copts.progress = progress;
    copts.cache_mode = given.files_cache_mode.value_or(std::string(FILES_CACHE_MODE_DEFAULT));
    copts.iec = iec;
    copts.archive_name = name;
    copts.start_backup = start_backup;
    copts.archive_source = &series;
    std::unique_ptr<AdHocWithFilesCache> cache = Cache::open(cache_view, copts);

    ArchiveOptions aopts;
    aopts.create = true;
    // What is read of each file is the metadata collector's (below).
    aopts.progress = progress;
    aopts.log_json = archiver.log_json;
    aopts.iec = iec;
    aopts.chunker_params = chunker_params;
    aopts.start = t0;
    aopts.start_monotonic = t0_monotonic;
    Archive archive(manifest, name, *cache, aopts);

    MetadataOptions mopts;
    // The access time is stored on request, so its flag has to be turned round; the others are
    // already in the form "leave this out".
    mopts.noatime = !given.atime;
    mopts.noctime = given.noctime;
    mopts.nobirthtime = given.nobirthtime;
    mopts.numeric_ids = given.numeric_ids;
    mopts.noflags = given.noflags;
    mopts.noacls = given.noacls;
    mopts.noxattrs = given.noxattrs;
    MetadataCollector collector(mopts);
    AdHocProcessorCache pcache(*cache, manifest.repo_objs());
    // Stands before chunks_processor and run, which are given its address, so that it is destroyed
    // after them.
    WorkerPool pool;
    ChunksProcessor chunks_processor(key, pcache, &pool);
    ProcessorOptions popts;
    popts.show_progress = progress;
    popts.sparse = given.sparse;
    popts.log_json = archiver.log_json;
    popts.iec = iec;
    popts.files_changed = parse_files_changed(given.files_changed.value_or("ctime"));
    // The processors call back for two things: adding an item to the archive and printing a status
    // line. The callbacks hold references to archive and archiver, which therefore have to outlive
    // fso.
    FilesystemObjectProcessors fso(
        collector, pcache, key, [&archive](Item& item, Statistics& stats) { archive.add_item(item, true, &stats); },
        chunks_processor, chunker_params, popts,
        [&archiver](std::optional<char> status, std::string_view path) { archiver.print_file_status(status, path); });

    if (hooks.after_content_read) fso.after_content_read = hooks.after_content_read;
    // Files are read one after the other while the chunks of those before
    // are still being hashed, compressed and stored.
    fso.set_pipelined(true);
    // A first backup (or one without a files cache) opens every file anyway.
    FilesCache& files_cache = cache->files_cache();
    const bool check_plain = !files_cache.disabled() && !files_cache.files().empty();
    CreateRun run(archiver, given, &fso, matcher, &pool, check_plain);
    // Before run(), since the walk would otherwise go into the cache directory and a local
    // repository.
    run.init_skip_set(repository);
    run.run();
    // In pipelined mode chunks of the last files may still be on their way when the walk returns,
    // so this has to come before the statistics are added up and the archive is saved.
    fso.finish();

    if (progress) archive.stats().show_progress(nullptr, true);
    // The walk and the processors counted in the statistics of fso; they are added to the
    // archive's once, here.
    archive.stats() += fso.stats();
    // What went over the wire to a server (a local repository counts none).
    archive.stats().rx_bytes = repository.rx_bytes();
    archive.stats().tx_bytes = repository.tx_bytes();
    // An interrupted walk returns normally, so without this test its partial result would be saved
    // as a complete archive.
    if (sig_int()) throw Error("Got Ctrl-C / SIGINT.");
    archive.save(std::nullopt, given.comment.value_or(""), given.timestamp);
    if (stats_wanted) {
        if (json) {
            Json extra = Json::obj({{"archive", archive.info().to_json()}});
            json_print(basic_json_data(manifest_json(manifest), cache->path(), std::move(extra)));
        } else {
            archive.log_summary();
        }
    }
    // Comes after the save; an exception on the way, from an interrupt or a failed save, skips it.
    cache->close();
}

// The options are read for the errors this may raise, and the result is dropped.
void check_options_create(const Args& args) { (void)CreateCmdOptions::from(args); }

void do_create(Archiver& archiver, Args& args) {
    Wrapped w = wrapped(args);
    // create_archive takes references, so both pointers are checked before they are dereferenced;
    // a null one is a mistake in the program, not in its use.
    if (!w.repository || !w.manifest) throw ProgrammingError("create runs with an opened repository and manifest");
    create_archive(archiver, args, *w.repository, *w.manifest);
}

}  // namespace vesk::archiver

/*
 * Mounts a repository or archive through FUSE and unmounts it again. The mount and veskfs parsers
 * share one set of arguments, so a single MountOptions serves both. do_mount first checks what
 * needs no repository, namely FUSE support and the mountpoint, and then lets invoke open the
 * repository and run mount_opened. That function packs the archive filters, item filters and id
 * options into a FuseBackendArgs and hands it to one of two file systems, depending on whether the
 * chosen FUSE binding is path based. Unmounting needs just the mountpoint.
 */
#include "vesk/archiver/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/common_options.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/fuse_impl.h"
#include "vesk/fuse_operations.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/process.h"
#include "vesk/hlfuse.h"
#include "vesk/logger.h"
#include "vesk/manifest.h"
#include "vesk/repository_cache.h"

namespace vesk::archiver {

namespace {

auto mount_cmds_logger = create_logger("vesk.archiver.mount");

constexpr const char* mount_epilog = R"(This command mounts a repository or an archive as a FUSE filesystem.
This can be useful for browsing or restoring individual files.

When restoring, take into account that the current FUSE implementation does
not support special fs flags and ACLs.

When mounting a repository, the top directories will be named like the
archives and the directory structure below these will be loaded on-demand from
the repository when entering these directories, so expect some delay.

Unless the ``--foreground`` option is given the command will run in the
background until the filesystem is ``umounted``.

Performance tips:

- when doing a "whole repository" mount:
  do not enter archive directories if not needed, this avoids on-demand loading.
- only mount a specific archive, not the whole repository.
- only mount specific paths in a specific archive, not the complete archive.

The command ``veskfs`` provides a wrapper for ``vesk mount``. This can also be
used in fstab entries:
``/path/to/repo /mnt/point fuse.veskfs defaults,noauto 0 0``

To allow a regular user to use fstab entries, add the ``user`` option:
``/path/to/repo /mnt/point fuse.veskfs defaults,noauto,user 0 0``

For FUSE configuration and mount options, see the mount.fuse(8) manual page.

Vesk's default behavior is to use the archived user and group names of each
file and map them to the system's respective user and group ids.
Alternatively, using ``numeric-ids`` will instead use the archived user and
group ids without any mapping.

The ``uid`` and ``gid`` mount options (implemented by Vesk) can be used to
override the user and group ids of all files (i.e., ``vesk mount -o
uid=1000,gid=1000``).

The man page references ``user_id`` and ``group_id`` mount options
(implemented by fuse) which specify the user and group id of the mount owner
(aka, the user who does the mounting). It is set automatically by libfuse (or
the filesystem if libfuse is not used). However, you should not specify these
manually. Unlike the ``uid`` and ``gid`` mount options which affect all files,
``user_id`` and ``group_id`` affect the user and group id of the mounted
(base) directory.

Additional mount options supported by vesk:

- ``versions``: when used with a repository mount, this gives a merged, versioned
  view of the files in the archives. EXPERIMENTAL, layout may change in future.
- ``allow_damaged_files``: by default damaged files (where chunks are missing)
  will return EIO (I/O error) when trying to read the related parts of the file.
  Set this option to replace the missing parts with all-zero bytes.
- ``ignore_permissions``: for security reasons the ``default_permissions`` mount
  option is internally enforced by vesk. ``ignore_permissions`` can be given to
  not enforce ``default_permissions``.

The ``VESK_MOUNT_DATA_CACHE_ENTRIES`` environment variable is meant for advanced users
to tweak the performance. It sets the number of cached data chunks; additional
memory usage can be up to ~8 MiB times this number. The default is the number
of CPU cores.

What happens to the mount when the process ends depends on the FUSE binding
(``VESK_FUSE_IMPL``):

- ``highlevel`` (tried first by default) unmounts whatever ends the process:
  SIGINT, SIGTERM or SIGHUP, in the foreground or in the background.
- ``lowlevel-async`` and ``lowlevel`` leave the filesystem mounted when a
  signal ends the process, except ^C/SIGINT in the foreground, which unmounts
  cleanly. Unmounting on a signal could cause an active rsync or similar
  process to delete data unintentionally; such a mount is taken down with
  ``vesk umount``.

A process that crashes does not unmount, whatever the binding.

Debugging: a daemonized mount sends its output to the null device; use
``--foreground`` or ``VESK_LOGGING_CONF`` to see it.
)";

// Arguments added here reach both command lines. Each one that matters must also be read in
// MountOptions::from, which looks the values up by their dest names.
void define_vesk_mount(ArgumentParser& p) {
    p.add_argument("mountpoint").metavar("MOUNTPOINT").help("where to mount filesystem");
    p.add_argument("-f", "--foreground").dest("foreground").store_true().help("stay in foreground, do not daemonize");
    p.add_argument("-o").dest("options").highlander().help("Extra mount options");
    p.add_argument("--numeric-ids").dest("numeric_ids").store_true()
        .help("use numeric user and group identifiers from archives");
    // Called with its default switches; the chosen filters later decide which archives the mounted
    // tree lists.
    define_archive_filters_group(p);
    p.add_argument("paths").metavar("PATH").nargs(argparse::Nargs::zero_or_more()).type(argtypes::path_spec())
        .help("paths to extract; patterns are supported");
    // The tag file options are left out, while --strip-components is added and comes back through
    // ItemPatternArgs.
    define_exclusion_group(p, /*tag_files=*/false, /*strip_components=*/true);
}

}  // namespace

void build_parser_mount(ArgumentParser& p) {
    p.description = "Mounts an archive or an entire repository as a FUSE filesystem.";
    p.epilog = mount_epilog;
    define_vesk_mount(p);
}

void build_parser_veskfs(ArgumentParser& p) {
    p.description = "Mounts an archive or an entire repository as a FUSE filesystem.";
    p.epilog = "For more information, see vesk mount --help.";
    define_vesk_mount(p);
}

namespace {

// Opened only after do_mount's own checks, which need no repository.
Needs mount_needs() {
    Needs n;
    n.repo.use = true;
    n.repo.lock = LockMode::Shared;
    n.repo.manifest = true;
    n.repo.compatibility = std::vector<std::string_view>{"read"};
    return n;
}

// The options of mount (and of veskfs, which has the same).
struct MountOptions {
    std::string mountpoint;
    bool foreground = false;
    // Unset when -o was not given; the text is passed on to the file system's mount call as it
    // stands.
    std::optional<std::string> options;  // -o
    bool numeric_ids = false;
    // There is no "name" argument on this command line, so filters.name stays unset and
    // list_considering does not refuse the listing.
    ArchiveFilterArgs filters;
    ItemPatternArgs items;
    static MountOptions from(const Args& args) {
        MountOptions o;
        o.mountpoint = args.get_str("mountpoint");
        o.foreground = args.get_bool("foreground");
        o.options = args.get_opt_str("options");
        o.numeric_ids = args.get_bool("numeric_ids");
        o.filters = ArchiveFilterArgs::from(args);
        o.items = ItemPatternArgs::from(args);
        return o;
    }
};

// Does the actual mounting and must run inside invoke, since wrapped(args) yields the repository
// and manifest that were opened there. Everything built here refers to those two objects, so the
// file system has to be finished before this function returns.
void mount_opened(Args& args, const MountOptions& o) {
    const std::string& mountpoint = o.mountpoint;
    Wrapped opened = wrapped(args);
    if (!opened.repository || !opened.manifest) throw ProgrammingError("do_mount: no repository was opened");
    Manifest& manifest = *opened.manifest;

    const int64_t strip = o.items.strip_components;
    const PatternArgs& patterns = o.items.patterns;
    const std::vector<std::string>& paths = o.items.paths;
    FuseBackendArgs tree;
    // Evaluated when the file system calls it, not here. The filters are copied into the closure,
    // but the manifest is held by reference and must stay alive as long as the tree is in use.
    tree.list_archives = [&manifest, filters = o.filters] { return list_considering(manifest.archives(), filters); };
    // A matcher counts its matches: every archive gets a fresh one.
    tree.make_filter = [patterns, paths, strip]() -> ItemCache::Filter {
        ItemFilter filter = build_filter(build_matcher(patterns, paths), strip);
        // Copies of this closure share one matcher, because ItemFilter holds it through a shared
        // pointer. A fresh count therefore needs another call of make_filter; copying the returned
        // filter is not enough.
        return [filter](const Item& item) { return filter(item); };
    };
    // The same number goes to the filter and to the tree. The filter drops paths too short to
    // survive stripping, for example "a/b" with 2, so both values must agree.
    tree.strip_components = strip;
    tree.numeric_ids = o.numeric_ids;

    ManifestArchiveAccess access(manifest);
    const CommonArgs common = CommonArgs::from(args);
    auto show_rc = [](int exit_code) { do_show_rc(exit_code); };
    // Either branch moves tree away, so it must not be used after the file system has been
    // constructed.
    if (fuse_impl().is_path_based()) {
        // Over the repository itself: this file system keeps no fetched
        // objects.
        hlfuse::FuseBackend fs(access, std::move(tree), *opened.repository, mount_data_cache_entries());
        fs.foreground_exit = show_rc;
        mount_cmds_logger.info("Mounting filesystem");
        fs.mount(mountpoint, o.options, o.foreground, common.show_rc);
        // The path-based mount is complete at this point; the rest sets up the repository wrapper
        // that the other binding reads through.
        return;
    }

    CacheIfRemoteOptions cache_options;
    // A plain pointer into the manifest, which has to outlive the wrapper created from these
    // options.
    cache_options.decrypted_cache = &manifest.repo_objs();
    std::unique_ptr<RepositoryNoCache> decrypted = cache_if_remote(*opened.repository, std::move(cache_options));
    // Declared after decrypted, so it is destroyed before the repository wrapper it was given.
    FuseOperations ops(access, std::move(tree), *decrypted);
    ops.foreground_exit = show_rc;
    mount_cmds_logger.info("Mounting filesystem");
    ops.mount(mountpoint, o.options, o.foreground, common.show_rc);
    // Must come after the mount call has returned, because ops works on this wrapper while it
    // serves the file system.
    decrypted->close();
}

}  // namespace

void check_options_mount(const Args& args) { (void)MountOptions::from(args); }

void do_mount(Archiver& archiver, Args& args) {
    const FuseImpl& impl = fuse_impl();
    // Comes before all other checks, so a missing binding is reported even when the mountpoint or
    // the options are wrong too.
    if (!impl.has_any_fuse())
        throw RTError("vesk mount not available: no FUSE support, VESK_FUSE_IMPL=" + impl.impl_list + ".");
    const MountOptions o = MountOptions::from(args);
    const std::string& mountpoint = o.mountpoint;
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted. A path that does not
    // exist, one that cannot be examined and one that is not a directory all give the same
    // message.
    if (::stat(mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw RTError(mountpoint + ": Mountpoint must be an **existing directory**");
    // All three permissions are required together. access() tests with the real user id of the
    // process, not the effective one.
    if (::access(mountpoint.c_str(), R_OK | W_OK | X_OK) != 0)
        throw RTError(mountpoint + ": Mountpoint must be a **writable** directory");
    // Nothing was opened up to here, so a bad mountpoint fails without taking the repository lock.
    invoke(archiver, args, mount_needs(), [&args, &o] { mount_opened(args, o); });
}

void build_parser_umount(ArgumentParser& p) {
    p.description = "Unmounts the FUSE filesystem.";
    p.epilog = R"(This command un-mounts a FUSE filesystem that was mounted with ``vesk mount``.

This is a convenience wrapper that just calls the platform-specific shell
command - usually this is either umount or fusermount -u.
)";
    p.add_argument("mountpoint").metavar("MOUNTPOINT").help("mountpoint of the filesystem to umount");
}

namespace {

struct UmountOptions {
    std::string mountpoint;
    static UmountOptions from(const Args& args) { return {args.get_str("mountpoint")}; }
};

}  // namespace

void check_options_umount(const Args& args) { (void)UmountOptions::from(args); }

// Takes no repository and no lock; the work is done by the helper of the same name, which gets the
// mountpoint as typed.
void do_umount(Archiver&, Args& args) { umount(UmountOptions::from(args).mountpoint); }

}  // namespace vesk::archiver

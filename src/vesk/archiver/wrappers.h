// The repository wrappers: what a command's handler gets opened for it,
// driven by the `needs` of its entry in the command table.
//
// invoke() opens, in this order, the repository of --repo (created first for
// repo-create, locked shared, exclusive or not at all, waiting up to the
// run's --lock-wait), checks its version, loads the manifest with the key
// (asking for the passphrase where needed) and the compatibility categories
// of the command, lets --compression replace the object formatter's
// compressor, runs the security checks, opens the client cache; then the same
// for the repository of --other-repo (the source of repo-create and transfer,
// which transfer opens first); then the archive named by NAME. The handler
// finds them among its arguments under "repository", "manifest", "cache",
// "other_repository", "other_manifest", "other_cache" and "archive" (read
// them with wrapped()). Everything is closed again in reverse order of
// opening: on success the cache commits and the repository is closed, so a
// lock that was lost meanwhile is reported; on failure nothing is committed,
// every close is quiet, and a repository this run created is removed again,
// so that the same command can simply be run again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archiver/commands.h"
#include "vesk/cache.h"
#include "vesk/helpers/location.h"
#include "vesk/manifest.h"
#include "vesk/remote_repository.h"
#include "vesk/repository.h"

namespace vesk::archiver {

// The error when neither --repo nor VESK_REPO gave a repository.
inline constexpr std::string_view MISSING_REPOSITORY = "missing repository, please use --repo or VESK_REPO env var!";

// How get_repository builds a repository object.
struct RepositorySettings {
    bool create = false;
    bool exclusive = false;
    double lock_wait = 1.0;
    bool lock = true;
    // The source is of the older format (--from-vesk1).
    bool v1_or_v2 = false;
};

// The unopened repository object for a location: the store-backed repository
// for plain paths and "file", "sftp", "rclone", "s3" and "b2" URLs, the
// remote client for "ssh" and "socket" (connected when opened). Older-format
// repositories are an Error saying that this version does not support them yet.
std::unique_ptr<RepositoryBase> get_repository(const Location& location, const RepositorySettings& settings,
                                               const Args& args);

// How to reach a server, from the common options (--rsh, --remote-path,
// --socket, --upload-ratelimit, --upload-buffer, --debug-topic).
RemoteOptions remote_options(const Args& args);

// Builds repository objects for invoke(); tests give their own.
using RepositoryFactory =
    std::function<std::unique_ptr<RepositoryBase>(const Location&, const RepositorySettings&, const Args&)>;

// The manifest categories of a wrapper's settings. Unless `create` is set, a
// wrapper that loads a manifest or opens a cache must be given categories,
// and one that loads neither, or creates, must not (creating uses the empty
// list). A violation, or an unknown category name, is ProgrammingError
// naming decorator_name.
std::vector<Manifest::Operation> compat_check(bool create, bool manifest, bool cache,
                                              const std::optional<std::vector<std::string_view>>& compatibility,
                                              std::string_view decorator_name);
// The same check of a command's needs (both repositories).
void check_needs(const Needs& needs);

// What the wrappers handed to the handler; absent pointers were not opened.
struct Wrapped {
    RepositoryBase* repository = nullptr;
    Manifest* manifest = nullptr;
    AdHocWithFilesCache* cache = nullptr;
    RepositoryBase* other_repository = nullptr;
    Manifest* other_manifest = nullptr;
    AdHocWithFilesCache* other_cache = nullptr;
    Archive* archive = nullptr;
};
Wrapped wrapped(const Args& args);

// Runs `handler` with what `needs` asks for, opened and closed as described
// above. The frame gives the lock wait, the backup start time and whether
// the archive logs JSON.
void invoke(const FrameState& frame, Args& args, const Needs& needs, const std::function<void()>& handler,
            const RepositoryFactory& factory = get_repository);

// Loads listed archives from the manifest's repository with its key, for
// ArchiveFormatter; `deleted`: the archives are soft-deleted ones. An archive
// whose metadata object is missing loads as nullptr.
std::function<std::unique_ptr<Archive>(const ArchiveInfo&)> archive_loader(Manifest& manifest, bool iec = false,
                                                                          bool deleted = false);

}  // namespace vesk::archiver

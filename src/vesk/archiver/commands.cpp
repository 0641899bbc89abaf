/*
 * Binds each command word to its parser builder, handler, options check and a description of what
 * must be open before the handler runs, and keeps a second, smaller table for the command groups.
 * The helpers at the top only assemble such descriptions; they open nothing themselves, since the
 * wrappers act on them later. Control comes back here once a command line is parsed: the handler
 * name found there leads through find_command_by_handler to the entry, and its needs say what to
 * open. Both tables are built on first use and stay constant afterwards, so the references and
 * pointers handed out remain valid until the program's static objects are destroyed.
 */
#include "vesk/archiver/commands.h"

#include "vesk/helpers/errors.h"

namespace vesk::archiver {

namespace {

using L = LockMode;

// A repository without manifest.
RepoNeeds repo(L lock) {
    // The fields not set here keep their defaults: no manifest, no cache, security checks on, and
    // compatibility without a value, which is how a repository opened without its manifest has to
    // look.
    RepoNeeds r;
    r.use = true;
    // L::None still leaves use true, so the repository is opened, just without a lock. break-lock
    // depends on this, because it could not wait for the very lock it is asked to remove.
    r.lock = lock;
    return r;
}

// A repository with its manifest, checked for the categories (none: no
// feature check), and the cache.
RepoNeeds repo(L lock, std::vector<std::string_view> compat, bool cache = false) {
    // Builds on the one-argument overload. For example, repo(L::Shared, {"read"}) gives use =
    // true, lock = Shared, manifest = true, cache = false and compatibility = {"read"}.
    RepoNeeds r = repo(lock);
    r.manifest = true;
    // This overload is the only helper that sets cache, and it sets manifest as well, so no entry
    // can ask for the cache without the manifest it depends on.
    r.cache = cache;
    // The assignment gives the optional a value even when the list is empty. That keeps an empty
    // list (manifest loaded, no feature check) apart from no value at all (manifest not loaded),
    // so no_operation_check must not be replaced by leaving the field unset.
    r.compatibility = std::move(compat);
    return r;
}

// The key keeps the passphrase it was opened with, to be saved again with it.
RepoNeeds keeping_passphrase(RepoNeeds r) {
    // Has an effect only where a key gets loaded, which happens together with the manifest, so the
    // argument should come from the overload that takes categories. Lock, cache and categories
    // pass through unchanged.
    r.keep_passphrase = true;
    return r;
}

// The manifest without a feature check (debug commands).
const std::vector<std::string_view> no_operation_check{};

// For the common case of a single repository: other keeps use = false and archive stays false, so
// neither a second repository nor an archive is requested.
Needs needs(RepoNeeds r) {
    Needs n;
    n.repo = std::move(r);
    return n;
}

// The archive is opened within the scope of the main repository, so r has to describe one that is
// used. Each entry built with this helper also asks for the manifest.
Needs with_archive(RepoNeeds r) {
    Needs n = needs(std::move(r));
    n.archive = true;
    return n;
}

// Both repositories have use = false here, so their default lock mode of Shared has no effect and
// the handler starts with nothing opened for it.
const Needs none{};

// Describes two repositories: the one to be created and the source given by --other-repo. As
// other_outside stays false, the new repository is the outer one and the source is opened inside
// its scope.
Needs repo_create_needs() {
    Needs n;
    // The overload without categories is needed here: a repository that is yet to be created has
    // no manifest to load or check, and compatibility must stay without a value when create is
    // set.
    n.repo = repo(L::Exclusive);
    n.repo.create = true;
    n.other = repo(L::Exclusive, {"read"});
    return n;
}

// Archives are read from other and written to repo, hence the category "read" for the first and
// "write" for the second. Only the destination uses the client cache.
Needs transfer_needs() {
    Needs n;
    n.other = repo(L::Exclusive, {"read"});
    // Reverses the usual nesting, so the source is opened before the destination and encloses it.
    // This flag decides the order, not the sequence of the assignments here.
    n.other_outside = true;
    n.repo = repo(L::Shared, {"write"}, true);
    return n;
}

}  // namespace

// Entries are filled by position, and several neighbouring fields are string views, so swapping
// name and group would still compile. A name alone does not identify an entry: "info" stands both
// at the top level and in the group "debug", so name and group belong together. The handler name
// is written out beside the function pointer and must be kept in step with it by hand; it has to
// be unique, since lookups go by it.
const std::vector<CommandSpec>& command_table() {
    // The order is that of the command list in the main help.
    static const std::vector<CommandSpec> table = {
        {"analyze", "", "analyze archives", build_parser_analyze, do_analyze, "do_analyze",
         needs(repo(L::Shared, {"read"})), check_options_analyze},
        {"crud", "benchmark", "benchmarks Vesk CRUD (create, extract, update, delete).", build_parser_benchmark_crud,
         do_benchmark_crud, "do_benchmark_crud", none, check_options_benchmark_crud},
        {"cpu", "benchmark", "benchmarks Vesk CPU-bound operations.", build_parser_benchmark_cpu, do_benchmark_cpu,
         "do_benchmark_cpu", none, no_options},
        {"check", "", "verify the repository", build_parser_check, do_check, "do_check",
         needs(repo(L::Exclusive)), check_options_check},
        {"compact", "", "compact the repository", build_parser_compact, do_compact, "do_compact",
         needs(repo(L::Exclusive, {"delete"})), check_options_compact},
        {"completion", "", "output shell completion script", build_parser_completion, do_completion, "do_completion",
         none, check_options_completion},
        {"create", "", "create a backup", build_parser_create, do_create, "do_create",
         needs(repo(L::Shared, {"write"})), check_options_create},
        {"info", "debug", "show system infos for debugging / bug reports (debug)", build_parser_debug_info,
         do_debug_info, "do_debug_info", none, no_options},
        {"dump-archive-items", "debug", "dump archive items (metadata) (debug)", build_parser_debug_dump_archive_items,
         do_debug_dump_archive_items, "do_debug_dump_archive_items", needs(repo(L::Shared, no_operation_check)),
         check_options_debug_dump_archive_items},
        {"dump-archive", "debug", "dump decoded archive metadata (debug)", build_parser_debug_dump_archive,
         do_debug_dump_archive, "do_debug_dump_archive", needs(repo(L::Shared, no_operation_check)),
         check_options_debug_dump_archive},
        {"dump-manifest", "debug", "dump decoded repository metadata (debug)", build_parser_debug_dump_manifest,
         do_debug_dump_manifest, "do_debug_dump_manifest", needs(repo(L::Shared, no_operation_check)),
         check_options_debug_dump_manifest},
        {"dump-repo-objs", "debug", "dump repo objects (debug)", build_parser_debug_dump_repo_objs,
         do_debug_dump_repo_objs, "do_debug_dump_repo_objs", needs(repo(L::Shared)), no_options},
        {"search-repo-objs", "debug", "search repo objects (debug)", build_parser_debug_search_repo_objs,
         do_debug_search_repo_objs, "do_debug_search_repo_objs", needs(repo(L::Shared)),
         check_options_debug_search_repo_objs},
        {"get-obj", "debug", "get object from repository (debug)", build_parser_debug_get_obj, do_debug_get_obj,
         "do_debug_get_obj", needs(repo(L::Shared)), check_options_debug_get_obj},
        {"id-hash", "debug", "compute id-hash for some file content (debug)", build_parser_debug_id_hash,
         do_debug_id_hash, "do_debug_id_hash", needs(repo(L::Shared, no_operation_check)), check_options_debug_id_hash},
        {"parse-obj", "debug", "parse vesk object file into meta dict and data", build_parser_debug_parse_obj,
         do_debug_parse_obj, "do_debug_parse_obj", needs(repo(L::Shared, no_operation_check)),
         check_options_debug_parse_obj},
        {"format-obj", "debug", "format file and metadata into a Vesk object file", build_parser_debug_format_obj,
         do_debug_format_obj, "do_debug_format_obj", needs(repo(L::Shared, no_operation_check)),
         check_options_debug_format_obj},
        {"put-obj", "debug", "put object to repository (debug)", build_parser_debug_put_obj, do_debug_put_obj,
         "do_debug_put_obj", needs(repo(L::Shared)), check_options_debug_put_obj},
        {"delete-obj", "debug", "delete object from repository (debug)", build_parser_debug_delete_obj,
         do_debug_delete_obj, "do_debug_delete_obj", needs(repo(L::Exclusive)), check_options_debug_delete_obj},
        {"convert-profile", "debug", "convert a Vesk profile into the profiler tools' format (debug)",
         build_parser_debug_convert_profile, do_debug_convert_profile, "do_debug_convert_profile", none,
         check_options_debug_convert_profile},
        // delete and undelete load the manifest themselves (for "delete").
        {"delete", "", "delete archives", build_parser_delete, do_delete, "do_delete",
         needs(repo(L::Shared)), check_options_delete},
        {"diff", "", "find differences in archive contents", build_parser_diff, do_diff, "do_diff",
         needs(repo(L::Shared, {"read"})), check_options_diff},
        {"extract", "", "extract archive contents", build_parser_extract, do_extract, "do_extract",
         with_archive(repo(L::Shared, {"read"})), check_options_extract},
        {"help", "", "Extra help", build_parser_help, do_help, "do_help", none, check_options_help},
        {"info", "", "show repository or archive information", build_parser_info, do_info, "do_info",
         needs(repo(L::Shared, {"read"}, true)), check_options_info},
        {"export", "key", "export the repository key for backup", build_parser_key_export, do_key_export,
         "do_key_export", needs(repo(L::None)), check_options_key_export},
        {"import", "key", "import the repository key from backup", build_parser_key_import, do_key_import,
         "do_key_import", needs(repo(L::None)), check_options_key_import},
        {"change-passphrase", "key", "change the repository passphrase", build_parser_key_change_passphrase,
         do_change_passphrase, "do_change_passphrase", needs(repo(L::Shared, {"check"})), no_options},
        {"change-location", "key", "change the key location", build_parser_key_change_location, do_change_location,
         "do_change_location", needs(keeping_passphrase(repo(L::Exclusive, {"check"}, true))),
         check_options_change_location},
        {"list", "", "list archive contents", build_parser_list, do_list, "do_list",
         needs(repo(L::Shared, {"read"})), check_options_list},
        {"break-lock", "", "break the repository and cache locks", build_parser_break_lock, do_break_lock,
         "do_break_lock", needs(repo(L::None)), no_options},
        {"with-lock", "", "run a user command with the lock held", build_parser_with_lock, do_with_lock,
         "do_with_lock", needs(repo(L::Exclusive)), check_options_with_lock},
        // do_mount checks the binding and the mount point first, then opens
        // the repository itself (mount_needs()).
        {"mount", "", "mount a repository", build_parser_mount, do_mount, "do_mount", none, check_options_mount},
        {"umount", "", "unmount a repository", build_parser_umount, do_umount, "do_umount", none, check_options_umount},
        {"prune", "", "prune archives", build_parser_prune, do_prune, "do_prune",
         needs(repo(L::Shared, {"delete"})), check_options_prune},
        {"repo-compress", "", "Repository (re-)compression.", build_parser_repo_compress, do_repo_compress,
         "do_repo_compress", needs(repo(L::Shared, {"check"}, true)), check_options_repo_compress},
        {"repo-create", "", "create a new, empty repository", build_parser_repo_create, do_repo_create,
         "do_repo_create", repo_create_needs(), check_options_repo_create},
        {"repo-delete", "", "delete a repository", build_parser_repo_delete, do_repo_delete, "do_repo_delete",
         needs(repo(L::Exclusive)), check_options_repo_delete},
        {"repo-info", "", "show repository information", build_parser_repo_info, do_repo_info, "do_repo_info",
         needs(repo(L::Shared, {"read"}, true)), check_options_repo_info},
        {"repo-list", "", "list repository contents", build_parser_repo_list, do_repo_list, "do_repo_list",
         needs(repo(L::Shared, {"read"})), check_options_repo_list},
        {"recreate", "", "Recreate archives.", build_parser_recreate, do_recreate, "do_recreate",
         needs(repo(L::Shared, {"check"}, true)), check_options_recreate},
        {"rename", "", "rename an archive", build_parser_rename, do_rename, "do_rename",
         with_archive(repo(L::Shared, {"check"}, true)), check_options_rename},
        {"repo-space", "", "manage reserved space in a repository", build_parser_repo_space, do_repo_space,
         "do_repo_space", needs(repo(L::None)), check_options_repo_space},
        {"serve", "", "start the repository server process", build_parser_serve, do_serve, "do_serve", none,
         check_options_serve},
        {"tag", "", "tag archives", build_parser_tag, do_tag, "do_tag", needs(repo(L::Shared, {"write"}, true)),
         check_options_tag},
        {"export-tar", "", "create tarball from archive", build_parser_export_tar, do_export_tar, "do_export_tar",
         with_archive(repo(L::Shared, {"read"})), check_options_export_tar},
        {"import-tar", "", "Create a backup archive from a tarball", build_parser_import_tar, do_import_tar,
         "do_import_tar", needs(repo(L::Shared, {"write"}, true)), check_options_import_tar},
        {"transfer", "", "transfer of archives from another repository", build_parser_transfer, do_transfer,
         "do_transfer", transfer_needs(), check_options_transfer},
        {"undelete", "", "undelete archives", build_parser_undelete, do_undelete, "do_undelete",
         needs(repo(L::Shared)), check_options_undelete},
        {"version", "", "display the Vesk client and server versions", build_parser_version, do_version,
         "do_version", none, no_options},
    };
    // Each call returns the same vector, so callers may keep the address of an entry instead of
    // copying it.
    return table;
}

// The names here are the values that CommandSpec::group refers to, so a new group word in the
// command table needs an entry here too, or find_group returns nullptr for it.
const std::vector<GroupSpec>& group_table() {
    static const std::vector<GroupSpec> groups = {
        {"benchmark", "benchmark command", "benchmark command", "These commands do various benchmarks.\n"},
        {"debug", "debugging command (not intended for normal use)", "debugging command (not intended for normal use)",
         "These commands are not intended for normal use and potentially very dangerous if used incorrectly.\n\n"
         "They exist to improve debugging capabilities without direct system access, e.g.\n"
         "in case you ever run into some severe malfunction. Use them only if you know\n"
         "what you are doing or if a trusted developer tells you what to do.\n"},
        {"key", "manage the repository key", "Manage the keyfile or repokey of a repository", ""},
    };
    return groups;
}

// Searches by exact text in table order. The handler name need not follow the builder's name:
// "do_change_passphrase" finds the change-passphrase entry of the group "key", while
// "do_key_change_passphrase" finds nothing.
const CommandSpec* find_command_by_handler(std::string_view handler_name) {
    // The loop variable has to be a reference: the address returned must be that of the table's
    // own element, not of a copy that ends with the iteration.
    for (const auto& c : command_table())
        if (c.handler_name == handler_name) return &c;
    // An unknown or empty handler name ends up here, so callers have to test the result before
    // using it.
    return nullptr;
}

// Commands outside a group carry an empty group name, which matches no entry, so looking up their
// group gives nullptr. That is a normal answer and not an error.
const GroupSpec* find_group(std::string_view name) {
    for (const auto& g : group_table())
        if (g.name == name) return &g;
    return nullptr;
}

// Fills the check_options slot of commands without options of their own. It differs from nullptr,
// which marks a handler that still reads its options by name; with this function in place the slot
// can be called like any other.
void no_options(const Args&) {}

void not_implemented(std::string_view command) {
    // The declaration is [[noreturn]], so this must always leave by an exception. The command is
    // turned into a std::string first to allow the concatenation; "mount" would give "mount: not
    // implemented yet".
    throw Error(std::string(command) + ": not implemented yet");
}

}  // namespace vesk::archiver

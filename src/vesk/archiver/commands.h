// The command table: every command of the program with its parser builder,
// its handler and what the handler gets opened for it, in the order of the
// command list of the main help.
//
// A command module (create_cmd.cpp, key_cmds.cpp, ...) provides, per command,
// build_parser_X, which fills the command's parser (description, epilog,
// options), do_X, the handler, and check_options_X. Beside the builder, a
// struct of the command's options (XOptions) with a static from() reads the
// parsed record once; the handler reads its fields, never names. The frame creates the parser with the
// command-level common options and the handler selection, so a builder only
// adds what is the command's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/helpers/argparse.h"

namespace vesk::archiver {

class Archiver;

using argparse::Args;
using argparse::ArgumentParser;

// What the command frame (Archiver) holds for the command it runs and the
// repository wrappers read when they open its repositories and archive.
struct FrameState {
    // The lock wait of this run (set by run from --lock-wait).
    std::optional<int64_t> lock_wait;
    // Start of the backup in nanoseconds (set by create, handed to the cache).
    std::optional<int64_t> start_backup;
    // --log-json was given and the command is not serve.
    bool log_json = false;
};

using ParserBuilder = void (*)(ArgumentParser& parser);
using Handler = void (*)(Archiver& archiver, Args& args);
// Fills a command's options struct (XOptions::from, beside the command's
// parser builder) from a parsed command line and drops it. Handlers read
// their options through the same from(), so running this for every command
// on its minimal command line proves that each name a handler asks for is
// one its parser registers.
using OptionsCheck = void (*)(const Args& args);

enum class LockMode { None, Shared, Exclusive };

// What the repository wrappers prepare for one repository.
struct RepoNeeds {
    bool use = false;        // open a repository at all
    bool create = false;     // create it first
    LockMode lock = LockMode::Shared;
    bool manifest = false;   // load the manifest (and the key)
    bool cache = false;      // open the client cache (implies the manifest)
    bool secure = true;      // run the security checks after loading the manifest
    bool keep_passphrase = false;  // the loaded key keeps its passphrase (KeyBase::passphrase)
    // Operation categories whose mandatory features the manifest must
    // support ("read", "check", "write", "delete"): given exactly when the
    // manifest is loaded (possibly empty: no feature check); never when
    // creating.
    std::optional<std::vector<std::string_view>> compatibility;
};

// What a handler gets opened for it, outermost first: the repository of
// --repo, the one of --other-repo (source of repo-create and transfer), and
// the archive named by NAME. The wrappers of vesk/archiver/wrappers.h open
// and close them.
struct Needs {
    RepoNeeds repo;
    RepoNeeds other;
    bool other_outside = false;  // the other repository is opened first (transfer)
    bool archive = false;        // the archive named by NAME (inside the repository's scope)
};

struct CommandSpec {
    std::string_view name;     // "create", or the subcommand name within a group ("export")
    std::string_view group;    // "" or "benchmark", "debug", "key"
    std::string_view help;     // one line for the command list
    ParserBuilder build_parser;
    Handler handler;
    std::string_view handler_name;  // "do_create", "do_key_export": the value of the parsed "func"
    Needs needs;
    // nullptr: the handler still reads its options by name.
    OptionsCheck check_options = nullptr;
};

struct GroupSpec {
    std::string_view name;
    std::string_view help;
    std::string_view description;
    std::string_view epilog;
};

// ---------------------------------------------------------------- the commands

// The options check of a command that has no options of its own.
void no_options(const Args& args);

// The parser builders and handlers of the table, by command module
// (archiver/<module>.cpp). compact_cmd.h and create_cmd.h offer more of
// their modules (the garbage collector, create's hooks).

// The analyze command: finds directories whose contents change much between archives.
void build_parser_analyze(ArgumentParser& parser);
void do_analyze(Archiver& archiver, Args& args);
void check_options_analyze(const Args& args);

// The benchmark commands: whole-command and processor-bound speed.
void build_parser_benchmark_crud(ArgumentParser& parser);
void do_benchmark_crud(Archiver& archiver, Args& args);
void check_options_benchmark_crud(const Args& args);
void build_parser_benchmark_cpu(ArgumentParser& parser);
void do_benchmark_cpu(Archiver& archiver, Args& args);

// The check command: verifies the repository and its archives.
void build_parser_check(ArgumentParser& parser);
void do_check(Archiver& archiver, Args& args);
void check_options_check(const Args& args);

// The compact command: removes objects that no archive uses (compact_cmd.h).
void build_parser_compact(ArgumentParser& parser);
void do_compact(Archiver& archiver, Args& args);
void check_options_compact(const Args& args);

// The completion command: shell completion scripts.
void build_parser_completion(ArgumentParser& parser);
void do_completion(Archiver& archiver, Args& args);
void check_options_completion(const Args& args);

// The create command: makes a new archive (create_cmd.h).
void build_parser_create(ArgumentParser& parser);
// The handler: takes the repository and manifest the wrappers opened (shared
// lock, manifest for "write") and runs create_archive on them.
void do_create(Archiver& archiver, Args& args);
void check_options_create(const Args& args);

// The debug commands: low-level access for diagnosis.
void build_parser_debug_info(ArgumentParser& parser);
void do_debug_info(Archiver& archiver, Args& args);
void build_parser_debug_dump_archive_items(ArgumentParser& parser);
void do_debug_dump_archive_items(Archiver& archiver, Args& args);
void check_options_debug_dump_archive_items(const Args& args);
void build_parser_debug_dump_archive(ArgumentParser& parser);
void do_debug_dump_archive(Archiver& archiver, Args& args);
void check_options_debug_dump_archive(const Args& args);
void build_parser_debug_dump_manifest(ArgumentParser& parser);
void do_debug_dump_manifest(Archiver& archiver, Args& args);
void check_options_debug_dump_manifest(const Args& args);
void build_parser_debug_dump_repo_objs(ArgumentParser& parser);
void do_debug_dump_repo_objs(Archiver& archiver, Args& args);
void build_parser_debug_search_repo_objs(ArgumentParser& parser);
void do_debug_search_repo_objs(Archiver& archiver, Args& args);
void check_options_debug_search_repo_objs(const Args& args);
void build_parser_debug_get_obj(ArgumentParser& parser);
void do_debug_get_obj(Archiver& archiver, Args& args);
void check_options_debug_get_obj(const Args& args);
void build_parser_debug_id_hash(ArgumentParser& parser);
void do_debug_id_hash(Archiver& archiver, Args& args);
void check_options_debug_id_hash(const Args& args);
void build_parser_debug_parse_obj(ArgumentParser& parser);
void do_debug_parse_obj(Archiver& archiver, Args& args);
void check_options_debug_parse_obj(const Args& args);
void build_parser_debug_format_obj(ArgumentParser& parser);
void do_debug_format_obj(Archiver& archiver, Args& args);
void check_options_debug_format_obj(const Args& args);
void build_parser_debug_put_obj(ArgumentParser& parser);
void do_debug_put_obj(Archiver& archiver, Args& args);
void check_options_debug_put_obj(const Args& args);
void build_parser_debug_delete_obj(ArgumentParser& parser);
void do_debug_delete_obj(Archiver& archiver, Args& args);
void check_options_debug_delete_obj(const Args& args);
void build_parser_debug_convert_profile(ArgumentParser& parser);
void do_debug_convert_profile(Archiver& archiver, Args& args);
void check_options_debug_convert_profile(const Args& args);

// The delete command: soft-deletes archives.
void build_parser_delete(ArgumentParser& parser);
void do_delete(Archiver& archiver, Args& args);
void check_options_delete(const Args& args);

// The diff command: differences between two archives.
void build_parser_diff(ArgumentParser& parser);
void do_diff(Archiver& archiver, Args& args);
void check_options_diff(const Args& args);

// The extract command: restores archive contents.
void build_parser_extract(ArgumentParser& parser);
void do_extract(Archiver& archiver, Args& args);
void check_options_extract(const Args& args);

// The help command: the main help, help topics and command helps.
void build_parser_help(ArgumentParser& parser);
void do_help(Archiver& archiver, Args& args);
void check_options_help(const Args& args);
// Prints the help of a parser (a command group, or the main parser).
void do_subcommand_help(const ArgumentParser& parser);
// The help topics in the order of the help: name and reST text.
const std::vector<std::pair<std::string_view, std::string_view>>& help_topics();

// The info command: details and statistics of archives.
void build_parser_info(ArgumentParser& parser);
void do_info(Archiver& archiver, Args& args);
void check_options_info(const Args& args);

// The key commands: export, import, passphrase and location of the repository key.
void build_parser_key_export(ArgumentParser& parser);
void do_key_export(Archiver& archiver, Args& args);
void check_options_key_export(const Args& args);
void build_parser_key_import(ArgumentParser& parser);
void do_key_import(Archiver& archiver, Args& args);
void check_options_key_import(const Args& args);
void build_parser_key_change_passphrase(ArgumentParser& parser);
void do_change_passphrase(Archiver& archiver, Args& args);
void build_parser_key_change_location(ArgumentParser& parser);
void do_change_location(Archiver& archiver, Args& args);
void check_options_change_location(const Args& args);

// The list command: the items of an archive.
void build_parser_list(ArgumentParser& parser);
void do_list(Archiver& archiver, Args& args);
void check_options_list(const Args& args);

// The lock commands: break-lock and with-lock.
void build_parser_break_lock(ArgumentParser& parser);
void do_break_lock(Archiver& archiver, Args& args);
void build_parser_with_lock(ArgumentParser& parser);
void do_with_lock(Archiver& archiver, Args& args);
void check_options_with_lock(const Args& args);

// The mount and umount commands, and the veskfs command line.
void build_parser_mount(ArgumentParser& parser);
void do_mount(Archiver& archiver, Args& args);
void check_options_mount(const Args& args);
void build_parser_umount(ArgumentParser& parser);
void do_umount(Archiver& archiver, Args& args);
void check_options_umount(const Args& args);
// The parser of the program started as "veskfs": the mount command line
// without a command word.
void build_parser_veskfs(ArgumentParser& parser);

// The prune command: soft-deletes archives by retention rules.
void build_parser_prune(ArgumentParser& parser);
void do_prune(Archiver& archiver, Args& args);
void check_options_prune(const Args& args);

// The recreate command: rewrites archives.
void build_parser_recreate(ArgumentParser& parser);
void do_recreate(Archiver& archiver, Args& args);
void check_options_recreate(const Args& args);

// The rename command: renames an archive.
void build_parser_rename(ArgumentParser& parser);
void do_rename(Archiver& archiver, Args& args);
void check_options_rename(const Args& args);

// The repo-compress command: recompresses stored objects.
void build_parser_repo_compress(ArgumentParser& parser);
void do_repo_compress(Archiver& archiver, Args& args);
void check_options_repo_compress(const Args& args);

// The repo-create command: creates a new, empty repository.
void build_parser_repo_create(ArgumentParser& parser);
void do_repo_create(Archiver& archiver, Args& args);
void check_options_repo_create(const Args& args);

// The repo-delete command: deletes a repository.
void build_parser_repo_delete(ArgumentParser& parser);
void do_repo_delete(Archiver& archiver, Args& args);
void check_options_repo_delete(const Args& args);

// The repo-info command: shows repository information.
void build_parser_repo_info(ArgumentParser& parser);
void do_repo_info(Archiver& archiver, Args& args);
void check_options_repo_info(const Args& args);

// The repo-list command: lists the archives of a repository.
void build_parser_repo_list(ArgumentParser& parser);
void do_repo_list(Archiver& archiver, Args& args);
void check_options_repo_list(const Args& args);

// The repo-space command: reserves repository space for emergencies.
void build_parser_repo_space(ArgumentParser& parser);
void do_repo_space(Archiver& archiver, Args& args);
void check_options_repo_space(const Args& args);

// The serve command: the repository server.
void build_parser_serve(ArgumentParser& parser);
void do_serve(Archiver& archiver, Args& args);
void check_options_serve(const Args& args);

// The tag command: sets, adds and removes archive tags.
void build_parser_tag(ArgumentParser& parser);
void do_tag(Archiver& archiver, Args& args);
void check_options_tag(const Args& args);

// The export-tar and import-tar commands.
void build_parser_export_tar(ArgumentParser& parser);
void do_export_tar(Archiver& archiver, Args& args);
void check_options_export_tar(const Args& args);
void build_parser_import_tar(ArgumentParser& parser);
void do_import_tar(Archiver& archiver, Args& args);
void check_options_import_tar(const Args& args);

// The transfer command: copies archives from a related repository.
void build_parser_transfer(ArgumentParser& parser);
void do_transfer(Archiver& archiver, Args& args);
void check_options_transfer(const Args& args);

// The undelete command: restores soft-deleted archives.
void build_parser_undelete(ArgumentParser& parser);
void do_undelete(Archiver& archiver, Args& args);
void check_options_undelete(const Args& args);

// The version command: client and server versions.
void build_parser_version(ArgumentParser& parser);
void do_version(Archiver& archiver, Args& args);

// ---------------------------------------------------------------- the table

const std::vector<CommandSpec>& command_table();
const std::vector<GroupSpec>& group_table();
const CommandSpec* find_command_by_handler(std::string_view handler_name);
const GroupSpec* find_group(std::string_view name);

// Raised by handlers that this version does not provide yet.
[[noreturn]] void not_implemented(std::string_view command);

}  // namespace vesk::archiver

// The command table: every command of the program with its parser builder,
// its handler and what the handler gets opened for it, in the order of the
// command list of the main help.
//
// A command module (create_cmd.cpp, key_cmds.cpp, ...) provides, per command,
// build_parser_X, which fills the command's parser (description, epilog,
// options), and do_X, the handler. The frame creates the parser with the
// command-level common options and the handler selection, so a builder only
// adds what is the command's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/helpers/argparse.h"

namespace vesk::archiver {

class Archiver;

using argparse::Args;
using argparse::ArgumentParser;

using ParserBuilder = void (*)(ArgumentParser& parser);
using Handler = void (*)(Archiver& archiver, Args& args);

enum class LockMode { None, Shared, Exclusive };

// What the repository wrappers prepare for one repository.
struct RepoNeeds {
    bool use = false;        // open a repository at all
    bool create = false;     // create it first
    LockMode lock = LockMode::Shared;
    bool manifest = false;   // load the manifest (and the key)
    bool cache = false;      // open the client cache (implies the manifest)
    bool secure = true;      // run the security checks after loading the manifest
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
};

struct GroupSpec {
    std::string_view name;
    std::string_view help;
    std::string_view description;
    std::string_view epilog;
};

const std::vector<CommandSpec>& command_table();
const std::vector<GroupSpec>& group_table();
const CommandSpec* find_command_by_handler(std::string_view handler_name);
const GroupSpec* find_group(std::string_view name);

// Raised by handlers that this version does not provide yet.
[[noreturn]] void not_implemented(std::string_view command);

}  // namespace vesk::archiver

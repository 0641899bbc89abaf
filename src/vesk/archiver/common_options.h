// The common options that every command accepts at three places of the
// command line: before the command (main level), after a command group's name
// (group level) and after the command (command level), and their merge into
// one value per option, the later place winning.
//
//   vesk --info --lock-wait 5 list --lock-wait 7 --debug-topic a REPO::ARCH
//   -> log level info, lock wait 7, debug topics [a]
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/helpers/argparse.h"
#include "vesk/helpers/location.h"

namespace vesk::archiver {

// Level suffixes, from lowest to highest precedence.
inline constexpr std::string_view SUFFIX_MAIN = "_maincommand";
inline constexpr std::string_view SUFFIX_MID = "_midcommand";
inline constexpr std::string_view SUFFIX_SUB = "_subcommand";

// Adds the common options, in the order of their table, to a parser that
// only serves as their definition (CommonOptions copies them per level).
// The --lock-wait default comes from VESK_LOCK_WAIT, the --repo default from
// VESK_REPO, both read now.
void define_common_options(argparse::ArgumentParser& spec);

class CommonOptions {
public:
    CommonOptions();
    // Adds the group "Common options" to parser, every destination suffixed
    // with `suffix`. Without provide_defaults the help texts show the real
    // defaults but the values default to "not given here".
    void add_common_group(argparse::ArgumentParser& parser, std::string_view suffix, bool provide_defaults = false);
    // Folds the suffixed values into the plain destinations: the highest
    // level that gave a value wins; repeatable options are concatenated in
    // the order main, group, command.
    void resolve(argparse::Args& args) const;

private:
    argparse::ArgumentParser spec_;
    std::map<std::string, std::set<std::string>, std::less<>> common_options_;
    std::set<std::string> append_options_;
};

// The common options of one run, typed.
struct CommonArgs {
    std::string log_level = "warning";
    std::vector<std::string> debug_topics;
    bool progress = false;
    bool iec = false;
    bool log_json = false;
    int64_t lock_wait = 10;
    bool show_version = false;
    bool show_rc = false;
    int64_t umask = 0077;
    std::optional<std::string> remote_path;
    std::optional<int64_t> upload_ratelimit;  // KiB/s
    std::optional<int64_t> upload_buffer;     // MiB
    std::optional<std::string> debug_profile;
    std::optional<std::string> rsh;
    // --socket: off, on with the default socket, or on with a path.
    bool use_socket = false;
    std::optional<std::string> socket_path;
    Location location;  // --repo, else VESK_REPO; not valid when neither gave one

    // Reads the resolved record (after CommonOptions::resolve).
    static CommonArgs from(const argparse::Args& args);
};

}  // namespace vesk::archiver

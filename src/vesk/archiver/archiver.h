// The command frame: parses the command line into one record of option
// values, sets up logging, runs the chosen command's handler and turns its
// outcome into the process exit code. It also owns the printers that commands
// share: warnings and file status lines.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/archiver/commands.h"
#include "vesk/archiver/common_options.h"
#include "vesk/helpers/argparse.h"
#include "vesk/helpers/errors.h"

namespace vesk::archiver {

// The frame's fields for the repository wrappers (lock_wait, start_backup,
// log_json) are those of FrameState (vesk/archiver/commands.h).
class Archiver : public FrameState {
public:
    explicit Archiver(std::optional<int64_t> lock_wait = std::nullopt, std::optional<std::string> prog = std::nullopt);
    ~Archiver();
    Archiver(const Archiver&) = delete;
    Archiver& operator=(const Archiver&) = delete;

    // The program name the parser shows; absent: the name we were started as.
    std::optional<std::string> prog;
    // Set by commands that print file status lines, from --list and --filter.
    bool output_list = false;
    std::optional<std::string> output_filter;

    // The main parser with every command parser below it (built once).
    const argparse::ArgumentParser& parser();
    // Parses a command line without the program name; an empty one is "-h".
    // Throws ArgumentError (usage, exit 2), ParserExit (-h, --version), Error.
    argparse::Args parse_args(const std::vector<std::string>& args,
                              const argparse::ParseOptions& options = {});
    // Parses argv (with the program name). When the program runs as an SSH
    // forced command of "serve" (cmd: SSH_ORIGINAL_COMMAND), only the lock
    // wait, log level and debug topics are taken from the client's command line.
    argparse::Args get_args(const std::vector<std::string>& argv, const std::optional<std::string>& cmd);
    // Runs the selected handler and returns the exit code. Sets up what a
    // process does once (logging, the start-up checks), then run_command().
    int run(argparse::Args& args);
    // The part of run() that belongs to one command: umask, lock wait, fresh
    // per-command fields, the levels of the output loggers, the --stats /
    // --dry-run rule and the handler. Commands that run further commands in
    // this process (benchmark crud) call it with their own parse_args()
    // results; it returns get_ec().
    int run_command(argparse::Args& args);
    // The start-up checks before every command.
    void prerun_checks(bool is_serve);

    // The handler that the parsed arguments select: a command, or the help
    // of a command group or of the main parser.
    struct Selected {
        const CommandSpec* command = nullptr;   // a command's handler
        const argparse::ArgumentParser* help_of = nullptr;  // else: print this parser's help
        std::string name;                       // "do_create", "do_subcommand_help", ...
    };
    Selected get_func(const argparse::Args& args);

    // Logs a warning and records it for the exit code: wc (absent: the
    // warning does not affect the exit code), wt "percent" ("%s" fields) or
    // "curly" ("{}" fields), and the message id of the record.
    void print_warning(std::string_view msg, const FmtArgs& args = {}, std::optional<int> wc = 1,
                       std::string_view wt = "percent", std::string_view msgid = {});
    void print_warning_instance(const VeskWarning& warning);
    // One file status line (when --list is on and the filter lets it pass).
    void print_file_status(std::optional<char> status, std::string_view path);

private:
    void build_parser();
    std::unique_ptr<CommonOptions> common_options_;
    std::unique_ptr<argparse::ArgumentParser> parser_;
    std::unique_ptr<argparse::ArgumentParser> mid_template_, sub_template_;
};

// The text of an error report: class name, message, trace and system
// information, as logged for errors whose class asks for a traceback.
std::string format_tb(const std::exception& e, std::string_view msgid, std::string_view message);

// Text for the user's screen on stdout; when the reader has gone away the
// text is dropped silently.
void write_stdout(std::string_view text);

// Logs "terminating with %s status, rc %d" on "vesk.output.show-rc", at the
// level of that status (--show-rc); never throws.
void do_show_rc(int exit_code);

// The full-screen interface (--cockpit) sits above the command frame, so
// the program hands it in. available: whether it can run here (why: what is
// missing); run: runs the child arguments under it and gives the exit code.
struct CockpitHooks {
    bool (*available)(std::string& why) = nullptr;
    int (*run)(const std::vector<std::string>& vesk_args) = nullptr;
};

// argv without argv[0] and without every "--cockpit": the child's command line.
std::vector<std::string> cockpit_child_args(const std::vector<std::string>& argv);

// The program's entry: returns the process exit code.
int main(int argc, char** argv, const CockpitHooks& cockpit = {});

}  // namespace vesk::archiver

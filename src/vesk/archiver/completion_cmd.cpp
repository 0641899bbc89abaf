/*
 * Defines the argument of the completion command and prints the script that completion_script
 * makes from the program's whole parser, which it reaches through the archiver. The help choices
 * it passes along join the help topics with the names of the top-level commands.
 */
#include "vesk/archiver/commands.h"

#include <string>
#include <vector>

#include "vesk/archiver/archiver.h"
#include "vesk/archiver/completion.h"

namespace vesk::archiver {

void build_parser_completion(ArgumentParser& p) {
    p.description = "Output shell completion script for the given shell.";
    p.epilog = R"(This command prints a shell completion script for the given shell.

Please note that for some dynamic completions (like archive IDs), the shell
completion script will call vesk to query the repository. This will work best
if that call can be made without prompting for user input, so you may want to
set VESK_REPO and VESK_PASSPHRASE environment variables.
)";
    p.add_argument("shell").metavar("SHELL").choices(completion_shells())
        .help("shell to generate completion for (one of: %(choices)s)");
}

namespace {

struct CompletionOptions {
    std::string shell;
    static CompletionOptions from(const Args& args) { return {args.get_str("shell")}; }
};

}  // namespace

// Reads the options and drops the result, so that a problem in reading them shows up without the
// command being run.
void check_options_completion(const Args& args) { (void)CompletionOptions::from(args); }

void do_completion(Archiver& archiver, Args& args) {
    const ArgumentParser& parser = archiver.parser();
    std::vector<std::string> help_choices;
    for (const auto& t : help_topics()) help_choices.emplace_back(t.first);
    // A parser without subcommands adds nothing, and the help topics are passed alone.
    if (auto* sp = parser.subparsers())
        for (const auto& c : sp->choices()) help_choices.push_back(c.name);
    write_stdout(completion_script(parser, CompletionOptions::from(args).shell, help_choices));
}

}  // namespace vesk::archiver

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_completion(ArgumentParser& p) {
    p.description = "Output shell completion script for the given shell.";
    p.epilog = R"(This command prints a shell completion script for the given shell.

Please note that for some dynamic completions (like archive IDs), the shell
completion script will call vesk to query the repository. This will work best
if that call can be made without prompting for user input, so you may want to
set VESK_REPO and VESK_PASSPHRASE environment variables.
)";
    p.add_argument("shell").metavar("SHELL").choices({"bash", "zsh"})
        .help("shell to generate completion for (one of: %(choices)s)");
}

void do_completion(Archiver&, Args&) { not_implemented("completion"); }

}  // namespace vesk::archiver

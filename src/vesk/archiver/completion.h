// Shell completion scripts for bash and zsh, generated from the program's
// command-line parser.
//
// A script has two parts: the preamble, the program's own completers for
// typed values (archive names and ids, tags, sort keys, files-cache modes,
// compression specs, ...), and the generated part: tables of every parser's
// subcommands, options and positionals, each value keyed to a completer by
// its argument type (the T_* tags of argtypes.h), and one dispatcher that
// walks the words of the command line through those tables.
//
//   bash: source <(vesk completion bash)
//   zsh:  autoload -Uz compinit && compinit; source <(vesk completion zsh)
//
// Completers that need the repository run "vesk repo-list --format ..."
// with the repository option found on the command line (else VESK_REPO),
// standard input from the null device and standard error discarded, so that
// they never prompt, and with "--lock-wait 1", so that a repository locked
// exclusively (a running compact, say) holds a completion up for one second,
// not for the default ten. Words of the command line are never evaluated:
// the repository option and the current word are passed on quoted, and
// their shell quoting is removed without expansion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk/helpers/argparse.h"

namespace vesk::archiver {

// The shells a script can be generated for: "bash", "zsh".
const std::vector<std::string>& completion_shells();

// The completer of an argument (a preamble function such as
// "_vesk_complete_archive"), or "@files", "@dirs", "@none" or
// "@choices:a|b|c" for the generator's own completions.
std::string completer_for(const argparse::Option& option);

// The preamble of shell (one of completion_shells()) with its placeholders
// filled: SORT_KEYS, FCM_KEYS, COMP_SPEC_CHOICES, CHUNKER_PARAMS_CHOICES,
// RELATIVE_TIME_CHOICES, FILE_SIZE_CHOICES, HELP_CHOICES (help_choices:
// topics and top-level command names).
std::string completion_preamble(std::string_view shell, const std::vector<std::string>& help_choices);

// The whole script for shell: the filled preamble, then the tables and the
// dispatcher made from parser. An unknown shell is a ValueError.
std::string completion_script(const argparse::ArgumentParser& parser, std::string_view shell,
                              const std::vector<std::string>& help_choices);

}  // namespace vesk::archiver

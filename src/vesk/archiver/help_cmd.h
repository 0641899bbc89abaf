// The help command: the main help, help topics and command helps.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_help(ArgumentParser& parser);
void do_help(Archiver& archiver, Args& args);
// Prints the help of a parser (a command group, or the main parser).
void do_subcommand_help(const ArgumentParser& parser);

}  // namespace vesk::archiver

// The completion command: shell completion scripts.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_completion(ArgumentParser& parser);
void do_completion(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

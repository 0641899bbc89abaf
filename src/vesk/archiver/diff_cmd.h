// The diff command: differences between two archives.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_diff(ArgumentParser& parser);
void do_diff(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

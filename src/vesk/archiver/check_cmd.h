// The check command: verifies the repository and its archives.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_check(ArgumentParser& parser);
void do_check(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

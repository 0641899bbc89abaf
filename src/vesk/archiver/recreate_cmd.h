// The recreate command: rewrites archives.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_recreate(ArgumentParser& parser);
void do_recreate(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

// The create command: makes a new archive.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_create(ArgumentParser& parser);
void do_create(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

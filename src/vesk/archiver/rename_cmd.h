// The rename command: renames an archive.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_rename(ArgumentParser& parser);
void do_rename(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

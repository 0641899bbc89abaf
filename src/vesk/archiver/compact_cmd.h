// The compact command: removes objects that no archive uses.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_compact(ArgumentParser& parser);
void do_compact(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

// The info command: details and statistics of archives.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_info(ArgumentParser& parser);
void do_info(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

// The list command: the items of an archive.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_list(ArgumentParser& parser);
void do_list(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

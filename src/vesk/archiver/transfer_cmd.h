// The transfer command: copies archives from a related repository.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_transfer(ArgumentParser& parser);
void do_transfer(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

// The extract command: restores archive contents.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_extract(ArgumentParser& parser);
void do_extract(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

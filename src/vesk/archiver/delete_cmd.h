// The delete command: soft-deletes archives.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_delete(ArgumentParser& parser);
void do_delete(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

// The undelete command: restores soft-deleted archives.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_undelete(ArgumentParser& parser);
void do_undelete(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

// The prune command: soft-deletes archives by retention rules.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_prune(ArgumentParser& parser);
void do_prune(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

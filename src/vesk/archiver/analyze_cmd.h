// The analyze command: finds directories whose contents change much between archives.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_analyze(ArgumentParser& parser);
void do_analyze(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

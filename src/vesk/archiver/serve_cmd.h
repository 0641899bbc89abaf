// The serve command: the repository server.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_serve(ArgumentParser& parser);
void do_serve(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

// The version command: client and server versions.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_version(ArgumentParser& parser);
void do_version(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

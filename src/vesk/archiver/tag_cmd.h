// The tag command: sets, adds and removes archive tags.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_tag(ArgumentParser& parser);
void do_tag(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

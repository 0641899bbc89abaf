// The repo-info command: shows repository information.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_repo_info(ArgumentParser& parser);
void do_repo_info(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

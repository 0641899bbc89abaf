// The repo-space command: reserves repository space for emergencies.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_repo_space(ArgumentParser& parser);
void do_repo_space(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

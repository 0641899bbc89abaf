// The repo-create command: creates a new, empty repository.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_repo_create(ArgumentParser& parser);
void do_repo_create(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

// The repo-list command: lists the archives of a repository.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_repo_list(ArgumentParser& parser);
void do_repo_list(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

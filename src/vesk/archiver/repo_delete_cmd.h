// The repo-delete command: deletes a repository.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_repo_delete(ArgumentParser& parser);
void do_repo_delete(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

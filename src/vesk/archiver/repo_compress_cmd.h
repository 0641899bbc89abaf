// The repo-compress command: recompresses stored objects.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_repo_compress(ArgumentParser& parser);
void do_repo_compress(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

// The mount and umount commands, and the veskfs command line.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_mount(ArgumentParser& parser);
void do_mount(Archiver& archiver, Args& args);
void build_parser_umount(ArgumentParser& parser);
void do_umount(Archiver& archiver, Args& args);
// The parser of the program started as "veskfs": the mount command line
// without a command word.
void build_parser_veskfs(ArgumentParser& parser);

}  // namespace vesk::archiver

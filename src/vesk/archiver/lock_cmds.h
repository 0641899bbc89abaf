// The lock commands: break-lock and with-lock.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_break_lock(ArgumentParser& parser);
void do_break_lock(Archiver& archiver, Args& args);
void build_parser_with_lock(ArgumentParser& parser);
void do_with_lock(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

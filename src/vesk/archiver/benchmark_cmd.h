// The benchmark commands: whole-command and processor-bound speed.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_benchmark_crud(ArgumentParser& parser);
void do_benchmark_crud(Archiver& archiver, Args& args);
void build_parser_benchmark_cpu(ArgumentParser& parser);
void do_benchmark_cpu(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

// The export-tar and import-tar commands.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_export_tar(ArgumentParser& parser);
void do_export_tar(Archiver& archiver, Args& args);
void build_parser_import_tar(ArgumentParser& parser);
void do_import_tar(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

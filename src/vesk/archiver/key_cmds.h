// The key commands: export, import, passphrase and location of the repository key.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_key_export(ArgumentParser& parser);
void do_key_export(Archiver& archiver, Args& args);
void build_parser_key_import(ArgumentParser& parser);
void do_key_import(Archiver& archiver, Args& args);
void build_parser_key_change_passphrase(ArgumentParser& parser);
void do_change_passphrase(Archiver& archiver, Args& args);
void build_parser_key_change_location(ArgumentParser& parser);
void do_change_location(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

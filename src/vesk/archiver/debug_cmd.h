// The debug commands: low-level access for diagnosis.
#pragma once

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_debug_info(ArgumentParser& parser);
void do_debug_info(Archiver& archiver, Args& args);
void build_parser_debug_dump_archive_items(ArgumentParser& parser);
void do_debug_dump_archive_items(Archiver& archiver, Args& args);
void build_parser_debug_dump_archive(ArgumentParser& parser);
void do_debug_dump_archive(Archiver& archiver, Args& args);
void build_parser_debug_dump_manifest(ArgumentParser& parser);
void do_debug_dump_manifest(Archiver& archiver, Args& args);
void build_parser_debug_dump_repo_objs(ArgumentParser& parser);
void do_debug_dump_repo_objs(Archiver& archiver, Args& args);
void build_parser_debug_search_repo_objs(ArgumentParser& parser);
void do_debug_search_repo_objs(Archiver& archiver, Args& args);
void build_parser_debug_get_obj(ArgumentParser& parser);
void do_debug_get_obj(Archiver& archiver, Args& args);
void build_parser_debug_id_hash(ArgumentParser& parser);
void do_debug_id_hash(Archiver& archiver, Args& args);
void build_parser_debug_parse_obj(ArgumentParser& parser);
void do_debug_parse_obj(Archiver& archiver, Args& args);
void build_parser_debug_format_obj(ArgumentParser& parser);
void do_debug_format_obj(Archiver& archiver, Args& args);
void build_parser_debug_put_obj(ArgumentParser& parser);
void do_debug_put_obj(Archiver& archiver, Args& args);
void build_parser_debug_delete_obj(ArgumentParser& parser);
void do_debug_delete_obj(Archiver& archiver, Args& args);
void build_parser_debug_convert_profile(ArgumentParser& parser);
void do_debug_convert_profile(Archiver& archiver, Args& args);

}  // namespace vesk::archiver

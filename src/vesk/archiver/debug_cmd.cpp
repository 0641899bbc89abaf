#include "vesk/archiver/commands.h"

#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

namespace {

void name_arg(ArgumentParser& p) {
    p.add_argument("name").metavar("NAME").type(argtypes::archivename_validator()).help("specify the archive name");
}

void id_arg(ArgumentParser& p, const char* help = "hex object ID") {
    p.add_argument("id").metavar("ID").help(help);
}

}  // namespace

void build_parser_debug_info(ArgumentParser& p) {
    p.description = "Displays system information for debugging and bug reports.";
    p.epilog = R"(This command displays some system information that might be useful for bug
reports and debugging problems. If a traceback happens, this information is
already appended at the end of the traceback.
)";
}
void do_debug_info(Archiver&, Args&) { not_implemented("debug info"); }

void build_parser_debug_dump_archive_items(ArgumentParser& p) {
    p.description = "Dumps (decrypted, decompressed) archive item metadata (not data).";
    p.epilog = "This command dumps raw (but decrypted and decompressed) archive items (only metadata) to files.\n";
    name_arg(p);
}
void do_debug_dump_archive_items(Archiver&, Args&) { not_implemented("debug dump-archive-items"); }

void build_parser_debug_dump_archive(ArgumentParser& p) {
    p.description = "Dumps decoded archive metadata (not data).";
    p.epilog = "This command dumps all metadata of an archive in a decoded form to a file.\n";
    name_arg(p);
    p.add_argument("path").metavar("PATH").help("file to dump data into");
}
void do_debug_dump_archive(Archiver&, Args&) { not_implemented("debug dump-archive"); }

void build_parser_debug_dump_manifest(ArgumentParser& p) {
    p.description = "Dumps decoded repository manifest.";
    p.epilog = "This command dumps manifest metadata of a repository in a decoded form to a file.\n";
    p.add_argument("path").metavar("PATH").help("file to dump data into");
}
void do_debug_dump_manifest(Archiver&, Args&) { not_implemented("debug dump-manifest"); }

void build_parser_debug_dump_repo_objs(ArgumentParser& p) {
    p.description = "Dumps (decrypted, decompressed) repository objects.";
    p.epilog = "This command dumps raw (but decrypted and decompressed) repo objects to files.\n";
}
void do_debug_dump_repo_objs(Archiver&, Args&) { not_implemented("debug dump-repo-objs"); }

void build_parser_debug_search_repo_objs(ArgumentParser& p) {
    p.description = "Searches for byte sequences in repository objects; the repository index MUST be current/correct.";
    p.epilog = "This command searches raw (but decrypted and decompressed) repo objects for a specific bytes sequence.\n";
    p.add_argument("wanted").metavar("WANTED").help("term to search the repo for, either hex:123abc or str:foobar");
}
void do_debug_search_repo_objs(Archiver&, Args&) { not_implemented("debug search-repo-objs"); }

void build_parser_debug_get_obj(ArgumentParser& p) {
    p.description = "Gets object contents from the repository and writes them to a file.";
    p.epilog = "This command gets an object from the repository.\n";
    id_arg(p, "hex object ID to get from the repo");
    p.add_argument("path").metavar("PATH").help("file to write object data into");
}
void do_debug_get_obj(Archiver&, Args&) { not_implemented("debug get-obj"); }

void build_parser_debug_id_hash(ArgumentParser& p) {
    p.description = "Computes id-hash for file contents.";
    p.epilog = "This command computes the id-hash for some file content.\n";
    p.add_argument("path").metavar("PATH").help("content for which the id-hash shall get computed");
}
void do_debug_id_hash(Archiver&, Args&) { not_implemented("debug id-hash"); }

void build_parser_debug_parse_obj(ArgumentParser& p) {
    p.description = "Parses a Vesk object file into a metadata dict and data (decrypting, decompressing).";
    p.epilog = "This command parses the object file into metadata (as json) and uncompressed data.\n";
    id_arg(p, "hex object ID to get from the repo");
    p.add_argument("object_path").metavar("OBJECT_PATH").help("path of the object file to parse data from");
    p.add_argument("binary_path").metavar("BINARY_PATH").help("path of the file to write uncompressed data into");
    p.add_argument("json_path").metavar("JSON_PATH").help("path of the json file to write metadata into");
}
void do_debug_parse_obj(Archiver&, Args&) { not_implemented("debug parse-obj"); }

void build_parser_debug_format_obj(ArgumentParser& p) {
    p.description = "Formats file and metadata into a Vesk object file.";
    p.epilog = "This command formats the file and metadata into objectfile.\n";
    id_arg(p, "hex object ID to get from the repo");
    p.add_argument("binary_path").metavar("BINARY_PATH").help("path of the file to convert into an object file");
    p.add_argument("json_path").metavar("JSON_PATH").help("path of the json file to read metadata from");
    p.add_argument("-C", "--compression").dest("compression").metavar("COMPRESSION")
        .type(argtypes::compression_spec()).default_value("lz4").highlander()
        .help("select compression algorithm, see the output of the \"vesk help compression\" command for details.");
    p.add_argument("object_path").metavar("OBJECT_PATH")
        .help("path of the object file to write compressed encrypted data into");
}
void do_debug_format_obj(Archiver&, Args&) { not_implemented("debug format-obj"); }

void build_parser_debug_put_obj(ArgumentParser& p) {
    p.description = "Puts file contents into the repository.";
    p.epilog = "This command puts an object into the repository.\n";
    id_arg(p, "hex object ID to put into the repo");
    p.add_argument("path").metavar("PATH").help("file to read and create object from");
}
void do_debug_put_obj(Archiver&, Args&) { not_implemented("debug put-obj"); }

void build_parser_debug_delete_obj(ArgumentParser& p) {
    p.description = "Deletes the objects with the given IDs from the repository.";
    p.epilog = "This command deletes objects from the repository.\n";
    p.add_argument("ids").metavar("IDs").nargs(argparse::Nargs::one_or_more())
        .help("hex object ID(s) to delete from the repo");
}
void do_debug_delete_obj(Archiver&, Args&) { not_implemented("debug delete-obj"); }

void build_parser_debug_convert_profile(ArgumentParser& p) {
    p.description = "Converts a Vesk profile dump into the profiler tools' own format.";
    p.epilog = "Convert a Vesk profile (written by --debug-profile) to the profiler tools' format.\n";
    p.add_argument("input").metavar("INPUT").help("Vesk profile");
    p.add_argument("output").metavar("OUTPUT").help("Output file");
}
void do_debug_convert_profile(Archiver&, Args&) { not_implemented("debug convert-profile"); }

}  // namespace vesk::archiver

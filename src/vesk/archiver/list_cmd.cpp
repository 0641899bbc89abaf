#include "vesk/archiver/list_cmd.h"

#include <string>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/formatters.h"
#include "vesk/helpers/misc.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace vesk::archiver {

namespace {

constexpr std::string_view LIST_SHORT_FORMAT = "{path}{NL}";
constexpr std::string_view LIST_DEFAULT_FORMAT = "{mode} {user:6} {group:6} {size:8} {mtime} {path}{extra}{NL}";
constexpr size_t OUTPUT_BATCH = 64 * 1024;

constexpr const char* list_epilog_head = R"(This command lists the contents of an archive.

For more help on include/exclude patterns, see the output of ``vesk help patterns``.

The FORMAT specifier syntax
+++++++++++++++++++++++++++

The ``--format`` option uses Python's format string syntax:

- ``{mode} {user:6} {group:6} {size:8} {mtime} {path}{extra}{NL}``: the default
- ``{path:<60}{NL}``: the path, left-aligned in 60 columns

Timestamps take a strftime pattern as their spec ({mtime:%Y-%m-%d}) and cannot
be padded; the iso keys (isomtime, isoctime, isoatime) can.

Available keys:

)";

}  // namespace

void build_parser_list(ArgumentParser& p) {
    p.description = "List archive contents.";
    p.epilog = std::string(list_epilog_head) + BaseFormatter::keys_help() + ItemFormatter::keys_help();
    p.add_argument("--short").dest("short").store_true().help("only print file/directory names, nothing else");
    p.add_argument("--format").dest("format").metavar("FORMAT").highlander()
        .help("specify format for file listing (default: \"{mode} {user:6} {group:6} {size:8} {mtime} "
              "{path}{extra}{NL}\")");
    p.add_argument("--json-lines").dest("json_lines").store_true()
        .help("Format output as JSON Lines. The form of ``--format`` is ignored, but keys used in it are added "
              "to the JSON output. Some keys are always present. Note: JSON can only represent text.");
    p.add_argument("--depth").dest("depth").metavar("N").type(argparse::int_type())
        .help("only list files up to the specified directory level depth");
    p.add_argument("name").metavar("NAME").type(argtypes::archivename_validator()).help("specify the archive name");
    p.add_argument("paths").metavar("PATH").nargs(argparse::Nargs::zero_or_more()).type(argtypes::path_spec())
        .help("paths to list; patterns are supported");
    define_exclusion_group(p);
}

void do_list(Archiver&, Args& args) {
    Wrapped w = wrapped(args);
    if (!w.manifest) throw std::logic_error("list: needs the manifest");
    Manifest& manifest = *w.manifest;

    PatternArgs patterns;
    if (args.has(PATTERNS_DEST) && args.at(PATTERNS_DEST).is_any()) patterns = args.get<PatternArgs>(PATTERNS_DEST);
    std::vector<std::string> paths;
    if (args.has("paths") && args.at("paths").is_list()) paths = args.get_list("paths");
    ItemFilter filter = build_filter(build_matcher(patterns, paths), 0);

    const std::string format = select_format(args.has("format") ? args.get_opt_str("format") : std::nullopt,
                                             args.has("short") && args.get_bool("short"), LIST_SHORT_FORMAT,
                                             "VESK_LIST_FORMAT", LIST_DEFAULT_FORMAT);
    const bool json_lines = args.has("json_lines") && args.get_bool("json_lines");
    const std::optional<int64_t> depth = args.has("depth") ? args.get_opt_int("depth") : std::nullopt;

    ArchiveInfo info = manifest.archives().get_one({args.get_str("name")});
    Archive archive(manifest, to_chunk_id(info.id));
    // The format is checked before anything is read or written.
    ItemFormatter formatter(archive, format);

    auto keep = [&](const Item& item) {
        std::string_view path = item.path ? std::string_view(*item.path) : std::string_view();
        if (depth) {
            int64_t slashes = 0;
            for (char c : path)
                if (c == '/') ++slashes;
            if (slashes > *depth) return false;
        }
        return filter(path);
    };
    // Lines go out in batches; an archive of any size streams through.
    std::string out;
    auto items = archive.iter_items(keep);
    while (auto item = items.next()) {
        formatter.append_item(out, *item, json_lines, /*sort=*/true);
        if (out.size() >= OUTPUT_BATCH) {
            write_stdout(out);
            out.clear();
            // Nobody reads any more (a closed pipe): the rest would be dropped.
            if (stdout_wrapper().closed()) return;
        }
    }
    if (!out.empty()) write_stdout(out);
}

}  // namespace vesk::archiver

/*
 * Prints the items of one archive to stdout, as text lines or as JSON objects. ListCmdOptions
 * turns the parsed arguments into typed values, and do_list works from those and from the manifest
 * that was opened for the command. Items are pulled one at a time from the archive's iterator,
 * passed through a depth and pattern test, formatted into a string buffer and written in batches.
 * The formatter has to exist before the first item is read, and the filter and the archive have to
 * outlive the iteration.
 */
#include "vesk/archiver/commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/formatters.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace vesk::archiver {

namespace {

constexpr std::string_view LIST_SHORT_FORMAT = "{path}{NL}";
constexpr std::string_view LIST_DEFAULT_FORMAT = "{mode} {user:6} {group:6} {size:8} {mtime} {path}{extra}{NL}";
// A threshold, not a cap: the buffer is flushed once it has reached 64 KiB, so it can exceed that
// by the length of the last item appended.
constexpr size_t OUTPUT_BATCH = 64 * 1024;

constexpr const char* list_epilog_head = R"(Lists the items of one archive, one line each, in the order they were
archived. PATH arguments and include/exclude patterns select items (see
``vesk help patterns``); a PATH that matches nothing is not an error here.

Line formats
++++++++++++

A format is text with fields in braces, ``{key}`` or ``{key:spec}``; ``{{``
and ``}}`` stand for braces. The spec pads, aligns and cuts as usual:

- ``{mode} {user:6} {group:6} {size:8} {mtime} {path}{extra}{NL}``: the default
- ``{path:<60}|{size:>12}{NL}``: the path left-aligned in 60 columns, the size
  right-aligned in 12
- ``{path}{NUL}``: NUL-terminated paths, for ``xargs -0``

A timestamp's spec is a strftime pattern (``{mtime:%Y-%m-%d}``), so timestamps
cannot be padded; the iso keys (isomtime, isoctime, isoatime) are text and can.
Keys whose values cost work (sizes, times, content digests) are computed only
when the format names them; a digest reads the whole content of every file.
Control characters in archived names are shown escaped (``\x1b``); the JSON
forms carry names exactly.

Keys:

)";

// The options of list.
struct ListCmdOptions {
    std::optional<std::string> format;
    bool short_ = false;
    bool json_lines = false;
    // Unset means no limit, which differs from 0: that keeps just the paths without a slash.
    std::optional<int64_t> depth;
    std::string name;
    ItemPatternArgs items;
    // The braces fill the fields by position, so the order here must follow the order of the
    // declarations above.
    static ListCmdOptions from(const Args& args) {
        return {args.get_opt_str("format"), args.get_bool("short"), args.get_bool("json_lines"),
                args.get_opt_int("depth"), args.get_str("name"), ItemPatternArgs::from(args)};
    }
};

}  // namespace

void build_parser_list(ArgumentParser& p) {
    p.description = "List archive contents.";
    // The key tables come from the formatters themselves and complete the "Keys:" heading that
    // ends the fixed text.
    p.epilog = std::string(list_epilog_head) + BaseFormatter::keys_help() + ItemFormatter::keys_help();
    p.add_argument("--short").dest("short").store_true().help("print only the paths (format \"{path}{NL}\")");
    p.add_argument("--format").dest("format").metavar("FORMAT").highlander()
        .help("the line format (default: \"{mode} {user:6} {group:6} {size:8} {mtime} "
              "{path}{extra}{NL}\")");
    p.add_argument("--json-lines").dest("json_lines").store_true()
        .help("one JSON object per item instead of a text line; keys that --format names are added to the keys "
              "every object has");
    p.add_argument("--depth").dest("depth").metavar("N").type(argparse::int_type())
        .help("only items at most N directories deep (0: the top level only)");
    p.add_argument("name").metavar("NAME").type(argtypes::archivename_validator()).help("the archive to list");
    p.add_argument("paths").metavar("PATH").nargs(argparse::Nargs::zero_or_more()).type(argtypes::path_spec())
        .help("paths or patterns of the items to list");
    define_exclusion_group(p);
}

// Builds the options and drops them, so that an error in reading them shows up without running the
// command.
void check_options_list(const Args& args) { (void)ListCmdOptions::from(args); }

void do_list(Archiver&, Args& args) {
    const ListCmdOptions o = ListCmdOptions::from(args);
    Wrapped w = wrapped(args);
    if (!w.manifest) throw ProgrammingError("list: needs the manifest");
    Manifest& manifest = *w.manifest;

    // Zero components to strip switches off the filter's length test, leaving the patterns and
    // PATH arguments to decide.
    ItemFilter filter = build_filter(build_matcher(o.items.patterns, o.items.paths), 0);

    const std::string format =
        select_format(o.format, o.short_, LIST_SHORT_FORMAT, "VESK_LIST_FORMAT", LIST_DEFAULT_FORMAT);
    const bool json_lines = o.json_lines;
    const std::optional<int64_t>& depth = o.depth;

    ArchiveInfo info = manifest.archives().get_one({o.name});
    Archive archive(manifest, to_chunk_id(info.id));
    // The format is checked before anything is read or written.
    ItemFormatter formatter(archive, format);

    // Depth is tested first, so an item that lies too deep never reaches the matcher. With depth
    // 1, "etc/ssh" has one slash and goes on to the filter, while "etc/ssh/keys" has two and is
    // dropped. An item without a path counts as an empty one, with no slashes.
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
    // Writes what is left below the batch size; an archive with no selected items writes nothing.
    if (!out.empty()) write_stdout(out);
}

}  // namespace vesk::archiver

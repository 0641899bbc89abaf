/*
 * Compares two archives path by path and prints the differences as formatted text or as JSON
 * objects. The options settle the format and whether chunk IDs can be compared in place of
 * contents; the comparison then yields one diff at a time. Without a sort order a diff is printed
 * as soon as it is known, so a closed output can end the run early. With one, the diffs are
 * collected without their content readers, sorted and then printed. The shown changes are filtered
 * just before printing, so sorting sees the unfiltered ones.
 */
#include "vesk/archiver/commands.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archive_extract.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/formatters.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/helpers/text.h"
#include "vesk/item.h"
#include "vesk/manifest.h"

namespace vesk::archiver {

namespace {

// Ends with the "Keys:" heading because build_parser_diff appends the key lists directly after it;
// text added at the end would land between the heading and its lists.
constexpr const char* diff_epilog = R"(This command finds differences (file contents, metadata) between ARCHIVE1 and ARCHIVE2.

For more help on include/exclude patterns, see the output of ``vesk help patterns``.

Content changes are shown as the bytes added and removed. They are found by
comparing chunk IDs when the two archives were made with the same chunker
parameters (or when ``--same-chunker-params`` is given), which is fast;
otherwise by comparing the contents. Metadata changes are shown inline, and
added and removed items as such.

The FORMAT specifier syntax
+++++++++++++++++++++++++++

The ``--format`` option uses Python's format string syntax, for example
``{change} {path}{NL}`` (the default) or ``{content:<20} {path}{NL}``.
With ``--json-lines``, one JSON object per differing path is printed. A file
grown from 1000 to 4100 bytes gives the text line

    modified:  +4.1 kB  -1.0 kB file.txt

and the JSON line

    {"changes": [{"added": 4100, "removed": 1000, "type": "modified"}], "path": "file.txt"}

Each key gives empty text when the path has no such change. With
``--content-only`` (or an empty format) the format is
``{content}{link}{directory}{blkdev}{chrdev}{fifo} {path}{NL}``.

What to sort by
+++++++++++++++

``--sort-by`` takes a comma-separated list of fields, each optionally prefixed
by ">" (descending) or "<" (ascending): path, size_added, size_removed,
size_diff, size, user, group, uid, gid, ctime, mtime, ctime_diff, mtime_diff.
The first field is the primary key. size_added, size_removed and size_diff
are the bytes of the content change; size, user, group, uid, gid, ctime and
mtime are those of the item in ARCHIVE2; ctime_diff and mtime_diff how much
later the time in ARCHIVE2 is.

Keys:

)";

constexpr std::string_view DIFF_DEFAULT_FORMAT = "{change} {path}{NL}";

// Keeps an unset variable (nullopt) apart from one set to the empty string, which do_diff treats
// as a choice. The value is copied because later changes to the environment may overwrite what
// getenv points to.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// The changes that are shown: not a content change of no bytes either way
// (chunks moved around), and no metadata under content_only.
std::vector<DiffChange> actual_changes(ItemDiff& diff, bool content_only) {
    std::vector<DiffChange> out;
    for (const auto& c : diff.changes()) {
        // Both counts must be present and zero. A change with a missing count is kept, since an
        // unknown number is not the same as no bytes.
        if (c.name == "content" && c.diff_type == "modified" && c.added && c.removed && *c.added == 0 &&
            *c.removed == 0)
            continue;
        if (content_only && ItemDiff::is_metadata_change(c.name)) continue;
        out.push_back(c);
    }
    return out;
}

// ---------------------------------------------------------------- sorting

using SortKey = std::variant<int64_t, std::string>;

// The bytes added and removed by the content change, or {0, 0} without one, read from the change's
// JSON form. A modified file with added 4100 and removed 1000 gives {4100, 1000}; an added file
// that has only a size of 500 gives {500, 0}, a removed one {0, 500}.
std::pair<int64_t, int64_t> content_sizes(ItemDiff& diff) {
    const DiffChange* c = diff.content();
    if (!c) return {0, 0};
    Json j = c->to_dict();
    auto number = [&](std::string_view key) -> int64_t {
        const Json* v = j.find(key);
        if (!v) return 0;
        if (auto i = std::get_if<int64_t>(&v->value())) return *i;
        return 0;
    };
    const std::string& kind = c->diff_type;
    if (kind == "modified") return {number("added"), number("removed")};
    // rfind with position 0 tests for a prefix, so longer kinds that begin with "added" are
    // handled here too. The size is used when the change has no count of its own.
    if (kind.rfind("added", 0) == 0) return {j.find("added") ? number("added") : number("size"), 0};
    if (kind.rfind("removed", 0) == 0) return {0, j.find("removed") ? number("removed") : number("size")};
    return {0, 0};
}

// A given field yields the same variant alternative for each diff, a number or a text. That
// matters because variants compare by alternative first and by value only when the alternatives
// match. Absent values get a fixed default: an item without a uid sorts as -1, ahead of uid 0 in
// ascending order.
SortKey sort_key(ItemDiff& diff, std::string_view field) {
    const Item& item2 = diff.item2();
    if (field == "path") return remove_surrogates(diff.path());
    if (field == "size_added") return content_sizes(diff).first;
    if (field == "size_removed") return content_sizes(diff).second;
    // With 4100 bytes added and 1000 removed this is 3100; more removed than added gives a
    // negative number.
    if (field == "size_diff") {
        auto [added, removed] = content_sizes(diff);
        return added - removed;
    }
    // A missing time counts as 0, so if only one side has a time, the difference is that whole
    // timestamp, positive or negative.
    if (field == "ctime_diff") return diff.item2().ctime.value_or(0) - diff.item1().ctime.value_or(0);
    if (field == "mtime_diff") return diff.item2().mtime.value_or(0) - diff.item1().mtime.value_or(0);
    if (field == "size") return item2.deleted.value_or(false) ? int64_t{0} : item2.get_size();
    if (field == "user") return item2.user.value_or("");
    if (field == "group") return item2.group.value_or("");
    if (field == "uid") return item2.uid.value_or(-1);
    if (field == "gid") return item2.gid.value_or(-1);
    if (field == "ctime") return item2.ctime.value_or(0);
    if (field == "mtime") return item2.mtime.value_or(0);
    throw ProgrammingError("diff: unknown sort field " + std::string(field));
}

// Stable sorts from the last field to the first: the first field decides,
// the later ones break its ties, and equal keys keep their order.
void sort_diffs(std::vector<ItemDiff>& diffs, const std::string& spec) {
    // The validator has cleaned the spec: fields joined by "," alone.
    std::vector<std::string> fields;
    size_t start = 0;
    while (start <= spec.size()) {
        size_t end = spec.find(',', start);
        if (end == std::string::npos) end = spec.size();
        // Empty pieces are dropped, so each field has a first character for the test of its
        // direction prefix below.
        if (end > start) fields.push_back(spec.substr(start, end - start));
        start = end + 1;
    }
    // The passes sort indices and leave diffs in place, so the ItemDiff objects are moved only
    // once, at the end.
    std::vector<size_t> order(diffs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // For ">size_added,path" the first pass orders by path and the second by size_added, largest
    // first; diffs with equal size_added stay in the path order of the first pass.
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
        std::string_view field = *it;
        bool descending = false;
        if (field[0] == '>' || field[0] == '<') {
            descending = field[0] == '>';
            field.remove_prefix(1);
        }
        std::vector<SortKey> keys;
        keys.reserve(diffs.size());
        // keys is indexed by the original position in diffs, which is also what order holds, so
        // the lookup stays right although earlier passes have rearranged order.
        for (auto& d : diffs) keys.push_back(sort_key(d, field));
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            // Descending swaps the operands instead of negating the result: a negated "less" would
            // put equal keys before each other, which breaks the strict ordering that stable_sort
            // requires.
            return descending ? keys[b] < keys[a] : keys[a] < keys[b];
        });
    }
    std::vector<ItemDiff> sorted;
    sorted.reserve(diffs.size());
    for (size_t i : order) sorted.push_back(std::move(diffs[i]));
    diffs = std::move(sorted);
}

// The options of diff.
struct DiffOptions {
    bool content_only = false;
    bool json_lines = false;
    bool numeric_ids = false;
    bool same_chunker_params = false;
    std::optional<std::string> format;
    std::optional<std::string> sort_by;
    std::string name, other_name;
    ItemPatternArgs items;
    static DiffOptions from(const Args& args) {
        DiffOptions o;
        o.content_only = args.get_bool("content_only");
        o.json_lines = args.get_bool("json_lines");
        o.numeric_ids = args.get_bool("numeric_ids");
        o.same_chunker_params = args.get_bool("same_chunker_params");
        o.format = args.get_opt_str("format");
        o.sort_by = args.get_opt_str("sort_by");
        o.name = args.get_str("name");
        o.other_name = args.get_str("other_name");
        o.items = ItemPatternArgs::from(args);
        return o;
    }
};

}  // namespace

void build_parser_diff(ArgumentParser& p) {
    p.description = "Finds differences between two archives.";
    p.epilog = std::string(diff_epilog) + BaseFormatter::keys_help() + DiffFormatter::keys_help();
    p.add_argument("--numeric-ids").dest("numeric_ids").store_true()
        .help("only consider numeric user and group identifiers");
    p.add_argument("--same-chunker-params").dest("same_chunker_params").store_true()
        .help("Override check of chunker parameters.");
    p.add_argument("--format").dest("format").metavar("FORMAT").highlander()
        .help("specify format for differences between archives (default: \"{change} {path}{NL}\")");
    p.add_argument("--json-lines").dest("json_lines").store_true().help("Format output as JSON Lines.");
    p.add_argument("--sort-by").dest("sort_by").metavar("FIELD[,FIELD...]")
        .type(argtypes::diff_sort_spec_validator())
        .help("Sort output by comma-separated fields (e.g., '>size_added,path').");
    p.add_argument("--content-only").dest("content_only").store_true()
        .help("Only compare differences in content (exclude metadata differences)");
    p.add_argument("name").metavar("ARCHIVE1").type(argtypes::archivename_validator()).help("ARCHIVE1 name");
    p.add_argument("other_name").metavar("ARCHIVE2").type(argtypes::archivename_validator()).help("ARCHIVE2 name");
    p.add_argument("paths").metavar("PATH").nargs(argparse::Nargs::zero_or_more()).type(argtypes::path_spec())
        .help("paths of items inside the archives to compare; patterns are supported.");
    define_exclusion_group(p);
}

void check_options_diff(const Args& args) { (void)DiffOptions::from(args); }

void do_diff(Archiver& archiver, Args& args) {
    const DiffOptions o = DiffOptions::from(args);
    Wrapped w = wrapped(args);
    if (!w.manifest) throw ProgrammingError("diff: needs the manifest");
    Manifest& manifest = *w.manifest;
    const bool content_only = o.content_only;
    const bool json_lines = o.json_lines;
    const bool numeric_ids = o.numeric_ids;
    const bool same_chunker_params = o.same_chunker_params;

    // An environment variable set to "" counts: it asks for the content-only
    // format, like an empty --format.
    std::string format;
    // The first match wins: --format, then --content-only, then VESK_DIFF_FORMAT, then the
    // default. The variable is therefore ignored under --content-only.
    if (o.format)
        format = *o.format;
    else if (content_only)
        format = DiffFormatter::CONTENT_ONLY_FORMAT;
    else if (auto env = env_value("VESK_DIFF_FORMAT"))
        format = *env;
    else
        format = DIFF_DEFAULT_FORMAT;
    // Built first: a format naming an unknown key fails before any output.
    DiffFormatter formatter(format, content_only);

    ArchiveInfo info1 = manifest.archives().get_one({o.name});
    ArchiveInfo info2 = manifest.archives().get_one({o.other_name});
    Archive archive1(manifest, to_chunk_id(info1.id));
    Archive archive2(manifest, to_chunk_id(info2.id));

    const auto& params1 = archive1.metadata().chunker_params;
    const auto& params2 = archive2.metadata().chunker_params;
    // Two archives that both lack recorded parameters do not count as equal: nothing shows how
    // they were chunked, and with different chunking the same contents give different chunk IDs.
    const bool can_compare_chunk_ids = same_chunker_params || (params1 && params2 && *params1 == *params2);
    if (!can_compare_chunk_ids)
        archiver.print_warning(
            "--chunker-params might be different between archives, diff will be slow.\n"
            "If you know for certain that they are the same, pass --same-chunker-params to override this check.",
            {}, std::nullopt);

    PatternMatcher matcher = build_matcher(o.items.patterns, o.items.paths);

    auto print = [&](ItemDiff& diff) {
        // Done before either output form is chosen, so that JSON and text show the same changes.
        diff.set_changes(actual_changes(diff, content_only));
        if (json_lines) {
            write_stdout(DiffFormatter::json_line(diff));
            return;
        }
        std::string line = formatter.format_item(diff);
        // A format without the path can leave only white space, for example "{content}{NL}" for a
        // path where only metadata changed; such a line is dropped.
        if (line.find_first_not_of(" \t\n\r\f\v") != std::string::npos) write_stdout(line);
    };

    auto diffs = compare_archives_iter(archive1, archive2, matcher, can_compare_chunk_ids, numeric_ids);
    const std::optional<std::string>& sort_by = o.sort_by;
    if (sort_by) {
        std::vector<ItemDiff> all;
        while (auto d = diffs.next()) {
            if (d->equal(content_only)) continue;
            // Kept without its content readers: the comparison is done, and
            // a reader left half-way would hold fetched chunks until the end.
            ItemDiff kept(d->path(), d->item1(), d->item2());
            kept.set_changes(std::move(d->changes()));
            all.push_back(std::move(kept));
        }
        sort_diffs(all, *sort_by);
        for (auto& d : all) print(d);
    } else {
        while (auto d = diffs.next()) {
            if (d->equal(content_only)) continue;
            print(*d);
            // With the output closed, the rest of the comparison is spared, and the warnings about
            // unmatched patterns below are skipped as well.
            if (stdout_wrapper().closed()) return;
        }
    }

    // Asked only now, because a pattern is known to be unmatched only after the comparison has run
    // to its end.
    for (const auto& pattern : matcher.get_unmatched_include_patterns())
        archiver.print_warning_instance(IncludePatternNeverMatchedWarning(pattern->str()));
}

}  // namespace vesk::archiver

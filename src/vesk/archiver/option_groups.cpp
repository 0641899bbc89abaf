/*
 * Defines the option groups that several commands share and turns their parsed values into the
 * structures those commands use. While the command line is parsed, the pattern options append to
 * one pattern list and one list of roots in the namespace. Afterwards the from functions collect
 * patterns, paths and archive filters, and build_matcher and build_filter make a path test out of
 * them. Commands differ in which options they define, so the readers ask whether a value exists
 * before they fetch it. ItemFilter and strip_path_components both count path elements by their
 * slashes and have to stay in step.
 */
#include "vesk/archiver/option_groups.h"

#include <algorithm>

#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/manifest.h"

namespace vesk::archiver {

using argparse::ActionContext;
using argparse::ArgList;
using argparse::ArgValue;

namespace {

// An --exclude value; an unknown style prefix ("xx:") is an invalid value.
argparse::ArgType exclude_pattern_type() {
    // Conversion happens in the argument's type, so the --exclude action finds a finished CmdTuple
    // in the value and merely stores it.
    return argparse::ArgType{"exclude pattern",
                             [](const std::string& s) { return ArgValue::of_any(parse_exclude_pattern(s)); }};
}

// Gives the pattern list kept in the namespace and puts an empty one there first if the entry
// holds anything else. The result refers to the stored object itself, so appending to it changes
// the parsed arguments directly.
PatternArgs& patterns_of(ActionContext& ctx) {
    auto& v = ctx.ns.at_mut(PATTERNS_DEST);
    if (!v.is_any() || !std::any_cast<PatternArgs>(&v.as_any_mut())) v = ArgValue::of_any(PatternArgs{});
    return *std::any_cast<PatternArgs>(&v.as_any_mut());
}

// Creates the list when it is absent or not a list. define_exclusion_group sets an empty default,
// but a caller of define_exclude_and_patterns alone may not have done so.
void add_root(ActionContext& ctx, const std::string& root) {
    if (!ctx.ns.has(PATTERN_ROOTS_DEST) || !ctx.ns.at(PATTERN_ROOTS_DEST).is_list())
        ctx.ns.set(PATTERN_ROOTS_DEST, ArgList{});
    ctx.ns.at_mut(PATTERN_ROOTS_DEST).as_list_mut().push_back(root);
}

// A pattern option's action. A malformed pattern inside it (an unknown style
// prefix such as "xx:") is an argument error like a malformed pattern line,
// not an unexpected failure of the program.
argparse::CustomAction pattern_action(argparse::CustomAction action) {
    return [action = std::move(action)](ActionContext& ctx, const std::vector<ArgValue>& values) {
        try {
            action(ctx, values);
        } catch (const ArgumentTypeError&) {
            // Already the right kind of error, so it passes on unchanged instead of being rebuilt
            // from its message below.
            throw;
        } catch (const ValueError& e) {
            throw ArgumentTypeError(e.what());
        }
    };
}

}  // namespace

// Splits on newlines and keeps empty lines, but adds none for a final newline. "a\n\nb\n" gives
// "a", "" and "b"; the same text without the last newline gives the same three lines, and an empty
// file gives none.
std::vector<std::string> read_pattern_file_lines(const std::string& path) {
    std::string data;
    try {
        data = read_whole_file(path);
    } catch (const OSError& e) {
        // A missing or unreadable pattern file ends the run with the system's message.
        throw Error(e.what());
    }
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        lines.push_back(data.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        // Stepping past the newline, or to the end of the data if there was none, is what ends the
        // loop.
        pos = nl == std::string::npos ? data.size() : nl + 1;
    }
    return lines;
}

// All four pattern options feed the same list, so patterns from files and from the command line
// end up in the order in which their actions run. The two switches add options that just some
// commands support; a reader of those values must allow for their absence.
void define_exclude_and_patterns(argparse::OptionAdder& add, bool tag_files, bool strip_components) {
    add.add_argument("-e", "--exclude").dest("exclude_patterns").metavar("PATTERN").type(exclude_pattern_type())
        .custom([](ActionContext& ctx, const std::vector<ArgValue>& v) {
            patterns_of(ctx).push_back(std::any_cast<CmdTuple>(v.at(0).as_any()));
        })
        .help("exclude paths matching PATTERN");
    add.add_argument("--exclude-from").dest("exclude_files").metavar("EXCLUDEFILE")
        .custom(pattern_action([](ActionContext& ctx, const std::vector<ArgValue>& v) {
            // A command line parsed only for a few of its values reads no files.
            if (ctx.parse_options.side_effect_free) return;
            load_exclude_file(read_pattern_file_lines(v.at(0).as_str()), patterns_of(ctx));
        }))
        .help("read exclude patterns from EXCLUDEFILE, one per line");
    add.add_argument("--pattern").dest("pattern_lines").metavar("PATTERN")
        .custom(pattern_action([](ActionContext& ctx, const std::vector<ArgValue>& v) {
            // Every --pattern starts from shell style, independent of earlier ones. A root goes to
            // the list of roots, a style command adds nothing, and the remaining commands join the
            // patterns.
            CmdTuple t = parse_inclexcl_command(v.at(0).as_str(), PatternStyle::Shell);
            if (t.cmd == IECommand::RootPath)
                add_root(ctx, t.root());
            else if (t.cmd != IECommand::PatternStyle)
                patterns_of(ctx).push_back(std::move(t));
        }))
        .help("include/exclude paths matching PATTERN");
    add.add_argument("--patterns-from").dest("pattern_files").metavar("PATTERNFILE")
        .custom(pattern_action([](ActionContext& ctx, const std::vector<ArgValue>& v) {
            if (ctx.parse_options.side_effect_free) return;
            // Roots are gathered locally and moved to the namespace after the whole file has
            // loaded, so a file that fails to load adds no roots.
            std::vector<std::string> roots;
            load_pattern_file(read_pattern_file_lines(v.at(0).as_str()), roots, patterns_of(ctx));
            for (const auto& r : roots) add_root(ctx, r);
        }))
        .help("read include/exclude patterns from PATTERNFILE, one per line");
    if (tag_files) {
        add.add_argument("--exclude-caches").dest("exclude_caches").store_true()
            .help("exclude directories that contain a CACHEDIR.TAG file (http://www.bford.info/cachedir/spec.html)");
        add.add_argument("--exclude-if-present").dest("exclude_if_present").metavar("NAME").append()
            .help("exclude directories that are tagged by containing a filesystem object with the given NAME");
        add.add_argument("--keep-exclude-tags").dest("keep_exclude_tags").store_true()
            .help("if tag objects are specified with --exclude-if-present, don't omit the tag objects "
                  "themselves from the backup archive");
    }
    if (strip_components) {
        // The default of 0 means no stripping, and ItemFilter then skips its length test.
        add.add_argument("--strip-components").dest("strip_components").metavar("NUMBER")
            .type(argparse::int_type()).default_value(0).highlander()
            .help("Remove the specified number of leading path elements. Paths with fewer elements will be "
                  "silently skipped.");
    }
}

argparse::ArgumentGroup& define_exclusion_group(argparse::ArgumentParser& parser, bool tag_files,
                                                bool strip_components) {
    auto& g = parser.add_argument_group("Include/Exclude options");
    define_exclude_and_patterns(g, tag_files, strip_components);
    // Lets later code find a list of roots even when no pattern option was given.
    parser.set_default(PATTERN_ROOTS_DEST, ArgList{});
    return g;
}

argparse::ArgumentGroup& define_archive_options_group(argparse::ArgumentParser& parser) {
    auto& ar = parser.add_argument_group("Archive options");
    ar.add_argument("--comment").dest("comment").metavar("COMMENT").type(argtypes::comment_validator())
        .default_value("").highlander().help("add a comment text to the archive");
    ar.add_argument("--timestamp").dest("timestamp").metavar("TIMESTAMP").type(argtypes::timestamp()).highlander()
        .help("manually specify the archive creation date/time (yyyy-mm-ddThh:mm:ss[(+|-)HH:MM] format, "
              "(+|-)HH:MM is the UTC offset, default: local time zone). Alternatively, give a reference "
              "file/directory.");
    // The default is text, whereas a converted value is a ChunkerParams; chunker_params_arg
    // accepts both.
    ar.add_argument("--chunker-params").dest("chunker_params").metavar("PARAMS").type(argtypes::chunker_params())
        .default_value("buzhash,19,23,21,4095").highlander()
        .help("specify the chunker parameters (ALGO, CHUNK_MIN_EXP, CHUNK_MAX_EXP, HASH_MASK_BITS, "
              "HASH_WINDOW_SIZE). default: buzhash,19,23,21,4095");
    ar.add_argument("-C", "--compression").dest("compression").metavar("COMPRESSION")
        .type(argtypes::compression_spec()).default_value("lz4").highlander()
        .help("select compression algorithm, see the output of the \"vesk help compression\" command for details.");
    return ar;
}

// Each switch adds one set of options. ArchiveFilterArgs::from tests for each of them, so a
// command can leave a set out without changes there. The paired options sit in mutually exclusive
// groups: --first cannot be combined with --last, but it can be combined with --older.
argparse::ArgumentGroup& define_archive_filters_group(argparse::ArgumentParser& parser, bool sort_by, bool first_last,
                                                      bool oldest_newest, bool older_newer, bool deleted) {
    auto& g = parser.add_argument_group("Archive filters", "Archive filters can be applied to repository targets.");
    g.add_argument("-a", "--match-archives").dest("match_archives").metavar("PATTERN").append()
        .help("only consider archives matching all patterns. see \"vesk help match-archives\".");
    if (sort_by) {
        g.add_argument("--sort-by").dest("sort_by").metavar("KEYS").type(argtypes::sort_by_spec())
            .default_value("timestamp").highlander()
            .help("Comma-separated list of sorting keys; valid keys are: timestamp, archive, name, id, tags, host, "
                  "user; default is: timestamp");
    }
    if (first_last) {
        auto& m = g.add_mutually_exclusive_group();
        m.add_argument("--first").dest("first").metavar("N").type(argtypes::positive_int_validator())
            .default_value(0).highlander().help("consider first N archives after other filters were applied");
        m.add_argument("--last").dest("last").metavar("N").type(argtypes::positive_int_validator())
            .default_value(0).highlander().help("consider last N archives after other filters were applied");
    }
    if (oldest_newest) {
        auto& m = g.add_mutually_exclusive_group();
        m.add_argument("--oldest").dest("oldest").metavar("TIMESPAN")
            .type(argtypes::relative_time_marker_validator()).highlander()
            .help("consider archives between the oldest archive's timestamp and (oldest + TIMESPAN), e.g. 7d or 12m.");
        m.add_argument("--newest").dest("newest").metavar("TIMESPAN")
            .type(argtypes::relative_time_marker_validator()).highlander()
            .help("consider archives between the newest archive's timestamp and (newest - TIMESPAN), e.g. 7d or 12m.");
    }
    if (older_newer) {
        auto& m = g.add_mutually_exclusive_group();
        m.add_argument("--older").dest("older").metavar("TIMESPAN")
            .type(argtypes::relative_time_marker_validator()).highlander()
            .help("consider archives older than (now - TIMESPAN), e.g. 7d or 12m.");
        m.add_argument("--newer").dest("newer").metavar("TIMESPAN")
            .type(argtypes::relative_time_marker_validator()).highlander()
            .help("consider archives newer than (now - TIMESPAN), e.g. 7d or 12m.");
    }
    if (deleted) {
        g.add_argument("--deleted").dest("deleted").store_true().help("consider only soft-deleted archives.");
    }
    return g;
}

// Returns nothing when the command lacks the option or it has no value. Text is parsed here;
// anything else must already hold a ChunkerParams.
std::optional<chunkers::ChunkerParams> chunker_params_arg(const argparse::Args& args) {
    if (!args.has("chunker_params") || args.is_none("chunker_params")) return std::nullopt;
    const auto& v = args.at("chunker_params");
    if (v.is_str()) return argtypes::parse_chunker_params(v.as_str());
    return args.get<chunkers::ChunkerParams>("chunker_params");
}

// Follows the same scheme as chunker_params_arg: absent or none gives no value, text is parsed
// now, and a converted DateTime is taken as it is.
std::optional<DateTime> timestamp_arg(const argparse::Args& args) {
    if (!args.has("timestamp") || args.is_none("timestamp")) return std::nullopt;
    const auto& v = args.at("timestamp");
    if (v.is_str()) return timestamp(v.as_str());
    return args.get<DateTime>("timestamp");
}

// Patterns are added before the include paths; both may be empty.
PatternMatcher build_matcher(const PatternArgs& inclexcl_patterns, const std::vector<std::string>& include_paths) {
    PatternMatcher matcher;
    matcher.add_inclexcl(inclexcl_patterns);
    matcher.add_includepaths(include_paths);
    return matcher;
}

// The matcher is asked first, so it also sees paths that the length test then rejects. With 2
// components to strip, "a/b/c" passes at its second slash, while "a/b" has one slash and is
// refused.
bool ItemFilter::operator()(std::string_view path) const {
    if (!matcher->match(path)) return false;
    if (strip_components <= 0) return true;
    // More elements than stripped: at least strip_components separators.
    int64_t slashes = 0;
    for (char c : path)
        if (c == '/' && ++slashes >= strip_components) return true;
    return false;
}

// The matcher moves into shared ownership, so copies of the filter are cheap and work on the same
// matcher state.
ItemFilter build_filter(PatternMatcher matcher, int64_t strip_components) {
    return ItemFilter{std::make_shared<PatternMatcher>(std::move(matcher)), strip_components};
}

// Cuts count leading elements, or returns nothing if no path would remain. For "a/b/c" and 2, pos
// goes from 0 to 2 to 4 and the result is "c". "a/b" with 2 finds no second slash and gives
// nothing.
std::optional<std::string> strip_path_components(const std::string& path, int64_t count) {
    size_t pos = 0;
    for (int64_t i = 0; i < count; ++i) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) return std::nullopt;
        pos = slash + 1;
    }
    // Catches a path that ends right after the last stripped slash, such as "a/" with 1, and also
    // an empty path with a count of 0.
    if (pos >= path.size()) return std::nullopt;
    return path.substr(pos);
}

bool has_archive_patterns(const argparse::Args& args) { return ArchiveFilterArgs::from(args).has_patterns(); }

ArchiveFilterArgs ArchiveFilterArgs::from(const argparse::Args& args) {
    // Every look-up asks first: which filters a command has differs (see
    // define_archive_filters_group), and some commands have no NAME.
    ArchiveFilterArgs f;
    if (args.has("name") && args.at("name").is_str()) f.name = args.get_str("name");
    ListOptions& o = f.list;
    if (args.has("sort_by") && !args.is_none("sort_by")) o.sort_by = split_sort_by(args.get_str("sort_by"));
    if (args.has("match_archives") && !args.is_none("match_archives"))
        for (const auto& m : args.get_list("match_archives")) o.match.push_back(m);
    if (args.has("first")) o.first = args.get_opt_int("first");
    if (args.has("last")) o.last = args.get_opt_int("last");
    // The pointers lead into o, so each assignment fills the matching field of f. Names and fields
    // are paired here, and a new time filter needs a pair of its own.
    for (auto [name, field] : {std::pair{"older", &o.older}, std::pair{"newer", &o.newer},
                               std::pair{"oldest", &o.oldest}, std::pair{"newest", &o.newest}})
        if (args.has(name)) *field = args.get_opt_str(name);
    if (args.has("deleted") && !args.is_none("deleted")) o.deleted = args.get_bool("deleted");
    return f;
}

// A set name is refused before the archives are read, whether or not another filter was given. A
// command that accepts a NAME must therefore deal with it before calling this.
std::vector<ArchiveInfo> list_considering(Archives& archives, const ArchiveFilterArgs& filters) {
    if (filters.name)
        throw Error("Giving a specific name is incompatible with options --first, --last and -a / --match-archives.");
    return archives.list(filters.list);
}

std::vector<ArchiveInfo> list_considering(Archives& archives, const argparse::Args& args) {
    return list_considering(archives, ArchiveFilterArgs::from(args));
}

ItemPatternArgs ItemPatternArgs::from(const argparse::Args& args) {
    // Commands without include/exclude options or PATH arguments have neither.
    ItemPatternArgs p;
    // The entry can exist without holding a pattern list, as patterns_of creates that on first
    // use; the patterns then stay empty.
    if (args.has(PATTERNS_DEST) && args.at(PATTERNS_DEST).is_any()) p.patterns = args.get<PatternArgs>(PATTERNS_DEST);
    p.paths = args.find_list("paths");
    // Negative numbers become 0, so -3 strips nothing and users of the field need not handle
    // values below zero.
    if (args.has("strip_components")) p.strip_components = std::max<int64_t>(0, args.get_int("strip_components"));
    return p;
}

}  // namespace vesk::archiver

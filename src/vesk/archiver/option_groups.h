// Option groups that several commands share: the include/exclude options
// (which fill one pattern list in command-line order), the options of a new
// archive and the archive filters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/chunkers/factory.h"
#include "vesk/helpers/argparse.h"
#include "vesk/helpers/time.h"
#include "vesk/item.h"
#include "vesk/manifest.h"
#include "vesk/patterns.h"

namespace vesk {
class Archives;
struct ArchiveInfo;
}  // namespace vesk

namespace vesk::archiver {

// The command's pattern list, in command-line order, from -e,
// --exclude-from, --pattern and --patterns-from (root and style lines are not
// in it): hand it to PatternMatcher::add_inclexcl.
using PatternArgs = std::vector<CmdTuple>;

// The destination of the pattern list, and where root paths of pattern lines
// wait until the command's PATH arguments are known (the frame appends them).
inline constexpr const char* PATTERNS_DEST = "patterns";
inline constexpr const char* PATTERN_ROOTS_DEST = "pattern_roots";

// The lines of a pattern or exclude file. A file that cannot be read is an
// Error carrying the system's message.
std::vector<std::string> read_pattern_file_lines(const std::string& path);

// -e/--exclude, --exclude-from, --pattern, --patterns-from, and with
// tag_files --exclude-caches, --exclude-if-present, --keep-exclude-tags, and
// with strip_components --strip-components.
void define_exclude_and_patterns(argparse::OptionAdder& add, bool tag_files = false, bool strip_components = false);
// The group "Include/Exclude options" with those options.
argparse::ArgumentGroup& define_exclusion_group(argparse::ArgumentParser& parser, bool tag_files = false,
                                                bool strip_components = false);
// The group "Archive options" of the commands that write a new archive from
// their input: --comment, --timestamp, --chunker-params, -C/--compression.
argparse::ArgumentGroup& define_archive_options_group(argparse::ArgumentParser& parser);
// The group "Archive filters": -a/--match-archives, and as asked --sort-by,
// --first/--last, --oldest/--newest, --older/--newer, --deleted.
argparse::ArgumentGroup& define_archive_filters_group(argparse::ArgumentParser& parser, bool sort_by = true,
                                                      bool first_last = true, bool oldest_newest = true,
                                                      bool older_newer = true, bool deleted = false);
// The values of --chunker-params and --timestamp (of the archive options
// group or a command's own), nothing when not given.
std::optional<chunkers::ChunkerParams> chunker_params_arg(const argparse::Args& args);
std::optional<DateTime> timestamp_arg(const argparse::Args& args);

// A command's archive filter options and its NAME argument, typed. Commands
// have different subsets of the filters (define_archive_filters_group) and
// not all have a NAME, so from() leaves what the command lacks unset.
struct ArchiveFilterArgs {
    std::optional<std::string> name;
    ListOptions list;
    static ArchiveFilterArgs from(const argparse::Args& args);
    // Whether archive patterns (-a / --match-archives) were given.
    bool has_patterns() const { return !list.match.empty(); }
    // Whether --first or --last asked for a count other than 0.
    bool has_count() const { return list.first.value_or(0) != 0 || list.last.value_or(0) != 0; }
};

// The archives that the filters select; a NAME that is set is an Error.
std::vector<ArchiveInfo> list_considering(Archives& archives, const ArchiveFilterArgs& filters);

// A command's include/exclude patterns (define_exclusion_group) and PATH
// arguments, typed; empty where the command has none.
struct ItemPatternArgs {
    PatternArgs patterns;
    std::vector<std::string> paths;
    // --strip-components, never negative; 0 where the command has none.
    int64_t strip_components = 0;
    static ItemPatternArgs from(const argparse::Args& args);
};

// The archives that a command's archive filter options select
// ("match_archives", "sort_by", "first", "last", "older", "newer", "oldest",
// "newest", "deleted", where the command has them). A command argument
// "name" that is set is an Error.
std::vector<ArchiveInfo> list_considering(Archives& archives, const argparse::Args& args);

// Whether the command was given archive patterns (-a / --match-archives).
bool has_archive_patterns(const argparse::Args& args);

// The matcher of a command: its include/exclude patterns in command-line
// order, then its PATH arguments as includes (style pp unless they name one).
// Without include paths an item that no pattern decides is matched, with
// them it is not.
PatternMatcher build_matcher(const PatternArgs& inclexcl_patterns, const std::vector<std::string>& include_paths);

// Accepts an item when the matcher matches its path and, with a strip count
// above 0, the path has more elements ("/"-separated) than that count. The
// filter keeps the matcher alive (it counts matches of include paths, which
// callers read afterwards through `matcher`).
struct ItemFilter {
    std::shared_ptr<PatternMatcher> matcher;
    int64_t strip_components = 0;
    bool operator()(std::string_view path) const;
    bool operator()(const Item& item) const { return (*this)(item.path ? std::string_view(*item.path) : ""); }
};
ItemFilter build_filter(PatternMatcher matcher, int64_t strip_components);

// The path without its first `count` elements; none when no element is left.
std::optional<std::string> strip_path_components(const std::string& path, int64_t count);

}  // namespace vesk::archiver

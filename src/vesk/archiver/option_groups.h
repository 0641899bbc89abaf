// Option groups that several commands share: the include/exclude options
// (which fill one pattern list in command-line order) and the archive
// filters.
#pragma once

#include <string>
#include <vector>

#include "vesk/helpers/argparse.h"

namespace vesk::archiver {

// One entry of a command's pattern list, in command-line order, from -e,
// --exclude-from, --pattern and --patterns-from.
struct PatternArg {
    enum class Command { Include, Exclude, ExcludeNoRecurse };
    Command command = Command::ExcludeNoRecurse;
    // The pattern text, with its style prefix ("sh:", "re:", ...) when given.
    std::string pattern;
    // The style of a pattern without prefix: "fm" for excludes, "sh" for
    // pattern lines unless a "P" line of a pattern file changed it.
    std::string fallback_style;
    bool operator==(const PatternArg&) const = default;
};
using PatternArgs = std::vector<PatternArg>;

// The destination of the pattern list, and where root paths of pattern lines
// wait until the command's PATH arguments are known.
inline constexpr const char* PATTERNS_DEST = "patterns";
inline constexpr const char* PATTERN_ROOTS_DEST = "pattern_roots";

// Checks one pattern line ("+ pattern", "- pattern", "! pattern", "R root",
// "P style") and returns it: a root path (is_root), a style change (style), or
// a pattern. Throws ArgumentTypeError for a malformed line.
struct PatternLine {
    bool is_root = false;
    std::string root;
    std::string style;  // set for a "P" line
    PatternArg pattern;
};
PatternLine parse_pattern_line(std::string_view line, std::string_view fallback_style = "sh");
// The lines of a pattern or exclude file: stripped, empty and "#" lines dropped.
std::vector<std::string> read_pattern_file_lines(const std::string& path);

// -e/--exclude, --exclude-from, --pattern, --patterns-from, and with
// tag_files --exclude-caches, --exclude-if-present, --keep-exclude-tags, and
// with strip_components --strip-components.
void define_exclude_and_patterns(argparse::OptionAdder& add, bool tag_files = false, bool strip_components = false);
// The group "Include/Exclude options" with those options.
argparse::ArgumentGroup& define_exclusion_group(argparse::ArgumentParser& parser, bool tag_files = false,
                                                bool strip_components = false);
// The group "Archive filters": -a/--match-archives, and as asked --sort-by,
// --first/--last, --oldest/--newest, --older/--newer, --deleted.
argparse::ArgumentGroup& define_archive_filters_group(argparse::ArgumentParser& parser, bool sort_by = true,
                                                      bool first_last = true, bool oldest_newest = true,
                                                      bool older_newer = true, bool deleted = false);

}  // namespace vesk::archiver

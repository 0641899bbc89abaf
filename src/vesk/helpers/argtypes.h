// Argument types of the command line: each checks and converts the text of an
// option or positional and rejects a bad one with an ArgumentTypeError whose
// message the parser shows after "argument NAME: ".
//
// Each type is one function here, so the parsers of every command share one
// definition, and the completion generator recognises an argument's value type
// by the ArgType name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/chunkers/factory.h"
#include "vesk/compress.h"
#include "vesk/helpers/argparse.h"

namespace vesk::argtypes {

using argparse::ArgType;

// ArgType names, also the tags the shell completion keys its completers on.
inline constexpr std::string_view T_ARCHIVE_NAME = "archive name";
inline constexpr std::string_view T_SORT_BY = "sort keys";
inline constexpr std::string_view T_FILES_CACHE_MODE = "files cache mode";
inline constexpr std::string_view T_COMPRESSION = "compression spec";
inline constexpr std::string_view T_PATH = "path";
inline constexpr std::string_view T_CHUNKER_PARAMS = "chunker params";
inline constexpr std::string_view T_TAG = "tag";
inline constexpr std::string_view T_RELATIVE_TIME = "relative time marker";
inline constexpr std::string_view T_TIMESTAMP = "timestamp";
inline constexpr std::string_view T_FILE_SIZE = "file size";
inline constexpr std::string_view T_LOCATION = "location";

// A decimal integer above 0: "A positive integer is required: %s".
ArgType positive_int_validator();
// A positive integer and one unit (y 365 days, m 31 days, w, d, H, M, S): seconds.
ArgType interval();
int64_t parse_interval(std::string_view text);
// Digits and exactly one of y, m, w, d, H, M, S; the text unchanged.
ArgType relative_time_marker_validator();
// Comma-separated archive sort keys; "timestamp" becomes "ts" and "archive"
// becomes "name" (the archive info field names).
ArgType sort_by_spec();
std::string parse_sort_by(std::string_view text);
// Any non-empty text.
ArgType path_spec();
// The files-cache mode words (ctime, mtime, size, inode, rechunk, disabled)
// as their sorted letters: "cis", "ims", "cs", "ms", "cr", "mr" or "d".
// "s" (size alone) is refused with the files cache's reason: it decides by
// ctime or mtime, or is disabled.
ArgType files_cache_mode();
std::string parse_files_cache_mode(std::string_view text);

// Chunker parameters: "default", "buzhash,MIN,MAX,MASK,WINDOW" (or the four
// numbers alone), "buzhash64,MIN,MAX,MASK,WINDOW", "fixed,BLOCK[,HEADER]"
// and "fail,BLOCK,MAP", as the chunker factory's record (std::any).
using ChunkerParams = chunkers::ChunkerParams;
ArgType chunker_params();
ChunkerParams parse_chunker_params(std::string_view text);
// ("buzhash", 19, 23, 21, 4095)
ChunkerParams default_chunker_params();
// The largest block (and header) of the fixed chunker: a block that does not
// compress, stored with the compressor that expands such data most and the
// largest envelopes and meta map, still fits into one repository object
// (at most MAX_DATA_SIZE bytes).
extern const int64_t MAX_FIXED_BLOCK_SIZE;
// The widest rolling-hash window the chunkers take.
inline constexpr int64_t MAX_WINDOW_SIZE = 1 << 20;

// Checks a text the way the archive name, comment and tag validators do; the
// message is "Invalid {name}: "{text}" [reason]".
struct TextValidator {
    std::string name;
    size_t max_length = 0;
    size_t min_length = 0;
    std::string invalid_ctrl_chars = std::string(1, '\0');
    std::string invalid_chars;
    bool no_blanks = false;
    // Throws ArgumentTypeError for a text it rejects.
    void check(std::string_view text) const;
};
ArgType text_validator(TextValidator v, std::string_view type_name);
ArgType archivename_validator();
ArgType comment_validator();
ArgType tag_validator();

// A repository location (or the other repository's, other = true): the
// parsed Location (location.h) as std::any.
ArgType location_validator(bool other = false);
// The value --repo (--other-repo) has when it is not given: the location in
// VESK_REPO (VESK_OTHER_REPO), or the not-valid location when that is unset.
// A variable that holds no valid location fails here, when the parser is
// built (ValueError).
argparse::ArgValue location_default(bool other = false);

// A compression spec ("lz4", "zstd,3", "auto,lzma,6", "obfuscate,110,none",
// ...): the parsed CompressionSpec (compress.h) as std::any; an invalid spec
// is rejected with the compression module's message.
ArgType compression_spec();
// A timestamp ("yyyy-mm-ddThh:mm:ss[+HH:MM]", local time without an offset)
// or a reference file whose modification time is taken: a DateTime (time.h).
ArgType timestamp();
// A size with an optional decimal suffix (K, M, G, T, P; powers of 1000):
// the number of bytes as an integer.
ArgType file_size();
// An octal number (umasks and modes).
ArgType octal_int();
// Comma-separated diff sort fields, each optionally prefixed ">" or "<":
// the cleaned fields joined by ",".
ArgType diff_sort_spec_validator();

// The store action of create's --stdin-name: the value made a safe relative
// path; ".." elements and values that normalise to "." are rejected.
argparse::CustomAction make_path_safe_action();

}  // namespace vesk::argtypes

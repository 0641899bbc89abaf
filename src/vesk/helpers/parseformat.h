// Shared text conventions: byte strings that are not valid UTF-8 travelling as
// text, hexadecimal ids, shell-quoted command lines, escapes, human-readable
// sizes and their parsing, JSON output of command results, and the strict
// "{key:spec}" formatting of formats given by the user.
//
// Text is a std::string of raw bytes (UTF-8 where it decodes; a byte that does
// not is kept as it is and stands for its surrogate escape U+DC80..U+DCFF).
//
// Locations and placeholders are in location.h (included here); times are in
// time.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"

namespace vesk {

// ---------------------------------------------------------------- text and ids

// bin_to_hex and hex_to_bin: vesk/helpers/chunkid.h.

// UTF-8 with surrogate escapes, in either direction: code points of the text
// (an undecodable byte b as U+DC00+b) and back to the very same bytes.
std::u32string safe_decode(std::string_view bytes);
std::string safe_encode(std::u32string_view text);

// Every byte that is not part of valid UTF-8 replaced by "?": valid Unicode,
// fit for JSON and the screen.
std::string remove_surrogates(std::string_view text);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

// For JSON output: {key: text} when the text is valid UTF-8, else
// {key: remove_surrogates(text), key + "_b64": Base64 of the exact bytes}.
Json text_to_json(std::string_view key, std::string_view text);
// {key + "_b64": Base64 of the bytes}.
Json binary_to_json(std::string_view key, std::string_view bytes);

// The arguments joined with blanks, each quoted for a POSIX shell ('' for an
// empty one; single quotes unless it consists only of ASCII letters, digits
// and _@%+=:,./-). With `rs`, undecodable bytes become "?".
std::string join_cmd(const std::vector<std::string>& argv, bool rs = false);
// One argument quoted as join_cmd does it.
std::string shell_quote(std::string_view arg);

// Backslash escapes evaluated: \n \t \r \a \b \f \v \\ \' \" \0 and octal
// \ooo, \xNN, \uNNNN, \UNNNNNNNN, a backslash before a line end removes both;
// an unknown escape stays as written; bytes outside ASCII stay unchanged.
// A truncated escape ("\x4", a trailing backslash), a code point beyond
// U+10FFFF or a surrogate that stands for no byte, and \N{...}: ValueError.
std::string eval_escapes(std::string_view text);
// A delimiter given with escapes (create's --paths-delimiter): eval_escapes,
// and an empty result is a ValueError.
std::string parse_delimiter(std::string_view text);

// Split at commas with any blanks around them, dropping empty pieces:
// "a, b,,c" gives a, b and c.
std::vector<std::string> parse_stringified_list(std::string_view text);

// One line cleaned as clean_lines does it, or nullopt when it is dropped.
// `lstrip`/`rstrip`: nullopt strips white space, "" strips nothing, other
// text strips those characters.
std::optional<std::string> clean_line(std::string_view line, const std::optional<std::string>& lstrip = std::nullopt,
                                      const std::optional<std::string>& rstrip = std::nullopt,
                                      bool remove_empty = true, bool remove_comments = true);
// Every line stripped (as above), without empty lines and lines that begin
// with "#" (a "#" later in a line is kept).
std::vector<std::string> clean_lines(const std::vector<std::string>& lines,
                                     const std::optional<std::string>& lstrip = std::nullopt,
                                     const std::optional<std::string>& rstrip = std::nullopt,
                                     bool remove_empty = true, bool remove_comments = true);

// One letter for a mode: "A" regular file, "d" directory, "b" block device,
// "c" character device, "s" symbolic link, "f" FIFO, "?" anything else.
std::string file_status(mode_t mode);

// The archive's name left-aligned in 36 columns, a blank, format_time of its
// time, a blank and its hex id in square brackets.
std::string format_archive(std::string_view name, const DateTime& ts, std::string_view id);

// The longest prefix of the text whose terminal width is at most `max_width`
// cells; a negative `max_width` takes the longest suffix of width at most its
// absolute value.
std::string swidth_slice(std::string_view text, int max_width);
// Fits a text into `space` terminal cells: "..." and blanks when space < 8;
// the first space/2 - 3 cells, "..." and the last ceil(space/2) cells when it
// is wider than space - 3; else the text padded with blanks to `space` cells.
std::string ellipsis_truncate(std::string_view text, int space);

// ---------------------------------------------------------------- sizes

// sizeof_fmt: `value` in units of `power` (1000 or 1024) with `precision`
// decimals once it is at least one power, "+" for positive values with
// `sign`, then `sep`, the unit and `suffix`.
std::string sizeof_fmt(double value, std::string_view suffix, const std::vector<std::string_view>& units,
                       double power, std::string_view sep = "", int precision = 2, bool sign = false);
// 0 B, 999 B, 1.00 kB, 1.00 MB (for 999999), -1.50 kB; with iec 1.50 KiB.
std::string format_file_size(double value, int precision = 2, bool sign = false, bool iec = false);
// A size given by the user: digits with an optional fraction and an optional
// suffix K, M, G, T or P (either case; powers of 1000), no "B" and nothing
// else: 1234, 55G, 1.7T, 1.5k. The exact product, truncated to an integer.
// Anything else (empty, "10GB", "-1K", "1e3", "inf", beyond 2^63-1):
// ValueError.
int64_t parse_file_size(std::string_view text);

// A size that prints in human units (also with a width or alignment, which
// then pads that text) and writes to JSON as the plain number.
struct FileSize {
    int64_t value = 0;
    bool iec = false;
    FileSize() = default;
    FileSize(int64_t v, bool iec_ = false) : value(v), iec(iec_) {}
    std::string human() const { return format_file_size(value, 2, false, iec); }
    // The plain number, as an integer's text form.
    std::string str() const { return std::to_string(value); }
    Json to_json() const { return Json(value); }
    FmtArg to_fmtarg() const;
};

// ---------------------------------------------------------------- JSON output

// JSON text of a command result: keys of every map sorted, four blanks of
// indentation per level, non-ASCII escaped as \uXXXX.
std::string json_dump(const Json& obj);
// json_dump and a newline on standard output (stdout_wrapper).
void json_print(const Json& obj);

// A repository in JSON: {"id": hex id, "location": canonical location}.
Json repository_json(std::string_view id_hex, std::string_view location_canonical);

// What basic_json_data needs from the manifest and its key.
struct ManifestJson {
    std::string repository_id_hex;
    std::string location;  // canonical text (Location::canonical_path)
    DateTime last_modified;
    std::string mode;                    // the key's mode name
    std::optional<std::string> keyfile;  // path of the key file, when it is stored in one
};
// The envelope of most commands' JSON output: `extra` extended with
// "repository" (id, location, last_modified), "encryption" (mode and, for key
// files, keyfile) and, when a cache is given, "cache" {"path": its directory}.
Json basic_json_data(const ManifestJson& manifest, const std::optional<std::string>& cache_path = std::nullopt,
                     Json extra = Json::object());

// Unpacked stored metadata made printable as JSON (the debug commands): maps
// keep their order and their keys become text; byte strings become their
// UTF-8 text, or, when they start with the byte 0x7F or are not valid UTF-8,
// U+007F followed by their hex text; timestamps become integer nanoseconds;
// arrays become lists, recursively.
Json prepare_dump_dict(const msgpack::Value& value);

// ---------------------------------------------------------------- user formats

// A format given by the user (list, repo-list, diff and prune formats) that
// cannot be used: an unbalanced brace, a bad spec, a key the formatter does
// not provide.
VESK_ERROR_CLASS(InvalidFormat, Error, "Invalid format \"{}\": {}", 2, false);

// Fills only the fields of the given keys ("{key}" or "{key:spec}", not
// directly preceded by another "{"), in one pass, leaving every other field
// for a later step: the formatters pre-fill their fixed keys with it. A spec
// that does not suit its value raises InvalidFormat.
std::string partial_format(std::string_view fmt, const FmtKwargs& mapping);

// Fills a user's format strictly from `data`: every field must name a key of
// `data`, every spec must suit its value; anything else raises InvalidFormat
// naming the problem (for an unknown key: the key).
std::string format_user(std::string_view fmt, const FmtKwargs& data);

}  // namespace vesk

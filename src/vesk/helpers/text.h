// Text of raw bytes: a std::string is UTF-8 where it decodes, and a byte that
// does not is kept as it is and stands for its surrogate escape
// U+DC80..U+DCFF. Conversions between the bytes and code points, valid
// Unicode for the screen and JSON, Base64, and fitting text into terminal
// cells.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// UTF-8 with surrogate escapes, in either direction: code points of the text
// (an undecodable byte b as U+DC00+b) and back to the very same bytes.
std::u32string safe_decode(std::string_view bytes);
std::string safe_encode(std::u32string_view text);

// Every byte that is not part of valid UTF-8 replaced by "?": valid Unicode,
// fit for JSON and the screen.
std::string remove_surrogates(std::string_view text);

// Archived text made fit for a text line: control characters (U+0000 to
// U+001F, U+007F to U+009F) as "\t", "\n", "\r" or "\xNN", bytes that are not
// UTF-8 as "?"; everything else unchanged (a backslash stays one backslash:
// the text form is for reading, the JSON form is the exact one).
std::string escape_control_chars(std::string_view text);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Its inverse; nothing for text that is not padded standard Base64.
std::optional<std::string> base64_decode(std::string_view text);

// The number of terminal cells a text (UTF-8; undecodable bytes count as one
// cell each) occupies: 2 for East Asian wide and full-width characters, 0 for
// combining marks and zero-width characters, 1 for others.
size_t swidth(std::string_view text);
// The cells of one code point.
int char_width(char32_t cp);
// The longest prefix of the text whose terminal width is at most `max_width`
// cells; a negative `max_width` takes the longest suffix of width at most its
// absolute value.
std::string swidth_slice(std::string_view text, int max_width);
// Fits a text into `space` terminal cells: "..." and blanks when space < 8;
// the first space/2 - 3 cells, "..." and the last ceil(space/2) cells when it
// is wider than space - 3; else the text padded with blanks to `space` cells.
std::string ellipsis_truncate(std::string_view text, int space);

// The text with A-Z turned into a-z and every other byte kept.
std::string ascii_lower(std::string_view text);

// The parts with `sep` between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace vesk

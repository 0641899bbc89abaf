// Text given by the user: backslash escapes, delimiters, comma-separated
// lists, and the cleaning of lines read from files (blanks stripped, empty
// lines and comments dropped).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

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

}  // namespace vesk

// Command lines as text: splitting one into words as a shell does, quoting
// and joining words for a shell, and the list form of words in messages.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/helpers/errors.h"

namespace vesk {

// ---------------------------------------------------------------- command lines

// A command line that cannot be split into words.
class ShellSplitError : public PlainException {
public:
    explicit ShellSplitError(std::string reason) : reason_(std::move(reason)) {}
    const char* what() const noexcept override { return reason_.c_str(); }

private:
    std::string reason_;
};

// Splits a command line into words as a POSIX shell does with quoting, and
// nothing else (no expansion, no operators, no comments): blanks (space, tab,
// newline) separate words; 'single quotes' keep everything literally;
// "double quotes" keep everything except that a backslash before $ ` " \ or
// a newline escapes it; outside quotes a backslash escapes any character and
// a backslash-newline disappears; quotes may make empty words ('' is one).
// Throws ShellSplitError "No closing quotation" or "No escaped character".
std::vector<std::string> shell_split(std::string_view line);
// Python-style list text of words: ['gzip', '-9'].
std::string repr_list(const std::vector<std::string>& words);

// The arguments joined with blanks, each quoted for a POSIX shell ('' for an
// empty one; single quotes unless it consists only of ASCII letters, digits
// and _@%+=:,./-). With `rs`, undecodable bytes become "?".
std::string join_cmd(const std::vector<std::string>& argv, bool rs = false);
// One argument quoted as join_cmd does it.
std::string shell_quote(std::string_view arg);

}  // namespace vesk

// Byte strings in tests: the hex text of known-answer vectors.
#pragma once

#include <string>
#include <string_view>

namespace vesk::testsupport {

// Lower-case hex digits, two per byte.
std::string hex(std::string_view bytes);
// The bytes of a hex text (either case); an odd length or a character that is
// not a hex digit is std::invalid_argument.
std::string unhex(std::string_view text);

}  // namespace vesk::testsupport

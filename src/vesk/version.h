// The program's version and the version-tuple codec of the remote protocol.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

inline constexpr std::string_view VERSION = "2.0.0b20";
// The release numbers (2, 0, 0) of VERSION.
inline constexpr int VERSION_MAJOR = 2, VERSION_MINOR = 0, VERSION_PATCH = 0;

// "1.2.0rc33+gabc" -> (1, 2, 0, -2, 33); "1.0.7" -> (1, 0, 7, -1).
// ValueError "Invalid version string TEXT" when it does not match.
std::vector<int> parse_version(std::string_view text);
std::string format_version(const std::vector<int>& version);

}  // namespace vesk

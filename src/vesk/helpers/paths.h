// Paths as text: joining, lexical normalisation, the archive form of a path
// (no leading "/", no ".." element) and the strip prefix of "/./", and the
// current working directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk/helpers/errors.h"

namespace vesk {

// Two parts joined with one "/" between them; an absolute second part
// replaces the first, an empty first part gives the second.
std::string path_join(std::string_view a, std::string_view b);

// Thrown by make_path_safe for a path that would leave its destination.
class UnsafePathError : public ValueError {
public:
    using ValueError::ValueError;
};

// The archive form of a path: every leading "/" removed, then refused
// (UnsafePathError "unexpected '..' element in path 'P'") when any element is
// "..", or ("unexpected NUL byte in path 'P'") when it holds a NUL byte; else
// normalised (repeated "/" collapsed, "." elements and a trailing "/" removed;
// empty gives ".").
std::string make_path_safe(std::string_view path);
// Leading "/" and leading "../" elements removed; "" and ".." give ".". The
// path is normalised lexically first, so no ".." element survives.
std::string remove_dotdot_prefixes(std::string_view path);
// When "/./" occurs after the first character: the part before it, normalised,
// with "/" appended; else nullopt.
std::optional<std::string> get_strip_prefix(std::string_view path);
// POSIX lexical normalisation ("a//b/../c" -> "a/c"; "" -> "."; a leading "//"
// is kept, three or more become one).
std::string normpath(std::string_view path);
// The current working directory, however long; OSError when it cannot be
// read (removed, or not searchable).
std::string current_dir();

}  // namespace vesk

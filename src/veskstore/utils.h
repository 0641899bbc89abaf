// Name nesting of the key-value store: an item "ns/0123abcd..." kept N levels
// deep lives at "ns/01/23/.../0123abcd...", two key characters per level, so
// that no directory of a large namespace grows too large.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::store {

// Splits a name at its last "/": ("data", "0123...") for "data/0123...";
// without a "/" the namespace is absent and the key is the whole name.
std::pair<std::optional<std::string>, std::string> split_key(std::string_view name);

// The name nested `levels` deep, with `add_suffix` appended last:
// nest("data/12345678", 2) is "data/12/34/12345678". With 0 levels the name is
// unchanged (apart from the suffix). A key shorter than 2 * levels characters
// cannot be nested and is refused with ValueError.
std::string nest(std::string_view name, int levels, std::optional<std::string_view> add_suffix = std::nullopt);

// The inverse of nest: the namespace (given a trailing "/" if it lacks one)
// plus the last path component of `name`, with `remove_suffix` taken off when
// the name ends in it. An empty namespace gives the bare key. A name outside
// the namespace is refused with ValueError
// "name {name} does not start with namespace {namespace}".
std::string unnest(std::string_view name, std::string_view namespace_,
                   std::optional<std::string_view> remove_suffix = std::nullopt);

// `n` (at most 32) random lower-case letters, a to z, from a generator per
// thread seeded from the kernel's source: the unique part of the temporary
// name an upload is written under before it is renamed over its item (unique,
// not secret).
std::string random_letters(size_t n);

// Whether a file name (one path component) is a temporary that a store of an
// item writes before renaming it over the item: the item's name, "-", 8
// random letters a-z, ".tmp" (the file back end), or the 8 letters and ".tmp"
// alone (the SFTP back end). Nothing else matches: item names never end in
// ".tmp", so a real item is never taken for a temporary.
bool is_store_temporary(std::string_view filename);

// The part of a store name before its last "/" ("" when it has none), and the
// part after it (the whole name when it has none).
std::string parent_of(std::string_view name);
std::string last_component(std::string_view name);

}  // namespace vesk::store

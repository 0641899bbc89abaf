// Which back end serves a storage URL: a table from URL scheme (the text
// before the first ":", as in "file:///srv/repo" or "s3:key@host/bucket") to
// a factory. The built-in back ends are in the table from the start; a new
// back end needs only its factory added there, and nothing outside
// veskstore/backends/ and this module names a concrete back end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veskstore/backend.h"

namespace vesk::store {

// Builds the (closed) back end for a URL of its scheme, or gives nothing when
// the URL is not of its shape ("file://host/x" is no file URL) or its back
// end cannot be used here.
using BackendFactory = std::function<std::unique_ptr<BackendBase>(const std::string& url)>;

// The scheme of a URL: the lower-case letters, digits, "+", "-" and "."
// before its first ":", beginning with a letter; empty when there is none
// (a plain path, for one).
std::string_view url_scheme(std::string_view url);

// Adds the factory for a scheme, or replaces the one there (a test puts in
// its own).
void register_backend(std::string scheme, BackendFactory factory);

// The schemes with a factory, sorted.
std::vector<std::string> registered_schemes();

// The back end for a URL: what the factory of its scheme makes, else nothing.
std::unique_ptr<BackendBase> get_backend(const std::string& url);

}  // namespace vesk::store

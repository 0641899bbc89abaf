// A repository of the older format made in this process, as a source for
// --from-vesk1: a manifest with a plaintext key in the object layout of its
// configuration version (1 or 2), committed, the lock released.
#pragma once

#include <string>

namespace vesk::testsupport {

void make_legacy_source(const std::string& path, int version);

}  // namespace vesk::testsupport

// The repository the archive and manifest targets store their objects in:
// the real repository over the in-memory back end. The targets need only
// RepositoryBase (create, enter, put, delete_, put_manifest, close, and the
// reads an Archive and a Manifest make), so this one function is all that
// changes when the way to get such a repository does.
#pragma once

#include <memory>

#include "vesk/repository.h"

namespace vesk::fuzz {

// A new, empty repository, not yet created or opened.
std::unique_ptr<RepositoryBase> memory_repository();

}  // namespace vesk::fuzz

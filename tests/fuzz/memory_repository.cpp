/*
 * Returns the test support's in-memory repository as a caller-owned RepositoryBase, so callers
 * need not include its header.
 */
#include "fuzz/memory_repository.h"

#include "support/memory_repository.h"

namespace vesk::fuzz {

std::unique_ptr<RepositoryBase> memory_repository() {
    return std::make_unique<testsupport::InMemoryRepository>("file:///memory-repository",
                                                             testsupport::InMemoryRepository::Start::Fresh);
}

}  // namespace vesk::fuzz

#include "fuzz/memory_repository.h"

#include "support/repository_double.h"

namespace vesk::fuzz {

std::unique_ptr<RepositoryBase> memory_repository() { return std::make_unique<testsupport::MemoryRepository>(); }

}  // namespace vesk::fuzz

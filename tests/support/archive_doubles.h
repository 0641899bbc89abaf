// Doubles for tests of archives and their extraction, over any repository:
//
//   StoringChunkStore       the chunk-store calls of the cache: a chunk the
//                           repository does not hold is formatted and put,
//                           every chunk counted as new.
//   MemoryArchiveManifest   archives by name, kept in memory; writing the
//                           manifest does nothing.
//   ExtractionTest          a fixture: archives made of given items in a
//                           repository in memory, and an empty destination.
//   store_archive_entry     an archive's metadata object and its entry in a
//                           manifest's archives directory.
//   PreloadRecorder         a repository that records the content announced
//                           ahead (preload) and what is fetched as announced.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/faulty_repository.h"
#include "support/memory_repository.h"
#include "support/scratch.h"
#include "vesk/archive.h"
#include "vesk/crypto/key.h"
#include "vesk/item.h"
#include "vesk/manifest.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace vesk::testsupport {

class StoringChunkStore : public ChunkStore {
public:
    StoringChunkStore(RepositoryBase& repo, const RepoObj& ro) : repo_(repo), ro_(ro) {}
    ChunkListEntry add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data, Statistics& stats,
                             bool wait, std::string_view ro_type) override;
    RepositoryBase& repository() override { return repo_; }

private:
    RepositoryBase& repo_;
    const RepoObj& ro_;
};

// Stores `item` (an archive's metadata) as the manifest's key packs it and
// enters it under its name and time in the archives directory; the id.
std::string store_archive_entry(Manifest& manifest, RepositoryBase& repo, const ArchiveItem& item);

class MemoryArchiveManifest : public ArchiveManifest {
public:
    MemoryArchiveManifest(KeyBase& key, RepositoryBase& repo) : key_(key), ro_(key), repo_(repo) {}
    KeyBase& key() override { return key_; }
    const RepoObj& repo_objs() override { return ro_; }
    RepositoryBase& repository() override { return repo_; }
    std::optional<ChunkId> archive_id(std::string_view name) override;
    bool archive_exists(const ChunkId& id, bool) override;
    void create_archive(std::string_view name, const ChunkId& id, const DateTime&, bool) override {
        names_[std::string(name)] = id;
    }
    void delete_archive(const ChunkId&) override {}
    bool undelete_archive(const ChunkId&) override { return false; }
    void write() override {}

private:
    KeyBase& key_;
    RepoObj ro_;
    RepositoryBase& repo_;
    std::map<std::string, ChunkId> names_;
};

// Forwards every call (FaultyRepository: failures can be planned too) and
// records, in order, the ids announced by preload and the ids fetched by a
// get_many with is_preloaded: a reader that announces content must take
// exactly what it announced, in that order.
class PreloadRecorder : public FaultyRepository {
public:
    using FaultyRepository::FaultyRepository;
    void preload(const std::vector<ChunkId>& ids) override;
    std::unique_ptr<ObjectSeq> get_many(std::vector<ChunkId> ids, GetManyOptions options = {}) override;
    std::vector<ChunkId> announced() const;
    std::vector<ChunkId> taken() const;
    void clear_records();

private:
    mutable std::mutex records_mu_;
    std::vector<ChunkId> announced_, taken_;
};

// Logging set up, the exit code's warnings reset around each test, an
// encrypting key, a repository in memory with its manifest and chunk store,
// and an empty directory `dest` inside the scratch directory `tmp`.
class ExtractionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Stores one chunk (if new) and returns its list entry.
    ChunkListEntry put_chunk(std::string_view data, std::string_view type = ROBJ_FILE_STREAM);
    // Saves an archive of `items` under `name` and opens it again for reading.
    std::unique_ptr<Archive> make_archive(const std::string& name, const std::vector<Item>& items,
                                          ArchiveOptions read_opts = {});
    // The same, read through `recorder`.
    std::unique_ptr<Archive> make_recorded_archive(const std::string& name, const std::vector<Item>& items);

    KeyBase key{key_kinds::AESOCBRepoKey};
    InMemoryRepository repo;
    MemoryArchiveManifest manifest{key, repo};
    StoringChunkStore cache{repo, manifest.repo_objs()};
    PreloadRecorder recorder{repo};
    MemoryArchiveManifest recorded_manifest{key, recorder};
    TempDir scratch{"extract"};
    std::filesystem::path tmp = scratch.path();
    std::filesystem::path dest = tmp / "dest";
};

}  // namespace vesk::testsupport

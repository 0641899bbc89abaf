/*
 * Stands in for the cache, manifest and repository around archives, so that tests can write an
 * archive, open it again and see which chunks were asked for. Content goes through the chunk store
 * into the repository under an id hashed from it, and archives find it again by that id. The
 * in-memory manifest resolves names from its own table, while the recording repository notes ids
 * and then forwards each call to its base.
 */
#include "support/archive_doubles.h"

#include <mutex>

#include "vesk/constants.h"
#include "vesk/helpers/time.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace vesk::testsupport {

ChunkListEntry StoringChunkStore::add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data,
                                            Statistics& stats, bool wait, std::string_view ro_type) {
    ObjectMeta m = meta;
    // The probe reads no data and accepts a missing object, so a duplicate id is stored once. The
    // statistics below still count it: adding the same 5 bytes twice passes 5 both times.
    if (!repo_.get(id, {.read_data = false, .raise_missing = false}))
        repo_.put(id, ro_.format(id_bytes(id), m, data, ro_type), wait);
    stats.update(data.size(), true);
    return ChunkListEntry(id, data.size());
}

std::optional<ChunkId> MemoryArchiveManifest::archive_id(std::string_view name) {
    auto it = names_.find(std::string(name));
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

// The table is keyed by name, so finding an id means scanning the entries.
bool MemoryArchiveManifest::archive_exists(const ChunkId& id, bool) {
    for (const auto& [n, i] : names_)
        if (i == id) return true;
    return false;
}

void ExtractionTest::SetUp() {
    setup_logging();
    init_ec_warnings();
    key.init_from_random_data();
    key.init_ciphers();
    std::filesystem::create_directory(dest);
}

void ExtractionTest::TearDown() { init_ec_warnings(); }

ChunkListEntry ExtractionTest::put_chunk(std::string_view data, std::string_view type) {
    ChunkId id = make_chunk_id(key.id_hash(data));
    Statistics st;
    return cache.add_chunk(id, ObjectMeta{}, data, st, true, type);
}

std::unique_ptr<Archive> ExtractionTest::make_archive(const std::string& name, const std::vector<Item>& items,
                                                      ArchiveOptions read_opts) {
    ArchiveOptions o;
    o.create = true;
    o.command_line = std::vector<std::string>{"vesk", "create", "::" + name};
    {
        // The writer is saved and destroyed before the reader below opens the same name.
        Archive a(manifest, name, &cache, o);
        for (const auto& it : items) a.add_item(it, false);
        a.save();
    }
    return std::make_unique<Archive>(manifest, name, nullptr, read_opts);
}

// Writes through the ordinary manifest, then enters the same id in the recorded one, through which
// the returned reader opens it. The lookup is dereferenced unchecked, so the save must have
// registered the name.
std::unique_ptr<Archive> ExtractionTest::make_recorded_archive(const std::string& name, const std::vector<Item>& items) {
    make_archive(name, items);
    recorded_manifest.create_archive(name, *manifest.archive_id(name), DateTime(), false);
    return std::make_unique<Archive>(recorded_manifest, name, nullptr, ArchiveOptions{});
}

void PreloadRecorder::preload(const std::vector<ChunkId>& ids) {
    {
        // Held only while recording, so the base call runs without this lock; ids are noted even
        // if that call then throws.
        std::lock_guard<std::mutex> g(records_mu_);
        announced_.insert(announced_.end(), ids.begin(), ids.end());
    }
    FaultyRepository::preload(ids);
}

std::unique_ptr<ObjectSeq> PreloadRecorder::get_many(std::vector<ChunkId> ids, GetManyOptions options) {
    // Only requests marked as preloaded are recorded, and before the ids are moved away below.
    if (options.is_preloaded) {
        std::lock_guard<std::mutex> g(records_mu_);
        taken_.insert(taken_.end(), ids.begin(), ids.end());
    }
    return FaultyRepository::get_many(std::move(ids), options);
}

std::vector<ChunkId> PreloadRecorder::announced() const {
    std::lock_guard<std::mutex> g(records_mu_);
    return announced_;
}

std::vector<ChunkId> PreloadRecorder::taken() const {
    std::lock_guard<std::mutex> g(records_mu_);
    return taken_;
}

void PreloadRecorder::clear_records() {
    std::lock_guard<std::mutex> g(records_mu_);
    announced_.clear();
    taken_.clear();
}

// The item needs its name and time set, as both are dereferenced. The object is put before its
// name is created, so the name never refers to an object not yet stored.
std::string store_archive_entry(Manifest& manifest, RepositoryBase& repo, const ArchiveItem& item) {
    std::string data = manifest.key().pack_metadata(item.as_dict());
    std::string id = manifest.key().id_hash(data);
    ObjectMeta meta;
    repo.put(make_chunk_id(id), manifest.repo_objs().format(id, meta, data, ROBJ_ARCHIVE_META));
    manifest.archives().create(*item.name, id, *item.time);
    return id;
}

}  // namespace vesk::testsupport

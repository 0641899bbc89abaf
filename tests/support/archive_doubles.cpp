#include "support/archive_doubles.h"

#include "vesk/constants.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace vesk::testsupport {

ChunkListEntry StoringChunkStore::add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data,
                                            Statistics& stats, bool wait, std::string_view ro_type) {
    ObjectMeta m = meta;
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
        Archive a(manifest, name, &cache, o);
        for (const auto& it : items) a.add_item(it, false);
        a.save();
    }
    return std::make_unique<Archive>(manifest, name, nullptr, read_opts);
}

std::string store_archive_entry(Manifest& manifest, RepositoryBase& repo, const ArchiveItem& item) {
    std::string data = manifest.key().pack_metadata(item.as_dict());
    std::string id = manifest.key().id_hash(data);
    ObjectMeta meta;
    repo.put(make_chunk_id(id), manifest.repo_objs().format(id, meta, data, ROBJ_ARCHIVE_META));
    manifest.archives().create(*item.name, id, *item.time);
    return id;
}

}  // namespace vesk::testsupport

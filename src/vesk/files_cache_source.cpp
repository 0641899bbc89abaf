/*
 * Finds a series' newest archive through the manifest's archive listing and then replays its
 * items; the reference returned by the first step carries the archive id as hex text, which the
 * second turns back into an id to open the archive.
 */
#include "vesk/files_cache_source.h"

#include <string>
#include <vector>

#include "vesk/archive.h"
#include "vesk/helpers/chunkid.h"
#include "veskstore/store.h"

namespace vesk {

std::optional<FilesCacheArchiveSource::ArchiveRef> ArchivesFilesCacheSource::newest_archive(std::string_view name) {
    ListOptions o;
    // "name:" and "id:" make the name match literally, whatever it looks like.
    o.match = {"name:id:" + std::string(name)};
    o.sort_by = {"ts"};
    std::vector<ArchiveInfo> found;
    try {
        found = manifest_.archives().list(o);
    } catch (const store::PermissionDenied&) {
        return std::nullopt;
    }
    if (found.empty()) return std::nullopt;
    // The listing is ordered by ts, so the last match is the one taken.
    const ArchiveInfo& newest = found.back();
    return ArchiveRef{newest.name, newest.ts.isoformat(), bin_to_hex(newest.id)};
}

void ArchivesFilesCacheSource::for_each_item(const ArchiveRef& archive, const std::function<void(const Item&)>& fn) {
    Archive a(manifest_, to_chunk_id(hex_to_bin(archive.id_hex, 32)));
    auto items = a.iter_items();
    while (auto item = items.next()) fn(*item);
}

}  // namespace vesk

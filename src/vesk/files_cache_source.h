// The archives of a repository as the files cache rebuilds itself from them,
// when its file in the cache directory is missing or unusable.
//
// Which archive: the newest, by start time, of those whose name is exactly
// the series' name. A name is never taken as a pattern, so a series named
// "web-*" or "re:.*" does not pick up the archives of another series, and a
// series does not pick up an archive whose name merely begins with its own.
// Soft-deleted archives do not count. When listing the archives is not
// permitted there is none, and the files cache starts empty.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "vesk/files_cache.h"
#include "vesk/item.h"
#include "vesk/manifest.h"

namespace vesk {

class ArchivesFilesCacheSource : public FilesCacheArchiveSource {
public:
    explicit ArchivesFilesCacheSource(Manifest& manifest) : manifest_(manifest) {}
    std::optional<ArchiveRef> newest_archive(std::string_view name) override;
    void for_each_item(const ArchiveRef& archive, const std::function<void(const Item&)>& fn) override;

private:
    Manifest& manifest_;
};

}  // namespace vesk

// Upgraders: what transfer changes on the way from a source repository to
// the destination, item by item, chunk by chunk and per archive's metadata.
//
//   UpgraderNoOp        keeps items and chunks as they are; copies the
//                       metadata keys an archive of this version takes over.
//   UpgraderFrom12To20  converts archives of the older formats: hard-link
//                       groups get ids, old item keys go, "source" becomes
//                       "target", chunk data loses its two-byte compression
//                       header, times get their UTC offset, command lines
//                       become text.
//
// Usage, per transferred archive (the destination archive is absent in a
// dry run, and then upgrade_item is never called):
//   upgrader.new_archive(&dest_archive);
//   for each item: ... dest_archive.add_item(upgrader.upgrade_item(item));
//   dest_archive.save(..., &upgrader.upgrade_archive_metadata(source.metadata()));
//
// Everything converted here came from the source repository and is
// untrusted: a chunk whose compressed form does not have the shape its
// header claims is an IntegrityError, never a read past its end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/archive.h"
#include "vesk/cache.h"
#include "vesk/chunkers/factory.h"
#include "vesk/compress.h"
#include "vesk/helpers/datastruct.h"
#include "vesk/helpers/hardlinks.h"
#include "vesk/item.h"

namespace vesk {

// The item keys an archive of the older formats keeps (20), in no order.
extern const std::array<std::string_view, 20> UPGRADED_ITEM_KEYS;

// A chunk's compressed form and meta as the destination stores it.
struct UpgradedChunk {
    ObjectMeta meta;
    std::string_view data;  // into the data given, or into the caller's buffer
};

class Upgrader {
public:
    virtual ~Upgrader() = default;
    // Called before each archive's items, with the destination archive
    // (nullptr in a dry run).
    virtual void new_archive(Archive* archive) = 0;
    // The item to store in the destination.
    virtual Item upgrade_item(Item item) = 0;
    // A chunk copied in compressed form: data is the source parser's
    // compressed form, meta its stored (or, for the older layout, derived)
    // meta. buf is scratch space of the caller that the result may use.
    virtual UpgradedChunk upgrade_compressed_chunk(ObjectMeta meta, std::string_view data, std::string& buf) = 0;
    // The metadata that the destination archive's save sets over its own.
    virtual StableDict upgrade_archive_metadata(const ArchiveItem& metadata) = 0;
};

// Keeps everything.
class UpgraderNoOp : public Upgrader {
public:
    // chunker_params: the re-chunking parameters, when given.
    explicit UpgraderNoOp(std::optional<chunkers::ChunkerParams> chunker_params = std::nullopt)
        : chunker_params_(std::move(chunker_params)) {}
    void new_archive(Archive*) override {}
    Item upgrade_item(Item item) override { return item; }
    UpgradedChunk upgrade_compressed_chunk(ObjectMeta meta, std::string_view data, std::string&) override {
        return {std::move(meta), data};
    }
    // "command_line", "hostname", "username", "time", "time_end", "comment",
    // "chunker_params", "recreate_command_line" where present, and "tags":
    // a transferred archive keeps its tags (a protected one stays
    // protected); the re-chunking parameters replace "chunker_params".
    StableDict upgrade_archive_metadata(const ArchiveItem& metadata) override;

private:
    std::optional<chunkers::ChunkerParams> chunker_params_;
};

// From the older formats (repository versions 1 and 2) to the current one.
class UpgraderFrom12To20 : public Upgrader {
public:
    // cache: the destination's, where a hard-link member's chunks are
    // referenced once more. legacy_chunks: the source's objects are of the
    // older layout, whose compressed form carries a two-byte header; a
    // version 2 source's chunks (current layout) pass unchanged.
    UpgraderFrom12To20(AdHocWithFilesCache& cache, bool legacy_chunks,
                       std::optional<chunkers::ChunkerParams> chunker_params = std::nullopt)
        : cache_(cache), legacy_chunks_(legacy_chunks), chunker_params_(std::move(chunker_params)) {}

    void new_archive(Archive* archive) override;
    // InternalError for an item that lacks "path" or "mtime" afterwards.
    Item upgrade_item(Item item) override;
    UpgradedChunk upgrade_compressed_chunk(ObjectMeta meta, std::string_view data, std::string& buf) override;
    StableDict upgrade_archive_metadata(const ArchiveItem& metadata) override;

    // The conversion of one older-layout compressed form (see the .cpp).
    static UpgradedChunk convert_legacy_chunk(ObjectMeta meta, std::string_view data, std::string& buf);

private:
    AdHocWithFilesCache& cache_;
    bool legacy_chunks_;
    std::optional<chunkers::ChunkerParams> chunker_params_;
    Archive* archive_ = nullptr;
    // hlid -> the first member's chunk list (absent: it had none).
    HardLinkManager<std::string, std::optional<std::vector<ChunkListEntry>>> hlm_;
};

// "+00:00" appended to a time that carries no UTC offset (the older formats
// stored naive UTC times); a time with one stays as it is.
std::string with_utc_offset(std::string_view time);

}  // namespace vesk

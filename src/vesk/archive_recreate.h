// Rewriting stored archives: dropping what patterns (and cache or tag files)
// exclude, cutting file content again with other chunker parameters, or
// giving a new comment. The result is a new archive, under the source's name
// (the source's entry is then soft-deleted) or under another one.
//
//   ArchiveRecreater r(manifest, cache, [&] { return build_matcher(patterns, paths); }, options);
//   for (const ArchiveInfo& a : selected)
//       if (!r.recreate(to_chunk_id(a.id), a.name, /*delete_original=*/true)) ... nothing to do
//
// Order of changes, so that an interrupted or failed run loses nothing: the
// target's objects are stored and confirmed, then its entry is created and
// the manifest written (Archive::save), and only then is the source's entry
// soft-deleted. Until then the source is listed and untouched and the half-
// made target has no entry, so it is neither listed nor kept by compact.
//
// Without re-chunking nothing but item streams is read: each item keeps its
// chunk list and its chunks are counted as reused. Re-chunking reads every
// file's chunks in order and cuts them anew; hashing, compression and
// encryption of the new chunks run on the worker pool, as in a backup. A
// chunk that is missing from the repository is an Error (archive, path and
// chunk id) before anything of that target is made visible: storing zeros
// in its place and then dropping the source would lose the file for good.
//
// Not thread-safe; one recreater per command run. It may recreate many
// archives one after the other.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/archive.h"
#include "vesk/cache.h"
#include "vesk/chunkers/factory.h"
#include "vesk/fsprocessors.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/time.h"
#include "vesk/item.h"
#include "vesk/manifest.h"
#include "vesk/patterns.h"
#include "vesk/workerpool.h"

namespace vesk {

// The chunker parameters recorded in archive metadata, or nothing when they
// are absent or not understood. Four numbers without a name are "buzhash"
// with those numbers (archives of older versions recorded them so).
std::optional<chunkers::ChunkerParams> stored_chunker_params(const std::optional<msgpack::Value>& value);

// "buzhash,19,23,21,4095": the parameters as the command line gives them.
std::string chunker_params_text(const chunkers::ChunkerParams& params);

struct RecreateOptions {
    // Drop directories tagged by a "CACHEDIR.TAG" with the standard
    // signature, or by a file of one of these names.
    bool exclude_caches = false;
    std::vector<std::string> exclude_if_present;
    // Keep the tagged directory and its tag file (the rest of it goes).
    bool keep_exclude_tags = false;
    // Re-chunk with these (where they differ from the archive's); nothing:
    // keep every chunk list.
    std::optional<chunkers::ChunkerParams> chunker_params;
    // Print statuses, store nothing.
    bool dry_run = false;
    // Log the text form of each new archive and of its statistics.
    bool stats = false;
    bool progress = false, log_json = false, iec = false;
    // Gets the status letter and path of every item; none: nothing printed.
    std::function<void(std::optional<char> status, std::string_view path)> file_status_printer;
    // The start time of every new archive; nothing: the source's times stay.
    std::optional<DateTime> timestamp;
    // Recorded as "recreate_command_line"; default: this process's.
    std::optional<std::vector<std::string>> command_line;
};

class ArchiveRecreater {
public:
    // The archive being written, with what it is written with.
    struct Target {
        std::unique_ptr<Archive> archive;
        // Whether file content is cut again (else chunk lists are kept).
        bool rechunkify = false;
        chunkers::ChunkerParams chunker_params;
        std::unique_ptr<chunkers::ChunkerBase> chunker;
        std::unique_ptr<ChunksProcessor> chunks_processor;
    };

    // Makes the matcher of the command's patterns and paths, afresh for
    // every archive: the directories tagged in one archive are excluded from
    // that archive only (in another one the same directory may be untagged).
    using MatcherFactory = std::function<PatternMatcher()>;

    ArchiveRecreater(Manifest& manifest, AdHocWithFilesCache& cache, MatcherFactory make_matcher,
                     RecreateOptions options = {});
    ~ArchiveRecreater();
    ArchiveRecreater(const ArchiveRecreater&) = delete;
    ArchiveRecreater& operator=(const ArchiveRecreater&) = delete;

    // Rewrites the archive `archive_id` as `target_name`. False, with nothing
    // written, when there is nothing to do: no pattern (after the tagged
    // directories were added), no re-chunking and no comment. With
    // delete_original the source's entry is soft-deleted once the target is
    // saved, unless both have the same id.
    bool recreate(const ChunkId& archive_id, const std::string& target_name, bool delete_original,
                  const std::optional<std::string>& comment = std::nullopt);

    // Names ending in ".recreate" (left by older versions mid-run).
    static bool is_temporary_archive(std::string_view name);

    // The steps of recreate(), each on its own (recreate() starts with a
    // fresh matcher, which they extend and use).
    std::unique_ptr<Archive> open_archive(const ChunkId& archive_id);
    Target create_target(Archive& archive, const std::string& target_name);
    void matcher_add_tagged_dirs(Archive& archive);
    void process_items(Archive& archive, Target& target);
    void save(Archive& archive, Target& target, const std::optional<std::string>& comment, bool delete_original);

    PatternMatcher& matcher() { return matcher_; }

private:
    class FetchedContent;
    // A fetched chunk: the stored object and its plaintext (a view into it or
    // into buf).
    struct Parsed {
        std::string object, buf;
        std::string_view data;
    };

    // Adds the item to the target (its chunks as the target needs them).
    void process_item(Archive& archive, Target& target, Item& item);
    // Starts re-chunking the item's content; the item is added once its
    // chunks are stored.
    void rechunk_item(Archive& archive, Target& target, std::unique_ptr<Item> item);
    void status(std::optional<char> letter, std::string_view path) const;

    Manifest& manifest_;
    AdHocWithFilesCache& cache_;
    AdHocProcessorCache processor_cache_;
    MatcherFactory make_matcher_;
    PatternMatcher matcher_;
    RecreateOptions options_;
    bool rechunkify_;
    chunkers::ChunkerParams chunker_params_;
    std::unique_ptr<WorkerPool> pool_;
    std::vector<std::unique_ptr<Parsed>> spare_;
};

}  // namespace vesk

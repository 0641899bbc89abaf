/*
 * Writes a new archive from a stored one, leaving out the items the patterns exclude and cutting
 * file content anew when the requested chunker parameters differ from the recorded ones. For one
 * archive, recreate() builds a matcher, opens the source, creates the target, adds patterns for
 * tagged directories, walks the items and saves. Files that keep their chunk lists are not read;
 * the others stream through FetchedContent, which parses chunks on the worker pool, into the
 * target's chunker. Both kinds are added to the target by callbacks on its chunks processor, which
 * keeps them in stream order and must be finished before the save.
 */
#include "vesk/archive_recreate.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <utility>

#include "vesk/archive_reader.h"
#include "vesk/constants.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/parseformat.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/sysinfo.h"
#include "vesk/logger.h"

namespace vesk {

namespace {

auto archive_recreate_logger = create_logger("vesk.archive");

// Plaintext fetched ahead of the chunker, at most (and at most two chunks per
// worker thread).
constexpr uint64_t RECREATE_READ_AHEAD_BYTES = 32ull * 1024 * 1024;

// The directory part ("" at the top) and the last element of a path.
std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
    // The views point into the argument, which must outlive them. "a/b/c" gives "a/b" and "c"; "c"
    // and "/c" both give an empty directory.
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Gives nothing for a non-integer or a value outside lo..hi, both ends included. hi must not be
// negative: the unsigned comparison would turn it into a huge limit.
std::optional<int64_t> small_int(const msgpack::Value& v, int64_t lo, int64_t hi) {
    if (!v.is_int()) return std::nullopt;
    // Has to come before as_int(): an unsigned value above INT64_MAX has no int64_t form to
    // compare.
    if (v.type() == msgpack::Value::Type::UInt && v.as_uint() > static_cast<uint64_t>(hi)) return std::nullopt;
    int64_t n = v.as_int();
    if (n < lo || n > hi) return std::nullopt;
    return n;
}

}  // namespace

// Gives nothing for any shape it does not recognise. create_target() then counts the source as cut
// differently, so an unreadable entry leads to re-chunking, not to an error.
std::optional<chunkers::ChunkerParams> stored_chunker_params(const std::optional<msgpack::Value>& value) {
    using chunkers::ChunkerParams;
    if (!value || !value->is_array()) return std::nullopt;
    const msgpack::Array& a = value->as_array();
    // Generous bounds: this only tells whether the content is cut as asked,
    // a chunker is never built from stored values.
    auto exp = [&](size_t i) { return small_int(a[i], 0, 64); };
    // Reads four elements starting at `first` without a bounds check, so callers test the array's
    // size beforehand.
    auto buzhash = [&](size_t first, bool is64) -> std::optional<ChunkerParams> {
        auto mn = exp(first), mx = exp(first + 1), mask = exp(first + 2);
        auto window = small_int(a[first + 3], 0, INT32_MAX);
        if (!mn || !mx || !mask || !window) return std::nullopt;
        auto make = is64 ? ChunkerParams::buzhash64 : ChunkerParams::buzhash;
        return make(static_cast<int>(*mn), static_cast<int>(*mx), static_cast<int>(*mask), static_cast<int>(*window));
    };
    // A list may come without an algorithm name: [10, 23, 16, 4095] is read from index 0, while a
    // list of five with the name in front is read from index 1.
    if (a.size() == 4 && a[0].is_int()) return buzhash(0, false);
    if (a.empty() || !a[0].is_bytes_or_str()) return std::nullopt;
    const std::string& algo = a[0].as_bytes();
    if ((algo == CH_BUZHASH || algo == CH_BUZHASH64) && a.size() == 5) return buzhash(1, algo == CH_BUZHASH64);
    if (algo == CH_FIXED && (a.size() == 2 || a.size() == 3)) {
        auto block = small_int(a[1], 1, INT64_MAX);
        // An absent header size means 0, but one that is present and invalid rejects the whole
        // entry.
        auto header = a.size() == 3 ? small_int(a[2], 0, INT64_MAX) : std::optional<int64_t>(0);
        if (!block || !header) return std::nullopt;
        return ChunkerParams::fixed(static_cast<uint64_t>(*block), static_cast<uint64_t>(*header));
    }
    if (algo == CH_FAIL && a.size() == 3 && a[2].is_bytes_or_str()) {
        auto block = small_int(a[1], 1, INT64_MAX);
        if (!block) return std::nullopt;
        return ChunkerParams::fail(static_cast<uint64_t>(*block), a[2].as_bytes());
    }
    return std::nullopt;
}

std::string chunker_params_text(const chunkers::ChunkerParams& p) {
    auto n = [](auto v) { return std::to_string(v); };
    // GCC 12 reports an overlapping copy inside std::string's inlined code here
    // (-Wrestrict): there is none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    // A header size of 0 is left out: block size 4096 gives the name and ",4096", a header of 512
    // as well gives ",4096,512". stored_chunker_params() likewise reads a missing header as 0.
    if (p.algo == CH_FIXED) return p.algo + "," + n(p.block_size) + (p.header_size ? "," + n(p.header_size) : "");
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    if (p.algo == CH_FAIL) return p.algo + "," + n(p.block_size) + "," + p.fail_map;
    return p.algo + "," + n(p.min_exp) + "," + n(p.max_exp) + "," + n(p.mask_bits) + "," + n(p.window_size);
}

// The content of one stored file as a stream for the chunker: its chunks
// fetched in order, decrypted, decompressed and checked ahead on the worker
// pool (this thread only copies plaintext to the chunker), without
// replacement for missing ones.
class ArchiveRecreater::FetchedContent : public chunkers::InputStream {
public:
    // Keeps references to the chunk list, the names and the spare buffers, so the caller must keep
    // them alive longer than this stream. With raise_missing off, a missing object arrives as an
    // entry without data, which lets request() name the archive and path in its error. An empty
    // list leaves seq_ null; request() is never reached then.
    FetchedContent(RepositoryBase& repository, const RepoObj& repo_objs, WorkerPool& pool,
                   std::vector<std::unique_ptr<Parsed>>& spare, const std::vector<ChunkListEntry>& chunks,
                   const std::string& archive, const std::string& path)
        : repo_objs_(repo_objs), pool_(pool), spare_(spare), chunks_(chunks), archive_(archive), path_(path) {
        if (chunks_.empty()) return;
        std::vector<ChunkId> ids;
        ids.reserve(chunks_.size());
        for (const auto& c : chunks_) ids.push_back(c.id);
        seq_ = repository.get_many(std::move(ids), {.raise_missing = false});
    }

    // Jobs use the object parser through a plain pointer, so none may still run once the stream is
    // gone. wait() does not rethrow: failures of chunks nobody read are dropped here.
    ~FetchedContent() override {
        for (auto& s : slots_)
            if (s.fut.valid()) s.fut.wait();
    }
    FetchedContent(const FetchedContent&) = delete;
    FetchedContent& operator=(const FetchedContent&) = delete;

    // Fills the buffer across chunk borders and returns less than n only at the end of the
    // content. With chunks of 5 and 3 bytes, a read of 6 takes 5 + 1 and the next one returns 2.
    size_t read(uint8_t* buf, size_t n) override {
        size_t done = 0;
        while (done < n) {
            // Also true before the first chunk and after an empty one, so empty chunks are stepped
            // over and not taken for the end.
            if (pos_ == cur_.size()) {
                if (!advance()) break;
                continue;
            }
            size_t take = std::min(n - done, cur_.size() - pos_);
            std::memcpy(buf + done, cur_.data() + pos_, take);
            pos_ += take;
            done += take;
        }
        return done;
    }
    std::optional<std::string> name() const override { return path_; }

private:
    struct Slot {
        // The recorded plaintext size, known before the job has run; the same amount is added to
        // and taken off in_flight_.
        uint64_t size = 0;
        std::future<std::unique_ptr<Parsed>> fut;
    };

    size_t window() const { return std::max<size_t>(2, pool_.threads() * 2); }

    // Makes the next chunk current, topping up the read-ahead first; false once every chunk was
    // used.
    bool advance() {
        check_signals();
        // cur_ still views this buffer, so it is reset before anything else can read it.
        if (current_) give_back(std::move(current_));
        cur_ = {};
        pos_ = 0;
        // With no slot waiting, one chunk is requested whatever its size, so a chunk above the
        // byte limit cannot stall the stream. The limit is tested before each request and may be
        // passed by one chunk. With 4 threads and 8 MiB chunks, requests stop at 4 slots (32 MiB),
        // before the window of 8 is full.
        while (requested_ < chunks_.size() &&
               (slots_.empty() || (slots_.size() < window() && in_flight_ < RECREATE_READ_AHEAD_BYTES)))
            request();
        if (slots_.empty()) return false;
        Slot s = std::move(slots_.front());
        slots_.pop_front();
        in_flight_ -= s.size;
        if (s.fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) pool_.kick();
        // A failure in the job is rethrown here, when the reader reaches that chunk and not when
        // it was requested.
        current_ = s.fut.get();
        cur_ = current_->data;
        return true;
    }

    // Fetches on the calling thread and leaves parsing to the pool. Slots are appended in list
    // order, which is what keeps the content in order whichever job ends first.
    void request() {
        const ChunkListEntry& c = chunks_[requested_++];
        auto fetched = seq_->next();
        if (!fetched) throw ProgrammingError("the repository returned fewer objects than asked for");
        if (fetched->id != c.id) throw ProgrammingError("the repository returned objects out of order");
        // Raised when the chunk is requested, which can be up to a window ahead of what the
        // chunker has read.
        if (!fetched->data)
            throw Error(format("{}: {}: chunk {} is missing from the repository; not re-chunking this archive (it "
                               "is left as it is)",
                               {FmtArg(archive_), FmtArg(path_), FmtArg(id_hex(c.id))}));
        std::unique_ptr<Parsed> p = take_spare();
        p->object = std::move(*fetched->data);
        // The job gets copies and a pointer to the parser, not `this` or a reference into the
        // chunk list.
        const RepoObj* ro = &repo_objs_;
        const ChunkId id = c.id;
        const uint64_t size = c.size;
        Slot s;
        s.size = size;
        s.fut = pool_.submit([ro, id, size, p = std::move(p)]() mutable {
            std::string_view idv(reinterpret_cast<const char*>(id.data()), id.size());
            // The result is a view, so the object and the scratch buffer handed to parse_view
            // travel with it in the same heap block; moving the pointer between threads leaves the
            // view valid.
            p->data = ro->parse_view(idv, p->object, ROBJ_FILE_STREAM, p->buf).data;
            if (p->data.size() != size)
                throw IntegrityError(format("Chunk {}: size {} differs from the recorded size {}",
                                            {FmtArg(id_hex(id)), FmtArg(p->data.size()), FmtArg(size)}));
            // p is a captured member, not a local variable, so it would not be moved out without
            // std::move; this is also why the lambda is mutable.
            return std::move(p);
        });
        in_flight_ += size;
        slots_.push_back(std::move(s));
    }

    // The spares belong to the recreater and are shared by the files it reads one after the other,
    // so a new file starts with buffers already grown.
    std::unique_ptr<Parsed> take_spare() {
        if (spare_.empty()) return std::make_unique<Parsed>();
        auto p = std::move(spare_.back());
        spare_.pop_back();
        return p;
    }
    void give_back(std::unique_ptr<Parsed> p) {
        // Enough for a full window; their scratch buffers are what is reused.
        if (spare_.size() < window() + 2) {
            p->object = std::string();
            p->data = {};
            spare_.push_back(std::move(p));
        }
    }

    const RepoObj& repo_objs_;
    WorkerPool& pool_;
    std::vector<std::unique_ptr<Parsed>>& spare_;
    const std::vector<ChunkListEntry>& chunks_;
    const std::string& archive_;
    const std::string& path_;
    std::unique_ptr<ObjectSeq> seq_;
    // Index of the next chunk to request; it runs ahead of the reader by the number of slots.
    size_t requested_ = 0;
    // Sum of the recorded sizes in slots_; the current chunk is no longer counted.
    uint64_t in_flight_ = 0;
    std::deque<Slot> slots_;
    std::unique_ptr<Parsed> current_;
    // View of the current chunk's plaintext, valid only while current_ holds it.
    std::string_view cur_;
    size_t pos_ = 0;
};

// The initialisers read make_matcher_ and options_, not the parameters, which have been moved
// from. Members are initialised in declaration order, so those two must be declared before the
// ones that use them. rechunkify_ only says that parameters were given; create_target() decides
// for each archive.
ArchiveRecreater::ArchiveRecreater(Manifest& manifest, AdHocWithFilesCache& cache, MatcherFactory make_matcher,
                                   RecreateOptions options)
    : manifest_(manifest),
      cache_(cache),
      processor_cache_(cache, manifest.repo_objs()),
      make_matcher_(std::move(make_matcher)),
      matcher_(make_matcher_()),
      options_(std::move(options)),
      rechunkify_(options_.chunker_params.has_value()),
      chunker_params_(options_.chunker_params.value_or(chunkers::CHUNKER_PARAMS)) {}

ArchiveRecreater::~ArchiveRecreater() = default;

bool ArchiveRecreater::is_temporary_archive(std::string_view name) { return name.ends_with(".recreate"); }

void ArchiveRecreater::status(std::optional<char> letter, std::string_view path) const {
    if (options_.file_status_printer) options_.file_status_printer(letter, path);
}

// Returns false, with nothing processed or saved, when there is no pattern, no re-chunking and no
// new comment.
bool ArchiveRecreater::recreate(const ChunkId& archive_id, const std::string& target_name, bool delete_original,
                                const std::optional<std::string>& comment) {
    // Starts afresh for each archive: matcher_add_tagged_dirs() adds patterns for one archive's
    // directories, which must not exclude items of the next.
    matcher_ = make_matcher_();
    std::unique_ptr<Archive> archive = open_archive(archive_id);
    Target target = create_target(*archive, target_name);
    if (options_.exclude_caches || !options_.exclude_if_present.empty()) matcher_add_tagged_dirs(*archive);
    // Can only be decided here: create_target() settles whether to re-chunk, and the tagged
    // directories may have added the only patterns.
    if (matcher_.empty() && !target.rechunkify && !comment) return false;
    process_items(*archive, target);
    save(*archive, target, comment, delete_original);
    return true;
}

std::unique_ptr<Archive> ArchiveRecreater::open_archive(const ChunkId& archive_id) {
    ArchiveOptions o;
    o.log_json = options_.log_json;
    o.iec = options_.iec;
    return std::make_unique<Archive>(manifest_, archive_id, cache_, o);
}

ArchiveRecreater::Target ArchiveRecreater::create_target(Archive& archive, const std::string& target_name) {
    const std::optional<chunkers::ChunkerParams> source = stored_chunker_params(archive.metadata().chunker_params);
    Target target;
    // An empty `source` compares unequal to any parameters, so unknown ones count as different.
    target.rechunkify = rechunkify_ && source != chunker_params_;
    if (target.rechunkify)
        archive_recreate_logger.debug("Rechunking archive from %s to %s", source ? chunker_params_text(*source) : "(unknown)",
                     chunker_params_text(chunker_params_));
    // What the metadata records is how the content is cut: a target that
    // keeps the source's chunk lists keeps its parameters too (else a later
    // re-chunking would be skipped as "already so", or done for nothing).
    target.chunker_params = !target.rechunkify && source ? *source : chunker_params_;

    ArchiveOptions o;
    o.create = true;
    o.progress = options_.progress;
    o.log_json = options_.log_json;
    o.iec = options_.iec;
    o.chunker_params = target.chunker_params;
    target.archive = std::make_unique<Archive>(manifest_, target_name, cache_, o);
    if (target.rechunkify) {
        target.chunker = chunkers::get_chunker(chunker_params_, chunkers::chunker_secrets_of(manifest_.key()), false);
        // Created for the first archive that needs it and kept for later ones. rechunk_item()
        // dereferences it, relying on target.rechunkify being set only along with it.
        if (!pool_) pool_ = std::make_unique<WorkerPool>();
    }
    target.chunks_processor = std::make_unique<ChunksProcessor>(manifest_.key(), processor_cache_, pool_.get());
    return target;
}

void ArchiveRecreater::matcher_add_tagged_dirs(Archive& archive) {
    // Collected during the walk and added after it: the filter asks matcher_ while the stream is
    // read, so a pattern added in the loop would change which later items are seen.
    std::vector<PatternPtr> tag_files, tagged_dirs;
    // For directory "a/b" with tag file "a/b/t", keeping tags includes "a/b/t" and excludes
    // "a/b/"; otherwise "a/b" is excluded as a prefix, tag file and all.
    auto tag = [&](std::string_view dir, const std::string& tag_path) {
        if (options_.keep_exclude_tags) {
            tag_files.push_back(std::make_shared<PathPrefixPattern>(tag_path, /*recurse_dir=*/false));
            tagged_dirs.push_back(std::make_shared<FnmatchPattern>(std::string(dir) + "/", /*recurse_dir=*/false));
        } else {
            tagged_dirs.push_back(std::make_shared<PathPrefixPattern>(dir, /*recurse_dir=*/false));
        }
    };
    // A cache tag passes even if the patterns exclude it, so it still marks its directory. Files
    // named in exclude_if_present count only when they are matched themselves.
    auto filter = [this](const Item& item) {
        if (!item.path) return false;
        return split_path(*item.path).second == CACHE_TAG_NAME || matcher_.match(*item.path);
    };
    const auto& names = options_.exclude_if_present;
    ItemStream items = archive.iter_items(filter);
    while (auto item = items.next()) {
        const std::string& path = *item->path;
        auto [dir, name] = split_path(path);
        // A tag file at the top would tag the archive's root, and with it
        // everything: that is not what a tag file in a backed-up tree means.
        if (dir.empty()) continue;
        // These tags count by name alone; a cache tag must also be a regular file with the right
        // content.
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            tag(dir, path);
        } else if (options_.exclude_caches && name == CACHE_TAG_NAME && item->mode && S_ISREG(*item->mode) &&
                   item->chunks) {
            ChunkIteratorFileWrapper content = open_item(*item, archive.pipeline().content_fetcher());
            // Only as many bytes as the signature are read, so a file with more text after it
            // still counts.
            if (content.read(CACHE_TAG_CONTENTS.size()) == CACHE_TAG_CONTENTS) tag(dir, path);
        }
    }
    // Includes first: the first pattern that matches decides, so the tag
    // files stay although their directories' content goes.
    matcher_.add(tag_files, IECommand::Include);
    matcher_.add(tagged_dirs, IECommand::ExcludeNoRecurse);
}

void ArchiveRecreater::process_items(Archive& archive, Target& target) {
    ItemStream items = archive.iter_items();
    while (auto item = items.next()) {
        const std::string path = item->path.value_or("");
        if (!matcher_.match(path)) {
            status('-', path);
            continue;
        }
        // Stops before process_item(), so a dry run queues nothing and reuses no chunks.
        if (options_.dry_run) {
            status('+', path);
            continue;
        }
        process_item(archive, target, *item);
    }
    // Items reach the target through queued callbacks, so the queue must be finished before save()
    // and before the final progress figures.
    target.chunks_processor->finish();
    if (options_.progress) target.archive->stats().show_progress(nullptr, true);
}

void ArchiveRecreater::process_item(Archive& archive, Target& target, Item& item) {
    const std::string path = item.path.value_or("");
    const std::string letter = file_status(static_cast<mode_t>(item.mode.value_or(0)));
    // Printed in stream order, also while earlier items still wait for
    // their chunks.
    status(letter.empty() ? std::nullopt : std::optional<char>(letter[0]), path);
    Statistics& stats = target.archive->stats();
    Archive& out = *target.archive;
    if (item.chunks && target.rechunkify) {
        rechunk_item(archive, target, std::make_unique<Item>(std::move(item)));
        return;
    }
    if (item.chunks) {
        // The chunk list stays as it is; nothing is read.
        for (const ChunkListEntry& c : *item.chunks)
            if (c.size > 0) cache_.reuse_chunk(c.id, c.size, stats);
        ++stats.nfiles;
    }
    // After every item queued before it.
    auto shared = std::make_shared<Item>(std::move(item));
    // The callback may run after this method has returned, hence the shared item. The archive and
    // its statistics are captured by reference, so the target must stay alive until finish().
    target.chunks_processor->then([&out, &stats, shared] { out.add_item(*shared, true, &stats); });
}

void ArchiveRecreater::rechunk_item(Archive& archive, Target& target, std::unique_ptr<Item> owned) {
    std::shared_ptr<Item> item(std::move(owned));
    // Its old list would no longer describe the content's chunks.
    item->chunks_healthy.reset();
    const std::string path = item->path.value_or("");
    // The old list, for the fetch: queueing the new chunks replaces it.
    const std::vector<ChunkListEntry> old_chunks = std::move(*item->chunks);
    // Declared after the path and the old list it refers to, and so destroyed before them.
    FetchedContent input(archive.repository(), archive.repo_objs(), *pool_, spare_, old_chunks, archive.name(), path);
    Statistics& stats = target.archive->stats();
    Archive& out = *target.archive;
    std::unique_ptr<chunkers::ChunkSequence> chunks = target.chunker->chunkify(&input);
    try {
        // The stream and the chunk sequence end with this method, so all content must have been
        // read when this call returns.
        target.chunks_processor->queue_chunks(*item, stats, options_.progress, *chunks);
    } catch (...) {
        // A missing or damaged chunk can surface after part of the file was queued, so the
        // processor is told before the error travels on.
        target.chunks_processor->drop_open();
        throw;
    }
    target.chunks_processor->then([&out, &stats, item] {
        // Counted together with adding the item, so a file whose content failed on the way in is
        // not counted.
        ++stats.nfiles;
        out.add_item(*item, true, &stats);
    });
}

void ArchiveRecreater::save(Archive& archive, Target& target, const std::optional<std::string>& comment,
                            bool delete_original) {
    if (options_.dry_run) return;
    const ArchiveItem& source = archive.metadata();
    StableDict extra;
    std::optional<std::string> command_line = source.command_line;
    if (!command_line && source.cmdline) command_line = join_cmd(*source.cmdline);
    // Without a timestamp option the source's times are carried over, and a missing end time
    // becomes the start time. With one, it goes to save() below and neither key is set here.
    if (!options_.timestamp) {
        if (source.time) {
            extra.set("time", msgpack::Value::str(*source.time));
            extra.set("time_end", msgpack::Value::str(source.time_end.value_or(*source.time)));
        }
    }
    if (command_line) extra.set("command_line", msgpack::Value::str(*command_line));
    std::vector<std::string> argv = options_.command_line ? *options_.command_line : own_command_line();
    // The command line is stored in the archive's metadata, so secrets in its URLs are redacted
    // first.
    for (auto& a : argv) a = redact_url_secrets(a);
    extra.set("recreate_command_line", msgpack::Value::str(join_cmd(argv)));

    Archive& out = *target.archive;
    // A comment that was passed replaces the source's, even an empty one; without one the old
    // comment is kept.
    out.save(std::nullopt, comment ? *comment : archive.comment(), options_.timestamp, nullptr, &extra);
    // Deleted only after the new archive is saved, so a failed save leaves the original. Equal ids
    // mean both are the same archive, and deleting the source would delete the result.
    if (delete_original && out.id() != archive.id()) archive.delete_();
    if (options_.stats) {
        out.log_summary();
    }
}

}  // namespace vesk

/*
 * Copies archives from one repository into another, reusing chunks the destination already has and
 * passing items, chunks and metadata through an Upgrader. do_transfer first compares the keys and
 * checks names and comments, then handles one archive after another. Each item's chunk list goes
 * through ChunkTransfer, which copies the stored chunks or cuts the content anew, and the item
 * then joins the new archive. The Upgrader, the ChunkTransfer and the cache serve the whole run,
 * so the Upgrader is told of each archive before its items come. A dry run takes the same path
 * without a destination archive and only adds up bytes.
 */
#include "vesk/archiver/commands.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/cache.h"
#include "vesk/chunkers/factory.h"
#include "vesk/constants.h"
#include "vesk/fsprocessors.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/sizes.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/manifest.h"
#include "vesk/upgrade.h"

namespace vesk::archiver {

namespace {

// The advice on --recompress=never reflects the two branches of ChunkTransfer::copy_one: only the
// "always" branch hands decompressed data to the cache to be compressed again.
constexpr const char* transfer_epilog = R"(This command transfers archives from one repository to another repository.
Optionally, it can also upgrade the transferred data, recompress it, and
re-chunk the file contents.

It is easiest (and fastest) to give ``--compression=COMPRESSION --recompress=never`` using
the same COMPRESSION mode as in the SRC_REPO - vesk will use that COMPRESSION for metadata (in
any case) and keep data compressed "as is" (saves time as no data compression is needed).

If you want to globally change compression while transferring archives to the DST_REPO,
give ``--compression=WANTED_COMPRESSION --recompress=always``.

The default is to transfer all archives.

You could use the misc. archive filter options to limit which archives it will
transfer, e.g. using the ``-a`` option. This is recommended for big
repositories with multiple data sets to keep the runtime per invocation lower.

General purpose archive transfer
++++++++++++++++++++++++++++++++

Transfer vesk archives into a related other repository::

    # create a related DST_REPO (reusing key material from SRC_REPO), so that
    # chunking and chunk id generation will work in the same way as before.
    vesk --repo=DST_REPO repo-create --encryption=DST_ENC --other-repo=SRC_REPO

    # transfer archives from SRC_REPO to DST_REPO
    vesk --repo=DST_REPO transfer --other-repo=SRC_REPO --dry-run  # check what it would do
    vesk --repo=DST_REPO transfer --other-repo=SRC_REPO            # do it!
    vesk --repo=DST_REPO transfer --other-repo=SRC_REPO --dry-run  # check! anything left?

Data migration / upgrade from vesk 1.x
++++++++++++++++++++++++++++++++++++++

To migrate your vesk 1.x archives into a related, new vesk2 repository, usage is quite
similar to the above, but you need the ``--from-vesk1`` option::

    vesk --repo=DST_REPO repo-create --encryption=DST_ENC --other-repo=SRC_REPO --from-vesk1

    # to continue using lz4 compression as you did in SRC_REPO:
    vesk --repo=DST_REPO transfer --other-repo=SRC_REPO --from-vesk1 \
         --compression=lz4 --recompress=never

    # alternatively, to recompress everything to zstd,3:
    vesk --repo=DST_REPO transfer --other-repo=SRC_REPO --from-vesk1 \
         --compression=zstd,3 --recompress=always

    # to re-chunk using different chunker parameters:
    vesk --repo=DST_REPO transfer --other-repo=SRC_REPO \
         --chunker-params=buzhash,19,23,21,4095
)";

}  // namespace

void build_parser_transfer(ArgumentParser& p) {
    p.description = "archives transfer from other repository, optionally upgrade data format";
    p.epilog = transfer_epilog;
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not change repository, just check");
    p.add_argument("--other-repo").dest("other_location").metavar("SRC_REPOSITORY")
        .type(argtypes::location_validator(/*other=*/true)).default_value(argtypes::location_default(true))
        .highlander().help("transfer archives from the other repository");
    // Enough on its own for an old source: make_upgrader turns the default NoOp into From12To20
    // when this flag is set.
    p.add_argument("--from-vesk1").dest("v1_or_v2").store_true().help("other repository is vesk 1.x");
    p.add_argument("--upgrader").dest("upgrader").metavar("UPGRADER").choices({"NoOp", "From12To20"})
        .default_value("NoOp").highlander().help("use the upgrader to convert transferred data (default: no conversion)");
    p.add_argument("-C", "--compression").dest("compression").metavar("COMPRESSION")
        .type(argtypes::compression_spec()).default_value("lz4").highlander()
        .help("select compression algorithm, see the output of the \"vesk help compression\" command for details.");
    // The bare option means "always", no option at all means "never". The ChunkTransfer
    // constructor accepts the same two words, so a new mode has to be added in both places.
    p.add_argument("--recompress").dest("recompress").metavar("MODE").nargs(argparse::Nargs::optional())
        .choices({"never", "always"}).const_value("always").default_value("never").highlander()
        .help("recompress data chunks according to MODE and --compression. Possible modes are 'always': "
              "recompress unconditionally; and 'never': do not recompress (faster: re-uses compressed data chunks "
              "w/o change). If no MODE is given, 'always' will be used. Not passing --recompress is equivalent to "
              "\"--recompress never\".");
    // Has no default value on purpose of the code below: an unset value makes ChunkTransfer copy
    // chunks one for one, while any given value, even one equal to the source's parameters, makes
    // it cut the content anew.
    p.add_argument("--chunker-params").dest("chunker_params").metavar("PARAMS").type(argtypes::chunker_params())
        .highlander()
        .help("rechunk using given chunker parameters (ALGO, CHUNK_MIN_EXP, CHUNK_MAX_EXP, HASH_MASK_BITS, "
              "HASH_WINDOW_SIZE) or `default` to use the chunker defaults. default: do not rechunk");
    define_archive_filters_group(p);
}

namespace {

auto transfer_cmd_logger = create_logger("vesk.archiver.transfer_cmd");

// A source chunk found missing while its item's content is cut anew.
struct TransferSourceChunkMissing {
    // Not derived from std::exception, so a handler for that type on the way does not swallow it;
    // ChunkTransfer::rechunk catches it by its own type.
    ChunkId id;
};

// An item's content chunks from the source, in order; a missing one ends the
// sequence with TransferSourceChunkMissing instead of zero bytes, so that
// re-chunking never stores content the source does not have.
class TransferChunkIterator : public ChunkIterator {
public:
    explicit TransferChunkIterator(FetchedChunks chunks) : chunks_(std::move(chunks)) {}
    std::optional<std::span<const uint8_t>> next() override {
        std::optional<FetchedChunk> c = chunks_.next();
        if (!c) return std::nullopt;
        // The flag has to be tested before the data is used, since the bytes of a missing chunk
        // are not the item's content.
        if (c->missing) throw TransferSourceChunkMissing{c->id};
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c->data.data()), c->data.size());
    }

private:
    FetchedChunks chunks_;
};

// The same content as the stream a chunker reads.
class TransferContentStream : public chunkers::InputStream {
public:
    // Ownership of the fetched sequence moves through the iterator into the file wrapper, so this
    // stream is all that rechunk has to keep alive while the chunker reads.
    explicit TransferContentStream(FetchedChunks chunks)
        : file_(std::make_unique<TransferChunkIterator>(std::move(chunks))) {}
    // An exception thrown by the iterator passes through here and through the chunker to rechunk,
    // so a gap in the source cannot look like the end of the file.
    size_t read(uint8_t* buf, size_t n) override { return file_.readinto(buf, n); }

private:
    ChunkIteratorFileWrapper file_;
};

// What one item's chunk list became.
struct TransferredChunks {
    // Follows the content order. Stays empty in a dry run, where no destination item exists to
    // receive it.
    std::vector<ChunkListEntry> chunks;
    uint64_t transfer = 0;  // bytes copied (or, in a dry run, to copy)
    uint64_t present = 0;   // bytes the destination had already
};

// Copies the chunks of items from the source into the destination.
class ChunkTransfer {
public:
    // Keeps references to the upgrader, the source repository, the source's parser and the
    // destination cache, which must all outlive this object. zeros_ is built with the
    // destination's key because rechunk computes its ids with that key.
    ChunkTransfer(Upgrader& upgrader, RepositoryBase& source, const ObjParser& parser, AdHocWithFilesCache& cache,
                  std::string recompress, bool dry_run, const std::optional<chunkers::ChunkerParams>& chunker_params)
        : upgrader_(upgrader),
          source_(source),
          parser_(parser),
          cache_(cache),
          recompress_(std::move(recompress)),
          dry_run_(dry_run),
          zeros_(cache.key()) {
        // copy_one treats everything except "never" as "always", so without this check a misspelt
        // mode would recompress all copied data.
        if (recompress_ != "never" && recompress_ != "always")
            throw ValueError("unsupported recompress mode: " + recompress_);
        // Cut with the destination's secrets, like a backup into it would.
        if (chunker_params)
            chunker_ = chunkers::get_chunker(*chunker_params, chunkers::chunker_secrets_of(cache.key()), false);
    }

    // archive: the destination archive (nullptr in a dry run); pipeline: the
    // source archive's reader; path: the item's, for warnings.
    TransferredChunks transfer(const std::vector<ChunkListEntry>& chunks, Archive* archive,
                               DownloadPipeline& pipeline, std::string_view path) {
        // Outside a dry run both paths write statistics through the archive pointer, so a null one
        // is refused before any chunk is touched.
        if (!dry_run_ && !archive) throw ProgrammingError("transfer_chunks needs the destination archive");
        if (chunker_) return rechunk(chunks, archive, pipeline, path);
        return copy(chunks, archive, path);
    }

private:
    // Goes over the list twice: first to sort chunks into present and wanted, then to build the
    // result in list order. The entries marked 0 are exactly those in wanted, in the same order,
    // which lets the second pass take one reply for each of them.
    TransferredChunks copy(const std::vector<ChunkListEntry>& chunks, Archive* archive, std::string_view path) {
        TransferredChunks out;
        // Presence first: a chunk the destination has, or that this list
        // stores before, is never fetched; the others are asked for at once,
        // so a remote source answers them without a round trip each.
        std::vector<char> present(chunks.size(), 0);
        std::vector<ChunkId> wanted;
        std::set<ChunkId> scheduled;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const ChunkListEntry& c = chunks[i];
            // Take a list A, B, A where the destination has only B. The first A is wanted; B
            // counts as present; the second A is already scheduled and counts as present too,
            // since it will be stored by the time the second pass reaches it. A dry run stores
            // nothing and skips the scheduled test, so there both A count as transfer.
            if (cache_.seen_chunk(c.id, c.size) || (!dry_run_ && !scheduled.insert(c.id).second)) {
                present[i] = 1;
                out.present += c.size;
            } else {
                wanted.push_back(c.id);
                out.transfer += c.size;
            }
        }
        // The counts are complete at this point; everything below fetches or stores.
        if (dry_run_) return out;
        std::unique_ptr<ObjectSeq> fetched;
        if (!wanted.empty()) {
            GetManyOptions o;
            // An absent object then arrives as a reply without data, which copy_one reports,
            // instead of ending the run with an exception.
            o.raise_missing = false;
            fetched = source_.get_many(std::move(wanted), o);
        }
        out.chunks.reserve(chunks.size());
        for (size_t i = 0; i < chunks.size(); ++i) {
            const ChunkListEntry& c = chunks[i];
            if (present[i]) {
                // For a repeated chunk this depends on the first occurrence having been stored
                // earlier in this same loop.
                out.chunks.push_back(cache_.reuse_chunk(c.id, c.size, archive->stats()));
                continue;
            }
            std::optional<FetchedObject> obj = fetched->next();
            // Replies are matched to entries purely by position. Comparing the ids keeps a skipped
            // or swapped reply from being stored under the wrong chunk.
            if (!obj || obj->id != c.id)
                throw IntegrityError("the source repository answered for another object than " + id_hex(c.id));
            out.chunks.push_back(copy_one(c, obj->data, *archive, path));
        }
        return out;
    }

    // Stores the chunk under the id it has in the source. That is valid only because do_transfer
    // has made sure that both keys compute ids in the same way.
    ChunkListEntry copy_one(const ChunkListEntry& c, const std::optional<std::string>& obj, Archive& archive,
                            std::string_view path) {
        if (!obj) {
            // The reference stays, so the destination archive is exactly as
            // incomplete as the source one; the run must not end as a success.
            transfer_cmd_logger.warning("%s: chunk %s is missing in the source repository", std::string(path),
                                        id_hex(c.id));
            set_ec(EXIT_WARNING);
            // The entry is returned without touching the cache or the statistics, since nothing
            // was stored.
            return c;
        }
        const std::string_view id = id_bytes(c.id);
        ChunkListEntry entry;
        if (recompress_ == "never") {
            // Decompressed once to verify the id; the compressed form is kept.
            ParsedView pv = parser_.parse_view(id, *obj, ROBJ_FILE_STREAM, buf_, true, true);
            // Compared before the upgrade and the store, so a chunk of the wrong length does not
            // reach the destination.
            check_size(c, pv.plain_size);
            UpgradedChunk u = upgrader_.upgrade_compressed_chunk(std::move(pv.meta), pv.data, upgraded_);
            // The data is stored as it is, so no compressor runs that could supply these two
            // values; they have to come from the metadata.
            if (!u.meta.ctype || !u.meta.clevel)
                throw IntegrityError("Chunk " + id_hex(c.id) + ": no compression type or level");
            AddChunkOptions o;
            // The store does not wait for its answer; a failure shows up in a later
            // collect_replies call or in another access to the repository.
            o.wait = false;
            // The data is compressed already. For the same reason the plaintext size is passed
            // along: it cannot be taken from the length of the compressed bytes.
            o.compress = false;
            o.size = c.size;
            o.ctype = u.meta.ctype;
            o.clevel = u.meta.clevel;
            entry = cache_.add_chunk(c.id, std::move(u.meta), u.data, archive.stats(), o);
        } else {
            // Without the two extra flags of the other branch, the data arrives decompressed. It
            // is passed on with empty metadata, so nothing of the source's compression is carried
            // over and the cache compresses it anew.
            ParsedView pv = parser_.parse_view(id, *obj, ROBJ_FILE_STREAM, buf_);
            check_size(c, pv.plain_size);
            AddChunkOptions o;
            o.wait = false;
            entry = cache_.add_chunk(c.id, ObjectMeta{}, pv.data, archive.stats(), o);
        }
        // Done after each store, so that answers do not pile up over a long list.
        collect_replies();
        return entry;
    }

    // Feeds the whole content of the item to the chunker and stores the new pieces under ids
    // computed with the destination's key. The old list serves only as the source of bytes, and
    // the result may have a different number of entries.
    TransferredChunks rechunk(const std::vector<ChunkListEntry>& chunks, Archive* archive, DownloadPipeline& pipeline,
                              std::string_view path) {
        TransferredChunks out;
        // Counted apart until the item is complete: a fall-back to copying
        // its chunk list must not count twice.
        Statistics counted;
        try {
            TransferContentStream content(pipeline.fetch_many(chunks, false, ROBJ_FILE_STREAM, false));
            std::unique_ptr<chunkers::ChunkSequence> seq = chunker_->chunkify(&content);
            while (std::optional<chunkers::Chunk> chunk = seq->next()) {
                // A piece that is not data, such as a hole, has no bytes of its own and gives its
                // length in size: a 4 MiB hole counts as 4194304 although its data is empty.
                const uint64_t len = chunk->is_data() ? chunk->data.size() : chunk->size;
                // Neither hashed nor looked up in a dry run, so the full content counts as
                // transfer and present stays 0.
                if (dry_run_) {
                    out.transfer += len;
                    continue;
                }
                // Returns the bytes along with the id, because a piece without data still needs
                // content to store. zeros_ is passed in so that it is shared by the items of the
                // whole run.
                auto [id, data] = cached_hash(*chunk, cache_.key(), zeros_);
                // Looked up piece by piece, so a piece stored earlier in this item or in a
                // previous one can be reused as well.
                if (cache_.seen_chunk(id, len)) {
                    out.chunks.push_back(cache_.reuse_chunk(id, len, counted));
                    out.present += len;
                } else {
                    AddChunkOptions o;
                    o.wait = false;
                    out.chunks.push_back(cache_.add_chunk(id, ObjectMeta{}, data, counted, o));
                    collect_replies();
                    out.transfer += len;
                }
            }
        } catch (const TransferSourceChunkMissing& missing) {
            // The content cannot be cut anew without the missing piece: the
            // item keeps its chunk list, the missing reference included.
            transfer_cmd_logger.warning("%s: chunk %s is missing in the source repository, not re-chunked",
                                        std::string(path), id_hex(missing.id));
            set_ec(EXIT_WARNING);
            // Starts from a fresh result: out and counted are dropped, and copy writes to the
            // archive's own statistics. Pieces stored before the gap was met remain in the
            // destination but appear in no list made here.
            return copy(chunks, archive, path);
        }
        // Null in a dry run, in which counted has not been touched either.
        if (archive) {
            archive->stats().osize += counted.osize;
            archive->stats().usize += counted.usize;
        }
        return out;
    }

    // A chunk whose plaintext is not as long as its item says would be
    // copied as it is and fail only when it is read back.
    static void check_size(const ChunkListEntry& c, std::optional<uint64_t> plain_size) {
        // Without a plaintext size from the parser there is nothing to compare, and the chunk
        // passes.
        if (plain_size && *plain_size != c.size)
            throw IntegrityError(format("Chunk {}: {} bytes of content, but the item records {}",
                                        {id_hex(c.id), *plain_size, c.size}));
    }

    // Errors of earlier stores surface here; nothing waits.
    void collect_replies() {
        // Takes the answers that are ready and stops at the first call that has none, hence the
        // empty body.
        while (cache_.repository().async_response(/*wait=*/false)) {
        }
    }

    Upgrader& upgrader_;
    RepositoryBase& source_;
    // The source's parser, which reads the source's objects; writing goes through cache_ instead.
    const ObjParser& parser_;
    AdHocWithFilesCache& cache_;
    const std::string recompress_;
    const bool dry_run_;
    // Null when no chunker parameters were given; transfer() decides between copying and cutting
    // anew by this alone.
    std::unique_ptr<chunkers::ChunkerBase> chunker_;
    ZeroChunkIds zeros_;
    // Working space lent to the parser and the upgrader for one chunk at a time and used again for
    // the next. The views made from them must not be kept beyond the copy_one call that made them.
    std::string buf_, upgraded_;
};

// The line break stands before each entry, so the list begins on its own line after the colon of
// the message. An empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n" + l;
    return out;
}

// Every name and comment is checked before anything is written: a run that
// stops in the middle for one bad name would leave half a transfer.
void check_transfer_names(Manifest& other, const std::vector<ArchiveInfo>& archives) {
    // Collects all offenders before throwing, so the user can correct them in one go instead of
    // one per run.
    std::vector<std::string> bad;
    const argparse::ArgType names = argtypes::archivename_validator();
    for (const ArchiveInfo& a : archives) {
        try {
            (void)names.convert(a.name);
        } catch (const std::exception& e) {
            bad.emplace_back(e.what());
        }
    }
    // Thrown before the comments are looked at, because that second check has to open each archive
    // while the names are at hand in the list.
    if (!bad.empty()) throw Error("Invalid archive names detected, please rename them before transfer:" + join_lines(bad));
    const argparse::ArgType comments = argtypes::comment_validator();
    for (const ArchiveInfo& a : archives) {
        const Archive archive(other, to_chunk_id(a.id));
        try {
            (void)comments.convert(archive.comment());
        } catch (const std::exception& e) {
            bad.push_back(a.name + ": " + e.what());
        }
    }
    if (!bad.empty())
        throw Error("Invalid archive comments detected, please fix them before transfer:" + join_lines(bad));
}

std::unique_ptr<Upgrader> make_upgrader(const std::string& requested, bool from_vesk1, int source_version,
                                        AdHocWithFilesCache& cache, const ObjParser& source_parser,
                                        const std::optional<chunkers::ChunkerParams>& chunker_params) {
    // The flag only replaces the default: "NoOp" with --from-vesk1 becomes "From12To20", while
    // another requested name is kept.
    const std::string name = requested == "NoOp" && from_vesk1 ? "From12To20" : requested;
    std::unique_ptr<Upgrader> upgrader;
    if (name == "NoOp")
        upgrader = std::make_unique<UpgraderNoOp>(chunker_params);
    else if (name == "From12To20")
        upgrader = std::make_unique<UpgraderFrom12To20>(cache, source_parser.legacy_layout(), chunker_params);
    else
        throw Error("No such upgrader: " + name);
    // Catches a version 1 source opened without a request for conversion, whose objects would
    // otherwise be passed on in their old form.
    if (source_version == 1 && name != "From12To20")
        throw Error("To transfer from a vesk 1.x repo, you need to use: --upgrader=From12To20");
    return upgrader;
}

// The options of transfer (the wrappers open --other-repo and read
// --compression for the destination's objects).
struct TransferOptions {
    bool dry_run = false;
    bool progress = false;
    bool iec = false;
    // Set by --from-vesk1; here it only influences the choice of the upgrader.
    bool v1_or_v2 = false;
    std::string upgrader;
    std::string recompress;
    // Unset means that chunks are copied without cutting the content anew.
    std::optional<chunkers::ChunkerParams> chunker_params;
    ArchiveFilterArgs filters;
    static TransferOptions from(const Args& args) {
        TransferOptions o;
        o.dry_run = args.get_bool("dry_run");
        o.progress = args.get_bool("progress");
        o.iec = args.get_bool("iec");
        o.v1_or_v2 = args.get_bool("v1_or_v2");
        o.upgrader = args.get_str("upgrader");
        o.recompress = args.get_str("recompress");
        o.chunker_params = chunker_params_arg(args);
        o.filters = ArchiveFilterArgs::from(args);
        return o;
    }
};

}  // namespace

// Lets bad option values fail through the same conversions that do_transfer uses, without needing
// either repository.
void check_options_transfer(const Args& args) { (void)TransferOptions::from(args); }

// What can refuse the run as a whole comes before the first archive is created: the key
// comparison, the name and comment checks, the choice of the upgrader and the check of the
// recompress mode.
void do_transfer(Archiver& archiver, Args& args) {
    const TransferOptions o = TransferOptions::from(args);
    Wrapped w = wrapped(args);
    if (!w.manifest || !w.cache || !w.other_repository || !w.other_manifest)
        throw ProgrammingError("transfer: needs both repositories, both manifests and the cache");
    Manifest& manifest = *w.manifest;
    Manifest& other = *w.other_manifest;
    AdHocWithFilesCache& cache = *w.cache;

    // copy() keeps the source's ids, so the destination's key has to give the same id for the same
    // content. With another hash, a later backup would compute different ids and store the same
    // data a second time.
    if (!uses_same_id_hash(other.key(), manifest.key()))
        throw Error("You must keep the same ID hash ([HMAC-]SHA256 or BLAKE2b) or deduplication will break. "
                    "Use a related repository!");
    // The secret influences where the chunker cuts. With a different one, later backups of the
    // same file would be cut at other places and match few of the transferred chunks.
    if (!uses_same_chunker_secret(other.key(), manifest.key()))
        throw Error("You must use the same chunker secret or deduplication will break. Use a related repository!");

    const std::vector<ArchiveInfo> archives = list_considering(other.archives(), o.filters);
    // Nothing selected is not an error: the command ends without output.
    if (archives.empty()) return;
    check_transfer_names(other, archives);

    const bool dry_run = o.dry_run;
    const bool progress = o.progress;
    const bool iec = o.iec;
    const std::optional<chunkers::ChunkerParams>& chunker_params = o.chunker_params;
    std::unique_ptr<Upgrader> upgrader = make_upgrader(o.upgrader, o.v1_or_v2, w.other_repository->version(), cache,
                                                       other.obj_parser(), chunker_params);
    ChunkTransfer chunks(*upgrader, *w.other_repository, other.obj_parser(), cache, o.recompress,
                         dry_run, chunker_params);

    // The destination's archives, read once and kept up to date here:
    // asking its directory for each archive transferred read the metadata
    // of every archive there each time.
    std::vector<ArchiveInfo> present_archives;
    if (!dry_run) present_archives = manifest.archives().list();
    // Used only outside a dry run, where present_archives has been filled.
    auto present_as = [&](auto&& same) { return std::any_of(present_archives.begin(), present_archives.end(), same); };

    for (const ArchiveInfo& info : archives) {
        const std::string ts_str = info.ts.isoformat();
        const std::string id_hex_str = bin_to_hex(info.id);
        const std::string label = info.name + " " + ts_str + " " + id_hex_str;
        std::unique_ptr<Archive> dest;
        if (!dry_run) {
            // The id is not compared here, since an archive transferred earlier is saved anew with
            // its own metadata and may have another id in the destination. Name and time still
            // identify it, so repeating a transfer skips what is done.
            if (present_as([&](const ArchiveInfo& a) { return a.name == info.name && a.ts == info.ts; })) {
                write_stdout(info.name + " " + ts_str + ": archive is already present in destination repo, skipping.\n");
                continue;
            }
            // Also covers an archive whose id was kept but whose listed time differs.
            if (present_as([&](const ArchiveInfo& a) { return a.name == info.name && a.id == info.id; })) {
                write_stdout(info.name + " " + id_hex_str +
                             ": archive is already present in destination repo, skipping.\n");
                continue;
            }
            write_stdout(label + ": copying archive to destination repo...\n");
        }
        // Opened only after both tests, so a skipped archive costs no reading in the source.
        Archive source(other, to_chunk_id(info.id));
        if (!dry_run) {
            // Hides the outer o inside this block. This is why dry_run, progress and iec were
            // copied to variables of their own above.
            ArchiveOptions o;
            o.create = true;
            o.progress = progress;
            o.log_json = archiver.log_json;
            o.iec = iec;
            dest = std::make_unique<Archive>(manifest, info.name, cache, o);
        }
        // Comes before the first upgrade_item call of this archive. In a dry run the pointer
        // passed is null.
        upgrader->new_archive(dest.get());

        uint64_t transfer = 0, present = 0;
        ItemStream items = source.iter_items();
        while (std::optional<Item> item = items.next()) {
            // A part file of an interrupted backup: the complete file follows.
            if (item->part && *item->part) continue;
            // chunks_healthy takes precedence when both lists exist. An item with neither, such as
            // a directory, skips the transfer and is only upgraded and added. The pointer refers
            // into the item itself, so it must not be used once item->chunks has been replaced
            // below.
            const std::vector<ChunkListEntry>* list = item->chunks_healthy ? &*item->chunks_healthy
                                                      : item->chunks      ? &*item->chunks
                                                                          : nullptr;
            if (list) {
                TransferredChunks t = chunks.transfer(*list, dest.get(), source.pipeline(), item->path.value_or(""));
                if (dest) {
                    // Replaced before the item is upgraded and added, so the destination records
                    // the list that matches what it stores.
                    item->chunks = std::move(t.chunks);
                    dest->stats().nfiles += 1;
                }
                transfer += t.transfer;
                present += t.present;
            }
            if (dest) dest->add_item(upgrader->upgrade_item(std::move(*item)), /*show_progress=*/progress);
        }

        if (dest) {
            if (progress) dest->stats().show_progress(nullptr, /*final=*/true);
            // Name, comment and time are not given to save separately; the upgraded metadata of
            // the source is passed for the new archive instead.
            const StableDict metadata = upgrader->upgrade_archive_metadata(source.metadata());
            dest->save(std::nullopt, std::nullopt, std::nullopt, nullptr, &metadata);
            // Keeps the list current within the run: if two source archives share name and time,
            // the first is copied and the second is then skipped.
            if (auto saved = manifest.archives().get_by_id(id_bytes(dest->id()))) present_archives.push_back(*saved);
            write_stdout(label + ": finished. transfer_size: " + format_file_size(static_cast<double>(transfer), 2, false, iec) +
                         " present_size: " + format_file_size(static_cast<double>(present), 2, false, iec) + "\n");
        } else if (transfer == 0) {
            // In a dry run, zero bytes to copy means that the destination has all the content of
            // this archive. Otherwise the message gives the amount still to be copied.
            write_stdout(label + ": completed\n");
        } else {
            write_stdout(label + ": incomplete, transfer_size: " + format_file_size(static_cast<double>(transfer), 2, false, iec) +
                         " present_size: " + format_file_size(static_cast<double>(present), 2, false, iec) + "\n");
        }
    }
}

}  // namespace vesk::archiver

#include "vesk/archiver/commands.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vesk/archiver/archiver.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/cache.h"
#include "vesk/compress.h"
#include "vesk/constants.h"
#include "vesk/hashindex.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/progress.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/manifest.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace vesk::archiver {

namespace {

auto repo_compress_cmd_logger = create_logger("vesk.archiver.repo_compress_cmd");

// Ids whose headers are fetched per request, and whole objects per request
// (a remote repository pipelines them; the local one reads one at a time).
constexpr size_t HEADER_BATCH = 1000;
constexpr size_t OBJECT_BATCH = 100;

// How an object is stored: compressor id, level (255: none) and obfuscation
// level (-1: not obfuscated).
struct Settings {
    int ctype = 0;
    int clevel = NO_LEVEL;
    int olevel = -1;
    auto operator<=>(const Settings&) const = default;
};

Settings settings_of(const ObjectMeta& meta, const ChunkId& id) {
    if (!meta.ctype || !meta.clevel)
        throw IntegrityError(format("Chunk {}: object metadata lacks ctype or clevel", {id_hex(id)}));
    return Settings{*meta.ctype, *meta.clevel, meta.olevel.value_or(-1)};
}

// What objects written with this compressor record: the automatic choice
// records what its inner compressor does; obfuscation records its inner
// compressor's type and level (looking through an automatic choice in
// between) with its own level as obfuscation level.
Settings wanted_settings(const Compressor& c) {
    auto plain = [](const Compressor& base, int olevel) { return Settings{base.ID(), base.level(), olevel}; };
    if (c.kind() == CompressorKind::AUTO && c.compressor()) return plain(*c.compressor(), -1);
    if (c.kind() == CompressorKind::OBFUSCATE && c.compressor()) {
        const Compressor* inner = c.compressor();
        if (inner->kind() == CompressorKind::AUTO && inner->compressor()) inner = inner->compressor();
        return plain(*inner, c.level());
    }
    return plain(c, -1);
}

// The first name of the compressor table with this id, or the id itself.
std::string compressor_name(int ctype) {
    for (std::string_view name : compressor_names()) {
        try {
            if (get_compressor(name)->ID() == ctype) return std::string(name);
        } catch (const std::exception&) {
        }
    }
    return std::to_string(ctype);
}

// The settings as a compression spec: "obfuscate,250,zstd,3", "lz4".
std::string format_compression_spec(const Settings& s) {
    std::string text;
    if (s.olevel != -1) text += "obfuscate," + std::to_string(s.olevel) + ",";
    text += compressor_name(s.ctype);
    if (s.clevel != NO_LEVEL) text += "," + std::to_string(s.clevel);
    return text;
}

struct Stats {
    std::map<Settings, uint64_t> found, processed;
    uint64_t checked = 0, candidates = 0, recompressed = 0, kept = 0;
    uint64_t old_size = 0, new_size = 0;
};

// Reads the header and metadata of every object of the index and flags as
// candidates those not stored with the wanted settings.
void find_chunks(RepositoryBase& repository, const RepoObj& repo_objs, ChunkIndex& chunks, const Settings& wanted,
                 Stats& stats) {
    std::vector<ChunkId> batch;
    batch.reserve(HEADER_BATCH);
    auto flush = [&]() {
        if (batch.empty()) return;
        auto seq = repository.get_many(batch, {.read_data = false});
        for (const ChunkId& id : batch) {
            check_signals();
            std::optional<FetchedObject> fetched = seq->next();
            if (!fetched || !fetched->data) throw Repository::ObjectNotFound(id, repository.location().str());
            Settings found = settings_of(repo_objs.parse_meta(id_bytes(id), *fetched->data, ROBJ_DONTCARE), id);
            ++stats.found[found];
            ++stats.checked;
            if (found != wanted) {
                ChunkIndexEntry entry = chunks.at(id_bytes(id));
                entry.flags |= ChunkIndex::F_COMPRESS;
                chunks.set(id_bytes(id), entry);
                ++stats.candidates;
            }
        }
        batch.clear();
    };
    auto items = chunks.iteritems();
    while (auto item = items.next()) {
        batch.push_back(to_chunk_id(item->first));
        if (batch.size() == HEADER_BATCH) flush();
    }
    flush();
}

// Rewrites every flagged object with the formatter's compressor, under its
// own id. An object is replaced only by one complete put of an object that
// was verified to give back the same plaintext, so whatever happens meanwhile
// every object is either the old one or the new one.
void process_chunks(RepositoryBase& repository, const RepoObj& repo_objs, ChunkIndex& chunks, const Settings& wanted,
                    Stats& stats) {
    ProgressIndicatorPercent pi(static_cast<int64_t>(stats.candidates), 0.1, 0, "Recompressing %3.1f%%",
                                "repo_compress.process_chunks");
    std::string plain_buf, verify_buf;
    std::vector<ChunkId> batch;
    batch.reserve(OBJECT_BATCH);
    bool replaced_once = false;
    auto rewrite = [&](const ChunkId& id, const std::string& obj) {
        std::string_view key = id_bytes(id);
        stats.old_size += obj.size();
        ParsedView parsed = repo_objs.parse_view(key, obj, ROBJ_DONTCARE, plain_buf);
        ObjectMeta meta = std::move(parsed.meta);
        Settings old_settings = settings_of(meta, id);
        if (!meta.type || meta.type->empty() || *meta.type == ROBJ_DONTCARE)
            throw IntegrityError(format("Chunk {}: object metadata has no valid type", {id_hex(id)}));
        std::string ro_type = *meta.type;
        if (wanted.olevel == -1) {
            meta.olevel.reset();
            meta.psize.reset();
        }
        std::string new_obj = repo_objs.format(key, meta, parsed.data, ro_type);
        Settings new_settings = settings_of(meta, id);
        if (new_settings == old_settings) {
            stats.new_size += obj.size();
            ++stats.processed[old_settings];
            ++stats.kept;
            return;
        }
        // The old object goes away with this put: make sure the new one reads
        // back to exactly the same content first.
        ParsedView check = repo_objs.parse_view(key, new_obj, ro_type, verify_buf);
        if (check.data != parsed.data)
            throw IntegrityError(format("Chunk {}: the recompressed object does not read back to its content; "
                                        "the stored object was left unchanged",
                                        {id_hex(id)}));
        repository.put(id, new_obj, false);
        while (repository.async_response(false)) {
        }
        // A repository whose permission mode lets objects be added but not
        // overwritten keeps the object there when the same id is put again:
        // the first rewrite is read back, so that nothing is counted as
        // recompressed that was not.
        if (!replaced_once) {
            while (repository.async_response(true)) {
            }
            if (repository.get(id) != new_obj)
                throw Error("The repository's permission mode does not allow replacing objects, which recompressing "
                            "needs: nothing was recompressed.");
            replaced_once = true;
        }
        stats.new_size += new_obj.size();
        ++stats.processed[new_settings];
        ++stats.recompressed;
    };
    auto flush = [&]() {
        if (batch.empty()) return;
        auto seq = repository.get_many(batch);
        for (const ChunkId& id : batch) {
            check_signals();
            std::optional<FetchedObject> fetched = seq->next();
            if (!fetched || !fetched->data) throw Repository::ObjectNotFound(id, repository.location().str());
            rewrite(id, *fetched->data);
            pi.show();
        }
        batch.clear();
    };
    auto items = chunks.iteritems();
    while (auto item = items.next()) {
        if (!(item->second.flags & ChunkIndex::F_COMPRESS)) continue;
        batch.push_back(to_chunk_id(item->first));
        if (batch.size() == OBJECT_BATCH) flush();
    }
    flush();
    pi.finish();
}

void print_stats(const Stats& stats) {
    std::string out = "\nRecompression stats:\n";
    out += format("Size: previously {} -> now {} bytes.\n", {FmtArg(stats.old_size), FmtArg(stats.new_size)});
    int64_t difference = static_cast<int64_t>(stats.new_size) - static_cast<int64_t>(stats.old_size);
    // With nothing processed the sizes are equal (both 0): unchanged.
    double percent = stats.old_size ? 100.0 * static_cast<double>(stats.new_size) / static_cast<double>(stats.old_size)
                                    : 100.0;
    out += format("Change: {} bytes == {:3.2f}%\n", {FmtArg(difference), FmtArg(percent)});
    out += "Found chunks stats (before processing):\n";
    for (const auto& [settings, count] : stats.found)
        out += format("{}: {}\n", {FmtArg(format_compression_spec(settings)), FmtArg(count)});
    out += format("Total: {}\n", {FmtArg(stats.checked)});
    out += format("Candidates for recompression: {}\n", {FmtArg(stats.candidates)});
    out += "Processed chunks stats (after processing):\n";
    for (const auto& [settings, count] : stats.processed)
        out += format("{}: {}\n", {FmtArg(format_compression_spec(settings)), FmtArg(count)});
    out += format("Recompressed and rewritten: {}\n", {FmtArg(stats.recompressed)});
    out += format("Kept as is: {}\n", {FmtArg(stats.kept)});
    out += format("Total: {}\n", {FmtArg(stats.recompressed + stats.kept)});
    write_stdout(out);
}

// The options of repo-compress (the wrappers read --compression for the
// repository objects).
struct RepoCompressOptions {
    bool stats = false;
    static RepoCompressOptions from(const Args& args) { return {args.get_bool("stats")}; }
};

}  // namespace

void build_parser_repo_compress(ArgumentParser& p) {
    p.description = "Repository (re-)compression.";
    p.epilog = R"(Repository (re-)compression (and/or re-obfuscation).

Reads all chunks in the repository and recompresses them if they are not already
using the compression type/level and obfuscation level given via ``--compression``.

If the outcome of the chunk processing indicates a change in compression
type/level or obfuscation level, the processed chunk is written to the repository.
Please note that the outcome might not always be the desired compression
type/level - if no compression gives a shorter output, that might be chosen.

Please note that this command can not work in low (or zero) free disk space
conditions.

Both ``--progress`` and ``--stats`` are recommended when ``vesk repo-compress``
is used interactively.

You do **not** need to run ``vesk compact`` after ``vesk repo-compress``.
)";
    p.add_argument("-C", "--compression").dest("compression").metavar("COMPRESSION")
        .type(argtypes::compression_spec()).default_value("lz4").highlander()
        .help("select compression algorithm, see the output of the \"vesk help compression\" command for details.");
    p.add_argument("-s", "--stats").dest("stats").store_true().help("print statistics");
}

void check_options_repo_compress(const Args& args) { (void)RepoCompressOptions::from(args); }

void do_repo_compress(Archiver&, Args& args) {
    const RepoCompressOptions o = RepoCompressOptions::from(args);
    Wrapped w = wrapped(args);
    RepositoryBase& repository = *w.repository;
    const RepoObj& repo_objs = w.manifest->repo_objs();
    ChunkIndex& chunks = w.cache->chunks();
    // The candidate flags live in memory only; flagging marks the entries as
    // new, which must not make the cache store a piece of ids it has already.
    bool had_new = chunks.new_count() != 0;
    Settings wanted = wanted_settings(*repo_objs.compressor);
    repo_compress_cmd_logger.debug("recompressing to %s", format_compression_spec(wanted));

    Stats stats;
    find_chunks(repository, repo_objs, chunks, wanted, stats);
    process_chunks(repository, repo_objs, chunks, wanted, stats);
    if (!had_new) chunks.clear_new();

    // A first Ctrl-C let the loop finish (every object is complete, old or
    // new); the run still ends as interrupted.
    if (sig_int()) throw Error("Got Ctrl-C / SIGINT.");
    while (repository.async_response(true)) {
    }
    if (o.stats) print_stats(stats);
}

}  // namespace vesk::archiver

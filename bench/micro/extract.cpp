// Extraction speed from a local repository: one large file of incompressible
// content, a 1 GiB sparse file written with holes, and many small files
// (per-item cost: path walk, creation, attributes); each written by the
// calling thread alone (argument 0) and by the writers a restore uses on this
// machine (argument 1: fetched ahead, decrypted and written on the pool).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archive_extract.h"
#include "vesk/crypto/key.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace {

namespace fs = std::filesystem;

// Shows the id's bytes without copying them, so the result must not outlive the id.
std::string_view view(const vesk::ChunkId& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

// A chunk store that writes each distinct id once. It remembers ids only in its own set and does
// not ask the repository, so content stored through another object would be written again.
class Store : public vesk::ChunkStore {
public:
    Store(vesk::RepositoryBase& repo, const vesk::RepoObj& ro) : repo_(repo), ro_(ro) {}
    vesk::ChunkListEntry add_chunk(const vesk::ChunkId& id, const vesk::ObjectMeta& meta, std::string_view data,
                                   vesk::Statistics& stats, bool wait, std::string_view ro_type) override {
        // insert() reports whether the id is new. Only then is the chunk formatted and put; a
        // repeat just yields a list entry, which is how the sparse item can name one chunk 128
        // times.
        if (known_.insert(id).second) {
            // The caller's meta is const, so format works on a copy.
            vesk::ObjectMeta m = meta;
            repo_.put(id, ro_.format(view(id), m, data, ro_type), wait);
        }
        stats.update(data.size(), true);
        return vesk::ChunkListEntry(id, data.size());
    }
    vesk::RepositoryBase& repository() override { return repo_; }

private:
    vesk::RepositoryBase& repo_;
    const vesk::RepoObj& ro_;
    std::set<vesk::ChunkId> known_;
};

// A manifest that lives only in memory: names map to archive ids in names_ and write() does
// nothing. An archive can be found by name only through the same object that recorded it, so the
// fixture keeps one instance for both saving and opening.
class Names : public vesk::ArchiveManifest {
public:
    Names(vesk::KeyBase& key, vesk::RepositoryBase& repo) : key_(key), ro_(key), repo_(repo) {}
    vesk::KeyBase& key() override { return key_; }
    const vesk::RepoObj& repo_objs() override { return ro_; }
    vesk::RepositoryBase& repository() override { return repo_; }
    std::optional<vesk::ChunkId> archive_id(std::string_view name) override {
        auto it = names_.find(std::string(name));
        return it == names_.end() ? std::nullopt : std::optional<vesk::ChunkId>(it->second);
    }
    bool archive_exists(const vesk::ChunkId&, bool) override { return true; }
    void create_archive(std::string_view name, const vesk::ChunkId& id, const vesk::DateTime&, bool) override {
        names_[std::string(name)] = id;
    }
    void delete_archive(const vesk::ChunkId&) override {}
    bool undelete_archive(const vesk::ChunkId&) override { return false; }
    void write() override {}

private:
    vesk::KeyBase& key_;
    vesk::RepoObj ro_;
    vesk::RepositoryBase& repo_;
    std::map<std::string, vesk::ChunkId> names_;
};

std::string random_bytes(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    // The + 1 keeps seed 0, used for the first large chunk, from giving a zero state, from which
    // the xorshift would never leave zero.
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    // A remainder of fewer than 8 bytes stays zero. The sizes used here, 2 MiB and 4096, are
    // multiples of 8.
    for (size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&s[i], &x, 8);
    }
    return s;
}

// A repository with one archive holding the three kinds of content; made
// once, removed at exit.
struct Fixture {
    static constexpr size_t LARGE = 256u << 20;
    // LARGE must stay a multiple of this, since each chunk is made at full size: 256 MiB / 2 MiB
    // gives 128 chunks.
    static constexpr size_t CHUNK = 2u << 20;
    static constexpr int SMALL_FILES = 10000;

    std::string dir;
    // Members are destroyed in reverse order, so the archive, store and names go before the key
    // and repository. Names and Store hold plain references to these, so the order of declaration
    // matters.
    std::unique_ptr<vesk::Repository> repo;
    vesk::KeyBase key{vesk::key_kinds::AESOCBRepoKey};
    std::unique_ptr<Names> names;
    std::unique_ptr<Store> store;
    std::unique_ptr<vesk::Archive> archive;
    vesk::Item large, sparse;
    std::vector<vesk::Item> small;

    Fixture() {
        if (!vesk::logging_configured()) vesk::setup_logging();
        char tmpl[] = "/tmp/vesk-bench-extract-XXXXXX";
        // mkdtemp fills in the X's in place and returns the same buffer, which is copied into dir
        // here.
        dir = mkdtemp(tmpl);
        repo = std::make_unique<vesk::Repository>(dir + "/repo", vesk::OpenOptions{.create = true, .exclusive = true, .lock = false});
        repo->enter();
        key.init_from_random_data();
        key.init_ciphers();
        names = std::make_unique<Names>(key, *repo);
        store = std::make_unique<Store>(*repo, names->repo_objs());
        vesk::Statistics st;
        // Stores data under the id its content hashes to, so equal content is stored once.
        auto put = [&](std::string_view data) {
            return store->add_chunk(vesk::make_chunk_id(key.id_hash(data)), vesk::ObjectMeta{}, data, st, true,
                                    vesk::ROBJ_FILE_STREAM);
        };
        large.path = "large";
        large.mode = S_IFREG | 0644;
        large.mtime = 1600000000000000000LL;
        // chunks is optional: the empty list must exist before the loop below can append to it.
        large.chunks.emplace();
        // The offset serves as the seed, so the 128 chunks differ and none is dropped as a
        // duplicate.
        for (size_t off = 0; off < LARGE; off += CHUNK) large.chunks->push_back(put(random_bytes(CHUNK, off)));
        large.size = static_cast<int64_t>(LARGE);

        // Copied for the mode and mtime; path, chunks and size are replaced below.
        sparse = large;
        sparse.path = "sparse";
        vesk::ChunkListEntry zero = put(std::string(8u << 20, '\0'));
        // 128 references to the one 8 MiB zero chunk make 1 GiB, and the tail adds 4 bytes, so the
        // size set below is 1073741828. The size must match the sum of the chunks.
        sparse.chunks = std::vector<vesk::ChunkListEntry>(128, zero);
        sparse.chunks->push_back(put("tail"));
        sparse.size = (int64_t{1} << 30) + 4;

        for (int i = 0; i < SMALL_FILES; ++i) {
            vesk::Item it = large;
            // Spreads the files over 100 directories of 100 each: number 1234 becomes
            // small/34/1234.
            it.path = "small/" + std::to_string(i % 100) + "/" + std::to_string(i);
            // Seeds from 1000000 up do not meet those of the large file, which are multiples of
            // 2097152, so each small file has content of its own.
            it.chunks = std::vector<vesk::ChunkListEntry>{put(random_bytes(4096, 1000000 + i))};
            it.size = 4096;
            small.push_back(it);
        }
        vesk::ArchiveOptions o;
        o.create = true;
        o.command_line = std::vector<std::string>{"vesk", "create", "::bench"};
        {
            vesk::Archive a(*names, std::string("bench"), store.get(), o);
            // Only the large item enters the archive. The benchmarks hand the sparse and small
            // items to the extractor directly, and their chunks are already in the repository.
            a.add_item(large, false);
            a.save();
        }
        // Opened again by name, with no store or create options, once the writing object is gone.
        archive = std::make_unique<vesk::Archive>(*names, std::string("bench"));
    }
    ~Fixture() {
        // The archive goes before the repository it reads from is closed.
        archive.reset();
        try {
            repo->close();
        } catch (...) {
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Empties and recreates the same path each time. The benchmarks call it with the timer paused,
    // so deleting the previous output is not measured.
    std::string fresh_destination() {
        std::string d = dir + "/out";
        std::error_code ec;
        fs::remove_all(d, ec);
        fs::create_directories(d);
        return d;
    }
};

// Built on the first call, which the benchmarks make before their loops, so the setup is not
// timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Restores the items as the extract command does: with writers, outcomes in
// order and every file finished before the extractor goes.
void restore(vesk::ArchiveExtractor& ex, const std::vector<const vesk::Item*>& items,
             const vesk::ExtractOptions& opts, bool writers) {
    if (!writers) {
        for (const vesk::Item* it : items) ex.extract_item(*it, opts);
        return;
    }
    // The writers are set before the first item is handed over. From then on an item's outcome
    // comes through the callback, where a null pointer means success and anything else is thrown
    // again.
    ex.set_writers(vesk::ArchiveExtractor::default_writers());
    for (const vesk::Item* it : items)
        ex.extract_item(*it, opts, [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    // Waits for outstanding work inside the timed part; without it the time would leave out files
    // still being written.
    ex.finish();
}

void BM_ExtractLargeFile(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        std::string d = f.fresh_destination();
        state.ResumeTiming();
        vesk::ArchiveExtractor ex(*f.archive, d);
        restore(ex, {&f.large}, {}, state.range(0) != 0);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Fixture::LARGE));
}
// Wall-clock time is used because with writers much of the work runs on pool threads, which the
// calling thread's CPU time would miss.
BENCHMARK(BM_ExtractLargeFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractSparseFile(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        std::string d = f.fresh_destination();
        state.ResumeTiming();
        vesk::ArchiveExtractor ex(*f.archive, d);
        vesk::ExtractOptions opts;
        opts.sparse = true;
        restore(ex, {&f.sparse}, opts, state.range(0) != 0);
    }
    // Counts the logical size, slightly over 1 GiB, although the zero ranges are meant to become
    // holes.
    state.SetBytesProcessed(state.iterations() * f.sparse.get_size());
}
BENCHMARK(BM_ExtractSparseFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractSmallFiles(benchmark::State& state) {
    auto& f = fixture();
    // Pointers into the fixture's vector, which stay valid because it is not changed after
    // construction.
    std::vector<const vesk::Item*> items;
    for (const auto& it : f.small) items.push_back(&it);
    for (auto _ : state) {
        state.PauseTiming();
        std::string d = f.fresh_destination();
        state.ResumeTiming();
        vesk::ArchiveExtractor ex(*f.archive, d);
        restore(ex, items, {}, state.range(0) != 0);
    }
    state.SetItemsProcessed(state.iterations() * Fixture::SMALL_FILES);
}
BENCHMARK(BM_ExtractSmallFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Repository speed over a local directory: paging through every object id
// with repo_lister (10,000 and 100,000 objects, pages of 1,000 and of
// LIST_SCAN_LIMIT), which must grow linearly with the number of objects;
// and storing, reading and metadata-only reading of objects.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "vesk/constants.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace {

// The id depends on i alone, so a caller can work out again the id it stored under and needs no
// list of ids. For i = 0 the product is 0x9E3779B97F4A7C15 and the id starts with byte 0x9E; for i
// = 1 it wraps to 0x3C6EF372FE94F82A and starts with 0x3C.
vesk::ChunkId object_id(uint64_t i) {
    // Spread over the nesting directories as hashed ids are.
    uint64_t v = (i + 1) * 0x9E3779B97F4A7C15ULL;
    vesk::ChunkId id{};
    for (int j = 0; j < 32; ++j) {
        // The top byte is taken because the low bits of a multiply-and-add sequence modulo 2^64
        // repeat after few steps.
        id[j] = static_cast<uint8_t>(v >> 56);
        v = v * 6364136223846793005ULL + 1442695040888963407ULL + i;
    }
    return id;
}

// Builds the stored form by hand, without key or compression: header, metadata, data. The header
// holds both sizes as 32-bit numbers and a hash of each part, so it has to be made from the very
// strings that follow it.
std::string make_object(size_t meta_size, size_t data_size) {
    std::string meta(meta_size, 'm'), data(data_size, 'd');
    vesk::ObjHeader h{static_cast<uint32_t>(meta.size()), static_cast<uint32_t>(data.size()), vesk::xxh64(meta),
                      vesk::xxh64(data)};
    return h.packb() + meta + data;
}

struct TempRepo {
    std::string dir;
    std::unique_ptr<vesk::Repository> repo;
    TempRepo() {
        // Several of these are made in one process, so logging is set up only the first time.
        if (!vesk::logging_configured()) vesk::setup_logging();
        char tmpl[] = "/tmp/vesk-bench-repository-XXXXXX";
        dir = mkdtemp(tmpl);
        repo = std::make_unique<vesk::Repository>(dir + "/repo", vesk::OpenOptions{.create = true, .exclusive = true, .lock = false});
        repo->enter();
    }
    // An exception leaving a destructor would end the process, so a failing close is swallowed and
    // the directory is still removed. The repository object goes before its files do.
    ~TempRepo() {
        try {
            repo->close();
        } catch (...) {
        }
        repo.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// One filled repository per object count, made once and removed at exit.
vesk::Repository& filled(int64_t n) {
    static std::map<int64_t, std::unique_ptr<TempRepo>> all;
    // The first call for a count inserts an empty slot and fills it; later calls, such as the run
    // with another page size, get the same repository.
    auto& r = all[n];
    if (!r) {
        r = std::make_unique<TempRepo>();
        const std::string obj = make_object(40, 60);
        for (int64_t i = 0; i < n; ++i) r->repo->put(object_id(static_cast<uint64_t>(i)), obj);
    }
    return *r->repo;
}

void BM_ListAllPaged(benchmark::State& state) {
    auto& repo = filled(state.range(0));
    const size_t page = static_cast<size_t>(state.range(1));
    int64_t count = 0;
    for (auto _ : state) {
        // Reset in each iteration, so that after the loop it holds the total of one listing, to be
        // compared with the number of objects stored.
        count = 0;
        vesk::RepoLister lister(repo, page);
        while (auto e = lister.next()) ++count;
    }
    if (count != state.range(0)) state.SkipWithError("listing lost objects");
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_Put(benchmark::State& state) {
    TempRepo t;
    const std::string obj = make_object(100, static_cast<size_t>(state.range(0)));
    uint64_t i = 0;
    // The index never goes back, so each put stores a new id and none overwrites an earlier
    // object.
    for (auto _ : state) t.repo->put(object_id(i++), obj);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(obj.size()));
}

void BM_Get(benchmark::State& state, bool read_data) {
    TempRepo t;
    const std::string obj = make_object(100, static_cast<size_t>(state.range(0)));
    const uint64_t n = 1000;
    for (uint64_t i = 0; i < n; ++i) t.repo->put(object_id(i), obj);
    uint64_t i = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        // Cycles through the stored ids: i = 1000 reads object 0 again. Bytes are summed from what
        // get returns, so the metadata-only rate doesn't count data left unread.
        auto got = t.repo->get(object_id(i++ % n), {.read_data = read_data});
        bytes += static_cast<int64_t>(got->size());
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ListAllPaged)
    ->Args({10000, 1000})
    ->Args({100000, 1000})
    ->Args({10000, static_cast<int64_t>(vesk::LIST_SCAN_LIMIT)})
    ->Args({100000, static_cast<int64_t>(vesk::LIST_SCAN_LIMIT)})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Put)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Get, data, true)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Get, meta_only, false)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

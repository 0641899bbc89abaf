// The repository of the older format: a put and commit of many 4 KiB
// objects, the replay of the whole log when the index is gone, and the
// compaction that a commit runs after half of the objects were deleted; each
// in objects per second (of the repository's objects), with the peak resident
// memory of the process.
//
// VESK_BENCH_OBJECTS objects (default 100000), in a scratch directory under
// VESK_BENCH_DIR (default /tmp). Commits sync what they write, so the
// figures include the disk's sync cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "vesk/helpers/chunkid.h"
#include "vesk/legacyrepository.h"
#include "vesk/logsetup.h"

using vesk::ChunkId;
using vesk::LegacyRepository;

namespace {

constexpr size_t OBJECT_SIZE = 4096;

size_t objects() {
    const char* v = std::getenv("VESK_BENCH_OBJECTS");
    long n = v ? std::atol(v) : 100000;
    return n > 0 ? static_cast<size_t>(n) : 100000;
}

ChunkId bench_id(size_t i) {
    ChunkId id{};
    for (int b = 0; b < 8; ++b) id[b] = static_cast<uint8_t>((i * 0x9E3779B97F4A7C15ULL) >> (8 * b));
    id[8] = 1;  // never the manifest's all-zero id
    return id;
}

std::string bench_value() {
    std::string v(OBJECT_SIZE, '\0');
    uint64_t x = 0x243F6A8885A308D3ULL;
    for (size_t i = 24; i < v.size(); ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        v[i] = static_cast<char>(x);
    }
    return v;
}

double peak_rss_bytes() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) * 1024.0;
}

struct BenchScratch {
    std::string dir;
    BenchScratch() {
        vesk::setup_logging();
        const char* base = std::getenv("VESK_BENCH_DIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/vesk-bench-legacy-XXXXXX";
        dir = mkdtemp(tmpl.data());
    }
    ~BenchScratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string repo() const { return dir + "/repo"; }
};

// A repository holding objects() committed objects.
void fill(const std::string& path) {
    LegacyRepository r(path, {.create = true, .exclusive = true});
    r.enter();
    const std::string v = bench_value();
    for (size_t i = 0; i < objects(); ++i) r.put(bench_id(i), v);
    r.commit();
    r.leave(nullptr);
}

void remove_index_files(const std::string& path) {
    for (const auto& e : std::filesystem::directory_iterator(path)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with("index.") || n.starts_with("hints.") || n.starts_with("integrity."))
            std::filesystem::remove(e.path());
    }
}

void BM_PutCommit(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<BenchScratch>();
        state.ResumeTiming();
        fill(s->repo());
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(objects() * state.iterations()));
    state.counters["peak_rss_bytes"] = peak_rss_bytes();
}

void BM_ReplayWithoutIndex(benchmark::State& state) {
    BenchScratch s;
    fill(s.repo());
    for (auto _ : state) {
        state.PauseTiming();
        remove_index_files(s.repo());
        auto r = std::make_unique<LegacyRepository>(s.repo(), vesk::OpenOptions{.exclusive = true});
        r->enter();
        state.ResumeTiming();
        benchmark::DoNotOptimize(r->length());  // the first read replays the log
        state.PauseTiming();
        r->leave(nullptr);
        r.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(objects() * state.iterations()));
    state.counters["peak_rss_bytes"] = peak_rss_bytes();
}

void BM_CompactAfterDeletingHalf(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<BenchScratch>();
        fill(s->repo());
        auto r = std::make_unique<LegacyRepository>(s->repo(), vesk::OpenOptions{.exclusive = true});
        r->enter();
        for (size_t i = 0; i < objects(); i += 2) r->delete_(bench_id(i));
        state.ResumeTiming();
        // A delete adds only the 49-byte header of the object to its segment's
        // freeable estimate (the index does not know value lengths), which
        // stays far below the default 10% threshold: a threshold of 0 makes
        // the commit copy the live half.
        r->commit(true, 0.0);
        state.PauseTiming();
        r->leave(nullptr);
        r.reset();
        s.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(objects() * state.iterations()));
    state.counters["peak_rss_bytes"] = peak_rss_bytes();
}

}  // namespace

BENCHMARK(BM_PutCommit)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ReplayWithoutIndex)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CompactAfterDeletingHalf)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();

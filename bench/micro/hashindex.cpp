// Chunk index at scale: inserting 10 million ids, memory per entry, and
// lookups per second of present and absent ids (random order, so nearly every
// lookup misses the processor caches, as in a real backup).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vesk/hashindex.h"

using namespace vesk;

namespace {

constexpr size_t N = 10'000'000;

// 32-byte ids that look like hashes.
void make_id(uint64_t i, char* out) {
    // Multiplying by an odd number and the xor-shift steps below are all reversible modulo 2^64,
    // so different i give different first words and no two ids are equal. The lookups rely on
    // this.
    uint64_t x = i * 0x9E3779B97F4A7C15ull + 0x51;
    for (int w = 0; w < 4; ++w) {
        x ^= x >> 31;
        x *= 0xD6E8FEB86659FD93ull;
        x ^= x >> 29;
        // Four words of 8 bytes fill the 32, each mixed on from the previous one. out must have
        // room for all of them.
        std::memcpy(out + 8 * w, &x, 8);
    }
}

// Resident memory from the second field of statm, which counts pages, taken here as 4096 bytes
// each. Returns 0 if the file cannot be read or parsed.
size_t rss_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return 0;
    unsigned long pages = 0, resident = 0;
    int n = std::fscanf(f, "%lu %lu", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * 4096 : 0;
}

// Built once and shared by the lookup and serialise benchmarks. It holds the ids of 0 to N - 1.
ChunkIndex& index10m() {
    static std::unique_ptr<ChunkIndex> idx = [] {
        auto p = std::make_unique<ChunkIndex>();
        char id[32];
        for (size_t i = 0; i < N; ++i) {
            make_id(i, id);
            p->add(std::string_view(id, 32), static_cast<uint32_t>(i));
        }
        return p;
    }();
    return *idx;
}

void BM_Insert10M(benchmark::State& state) {
    for (auto _ : state) {
        // Taken before the index exists, so the difference to rss1 is what filling it added to the
        // process. This benchmark is registered first, so the shared index has not been built by
        // then.
        size_t rss0 = rss_bytes();
        ChunkIndex idx;
        char id[32];
        for (size_t i = 0; i < N; ++i) {
            make_id(i, id);
            idx.add(std::string_view(id, 32), static_cast<uint32_t>(i));
        }
        size_t rss1 = rss_bytes();
        state.counters["bytes_per_entry"] = static_cast<double>(idx.memory_usage()) / static_cast<double>(idx.size());
        state.counters["rss_bytes_per_entry"] = static_cast<double>(rss1 - rss0) / static_cast<double>(idx.size());
        state.counters["load_factor"] = idx.stats()["load_factor"];
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

void lookups(benchmark::State& state, bool hit) {
    ChunkIndex& idx = index10m();
    const size_t M = 1 << 20;
    std::vector<char> ids(M * 32);
    // For hits, 7919 shares no factor with N, so the M ids are distinct and jump about: i = 2000
    // gives 15838000 % 10000000 = 5838000. For misses, N + i lies beyond everything inserted.
    // Making the ids here keeps their cost out of the loop.
    for (size_t i = 0; i < M; ++i) make_id(hit ? (i * 7919) % N : N + i, &ids[i * 32]);
    size_t found = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < M; ++i) found += idx.contains(std::string_view(&ids[i * 32], 32));
    }
    benchmark::DoNotOptimize(found);
    // A check on the setup: 1048576 per pass for hits and 0 for misses.
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * M));
}

void BM_LookupHit10M(benchmark::State& state) { lookups(state, true); }
void BM_LookupMiss10M(benchmark::State& state) { lookups(state, false); }

void BM_Serialise10M(benchmark::State& state) {
    ChunkIndex& idx = index10m();
    for (auto _ : state) {
        std::string s = idx.write_ids(false);
        benchmark::DoNotOptimize(s.data());
        state.counters["bytes"] = static_cast<double>(s.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

}  // namespace

// A single iteration, as one pass already inserts 10 million ids.
BENCHMARK(BM_Insert10M)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LookupHit10M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupMiss10M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialise10M)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();

// The S3 back end against a server given in VESK_BENCH_S3_URL (bench/s3.sh
// starts s3rver and sets it): stores and loads of 2,000 values of 4 KiB and
// 64 of 8 MiB, as requests per second and bytes per second. Each run uses a
// base path of its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "vesk/logsetup.h"
#include "veskstore/registry.h"
#include "veskstore/store.h"

namespace {

// Returns null if the variable is unset or empty, or if the registry gives no back end for the
// URL; the caller then skips the benchmark. The counter is shared by both tags, so a full run in
// order uses put1, get2, put3 and get4.
std::unique_ptr<vesk::store::BackendBase> backend(const std::string& tag) {
    const char* base = std::getenv("VESK_BENCH_S3_URL");
    if (!base || !*base) return nullptr;
    static int n = 0;
    auto be = vesk::store::get_backend(std::string(base) + "/" + tag + std::to_string(++n));
    if (!be) return nullptr;
    be->create();
    be->open();
    return be;
}

// A xorshift generator with a fixed start, so each run sends the same bytes. The start must not be
// zero, since zero would only produce zeros.
std::string value(size_t n) {
    std::string v(n, '\0');
    uint64_t x = 88172645463325252ull;
    for (auto& c : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return v;
}

void run(benchmark::State& state, size_t count, size_t size, bool load) {
    vesk::setup_logging();
    auto be = backend(load ? "get" : "put");
    if (!be) {
        state.SkipWithError("VESK_BENCH_S3_URL is not set (run bench/s3.sh)");
        return;
    }
    const std::string v = value(size);
    // The values to be loaded are stored before the timed loop, so these requests are neither
    // timed nor counted.
    if (load)
        for (size_t i = 0; i < count; ++i) be->store("data/" + std::to_string(i), v);
    size_t requests = 0, bytes = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i) {
            if (load) {
                std::string got = be->load("data/" + std::to_string(i));
                bytes += got.size();
                benchmark::DoNotOptimize(got.data());
            } else {
                be->store("data/" + std::to_string(i), v);
                bytes += v.size();
            }
            requests++;
        }
    }
    // kIsRate divides the total by the measured time, which is wall time here because of
    // UseRealTime.
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_S3Put4KiB(benchmark::State& s) { run(s, 2000, 4096, false); }
void BM_S3Get4KiB(benchmark::State& s) { run(s, 2000, 4096, true); }
void BM_S3Put8MiB(benchmark::State& s) { run(s, 64, 8 << 20, false); }
void BM_S3Get8MiB(benchmark::State& s) { run(s, 64, 8 << 20, true); }

}  // namespace

// One iteration is already a whole pass of 2,000 requests, so the library isn't left to choose a
// number. Wall time is used because the thread mostly waits for the server, which CPU time would
// not show.
BENCHMARK(BM_S3Put4KiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3Get4KiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3Put8MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3Get8MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();

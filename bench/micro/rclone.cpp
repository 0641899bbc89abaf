// Throughput of the rclone back end through a real daemon on a local remote:
// many small values (4 KiB, as metadata and small chunks) and a few large
// ones (8 MiB, as packed data), stored and then loaded, in items/s and bytes/s.
// Each run uses one open back end, so the figures include the kept-alive
// connection's reuse but not the daemon's start. Wall-clock time: most of
// the work happens in the daemon, not in this process.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "vesk/logsetup.h"
#include "veskstore/backends/rclone.h"

namespace {

struct Remote {
    std::string dir;
    std::unique_ptr<vesk::store::Rclone> be;
    Remote() {
        char tmpl[] = "/tmp/vesk-bench-rclone-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/rclone.conf").flush();
        ::setenv("RCLONE_CONFIG", (dir + "/rclone.conf").c_str(), 1);
        ::setenv("RCLONE_CONFIG_VESKBENCH_TYPE", "local", 1);
        be = vesk::store::get_rclone_backend("rclone:veskbench:" + dir + "/store");
        be->create();
        be->open();
    }
    ~Remote() {
        be.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void run(benchmark::State& state, int64_t count, size_t size) {
    vesk::setup_logging();
    Remote remote;
    const std::string value(size, 'v');
    for (auto _ : state) {
        for (int64_t i = 0; i < count; ++i) remote.be->store("data/" + std::to_string(i), value);
        for (int64_t i = 0; i < count; ++i) benchmark::DoNotOptimize(remote.be->load("data/" + std::to_string(i)));
    }
    // Every value goes in and comes out once per iteration.
    state.SetItemsProcessed(state.iterations() * count * 2);
    state.SetBytesProcessed(state.iterations() * count * 2 * static_cast<int64_t>(size));
}

void BM_RcloneSmallValues(benchmark::State& state) { run(state, 2000, 4 << 10); }
void BM_RcloneLargeValues(benchmark::State& state) { run(state, 64, 8 << 20); }

BENCHMARK(BM_RcloneSmallValues)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RcloneLargeValues)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

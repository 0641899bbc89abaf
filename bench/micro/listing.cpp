// Listing an archive: items per second through the item formatter with the
// default text format and with JSON lines, over archives of 100,000 and
// 1,000,000 items in a local repository. The counter rss_growth_MiB is the
// peak resident memory while listing above what was resident before: it must
// stay flat from 100,000 to 1,000,000 items (a listing streams).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "support.h"
#include "vesk/archive.h"
#include "vesk/helpers/formatters.h"

namespace {

using vesk::bench::BigArchive;
using vesk::bench::reset_peak;
using vesk::bench::status_kib;

BigArchive& archive_of(int64_t n) {
    static std::map<int64_t, std::unique_ptr<BigArchive>> all;
    auto& a = all[n];
    if (!a) a = std::make_unique<BigArchive>(n, false);
    return *a;
}

void BM_ListArchive(benchmark::State& state, bool json) {
    BigArchive& la = archive_of(state.range(0));
    int64_t count = 0;
    int64_t growth_kib = 0;
    const std::string format = "{mode} {user:6} {group:6} {size:8} {mtime} {path}{extra}{NL}";
    for (auto _ : state) {
        reset_peak();
        const int64_t before = status_kib("VmRSS:");
        vesk::Archive a(*la.manifest, vesk::to_chunk_id(la.info.id));
        vesk::ItemFormatter f(a, format);
        std::string out;
        size_t bytes = 0;
        count = 0;
        auto items = a.iter_items();
        while (auto item = items.next()) {
            f.append_item(out, *item, json, json);
            if (out.size() >= 64 * 1024) {
                bytes += out.size();
                out.clear();
            }
            ++count;
        }
        benchmark::DoNotOptimize(bytes += out.size());
        growth_kib = std::max<int64_t>(growth_kib, status_kib("VmHWM:") - before);
    }
    if (count != state.range(0)) state.SkipWithError("the listing lost items");
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}

}  // namespace

BENCHMARK_CAPTURE(BM_ListArchive, text, false)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_ListArchive, json_lines, true)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

BENCHMARK_MAIN();

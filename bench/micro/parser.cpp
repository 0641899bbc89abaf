// The command line's fixed cost: every run of the program builds the whole
// parser (every command with its options and epilog) before it parses
// anything. Epilogs stay reST until a help is shown, so the build must not
// render any; rendering one command's help is measured apart.
#include <benchmark/benchmark.h>

#include "vesk/archiver/archiver.h"
#include "vesk/helpers/rst.h"

using namespace vesk;

namespace {

void BM_BuildParser(benchmark::State& state) {
    for (auto _ : state) {
        archiver::Archiver a;
        benchmark::DoNotOptimize(&a.parser());
    }
}
BENCHMARK(BM_BuildParser)->Unit(benchmark::kMicrosecond);

void BM_RenderCreateHelp(benchmark::State& state) {
    archiver::Archiver a;
    const auto* create = a.parser().find_subparser("create");
    for (auto _ : state) benchmark::DoNotOptimize(create->format_help());
}
BENCHMARK(BM_RenderCreateHelp)->Unit(benchmark::kMicrosecond);

void BM_RenderAllEpilogs(benchmark::State& state) {
    archiver::Archiver a;
    const auto& p = a.parser();
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto& c : p.subparsers()->choices()) bytes += process_epilog(c.parser->epilog).str().size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderAllEpilogs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The command line's fixed cost: every run of the program builds the main
// parser, with one entry per command, and the parser of the command it runs;
// the other commands' parsers are built only when a help or the completion
// walks them. Epilogs stay reST until a help is shown, so no build renders
// any; rendering one command's help is measured apart.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "vesk/archiver/archiver.h"
#include "vesk/helpers/argparse.h"
#include "vesk/helpers/rst.h"

using namespace vesk;

namespace {

// Builds every command parser below p, as the completion does.
size_t build_all(const argparse::ArgumentParser& p) {
    size_t built = 1;
    if (const auto* sub = p.subparsers())
        for (const auto& c : sub->choices()) built += build_all(c.parser());
    return built;
}

// What a start pays before it parses: the main parser and its command list.
void BM_BuildParser(benchmark::State& state) {
    for (auto _ : state) {
        archiver::Archiver a;
        benchmark::DoNotOptimize(&a.parser());
    }
}
BENCHMARK(BM_BuildParser)->Unit(benchmark::kMicrosecond);

// A start of `create`, the command with the most options.
void BM_BuildParserForCreate(benchmark::State& state) {
    for (auto _ : state) {
        archiver::Archiver a;
        benchmark::DoNotOptimize(a.parser().find_subparser("create"));
    }
}
BENCHMARK(BM_BuildParserForCreate)->Unit(benchmark::kMicrosecond);

// What a walk of every command costs (the completion, a help of a group).
void BM_BuildAllParsers(benchmark::State& state) {
    size_t parsers = 0;
    for (auto _ : state) {
        archiver::Archiver a;
        parsers = build_all(a.parser());
        benchmark::DoNotOptimize(parsers);
    }
    state.counters["parsers"] = static_cast<double>(parsers);
}
BENCHMARK(BM_BuildAllParsers)->Unit(benchmark::kMicrosecond);

void BM_RenderCreateHelp(benchmark::State& state) {
    archiver::Archiver a;
    const auto* create = a.parser().find_subparser("create");
    for (auto _ : state) benchmark::DoNotOptimize(create->format_help());
}
BENCHMARK(BM_RenderCreateHelp)->Unit(benchmark::kMicrosecond);

void BM_RenderAllEpilogs(benchmark::State& state) {
    archiver::Archiver a;
    const auto& p = a.parser();
    build_all(p);  // built before the clock starts: only the rendering is timed
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto& c : p.subparsers()->choices()) bytes += process_epilog(c.parser().epilog).str().size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderAllEpilogs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Path matching: one million archive paths against a 100-pattern exclude
// list, as a mixed list like a real exclude file and as lists of one style
// each. items_per_second is paths per second; most paths match nothing, so
// every pattern is tried for them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vesk/patterns.h"

using namespace vesk;

namespace {

constexpr size_t PATHS = 1'000'000;
constexpr size_t PATTERNS = 100;

const std::vector<std::string>& paths() {
    static const std::vector<std::string> p = [] {
        static const char* exts[] = {"c", "h", "txt", "jpg", "o", "py", "md", "json", "tmp", "log"};
        std::vector<std::string> out;
        out.reserve(PATHS);
        uint64_t x = 88172645463325252ull;
        auto next = [&] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        for (size_t i = 0; i < PATHS; ++i) {
            uint64_t r = next();
            std::string path = "home/user" + std::to_string(r % 60) + "/project" + std::to_string((r >> 8) % 200);
            for (uint64_t depth = (r >> 16) % 4; depth; --depth) path += "/dir" + std::to_string(next() % 50);
            path += "/file" + std::to_string((r >> 24) % 1000) + "." + exts[(r >> 40) % 10];
            // One in sixteen with a name that is not UTF-8.
            if ((r >> 50) % 16 == 0) path += "\xff";
            out.push_back(std::move(path));
        }
        return out;
    }();
    return p;
}

std::vector<std::string> pattern_texts(int style) {
    std::vector<std::string> out;
    for (size_t i = 0; i < PATTERNS; ++i) {
        std::string n = std::to_string(i);
        switch (style) {
            case 0: out.push_back("fm:*.ext" + n); break;
            case 1: out.push_back("fm:home/user" + n + "/project7/cache"); break;
            case 2: out.push_back("pp:home/user" + n + "/project7/cache"); break;
            case 3: out.push_back("sh:home/user" + n + "/project7/cache"); break;
            case 4: out.push_back("sh:**/build" + n + "/*.o"); break;
            case 5: out.push_back("re:\\.bak" + n + "$"); break;
            default: {
                // A mixed list: 40 suffix and 20 directory wildcards, 15
                // path prefixes, 20 shell patterns and 5 regular expressions.
                if (i < 40)
                    out.push_back("fm:*.ext" + n);
                else if (i < 60)
                    out.push_back("fm:home/user" + n + "/.cache");
                else if (i < 75)
                    out.push_back("pp:home/user" + n + "/tmp");
                else if (i < 85)
                    out.push_back("sh:**/node_modules" + n);
                else if (i < 95)
                    out.push_back("sh:home/*/Downloads" + n);
                else
                    out.push_back("re:\\.bak" + n + "$");
            }
        }
    }
    return out;
}

void BM_ExcludeList(benchmark::State& state) {
    const auto& ps = paths();
    PatternMatcher m(true);
    std::vector<CmdTuple> excludes;
    for (const auto& t : pattern_texts(static_cast<int>(state.range(0)))) excludes.push_back(parse_exclude_pattern(t));
    m.add_inclexcl(excludes);
    size_t included = 0;
    for (auto _ : state) {
        for (const auto& p : ps) included += m.match(p);
    }
    benchmark::DoNotOptimize(included);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ps.size()));
    state.counters["included_share"] =
        static_cast<double>(included) / static_cast<double>(state.iterations() * ps.size());
}

}  // namespace

BENCHMARK(BM_ExcludeList)
    ->ArgName("style")  // 0 fm suffix, 1 fm dir, 2 pp, 3 sh dir, 4 sh "**/", 5 re, 6 mixed
    ->DenseRange(0, 6)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Store listing speed over a local directory with the repository's layout
// (data nested two levels deep): one whole listing, and the same listing
// fetched in pages that resume after a marker, as the repository pages its
// object list. Both must grow linearly with the number of objects.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "veskstore/store.h"

namespace {

const vesk::store::Levels LEVELS = {{"data/", {2}}};

std::string hex_id(uint64_t i) {
    static const char* hex = "0123456789abcdef";
    // Spread the ids over the nesting directories as hashes would be.
    uint64_t v = i * 0x9E3779B97F4A7C15ULL;
    std::string s(64, '0');
    for (int j = 0; j < 64; ++j) {
        s[j] = hex[v & 15];
        v = (v >> 4) | ((v & 15) << 60);
        if (j % 16 == 15) v ^= i + static_cast<uint64_t>(j);
    }
    return s;
}

// One populated store per object count, made once and removed at exit.
struct Corpus {
    std::string dir;
    std::unique_ptr<vesk::store::Store> store;
    explicit Corpus(int64_t n) {
        char tmpl[] = "/tmp/vesk-bench-store-XXXXXX";
        dir = mkdtemp(tmpl);
        store = std::make_unique<vesk::store::Store>("file://" + dir, LEVELS);
        store->open();
        for (int64_t i = 0; i < n; ++i) store->store("data/" + hex_id(static_cast<uint64_t>(i)), "x");
    }
    ~Corpus() {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

vesk::store::Store& corpus(int64_t n) {
    static std::map<int64_t, std::unique_ptr<Corpus>> all;
    auto& c = all[n];
    if (!c) {
        if (!vesk::logging_configured()) vesk::setup_logging();
        c = std::make_unique<Corpus>(n);
    }
    return *c->store;
}

void BM_ListAll(benchmark::State& state) {
    auto& store = corpus(state.range(0));
    int64_t count = 0;
    for (auto _ : state) {
        count = 0;
        auto seq = store.list("data");
        while (auto item = seq->next()) ++count;
    }
    if (count != state.range(0)) state.SkipWithError("listing lost objects");
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_ListInPages(benchmark::State& state) {
    auto& store = corpus(state.range(0));
    const int64_t page = 10000;
    int64_t count = 0;
    for (auto _ : state) {
        count = 0;
        std::optional<std::string> marker;
        while (true) {
            auto seq = store.list("data", false, marker);
            int64_t got = 0;
            while (got < page) {
                auto item = seq->next();
                if (!item) break;
                marker = item->name;
                ++got;
            }
            count += got;
            if (got < page) break;
        }
    }
    if (count != state.range(0)) state.SkipWithError("paged listing lost objects");
    state.SetItemsProcessed(state.iterations() * count);
}

}  // namespace

BENCHMARK(BM_ListAll)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListInPages)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

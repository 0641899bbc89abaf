// Resynchronisation of the archive checker's unpacker after a gap in an item
// stream: the search through garbage must stay linear in its size, whether
// the garbage arrives in one piece or in small ones. Garbage "rich in
// candidates" starts a map with a known item key every few bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <string>

#include "vesk/archive_check.h"
#include "vesk/constants.h"
#include "vesk/item.h"

namespace {

std::string garbage(size_t size, bool rich) {
    std::mt19937 rng(5);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng() & 0xff);
    if (rich)
        for (size_t i = 0; i + 8 < data.size(); i += 61) data.replace(i, 6, std::string("\x81\xa4path", 6));
    vesk::Item it;
    it.path = "found";
    it.mtime = 1;
    return data + it.packb();
}

bool has_path(std::string_view packed) {
    try {
        return vesk::Item::unpack(packed).path.has_value();
    } catch (const vesk::msgpack::UnpackException&) {
        return false;
    }
}

// state.range(0): garbage bytes; range(1): piece size; range(2): rich in candidates.
void BM_ResyncThroughGarbage(benchmark::State& state) {
    const std::string data = garbage(static_cast<size_t>(state.range(0)), state.range(2) != 0);
    const size_t piece = static_cast<size_t>(state.range(1));
    std::set<std::string> keys;
    for (auto k : vesk::ITEM_KEYS) keys.emplace(k);
    for (auto _ : state) {
        vesk::RobustUnpacker u(has_path, keys);
        u.resync();
        size_t found = 0;
        for (size_t pos = 0; pos < data.size(); pos += piece) {
            try {
                u.feed(std::string_view(data).substr(pos, piece));
                while (u.next()) ++found;
            } catch (const vesk::msgpack::UnpackException&) {
                u.resync();
            }
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ResyncThroughGarbage)
    ->Args({1 << 20, 1 << 20, 0})
    ->Args({1 << 20, 4096, 0})
    ->Args({1 << 20, 4096, 1})
    ->Args({4 << 20, 4096, 1});

}  // namespace

BENCHMARK_MAIN();

// Files cache at scale: loading a files cache of one million entries (each
// file of one chunk, as most files are), the memory it takes per entry, the
// look-ups of unchanged files, and writing it back.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vesk/files_cache.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

using namespace vesk;

namespace {

constexpr size_t N = 1'000'000;
constexpr int64_t T0 = 1700000000LL * 1000000000LL;

// 32-byte values that look like hashes.
std::string make_id(uint64_t i, uint64_t salt) {
    std::string out(32, '\0');
    uint64_t x = i * 0x9E3779B97F4A7C15ull + salt;
    for (int w = 0; w < 4; ++w) {
        x ^= x >> 31;
        x *= 0xD6E8FEB86659FD93ull;
        x ^= x >> 29;
        std::memcpy(out.data() + 8 * w, &x, 8);
    }
    return out;
}

struct stat file_stat(uint64_t i, int64_t t) {
    struct stat st{};
    st.st_mode = S_IFREG | 0644;
    st.st_ino = static_cast<ino_t>(1000 + i);
    st.st_size = static_cast<off_t>(1 + i % 100000);
    st.st_ctim.tv_sec = t / 1000000000LL;
    st.st_ctim.tv_nsec = (t % 1000000000LL) + static_cast<long>(i % 1000);
    st.st_mtim = st.st_ctim;
    return st;
}

// A cache directory holding a files cache of N one-chunk files, and the
// chunk index of those chunks as a run reads it from the index pieces
// (no sizes recorded).
struct Fixture {
    Fixture() {
        setup_provisional_logging();
        char tmpl[] = "/tmp/vesk-bench-files-cache-XXXXXX";
        dir = ::mkdtemp(tmpl);
        index = fresh_index();
        auto fc = open();
        for (size_t i = 0; i < N; ++i) {
            struct stat st = file_stat(i, T0);
            std::vector<ChunkListEntry> chunks = {ChunkListEntry(make_id(i, 1), static_cast<uint64_t>(st.st_size))};
            fc->memorize_file("", make_id(i, 2), st, chunks);
        }
        // One newer file, so that the others are not the newest.
        struct stat newest = file_stat(0, T0 + 1000000000LL);
        fc->memorize_file("", make_id(N, 2), newest, {ChunkListEntry(make_id(0, 1), 1)});
        record = fc->write();
        file_size = std::filesystem::file_size(dir + "/" + fc->name());
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static std::unique_ptr<ChunkIndex> fresh_index() {
        auto idx = std::make_unique<ChunkIndex>(N);
        for (size_t i = 0; i < N; ++i) idx->set(make_id(i, 1), ChunkIndexEntry{0, 0});
        idx->clear_new();
        return idx;
    }
    std::unique_ptr<FilesCache> open() {
        FilesCache::Context ctx;
        ctx.chunks = [this]() -> ChunkIndex& { return *index; };
        ctx.cache_dir = dir;
        ctx.integrity_record = [this](const std::string&) -> std::optional<std::string> {
            if (record.empty()) return std::nullopt;
            return record;
        };
        return std::make_unique<FilesCache>(std::move(ctx), "cis", std::string("series"), T0 + 3600 * 1000000000LL);
    }

    std::string dir;
    std::unique_ptr<ChunkIndex> index;
    std::string record;
    uint64_t file_size = 0;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Load1M(benchmark::State& state) {
    Fixture& f = fixture();
    size_t entries = 0, memory = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.index = Fixture::fresh_index();  // sizes not yet recorded, as in a new run
        auto fc = f.open();
        state.ResumeTiming();
        entries = fc->files().size();
        memory = fc->files().memory_usage();
        state.PauseTiming();
        fc.reset();
        state.ResumeTiming();
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["bytes_per_entry"] = static_cast<double>(memory) / static_cast<double>(entries);
    state.counters["file_bytes_per_entry"] = static_cast<double>(f.file_size) / static_cast<double>(entries);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

void BM_LookupUnchanged1M(benchmark::State& state) {
    Fixture& f = fixture();
    auto fc = f.open();
    fc->files();
    std::vector<std::string> keys;
    keys.reserve(N);
    for (size_t i = 0; i < N; ++i) keys.push_back(make_id((i * 7919) % N, 2));
    size_t hits = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < N; ++i) {
            size_t n = (i * 7919) % N;
            hits += fc->file_known_and_unchanged("", keys[i], file_stat(n, T0)).chunks.has_value();
        }
    }
    state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

void BM_Write1M(benchmark::State& state) {
    Fixture& f = fixture();
    auto fc = f.open();
    fc->files();
    for (auto _ : state) {
        std::string record = fc->write();
        benchmark::DoNotOptimize(record.data());
    }
    f.record.clear();  // the file now belongs to this cache object's last write
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

}  // namespace

BENCHMARK(BM_Load1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LookupUnchanged1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Write1M)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();

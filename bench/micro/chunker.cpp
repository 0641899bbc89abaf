// Chunker throughput: the content-defined chunkers over in-memory data beside
// the fixed chunker and a plain memcpy of the same bytes (the ceiling), reading
// from a file, and sparse files with and without hole handling (time and bytes
// actually read).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vesk/chunkers/factory.h"

using namespace vesk;
using namespace vesk::chunkers;

namespace {

const std::string& data() {
    // Built on the first call and kept for the process, so each benchmark reads the same 256 MiB
    // and the cost of making it falls before the timed loops.
    static const std::string d = [] {
        std::string out(256u << 20, '\0');
        // The state must start non-zero: shifts and xors of zero give zero, and the whole buffer
        // would stay zero.
        uint64_t x = 1;
        for (size_t i = 0; i < out.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // Copies 8 bytes at a time with no tail case, which holds because 256 MiB is a
            // multiple of 8. Another size would need a bound check here.
            std::memcpy(&out[i], &x, 8);
        }
        return out;
    }();
    return d;
}

// Drains one chunker pass. The data comes either from `in` with fh set to -1, or from the
// descriptor with `in` null.
void consume(ChunkerBase& c, InputStream* in, int fh, benchmark::State& state) {
    auto seq = c.chunkify(in, fh);
    size_t n = 0;
    while (auto ch = seq->next()) {
        benchmark::DoNotOptimize(ch->data.data());
        ++n;
    }
    // Assigned, not added, so the counter shows the chunks of the last pass and not a sum over
    // iterations.
    state.counters["chunks"] = static_cast<double>(n);
}

void run_memory(benchmark::State& state, const ChunkerParams& p) {
    const std::string& d = data();
    auto c = get_chunker(p, ChunkerSecrets{12345, {}});
    for (auto _ : state) {
        // consume() reads until no chunk is left, so each pass gets a new input over the same
        // bytes. The chunker itself is made once, outside the loop.
        MemoryInput mem(d);
        consume(*c, &mem, -1, state);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void BM_Buzhash_Memory(benchmark::State& state) { run_memory(state, CHUNKER_PARAMS); }
void BM_Buzhash64_Memory(benchmark::State& state) { run_memory(state, CHUNKER64_PARAMS); }
void BM_BuzhashItems_Memory(benchmark::State& state) { run_memory(state, ITEMS_CHUNKER_PARAMS); }
void BM_Fixed4MiB_Memory(benchmark::State& state) { run_memory(state, ChunkerParams::fixed(4u << 20)); }

void BM_Memcpy(benchmark::State& state) {
    const std::string& d = data();
    std::vector<char> dst(d.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), d.data(), d.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

// A temporary file, removed at exit.
struct TempFile {
    std::string path;
    int fd = -1;
    TempFile() {
        char tmpl[] = "/tmp/vesk-bench-chunker-XXXXXX";
        // mkostemp replaces the X's in tmpl with the real name, so path can be copied only
        // afterwards.
        fd = mkostemp(tmpl, O_CLOEXEC);
        path = tmpl;
    }
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
};

void BM_Buzhash_File(benchmark::State& state) {
    const std::string& d = data();
    TempFile f;
    // A failed mkostemp also ends up here: fd is then -1, pwrite returns -1, and the benchmark is
    // reported as skipped.
    if (::pwrite(f.fd, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) state.SkipWithError("write failed");
    auto c = get_chunker(CHUNKER_PARAMS);
    // The rewind makes each pass begin at byte 0, wherever the previous one left the shared file
    // offset.
    for (auto _ : state) {
        ::lseek(f.fd, 0, SEEK_SET);
        consume(*c, nullptr, f.fd, state);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

// A 1 GiB file that holds only a 4-byte tail. Arguments: chunker (0 fixed
// 4 MiB, 1 default buzhash) and sparse handling (0 or 1).
void BM_SparseFile(benchmark::State& state) {
    const uint64_t size = 1ull << 30;
    TempFile f;
    // Writing 4 bytes at size - 4 makes the file exactly 1 GiB long. All before them is never
    // written, which leaves a hole where the file system supports holes.
    if (::pwrite(f.fd, "tail", 4, static_cast<off_t>(size - 4)) != 4) state.SkipWithError("write failed");
    bool sparse = state.range(1) != 0;
    auto c = get_chunker(state.range(0) == 0 ? ChunkerParams::fixed(4u << 20) : CHUNKER_PARAMS, std::nullopt, sparse);
    // The chunker lives through all iterations and its count keeps growing, so the value from
    // before the loop is subtracted and the rest divided by the iterations to give bytes per pass.
    uint64_t read_before = c->bytes_read;
    for (auto _ : state) {
        ::lseek(f.fd, 0, SEEK_SET);
        consume(*c, nullptr, f.fd, state);
    }
    state.counters["bytes_read"] = static_cast<double>(c->bytes_read - read_before) / static_cast<double>(state.iterations());
    // Counts the full 1 GiB per pass, holes included, so this is the rate over the logical size.
    // The bytes_read counter shows what was really read.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_Buzhash_Memory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Buzhash64_Memory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuzhashItems_Memory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fixed4MiB_Memory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Buzhash_File)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseFile)
    ->ArgNames({"buzhash", "sparse"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

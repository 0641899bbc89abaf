// The segment log of the older format: writing one segment of 64 KiB values,
// iterating it with and without the values, and recovering it after one byte
// in its middle was damaged, each in MB/s of segment.
//
// The segment is VESK_BENCH_SEGMENT_MB megabytes (default 128; repositories
// of that format cut segments at 500), in a scratch directory under
// VESK_BENCH_DIR (default /tmp). Reading and recovering start with the
// segment in the page cache (the segment log tells the kernel to drop what it
// wrote, so it is read once first): the figures show the program, not the
// disk, whose rate bounds a cold read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/segmentlog.h"

using vesk::segmentlog::LoggedIO;

namespace {

constexpr size_t VALUE_SIZE = 64 * 1024;
constexpr size_t ENTRY_SIZE = VALUE_SIZE + vesk::segmentlog::PUT2_HEADER_SIZE;

size_t segment_mb() {
    const char* v = std::getenv("VESK_BENCH_SEGMENT_MB");
    long mb = v ? std::atol(v) : 128;
    return mb > 0 ? static_cast<size_t>(mb) : 128;
}
size_t entries() { return segment_mb() * 1000 * 1000 / ENTRY_SIZE; }

std::string key_of(size_t i) {
    std::string k(32, '\0');
    for (int b = 0; b < 8; ++b) k[b] = static_cast<char>((i * 0x9E3779B97F4A7C15ULL) >> (8 * b));
    return k;
}

// Incompressible-looking value bytes, shaped as a stored object with no metadata.
std::string value() {
    std::string v(VALUE_SIZE, '\0');
    uint64_t x = 0x243F6A8885A308D3ULL;
    for (size_t i = 24; i < v.size(); ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        v[i] = static_cast<char>(x);
    }
    return v;
}

// Reads a file once, so that it is in the page cache.
void warm(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    std::string buf(1 << 20, '\0');
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
}

struct Scratch {
    std::string dir;
    Scratch() {
        vesk::setup_logging();
        const char* base = std::getenv("VESK_BENCH_DIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/vesk-bench-segments-XXXXXX";
        dir = mkdtemp(tmpl.data());
        std::filesystem::create_directories(dir + "/data");
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Segment 0, written once for the reading benchmarks.
struct Written {
    Scratch scratch;
    std::unique_ptr<LoggedIO> io;
    uint64_t bytes = 0;
    Written() {
        io = std::make_unique<LoggedIO>(scratch.dir, 1ULL << 32, 1000);
        const std::string v = value();
        for (size_t i = 0; i < entries(); ++i) io->write_put(key_of(i), v);
        io->write_commit(true);
        bytes = io->segment_size(0);
        warm(io->segment_filename(0));
    }
};
Written& written() {
    static Written w;
    return w;
}

void BM_Write(benchmark::State& state) {
    const std::string v = value();
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Scratch scratch;
        LoggedIO io(scratch.dir, 1ULL << 32, 1000);
        state.ResumeTiming();
        for (size_t i = 0; i < entries(); ++i) io.write_put(key_of(i), v);
        io.write_commit(true);  // syncs the segment
        bytes += io.segment_size(0);
        state.PauseTiming();
        io.close();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Iterate(benchmark::State& state, bool read_data) {
    Written& w = written();
    size_t n = 0;
    for (auto _ : state) {
        auto it = w.io->iter_objects(0, read_data);
        while (auto e = it.next()) {
            benchmark::DoNotOptimize(e->value);
            ++n;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(w.bytes * state.iterations()));
    state.counters["entries"] = static_cast<double>(n / state.iterations());
}

void BM_Recover(benchmark::State& state) {
    Written& w = written();
    const std::string path = w.io->segment_filename(0);
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Damage one value byte of an entry in the middle, again each time.
        const uint64_t size = w.io->segment_size(0);
        const uint64_t at = 8 + ((size - 8) / ENTRY_SIZE / 2) * ENTRY_SIZE + 1000;
        int fd = ::open(path.c_str(), O_RDWR);
        char b = 0;
        if (::pread(fd, &b, 1, static_cast<off_t>(at)) != 1) state.SkipWithError("pread");
        b ^= 1;
        if (::pwrite(fd, &b, 1, static_cast<off_t>(at)) != 1) state.SkipWithError("pwrite");
        ::close(fd);
        warm(path);
        bytes += size;
        state.ResumeTiming();
        w.io->recover_segment(0, path);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

// Writing and recovering wait for the disk: wall time.
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Iterate, with_data, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Iterate, without_data, false)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recover)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();

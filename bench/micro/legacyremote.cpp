// Reading a repository of the older format over a socket: one get_many of
// every object (VESK_BENCH_OBJECTS, default 10000, of 64 KiB each) by the
// older format's client, and by the current client on the same data from the
// same server (both openers of the server open the one legacy repository),
// so that the two figures differ only by the client. MB/s of object data,
// with the peak resident memory of the process.
//
// The repository is written once per run under VESK_BENCH_DIR (default
// /tmp) and read from the page cache afterwards; the server runs in a thread
// of this process, on the other end of a socket pair.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vesk/helpers/chunkid.h"
#include "vesk/legacyremote.h"
#include "vesk/legacyrepository.h"
#include "vesk/logsetup.h"
#include "vesk/remote_repository.h"
#include "vesk/repository_server.h"

namespace {

constexpr size_t OBJECT_SIZE = 64 * 1024;

size_t objects() {
    const char* v = std::getenv("VESK_BENCH_OBJECTS");
    long n = v ? std::atol(v) : 10000;
    return n > 0 ? static_cast<size_t>(n) : 10000;
}

vesk::ChunkId object_id(size_t i) {
    vesk::ChunkId id{};
    for (int b = 0; b < 8; ++b) id[b] = static_cast<uint8_t>((i * 0x9E3779B97F4A7C15ULL) >> (8 * b));
    id[8] = 1;  // never the manifest's all-zero id
    return id;
}

// The repository, made on first use and removed at exit.
struct Served {
    std::string dir;
    std::vector<vesk::ChunkId> ids;
    Served() {
        vesk::SetupLoggingOptions o;
        o.stream_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        o.level = "critical";
        vesk::setup_logging(o);
        const char* base = std::getenv("VESK_BENCH_DIR");
        dir = std::string(base ? base : "/tmp") + "/vesk-bench-legacyremote-" + std::to_string(::getpid());
        std::filesystem::remove_all(dir);
        vesk::LegacyRepository repo(dir, {.create = true, .exclusive = true});
        repo.enter();
        std::string value(OBJECT_SIZE, '\0');
        uint64_t x = 0x243F6A8885A308D3ULL;
        for (size_t i = 0; i < objects(); ++i) {
            for (size_t k = 0; k < value.size(); k += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                value[k] = static_cast<char>(x);
            }
            ids.push_back(object_id(i));
            repo.put(ids.back(), value);
        }
        repo.commit();
        repo.leave(nullptr);
    }
    ~Served() { std::filesystem::remove_all(dir); }
};

Served& served() {
    static Served s;
    return s;
}

double peak_rss_bytes() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) * 1024.0;
}

// One connection reading every object; the bytes read.
template <class Client>
size_t read_once(const Served& s) {
    size_t bytes = 0;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    vesk::RepositoryServer server(vesk::ServerOptions{});
    server.set_openers(vesk::open_legacy_repository, vesk::open_legacy_repository);
    std::thread t([&] { server.serve_connection(sv[1], sv[1]); });
    {
        Client client(vesk::Location("socket://" + s.dir), vesk::RemoteEngine::Channel{sv[0], sv[0], -1});
        client.enter();
        auto seq = client.get_many(s.ids);
        while (auto f = seq->next()) {
            bytes += f->data ? f->data->size() : 0;
            benchmark::DoNotOptimize(f);
        }
        seq.reset();
        client.close();
    }
    t.join();
    ::close(sv[1]);
    return bytes;
}

template <class Client>
void read_all(benchmark::State& state) {
    Served& s = served();
    // The first read after writing pays for the page cache; whichever
    // client runs first must not carry it.
    static bool warm = (read_once<Client>(s), true);
    (void)warm;
    size_t bytes = 0;
    for (auto _ : state) bytes += read_once<Client>(s);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["peak_rss_MiB"] = peak_rss_bytes() / (1024.0 * 1024.0);
}

void BM_LegacyClientGetMany(benchmark::State& state) { read_all<vesk::LegacyRemoteRepository>(state); }
void BM_CurrentClientGetMany(benchmark::State& state) { read_all<vesk::RemoteRepository>(state); }

BENCHMARK(BM_LegacyClientGetMany)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_CurrentClientGetMany)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();

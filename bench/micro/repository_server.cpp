// The repository server's side of a remote read: 100 pipelined "get"
// requests for 1 MiB objects over a socket pair, answered by the request
// loop from a repository that hands out one object kept in memory, so what
// is measured is reading, unpacking and dispatching requests and packing and
// writing the replies (plus the client's unpacking of them).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "vesk/helpers/msgpack.h"
#include "vesk/logsetup.h"
#include "vesk/remote.h"
#include "vesk/repository_server.h"

namespace {

using vesk::msgpack::Value;

// Answers every method with the same bytes, whatever its name and arguments, so no storage work
// enters the figures.
class OneObject : public vesk::ServedRepository {
public:
    explicit OneObject(size_t size) : data_(size, 'o') {}
    std::string enter() override { return std::string(32, '\x01'); }
    void leave(bool) override {}
    void call(const vesk::MethodSpec&, const vesk::CallArgs&, vesk::msgpack::Packer& out) override {
        out.pack_bin(data_);
    }

private:
    std::string data_;
};

std::string request(uint64_t msgid, std::string_view method, vesk::msgpack::Map args) {
    vesk::msgpack::Packer p;
    vesk::remote::pack_request(p, msgid, method, args);
    return p.take();
}

// A write to a socket may take only part of the buffer, so it goes on from pos until all is sent.
void write_all_to(int fd, const std::string& s) {
    for (size_t pos = 0; pos < s.size();) {
        ssize_t n = ::write(fd, s.data() + pos, s.size() - pos);
        if (n <= 0) std::abort();
        pos += static_cast<size_t>(n);
    }
}

// state.range(0): object size.
void BM_PipelinedGets(benchmark::State& state) {
    // The library may call this function many times; a static initializer runs the set-up once for
    // the process.
    static bool logging = [] {
        vesk::SetupLoggingOptions o;
        o.stream_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        o.level = "critical";
        vesk::setup_logging(o);
        return true;
    }();
    (void)logging;
    const size_t size = static_cast<size_t>(state.range(0));
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    vesk::RepositoryServer server(vesk::ServerOptions{});
    auto opener = [size](const vesk::OpenRequest&) { return std::make_unique<OneObject>(size); };
    server.set_openers(opener, opener);
    // The server thread reads and writes one end of the pair, and this thread uses the other.
    std::thread t([&] { server.serve_connection(sv[1], sv[1]); });

    vesk::msgpack::Unpacker u = vesk::msgpack::get_limited_unpacker("client");
    std::string buf(10 * 1024 * 1024, '\0');
    uint64_t msgid = 0;
    // Counts replies without matching their message ids. One read can bring several replies or
    // part of one; the unpacker keeps an unfinished reply until more bytes are fed.
    auto await = [&](size_t replies) {
        size_t got = 0;
        while (got < replies) {
            while (auto v = u.next()) {
                benchmark::DoNotOptimize(v);
                ++got;
            }
            // Has to come before the read: with all replies in, nothing more is on its way and the
            // read would block.
            if (got >= replies) break;
            ssize_t n = ::read(sv[0], buf.data(), buf.size());
            if (n <= 0) std::abort();
            u.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
        }
    };
    // The repository is opened, and the reply awaited, before the timed loop, so the loop holds
    // only gets.
    write_all_to(sv[0], request(++msgid, "open", {{Value::str("path"), Value::str("/bench")}}));
    await(1);
    const Value id = Value::bin(std::string(32, '\x01'));
    for (auto _ : state) {
        std::string burst;
        for (int i = 0; i < 100; ++i) burst += request(++msgid, "get", {{Value::str("id"), id}});
        // No reply is read until the whole burst is written, so a burst must stay small enough to
        // be taken in while its replies wait.
        write_all_to(sv[0], burst);
        await(100);
    }
    ::shutdown(sv[0], SHUT_WR);
    // The shutdown above gives the server end of file, which lets its loop finish; the descriptors
    // are closed only after the thread is done with them.
    t.join();
    ::close(sv[0]);
    ::close(sv[1]);
    state.SetBytesProcessed(state.iterations() * 100 * static_cast<int64_t>(size));
}
// Much of the work is in the server thread, which the default CPU time of the calling thread would
// leave out.
BENCHMARK(BM_PipelinedGets)->Arg(1 << 20)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

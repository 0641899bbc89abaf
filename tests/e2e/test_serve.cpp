// vesk serve as a real process, spoken to with raw protocol bytes: on
// standard input and output (the way an SSH client starts it), and as a
// long-running server on a UNIX socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/ports.h"
#include "support/scratch.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/remote.h"

namespace {

namespace fs = std::filesystem;
using vesk::msgpack::Map;
using vesk::msgpack::Value;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::testsupport::connect_unix_socket;

// One fixed key shared by every put and get here, so an object stored by one process or connection
// can be asked for by a later one.
const std::string ID(32, '\x07');

// Returns one packed message. Messages carry their own end, so callers join several with + and
// send them as a single stream.
std::string request(uint64_t msgid, std::string_view method,
                    std::initializer_list<std::pair<std::string_view, Value>> args = {}) {
    Map m;
    for (const auto& [k, v] : args) m.emplace_back(Value::str(k), v);
    vesk::msgpack::Packer p;
    vesk::remote::pack_request(p, msgid, method, m);
    return p.take();
}

// Every conversation below starts with this message, so its reply is r[0] and the reply to open is
// r[1].
std::string negotiate(uint64_t msgid) {
    return request(msgid, "negotiate",
                   {{"client_data", Value::dict({{"client_version", vesk::remote::version_to_value({2, 0, 0, -1})}})}});
}

// The replies in a stream of server messages, log pushes left out.
std::vector<Value> replies_in(std::string_view bytes) {
    // exchange() passes in streams that may stop in the middle of a message; the loop ends at the
    // first next() that yields no value.
    vesk::msgpack::Unpacker u = vesk::msgpack::get_limited_unpacker("client");
    u.feed(bytes);
    std::vector<Value> out;
    // A message with the key "l" is a log push. Kept, it would shift the replies that the tests
    // pick by index and count.
    while (auto v = u.next())
        if (!v->find("l")) out.push_back(std::move(*v));
    return out;
}

std::string error_class(const Value& reply) {
    const Value* c = reply.find("exception_class");
    return c ? c->as_str() : "(success)";
}

// Each converse() starts a new server process, so what one call leaves for the next is only what
// is on disk in the repository.
class Serve : public E2ETest {
protected:
    // A conversation on standard input; the server's replies.
    std::vector<Value> converse(const std::vector<std::string>& args, const std::string& input,
                                RunOptions options = {}) {
        // The whole input is given up front and then ends, so requests are not held back until
        // earlier replies arrive. Exit code 0 is expected here; a test of a failing server has to
        // call vesk() itself.
        auto r = vesk(args, options.with_input(input));
        EXPECT_EQ(r.exit_code, 0) << r;
        return replies_in(r.out);
    }
    std::string open(uint64_t msgid, bool create) {
        return request(msgid, "open", {{"path", Value::str(repo())}, {"create", Value(create)}});
    }
    std::string put(uint64_t msgid) {
        return request(msgid, "put", {{"id", Value::bin(ID)}, {"data", Value::bin("some data")}});
    }
};

TEST_F(Serve, ThePermissionOptionOverridesTheEnvironment) {
    // The environment alone would forbid the put, so four successes show that the option won.
    auto r = converse({"serve", "--permissions", "all"}, negotiate(1) + open(2, true) + put(3) + request(4, "close"),
                      RunOptions().with_env("VESK_REPO_PERMISSIONS", "read-only"));
    ASSERT_EQ(r.size(), 4u);
    for (const Value& v : r) EXPECT_EQ(error_class(v), "(success)");

    // This opens the repository the first conversation made. The denied put must not end the
    // session: the get after it still returns the data stored earlier, and close succeeds.
    r = converse({"serve", "--permissions", "read-only"}, negotiate(1) + open(2, false) + put(3) +
                                                              request(4, "get", {{"id", Value::bin(ID)}}) +
                                                              request(5, "close"));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(error_class(r[1]), "(success)");
    EXPECT_EQ(error_class(r[2]), "PermissionDenied");
    EXPECT_EQ(r[3].find("r")->as_bin(), "some data");
    EXPECT_EQ(error_class(r[4]), "(success)");
}

TEST_F(Serve, RestrictionsComeFromTheServersCommandLine) {
    auto r = converse({"serve", "--restrict-to-path", env.dir() + "/elsewhere"}, negotiate(1) + open(2, true));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(error_class(r[1]), "PathNotAllowed");
    // The refusal has to come before anything is created, even though the request asked for a new
    // repository.
    EXPECT_FALSE(fs::exists(repo()));
    r = converse({"serve", "--restrict-to-repository", repo()}, negotiate(1) + open(2, true) + request(3, "close"));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(error_class(r[1]), "(success)");
}

TEST_F(Serve, AClientThatEndsItsInputWithoutCloseLeavesNoLock) {
    converse({"serve"}, negotiate(1) + open(2, true) + request(3, "close"));
    // The input ends right after the put, with no close request, and the server must still exit
    // with code 0 and drop its lock.
    auto r = converse({"serve"}, negotiate(1) + open(2, false) + put(3));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(error_class(r[2]), "(success)");
    size_t locks = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(repo() + "/locks")) ++locks;
    EXPECT_EQ(locks, 0u);
}

TEST_F(Serve, SomethingOtherThanARequestEndsTheServerWithItsError) {
    // The bytes after negotiate are valid msgpack, an array of the integers 1, 2 and 3, but a
    // request is a map.
    auto r = vesk({"serve"}, RunOptions().with_input(negotiate(1) + std::string("\x93\x01\x02\x03")));
    EXPECT_EQ(r.exit_code, 85) << r;
    EXPECT_NE(r.err.find("Got unexpected RPC data format from client."), std::string::npos) << r;
    // The request before the bad message is still answered.
    ASSERT_EQ(replies_in(r.out).size(), 1u);
}

// ---------------------------------------------------------------- socket mode

// Sends the bytes, then reads until `count` replies came (or 30 s passed).
std::vector<Value> exchange(int fd, const std::string& bytes, size_t count) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would kill the test process.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string got;
    // 300 rounds of at most 100 ms each give the 30 s limit.
    for (int waited = 0; waited < 300; ++waited) {
        // A reply can be split over several reads, so all bytes received so far are parsed again
        // each round.
        std::vector<Value> r = replies_in(got);
        if (r.size() >= count) return r;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // The peer closed the connection or the read failed. The replies so far are returned,
        // possibly fewer than count, so callers check the size.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return replies_in(got);
}

// A socket file that nobody listens on any more, as a killed server leaves it.
void leave_stale_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short, so the path always ends in a null
    // byte.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // bind() creates the socket file and close() does not remove it. With no listen() in between,
    // the file refuses connections.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST_F(Serve, ASocketServerServesOneClientAfterAnother) {
    const std::string dir = env.dir() + "/run";
    const std::string sock = dir + "/vesk.sock", pid_file = dir + "/vesk.pid";
    fs::create_directories(dir);
    leave_stale_socket(sock);
    // A failed ASSERT in the helper only returns from the helper, so the file is checked again
    // here.
    ASSERT_TRUE(fs::is_socket(sock));

    auto server = env.start({"serve", "--socket", sock});
    // The PID file and the socket are looked at only after this message, since start() does not
    // wait for the server to be ready.
    ASSERT_TRUE(server->wait_for_output("listening on socket")) << server->err();
    EXPECT_NE(server->err().find("vesk serve: PID " + std::to_string(server->pid()) + ", listening on socket " + sock +
                                 " ..."),
              std::string::npos)
        << server->err();
    EXPECT_EQ(vesk::testsupport::read_file(pid_file), std::to_string(server->pid()));
    // Owner and group have full access and others none, mode 0770.
    EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_all);

    // A second server neither takes over the live socket nor removes it.
    auto second = vesk({"serve", "--socket", sock}, RunOptions().with_timeout(60));
    EXPECT_EQ(second.exit_code, 2) << second;
    EXPECT_NE(second.err.find("running"), std::string::npos) << second;
    EXPECT_TRUE(fs::is_socket(sock));

    int c1 = connect_unix_socket(sock);
    ASSERT_GE(c1, 0);
    auto r1 = exchange(c1, negotiate(1) + open(2, true) + put(3) + request(4, "close"), 4);
    ASSERT_EQ(r1.size(), 4u);
    for (const Value& v : r1) EXPECT_EQ(error_class(v), "(success)");
    ::close(c1);

    // Garbage from one client ends its connection, not the server.
    int c2 = connect_unix_socket(sock);
    ASSERT_GE(c2, 0);
    // The byte 0xc1 is never used in msgpack, so it cannot begin a message. The one reply waited
    // for is that to negotiate.
    exchange(c2, negotiate(1) + std::string("\xc1", 1), 1);
    ::close(c2);

    int c3 = connect_unix_socket(sock);
    ASSERT_GE(c3, 0);
    // The object was put over the first connection, so this also shows that the data outlived that
    // client and the garbage.
    auto r3 = exchange(c3, negotiate(1) + open(2, false) + request(3, "get", {{"id", Value::bin(ID)}}) +
                               request(4, "close"),
                       4);
    ASSERT_EQ(r3.size(), 4u);
    EXPECT_EQ(r3[2].find("r")->as_bin(), "some data");
    ::close(c3);

    ASSERT_TRUE(server->wait_for_output("Finished with connection on socket " + sock + " .")) << server->err();
    server->send_signal(SIGTERM);
    auto end = server->wait();
    // 143 is 128 plus 15, the number of SIGTERM.
    EXPECT_EQ(end.exit_code, 143) << end;
    EXPECT_NE(end.err.find("Accepted a connection on socket " + sock + " ..."), std::string::npos) << end;
    // symlink_status looks at the name itself without following a link, so even a dangling link
    // would count as left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
    EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(Serve, AFileThatIsNoSocketIsNotRemoved) {
    const std::string path = env.write_file("run/vesk.sock", "precious");
    auto r = vesk({"serve", "--socket", path});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_NE(r.err.find("not a socket"), std::string::npos) << r;
    EXPECT_EQ(vesk::testsupport::read_file(path), "precious");
}

}  // namespace

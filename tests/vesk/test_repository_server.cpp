// The repository server spoken to with raw protocol bytes: over a socket
// pair with the server on a thread of its own (an interactive conversation),
// and over a pipe holding a whole conversation's input (pipelined requests,
// answered in one run). Stand-in repositories record what the server asks
// of them; the real repository serves the round trip.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/faulty_backend.h"
#include "support/scratch.h"
#include "vesk/constants.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/logger.h"
#include "vesk/helpers/ini.h"
#include "vesk/legacyrepository.h"
#include "vesk/logsetup.h"
#include "vesk/remote.h"
#include "vesk/repository.h"
#include "vesk/repository_server.h"
#include "vesk/version.h"
#include "veskstore/backends/posixfs.h"
#include "veskstore/store.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using msgpack::Map;
using msgpack::Packer;
using msgpack::Value;
using testsupport::TempDir;
using testsupport::TempFile;

const std::string ID(32, '\x01');

// One complete message. Each message marks its own end, so the tests build a pipelined
// conversation by appending the results to one string.
std::string request(uint64_t msgid, std::string_view method, Map args = {}) {
    Packer p;
    remote::pack_request(p, msgid, method, args);
    return p.take();
}

// Keeps the entries in the order given and turns each name into a string value, as the protocol
// wants for argument names.
Map args(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    Map m;
    for (const auto& [k, v] : entries) m.emplace_back(Value::str(k), v);
    return m;
}

// Stops where no further complete message can be read. A message cut off at the end would simply
// be absent, which is why the tests check the number of replies before they index into them.
std::vector<Value> unpack_all(std::string_view bytes) {
    msgpack::Unpacker u = msgpack::get_limited_unpacker("client");
    u.feed(bytes);
    std::vector<Value> out;
    while (auto v = u.next()) out.push_back(std::move(*v));
    return out;
}

// The whole input of one conversation through a pipe whose writer has
// closed it; everything the server wrote (to a file, which never blocks),
// as messages.
std::vector<Value> converse(RepositoryServer& server, const std::string& input) {
    // All input is written before the server starts, on this same thread, so nobody drains the
    // pipe meanwhile and the input must fit its buffer. The size asked for is 1 << 20, that is
    // 1048576 bytes.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    // Closes its descriptor when its scope ends, also when something throws. The writer has an
    // inner scope so that it is closed before serving begins: the server then meets the end of
    // input after the last request, where an open writer would leave it waiting for more.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } reader{p[0]};
    {
        Close writer{p[1]};
        if (::write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            throw std::runtime_error("the conversation does not fit the pipe");
    }
    TempFile out;
    // What serve_connection throws passes through to the caller; the test of protocol violations
    // relies on that.
    server.serve_connection(p[0], out.fd());
    return unpack_all(testsupport::read_file(out.path()));
}

// Replies only (log pushes dropped), in order.
std::vector<Value> replies(const std::vector<Value>& messages) {
    // A message with the key "l" is a log push, while a reply has "i", the id of its request.
    std::vector<Value> out;
    for (const Value& m : messages)
        if (!m.find("l")) out.push_back(m);
    return out;
}

bool is_error(const Value& reply) { return reply.find("exception_class") != nullptr; }
// Gives a successful reply a text of its own, so that a table can list successes and failures in
// one column.
std::string error_class(const Value& reply) {
    const Value* c = reply.find("exception_class");
    return c ? c->as_str() : "(success)";
}

// What the server asked of a repository it opened.
struct Journal {
    // Calls are noted in the order the repository saw them. A request that the server refuses by
    // itself leaves no trace here, and the tests use that to prove a refusal came early.
    std::vector<std::string> calls;  // "enter", "leave ok", "leave failed", method names
    std::vector<OpenRequest> opened;
};

// Records instead of storing. Each open makes a new one, but all those from one opener write to
// the same journal, which therefore has to outlive them.
class StandIn : public ServedRepository {
public:
    explicit StandIn(Journal& j) : j_(j) {}
    std::string enter() override {
        j_.calls.push_back("enter");
        return ID;
    }
    void leave(bool failed) override {
        j_.calls.push_back(failed ? "leave failed" : "leave ok");
        // Gives the close request a log record that is made while the request is being handled, so
        // a test can check where it lands relative to the reply.
        if (!failed) create_logger("vesk.repository").info("left the repository %s", "cleanly");
    }
    void call(const MethodSpec& m, const CallArgs& a, Packer& out) override {
        // Noted before anything can fail, so a call that throws still appears in the journal.
        j_.calls.push_back(std::string(m.name));
        if (m.name == "get") {
            // A failure whose first argument cannot travel as itself.
            if (a.bytes("id") == std::string(32, '\xee'))
                throw Error(ArgsTag{}, FmtArgs{FmtArg::make_custom([](std::string_view) { return std::string("c"); }),
                                               FmtArg("text"), FmtArg(5), FmtArg(true)});
            // The flag becomes 1 or 0 in the text, which shows the test what value of read_data
            // arrived, including the default when the client sent none.
            out.pack_bin("object of " + std::to_string(a.flag("read_data")));
            return;
        }
        out.pack_nil();
    }

private:
    Journal& j_;
};

// The returned opener holds a reference to the journal and also keeps each request, so tests can
// look at the path and the options after the server resolved and defaulted them.
RepositoryOpener stand_in(Journal& j) {
    return [&j](const OpenRequest& r) {
        j.opened.push_back(r);
        return std::make_unique<StandIn>(j);
    };
}

// The journals are declared before the server and so are destroyed after it; the openers inside
// the server refer to them.
struct ServerWithStandIns {
    Journal current, legacy;
    RepositoryServer server;
    explicit ServerWithStandIns(ServerOptions o = {}) : server(std::move(o)) {
        server.set_openers(stand_in(current), stand_in(legacy));
    }
};

// Serve-mode logging (records go to the push queue) for one test.
struct ServeLogging {
    // The log queue is shared by the whole process, so records left by an earlier test are drained
    // before serve mode begins. The debug level lets every record through to the queue.
    ServeLogging() {
        reset_logging();
        while (vesk_serve_log_queue().get_nowait()) {
        }
        SetupLoggingOptions o;
        o.is_serve = true;
        o.level = "debug";
        setup_logging(o);
    }
    // Undoes the setup in the same way: logging goes back to its provisional state, and what is
    // still queued is thrown away so that the next test does not see it.
    ~ServeLogging() {
        reset_logging();
        setup_provisional_logging();
        while (vesk_serve_log_queue().get_nowait()) {
        }
    }
};

// The server logs what it does; the records go nowhere unless a test looks.
class RepositoryServerTest : public ::testing::Test {
protected:
    testsupport::LogCapture logs;
};

// ---------------------------------------------------------------- conversations

TEST_F(RepositoryServerTest, GetBeforeOpenIsRefusedAndTheConversationGoesOn) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ServerWithStandIns s;
    // The server reads from and writes to the same end of the socket pair, while the test keeps
    // the other end for the client's side.
    std::thread t([&] { s.server.serve_connection(sv[1], sv[1]); });
    msgpack::Unpacker u = msgpack::get_limited_unpacker("client");
    // Takes a message already buffered before it reads again, since one read may bring several
    // messages or only part of one. It skips log pushes and returns nil when the connection ends.
    auto next_reply = [&]() -> Value {
        for (;;) {
            if (auto v = u.next()) {
                if (!v->find("l")) return std::move(*v);
                continue;
            }
            char buf[65536];
            ssize_t n = ::read(sv[0], buf, sizeof buf);
            if (n <= 0) return Value();
            u.feed(std::string_view(buf, static_cast<size_t>(n)));
        }
    };
    auto send = [&](const std::string& bytes) { ASSERT_EQ(::write(sv[0], bytes.data(), bytes.size()), ssize_t(bytes.size())); };

    // With nothing opened yet the method is not on offer. The reply repeats the request's id and
    // carries no trace, as this is an expected failure, and the requests that follow are still
    // served.
    send(request(1, "get", args({{"id", Value::bin(ID)}})));
    Value r1 = next_reply();
    EXPECT_EQ(error_class(r1), "InvalidRPCMethod");
    EXPECT_EQ(r1.find("i")->as_uint(), 1u);
    EXPECT_EQ(r1.find("exception_args")->as_array().at(0).as_str(), "get");
    EXPECT_EQ(r1.find("exception_short")->as_array().at(0).as_str(), "RPC method get is not valid");
    EXPECT_FALSE(r1.find("exception_trace")->as_bool());

    send(request(2, "negotiate", args({{"client_data", Value::dict({{"client_version", Value::array({Value(2), Value(0)})}})}})));
    // The client's version travels as the array [2, 0] and is read back from the server object at
    // the end. The server's own version comes back in the reply.
    Value r2 = next_reply();
    ASSERT_FALSE(is_error(r2)) << error_class(r2);
    EXPECT_EQ(remote::version_from_value(*r2.find("r")->find("server_version")), parse_version(VERSION));

    send(request(3, "open", args({{"path", Value::str("/somewhere")}})));
    Value r3 = next_reply();
    EXPECT_EQ(r3.find("r")->as_bin(), ID);
    send(request(4, "get", args({{"id", Value::bin(ID)}})));
    EXPECT_EQ(next_reply().find("r")->as_bin(), "object of 1");
    send(request(5, "close"));
    EXPECT_TRUE(next_reply().find("r")->is_nil());
    ::shutdown(sv[0], SHUT_WR);
    // Shutting down the writing side gives the server its end of input, so the thread finishes.
    // The descriptors may be closed only after the join because the thread uses one of them, and
    // the server's state and the journal are likewise read only then.
    t.join();
    ::close(sv[0]);
    ::close(sv[1]);
    EXPECT_EQ(s.server.client_version(), (std::vector<int>{2, 0}));
    // Two gets were sent but only one is listed: the one before the open never reached a
    // repository.
    EXPECT_EQ(s.current.calls, (std::vector<std::string>{"enter", "get", "leave ok"}));
}

TEST_F(RepositoryServerTest, PipelinedRequestsAreAnsweredInOrder) {
    ServerWithStandIns s;
    // Request 1 opens, requests 2 to 101 are a hundred gets, and 102 closes. Even ids ask for the
    // data and odd ones do not, so a reply that got out of step would show in its text as well as
    // in its id.
    std::string in = request(1, "open", args({{"path", Value::str("/r")}}));
    for (uint64_t i = 2; i < 102; ++i)
        in += request(i, "get", args({{"id", Value::bin(ID)}, {"read_data", Value(i % 2 == 0)}}));
    in += request(102, "close");
    std::vector<Value> r = replies(converse(s.server, in));
    ASSERT_EQ(r.size(), 102u);
    for (uint64_t i = 1; i <= 102; ++i) {
        EXPECT_EQ(r[i - 1].find("i")->as_uint(), i);
        EXPECT_FALSE(is_error(r[i - 1])) << error_class(r[i - 1]);
    }
    // Index 1 is the reply to request 2, which is even and so had read_data true; index 2 belongs
    // to request 3, which had it false.
    EXPECT_EQ(r[1].find("r")->as_bin(), "object of 1");
    EXPECT_EQ(r[2].find("r")->as_bin(), "object of 0");
}

TEST_F(RepositoryServerTest, ArgumentsAreFilteredCheckedAndDefaulted) {
    ServerWithStandIns s;
    // An argument the method does not declare is dropped without an error, for open as for get, so
    // a client that sends more than this server knows is still served.
    std::string in = request(1, "open", args({{"path", Value::str("/r")}, {"from_the_future", Value(1)}}));
    in += request(2, "get", args({{"id", Value::bin(ID)}, {"not_declared", Value::str("x")}}));
    in += request(3, "get", args({{"id", Value::bin("short")}}));
    in += request(4, "get", args({{"id", Value(5)}}));
    in += request(5, "get", {});
    in += request(6, "check", args({{"repair", Value::str("yes")}}));
    in += request(7, "list", args({{"limit", Value(-1)}}));
    in += request(8, "put", args({{"id", Value::bin(ID)}, {"data", Value::array({})}}));
    // Of a type no argument has, not even read.
    in += request(9, "get", args({{"id", Value(msgpack::Ext{5, std::string(32, 'x')})}}));
    std::vector<Value> r = replies(converse(s.server, in));
    ASSERT_EQ(r.size(), 9u);
    EXPECT_FALSE(is_error(r[0]));
    EXPECT_EQ(r[1].find("r")->as_bin(), "object of 1");  // undeclared dropped, read_data defaulted
    // Indexes 2 to 8 are requests 3 to 9: a short id, an id of the wrong type, a missing id, a
    // string for a flag, a negative limit, an array for data and an extension type. Each is
    // refused on its own and the next one is still read.
    for (size_t i = 2; i < 9; ++i) {
        EXPECT_EQ(error_class(r[i]), "Error") << i;
        EXPECT_FALSE(r[i].find("exception_trace")->as_bool());
    }
    EXPECT_NE(r[2].find("exception_short")->as_array().at(0).as_str().find("argument id of get() must be a 32-byte id"),
              std::string::npos);
    EXPECT_NE(r[4].find("exception_short")->as_array().at(0).as_str().find("missing the argument id"),
              std::string::npos);
    EXPECT_NE(r[8].find("exception_short")->as_array().at(0).as_str().find("must be a 32-byte id, not ext"),
              std::string::npos);
    // Only the well-formed request reached the repository.
    EXPECT_EQ(s.current.calls, (std::vector<std::string>{"enter", "get", "leave failed"}));
    // The request named only a path. The rest are the defaults: not created, locked, not
    // exclusive, and no waiting time given.
    const OpenRequest& o = s.current.opened.at(0);
    EXPECT_FALSE(o.create);
    EXPECT_TRUE(o.lock);
    EXPECT_FALSE(o.exclusive);
    EXPECT_FALSE(o.lock_wait.has_value());
}

TEST_F(RepositoryServerTest, ErrorRepliesDescribeTheFailure) {
    // Turns off the system description in error replies, so that the field can be compared with an
    // empty string.
    testsupport::ScopedEnv nosys("VESK_SHOW_SYSINFO", "no");
    ServerWithStandIns s;
    std::string in = request(1, "open", args({{"path", Value::str("/r")}}));
    in += request(2, "inject_exception", args({{"kind", Value::str("divide")}}));
    in += request(3, "inject_exception", args({{"kind", Value::str("ObjectNotFound")}}));
    in += request(4, "inject_exception", args({{"kind", Value::str("DoesNotExist")}}));
    in += request(5, "inject_exception", args({{"kind", Value::str("nothing")}}));
    in += request(6, "get", args({{"id", Value::bin(std::string(32, '\xee'))}}));
    std::vector<Value> r = replies(converse(s.server, in));
    ASSERT_EQ(r.size(), 6u);

    // An unexpected failure comes with a trace and its full text in several lines, while the short
    // form is one line of class and message.
    const Value& divide = r[1];
    EXPECT_EQ(error_class(divide), "ZeroDivisionError");
    EXPECT_TRUE(divide.find("exception_trace")->as_bool());
    EXPECT_EQ(divide.find("exception_short")->as_array().at(0).as_str(), "ZeroDivisionError: division by zero");
    EXPECT_GE(divide.find("exception_full")->as_array().size(), 2u);
    EXPECT_EQ(divide.find("sysinfo")->as_str(), "");

    EXPECT_EQ(error_class(r[2]), "ObjectNotFound");
    // The arguments travel as separate values and not only inside a message, so a client can
    // rebuild the error from them.
    EXPECT_EQ(r[2].find("exception_args")->as_array(),
              (msgpack::Array{Value::str("test string"), Value::str("test string2")}));
    EXPECT_TRUE(r[2].find("exception_trace")->as_bool());
    EXPECT_EQ(error_class(r[3]), "DoesNotExist");
    // An unknown kind injects nothing, and the request simply succeeds.
    EXPECT_FALSE(is_error(r[4]));

    EXPECT_EQ(error_class(r[5]), "Error");
    // The arguments keep their positions. The custom one and the boolean cannot travel as
    // themselves and become nil, while the text and the number arrive unchanged, so the list is
    // still four long.
    EXPECT_EQ(*r[5].find("exception_args"), Value::array({Value(), Value::str("text"), Value(5), Value()}));
}

TEST_F(RepositoryServerTest, FailuresAreLoggedForTheClientExceptTheExpectedOnes) {
    ServeLogging logging;
    // The first option restricts paths, so the open of "/elsewhere" is refused. That is an
    // expected failure and is told in the reply only, while the injected integrity error must also
    // be logged.
    ServerWithStandIns s(ServerOptions{{{"/allowed"}}, std::nullopt, std::nullopt, std::nullopt});
    std::string in = request(1, "open", args({{"path", Value::str("/elsewhere")}}));
    in += request(2, "inject_exception", args({{"kind", Value::str("IntegrityError")}}));
    std::vector<Value> all = converse(s.server, in);
    std::vector<std::string> logged;
    // The failure texts are pushed under an empty logger name. Ordinary records carry the name of
    // their logger and are passed over here.
    for (const Value& m : all)
        if (const Value* l = m.find("l"); l && l->find("name")->as_str().empty())
            logged.push_back(l->find("args")->as_array().at(0).as_str());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("IntegrityError: Data integrity error: test string"), std::string::npos);
}

TEST_F(RepositoryServerTest, RecordsOfCloseReachTheClientBeforeItsReply) {
    ServeLogging logging;
    ServerWithStandIns s;
    std::string in = request(1, "open", args({{"path", Value::str("/r")}})) + request(2, "close");
    std::vector<Value> all = converse(s.server, in);
    // Positions in the stream are compared because a client may stop reading once it has the reply
    // to close. A record sent after that reply would be lost to it. The value -1 stands for not
    // found.
    ptrdiff_t record = -1, close_reply = -1;
    for (size_t i = 0; i < all.size(); ++i) {
        if (const Value* l = all[i].find("l"); l && l->find("msg")->as_str() == "left the repository %s") {
            record = static_cast<ptrdiff_t>(i);
            EXPECT_EQ(l->find("args")->as_array().at(0).as_str(), "cleanly");
            EXPECT_EQ(l->find("name")->as_str(), "vesk.repository");
            EXPECT_EQ(l->find("level")->as_int(), 20);
        }
        if (const Value* id = all[i].find("i"); id && id->as_uint() == 2) close_reply = static_cast<ptrdiff_t>(i);
    }
    ASSERT_GE(record, 0);
    ASSERT_GE(close_reply, 0);
    EXPECT_LT(record, close_reply);
}

// ---------------------------------------------------------------- keeping a long request alive

// A request that runs until the test lets it go, over a socket pair: what the
// server writes meanwhile, and the request's reply. The request ("get")
// logs a record as it starts.
class LongRequest {
public:
    explicit LongRequest(ServerWithStandIns& s) : s_(s) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0) throw std::runtime_error("socketpair");
        s_.server.set_openers(
            [this](const OpenRequest&) -> std::unique_ptr<ServedRepository> {
                return std::make_unique<Held>(*this);
            },
            stand_in(s_.legacy));
        thread_ = std::thread([this] { s_.server.serve_connection(sv_[1], sv_[1]); });
    }
    // Lets the request go first, as the join would otherwise wait until the held call times out.
    // Then the server gets its end of input, the thread ends, and only after that are the
    // descriptors closed.
    ~LongRequest() {
        release();
        ::shutdown(sv_[0], SHUT_WR);
        thread_.join();
        ::close(sv_[0]);
        ::close(sv_[1]);
    }
    void send(const std::string& bytes) {
        if (::write(sv_[0], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write");
    }
    // The next message the server wrote (null at the end).
    Value next() {
        for (;;) {
            if (auto v = u_.next()) return std::move(*v);
            char buf[65536];
            ssize_t n = ::read(sv_[0], buf, sizeof buf);
            if (n <= 0) return Value();
            u_.feed(std::string_view(buf, static_cast<size_t>(n)));
        }
    }
    // The next reply, the pushes before it skipped.
    Value reply() {
        // A nil message has no "l", so the loop also ends when the connection does.
        Value m = next();
        while (m.find("l")) m = next();
        return m;
    }
    // Sets the flag under the mutex, so that a wait about to begin cannot miss it. The flag stays
    // set, which makes a second call from the destructor harmless and lets later requests through
    // at once.
    void release() {
        std::lock_guard g(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // How long the held request ran.
    double ran() const { return ran_; }

private:
    // "get" runs until released (or 30 s, so a broken test cannot hang).
    class Held : public ServedRepository {
    public:
        explicit Held(LongRequest& r) : r_(r) {}
        std::string enter() override { return ID; }
        void leave(bool) override {}
        void call(const MethodSpec&, const CallArgs&, Packer& out) override {
            const double start = real_clock().monotonic();
            // Logged before the wait, so the record exists while the request is still running.
            create_logger("vesk.repository").info("half way through %s", "the work");
            std::unique_lock lk(r_.mu_);
            // The condition is checked before and after each wake-up, so neither a release that
            // came first nor a spurious wake-up does harm.
            r_.cv_.wait_for(lk, std::chrono::seconds(30), [&] { return r_.released_; });
            r_.ran_ = real_clock().monotonic() - start;
            out.pack_bin("late");
        }

    private:
        LongRequest& r_;
    };

    ServerWithStandIns& s_;
    int sv_[2] = {-1, -1};
    std::thread thread_;
    // Started up before the constructor's body creates the thread, as are the mutex, the condition
    // variable and the flag, although they are declared after thread_.
    msgpack::Unpacker u_ = msgpack::get_limited_unpacker("client");
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    double ran_ = 0;
};

// Without a value the key is left out altogether, which is different from sending nil for it. The
// request always has id 1, so the requests that follow start at 2.
std::string negotiate_asking(std::optional<Value> keepalive) {
    Value data = Value::dict({{"client_version", Value::array({Value(2), Value(0)})}});
    if (keepalive) data = Value::dict({{"client_version", Value::array({Value(2), Value(0)})}, {"keepalive", *keepalive}});
    return request(1, "negotiate", args({{"client_data", data}}));
}

TEST_F(RepositoryServerTest, ALongRequestIsKeptAliveAtTheIntervalTheClientAsked) {
    struct Case {
        std::string what;
        Value asked;
        double interval;
    };
    const std::vector<Case> cases = {
        {"a fifth of a second", Value(0.2), 0.2},
        {"an integer", Value(1), 1},
        {"too often: the least the server does", Value(0.0001), RepositoryServer::KEEPALIVE_MIN},
    };
    // Each case has a server and a connection of its own, because the interval belongs to what was
    // negotiated on them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerWithStandIns s;
        LongRequest held(s);
        held.send(negotiate_asking(c.asked));
        // Waiting for the reply makes sure the server has taken in the interval before it is read
        // from this thread.
        ASSERT_EQ(held.reply().find("i")->as_uint(), 1u);
        EXPECT_DOUBLE_EQ(s.server.keepalive_interval(), c.interval);
        held.send(request(2, "open", args({{"path", Value::str("/r")}})));
        ASSERT_EQ(held.reply().find("i")->as_uint(), 2u);
        // The clock starts before the request is sent, so the time measured can only be longer
        // than the server's own.
        const double start = real_clock().monotonic();
        held.send(request(3, "get", args({{"id", Value::bin(ID)}})));
        // Two signs of life while the request runs, then its reply.
        for (int i = 0; i < 2; ++i) {
            Value m = held.next();
            // Serve-mode logging is not set up here, so the record of the held call is not pushed
            // and the next message must be the sign of life itself. It looks like a log push at
            // level 10 that names the running method.
            const Value* l = m.find("l");
            ASSERT_NE(l, nullptr) << "a reply before the request was let go";
            EXPECT_EQ(l->find("name")->as_str(), "vesk.repository_server");
            EXPECT_EQ(l->find("level")->as_int(), 10);
            EXPECT_EQ(l->find("msg")->as_str(), "%s is still running after %d seconds");
            EXPECT_EQ(l->find("args")->as_array().at(0).as_str(), "get");
        }
        // Never sooner than the interval apart.
        EXPECT_GE(real_clock().monotonic() - start, 2 * c.interval * 0.99);
        held.release();
        EXPECT_EQ(held.reply().find("r")->as_bin(), "late");
    }
}

TEST_F(RepositoryServerTest, AClientThatAskedNothingGetsTheDefaultInterval) {
    // Nothing asked, a string, a negative number and zero all lead to the default. A value that
    // makes no sense is ignored and does not fail the negotiation.
    for (const std::optional<Value>& asked : {std::optional<Value>(), std::optional<Value>(Value::str("soon")),
                                              std::optional<Value>(Value(-1)), std::optional<Value>(Value(0))}) {
        ServerWithStandIns s;
        LongRequest held(s);
        held.send(negotiate_asking(asked));
        ASSERT_EQ(held.reply().find("i")->as_uint(), 1u);
        EXPECT_DOUBLE_EQ(s.server.keepalive_interval(), RepositoryServer::KEEPALIVE_DEFAULT);
    }
}

// What the work logged is pushed while it runs, ahead of any bare sign of
// life.
TEST_F(RepositoryServerTest, WhatALongRequestLogsReachesTheClientWhileItRuns) {
    // Needed here so that the record of the held call goes to the push queue.
    ServeLogging logging;
    ServerWithStandIns s;
    LongRequest held(s);
    held.send(negotiate_asking(Value(0.1)));
    ASSERT_EQ(held.reply().find("i")->as_uint(), 1u);
    held.send(request(2, "open", args({{"path", Value::str("/r")}})));
    ASSERT_EQ(held.reply().find("i")->as_uint(), 2u);
    held.send(request(3, "get", args({{"id", Value::bin(ID)}})));
    // Signs of life may be mixed in, so messages are passed over until the record appears. The
    // request has not been let go yet, so a reply, or the end of the connection, fails the test.
    for (;;) {
        Value m = held.next();
        ASSERT_TRUE(m.find("l")) << "a reply before the request was let go";
        if (m.find("l")->find("msg")->as_str() == "half way through %s") break;
    }
    held.release();
    EXPECT_EQ(held.reply().find("r")->as_bin(), "late");
}

// ---------------------------------------------------------------- allow-lists and open

TEST_F(RepositoryServerTest, AllowListsFollowTheKindOfTheLastOpen) {
    // The numbers pin the lists: whoever adds or removes a method has to change them here. Each
    // name must also have a method description, without which its arguments could not be checked.
    EXPECT_EQ(RepositoryServer::rpc_methods_current().size(), 23u);
    EXPECT_EQ(RepositoryServer::rpc_methods_legacy().size(), 18u);
    for (auto list : {&RepositoryServer::rpc_methods_current, &RepositoryServer::rpc_methods_legacy})
        for (std::string_view m : list()) EXPECT_NE(find_method(m), nullptr) << m;

    ServerWithStandIns s;
    // The flag v1_or_v2 selects the older format and with it the older list of methods. The second
    // open, without the flag, switches back.
    std::string in = request(1, "open", args({{"path", Value::str("/old")}, {"v1_or_v2", Value(true)}}));
    in += request(2, "store_list", args({{"name", Value::str("archives")}}));
    in += request(3, "commit");
    in += request(4, "rollback");
    // The sweep of temporaries is the current format's: the older one writes none.
    in += request(5, "remove_stale_temporaries");
    in += request(6, "close");
    // close keeps the list in force; nothing is open to serve it.
    in += request(7, "commit");
    in += request(8, "open", args({{"path", Value::str("/new")}}));
    in += request(9, "commit");
    in += request(10, "store_list", args({{"name", Value::str("archives")}}));
    in += request(11, "remove_stale_temporaries");
    std::vector<Value> r = replies(converse(s.server, in));
    ASSERT_EQ(r.size(), 11u);
    std::vector<std::string> classes;
    for (const Value& v : r) classes.push_back(error_class(v));
    // Traced by request: store_list (2) and the sweep (5) are not on the older list. The commit
    // after close (7) is on it but finds nothing open, hence the plain Error. After the second
    // open, commit (9) is off the list and the last two are on it.
    EXPECT_EQ(classes, (std::vector<std::string>{"(success)", "InvalidRPCMethod", "(success)", "(success)",
                                                 "InvalidRPCMethod", "(success)", "Error", "(success)",
                                                 "InvalidRPCMethod", "(success)", "(success)"}));
    // The first repository was left by a close. The second was still open when the input ended,
    // which counts as a failure.
    EXPECT_EQ(s.legacy.calls, (std::vector<std::string>{"enter", "commit", "rollback", "leave ok"}));
    EXPECT_EQ(s.current.calls,
              (std::vector<std::string>{"enter", "store_list", "remove_stale_temporaries", "leave failed"}));
}

TEST_F(RepositoryServerTest, AFailedLegacyOpenStillSwitchesTheList) {
    // Uses the real openers, and no repository exists at the path. The list follows what the
    // request asked for and not whether the open worked, so a later get is let through to fail for
    // want of a repository, while store_load is not on the list at all.
    RepositoryServer server(ServerOptions{});
    std::string in = request(1, "open", args({{"path", Value::str("/old")}, {"v1_or_v2", Value(true)}}));
    in += request(2, "get", args({{"id", Value::bin(ID)}}));
    in += request(3, "store_load", args({{"name", Value::str("config/id")}}));
    std::vector<Value> r = replies(converse(server, in));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(error_class(r[0]), "DoesNotExist");
    EXPECT_EQ(r[0].find("exception_short")->as_array().at(0).as_str(), "Repository /old does not exist.");
    EXPECT_EQ(error_class(r[1]), "Error");  // allowed, but nothing is open
    EXPECT_EQ(error_class(r[2]), "InvalidRPCMethod");
}

TEST_F(RepositoryServerTest, RepositoryPathsAreResolvedAndRestricted) {
    TempDir root("serve-paths");
    // The scratch directory may itself lie behind a symbolic link, so its resolved form is used;
    // the expected paths below would not match otherwise.
    const std::string r = fs::canonical(root.path()).string();
    fs::create_directories(r + "/data/x");
    // Begins with the same letters as "/data" but does not lie in it, so a comparison of plain
    // string prefixes would wrongly admit it.
    fs::create_directories(r + "/database");
    fs::create_directories(r + "/etc");
    fs::create_directories(r + "/data/repo");
    // One link inside the allowed directory leads out of it and the other stays within. Only the
    // place a link leads to may count.
    fs::create_directory_symlink(r + "/etc", r + "/data/outward");
    fs::create_directory_symlink(r + "/data/x", r + "/data/inward");

    using Paths = std::optional<std::vector<std::string>>;
    // The first list admits a directory and what lies below it, the second only the exact path of
    // a repository, neither what is below nor above. When both are given, both have to admit the
    // path, as the last two rows show.
    struct Case {
        Paths to_paths, to_repos;
        std::string path;
        std::string resolved;  // what the repository gets, or the refusal names
        bool admitted;
    } cases[] = {
        {Paths{{r + "/data"}}, {}, r + "/data", r + "/data", true},
        {Paths{{r + "/data/"}}, {}, r + "/data/x/repo", r + "/data/x/repo", true},
        {Paths{{r + "/data"}}, {}, r + "/database", r + "/database", false},
        {Paths{{r + "/data"}}, {}, r + "/data/../etc", r + "/etc", false},
        {Paths{{r + "/data"}}, {}, r + "/data/outward/repo", r + "/etc/repo", false},
        {Paths{{r + "/data"}}, {}, r + "/data/inward/repo", r + "/data/x/repo", true},
        {Paths{{r + "/etc", r + "/data"}}, {}, r + "/data/./x/", r + "/data/x", true},
        {{}, Paths{{r + "/data/repo"}}, r + "/data/repo/", r + "/data/repo", true},
        {{}, Paths{{r + "/data/repo"}}, r + "/data/repo/sub", r + "/data/repo/sub", false},
        {{}, Paths{{r + "/data/repo"}}, r + "/data", r + "/data", false},
        {Paths{{r + "/data"}}, Paths{{r + "/data/repo"}}, r + "/data/repo", r + "/data/repo", true},
        {Paths{{r + "/etc"}}, Paths{{r + "/data/repo"}}, r + "/data/repo", r + "/data/repo", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The path is judged after ".", "..", trailing slashes and links are resolved:
        // "/data/../etc" is judged as "/etc". The last part need not exist, as with
        // "/data/outward/repo".
        ServerWithStandIns s(ServerOptions{c.to_paths, c.to_repos, std::nullopt, std::nullopt});
        std::vector<Value> rep = replies(converse(s.server, request(1, "open", args({{"path", Value::str(c.path)}}))));
        ASSERT_EQ(rep.size(), 1u);
        if (c.admitted) {
            EXPECT_FALSE(is_error(rep[0])) << error_class(rep[0]);
            ASSERT_EQ(s.current.opened.size(), 1u);
            // The repository is opened by the resolved path, the very one that was judged, and not
            // by the client's spelling.
            EXPECT_EQ(s.current.opened[0].path, c.resolved);
        } else {
            EXPECT_EQ(error_class(rep[0]), "PathNotAllowed");
            EXPECT_EQ(rep[0].find("exception_args")->as_array().at(0).as_str(), c.resolved);
            // A refused path never gets as far as the opener.
            EXPECT_TRUE(s.current.opened.empty());
        }
    }
}

TEST_F(RepositoryServerTest, RelativePathsStartAtTheWorkingDirectory) {
    std::string cwd = fs::current_path().string();
    // In the root directory the prefix has to be empty, or the expected path would begin with two
    // slashes. None of the parts exist, so "b/.." cancels out by name alone.
    EXPECT_EQ(RepositoryServer::resolve_path("a/b/../c"), (cwd == "/" ? "" : cwd) + "/a/c");
    EXPECT_EQ(RepositoryServer::resolve_path(""), cwd);
    EXPECT_EQ(RepositoryServer::resolve_path("/"), "/");
}

// ---------------------------------------------------------------- permissions of legacy repositories

TEST_F(RepositoryServerTest, LegacyRepositoriesAreReadOnlyUnderAPermissionMode) {
    // The option wins over the environment: "no-delete" stays read-only although the environment
    // says "all", and the reverse pair is writable. Each mode other than "all" makes an older
    // repository read-only, write-only included.
    struct Setting {
        std::optional<std::string> option, env;
        bool read_only;
    } settings[] = {
        {std::string("read-only"), std::nullopt, true},
        {std::string("no-delete"), std::string("all"), true},
        {std::nullopt, std::string("write-only"), true},
        {std::string("all"), std::string("read-only"), false},
        {std::nullopt, std::nullopt, false},
    };
    // Whether check counts as a change depends on its argument: with repair it is refused, without
    // repair it is allowed.
    struct Op {
        std::string method;
        Map a;
        bool changes;
    } ops[] = {
        {"put", args({{"id", Value::bin(ID)}, {"data", Value::bin("d")}}), true},
        {"delete", args({{"id", Value::bin(ID)}}), true},
        {"commit", {}, true},
        {"destroy", {}, true},
        {"save_key", args({{"keydata", Value::bin("k")}}), true},
        {"check", args({{"repair", Value(true)}}), true},
        {"check", args({{"repair", Value(false)}}), false},
        {"get", args({{"id", Value::bin(ID)}}), false},
        {"rollback", {}, false},
        {"load_key", {}, false},
    };
    for (const Setting& st : settings) {
        SCOPED_TRACE(st.option.value_or("(no option)") + " / " + st.env.value_or("(unset)"));
        testsupport::ScopedEnv env("VESK_REPO_PERMISSIONS", st.env);
        ServerWithStandIns s(ServerOptions{std::nullopt, std::nullopt, std::nullopt, st.option});
        // The first open would create a repository and is refused under a mode. The second does
        // not create and must always succeed, so that the operations after it have something open.
        std::string in = request(1, "open", args({{"path", Value::str("/old")}, {"v1_or_v2", Value(true)}, {"create", Value(true)}}));
        in += request(2, "open", args({{"path", Value::str("/old")}, {"v1_or_v2", Value(true)}}));
        uint64_t id = 3;
        // The ids go on from 3 because the two opens took 1 and 2, so the reply to operation i is
        // at index 2 + i.
        for (const Op& op : ops) in += request(id++, op.method, op.a);
        std::vector<Value> r = replies(converse(s.server, in));
        ASSERT_EQ(r.size(), 2 + std::size(ops));
        EXPECT_EQ(error_class(r[0]), st.read_only ? "PermissionDenied" : "(success)");
        EXPECT_FALSE(is_error(r[1]));
        for (size_t i = 0; i < std::size(ops); ++i)
            EXPECT_EQ(error_class(r[2 + i]), st.read_only && ops[i].changes ? "PermissionDenied" : "(success)")
                << ops[i].method;
        // The legacy class is never handed a permission mode.
        for (const OpenRequest& o : s.legacy.opened) EXPECT_FALSE(o.permissions.has_value());
    }
}

// ---------------------------------------------------------------- protocol violations and departures

TEST_F(RepositoryServerTest, WhatIsNoRequestEndsTheConversationAndLeavesTheRepository) {
    const std::string open = request(1, "open", args({{"path", Value::str("/r")}}));
    // Packed by hand, because the helper for requests always adds the arguments: a map of two
    // entries, the id and the method.
    Packer p;
    p.pack_map_header(2).pack_str("i").pack_uint(2).pack_str("m").pack_str("get");
    const std::string no_args = p.take();
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"an integer", std::string("\x05", 1)},
        {"an array", msgpack::packb(Value::array({Value(1)}))},
        {"a map without a", no_args},
        {"malformed bytes", std::string("\xc1", 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerWithStandIns s;
        std::string in = open + c.bytes + request(3, "close");
        EXPECT_THROW(converse(s.server, in), remote::UnexpectedRPCDataFormatFromClient);
        // The repository is left as failed and not closed by the request behind the bad bytes.
        EXPECT_EQ(s.current.calls, (std::vector<std::string>{"enter", "leave failed"}));
        // Holds even though serving ended with an exception.
        EXPECT_FALSE(s.server.has_repository());
    }
}

// ---------------------------------------------------------------- what a client's message may cost

// A server in a child process reads `message` from a client that then
// hangs up, or (without `hang_up`) sends nothing more but keeps the
// connection open: the child's exit status, how far its peak resident set
// grew over what it started with, and how long it took to end.
struct ServedCost {
    // Stays at -1 until the child has ended.
    int status = -1;
    double growth = 0;  // bytes
    double seconds = 0;
};

ServedCost serve_in_child(const std::string& message, bool hang_up) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    auto start = std::chrono::steady_clock::now();
    // The child closes its copy of the client's end. While it held one, the client's hanging up
    // would never appear to it as the end of input.
    testsupport::Child child([&](int up, int) {
        ::close(sv[1]);
        // Measured by the child itself before the server is built. The parent waits for this line
        // before it sends anything, so the memory the message costs cannot slip into the starting
        // value.
        testsupport::send_line(up, std::to_string(testsupport::current_rss_kib()));
        RepositoryServer server(ServerOptions{});
        try {
            server.serve_connection(sv[0], sv[0]);
        } catch (const ErrorBase& e) {
            // A refusal becomes the child's exit status, the way a server process would report it.
            return e.exit_code();
        }
        return 0;
    });
    ::close(sv[0]);
    const long base = std::stol(child.wait_line());
    // Sends from a thread of its own: the message is far larger than the socket's buffer, so a
    // send can block while the parent has to wait for the child.
    std::thread writer([&] {
        for (size_t off = 0; off < message.size();) {
            // The server may leave in the middle of the message. The flag turns the signal this
            // would raise, which would end the test process, into an error return. A send may also
            // take only part of the bytes, hence the offset.
            ssize_t n = ::send(sv[1], message.data() + off, message.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server is gone
            off += static_cast<size_t>(n);
        }
        // Without this the connection stays open and silent, and the child ends only if the server
        // refuses the message without waiting for the rest.
        if (hang_up) ::shutdown(sv[1], SHUT_WR);
    });
    testsupport::Child::End end = child.join_measured();
    ServedCost cost;
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::shutdown(sv[1], SHUT_RDWR);
    // The child has ended by now, and the shutdown before this wakes a send that is still blocked,
    // so the join cannot hang. The descriptor is closed only after the thread is done with it.
    writer.join();
    ::close(sv[1]);
    cost.status = end.status;
    // Both figures are in KiB and the result is in bytes. It is the peak less the starting value,
    // not what is still in use at the end.
    cost.growth = static_cast<double>(end.max_rss_kib - base) * 1024;
    return cost;
}

// Highest byte first, as MessagePack writes its lengths: 258 becomes 00 00 01 02.
std::string be32(uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST_F(RepositoryServerTest, AClientsMessageCostsAFewTimesItsSizeAndAMalformedOneIsRefusedAtOnce) {
    const size_t big = 50'000'000;
    // Used below to declare data that misses the limit by one: the head, 5 bytes of marker and
    // length, and limit - head - 4 bytes of data add up to limit + 1. The server can tell from the
    // length alone that the message will never fit.
    const uint32_t limit = static_cast<uint32_t>(msgpack::limited_buffer_size());
    // An array with a four-byte length and as many one-byte nils as it declares. The 64 bytes held
    // back leave room for the request head put before it.
    const std::string nils = "\xdd" + be32(big - 64) + std::string(big - 64, '\xc0');
    // A put up to its data's header, for messages that declare more data.
    Packer head;
    // The head announces two arguments. The id is complete, and each case then adds its own header
    // for the data.
    remote::pack_request_head(head, 1, "put", 2);
    head.pack_str("id").pack_bin(ID).pack_str("data");
    // Well-formed requests that hide the nils where nobody reads them.
    Packer negotiate;
    remote::pack_request_head(negotiate, 1, "negotiate", 1);
    // The nils are appended as the value of a key within the client data, which completes the
    // message. It is valid and has to be accepted, only not built up in memory.
    negotiate.pack_str("client_data").pack_map_header(1).pack_str("future");
    Packer close;
    remote::pack_request_head(close, 1, "close", 1);
    close.pack_str("not_declared");
    // Status 85 is a refusal, and those clients stay connected, so the server must decide by
    // itself and not at the end of input. The last two messages are valid: the server goes on
    // serving after them, so the client has to hang up, and the status is 0. The nil map has (big
    // - 5) / 2 pairs, that is 24999997, which take two bytes each.
    struct Case {
        const char* what;
        std::string message;
        bool hang_up;
        int status;
    } cases[] = {
        {"an array of nils", "\xdd" + be32(big - 5) + std::string(big - 5, '\xc0'), false, 85},
        {"a map of nil pairs", "\xdf" + be32((big - 5) / 2) + std::string((big - 5) / 2 * 2, '\xc0'), false, 85},
        {"arrays nested deeper than allowed", "\x81\xa1" "a" + std::string(big - 3, '\x91'), false, 85},
        {"a request declaring 4 GiB of data, then nothing", head.buffer() + "\xc6\xff\xff\xff\xff", false, 85},
        {"a request declaring data that cannot fit the limit, then nothing",
         head.buffer() + "\xc6" + be32(limit - static_cast<uint32_t>(head.size()) - 4), false, 85},
        {"a negotiate with nils in its client data", negotiate.buffer() + nils, true, 0},
        {"a close with nils as an argument it does not declare", close.buffer() + nils, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServedCost cost = serve_in_child(c.message, c.hang_up);
        // Printed also when the checks pass, so the actual cost can be followed over time.
        std::printf("[ cost     ] %s (%zu bytes): peak resident set +%.1f MB, %.2f s, exit %d\n", c.what,
                    c.message.size(), cost.growth / 1e6, cost.seconds, cost.status);
        EXPECT_EQ(cost.status, c.status);
        // Four times the message, and the read buffer with the allocator's slack.
        if (testsupport::peak_memory_is_meaningful()) {
            // A nil is one byte on the wire, so building a value of more than four bytes for each
            // would already break the bound. For the two short messages the buffer term is what
            // counts: a declared length must not lead to an allocation of that size.
            EXPECT_LT(cost.growth, 4.0 * static_cast<double>(c.message.size()) + 3.0 * BUFSIZE);
        }
        // Generous: the bytes are scanned once, no value is built of them.
        EXPECT_LT(cost.seconds, 30.0);
    }
}

TEST_F(RepositoryServerTest, AClientThatLeavesWithoutCloseLeavesNoLock) {
    TempDir dir("serve-lock");
    const std::string path = dir / "repo";
    RepositoryServer server(ServerOptions{});
    // The input ends after the put, so the server sees the client go while the exclusive lock is
    // held.
    std::string in = request(1, "open", args({{"path", Value::str(path)}, {"create", Value(true)}, {"exclusive", Value(true)}}));
    in += request(2, "put", args({{"id", Value::bin(ID)}, {"data", Value::bin(std::string(40, 'd'))}}));
    std::vector<Value> r = replies(converse(server, in));
    ASSERT_EQ(r.size(), 2u);
    ASSERT_FALSE(is_error(r[0])) << r[0].find("exception_short")->as_array().at(0).as_str();
    ASSERT_FALSE(is_error(r[1])) << r[1].find("exception_short")->as_array().at(0).as_str();
    // The end of input alone made the server give up the repository.
    EXPECT_FALSE(server.has_repository());
    // Another exclusive holder gets the lock at once.
    Repository again(path, {.exclusive = true, .lock_wait = 0.0});
    RepositoryGuard guard(again);
    // With a lock wait of zero, a lock left behind would have failed the entry at once. The object
    // that was answered as stored is there although nobody sent a close.
    EXPECT_TRUE(again.get(to_chunk_id(ID)).has_value());
}

TEST_F(RepositoryServerTest, ARealRepositoryRoundTrip) {
    TempDir dir("serve-round");
    const std::string path = dir / "repo";
    const std::string id2(32, '\x02');
    RepositoryServer server(ServerOptions{});
    uint64_t n = 0;
    // The ids come from ++n, so n ends as the number of requests and can be compared with the
    // number of replies.
    std::string in = request(++n, "get", args({{"id", Value::bin(ID)}}));  // nothing open yet
    in += request(++n, "open", args({{"path", Value::str(path)}, {"create", Value(true)}}));
    in += request(++n, "put", args({{"id", Value::bin(ID)}, {"data", Value::bin(std::string(100, 'a'))}}));
    in += request(++n, "put", args({{"id", Value::bin(id2)}, {"data", Value::bin(std::string(50, 'b'))}}));
    in += request(++n, "get", args({{"id", Value::bin(ID)}}));
    in += request(++n, "get", args({{"id", Value::bin(std::string(32, '\x09'))}, {"raise_missing", Value(false)}}));
    in += request(++n, "get", args({{"id", Value::bin(std::string(32, '\x09'))}}));
    in += request(++n, "list", args({{"limit", Value(1)}}));
    in += request(++n, "list", args({{"marker", Value::bin(ID)}}));
    in += request(++n, "info");
    in += request(++n, "delete", args({{"id", Value::bin(id2)}}));
    in += request(++n, "store_store", args({{"name", Value::str("archives/a1")}, {"value", Value::bin("v1")}}));
    in += request(++n, "store_list", args({{"name", Value::str("archives")}}));
    in += request(++n, "store_load", args({{"name", Value::str("archives/a1")}}));
    in += request(++n, "store_move", args({{"name", Value::str("archives/a1")}, {"delete", Value(true)}}));
    in += request(++n, "store_list", args({{"name", Value::str("archives")}, {"deleted", Value(true)}}));
    in += request(++n, "store_move", args({{"name", Value::str("archives/a1")}}));
    in += request(++n, remote::LENGTH_METHOD);
    in += request(++n, "put_manifest", args({{"data", Value::bin("manifest")}}));
    in += request(++n, "get_manifest");
    in += request(++n, "check");
    in += request(++n, "close");
    in += request(++n, "get", args({{"id", Value::bin(ID)}}));  // closed
    std::vector<Value> r = replies(converse(server, in));
    ASSERT_EQ(r.size(), n);
    // Takes the id of a request, which counts from 1, while r counts from 0. It also checks for
    // success, so the bare calls further down stand for requests of which nothing more is
    // expected.
    auto res = [&](size_t i) -> const Value& {
        EXPECT_FALSE(is_error(r[i - 1])) << i << ": " << error_class(r[i - 1]);
        return *r[i - 1].find("r");
    };
    // Before any open no method list offers get, so the name itself is refused. The same request
    // after the close, at the end, is a plain Error, because the list stays in force and only the
    // repository is gone.
    EXPECT_EQ(error_class(r[0]), "InvalidRPCMethod");
    EXPECT_EQ(res(2).as_bin().size(), 32u);
    EXPECT_EQ(res(5).as_bin(), std::string(100, 'a'));
    EXPECT_TRUE(res(6).is_nil());
    EXPECT_EQ(error_class(r[6]), "ObjectNotFound");
    // A limit of 1 gives the lowest id, and each entry is a pair of id and size, here the 100
    // bytes put for ID. The next list starts after its marker, so only id2 is left.
    ASSERT_EQ(res(8).as_array().size(), 1u);
    EXPECT_EQ(res(8).as_array()[0].as_array()[0].as_bin(), ID);
    EXPECT_EQ(res(8).as_array()[0].as_array()[1].as_int(), 100);
    ASSERT_EQ(res(9).as_array().size(), 1u);
    EXPECT_EQ(res(9).as_array()[0].as_array()[0].as_bin(), id2);
    EXPECT_EQ(res(10).find("version")->as_int(), Repository::VERSION);
    EXPECT_EQ(res(10).find("id")->as_bin(), res(2).as_bin());
    res(11);
    res(12);
    const msgpack::Array& listed = res(13).as_array();
    ASSERT_EQ(listed.size(), 1u);
    // The third value is the size, two bytes for "v1".
    EXPECT_EQ(listed[0], Value::array({Value::str("a1"), Value(true), Value(2), Value(false)}));
    EXPECT_EQ(res(14).as_bin(), "v1");
    res(15);
    // After the move with delete, the entry is still found when deleted ones are asked for.
    EXPECT_EQ(res(16).as_array().size(), 1u);
    EXPECT_EQ(error_class(r[16]), "Error");  // store_move without a move
    EXPECT_EQ(error_class(r[17]), "Error");  // the object count is the older format's
    res(19);
    EXPECT_EQ(res(20).as_bin(), "manifest");
    EXPECT_TRUE(res(21).is_bool());  // the objects put are no valid repository objects
    res(22);
    EXPECT_EQ(error_class(r[22]), "Error");
}

// A new repository at `path`, served by `server` on back end B (a wrapper
// of the file back end, which `backend` then points to).
template <class B>
void serve_new_repository_on(RepositoryServer& server, const std::string& path, B*& backend) {
    {
        // Created and left again before the server opens it, so that no lock of the creation is in
        // the way.
        Repository made(path, {.create = true});
        RepositoryGuard guard(made);
    }
    // The opener writes to the caller's own pointer, which stays null until an open request has
    // been handled. It then points into the repository, which owns the back end, so it may be used
    // only while that is open.
    server.set_openers(
        [&backend](const OpenRequest& r) {
            auto repo = std::make_unique<Repository>(r.path, OpenOptions{});
            auto wrapped = std::make_unique<B>(std::make_unique<store::PosixFS>(r.path));
            backend = wrapped.get();
            // Swapped before the repository is handed to the server, so that everything from its
            // enter() on goes through the wrapper.
            repo->replace_backend(std::move(wrapped));
            return serve_repository(std::move(repo));
        },
        open_legacy_repository);
}

// One conversation with a server on a thread of its own over a socket pair,
// message by message; a message that does not come within 10 s ends the
// wait with nil, so a lost reply fails the test instead of hanging it.
class Conversation {
public:
    explicit Conversation(RepositoryServer& server) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0) throw std::runtime_error("socketpair");
        // A read that waits longer than this returns an error, which next() turns into nil just
        // like the end of the connection.
        const timeval limit{10, 0};
        ::setsockopt(sv_[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        thread_ = std::thread([this, &server] { server.serve_connection(sv_[1], sv_[1]); });
    }
    // `before_end` runs first (letting go of what the server waits for).
    ~Conversation() {
        // Runs before the join, because a server that still waits for something held by the test
        // would never finish its thread.
        if (before_end) before_end();
        ::shutdown(sv_[0], SHUT_WR);
        thread_.join();
        ::close(sv_[0]);
        ::close(sv_[1]);
    }
    // The thread and the two descriptors belong to exactly one object; a copy would close them
    // twice.
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    void send(const std::string& bytes) {
        // A failed assertion leaves only this method. The test goes on and then fails for want of
        // a reply.
        ASSERT_EQ(::write(sv_[0], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // The next message, log pushes included.
    Value next() {
        for (;;) {
            if (auto v = u_.next()) return std::move(*v);
            char buf[65536];
            ssize_t n = ::read(sv_[0], buf, sizeof buf);
            if (n <= 0) return Value();
            u_.feed(std::string_view(buf, static_cast<size_t>(n)));
        }
    }
    // The next reply, log pushes skipped.
    Value next_reply() {
        for (;;) {
            Value v = next();
            if (!v.find("l")) return v;
        }
    }
    std::function<void()> before_end;

private:
    int sv_[2];
    std::thread thread_;
    msgpack::Unpacker u_ = msgpack::get_limited_unpacker("client");
};

// A put to a repository of the current format is written in the background
// and answered once written: a client that waits for that reply before it
// sends anything else gets it, a failed write is told on its own reply and
// fails nothing after it, and a request behind puts finds their objects.
TEST_F(RepositoryServerTest, APutIsAnsweredOnceWrittenWithItsOwnOutcome) {
    // The back end pointer and the server are declared before the conversation, so they outlive
    // its thread, which uses both.
    TempDir dir("serve-put");
    const std::string path = dir / "repo";
    testsupport::FaultyBackend* backend = nullptr;
    RepositoryServer server(ServerOptions{});
    serve_new_repository_on(server, path, backend);
    Conversation c(server);
    auto put = [&](uint64_t msgid, char id, const std::string& data) {
        c.send(request(msgid, "put", args({{"id", Value::bin(std::string(32, id))}, {"data", Value::bin(data)}})));
    };

    c.send(request(1, "open", args({{"path", Value::str(path)}})));
    // Reading this reply also makes the back end pointer usable: the opener set it before the
    // server could answer.
    ASSERT_FALSE(is_error(c.next_reply()));
    // The second finds the writers waiting for work.
    for (uint64_t msgid : {2, 20}) {
        put(msgid, 'a', "first");
        Value r = c.next_reply();
        ASSERT_TRUE(r.find("i")) << "no reply to a put the client waits for";
        EXPECT_EQ(r.find("i")->as_uint(), msgid);
        EXPECT_FALSE(is_error(r)) << error_class(r);
    }

    // Set while no put is under way, so the next store is that of put 3. Put 5 is not affected.
    backend->fail("store", 1, std::make_exception_ptr(store::BackendError("the disk is on fire")));
    put(3, 'b', "second");
    c.send(request(4, "get", args({{"id", Value::bin(std::string(32, 'a'))}})));
    put(5, 'c', "third");
    c.send(request(6, "get", args({{"id", Value::bin(std::string(32, 'c'))}})));
    c.send(request(7, "close"));
    // Replies are sorted by id, because a background put need not be answered in its place among
    // the others. Five different ids from five replies also show that none was answered twice.
    std::map<uint64_t, Value> by_id;
    for (int i = 0; i < 5; ++i) {
        Value r = c.next_reply();
        ASSERT_TRUE(r.find("i")) << "reply " << i << " missing";
        // The id is read before the value is taken over, since std::move alone moves nothing.
        by_id[r.find("i")->as_uint()] = std::move(r);
    }
    ASSERT_EQ(by_id.size(), 5u);
    EXPECT_EQ(error_class(by_id[3]), "BackendError");
    EXPECT_EQ(by_id[3].find("exception_args")->as_array().at(0).as_str(), "the disk is on fire");
    // The get sent right behind the failing put is served as usual.
    EXPECT_EQ(by_id[4].find("r")->as_bin(), "first");
    EXPECT_FALSE(is_error(by_id[5])) << error_class(by_id[5]);
    // The put of this object was sent just before without waiting, so the get may only be answered
    // once that write is done.
    EXPECT_EQ(by_id[6].find("r")->as_bin(), "third");
    EXPECT_FALSE(is_error(by_id[7])) << error_class(by_id[7]);
}

// A store that holds every object's write until let go.
class HeldStores : public testsupport::FaultyBackend {
public:
    using FaultyBackend::FaultyBackend;
    void store(const std::string& name, std::string_view value) override {
        // Only objects are held. Other names, such as those needed to open the repository, pass at
        // once, so the conversation gets as far as the put.
        if (name.starts_with("data/")) {
            std::unique_lock lk(mu_);
            // Waits without a time limit, so whoever uses this has to make sure release() is
            // called, also when a test ends early.
            cv_.wait(lk, [&] { return released_; });
        }
        FaultyBackend::store(name, value);
    }
    // The flag stays set, so writes that come later are not held at all.
    void release() {
        {
            std::lock_guard g(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

// While a put is written in the background and nothing else runs, the client
// hears from the server at the keep-alive interval, as during a request.
TEST_F(RepositoryServerTest, APutWrittenInTheBackgroundIsKeptAlive) {
    TempDir dir("serve-put-alive");
    const std::string path = dir / "repo";
    HeldStores* backend = nullptr;
    RepositoryServer server(ServerOptions{});
    serve_new_repository_on(server, path, backend);
    Conversation c(server);
    // If an assertion below ends the test early, the conversation's destructor would wait for a
    // write that nobody lets go. The pointer is still null when the open never got that far.
    c.before_end = [&] {
        if (backend) backend->release();
    };
    c.send(negotiate_asking(Value(0.2)));
    c.send(request(2, "open", args({{"path", Value::str(path)}})));
    for (uint64_t msgid : {1, 2}) {
        Value r = c.next_reply();
        ASSERT_TRUE(r.find("i"));
        ASSERT_EQ(r.find("i")->as_uint(), msgid);
    }
    c.send(request(3, "put", args({{"id", Value::bin(ID)}, {"data", Value::bin("held")}})));
    // The request itself has been taken over by the writer, so these signs must come while the
    // server has nothing else to do. Other log pushes are passed over without counting.
    int signs = 0;
    while (signs < 2) {
        Value m = c.next();
        ASSERT_FALSE(m.is_nil()) << "nothing from the server while the put was held";
        ASSERT_FALSE(m.find("i")) << "a reply before the write was let go";
        const Value* l = m.find("l");
        ASSERT_NE(l, nullptr);
        if (l->find("msg")->as_str() != "%s is still running after %d seconds") continue;
        // The sign names the method of the put, although it is not the server's own thread that is
        // busy with it.
        EXPECT_EQ(l->find("args")->as_array().at(0).as_str(), "put");
        ++signs;
    }
    // Only now can the reply come, and it must still be the answer to request 3.
    backend->release();
    Value r = c.next_reply();
    ASSERT_TRUE(r.find("i"));
    EXPECT_EQ(r.find("i")->as_uint(), 3u);
    EXPECT_FALSE(is_error(r)) << error_class(r);
}

// The sweep of old temporaries runs on the served repository and keeps to
// the server's permission mode: a temporary where the mode lets no client
// delete stays (the cache namespace grants deleting in every mode but
// read-only). The count removed is the reply.
TEST_F(RepositoryServerTest, TheSweepOfOldTemporariesKeepsToThePermissionMode) {
    TempDir dir("serve-sweep");
    // One file for each of three namespaces, because the permission modes treat them differently.
    const std::vector<std::string> old_temps = {"config/manifest-abcdefgh.tmp", "data/00/00/0000-abcdefgh.tmp",
                                                "cache/chunks-abcdefgh.tmp"};
    struct Case {
        std::optional<std::string> mode;
        std::vector<bool> removed;  // of old_temps
    };
    const Case cases[] = {
        {std::nullopt, {true, true, true}},
        {std::string("all"), {true, true, true}},
        {std::string("no-delete"), {false, false, true}},
        {std::string("write-only"), {false, false, true}},
        {std::string("read-only"), {false, false, false}},
    };
    // Removes the variable from the environment, so that only the server's option sets the mode
    // and the first case really has none.
    testsupport::ScopedEnv no_env("VESK_REPO_PERMISSIONS", std::nullopt);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.value_or("(no mode)"));
        const std::string path = dir / ("repo" + std::to_string(++n));
        {
            Repository made(path, {.create = true});
            RepositoryGuard guard(made);
        }
        for (const std::string& t : old_temps) {
            // Written directly into the directory, past the repository and any mode, and then set
            // two hours back (7200 s).
            testsupport::write_file(path + "/" + t, "left by a writer that was killed");
            testsupport::make_older(path + "/" + t, 7200);
        }
        // Just written, so it might belong to a writer at work. It has to survive in every mode,
        // which shows that age decides as well as permission.
        testsupport::write_file(path + "/config/manifest-qwertyui.tmp", "a writer that is still running");
        RepositoryServer server(ServerOptions{std::nullopt, std::nullopt, std::nullopt, c.mode});
        std::string in = request(1, "open", args({{"path", Value::str(path)}}));
        in += request(2, "remove_stale_temporaries");
        in += request(3, "close");
        std::vector<Value> r = replies(converse(server, in));
        ASSERT_EQ(r.size(), 3u);
        ASSERT_FALSE(is_error(r[1])) << r[1].find("exception_short")->as_array().at(0).as_str();
        // Under "no-delete" only the temporary in the cache namespace goes, so the answer is 1.
        // What the mode forbids is skipped and not reported as an error.
        EXPECT_EQ(r[1].find("r")->as_uint(), static_cast<uint64_t>(std::count(c.removed.begin(), c.removed.end(), true)));
        for (size_t i = 0; i < old_temps.size(); ++i)
            EXPECT_EQ(fs::exists(path + "/" + old_temps[i]), !c.removed[i]) << old_temps[i];
        EXPECT_TRUE(fs::exists(path + "/config/manifest-qwertyui.tmp"));
        EXPECT_FALSE(is_error(r[2]));
    }
}

// ---------------------------------------------------------------- the older format, served

TEST_F(RepositoryServerTest, ALegacyRepositoryRoundTrip) {
    TempDir dir("serve-legacy");
    const std::string path = dir / "old";
    const std::string id2(32, '\x02'), missing(32, '\x09');
    RepositoryServer server(ServerOptions{});
    uint64_t n = 0;
    // Takes the next id by itself, so the numbering stays in step with the requests around it.
    auto legacy_open = [&](bool create) {
        return request(++n, "open", args({{"path", Value::str(path)}, {"create", Value(create)},
                                          {"exclusive", Value(true)}, {"v1_or_v2", Value(true)}}));
    };
    std::string in = legacy_open(true);
    in += request(++n, "put", args({{"id", Value::bin(ID)}, {"data", Value::bin(std::string(100, 'a'))}}));
    in += request(++n, "put", args({{"id", Value::bin(id2)}, {"data", Value::bin(std::string(50, 'b'))}}));
    in += request(++n, "commit");
    in += request(++n, "list");
    in += request(++n, "list", args({{"limit", Value(1)}}));
    in += request(++n, remote::LENGTH_METHOD);
    in += request(++n, "get", args({{"id", Value::bin(id2)}}));
    in += request(++n, "get", args({{"id", Value::bin(missing)}, {"raise_missing", Value(false)}}));
    in += request(++n, "get", args({{"id", Value::bin(missing)}}));
    in += request(++n, "info");
    in += request(++n, "save_key", args({{"keydata", Value::bin("the key")}}));
    in += request(++n, "load_key");
    in += request(++n, "get_manifest");
    in += request(++n, "delete", args({{"id", Value::bin(ID)}}));
    in += request(++n, "rollback");
    in += request(++n, "close");
    std::vector<Value> r = replies(converse(server, in));
    ASSERT_EQ(r.size(), n);
    auto res = [&](size_t i) -> const Value& {
        EXPECT_FALSE(is_error(r[i - 1])) << i << ": " << error_class(r[i - 1]);
        return *r[i - 1].find("r");
    };
    EXPECT_EQ(res(1).as_bin().size(), 32u);
    const msgpack::Array& ids = res(5).as_array();
    // Both puts were committed. The limit of 1 in the next request cuts the list to one, and the
    // object count in the one after agrees with 2.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_TRUE(ids[0].is_bin());  // ids only, no sizes
    EXPECT_EQ(res(6).as_array().size(), 1u);
    EXPECT_EQ(res(7).as_int(), 2);
    EXPECT_EQ(res(8).as_bin(), std::string(50, 'b'));
    EXPECT_TRUE(res(9).is_nil());
    EXPECT_EQ(error_class(r[9]), "ObjectNotFound");
    EXPECT_EQ(res(11).find("version")->as_int(), 2);
    // The id in the info is the one that the open returned.
    EXPECT_EQ(res(11).find("id")->as_bin(), res(1).as_bin());
    EXPECT_EQ(res(13).as_bin(), "the key");
    // No manifest was ever put, and that has an error class of its own instead of a general
    // missing object.
    EXPECT_EQ(error_class(r[13]), "NoManifestError");
    res(15);
    res(16);
    res(17);
    // The rolled-back delete is gone; the lock is released.
    EXPECT_FALSE(fs::exists(path + "/lock.exclusive"));
    // Opened again directly, without the server: two objects show that the delete was undone,
    // although its request was answered as a success.
    LegacyRepository check(path, {.exclusive = false});
    check.enter();
    EXPECT_EQ(check.length(), 2u);
    check.leave(nullptr);
}

TEST_F(RepositoryServerTest, ALegacyClientThatLeavesWithoutCloseLeavesNoLockNorItsTransaction) {
    TempDir dir("serve-legacy-gone");
    const std::string path = dir / "old";
    RepositoryServer server(ServerOptions{});
    // Ends with a put that is never committed, and without a close.
    std::string in = request(1, "open", args({{"path", Value::str(path)}, {"create", Value(true)},
                                              {"exclusive", Value(true)}, {"v1_or_v2", Value(true)}}));
    in += request(2, "put", args({{"id", Value::bin(ID)}, {"data", Value::bin("kept")}}));
    in += request(3, "commit");
    in += request(4, "put", args({{"id", Value::bin(std::string(32, '\x05'))}, {"data", Value::bin("lost")}}));
    std::vector<Value> r = replies(converse(server, in));
    ASSERT_EQ(r.size(), 4u);
    // Even the uncommitted put is answered as a success: in this format only the commit makes it
    // last.
    for (const Value& v : r) EXPECT_FALSE(is_error(v)) << error_class(v);
    EXPECT_FALSE(fs::exists(path + "/lock.exclusive"));
    EXPECT_FALSE(fs::exists(path + "/lock.roster"));
    LegacyRepository check(path, {.exclusive = true});
    check.enter();
    // Only the committed object is left, so the open transaction was dropped when the client went.
    EXPECT_EQ(check.list_ids(), std::vector<std::string>{ID});
    check.leave(nullptr);
}

TEST_F(RepositoryServerTest, ALegacyCommitWithoutSpaceKeepsTheLastTransaction) {
    TempDir dir("serve-legacy-space");
    const std::string path = dir / "old";
    {
        LegacyRepository repo(path, {.create = true, .exclusive = true});
        repo.enter();
        repo.put(to_chunk_id(ID), "kept");
        repo.commit();
        repo.leave(nullptr);
    }
    IniFile cfg = IniFile::read_file(path + "/config", IniFile::OptionCase::Fold);
    // Asks for 9e18 bytes to stay free, more than a disk has but still within a signed 64-bit
    // number, so it is read correctly and the next commit is sure to fail.
    cfg.set("repository", "additional_free_space", "9000000000000000000");
    testsupport::write_file(path + "/config", cfg.to_string());
    RepositoryServer server(ServerOptions{});
    std::string in = request(1, "open", args({{"path", Value::str(path)}, {"exclusive", Value(true)},
                                              {"v1_or_v2", Value(true)}}));
    in += request(2, "put", args({{"id", Value::bin(std::string(32, '\x05'))}, {"data", Value::bin("lost")}}));
    in += request(3, "commit");
    in += request(4, "list");
    in += request(5, "close");
    std::vector<Value> r = replies(converse(server, in));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(error_class(r[2]), "InsufficientFreeSpaceError");
    // The failed commit also rolls back: the same conversation sees only the first object again.
    EXPECT_EQ(r[3].find("r")->as_array(), (msgpack::Array{Value::bin(ID)}));
    // The index of the first commit is still in place, and no file of the failed one is left in
    // the data directory.
    EXPECT_TRUE(fs::exists(path + "/index.2"));
    EXPECT_FALSE(fs::exists(path + "/data/0/3"));
}

TEST_F(RepositoryServerTest, ALegacyCheckPushesItsProgressBeforeTheReply) {
    TempDir dir("serve-legacy-check");
    const std::string path = dir / "old";
    {
        LegacyRepository repo(path, {.create = true, .exclusive = true});
        repo.enter();
        // Four transactions with one object each, under the ids "aaa..." to "ddd...", give the
        // check something to work through.
        for (int t = 0; t < 4; ++t) {
            repo.put(to_chunk_id(std::string(32, static_cast<char>('a' + t))), "value");
            repo.commit(false);
        }
        repo.leave(nullptr);
    }
    // Set up only after the repository is built, so that what the preparation logs does not reach
    // the queue.
    ServeLogging serve_logging;
    RepositoryServer server(ServerOptions{});
    std::string in = request(1, "open", args({{"path", Value::str(path)}, {"exclusive", Value(true)},
                                              {"v1_or_v2", Value(true)}}));
    in += request(2, "check");
    std::vector<Value> all = converse(server, in);
    // Holds the position of the first progress push only; one ahead of the reply is enough to show
    // that they are not all saved up until the end.
    ptrdiff_t progress = -1, check_reply = -1;
    for (size_t i = 0; i < all.size(); ++i) {
        if (const Value* l = all[i].find("l"); l && progress < 0 && l->find("msg")->as_str().find("repository.check") !=
                                                                      std::string::npos)
            progress = static_cast<ptrdiff_t>(i);
        if (const Value* id = all[i].find("i"); id && id->as_uint() == 2) {
            check_reply = static_cast<ptrdiff_t>(i);
            // The reply to a check is its verdict, true for this intact repository.
            EXPECT_TRUE(all[i].find("r")->as_bool());
        }
    }
    ASSERT_GE(progress, 0);
    ASSERT_GE(check_reply, 0);
    EXPECT_LT(progress, check_reply);
}

TEST_F(RepositoryServerTest, ReadOnlyModesChangeNothingInALegacyRepository) {
    TempDir dir("serve-legacy-perm");
    const std::string path = dir / "old";
    {
        LegacyRepository repo(path, {.create = true, .exclusive = true});
        repo.enter();
        repo.put(to_chunk_id(ID), "kept");
        repo.commit();
        repo.leave(nullptr);
    }
    // Taken before the server touches the repository, for comparison at the end.
    const auto before = testsupport::regular_files(path);
    RepositoryServer server(ServerOptions{std::nullopt, std::nullopt, std::nullopt, std::string("read-only")});
    uint64_t n = 0;
    // Asks for a new repository at another path, which the mode refuses. The older repository is
    // then opened for all the rest.
    std::string in = request(++n, "open", args({{"path", Value::str(dir / "new")}, {"create", Value(true)},
                                                {"v1_or_v2", Value(true)}}));
    in += request(++n, "open", args({{"path", Value::str(path)}, {"exclusive", Value(true)},
                                     {"v1_or_v2", Value(true)}}));
    in += request(++n, "put", args({{"id", Value::bin(std::string(32, '\x05'))}, {"data", Value::bin("x")}}));
    in += request(++n, "delete", args({{"id", Value::bin(ID)}}));
    in += request(++n, "commit");
    in += request(++n, "save_key", args({{"keydata", Value::bin("k")}}));
    in += request(++n, "check", args({{"repair", Value(true)}}));
    in += request(++n, "destroy");
    in += request(++n, "get", args({{"id", Value::bin(ID)}}));
    in += request(++n, "close");
    std::vector<Value> r = replies(converse(server, in));
    ASSERT_EQ(r.size(), n);
    EXPECT_EQ(error_class(r[0]), "PermissionDenied");
    EXPECT_FALSE(is_error(r[1]));
    // Indexes 2 to 7 are put, delete, commit, save_key, check with repair and destroy, and each is
    // refused on its own. The get after them still works.
    for (size_t i = 2; i < 8; ++i) EXPECT_EQ(error_class(r[i]), "PermissionDenied") << i;
    EXPECT_EQ(r[8].find("r")->as_bin(), "kept");
    EXPECT_FALSE(fs::exists(dir / "new"));
    // Compared after the close, so the lock taken for the open must be gone as well.
    EXPECT_EQ(testsupport::regular_files(path), before);
}


TEST_F(RepositoryServerTest, ALegacyFixtureOfAnotherWriterIsServedRight) {
    TempDir dir("serve-legacy-fixture");
    const std::string path = dir / "old";
    // Serving can write to the directory, for its lock at least, so the test works on a copy and
    // leaves the test data as it is.
    fs::copy(std::string(VESK_TEST_DATA) + "/legacy/repo-v2", path, fs::copy_options::recursive);
    std::string key_b(32, '\0'), key_c(32, '\x5a'), key_a(32, '\0');
    for (int i = 0; i < 32; ++i) {
        // Gives key_a the bytes 0x01 to 0x20 and key_b the bytes 0x41 to 0x60; key_c is 0x5a
        // throughout.
        key_a[i] = static_cast<char>(0x01 + i);
        key_b[i] = static_cast<char>(0x41 + i);
    }
    RepositoryServer server(ServerOptions{});
    // Opened without asking for exclusive access, since nothing here changes the repository.
    std::string in = request(1, "open", args({{"path", Value::str(path)}, {"v1_or_v2", Value(true)}}));
    in += request(2, "info");
    in += request(3, remote::LENGTH_METHOD);
    in += request(4, "get", args({{"id", Value::bin(key_b)}}));
    in += request(5, "get", args({{"id", Value::bin(key_c)}}));
    in += request(6, "get", args({{"id", Value::bin(key_a)}, {"raise_missing", Value(false)}}));
    in += request(7, "list");
    in += request(8, "close");
    std::vector<Value> r = replies(converse(server, in));
    ASSERT_EQ(r.size(), 8u);
    for (const Value& v : r) EXPECT_FALSE(is_error(v)) << error_class(v);
    EXPECT_EQ(r[1].find("r")->find("version")->as_int(), 2);
    EXPECT_EQ(r[1].find("r")->find("id")->as_bin(), std::string(32, '\xab'));
    // The two objects are those of key_b and key_c. The list at the end gives the same number.
    EXPECT_EQ(r[2].find("r")->as_int(), 2);
    // Only searched for, because the stored form has more in it than the text. It must be the
    // later of the values written under this key.
    EXPECT_NE(r[3].find("r")->as_bin().find("the second value of key b"), std::string::npos);
    EXPECT_EQ(r[4].find("r")->as_bin().size(), 24u);  // an empty stored object: its header
    EXPECT_TRUE(r[5].find("r")->is_nil());  // deleted; its later put never committed
    EXPECT_EQ(r[6].find("r")->as_array().size(), 2u);
}

}  // namespace
}  // namespace vesk

/*
 * Plays the server end of a socket pair on a thread of its own. Bytes read there feed an unpacker;
 * each complete message is decoded, recorded under the mutex and then either answered in place or
 * passed to the test's handler. Replies of both kinds go back over the same socket through
 * send_raw(). The socket pair has to exist before the thread starts, and the destructor has to
 * shut the socket down before it joins, because run() returns only when read() gives zero or an
 * error.
 */
#include "support/fake_rpc_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "vesk/helpers/threads.h"

namespace vesk::testsupport {

using msgpack::Value;

namespace {

std::string fake_repository_id() { return std::string(32, static_cast<char>(0x42)); }

}  // namespace

FakeRpcServer::FakeRpcServer(Handler handler, std::vector<int> version, int repository_version)
    : handler_(std::move(handler)), version_(std::move(version)), repository_version_(repository_version) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    client_fd_ = sv[0];
    fd_ = sv[1];
    // Started in the body, not in the initializer list: the mutex, the recorded lists and silent_
    // are declared after thread_, and run() uses them from its first request on.
    thread_ = spawn_thread([this] { run(); });
}

FakeRpcServer::~FakeRpcServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes a read() that is blocked in run(), so the join can finish. Closing
    // comes after it, so that the descriptor number cannot be given to another file while the
    // thread still uses it.
    thread_.join();
    ::close(fd_);
}

void FakeRpcServer::reply(uint64_t msgid, const Value& result) {
    msgpack::Packer p;
    remote::pack_reply(p, msgid, result);
    send_raw(p.buffer());
}

void FakeRpcServer::error(uint64_t msgid, std::string cls, FmtArgs args) {
    remote::ErrorReply r;
    r.msgid = msgid;
    r.exception_class = std::move(cls);
    r.exception_args = std::move(args);
    r.exception_short = {"short text"};
    r.exception_full = {"full", "report"};
    r.exception_trace = false;
    msgpack::Packer p;
    remote::pack_error_reply(p, r);
    send_raw(p.buffer());
}

void FakeRpcServer::send_raw(std::string_view bytes) {
    // send() rather than write(): a client that gave up and closed its end
    // must not end the test program with SIGPIPE, which tests do not ignore.
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client went away; the test will tell
        // A stream socket may take only part of the data. If 4 of 10 bytes went out, the next turn
        // sends the 6 that are left.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Hands out a copy made under the lock, since run() may be appending on its thread at the same
// time.
std::vector<std::string> FakeRpcServer::methods() const {
    std::lock_guard<std::mutex> g(mu_);
    return methods_;
}

std::vector<SentRequest> FakeRpcServer::requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

// Shuts the socket down without closing it: run() then reads to the end and returns, while the
// descriptor stays valid for the destructor, which closes it.
void FakeRpcServer::hang_up() { ::shutdown(fd_, SHUT_RDWR); }

void FakeRpcServer::go_silent() { silent_ = true; }

void FakeRpcServer::run() {
    msgpack::Unpacker u = msgpack::get_limited_unpacker("server");
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        u.feed(std::string_view(buf, static_cast<size_t>(n)));
        // One read may bring several requests or only a part of one, so this loop takes out what
        // is complete and leaves the rest for the next feed.
        while (auto raw = u.next_raw()) {
            remote::Request packed = remote::decode_request(*raw);
            SentRequest r{packed.msgid, packed.method, msgpack::unpackb(packed.args).as_map()};
            {
                std::lock_guard<std::mutex> g(mu_);
                methods_.push_back(r.method);
                requests_.push_back(r);
            }
            // Tested after the recording, so requests that came during the silence still show up
            // in methods() and requests(). The handler is not called for them either.
            if (silent_) continue;
            if (r.method == "negotiate") {
                reply(r.msgid, Value::dict({{"server_version", remote::version_to_value(version_)}}));
            } else if (r.method == "open") {
                reply(r.msgid, Value::bin(fake_repository_id()));
            } else if (r.method == "info") {
                reply(r.msgid,
                      Value::dict({{"id", Value::bin(fake_repository_id())}, {"version", Value(repository_version_)}}));
            } else if (r.method == "close") {
                reply(r.msgid, Value());
            } else {
                // Called on this thread with the mutex released, so the handler may use methods()
                // and requests(). No further request is read until it returns.
                handler_(r, *this);
            }
        }
    }
}

// The pointer leads into the request's own map, so it is valid only as long as that request is.
// Keys that are not strings are passed over, and the first match wins.
const Value* request_arg(const SentRequest& r, std::string_view name) {
    for (const auto& [k, v] : r.args)
        if (k.is_str() && k.as_str() == name) return &v;
    return nullptr;
}

}  // namespace vesk::testsupport

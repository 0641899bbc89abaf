// A scripted repository server for the remote clients' tests: a thread on
// the other end of a socket pair that answers the handshake itself
// (negotiate, open, info, close) and hands every other request to the test,
// which replies when and how it likes.
//
//   FakeRpcServer server([](const SentRequest& r, FakeRpcServer& s) { s.reply(r.msgid, Value()); });
//   RemoteRepository repo(location, server.channel());
//   repo.enter();
//
// The server's version and the repository version its info reports are
// chosen by the test; requests are recorded in the order they came.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/remote.h"
#include "vesk/remote_repository.h"

namespace vesk::testsupport {

// A request as the scripted server got it, its arguments decoded whole (the
// client under test sends small ones).
struct SentRequest {
    uint64_t msgid = 0;
    std::string method;
    msgpack::Map args;  // in the order sent
};

class FakeRpcServer {
public:
    // Gets every request but negotiate, open, info and close; answers
    // through reply()/error()/send_raw() (now or later, from its own thread
    // only).
    using Handler = std::function<void(const SentRequest&, FakeRpcServer&)>;

    explicit FakeRpcServer(Handler handler, std::vector<int> version = {2, 0, 0, -1}, int repository_version = 3);
    ~FakeRpcServer();
    FakeRpcServer(const FakeRpcServer&) = delete;
    FakeRpcServer& operator=(const FakeRpcServer&) = delete;

    RemoteEngine::Channel channel() const { return {client_fd_, client_fd_, -1}; }

    void reply(uint64_t msgid, const msgpack::Value& result);
    // An error reply of class `cls`, with the short text "short text" and
    // the full report "full\nreport".
    void error(uint64_t msgid, std::string cls, FmtArgs args);
    void send_raw(std::string_view bytes);

    // The methods received, in order (the handshake's too).
    std::vector<std::string> methods() const;
    std::vector<SentRequest> requests() const;
    // Ends the connection at once (from the handler).
    void hang_up();
    // Answers nothing more, the handshake included, until the client goes.
    void go_silent();

private:
    void run();

    Handler handler_;
    std::vector<int> version_;
    int repository_version_;
    int fd_ = -1, client_fd_ = -1;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> methods_;
    std::vector<SentRequest> requests_;
    bool silent_ = false;
};

// The argument of that name in a request; nullptr when it was not sent.
const msgpack::Value* request_arg(const SentRequest& r, std::string_view name);

}  // namespace vesk::testsupport

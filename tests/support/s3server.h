// A real S3-compatible test server (s3rver, from npm) on a free loopback
// port, started once per test process and stopped when the process ends
// (also when it dies: the server gets SIGKILL with its parent).
//
//   auto& srv = vesk::testsupport::s3_test_server();
//   if (!srv.available()) GTEST_SKIP() << srv.skip_reason();
//   std::string url = srv.fresh_url();   // s3:S3RVER:S3RVER@http://127.0.0.1:PORT/bkt/t-...
//
// The server is found at VESK_S3RVER (its bin/s3rver.js) or where
// scripts/install-deps.sh installs it; without node or the server the tests
// that need it skip with the reason. Every wait has a timeout.
//
// Gaps of the server that a test must not take for faults of a client: it
// verifies no signature (a wrong secret succeeds), KeyCount and max-keys
// count only objects, a prefix holding only sub-prefixes is listed only when
// its "dir/" marker exists, and CopyObject returns no ETag.
#pragma once

#include <sys/types.h>

#include <string>

namespace vesk::testsupport {

class S3TestServer {
public:
    S3TestServer();
    ~S3TestServer();
    S3TestServer(const S3TestServer&) = delete;
    S3TestServer& operator=(const S3TestServer&) = delete;

    bool available() const { return pid_ > 0; }
    const std::string& skip_reason() const { return skip_reason_; }
    int port() const { return port_; }
    std::string endpoint() const;  // http://127.0.0.1:PORT
    static constexpr const char* BUCKET = "bkt";
    static constexpr const char* KEY = "S3RVER";  // access key id and secret
    // A URL of a base path that no other call returned in this process.
    std::string fresh_url(const std::string& scheme = "s3");
    const std::string& log_path() const { return log_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_, log_, skip_reason_;
    int counter_ = 0;
};

// The process's server, started on first use.
S3TestServer& s3_test_server();

// Where the server's bin/s3rver.js is expected (VESK_S3RVER or the place
// scripts/install-deps.sh uses).
std::string s3rver_script();

}  // namespace vesk::testsupport

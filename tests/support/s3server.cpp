/*
 * Runs an s3rver process under Node.js for tests and gives out URLs below its bucket. The
 * constructor finds node and the server script, prepares a scratch directory, then forks the
 * server and polls its port until a connection is accepted. Only then is pid_ set, which is what
 * available() looks at; otherwise skip_reason_ tells why. The destructor stops the process before
 * it removes the directory holding its data and log.
 */
#include "support/s3server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "support/scratch.h"

namespace vesk::testsupport {

namespace {

constexpr const char* DEFAULT_S3RVER = "/var/cache/vesk-tests/node_modules/s3rver/bin/s3rver.js";

// Loaded into the server before it starts (node -r): s3rver's file store
// answers a PUT once its checksum has seen every byte, not once the object
// file is written, so a GET right after the PUT could read an empty or older
// file (a contract test read "" back for 1,000 bytes just stored). Here a PUT
// is answered only once the file is written and closed.
constexpr const char* DURABLE_PUT_JS = R"js('use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const root = path.resolve(path.dirname(process.argv[1]), '..');
const Store = require(path.join(root, 'lib', 'stores', 'filesystem.js'));
Store.prototype.putObject = async function putObject(object) {
  const objectPath = this.getResourcePath(object.bucket, object.key, 'object');
  await fs.promises.mkdir(path.dirname(objectPath), { recursive: true });
  const md5 = crypto.createHash('md5');
  let size = 0;
  await new Promise((resolve, reject) => {
    const out = fs.createWriteStream(objectPath);
    out.on('error', reject).on('close', resolve);
    if (Buffer.isBuffer(object.content)) {
      md5.update(object.content);
      size = object.content.length;
      out.end(object.content);
    } else {
      object.content.on('error', reject);
      object.content.on('data', chunk => {
        md5.update(chunk);
        size += chunk.length;
      });
      object.content.pipe(out);
    }
  });
  const digest = md5.digest('hex');
  await this.putMetadata(object.bucket, object.key, object.metadata, digest);
  return { size, md5: digest };
};
)js";

std::string find_node() {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The bound includes p.size(), and the step past the last entry goes beyond it, which ends the
    // loop. For "/a:/b", of size 5, start is 0, then 3, then 6.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string cand = p.substr(start, end - start) + "/node";
        if (::access(cand.c_str(), X_OK) == 0) return cand;
        start = end + 1;
    }
    return {};
}

}  // namespace

std::string s3rver_script() {
    const char* env = std::getenv("VESK_S3RVER");
    // A variable set to an empty string counts as unset.
    return env && *env ? std::string(env) : std::string(DEFAULT_S3RVER);
}

S3TestServer::S3TestServer() {
    const std::string node = find_node();
    const std::string script = s3rver_script();
    if (node.empty()) {
        skip_reason_ = "no node program on the PATH (the S3 test server needs Node.js)";
        return;
    }
    // Reading is enough, as node loads the script and nothing executes it directly. Both checks
    // come before the scratch directory is made, so a skip leaves nothing to remove.
    if (::access(script.c_str(), R_OK) != 0) {
        skip_reason_ = "S3 test server not installed at " + script + " (scripts/install-deps.sh installs it)";
        return;
    }
    dir_ = make_temp_dir("s3rver");
    log_ = dir_ + "/s3rver.log";
    const std::string durable_put = dir_ + "/durable-put.js";
    write_file(durable_put, DURABLE_PUT_JS);
    std::filesystem::create_directories(dir_ + "/data");
    // Another process can take the port between the look for a free one and the server's bind, so
    // each attempt picks a port anew. Finding no port also uses up an attempt.
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
        port_ = free_loopback_port();
        if (port_ == 0) continue;
        const std::string port = std::to_string(port_), data = dir_ + "/data";
        // Options before the script are node's own, so -r must stand there; those after it go to
        // the server.
        std::vector<std::string> args = {node, "-r", durable_put, script, "-d", data, "-a", "127.0.0.1", "-p",
                                         port, "--no-vhost-buckets", "--silent", "--configure-bucket", BUCKET};
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            // The server must not outlive a test process that dies.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal is sent only for a parent that dies after prctl. If it died between
            // fork and prctl, the child already has a different parent and must leave by itself.
            if (::getppid() != parent) ::_exit(127);
            ::setpgid(0, 0);
            int in = ::open("/dev/null", O_RDONLY);
            // Appending keeps the output of earlier attempts, so the skip reason can quote them
            // all.
            int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (in >= 0) ::dup2(in, 0);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::setenv("NODE_OPTIONS", "--openssl-legacy-provider", 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(node.c_str(), argv.data());
            ::_exit(127);
        }
        if (pid < 0) break;
        // Up to 20 s for node to start and listen.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool up = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG returns 0 while the child runs, and the loop goes on to probe the port.
            // Getting the pid back means that it has ended, so waiting out the 20 s would be
            // pointless.
            if (::waitpid(pid, &status, WNOHANG) == pid) break;  // exited (port taken?)
            if (loopback_accepts(port_)) {
                up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (up) {
            pid_ = pid;
        } else {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ <= 0) skip_reason_ = "the S3 test server did not start (log: " + read_file(log_) + ")";
}

S3TestServer::~S3TestServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // The server gets 5 s to end on SIGTERM. After that SIGKILL, which a process cannot catch
        // or ignore, lets the blocking waitpid finish.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string S3TestServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The counter alone keeps names apart within one server object; the pid and the random part set
// them apart from other processes. In process 4321 the first name is "t4321-1-" and a number below
// 1000000.
std::string S3TestServer::fresh_url(const std::string& scheme) {
    static std::mt19937_64 rng{std::random_device{}()};
    std::string name = "t" + std::to_string(::getpid()) + "-" + std::to_string(++counter_) + "-" +
                       std::to_string(rng() % 1000000);
    return scheme + ":" + KEY + ":" + KEY + "@" + endpoint() + "/" + BUCKET + "/" + name;
}

S3TestServer& s3_test_server() {
    // Constructed once, on the first call, and destroyed at normal process exit. The reference is
    // valid even if the server did not start.
    static S3TestServer server;
    return server;
}

}  // namespace vesk::testsupport

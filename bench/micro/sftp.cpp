// The SFTP back end through a loopback sshd: stores and loads 64 values of
// 8 MiB and 2,000 of 4 KiB, then moves the same large bytes with OpenSSH's
// own "sftp -b" for comparison. One line of JSON per step: MB/s and items/s.
//
//   build/bench_sftp            (as root: the server logs in as root)
//
// The server runs on a free port with its own keys in a scratch directory,
// which is removed at the end together with the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vesk/logsetup.h"
#include "veskstore/registry.h"
#include "veskstore/store.h"

namespace fs = std::filesystem;

namespace {

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads back. The
// socket is closed so that sshd can bind the port itself.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// The steady clock has no meaningful zero; only differences between two calls are used.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// MB are millions of bytes: 64 values of 8 MiB are 536,870,912 bytes, and in 2 seconds that prints
// as 268.4 MB/s and 32.0 items/s.
void report(const char* step, size_t items, size_t bytes, double seconds) {
    std::printf("{\"step\": \"%s\", \"items\": %zu, \"bytes\": %zu, \"seconds\": %.3f, \"MB/s\": %.1f, \"items/s\": %.1f}\n",
                step, items, bytes, seconds, static_cast<double>(bytes) / 1e6 / seconds,
                static_cast<double>(items) / seconds);
    std::fflush(stdout);
}

std::string value(size_t n, unsigned seed) {
    std::string v(n, '\0');
    // Adding 1 keeps the state from being zero for seed 0, which would give only zero bytes. Seed
    // 0 starts at x = 1, and its first byte comes out as 0x41.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& c : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return v;
}

}  // namespace

int main() {
    vesk::setup_logging();
    char tmpl[] = "/tmp/vesk-bench-sftp-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string w = tmpl;
    const int port = free_port();
    fs::create_directories(w + "/home/.ssh");
    // The sshd of Debian-like systems wants this directory for privilege separation and doesn't
    // start without it.
    fs::create_directories("/run/sshd");
    if (run("ssh-keygen -q -t ed25519 -N '' -f " + w + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " + w +
            "/home/.ssh/id_ed25519 && cp " + w + "/home/.ssh/id_ed25519.pub " + w + "/authorized_keys") != 0)
        return 1;
    // Root may log in by key only. StrictModes is off so that the modes of the scratch directories
    // can't make sshd refuse the key file. The PidFile is what the clean-up at the end reads.
    write_text(w + "/sshd_config", "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\nHostKey " + w +
                                       "/host_key\nPidFile " + w + "/sshd.pid\nAuthorizedKeysFile " + w +
                                       "/authorized_keys\nStrictModes no\nPermitRootLogin prohibit-password\n"
                                       "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM yes\n"
                                       "UseDNS no\nSubsystem sftp /usr/lib/openssh/sftp-server\n");
    // sshd must be called by its absolute path because it executes itself again. It goes into the
    // background, so the command returns while the server runs on.
    if (run("/usr/sbin/sshd -f " + w + "/sshd_config -E " + w + "/sshd.log") != 0) return 1;
    // Records the host key beforehand, so no client has to ask about an unknown host. A port other
    // than 22 needs the bracketed form, and cut drops the comment after the key.
    run("echo \"[127.0.0.1]:" + std::to_string(port) + " $(cut -d' ' -f1,2 " + w + "/host_key.pub)\" > " + w +
        "/home/.ssh/known_hosts");
    // The store URL below names only benchhost; address, port, user and key come from this entry.
    write_text(w + "/home/.ssh/config", "Host benchhost\n  HostName 127.0.0.1\n  Port " + std::to_string(port) +
                                            "\n  User root\n  IdentityFile ~/.ssh/id_ed25519\n");
    ::setenv("HOME", (w + "/home").c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");

    int rc = 0;
    try {
        auto be = vesk::store::get_backend("sftp://benchhost/" + w + "/store");
        be->create();
        be->open();
        struct Set {
            const char* name;
            size_t count, size;
        } sets[] = {{"8mib", 64, 8 << 20}, {"4kib", 2000, 4096}};
        for (const auto& s : sets) {
            std::vector<std::string> values;
            // At most 64 different values are made, before the clock starts. The 2,000 small items
            // reuse them in turn: item 64 stores value 0 again.
            for (size_t i = 0; i < std::min<size_t>(s.count, 64); ++i) values.push_back(value(s.size, static_cast<unsigned>(i)));
            double t0 = now();
            for (size_t i = 0; i < s.count; ++i) be->store("ns/" + std::string(s.name) + "-" + std::to_string(i), values[i % values.size()]);
            report((std::string("store-") + s.name).c_str(), s.count, s.count * s.size, now() - t0);
            t0 = now();
            // Sums the sizes really returned, so the load line reports bytes received, while the
            // store line reports count times size.
            size_t got = 0;
            for (size_t i = 0; i < s.count; ++i) got += be->load("ns/" + std::string(s.name) + "-" + std::to_string(i)).size();
            report((std::string("load-") + s.name).c_str(), s.count, got, now() - t0);
        }
        be->close();

        // The same large bytes with OpenSSH's own client.
        fs::create_directories(w + "/local");
        // Same seeds and size as the 8mib set, so both clients move identical bytes.
        for (int i = 0; i < 64; ++i) write_text(w + "/local/f" + std::to_string(i), value(8 << 20, static_cast<unsigned>(i)));
        fs::create_directories(w + "/remote");
        fs::create_directories(w + "/back");
        // OpenSSH's client takes the home directory from the password database and not from HOME,
        // so configuration, known hosts and key are all given by path.
        const std::string sftp = "sftp -q -F " + w + "/home/.ssh/config -o UserKnownHostsFile=" + w +
                                 "/home/.ssh/known_hosts -i " + w + "/home/.ssh/id_ed25519 -b ";
        write_text(w + "/put.batch", "put " + w + "/local/* " + w + "/remote/\n");
        write_text(w + "/get.batch", "get " + w + "/remote/* " + w + "/back/\n");
        double t0 = now();
        // The time covers the whole command, including starting the client and logging in. In
        // batch mode a failed transfer gives a non-zero status, which ends the comparison through
        // the handler below.
        if (run(sftp + w + "/put.batch benchhost >/dev/null") != 0) throw std::runtime_error("sftp -b put failed");
        report("sftp-b-put-8mib", 64, 64u << 23, now() - t0);
        t0 = now();
        if (run(sftp + w + "/get.batch benchhost >/dev/null") != 0) throw std::runtime_error("sftp -b get failed");
        report("sftp-b-get-8mib", 64, 64u << 23, now() - t0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sftp: %s\n", e.what());
        rc = 1;
    }
    // Outside the try block, so the server is also stopped after a failed step. It has to come
    // before the removal, which deletes the pid file.
    run("kill $(cat " + w + "/sshd.pid)");
    std::error_code ec;
    fs::remove_all(w, ec);
    return rc;
}

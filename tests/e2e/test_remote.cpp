// Remote repositories end to end: the client talking to `vesk serve` started
// by a real OpenSSH server on loopback (ssh://) and to a long-running
// `vesk serve --socket` (socket://), plus the failures a user meets first:
// a missing remote program, a forced command's restrictions, a server that
// is too old, and a location that tries to smuggle in an ssh option.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/ports.h"
#include "support/scratch.h"
#include "support/sshd.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/remote.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::over_test_sshd;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::test::VeskEnv;
using vesk::testsupport::contains;
using vesk::testsupport::read_file;
using vesk::testsupport::TestSshd;
using vesk::testsupport::write_file;

namespace {

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

class Remote : public E2ETest {
protected:
    fs::path src, tmp;
    void SetUp() override {
        src = fs::path(env.dir()) / "src";
        tmp = fs::path(env.dir()) / "tmp";
        fs::create_directories(src / "sub");
        fs::create_directories(tmp);
        write_file((src / "a.txt").string(), "alpha\n");
        std::string big(3 << 20, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
        write_file((src / "sub" / "big.bin").string(), big);
    }

    // The whole life of a repository through one remote location.
    void full_cycle(RunOptions o, const std::string& remote_dir, bool brief, const std::vector<std::string>& common = {},
                    const std::function<void()>& after_each = {}) {
        o.with_env("VESK_PASSPHRASE", "remote test passphrase").with_env("TMPDIR", tmp.string());
        auto step = [&](const std::vector<std::string>& args, RunOptions opts) {
            std::vector<std::string> all = common;
            all.insert(all.end(), args.begin(), args.end());
            auto r = vesk(all, opts);
            EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r;
            if (after_each) after_each();
            return r;
        };
        step({"repo-create", "-e", "repokey-aes-ocb"}, o);
        EXPECT_TRUE(fs::exists(remote_dir + "/config"));
        RunOptions in_src = o;
        in_src.with_cwd(src.string());
        auto r = step({"create", "--stats", "first", "."}, in_src);
        EXPECT_TRUE(contains(r.err + r.out, "Bytes sent to remote:")) << r;
        EXPECT_FALSE(contains(r.err + r.out, "Bytes sent to remote: 0\n")) << r;
        // Each command over ssh pays for a login: the brief cycle keeps to
        // one archive.
        const std::string gone = brief ? "first" : "second";
        if (!brief) {
            step({"create", "second", "."}, in_src);
            // A tar stream imported over the wire counts its bytes as create does.
            const std::string tarball = (fs::path(env.dir()) / "first.tar").string();
            step({"export-tar", "first", tarball}, o);
            r = step({"import-tar", "--stats", "imported", tarball}, o);
            EXPECT_TRUE(contains(r.err + r.out, "Bytes sent to remote:")) << r;
            EXPECT_FALSE(contains(r.err + r.out, "Bytes sent to remote: 0\n")) << r;
            r = step({"repo-list"}, o);
            EXPECT_TRUE(contains(r.out, "first")) << r;
            EXPECT_TRUE(contains(r.out, "second")) << r;
        }
        r = step({"list", "first"}, o);
        EXPECT_TRUE(contains(r.out, "sub/big.bin")) << r;
        const fs::path dest = fs::path(env.dir()) / "restored";
        fs::create_directories(dest);
        RunOptions in_dest = o;
        in_dest.with_cwd(dest.string());
        step({"extract", "first"}, in_dest);
        EXPECT_EQ(vesk::testsupport::regular_files(dest.string()), vesk::testsupport::regular_files(src.string()));
        step({"check"}, o);
        step({"delete", "-a", gone}, o);
        r = step({"compact"}, o);
        if (!brief) {
            r = step({"repo-list"}, o);
            EXPECT_TRUE(contains(r.out, "first")) << r;
            EXPECT_FALSE(contains(r.out, "second")) << r;
        }
        r = step({"version"}, o);
        EXPECT_TRUE(contains(r.out, " / ")) << r;
        EXPECT_TRUE(entries(tmp.string()).empty()) << "left in TMPDIR: " << entries(tmp.string()).front();
    }

    // Old temporaries planted in the repository on the server go with compact
    // and again with check --repair; a young one (a writer may still be
    // about to rename it) stays.
    void sweep_on_the_server(RunOptions o, const std::string& remote, const std::vector<std::string>& common) {
        o.with_env("VESK_CHECK_I_KNOW_WHAT_I_AM_DOING", "YES").with_cwd(src.string());
        auto run = [&](std::vector<std::string> args) {
            std::vector<std::string> all = common;
            all.insert(all.end(), args.begin(), args.end());
            return vesk(all, o);
        };
        ASSERT_EQ(run({"repo-create", "-e", "none"}).exit_code, 0);
        ASSERT_EQ(run({"create", "a1", "."}).exit_code, 0);
        const std::vector<std::string> old_temps = {remote + "/config/manifest-abcdefgh.tmp",
                                                    remote + "/data/00/00/0000-qwertyui.tmp"};
        const std::string young = remote + "/config/manifest-zxcvbnml.tmp";
        write_file(young, "a writer still running");
        for (const std::vector<std::string>& command : {std::vector<std::string>{"--info", "compact"},
                                                        std::vector<std::string>{"--info", "check", "--repair"}}) {
            SCOPED_TRACE(command[1]);
            for (const auto& t : old_temps) {
                write_file(t, "left by a killed writer");
                vesk::testsupport::make_older(t, 7200);
            }
            auto r = run(command);
            EXPECT_EQ(r.exit_code, 0) << r;
            EXPECT_TRUE(contains(r.err, "Removed 2 stale temporary files.")) << r;
            for (const auto& t : old_temps) EXPECT_FALSE(fs::exists(t)) << t;
            EXPECT_TRUE(fs::exists(young));
        }
    }
};

TEST_F(Remote, AWholeRepositoryLifeOverSsh) {
    TestSshd sshd;
    if (!sshd.available()) GTEST_SKIP() << sshd.skip_reason();
    const std::string remote = env.dir() + "/remote/repo";
    RunOptions o = over_test_sshd(sshd)
                       .with_env("VESK_REPO", "ssh://testhost/" + remote)
                       .with_env("VESK_REMOTE_PATH", VeskEnv::binary());
    full_cycle(o, remote, true, {}, [&] { EXPECT_TRUE(sshd.wait_no_sessions()) << "a command left an sshd session"; });
}

TEST_F(Remote, AWholeRepositoryLifeOverASocket) {
    const std::string sock = env.dir() + "/run/vesk.sock";
    auto server = env.start({"serve", "--socket", sock});
    ASSERT_TRUE(server->wait_for_output("listening on socket")) << server->err();
    const std::string remote = env.dir() + "/remote/repo";
    RunOptions o = RunOptions().with_env("VESK_REPO", "socket://" + remote);
    full_cycle(o, remote, false, {"--socket", sock});
    server->send_signal(SIGTERM);
    server->wait();
}

// compact and check --repair remove the hour-old temporaries of the
// repository on the server, and say how many. compact's count is the
// client's message; the repair's comes from the server, which shows it at
// its own log level: a socket server's from its command line, one that ssh
// started at the client's.
TEST_F(Remote, ARepairOverASocketRemovesOldTemporariesOnTheServer) {
    const std::string sock = env.dir() + "/run/vesk.sock";
    auto server = env.start({"--info", "serve", "--socket", sock});
    ASSERT_TRUE(server->wait_for_output("listening on socket")) << server->err();
    const std::string remote = env.dir() + "/remote/repo";
    sweep_on_the_server(RunOptions().with_env("VESK_REPO", "socket://" + remote), remote, {"--socket", sock});
    server->send_signal(SIGTERM);
    server->wait();
}

TEST_F(Remote, CompactAndRepairOverSshRemoveOldTemporariesOnTheServer) {
    TestSshd sshd;
    if (!sshd.available()) GTEST_SKIP() << sshd.skip_reason();
    const std::string remote = env.dir() + "/remote/repo";
    sweep_on_the_server(over_test_sshd(sshd)
                            .with_env("VESK_REPO", "ssh://testhost/" + remote)
                            .with_env("VESK_REMOTE_PATH", VeskEnv::binary()),
                        remote, {});
}

TEST_F(Remote, SocketLocationsSayWhatIsMissing) {
    const std::string sock = env.dir() + "/none.sock";
    auto r = vesk({"--socket", sock, "repo-info"}, RunOptions().with_env("VESK_REPO", "socket://" + repo()));
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "The socket file " + sock + " does not exist.")) << r;
}

// "no-delete" grants adding archives and chunks, so backups go on under it,
// whether the local repository is restricted by VESK_REPO_PERMISSIONS or a
// server by --permissions; the names of the old single-file chunk index are
// deleted only where present (the cache namespace grants that), and deleting
// an archive stays refused.
TEST_F(Remote, BackupsGoOnUnderNoDelete) {
    const std::string sock = env.dir() + "/run/vesk.sock";
    auto server = env.start({"serve", "--socket", sock, "--permissions", "no-delete"});
    ASSERT_TRUE(server->wait_for_output("listening on socket")) << server->err();
    struct Case {
        std::string name, location;
        std::vector<std::string> common;
        RunOptions options;
    };
    const std::string local = env.dir() + "/local/repo", served = env.dir() + "/served/repo";
    const Case cases[] = {
        {"VESK_REPO_PERMISSIONS", local, {}, RunOptions().with_env("VESK_REPO_PERMISSIONS", "no-delete")},
        {"serve --permissions", "socket://" + served, {"--socket", sock}, RunOptions()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = c.location.starts_with("socket://") ? served : local;
        // Made without restrictions: creating a repository overwrites its config.
        auto made = vesk({"--repo", dir, "repo-create", "-e", "none"});
        ASSERT_EQ(made.exit_code, 0) << made;
        auto run = [&](std::vector<std::string> args) {
            std::vector<std::string> all = c.common;
            all.insert(all.end(), {"--repo", c.location});
            all.insert(all.end(), args.begin(), args.end());
            return vesk(all, RunOptions(c.options).with_cwd(src.string()));
        };
        for (const char* name : {"one", "two", "three"}) {
            auto r = run({"create", name, "."});
            EXPECT_EQ(r.exit_code, 0) << name << ": " << r;
            write_file((src / (std::string(name) + ".txt")).string(), name);
        }
        // Leftovers of the old form, as an older version left them.
        write_file(dir + "/cache/chunks_hash", "old");
        write_file(dir + "/cache/chunks", "old");
        auto r = run({"create", "four", "."});
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_FALSE(fs::exists(dir + "/cache/chunks_hash"));
        EXPECT_FALSE(fs::exists(dir + "/cache/chunks"));
        r = run({"delete", "-a", "one"});
        EXPECT_NE(r.exit_code, 0) << r;
        r = run({"repo-list", "--format", "{archive}{NL}"});
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_EQ(r.out, "one\ntwo\nthree\nfour\n") << r;
        r = vesk({"--repo", dir, "check"});
        EXPECT_EQ(r.exit_code, 0) << r;
        for (const char* name : {"one", "two", "three"}) fs::remove(src / (std::string(name) + ".txt"));
    }
    server->send_signal(SIGTERM);
    server->wait();
}

TEST_F(Remote, AMissingRemoteProgramShowsTheRemotesWordsAndExits81) {
    TestSshd sshd;
    if (!sshd.available()) GTEST_SKIP() << sshd.skip_reason();
    auto r = vesk({"repo-info"}, over_test_sshd(sshd)
                                     .with_env("VESK_REPO", "ssh://testhost/" + repo())
                                     .with_env("VESK_REMOTE_PATH", "/nonexistent/vesk"));
    EXPECT_EQ(r.exit_code, 81) << r;
    EXPECT_TRUE(contains(r.err, "stderr: ")) << r;
    EXPECT_TRUE(contains(r.err, "/nonexistent/vesk")) << r;
    EXPECT_TRUE(contains(r.err, "Is vesk working on the server?")) << r;
}

TEST_F(Remote, AForcedCommandRestrictsPathsAndPermissions) {
    TestSshd sshd;
    if (!sshd.available()) GTEST_SKIP() << sshd.skip_reason();
    const std::string allowed = env.dir() + "/allowed";
    fs::create_directories(allowed);
    write_file(sshd.dir() + "/authorized_keys", "command=\"" + VeskEnv::binary() + " serve --restrict-to-path " +
                                                    allowed + " --permissions no-delete\",restrict " +
                                                    read_file(sshd.client_key() + ".pub"));
    RunOptions o = over_test_sshd(sshd).with_env("VESK_PASSPHRASE", "pw").with_cwd(src.string());
    // Each command starts once the server side of the one before has ended,
    // lock and all.
    auto run = [&](const std::vector<std::string>& args, const RunOptions& opts) {
        auto r = vesk(args, opts);
        EXPECT_TRUE(sshd.wait_no_sessions()) << args[0] << " left an sshd session";
        return r;
    };
    RunOptions outside = o;
    outside.with_env("VESK_REPO", "ssh://testhost/" + env.dir() + "/elsewhere");
    auto r = run({"repo-create", "-e", "repokey-aes-ocb"}, outside);
    EXPECT_EQ(r.exit_code, 83) << r;
    EXPECT_TRUE(contains(r.err, "Repository path not allowed")) << r;
    EXPECT_FALSE(fs::exists(env.dir() + "/elsewhere"));

    // No-delete mode cannot make a repository: it is made on the spot.
    r = vesk({"--repo", allowed + "/repo", "repo-create", "-e", "repokey-aes-ocb"}, o);
    ASSERT_EQ(r.exit_code, 0) << r;
    RunOptions inside = o;
    inside.with_env("VESK_REPO", "ssh://testhost/" + allowed + "/repo").with_env("VESK_RELOCATED_REPO_ACCESS_IS_OK", "yes");
    r = run({"create", "kept", "."}, inside);
    EXPECT_EQ(r.exit_code, 0) << r;
    r = run({"delete", "-a", "kept"}, inside);
    EXPECT_NE(r.exit_code, 0) << r;
    r = run({"repo-list"}, inside);
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.out, "kept")) << r;
}

// The reply a 2.0.0b8 server gives to negotiate (message 1) and to close
// (message 2), as octal escapes for the shell's printf.
std::string octal(const std::string& bytes) {
    std::string out;
    char buf[8];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        out += buf;
    }
    return out;
}

TEST_F(Remote, AServerTooOldToOpenIsToldNothingAndTheCommandExits84) {
    namespace msgpack = vesk::msgpack;
    msgpack::Packer negotiated, closed;
    vesk::remote::pack_reply(negotiated, 1,
                             msgpack::Value::dict({{"server_version", vesk::remote::version_to_value({2, 0, 0, -3, 8})}}));
    vesk::remote::pack_reply(closed, 2, msgpack::Value());
    const std::string received = env.dir() + "/received";
    // Stands in for ssh and the server at once: records what comes and
    // answers negotiate and close, each once it came (a reply ahead of its
    // request is one to no request).
    auto once_it_came = [&](const std::string& method) {
        return "while ! grep -qa " + method + " " + received + " 2>/dev/null; do sleep 0.05; done\n";
    };
    std::string script = env.write_file(
        "standin.sh", "#!/bin/sh\nexec 3<&0\ncat <&3 > " + received + " &\n" + once_it_came("negotiate") + "printf '" +
                          octal(negotiated.buffer()) + "'\n" + once_it_came("close") + "printf '" +
                          octal(closed.buffer()) + "'\nwait\n");
    ::chmod(script.c_str(), 0755);
    auto r = vesk({"--rsh", script, "repo-list"}, RunOptions().with_env("VESK_REPO", "ssh://somehost/repo"));
    EXPECT_EQ(r.exit_code, 84) << r;
    EXPECT_TRUE(contains(r.err, "Vesk server is too old for open v1_or_v2=False. Required version 2.0.0b9")) << r;
    std::string sent = read_file(received);
    EXPECT_TRUE(contains(sent, "negotiate"));
    EXPECT_FALSE(contains(sent, "open"));
}

TEST_F(Remote, AnSshOptionInTheHostIsRefusedBeforeSshStarts) {
    const std::string marker = env.dir() + "/ssh-started";
    std::string script = env.write_file("fake-ssh.sh", "#!/bin/sh\ntouch " + marker + "\n");
    ::chmod(script.c_str(), 0755);
    auto r = vesk({"--rsh", script, "repo-info"},
                  RunOptions().with_env("VESK_REPO", "ssh://-oProxyCommand=touch%20/tmp/x/repo"));
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_FALSE(fs::exists(marker));
}

// ---------------------------------------------------------------- servers that keep the client waiting

// A lock on a local repository, held until release(): the server that opens
// the repository for a client waits for it, as long as the client's
// --lock-wait allows.
class HeldLock {
public:
    HeldLock(const VeskEnv& env, const std::string& repo) : gate_(env.dir() + "/release-the-lock") {
        auto made = env.run({"--repo", repo, "repo-create", "-e", "none"});
        EXPECT_EQ(made.exit_code, 0) << made;
        holder_ = env.start({"--repo", repo, "with-lock", "sh", "-c",
                             "echo held; while [ ! -e '" + gate_ + "' ]; do sleep 0.05; done"});
        EXPECT_TRUE(holder_->wait_for_output("held")) << holder_->err();
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void release() {
        if (!holder_) return;
        write_file(gate_, "");
        auto r = holder_->wait();
        EXPECT_EQ(r.exit_code, 0) << r;
        holder_.reset();
    }

private:
    std::string gate_;
    std::unique_ptr<vesk::test::VeskProcess> holder_;
};

// How a client reaches a `vesk serve` whose process the test can stop.
struct Transport {
    std::string name;
    RunOptions client;                  // the client's environment (VESK_REPO included)
    std::string idle_limit;             // VESK_REMOTE_TIMEOUT for it
    std::function<pid_t()> server_pid;  // once the client is talking to it
    std::function<void()> after;        // checks once the client ended and the server goes on
};

// A client waits for the lock on the server; the server is stopped with
// SIGSTOP while the client's request is outstanding. The client gives up
// after VESK_REMOTE_TIMEOUT with the connection-closed error, over a socket
// and over ssh alike, and leaves no ssh session behind once the server
// goes on.
TEST_F(Remote, AServerStoppedMidRequestEndsTheClientAtTheIdleLimit) {
    const std::string served = env.dir() + "/served/repo";
    HeldLock lock(env, served);
    std::vector<Transport> transports;

    const std::string sock = env.dir() + "/run/vesk.sock";
    auto socket_server = env.start({"--debug", "serve", "--socket", sock});
    ASSERT_TRUE(socket_server->wait_for_output("listening on socket")) << socket_server->err();
    transports.push_back({"socket", RunOptions().with_env("VESK_REPO", "socket://" + served), "1",
                          [&] { return socket_server->pid(); }, [] {}});

    TestSshd sshd;
    const std::string pid_file = env.dir() + "/served.pid";
    if (sshd.available()) {
        // The remote program tells its process id, then becomes the server.
        std::string wrapper = env.write_file("remote-vesk.sh", "#!/bin/sh\necho $$ > " + pid_file + "\nexec " +
                                                                   VeskEnv::binary() + " \"$@\"\n");
        ::chmod(wrapper.c_str(), 0755);
        // Over ssh the limit counts from the first request on, through ssh's
        // handshake and the remote program's start, which a loaded machine
        // can stretch past a second.
        transports.push_back({"ssh",
                              over_test_sshd(sshd)
                                  .with_env("VESK_REPO", "ssh://testhost/" + served)
                                  .with_env("VESK_REMOTE_PATH", wrapper),
                              "5",
                              [&] { return static_cast<pid_t>(std::stol(read_file(pid_file))); },
                              [&] {
                                  // Still waiting for the lock, it would see its input end only then.
                                  ::kill(static_cast<pid_t>(std::stol(read_file(pid_file))), SIGTERM);
                                  EXPECT_TRUE(sshd.wait_no_sessions()) << "the stopped server's session stayed";
                              }});
    }
    for (Transport& t : transports) {
        SCOPED_TRACE(t.name);
        RunOptions o = t.client;
        o.with_env("VESK_REMOTE_TIMEOUT", t.idle_limit).with_timeout(60);
        auto client = env.start({"--debug", "--socket", sock, "--lock-wait", "60", "repo-list"}, o);
        // The server's own record: it has begun waiting for the lock.
        ASSERT_TRUE(client->wait_for_output("LOCK-ACQUIRE: trying")) << client->err();
        const pid_t server = t.server_pid();
        ASSERT_GT(server, 0);
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
        auto r = client->wait();
        ::kill(server, SIGCONT);
        EXPECT_FALSE(r.timed_out) << r;
        EXPECT_EQ(r.exit_code, 81) << r;
        const std::string limit = t.idle_limit == "1" ? "1 second" : t.idle_limit + " seconds";
        EXPECT_TRUE(contains(r.err, "Connection closed by remote host. No reply from the server for " + limit +
                                    " (VESK_REMOTE_TIMEOUT).")) << r;
        t.after();
    }
    // The socket server may still be in the given-up request: SIGTERM ends
    // it all the same.
    lock.release();
    socket_server->send_signal(SIGTERM);
    auto end = socket_server->wait();
    EXPECT_FALSE(end.timed_out) << end;
    EXPECT_EQ(end.exit_code, 143) << end;
}

// The server works longer than the client's idle limit (here: it waits for
// a lock for three times the limit) and keeps the request alive meanwhile.
TEST_F(Remote, KeepAlivesCarryAClientThroughALongServerSideWait) {
    const std::string served = env.dir() + "/served/repo";
    HeldLock lock(env, served);
    const std::string sock = env.dir() + "/run/vesk.sock";
    auto server = env.start({"serve", "--socket", sock});
    ASSERT_TRUE(server->wait_for_output("listening on socket")) << server->err();
    auto client = env.start({"--debug", "--socket", sock, "--lock-wait", "60", "repo-list"},
                            RunOptions()
                                .with_env("VESK_REPO", "socket://" + served)
                                .with_env("VESK_REMOTE_TIMEOUT", "1")
                                .with_timeout(60));
    ASSERT_TRUE(client->wait_for_output("open is still running after 3 seconds")) << client->err();
    lock.release();
    auto r = client->wait();
    EXPECT_EQ(r.exit_code, 0) << r;
    server->send_signal(SIGTERM);
    server->wait();
}

// The socket server serves one connection at a time: clients behind it wait
// however long that takes (their idle limit starts with the server's first
// word), say once that they wait, and are served in turn.
TEST_F(Remote, QueuedSocketClientsSayTheyWaitAndAreNeverCutOff) {
    const std::string served = env.dir() + "/served/repo";
    ASSERT_EQ(vesk({"--repo", served, "repo-create", "-e", "none"}).exit_code, 0);
    const std::string sock = env.dir() + "/run/vesk.sock";
    auto server = env.start({"serve", "--socket", sock});
    ASSERT_TRUE(server->wait_for_output("listening on socket")) << server->err();
    // The connection being served: one that says nothing.
    int busy = vesk::testsupport::connect_unix_socket(sock);
    ASSERT_GE(busy, 0);
    ASSERT_TRUE(server->wait_for_output("Accepted a connection on socket")) << server->err();
    const RunOptions o = RunOptions()
                             .with_env("VESK_REPO", "socket://" + served)
                             .with_env("VESK_REMOTE_TIMEOUT", "1")
                             .with_timeout(60);
    const std::string waiting = "Waiting for vesk serve on socket " + sock +
                                ": it serves one connection at a time, so this client waits until the one before it "
                                "is done.";
    // The first waits in the server's listen queue, the second outside it
    // (its connection is refused for now: the queue is full).
    auto first = env.start({"--info", "--socket", sock, "repo-info"}, o);
    ASSERT_TRUE(first->wait_for_output(waiting)) << first->err();
    auto second = env.start({"--info", "--socket", sock, "repo-info"}, o);
    ASSERT_TRUE(second->wait_for_output(waiting)) << second->err();
    ::close(busy);
    for (auto* client : {first.get(), second.get()}) {
        auto r = client->wait();
        EXPECT_EQ(r.exit_code, 0) << r;
        size_t note = r.err.find(waiting);
        EXPECT_NE(note, std::string::npos) << r;
        EXPECT_EQ(r.err.find(waiting, note + 1), std::string::npos) << "said more than once: " << r;
    }
    server->send_signal(SIGTERM);
    server->wait();
}

}  // namespace

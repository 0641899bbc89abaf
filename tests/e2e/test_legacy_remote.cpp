// Sources of the older format behind a real `vesk serve`: over its UNIX
// socket and over ssh:// through a stand-in for ssh that runs the remote
// command here, with `repo-create --other-repo ... --from-vesk1`; and the
// failures a user meets there, each with its exit code.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/legacy_source.h"
#include "support/scratch.h"
#include "vesk/helpers/ini.h"
#include "vesk/logsetup.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::test::VeskEnv;
using vesk::testsupport::contains;
using vesk::testsupport::make_legacy_source;
using vesk::testsupport::write_file;

namespace {

// A test lays a source of the older format under old_dir and has repo-create build the related
// repository at target. The remote side runs on this machine, so both paths can be looked at
// directly.
class LegacyRemote : public E2ETest {
protected:
    std::string old_dir, target;

    void SetUp() override {
        old_dir = env.dir() + "/old";
        target = env.dir() + "/target";
        fs::create_directories(old_dir);
        // The sources are written in this process, which logs as the program does.
        vesk::setup_logging();
    }

    // The scripts take the place of ssh; the returned path is what a test passes with --rsh.
    std::string executable(const std::string& name, const std::string& body) {
        std::string path = env.write_file(name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // Stands in for ssh: drops the port and host and runs the command here.
    std::string local_rsh() { return executable("rsh.sh", "[ \"$1\" = -p ] && shift 2\nshift\nexec \"$@\"\n"); }

    // The remote side is started by the path in VESK_REMOTE_PATH, here the program under test, so
    // that both ends are the same build.
    RunOptions opts() const {
        return RunOptions()
            .with_env("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes")
            .with_env("VESK_REMOTE_PATH", VeskEnv::binary());
    }
    // extra goes in front of the command, where the global options --socket, --rsh and --lock-wait
    // belong.
    RunResult from_vesk1(const std::string& other, std::vector<std::string> extra = {},
                         const RunOptions& o = RunOptions()) {
        std::vector<std::string> args = extra;
        for (const char* a : {"--repo", "", "repo-create", "-e", "none", "--other-repo", "", "--from-vesk1"})
            args.emplace_back(a);
        // Fills the two empty placeholders, which sit 1 and 6 behind the extra arguments. With two
        // extras these are args[3] for the target and args[8] for the source.
        args[extra.size() + 1] = target;
        args[extra.size() + 6] = other;
        return vesk(args, o);
    }
    // A source is read under a lock, and both traces of that lock have to be gone afterwards, also
    // when the run failed.
    void expect_source_unlocked(const std::string& source) {
        EXPECT_FALSE(fs::exists(source + "/lock.exclusive"));
        EXPECT_FALSE(fs::exists(source + "/lock.roster"));
    }
};

TEST_F(LegacyRemote, ASourceServedOverASocketOrSshMakesARelatedRepository) {
    const std::string sock = env.dir() + "/run/vesk.sock";
    auto server = env.start({"serve", "--socket", sock});
    // The socket exists once this line is printed; a client started earlier could find nothing to
    // connect to.
    ASSERT_TRUE(server->wait_for_output("listening on socket")) << server->err();
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        const std::string source = old_dir + "/v" + std::to_string(version);
        make_legacy_source(source, version);
        auto r = from_vesk1("socket://" + source, {"--socket", sock}, opts());
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_TRUE(fs::exists(target + "/config")) << r;
        expect_source_unlocked(source);
        // The next version needs the target path free for a new repository.
        fs::remove_all(target);
    }
    // Stopped before the ssh part, so that nothing there can be answered by this server.
    server->send_signal(SIGTERM);
    server->wait();

    // A source of its own: the one above is known at its socket location.
    const std::string source = old_dir + "/over-ssh";
    make_legacy_source(source, 1);
    auto r = from_vesk1("ssh://oldhost/" + source, {"--rsh", local_rsh()}, opts());
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(fs::exists(target + "/config")) << r;
    expect_source_unlocked(source);
}

TEST_F(LegacyRemote, FailuresOverSshKeepTheirExitCodes) {
    const std::string good = old_dir + "/good";
    make_legacy_source(good, 1);
    const std::string bad_config = old_dir + "/bad-config";
    make_legacy_source(bad_config, 1);
    // Changes one value of a valid configuration and keeps the rest, so the refusal is about
    // segments_per_dir alone.
    vesk::IniFile cfg = vesk::IniFile::read_file(bad_config + "/config", vesk::IniFile::OptionCase::Fold);
    cfg.set("repository", "segments_per_dir", "0");
    write_file(bad_config + "/config", cfg.to_string());
    const std::string locked = old_dir + "/locked";
    make_legacy_source(locked, 1);
    // Held by a process of another host: never taken as stale.
    fs::create_directories(locked + "/lock.exclusive");
    write_file(locked + "/lock.exclusive/otherhost.4242-0", "");

    // A folder beside old_dir, so the source named good lies outside what the forced server may
    // open.
    const std::string allowed = env.dir() + "/allowed";
    fs::create_directories(allowed);
    const std::string rsh = local_rsh();
    // A forced command: whatever the client asks, this server runs.
    const std::string forced =
        executable("forced.sh", "exec " + VeskEnv::binary() + " serve --restrict-to-path " + allowed + "\n");
    struct Case {
        std::string name;
        std::string other;
        std::vector<std::string> extra;
        RunOptions options;
        int exit_code;
        std::vector<std::string> err_has;
    };
    // The same bad configuration appears twice: found locally it keeps its own code 16, while over
    // ssh it arrives as an error reported by the server and gives the general code 2. A missing
    // path keeps a code of its own, 13, over ssh too.
    const std::vector<Case> cases = {
        {"a bad configuration is the server's report",
         "ssh://oldhost/" + bad_config,
         {"--rsh", rsh},
         opts(),
         2,
         {"does not have a valid configuration"}},
        {"a bad configuration, locally", bad_config, {}, opts(), 16, {"does not have a valid configuration"}},
        {"a missing path", "ssh://oldhost/" + old_dir + "/missing", {"--rsh", rsh}, opts(), 13, {"does not exist."}},
        {"the forced restriction",
         "ssh://oldhost/" + good,
         {"--rsh", forced},
         opts(),
         83,
         {"Repository path not allowed: " + good + ".\n"}},
        {"a foreign host's lock",
         "ssh://oldhost/" + locked,
         {"--rsh", rsh, "--lock-wait", "1"},
         opts(),
         73,
         {"(timeout)."}},
        {"a missing remote program",
         "ssh://oldhost/" + good,
         {"--rsh", rsh},
         opts().with_env("VESK_REMOTE_PATH", "/nonexistent/vesk"),
         81,
         {"stderr: ", "/nonexistent/vesk", "Is vesk working on the server?"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lock case waits one second at most, because the foreign lock is not released during
        // the test.
        auto r = from_vesk1(c.other, c.extra, c.options);
        EXPECT_EQ(r.exit_code, c.exit_code) << r;
        for (const std::string& text : c.err_has) EXPECT_TRUE(contains(r.err, text)) << text << "\n" << r;
        // A failure must not leave a half-made repository; the next case also needs the path free.
        EXPECT_FALSE(fs::exists(target)) << "a failed repo-create left its repository";
    }
    expect_source_unlocked(good);
}

TEST_F(LegacyRemote, AnSshOptionInTheHostIsRefusedBeforeSshStarts) {
    const std::string marker = env.dir() + "/ssh-started";
    // Does nothing but leave a marker, so the absence of the file proves that no ssh was started.
    const std::string rsh = executable("fake-ssh.sh", "touch " + marker + "\n");
    // A host that begins with a dash would be read by ssh as an option and not as a destination,
    // so the location has to be refused while it is still only text.
    auto r = from_vesk1("ssh://-oProxyCommand=touch%20/tmp/x/repo", {"--rsh", rsh}, opts());
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace

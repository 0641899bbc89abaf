#include "veskstore/backends/rclone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "support/bytes.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/helpers/json.h"
#include "vesk/logsetup.h"
#include "veskstore/backend_contract.h"
#include "veskstore/registry.h"

using namespace vesk::store;
namespace fs = std::filesystem;
using vesk::testsupport::make_temp_dir;
using vesk::testsupport::read_file;
using vesk::testsupport::ScopedEnv;
using vesk::testsupport::TempDir;
using vesk::testsupport::write_file;

namespace {

// ---------------------------------------------------------------- a real rclone

// The environment that defines the local remote "vesktest:" without any
// configuration file of the user's.
void set_rclone_env() {
    // Removed when the test program ends.
    static const TempDir dir{"rclone-conf"};
    // Built after dir and on the first call alone. Later calls merely set the two variables again,
    // with the same path.
    static const std::string conf = [] {
        write_file(dir / "rclone.conf", "");
        return dir / "rclone.conf";
    }();
    ::setenv("RCLONE_CONFIG", conf.c_str(), 1);
    ::setenv("RCLONE_CONFIG_VESKTEST_TYPE", "local", 1);
}

// Why the real rclone cannot be used here; empty when it can.
const std::string& rclone_missing() {
    // Worked out once and kept. The first call comes while googletest registers the parameterized
    // suites, before a FakeRclone fixture points RCLONE_BINARY at its script, so the answer
    // describes the surrounding environment and not the fake.
    static const std::string why = []() -> std::string {
        set_rclone_env();
        // A binary chosen by the caller counts as unusable, whatever it is, so the real tests run
        // with the rclone found by default or not at all.
        if (const char* b = std::getenv("RCLONE_BINARY"); b && *b) return "RCLONE_BINARY is set";
        // Building the back end already runs the version probe but starts no daemon, so this is a
        // cheap check. The text of the error becomes the skip message.
        try {
            (void)get_rclone_backend("rclone:vesktest:/tmp");
            return {};
        } catch (const BackendError& e) {
            return e.what();
        }
    }();
    return why;
}

// What tells a file that was written from one that was not.
struct FileState {
    // A temporary renamed over the item shows as a new inode, a rewrite in place as a new size or
    // modification time. Comparing all three catches both ways of storing.
    ino_t ino;
    off_t size;
    int64_t mtime_ns;
    bool operator==(const FileState&) const = default;
};

// Maps the names of the regular files directly in dir to their states. A missing or unreadable
// directory gives an empty map, and a file that vanishes between the listing and stat is skipped,
// because a store may be renaming files while this runs.
std::map<std::string, FileState> file_states(const fs::path& dir) {
    std::map<std::string, FileState> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st;
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Both parts of the time go into one number: 2 seconds and 5 nanoseconds become
        // 2000000005. The 64-bit type is needed before the multiplication, as today's seconds
        // times 1000000000 do not fit in 32 bits.
        out[it->path().filename().string()] =
            FileState{st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
}

// A store through a daemon of its own, slowed down (RCLONE_BWLIMIT) so that
// it can be caught midway: the daemon is killed once a file of the item's
// directory that was not there as it is now (the item rewritten in place,
// or a temporary) holds at least cut_at bytes.
bool rclone_cut_store(const std::string& location, const std::string& name, const std::string& value,
                      size_t cut_at) {
    // Returns true when the store was really cut: the killer thread saw enough bytes and sent the
    // signal, and the store then threw.
    set_rclone_env();
    std::unique_ptr<Rclone> be;
    {
        // The daemon inherits the limit when open starts it, so the variable has to be set only
        // over this block and does not slow down daemons of later tests.
        ScopedEnv slow("RCLONE_BWLIMIT", "1M");
        be = get_rclone_backend("rclone:vesktest:" + location);
        be->open();
    }
    const pid_t daemon = be->daemon_pid();
    const fs::path dir = fs::path(location) / fs::path(name).parent_path();
    // Taken before the store begins. With cut_at 1000, an old item of 5000 bytes must not trigger
    // the kill by itself; it counts once its state differs from this snapshot.
    const auto before = file_states(dir);
    // Shared between the two threads: done tells the killer to stop looking, killed tells this
    // function that the signal was sent.
    std::atomic<bool> done{false}, killed{false};
    std::thread killer([&] {
        while (!done) {
            for (const auto& [n, st] : file_states(dir)) {
                auto was = before.find(n);
                // A file qualifies if its name is new or its state has changed, and if it has
                // reached cut_at. The item and its temporary are treated alike, so the check does
                // not depend on how the back end writes.
                if ((was == before.end() || !(was->second == st)) && static_cast<size_t>(st.size) >= cut_at) {
                    ::kill(daemon, SIGKILL);
                    killed = true;
                    return;
                }
            }
            // The short pause keeps the polling frequent enough to catch a slowed upload midway
            // without spinning on the directory.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    bool failed = false;
    try {
        be->store(name, value);
    } catch (const std::exception&) {
        // The exception is the expected outcome of a killed daemon, so it is noted and not passed
        // on.
        failed = true;
    }
    // Must come before the join: if no file ever reached cut_at, the killer would loop for good.
    // The join in turn comes before the back end is released, since the thread may still signal
    // the daemon's pid.
    done = true;
    killer.join();
    be.reset();
    // Both are needed. A store that finished before the signal took effect, or one that failed
    // without it, was not cut and gives false.
    return failed && killed;
}

// Describes the rclone back end to the contract suites: a name, how to make a location, how to
// open a back end on it and how to clean up. The location is a "store" directory not yet created
// inside a fresh temporary one, which is why cleaning up removes the parent path.
std::vector<contract::BackendFactory> rclone_factories() {
    if (!rclone_missing().empty()) return {};
    contract::BackendFactory f{
        "Rclone",
        [] { return make_temp_dir("rclone") + "/store"; },
        [](const std::string& location) -> std::unique_ptr<BackendBase> {
            // The remote "vesktest:" exists only through these variables, so they are set again
            // before each back end is built.
            set_rclone_env();
            return get_rclone_backend("rclone:vesktest:" + location);
        },
        [](const std::string& location) { fs::remove_all(fs::path(location).parent_path()); },
        // open only starts the daemon; the storage is first looked at by a request.
        false,
    };
    f.cut_store = rclone_cut_store;
    return {f};
}

// ---------------------------------------------------------------- a fake rclone

// A stand-in for the program: answers the version probe as told, and as a
// daemon serves on 127.0.0.1:0 like rclone does (announcing the port on
// standard error), checks the credentials, answers "rc/noop" and then the
// statuses of FAKE_RCLONE_STATUSES in turn (200 after they run out), and logs
// every start and request (with its JSON body, or the file name of an
// upload) as JSON lines to FAKE_RCLONE_LOG.
constexpr std::string_view FAKE_RCLONE = R"PY(#!/usr/bin/python3
import base64, hashlib, http.server, json, os, re, sys
log_path = os.environ["FAKE_RCLONE_LOG"]
def log(rec):
    with open(log_path, "a") as f:
        f.write(json.dumps(rec) + "\n")
if sys.argv[1:] == ["rc", "--loopback", "core/version"]:
    v = os.environ.get("FAKE_RCLONE_VERSION", "1.60.1")
    if v == "notjson":
        print("rclone says hello")
    elif v == "fail":
        sys.exit(1)
    else:
        print(json.dumps({"version": "v" + v, "decomposed": [int(x) for x in v.split(".")]}))
    sys.exit(0)
pw = os.environ.get("RCLONE_RC_PASS", "")
log({"start": sys.argv[1:], "env_pass": len(pw), "pw_hash": hashlib.sha256(pw.encode()).hexdigest(),
     "passphrase_env": [k for k in os.environ if "PASSPHRASE" in k], "pid": os.getpid()})
if os.environ.get("FAKE_RCLONE_DIE"):
    sys.stderr.write("2026/01/01 00:00:00 Failed to start remote control: bind: address already in use\n")
    sys.exit(1)
if os.environ.get("FAKE_RCLONE_WRONG_PASS"):
    pw = "something else"
statuses = [int(s) for s in os.environ.get("FAKE_RCLONE_STATUSES", "").split(",") if s]
expected = "Basic " + base64.b64encode(("vesk:" + pw).encode()).decode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def handle_any(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n else b""
        auth_ok = self.headers.get("Authorization") == expected
        rec = {"method": self.command, "path": self.path, "range": self.headers.get("Range"), "auth_ok": auth_ok,
               "body_size": len(body)}
        if body[:1] == b"{":
            rec["json"] = json.loads(body)
        upload = re.search(rb'filename="([^"]*)"', body[:4096])
        if upload:
            rec["upload_name"] = upload.group(1).decode()
        log(rec)
        if not auth_ok:
            return self.answer(401, '{"error": "unauthorized"}')
        if self.path == "/rc/noop":
            return self.answer(200, '{"value": "noop"}')
        status = statuses.pop(0) if statuses else 200
        if status != 200:
            return self.answer(status, '{"error": "injected %d"}' % status)
        if self.command == "GET":
            return self.answer(206 if self.headers.get("Range") else 200, "x")
        if self.path == "/operations/stat":
            return self.answer(200, '{"item": null}')
        if self.path == "/operations/list":
            return self.answer(200, '{"list": []}')
        return self.answer(200, "{}")
    do_GET = handle_any
    do_POST = handle_any
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
sys.stderr.write("2026/01/01 00:00:00 NOTICE: Serving remote control on http://127.0.0.1:%d/\n" % srv.server_port)
sys.stderr.flush()
srv.serve_forever()
)PY";

// The log records of the fake, one JSON object each.
std::vector<vesk::Json> fake_log(const std::string& path) {
    // Relies on the newline the fake writes after each record. For "{}\n{}\n" the first record is
    // cut at 0 to 2, the second at 3 to 5, and pos 6 ends the loop. An empty log gives an empty
    // vector.
    std::vector<vesk::Json> out;
    std::string text = read_file(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        out.push_back(vesk::parse_json(text.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    return out;
}

bool process_gone(pid_t pid) {
    // A reaped process is gone; one whose parent died may linger as a zombie
    // until init reaps it, which counts as ended too.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // The stat line holds the program name in parentheses, and the name may contain a parenthesis
    // itself, so the last one is searched for. In "12 (a) b) Z 1" it is at index 8 and the state
    // letter at index 10.
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'Z';
}

// Polls until the process has ended or the time is up. With a timeout of 0 the loop is not entered
// and the process is looked at once, which is how the tests demand that a daemon has already ended
// when close returns.
bool wait_gone(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return process_gone(pid);
}

// Gives each test its own copy of the fake program and its own log. A test sets FAKE_RCLONE_
// variables, opens a back end from make, and then reads requests and starts to see what reached
// the fake.
class FakeRclone : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::setup_logging();
        if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the fake rclone needs /usr/bin/python3";
        // The script is written anew for each test and needs the execute bit, as the back end runs
        // it as a program.
        write_file(binary, FAKE_RCLONE);
        ::chmod(binary.c_str(), 0755);
    }
    // A back end over the fake, built through the URL (with the version probe).
    std::unique_ptr<Rclone> make(const std::string& url = "rclone:fake:repo") { return get_rclone_backend(url); }
    // Request records are told from start records by their "method" key. They are in order of
    // arrival and include the "rc/noop" that open sends, so index 0 is that probe for a single
    // back end.
    std::vector<vesk::Json> requests() {
        std::vector<vesk::Json> out;
        for (auto& r : fake_log(log)) if (r.find("method")) out.push_back(r);
        return out;
    }
    // One record for each daemon started. The version probe exits before the fake logs anything,
    // so it does not appear here.
    std::vector<vesk::Json> starts() {
        std::vector<vesk::Json> out;
        for (auto& r : fake_log(log)) if (r.find("start")) out.push_back(r);
        return out;
    }

    // The order of these members matters: the paths are built from dir, and the variables from the
    // paths. Destruction runs backwards, so the environment is restored before the directory is
    // removed.
    TempDir dir{"fake-rclone"};
    std::string binary = dir / "rclone";
    std::string log = dir / "log";
    ScopedEnv env_binary{"RCLONE_BINARY", binary};
    ScopedEnv env_log{"FAKE_RCLONE_LOG", log};
};

}  // namespace

namespace vesk::store::contract {
// Without a usable rclone the factory list is empty and both suites have no test. googletest would
// report that as a failure unless it is allowed here.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BackendContract);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StoreOverBackend);
// The factory's name replaces the plain index in the test names.
INSTANTIATE_TEST_SUITE_P(Rclone, BackendContract, ::testing::ValuesIn(rclone_factories()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Rclone, StoreOverBackend, ::testing::ValuesIn(rclone_factories()),
                         [](const auto& info) { return info.param.name; });
}  // namespace vesk::store::contract

// ---------------------------------------------------------------- without any rclone

TEST(RcloneReply, FsText) {
    // A slash is appended so that names can be joined on directly, except after a colon, where the
    // text is the bare remote, or where a slash is already there.
    struct Case {
        const char* remote;
        const char* fs;
    } cases[] = {
        {"remote:", "remote:"}, {"remote:repo", "remote:repo/"}, {"remote:repo/", "remote:repo/"},
        {"remote:/abs/path", "remote:/abs/path/"}, {"/local/dir", "/local/dir/"},
    };
    for (const auto& c : cases) EXPECT_EQ(rclone_fs_text(c.remote), c.fs) << c.remote;
    // A URL with another scheme gives a null pointer and not an error. "rclon:x" shows that the
    // whole prefix has to match.
    EXPECT_EQ(get_rclone_backend("file:///x"), nullptr);
    EXPECT_EQ(get_rclone_backend("rclon:x"), nullptr);
    // rclone's object serving ends the remote at the first "]": such a path
    // could be written but never read back.
    EXPECT_TRUE(vesk::testsupport::throws<BackendError>(
        [&] { (void)get_rclone_backend("rclone:remote:a]b"); },
        [&](const BackendError& e) {
            EXPECT_STREQ(e.what(), "rclone cannot serve objects below a path that contains \"]\": remote:a]b/");
        }));
}

TEST(RcloneReply, ListAndStat) {
    // Checks three rules at once: names ending in ".tmp" are left out, the result is sorted by
    // name, and the type comes from IsDir. The input order b, a.tmp, a becomes a, b.
    auto items = rclone_reply::parse_list(
        R"({"list": [{"Name": "b", "Size": 2, "IsDir": false, "Path": "ns/b"},
                     {"Name": "a.tmp", "Size": 1, "IsDir": false},
                     {"Name": "a", "Size": -1, "IsDir": true}]})");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], (ItemInfo{"a", true, 0, true}));  // a directory's -1 is 0
    EXPECT_EQ(items[1], (ItemInfo{"b", true, 2, false}));
    // A null item and a missing one both mean that nothing is there, which is an answer and not an
    // error. The name reported is the last part of the path asked for: "ns/x" gives "x".
    EXPECT_EQ(rclone_reply::parse_stat(R"({"item": null})", "ns/x"), (ItemInfo{"x", false, 0, false}));
    EXPECT_EQ(rclone_reply::parse_stat(R"({})", "x"), (ItemInfo{"x", false, 0, false}));
    EXPECT_EQ(rclone_reply::parse_stat(R"({"item": {"Name": "x", "Size": 5, "IsDir": false}})", "ns/x"),
              (ItemInfo{"x", true, 5, false}));
}

TEST(RcloneReply, TimedListKeepsTemporariesWithTheirTimes) {
    // Unlike parse_list, this parser keeps the ".tmp" names, because the sweep for stale
    // temporaries needs them along with their age.
    auto entries = rclone_reply::parse_timed_list(
        R"({"list": [{"Name": "b-abcdefgh.tmp", "Size": 3, "IsDir": false, "ModTime": "2001-01-01T00:00:00.000000000Z"},
                     {"Name": "a", "Size": -1, "IsDir": true, "ModTime": "2026-12-17T09:44:23.983353493+01:00"},
                     {"Name": "c", "Size": 1, "IsDir": false},
                     {"Name": "d", "Size": 1, "IsDir": false, "ModTime": "0001-01-01T00:00:00Z"},
                     {"Name": "e", "Size": 1, "IsDir": false, "ModTime": ""}]})");
    // In name order, not in the order of the reply. As an example of the time, 09:44:23.983353493
    // at +01:00 is 08:44:23 UTC with 983353 microseconds. An entry with no usable time stays in
    // the list with an empty time.
    struct Expected {
        ItemInfo info;
        std::optional<int64_t> mtime_us;
    } expected[] = {
        {{"a", true, 0, true}, int64_t{1797497063983353}},  // the offset is applied, nanoseconds cut
        {{"b-abcdefgh.tmp", true, 3, false}, int64_t{978307200} * 1000000},
        {{"c", true, 1, false}, std::nullopt},  // no time
        {{"d", true, 1, false}, std::nullopt},  // rclone's zero time: unknown
        {{"e", true, 1, false}, std::nullopt},  // asked without times
    };
    // Has to stop the test on a mismatch, as the loop below uses one index for both sequences.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].info, expected[i].info) << i;
        EXPECT_EQ(entries[i].mtime_us, expected[i].mtime_us) << i;
    }
}

TEST(RcloneReply, MalformedRepliesAreBackendErrors) {
    // Covers wrong shapes from the outside in: no JSON, no object, no list, then single fields of
    // the wrong type or missing. A size of -1 is accepted for directories alone, and
    // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit size.
    const char* lists[] = {
        "",
        "not json",
        "[]",
        R"({"list": {}})",
        R"({"list": [1]})",
        R"({"list": [{"Name": 1, "Size": 1, "IsDir": false}]})",
        R"({"list": [{"Name": "a", "Size": "1", "IsDir": false}]})",
        R"({"list": [{"Name": "a", "Size": 1.5, "IsDir": false}]})",
        R"({"list": [{"Name": "a", "Size": 1, "IsDir": 0}]})",
        R"({"list": [{"Name": "a", "IsDir": false}]})",
        R"({"list": [{"Name": "a", "Size": -1, "IsDir": false}]})",
        R"({"list": [{"Name": "a", "Size": 18446744073709551615, "IsDir": false}]})",
    };
    for (const char* r : lists) {
        EXPECT_THROW(rclone_reply::parse_list(r), BackendError) << r;
        EXPECT_THROW(rclone_reply::parse_timed_list(r), BackendError) << r;
    }
    // A time that is present has to be a string and parse to its end: month 13 and the extra "z"
    // are both refused. Only a missing, empty or zero time means unknown.
    for (const char* t : {"5", R"("yesterday")", R"("2001-13-01T00:00:00Z")", R"("2001-01-01T00:00:00Zz")"}) {
        const std::string r =
            std::string(R"({"list": [{"Name": "a", "Size": 1, "IsDir": false, "ModTime": )") + t + "}]}";
        EXPECT_THROW(rclone_reply::parse_timed_list(r), BackendError) << r;
    }
    // An item that is there must be complete. This differs from a null or missing item, which
    // means that the object does not exist.
    for (const char* r : {R"({"item": 3})", R"({"item": {"Name": "x"}})", "[null]"})
        EXPECT_THROW(rclone_reply::parse_stat(r, "x"), BackendError) << r;
    // Both fields are required with their types: "decomposed" as a list of integers for comparing,
    // "version" as a string for messages.
    for (const char* r : {R"({"version": "v1"})", R"({"decomposed": [1], "version": 1})",
                          R"({"decomposed": ["1"], "version": "v1"})", R"({"decomposed": 1, "version": "v1"})"})
        EXPECT_THROW(rclone_reply::parse_version(r), BackendError) << r;
}

// The port has to be in 1 to 65535 and followed by a slash. The slash shows that the number is
// complete: "4118" at the end of a partly read line could be the start of 41189.
TEST(RcloneReply, ListenPort) {
    struct Case {
        const char* line;
        std::optional<uint16_t> port;
    } cases[] = {
        {"2026/12/16 08:54:05 NOTICE: Serving remote control on http://127.0.0.1:41189/", 41189},
        {"NOTICE: Serving remote control on http://127.0.0.1:1/", 1},
        // Only a port on the loopback address we asked for counts.
        {"NOTICE: Serving remote control on http://0.0.0.0:41189/", std::nullopt},
        {"NOTICE: Serving remote control on http://127.0.0.1:/", std::nullopt},
        {"NOTICE: Serving remote control on http://127.0.0.1:0/", std::nullopt},
        {"NOTICE: Serving remote control on http://127.0.0.1:65536/", std::nullopt},
        {"NOTICE: Serving remote control on http://127.0.0.1:4118", std::nullopt},
        {"NOTICE: Serving remote control on http://127.0.0.1:999999999/", std::nullopt},
        {"some other line", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rclone_reply::parse_listen_port(c.line), c.port) << c.line;
}

// ---------------------------------------------------------------- over the fake

TEST_F(FakeRclone, VersionCheck) {
    // The parts are compared as numbers from the left. 0.99.0 is refused although 99 is above 57,
    // and 2.0.0 is accepted although 0 is below it.
    struct Case {
        const char* version;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"1.56.2", "rclone version must be at least v1.57.0 - found v1.56.2"},
        {"0.99.0", "rclone version must be at least v1.57.0 - found v0.99.0"},
        {"1.57.0", nullptr},
        {"1.60.1", nullptr},
        {"2.0.0", nullptr},
        {"notjson", "rclone binary not found on the path or not working properly"},
        {"fail", "rclone binary not found on the path or not working properly"},
    };
    for (const auto& c : cases) {
        // The probe runs inside make, so the variable needs to hold for this one turn of the loop
        // and no daemon is started.
        ScopedEnv v("FAKE_RCLONE_VERSION", c.version);
        if (!c.error) {
            EXPECT_NE(make(), nullptr) << c.version;
            continue;
        }
        EXPECT_TRUE(vesk::testsupport::throws<BackendDoesNotExist>(
            [&] { (void)make(); },
            [&](const BackendDoesNotExist& e) { EXPECT_STREQ(e.what(), c.error) << c.version; })) << c.version;
    }
    // A program that cannot be started gives the same message as one that starts and answers
    // nonsense.
    ScopedEnv missing("RCLONE_BINARY", dir / "no-such-program");
    EXPECT_TRUE(vesk::testsupport::throws<BackendDoesNotExist>(
        [&] { (void)make(); },
        [&](const BackendDoesNotExist& e) {
            EXPECT_STREQ(e.what(), "rclone binary not found on the path or not working properly");
        }));
}

TEST_F(FakeRclone, RequestsCarryCredentialsAndRanges) {
    // Set so that the fake's record can show that this variable is not handed on to the daemon.
    ScopedEnv passphrase("VESK_PASSPHRASE", "secret");
    // The blank and the "#" would break a URL if they were sent as they are, so they test the
    // encoding below.
    auto be = make("rclone:fake:my repo#");
    // Before open there is no daemon to ask, so both calls have to refuse instead of starting one.
    EXPECT_THROW(be->load("x"), BackendMustBeOpen);
    EXPECT_THROW(be->close(), BackendMustBeOpen);
    be->open();
    EXPECT_THROW(be->open(), BackendMustNotBeOpen);
    // The arguments are the size and then the offset. HTTP ranges include their last byte, so 1024
    // bytes from 0 become "bytes=0-1023"; with no size the range stays open, as in "bytes=10-".
    EXPECT_EQ(be->load("ns/x", 1024, 0), "x");
    EXPECT_EQ(be->load("ns/x", std::nullopt, 10), "x");
    EXPECT_EQ(be->load("ns/x"), "x");
    EXPECT_EQ(be->load("ns/x", 0, 5), "");  // asks nothing
    be->load("ns/100%#?[x]");
    EXPECT_FALSE(be->info("ns/x").exists);
    be->store("ns/sub/item", std::string(100000, 'v'));
    be->close();

    auto reqs = requests();
    // One probe from open, four loads, one info, and an upload and a move for the store. The load
    // of size 0 adds nothing.
    ASSERT_EQ(reqs.size(), 8u);
    for (const auto& r : reqs) EXPECT_EQ(r.at("auth_ok"), vesk::Json(true)) << r.dump();
    EXPECT_EQ(reqs[0].at("path"), vesk::Json("/rc/noop"));
    EXPECT_EQ(reqs[1].at("range"), vesk::Json("bytes=0-1023"));
    // The remote goes between brackets with its slash kept, while colon, blank and "#" are
    // encoded. Brackets in an object's name are encoded too, as the case of "ns/100%#?[x]" shows,
    // so they cannot be mistaken for the enclosing pair.
    EXPECT_EQ(*reqs[1].at("path").as_string(), std::string("/[fake%3Amy%20repo%23/]/ns/x"));
    EXPECT_EQ(reqs[2].at("range"), vesk::Json("bytes=10-"));
    EXPECT_TRUE(reqs[3].at("range").is_null());
    EXPECT_EQ(*reqs[4].at("path").as_string(), std::string("/[fake%3Amy%20repo%23/]/ns/100%25%23%3F%5Bx%5D"));
    EXPECT_EQ(reqs[5].at("path"), vesk::Json("/operations/stat"));
    // In the query the slashes are encoded as well, and "remote" names the directory. The file
    // name travels in the body of the upload.
    EXPECT_EQ(reqs[6].at("path"), vesk::Json("/operations/uploadfile?fs=fake%3Amy%20repo%23%2F&remote=ns%2Fsub"));
    // The body is larger than the value because the form framing with the file name surrounds it.
    EXPECT_GT(*reqs[6].at("body_size").as_int(), 100000);
    EXPECT_EQ(reqs[7].at("path"), vesk::Json("/operations/movefile"));

    auto st = starts();
    ASSERT_EQ(st.size(), 1u);
    // The arguments carry the user name but not the password. That reaches the daemon through its
    // environment, where the fake measures its length.
    EXPECT_EQ(st[0].at("start").dump(),
              R"(["rcd", "--rc-user", "vesk", "--rc-addr", "127.0.0.1:0", "--rc-serve", "--use-server-modtime"])");
    EXPECT_EQ(st[0].at("env_pass"), vesk::Json(43));
    EXPECT_EQ(st[0].at("passphrase_env").size(), 0u);
    EXPECT_TRUE(wait_gone(static_cast<pid_t>(*st[0].at("pid").as_int()), std::chrono::seconds(0)));
}

// Each status answers one request in turn, and 200 follows when they run out. "200,500,500,500" on
// a store is one upload, three moves and one delete, so 5 requests. A load gives up after its
// third 500 although a 200 was waiting. The 403 and 404 cases show that such answers are not tried
// again, and a delete is not repeated even on a 500.
TEST_F(FakeRclone, InjectedStatuses) {
    struct Case {
        const char* statuses;
        const char* op;
        const char* error;  // nullptr: succeeds
        int requests;       // after rc/noop
    } cases[] = {
        // A store is an upload and a move, each tried up to three times; a
        // failed one deletes its upload.
        {"500,500,200", "store", nullptr, 4},
        {"500,500,500", "store", "rclone rc command failed: error 500: {\"error\": \"injected 500\"}", 4},
        {"200,500,500,200", "store", nullptr, 4},
        {"200,500,500,500", "store", "rclone rc command failed: error 500: {\"error\": \"injected 500\"}", 5},
        {"500,500,200", "load", nullptr, 3},
        {"500,500,500,200", "load", "rclone rc command failed: error 500: {\"error\": \"injected 500\"}", 3},
        {"500", "delete", "rclone rc command failed: error 500: {\"error\": \"injected 500\"}", 1},
        {"403", "store", "rclone rc command failed: error 403: {\"error\": \"injected 403\"}", 2},
        {"200,404", "store", "rclone: the upload of ns/x vanished before it was moved into place: Not Found: error 404: "
                             "{\"error\": \"injected 404\"}", 3},
        {"404", "load", "ObjectNotFound", 1},
        {"404", "delete", "ObjectNotFound", 1},
        {"404", "list", "ObjectNotFound", 1},
        {"404", "info", nullptr, 1},  // exists false
    };
    for (const auto& c : cases) {
        // The fake appends to its log, so it is removed to let each case count its own requests.
        fs::remove(log);
        // The fake reads its statuses when it starts, so they have to be set before open.
        ScopedEnv statuses("FAKE_RCLONE_STATUSES", c.statuses);
        auto be = make();
        be->open();
        auto run = [&] {
            std::string op = c.op;
            if (op == "store") be->store("ns/x", "value");
            if (op == "load") be->load("ns/x");
            if (op == "delete") be->delete_("ns/x");
            if (op == "list") be->list("ns");
            if (op == "info") {
                EXPECT_FALSE(be->info("ns/x").exists);
            }
        };
        if (!c.error) {
            EXPECT_NO_THROW(run()) << c.statuses << " " << c.op;
        } else if (std::string_view(c.error) == "ObjectNotFound") {
            EXPECT_TRUE(vesk::testsupport::throws<ObjectNotFound>(
                [&] { run(); },
                [&](const ObjectNotFound& e) {
                    EXPECT_STREQ(e.what(), "Not Found: error 404: {\"error\": \"injected 404\"}");
                })) << c.op;
        } else {
            try {
                run();
                ADD_FAILURE() << c.statuses << " " << c.op;
            } catch (const ObjectNotFound&) {
                // This handler comes first so that a missing object is not taken for a general
                // failure. A store whose upload vanished has to report an ordinary back end error,
                // because the caller never asked for an existing object.
                ADD_FAILURE() << c.op;
            } catch (const BackendError& e) {
                EXPECT_STREQ(e.what(), c.error) << c.statuses << " " << c.op;
            }
        }
        be->close();
        // The one added is the "rc/noop" from open, which the fake answers without using up a
        // status. close sends no request.
        EXPECT_EQ(requests().size(), static_cast<size_t>(c.requests + 1)) << c.statuses << " " << c.op;
    }
}

TEST_F(FakeRclone, AStoreUploadsATemporaryAndMovesItIntoPlace) {
    struct Case {
        const char* statuses;
        bool stored;
        // Each failed store ends with a delete of the temporary, whether the upload or the move
        // failed, so that no partial file stays behind.
        std::vector<std::string> paths;  // after rc/noop
    } cases[] = {
        {"", true, {"uploadfile", "movefile"}},
        {"200,403", false, {"uploadfile", "movefile", "deletefile"}},
        {"403", false, {"uploadfile", "deletefile"}},
        {"403,404", false, {"uploadfile", "deletefile"}},  // nothing was left to delete
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statuses);
        fs::remove(log);
        ScopedEnv statuses("FAKE_RCLONE_STATUSES", c.statuses);
        auto be = make();
        be->open();
        if (c.stored) {
            EXPECT_NO_THROW(be->store("ns/sub/item", "value"));
        } else {
            EXPECT_THROW(be->store("ns/sub/item", "value"), BackendError);
        }
        be->close();
        auto reqs = requests();
        // Stops on a wrong count before the records are indexed. Request i of the case is record i
        // + 1, after the probe.
        ASSERT_EQ(reqs.size(), c.paths.size() + 1);
        for (size_t i = 0; i < c.paths.size(); ++i)
            EXPECT_TRUE(reqs[i + 1].at("path").as_string()->starts_with("/operations/" + c.paths[i])) << i;
        // The upload goes to a temporary beside the item, named as the file
        // back end names its temporaries.
        EXPECT_EQ(*reqs[1].at("path").as_string(), "/operations/uploadfile?fs=fake%3Arepo%2F&remote=ns%2Fsub");
        const std::string tmp = *reqs[1].at("upload_name").as_string();
        // 17 characters are "item-" with 5, eight random lowercase letters and ".tmp" with 4. The
        // sweep for stale temporaries recognises them by this form, so the two must agree.
        EXPECT_TRUE(tmp.size() == 17 && tmp.starts_with("item-") && tmp.ends_with(".tmp") &&
                    std::all_of(tmp.begin() + 5, tmp.end() - 4, [](char ch) { return ch >= 'a' && ch <= 'z'; }))
            << tmp;
        // The move has to name the very temporary that was uploaded and put it in the item's own
        // directory. The texts are compared as dumped.
        if (c.paths[1] == "movefile") {
            EXPECT_EQ(reqs[2].at("json").dump(), vesk::Json::obj({{"srcFs", "fake:repo/"},
                                                                  {"srcRemote", "ns/sub/" + tmp},
                                                                  {"dstFs", "fake:repo/"},
                                                                  {"dstRemote", "ns/sub/item"}})
                                                     .dump());
        }
        if (c.paths.back() == "deletefile") {
            EXPECT_EQ(reqs.back().at("json").dump(),
                      vesk::Json::obj({{"fs", "fake:repo/"}, {"remote", "ns/sub/" + tmp}}).dump());
        }
    }
}

TEST_F(FakeRclone, WrongPasswordIs401) {
    // Makes the fake expect another password than it was given, so the first request of open is
    // already refused.
    ScopedEnv wrong("FAKE_RCLONE_WRONG_PASS", "1");
    auto be = make();
    EXPECT_TRUE(vesk::testsupport::throws<BackendError>(
        [&] { be->open(); },
        [&](const BackendError& e) {
            EXPECT_STREQ(e.what(), "rclone rc command failed: error 401: {\"error\": \"unauthorized\"}");
        }));
    EXPECT_FALSE(be->is_open());
    // One start shows that a refused password is not retried like a daemon that dies. The failed
    // open has also ended that daemon itself, hence the timeout of 0.
    auto st = starts();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_TRUE(wait_gone(static_cast<pid_t>(*st[0].at("pid").as_int()), std::chrono::seconds(0)));
}

TEST_F(FakeRclone, DaemonThatDiesAtStartIsRetriedABoundedNumberOfTimes) {
    // The fake handles the version probe before it looks at this variable, so make succeeds and
    // the failure appears in open.
    ScopedEnv die("FAKE_RCLONE_DIE", "1");
    auto be = make();
    EXPECT_TRUE(vesk::testsupport::throws<BackendError>(
        [&] { be->open(); },
        [&](const BackendError& e) {
            // The message names the number of attempts and quotes what the program last wrote to
            // standard error. The 5 here and START_ATTEMPTS below have to change together.
            EXPECT_TRUE(vesk::testsupport::contains(e.what(), "rclone rcd did not start (5 attempts)")) << e.what();
            EXPECT_TRUE(vesk::testsupport::contains(e.what(), "bind: address already in use")) << e.what();
        }));
    EXPECT_FALSE(be->is_open());
    EXPECT_EQ(starts().size(), static_cast<size_t>(Rclone::START_ATTEMPTS));
}

TEST_F(FakeRclone, TwoBackEndsRunTwoDaemons) {
    auto a = make(), b = make();
    a->open();
    b->open();
    // Each daemon picks a free port by itself, so two back ends in one program do not collide.
    EXPECT_NE(a->daemon_port(), b->daemon_port());
    EXPECT_NE(a->daemon_pid(), b->daemon_pid());
    a->store("x", "1");
    b->store("x", "2");
    auto st = starts();
    ASSERT_EQ(st.size(), 2u);
    // The passwords differ, so a request sent to the other back end's daemon would be refused.
    // That all are accepted shows that each back end talks to its own.
    EXPECT_NE(st[0].at("pw_hash"), st[1].at("pw_hash"));
    for (const auto& r : requests()) EXPECT_EQ(r.at("auth_ok"), vesk::Json(true));
    pid_t pa = a->daemon_pid();
    a->close();
    EXPECT_TRUE(wait_gone(pa, std::chrono::seconds(0)));  // reaped by close
    b.reset();                                             // closes too
    EXPECT_TRUE(wait_gone(static_cast<pid_t>(*st[1].at("pid").as_int()), std::chrono::seconds(0)));
}

// SIGKILL leaves the program no chance to run destructors, so the daemon has to end without its
// help. The child opens a back end, reports the daemon's pid through a pipe and waits to be
// killed.
TEST_F(FakeRclone, DaemonDiesWithTheProgramEvenOnSigkill) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        ::alarm(60);  // never outlive a broken test
        try {
            auto be = make();
            be->open();
            pid_t pid = be->daemon_pid();
            (void)!::write(fds[1], &pid, sizeof pid);
            while (true) ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(fds[1]);
    // Stays -1 if the child fails before it reports.
    pid_t daemon = -1;
    // Blocks until the child has written. The parent has closed its own writing end first, since
    // an open one would keep the read from ever seeing the end of the pipe.
    ssize_t n = ::read(fds[0], &daemon, sizeof daemon);
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked after the child has been killed and reaped, so a failure leaves no child behind. It
    // also has to come before the signal below: with a pid of -1, kill would reach every process
    // the user may signal.
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof daemon));
    // Uses the longer default wait, because the daemon ends on its own some time after its parent
    // and nobody here waits for it.
    EXPECT_TRUE(wait_gone(daemon)) << "daemon " << daemon << " outlived its program";
    if (!process_gone(daemon)) ::kill(daemon, SIGKILL);
}

// The parent process id of a running process, -1 when it is gone.
pid_t rclone_parent_of(pid_t pid) {
    // The parent's id is the field after the state letter. From "12 (x) S 7" the text after the
    // last parenthesis is " S 7", which gives 7.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    int ppid = -1;
    char state = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) return -1;
    return ppid;
}

// A fork after which the new process goes on with the back end (a mount
// going to the background): the daemon ends before it and the new process
// starts one of its own, which it owns and ends.
TEST_F(FakeRclone, AForkedProcessRunsADaemonOfItsOwn) {
    auto be = make();
    be->before_fork();  // closed: nothing to do
    EXPECT_FALSE(be->is_open());
    be->open();
    // Remembered to check that before_fork really ends this daemon and does not just forget it.
    const pid_t first = be->daemon_pid();
    be->before_fork();
    EXPECT_FALSE(be->is_open());
    EXPECT_TRUE(wait_gone(first, std::chrono::seconds(0)));  // ended and reaped by its parent

    // Sent through the pipe as raw bytes, which works because both ends are the same program and
    // the struct holds plain values. The defaults stand for steps not reached, so an exception in
    // the child shows up as a failed expectation in the parent.
    struct Report {
        pid_t daemon = -1, daemon_parent = -1, self = -1;
        bool stored = false, second_call_kept_it = false, gone_after_close = false;
    };
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        ::alarm(60);  // never outlive a broken test
        Report r;
        r.self = ::getpid();
        try {
            // Starts a daemon in the child, because before the fork the back end was open and
            // before_fork had only suspended it.
            be->after_fork();
            r.daemon = be->daemon_pid();
            // Has to be read while the daemon runs. The parent test compares it with self to prove
            // that the child started the daemon.
            r.daemon_parent = rclone_parent_of(r.daemon);
            be->store("ns/x", "value");
            r.stored = true;
            // A repeated call must leave a running daemon alone, so the pid stays the same.
            be->after_fork();
            r.second_call_kept_it = be->daemon_pid() == r.daemon;
            be->close();
            // Looked at here, right after close, as the child is the process that has to reap this
            // daemon.
            r.gone_after_close = process_gone(r.daemon);
        } catch (...) {
        }
        (void)!::write(fds[1], &r, sizeof r);
        ::_exit(0);
    }
    ::close(fds[1]);
    Report r;
    ssize_t n = ::read(fds[0], &r, sizeof r);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof r));
    EXPECT_GT(r.daemon, 0);
    EXPECT_EQ(r.daemon_parent, r.self);
    EXPECT_TRUE(r.stored);
    EXPECT_TRUE(r.second_call_kept_it);
    EXPECT_TRUE(r.gone_after_close);

    // A process that did not fork after all takes its daemon up again.
    be->after_fork();
    EXPECT_TRUE(be->is_open());
    EXPECT_EQ(rclone_parent_of(be->daemon_pid()), ::getpid());
    be->store("ns/y", "value");
    be->close();
    auto st = starts();
    // One daemon before the fork, one in the child and one after the fork in this process. All
    // three wrote to the same log.
    ASSERT_EQ(st.size(), 3u);
    // Every daemon had a password of its own.
    EXPECT_NE(st[0].at("pw_hash"), st[1].at("pw_hash"));
    EXPECT_NE(st[1].at("pw_hash"), st[2].at("pw_hash"));
    EXPECT_NE(st[0].at("pw_hash"), st[2].at("pw_hash"));
    for (const auto& q : requests()) EXPECT_EQ(q.at("auth_ok"), vesk::Json(true));
}

// ---------------------------------------------------------------- over the real rclone

class RealRclone : public ::testing::Test {
protected:
    // Skips with the reason found at the start, so the output tells why nothing was tested against
    // the real program.
    void SetUp() override {
        vesk::setup_logging();
        if (!rclone_missing().empty()) GTEST_SKIP() << "rclone is not usable here: " << rclone_missing();
    }
    TempDir dir{"rclone-real"};
};

// Guards against an empty factory list: when rclone is usable, the contract suites must have an
// instance and not be passed over in silence.
TEST_F(RealRclone, ContractIsInstantiated) {
    EXPECT_EQ(rclone_factories().size(), 1u);
}

TEST_F(RealRclone, DaemonListensOnLoopbackOnlyAndEndsWithClose) {
    // Blanks and URL metacharacters in the remote path reach rclone intact.
    const std::string base = dir.path() + "/re po#1%[x";
    // Goes through the general URL lookup and not the rclone one, to show that the registry knows
    // the scheme. The cast then gives access to the daemon's pid and port.
    auto be = get_backend("rclone:vesktest:" + base);
    ASSERT_NE(be, nullptr);
    auto* rc = dynamic_cast<Rclone*>(be.get());
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->fs(), "vesktest:" + base + "/");
    be->create();
    be->open();
    pid_t pid = rc->daemon_pid();
    uint16_t port = rc->daemon_port();
    // Another loopback address reaches nothing: the daemon is bound to 127.0.0.1.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    be->store("a/c#d%e?[f]", "value");
    EXPECT_EQ(be->load("a/c#d%e?[f]"), "value");
    // Three bytes from offset 1 of "value" are "alu".
    EXPECT_EQ(be->load("a/c#d%e?[f]", 3, 1), "alu");
    // Read straight from the disk, which proves that the special characters arrived as part of the
    // name and were not decoded or cut on both ways alike.
    EXPECT_EQ(read_file(base + "/a/c#d%e?[f]"), "value");
    // The upload's temporary was moved into place: nothing else is left.
    EXPECT_EQ(file_states(base + "/a").size(), 1u);
    be->close();
    EXPECT_TRUE(wait_gone(pid, std::chrono::seconds(0)));
    // create refuses a base that holds anything.
    EXPECT_TRUE(vesk::testsupport::throws<BackendAlreadyExists>(
        [&] { be->create(); },
        [&](const BackendAlreadyExists& e) {
            EXPECT_EQ(std::string(e.what()), "rclone storage base path exists and isn't empty: " + rc->fs());
        }));
    // Works on the closed back end and removes the base with all it holds. A second destroy then
    // finds nothing and says so.
    be->destroy();
    EXPECT_FALSE(fs::exists(base));
    EXPECT_TRUE(vesk::testsupport::throws<BackendDoesNotExist>(
        [&] { be->destroy(); },
        [&](const BackendDoesNotExist& e) {
            EXPECT_EQ(std::string(e.what()), "rclone storage base path does not exist: " + rc->fs());
        }));
}

// The sweep walks the store directory by directory and removes only the
// temporaries of the stores' naming whose time on the remote is old enough.
TEST_F(RealRclone, SweepRemovesOnlyOldTemporaries) {
    const std::string base = dir.path() + "/repo";
    auto be = get_backend("rclone:vesktest:" + base);
    ASSERT_NE(be, nullptr);
    be->create();
    be->open();
    be->store("config/manifest", "manifest");
    be->store("data/01/23/0123abcd", "object");
    // Two forms count as temporaries: a name, a dash and eight lowercase letters, or the eight
    // letters alone, both before ".tmp".
    const std::vector<std::string> stale = {"config/manifest-abcdefgh.tmp", "data/01/23/abcdefgh.tmp",
                                            "keys/repokey-qwertyui.tmp"};
    // All of these are old enough, so they are kept by name or place alone. "notes" has five
    // letters, "abcd1234" contains digits and "abcdefg" is one letter short.
    const std::vector<std::string> kept_old = {
        "config/manifest", "data/01/23/0123abcd", "config/notes.tmp", "config/manifest-abcd1234.tmp",
        "data/01/23/abcdefg.tmp",
        // below a directory that no store name reaches
        "Other/item-abcdefgh.tmp",
    };
    // Named like the stale ones and differing from them in age alone.
    const std::vector<std::string> fresh = {"data/01/23/zxcvbnmq.tmp", "config/manifest-zzzzzzzz.tmp"};
    for (const auto& n : stale) write_file(base + "/" + n, "left by a killed writer");
    for (const auto& n : kept_old)
        if (!fs::exists(base + "/" + n)) write_file(base + "/" + n, "keep");
    // A directory with the name of a temporary, made old like the files, has to survive because
    // the sweep removes files only.
    fs::create_directories(base + "/config/dir-abcdefgh.tmp");
    // The age is set after writing, as writing would renew it. 7200 lies clearly beyond the limit
    // of 3600 used below.
    for (const auto& n : stale) vesk::testsupport::make_older(base + "/" + n, 7200);
    for (const auto& n : kept_old) vesk::testsupport::make_older(base + "/" + n, 7200);
    vesk::testsupport::make_older(base + "/config/dir-abcdefgh.tmp", 7200);
    for (const auto& n : fresh) write_file(base + "/" + n, "a writer still running");

    // The callback may use the back end itself (a lock refresh does).
    int directories = 0;
    EXPECT_EQ(be->remove_stale_temporaries("", 3600,
                                           [&] {
                                               // Stores in the middle of the walk, on the second
                                               // directory, to show that a request from inside the
                                               // callback does not disturb the sweep.
                                               if (++directories == 2) be->store("locks/refreshed", "x");
                                           }),
              3u);
    // The root, config, data, data/01, data/01/23 and keys, one each ("locks"
    // came after the root was read).
    EXPECT_EQ(directories, 6);
    for (const auto& n : stale) EXPECT_FALSE(fs::exists(base + "/" + n)) << n;
    for (const auto& n : kept_old) EXPECT_TRUE(fs::exists(base + "/" + n)) << n;
    for (const auto& n : fresh) EXPECT_TRUE(fs::exists(base + "/" + n)) << n;
    EXPECT_TRUE(fs::is_directory(base + "/config/dir-abcdefgh.tmp"));
    EXPECT_EQ(be->load("locks/refreshed"), "x");
    // A directory that does not exist has nothing to remove and is no error.
    EXPECT_EQ(be->remove_stale_temporaries("missing", 3600), 0u);
    // Below one directory only, with every temporary taken as old.
    EXPECT_EQ(be->remove_stale_temporaries("data", 0), 1u);
    EXPECT_FALSE(fs::exists(base + "/" + fresh[0]));
    EXPECT_TRUE(fs::exists(base + "/" + fresh[1]));
    be->close();
    EXPECT_THROW(be->remove_stale_temporaries("", 3600), BackendMustBeOpen);
}

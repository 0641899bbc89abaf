// The SFTP client against servers that misbehave: a scripted "ssh" that
// reads each request (by its exact length) and answers with canned bytes, so
// that short reads, missing extensions, malformed replies and silence can be
// played without an SSH server.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/bytes.h"
#include "support/scratch.h"
#include "vesk/logsetup.h"
#include "veskstore/backends/sftp.h"

using namespace vesk::store;
using namespace vesk::store::sftp;
using vesk::testsupport::contains;
using vesk::testsupport::TempDir;
using vesk::testsupport::write_file;

namespace {

constexpr const char* BASE = "/srv/repo";

// One step of a conversation: consume a request of this many bytes, then
// send these bytes.
struct Step {
    size_t request_size;
    std::string reply;
};

class ScriptedServer {
public:
    // With keep_open false the script ends after its last reply (the end of
    // its output), else it reads its input to the end.
    explicit ScriptedServer(const std::vector<Step>& steps, bool keep_open = true) {
        std::string script = "#!/bin/sh\n";
        for (size_t i = 0; i < steps.size(); ++i) {
            const std::string reply = dir / ("reply" + std::to_string(i));
            write_file(reply, steps[i].reply);
            if (steps[i].request_size)
                script += "dd bs=1 count=" + std::to_string(steps[i].request_size) + " status=none of=/dev/null\n";
            script += "cat '" + reply + "'\n";
        }
        script += keep_open ? "cat >/dev/null\n" : "exit 0\n";
        write_file(program(), script);
        ::chmod(program().c_str(), 0755);
    }
    std::string program() const { return dir / "fake-ssh"; }
    // A back end that talks to this server.
    std::unique_ptr<Sftp> backend(double timeout = 20) const {
        SftpSettings s;
        s.config_files = {dir / "no-system-config", dir / "no-user-config"};
        s.ssh_program = program();
        s.client.connect_timeout = timeout;
        s.client.io_timeout = timeout;
        return std::make_unique<Sftp>("fakehost", 0, std::nullopt, BASE, s);
    }

private:
    TempDir dir{"sftp-scripted"};
};

std::string version(bool posix_rename) {
    PacketWriter w(FXP_VERSION);
    w.u32(3);
    if (posix_rename) w.str("posix-rename@openssh.com").str("1");
    return w.finish();
}
size_t init_size() { return PacketWriter(FXP_INIT).u32(3).finish().size(); }
std::string attrs_reply(uint32_t id, uint64_t size, uint32_t mode) {
    return PacketWriter(FXP_ATTRS).u32(id).u32(ATTR_SIZE | ATTR_PERMISSIONS).u64(size).u32(mode).finish();
}
std::string status_reply(uint32_t id, uint32_t code) {
    return PacketWriter(FXP_STATUS).u32(id).u32(code).str("").str("").finish();
}
size_t path_request(uint8_t type, uint32_t id, const std::string& path) {
    return PacketWriter(type).u32(id).str(path).finish().size();
}
// The opening of every conversation: INIT, then open()'s STAT of the base.
std::vector<Step> opening(bool posix_rename = true) {
    return {{init_size(), version(posix_rename)}, {path_request(FXP_STAT, 1, BASE), attrs_reply(1, 0, 040755)}};
}

template <class F>
std::string backend_error_what(F&& f) {
    try {
        f();
    } catch (const BackendError& e) {
        return e.what();
    }
    return "";
}

class SftpScripted : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::setup_logging();
        if (::access("/bin/sh", X_OK) != 0 || ::access("/usr/bin/dd", X_OK) != 0) GTEST_SKIP() << "no /bin/sh or dd";
    }
};

}  // namespace

TEST_F(SftpScripted, AShortReadIsNotTheEndOfTheFile) {
    const std::string path = std::string(BASE) + "/item";
    const std::string handle = "h";
    const size_t read_size = PacketWriter(FXP_READ).u32(4).str(handle).u64(0).u32(0).finish().size();
    auto steps = opening();
    steps.push_back({PacketWriter(FXP_OPEN).u32(2).str(path).u32(FXF_READ).attrs(std::nullopt).finish().size(),
                     PacketWriter(FXP_HANDLE).u32(2).str(handle).finish()});
    // The size and the first read go out together. The read gets only 4 of
    // the 10 bytes: the client asks again for the 6 that are missing.
    steps.push_back({path_request(FXP_FSTAT, 3, handle), attrs_reply(3, 10, 0100600)});
    steps.push_back({read_size, PacketWriter(FXP_DATA).u32(4).str("0123").finish()});
    steps.push_back({read_size, PacketWriter(FXP_DATA).u32(5).str("456789").finish()});
    // The close of a file that was only read fails: the bytes stand, and
    // the connection goes on.
    steps.push_back({path_request(FXP_CLOSE, 6, handle), status_reply(6, FX_FAILURE)});
    steps.push_back({path_request(FXP_STAT, 7, path), attrs_reply(7, 10, 0100600)});
    ScriptedServer server(steps);
    auto be = server.backend();
    be->open();
    EXPECT_EQ(be->load("item"), "0123456789");
    EXPECT_EQ(be->info("item").size, 10);
    be->close();
}

// Loads that do not wait go out together: the server here answers nothing
// until all three opens are in. Each ends with its own outcome (a missing
// item as ObjectNotFound), and a load of an item's rest comes back behind
// the head it was given.
TEST_F(SftpScripted, LoadsThatDoNotWaitGoOutTogether) {
    const std::string a = std::string(BASE) + "/a", b = std::string(BASE) + "/b", c = std::string(BASE) + "/c";
    auto open_size = [](const std::string& path) {
        return PacketWriter(FXP_OPEN).u32(2).str(path).u32(FXF_READ).attrs(std::nullopt).finish().size();
    };
    const size_t read_size = PacketWriter(FXP_READ).u32(4).str("h").u64(0).u32(0).finish().size();
    auto handle = [](uint32_t id, const std::string& h) { return PacketWriter(FXP_HANDLE).u32(id).str(h).finish(); };
    auto data = [](uint32_t id, const std::string& d) { return PacketWriter(FXP_DATA).u32(id).str(d).finish(); };
    auto steps = opening();
    steps.push_back({open_size(a) + open_size(b) + open_size(c),
                     handle(2, "1") + status_reply(3, FX_NO_SUCH_FILE) + handle(4, "3")});
    // The size and the first read of both open files, in one burst.
    steps.push_back({2 * (path_request(FXP_FSTAT, 5, "1") + read_size),
                     attrs_reply(5, 3, 0100600) + data(6, "AAA") + attrs_reply(7, 2, 0100600) + data(8, "CC")});
    steps.push_back({2 * path_request(FXP_CLOSE, 9, "1"), status_reply(9, FX_OK) + status_reply(10, FX_OK)});
    steps.push_back({path_request(FXP_STAT, 11, BASE), attrs_reply(11, 0, 040755)});
    ScriptedServer server(steps);
    auto be = server.backend();
    be->open();
    std::map<std::string, std::string> got;
    auto on = [&got](const std::string& name) {
        return [&got, name](std::exception_ptr error, std::string bytes) {
            if (!error) {
                got[name] = bytes;
                return;
            }
            try {
                std::rethrow_exception(error);
            } catch (const ObjectNotFound&) {
                got[name] = "<missing>";
            } catch (const std::exception& e) {
                got[name] = std::string("<error> ") + e.what();
            }
        };
    };
    be->load_async("a", std::nullopt, 0, on("a"));
    be->load_async("b", std::nullopt, 0, on("b"));
    be->load_async("c", std::nullopt, 0, on("c"), "head:");
    be->wait_loads([&] { return got.size() == 3; });
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "AAA"}, {"b", "<missing>"}, {"c", "head:CC"}}));
    // The conversation went exactly as scripted up to here.
    EXPECT_TRUE(be->info("").directory);
    be->close();
}

// A store's requests go out without waiting where they can, and its replies
// are matched by id whatever their order: here the server answers the
// close before the write. The rename goes out only once both were answered
// OK; a write that failed is never renamed, and its temporary is removed.
TEST_F(SftpScripted, AStoreRenamesOnlyAfterEveryWriteAndTheCloseWereAnswered) {
    const std::string handle = "h";
    const std::string tmp = std::string(BASE) + "/abcdefgh.tmp";  // the request sizes are those of any 8 letters
    const size_t open_size =
        PacketWriter(FXP_OPEN).u32(2).str(tmp).u32(FXF_WRITE | FXF_CREAT | FXF_TRUNC).attrs(0600).finish().size();
    const std::string value = "value";
    const size_t write_size = PacketWriter(FXP_WRITE).u32(3).str(handle).u64(0).str(value).finish().size();
    const size_t close_size = path_request(FXP_CLOSE, 4, handle);
    const size_t rename_size =
        PacketWriter(FXP_EXTENDED).u32(5).str("posix-rename@openssh.com").str(tmp).str(std::string(BASE) + "/item")
            .finish().size();
    struct Case {
        const char* what;
        uint32_t write_status;
        bool renamed;
    } cases[] = {{"the write succeeds", FX_OK, true}, {"the write fails", FX_PERMISSION_DENIED, false}};
    for (const auto& c : cases) {
        auto steps = opening();
        steps.push_back({open_size, PacketWriter(FXP_HANDLE).u32(2).str(handle).finish()});
        steps.push_back({write_size, ""});
        steps.push_back({close_size, status_reply(4, FX_OK) + status_reply(3, c.write_status)});
        if (c.renamed) {
            steps.push_back({rename_size, status_reply(5, FX_OK)});
        } else {
            // The clean-up's REMOVE of the temporary (and nothing else).
            steps.push_back({path_request(FXP_REMOVE, 5, tmp), status_reply(5, FX_OK)});
        }
        steps.push_back({path_request(FXP_STAT, 6, BASE), attrs_reply(6, 0, 040755)});
        ScriptedServer server(steps);
        auto be = server.backend();
        be->open();
        std::string err = backend_error_what([&] { be->store("item", value); });
        EXPECT_EQ(err.empty(), c.renamed) << c.what << ": " << err;
        if (!c.renamed) {
            EXPECT_TRUE(contains(err, "Permission denied")) << c.what << ": " << err;
        }
        // The conversation went exactly as scripted up to here.
        EXPECT_TRUE(be->info("").directory) << c.what;
        be->close();
    }
}

TEST_F(SftpScripted, WithoutPosixRenameNothingIsWrittenOrMoved) {
    ScriptedServer server(opening(/*posix_rename=*/false));
    auto be = server.backend();
    be->open();  // reading stays possible
    EXPECT_TRUE(contains(backend_error_what([&] { be->store("config/manifest", "new"); }), "posix-rename@openssh.com"));
    EXPECT_TRUE(contains(backend_error_what([&] { be->move("config/manifest", "config/old"); }), "posix-rename@openssh.com"));
    be->close();
}

TEST_F(SftpScripted, BrokenRepliesEndTheConnection) {
    struct Case {
        const char* what;
        std::string reply;  // the answer to the STAT of open()
        const char* error;
    } cases[] = {
        {"an id nobody asked for", attrs_reply(99, 0, 040755), "unknown request id 99"},
        {"a length over the bound", std::string("\x7f\xff\xff\xff\x69", 5), "packet length"},
        {"a reply of the wrong type", PacketWriter(FXP_HANDLE).u32(1).str("h").finish(), "reply type 102"},
        {"a truncated reply, then the end", std::string("\x00\x00\x00\x20\x69\x00\x00\x00\x01", 9), "connection closed"},
        {"attributes cut short", PacketWriter(FXP_ATTRS).u32(1).u32(ATTR_SIZE).finish(), "malformed reply"},
    };
    for (const auto& c : cases) {
        const bool ends = std::string(c.what).find("then the end") != std::string::npos;
        ScriptedServer server({{init_size(), version(true)}, {path_request(FXP_STAT, 1, BASE), c.reply}}, !ends);
        auto be = server.backend(5);
        std::string err = backend_error_what([&] { be->open(); });
        EXPECT_TRUE(contains(err, c.error)) << c.what << ": " << err;
        EXPECT_FALSE(be->is_open()) << c.what;
    }
}

TEST_F(SftpScripted, ASilentServerTimesOutInsteadOfHanging) {
    ScriptedServer server({{init_size(), ""}});  // never answers INIT
    auto be = server.backend(1);
    std::string err = backend_error_what([&] { be->open(); });
    EXPECT_TRUE(contains(err, "no answer from the server within 1 seconds")) << err;
    EXPECT_FALSE(be->is_open());
}

TEST_F(SftpScripted, AnSshThatCannotLogInGivesItsReason) {
    TempDir dir("sftp-scripted");
    const std::string program = dir / "fake-ssh";
    write_file(program, "#!/bin/sh\necho 'debug noise' >&2\necho 'root@host: Permission denied (publickey).' >&2\nexit 255\n");
    ::chmod(program.c_str(), 0755);
    SftpSettings s;
    s.config_files = {dir / "none", dir / "none"};
    s.ssh_program = program;
    Sftp be("host", 0, std::string("root"), BASE, s);
    for (auto op : {&Sftp::create, &Sftp::open, &Sftp::destroy}) {
        std::string err = backend_error_what([&] { (be.*op)(); });
        EXPECT_TRUE(contains(err, "Permission denied (publickey)")) << err;
        EXPECT_TRUE(contains(err, "root@host:22")) << err;
    }
}

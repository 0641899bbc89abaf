/*
 * Runs the shared contract suites over PosixFS and then looks at the disk below it for what the
 * contract does not check: leftover temporaries, file modes, symbolic links and sync calls. The
 * tests plant and inspect files directly, beside the back end. Crashes are played by child
 * processes that are killed in a write or at the rename. System calls are stopped, recorded,
 * failed or held by a FileOps object handed over through set_file_ops(); it is passed as a
 * pointer, so it must live as long as the back end uses it.
 */
#include "veskstore/backends/posixfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/nobody.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/helpers/errors.h"
#include "vesk/logsetup.h"
#include "vesk/platform/base.h"
#include "veskstore/backend_contract.h"
#include "veskstore/utils.h"

using namespace vesk::store;
namespace fs = std::filesystem;

namespace {

using vesk::testsupport::make_temp_dir;
using vesk::testsupport::write_file;

// A store in a child process that the kernel kills (SIGXFSZ) in the write
// that would take its file past cut_at bytes: no clean-up of the back end runs.
bool posixfs_cut_store(const std::string& location, const std::string& name, const std::string& value,
                       size_t cut_at) {
    vesk::testsupport::Child writer([&](int, int) {
        // SIGXFSZ dumps core by default, hence the core limit of 0. The file limit is cut_at
        // itself: of a 1 MiB value cut at 524288 the first half can reach the file, and the write
        // beyond it is fatal. The signal is set back to its default because, were it ignored, the
        // write would fail with EFBIG instead and the back end could clean up.
        const rlimit no_core{0, 0}, file_size{cut_at, cut_at};
        ::signal(SIGXFSZ, SIG_DFL);
        if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) return 2;
        PosixFS be(location);
        be.open();
        be.store(name, value);
        return 0;
    });
    writer.join();
    // A child that finished the store, or returned 2 because a limit could not be set, was not
    // killed by this signal and gives false.
    return writer.term_signal() == SIGXFSZ;
}

// The location is a name below a new temporary directory, so it does not exist before create();
// the cleanup removes the parent and with it the whole directory.
contract::BackendFactory posixfs_factory() {
    contract::BackendFactory f{
        "PosixFS",
        [] { return make_temp_dir("posixfs") + "/store"; },
        [](const std::string& location) -> std::unique_ptr<BackendBase> { return std::make_unique<PosixFS>(location); },
        [](const std::string& location) { fs::remove_all(fs::path(location).parent_path()); },
    };
    f.cut_store = posixfs_cut_store;
    return f;
}

// Every entry name of a directory, temporaries included.
std::vector<std::string> raw_entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class PosixFSTest : public ::testing::Test {
protected:
    void SetUp() override { vesk::setup_logging(); }
    vesk::testsupport::TempDir scratch{"posixfs"};
    // Bound to a member declared above it; members are initialised in the order of declaration, so
    // scratch has to stay first.
    const std::string& base_dir = scratch.path();
};

}  // namespace

namespace vesk::store::contract {
INSTANTIATE_TEST_SUITE_P(PosixFS, BackendContract, ::testing::Values(posixfs_factory()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(PosixFS, StoreOverBackend, ::testing::Values(posixfs_factory()),
                         [](const auto& info) { return info.param.name; });
}  // namespace vesk::store::contract

TEST_F(PosixFSTest, FileUrls) {
    struct Case {
        const char* url;
        const char* base;  // nullptr: not a file URL
    } cases[] = {
        {"file:///srv/repo", "/srv/repo"}, {"file:///srv/repo/", "/srv/repo"}, {"file://srv/repo", nullptr},
        {"file:/srv/repo", nullptr},       {"/srv/repo", nullptr},             {"sftp://host/srv/repo", nullptr},
    };
    for (const auto& c : cases) {
        auto be = get_file_backend(c.url);
        if (c.base == nullptr) {
            EXPECT_EQ(be, nullptr) << c.url;
        } else {
            ASSERT_NE(be, nullptr) << c.url;
            EXPECT_EQ(be->base_path(), c.base);
        }
    }
    EXPECT_TRUE(vesk::testsupport::throws<BackendError>(
        [&] { PosixFS relative("relative/path"); },
        [&](const BackendError& e) { EXPECT_STREQ(e.what(), "path must be an absolute path"); }));
}

TEST_F(PosixFSTest, CreateRefusesAnyEntryButListsNoTemporaries) {
    const std::string base = base_dir + "/repo";
    fs::create_directory(base);
    PosixFS be(base);
    be.create();  // an existing empty directory is fine

    be.open();
    be.store("data/item", "x");
    be.delete_("data/item");
    // The store and delete above left data/ behind, empty. This file has the form of a store's
    // temporary, which list() must hide.
    write_file(base + "/data/item-abcdefgh.tmp", "interrupted upload");
    EXPECT_TRUE(collect(*be.list("data")).empty());
    be.close();

    // create() counts raw entries, not listed ones: leftover.tmp, which a listing would hide,
    // makes the directory as non-empty as .hidden does.
    for (const char* entry : {".hidden", "leftover.tmp"}) {
        vesk::testsupport::TempDir d("posixfs");
        write_file(d.path() + "/" + entry, "");
        PosixFS other(d.path());
        EXPECT_TRUE(vesk::testsupport::throws<BackendAlreadyExists>(
            [&] { other.create(); },
            [&](const BackendAlreadyExists& e) {
                EXPECT_EQ(e.message(), "posixfs storage base path is not empty: " + d.path());
            })) << entry;
    }
    PosixFS missing(base_dir + "/missing");
    EXPECT_TRUE(vesk::testsupport::throws<BackendDoesNotExist>(
        [&] { missing.open(); },
        [&](const BackendDoesNotExist& e) {
            EXPECT_EQ(e.message(), "posixfs storage base path does not exist or is not a directory: " + base_dir + "/missing");
        }));
}

TEST_F(PosixFSTest, PermissionMaps) {
    const std::string key = "1234567890abcdef";
    // The store nests data/ by two levels, so the messages name this path and not the data/ name
    // the caller gave.
    const std::string nested = "data/12/34/" + key;
    struct Step {
        const char* what;
        std::function<void(Store&)> run;
        const char* denied;  // nullptr: allowed; else the expected message
    };
    struct Case {
        Permissions perms;
        std::vector<Step> steps;
    };
    // Replacing an item needs W, while for a new name either w or W will do, as the message for
    // config/x shows.
    const std::string denied_w = "One of permissions 'W' required for '" + nested + "'";
    const std::string denied_d = "One of permissions 'D' required for '" + nested + "'";
    const std::string denied_r = "One of permissions 'r' required for '" + nested + "'";
    const std::string denied_cfg = "One of permissions 'wW' required for 'config/x'";
    // The steps keep pointers into the messages above, which live until the test ends. The steps
    // of a case run in order on one store: the first puts the item there that later ones use and
    // makes the directory that is compared on disk. config has no entry of its own, so config/x
    // gets just the lr of the root.
    std::vector<Case> cases = {
        {{{"", "lr"}, {"data", "lrw"}},
         {
             {"store new", [&](Store& s) { s.store("data/" + key, "v1"); }, nullptr},
             {"overwrite", [&](Store& s) { s.store("data/" + key, "v2"); }, denied_w.c_str()},
             {"delete", [&](Store& s) { s.delete_("data/" + key); }, denied_d.c_str()},
             {"soft delete", [&](Store& s) { s.soft_delete("data/" + key); }, denied_d.c_str()},
             {"store config", [&](Store& s) { s.store("config/x", "c"); }, denied_cfg.c_str()},
             {"load", [&](Store& s) { EXPECT_EQ(s.load("data/" + key), "v1"); }, nullptr},
         }},
        {{{"", "l"}, {"data", "lw"}},
         {
             {"store new", [&](Store& s) { s.store("data/" + key, "v1"); }, nullptr},
             {"load", [&](Store& s) { s.load("data/" + key); }, denied_r.c_str()},
             {"list", [&](Store& s) { EXPECT_EQ(collect(*s.list("data")).size(), 1u); }, nullptr},
         }},
    };
    for (const auto& c : cases) {
        vesk::testsupport::TempDir d("posixfs");
        Store store(std::optional<std::string>("file://" + d.path()), nullptr,
                    Levels{{"data/", {2}}, {"config/", {0}}}, c.perms);
        store.open();
        for (const auto& step : c.steps) {
            if (step.denied == nullptr) {
                EXPECT_NO_THROW(step.run(store)) << step.what;
                continue;
            }
            // Raw entries are compared, so a temporary left by a refused store shows as well.
            auto before = raw_entries(d.path() + "/data/12/34");
            EXPECT_TRUE(vesk::testsupport::throws<PermissionDenied>(
                [&] { step.run(store); },
                [&](const PermissionDenied& e) {
                    EXPECT_EQ(e.message(), step.denied) << step.what;
                })) << step.what << " was allowed";
            EXPECT_EQ(raw_entries(d.path() + "/data/12/34"), before) << step.what << " changed the disk";
        }
    }
}

TEST_F(PosixFSTest, RefusalByTheFileSystemAsUnprivilegedUser) {
    // The storage belongs to root and may be read, not written, by others.
    if (!vesk::testsupport::can_become_nobody()) GTEST_SKIP() << "needs root to become another user";
    chmod(base_dir.c_str(), 0755);
    PosixFS setup(base_dir);
    setup.open();
    setup.store("data/existing", "old");
    setup.close();
    // Items are stored with mode 0600, so the modes are widened by hand: the other user must be
    // able to search the directories and read the item, but gets no write bit.
    chmod((base_dir + "/data").c_str(), 0755);
    chmod((base_dir + "/data/existing").c_str(), 0644);

    std::string report = vesk::testsupport::report_as_nobody([&] {
        std::string report;
        PosixFS be(base_dir);
        be.open();
        // The three are a new item, a replacement and a rename. The mode of the existing file does
        // not decide the second: the back end writes a temporary in the directory and renames it,
        // so the directory's missing write bit refuses all three.
        for (auto op : {0, 1, 2}) {
            try {
                if (op == 0) be.store("data/new", "value");
                if (op == 1) be.store("data/existing", "new value");
                if (op == 2) be.move("data/existing", "data/moved");
                report += "allowed\n";
            } catch (const vesk::OSError& e) {
                report += std::string(e.what()) + "\n";
            } catch (const std::exception& e) {
                report += std::string("other: ") + e.what() + "\n";
            }
        }
        report += "load: " + be.load("data/existing") + "\n";
        return report;
    });

    const std::string dir = base_dir + "/data";
    // The messages carry the path of the item, not that of the temporary that could not be made;
    // the move names both ends.
    EXPECT_EQ(report, "[Errno 13] Permission denied: '" + dir + "/new'\n" +
                          "[Errno 13] Permission denied: '" + dir + "/existing'\n" +
                          "[Errno 13] Permission denied: '" + dir + "/existing' -> '" + dir + "/moved'\n" +
                          "load: old\n");
    EXPECT_EQ(raw_entries(dir), std::vector<std::string>{"existing"});
}

TEST_F(PosixFSTest, FailedReplacementLeavesNoTemporary) {
    PosixFS be(base_dir);
    be.open();
    be.mkdir("ns/occupied");  // a directory where the item should go
    be.store("ns/item", "old");
    // The temporary can be written but its rename onto a directory fails, so the back end has to
    // remove it; raw_entries() below would show it.
    EXPECT_THROW(be.store("ns/occupied", "value"), vesk::OSError);
    EXPECT_THROW(be.load("ns/occupied"), vesk::OSError);
    EXPECT_EQ(raw_entries(base_dir + "/ns"), (std::vector<std::string>{"item", "occupied"}));
    EXPECT_EQ(be.load("ns/item"), "old");
}

TEST_F(PosixFSTest, StoresIntoDirectoriesThatOthersMakeOrRemoveMeanwhile) {
    // The back end remembers the directories it has seen; another process
    // changes them behind its back.
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
    };
    const Case cases[] = {
        {"the item's directory removed", [&] { fs::remove_all(base_dir + "/data/ab/cd"); }},
        {"its parent removed", [&] { fs::remove_all(base_dir + "/data/ab"); }},
        {"the whole namespace removed", [&] { fs::remove_all(base_dir + "/data"); }},
        {"a sibling made", [&] { fs::create_directories(base_dir + "/data/ab/ef"); }},
        {"nothing", [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(base_dir + "/data");
        PosixFS be(base_dir);
        be.open();
        be.store("data/ab/cd/first", "1");
        c.meanwhile();
        // second goes into a directory the back end has seen and that may be gone, third into one
        // beside it, whose parent may be gone, and fourth into new directories below data/.
        for (const char* name : {"data/ab/cd/second", "data/ab/ef/third", "data/12/34/fourth"}) {
            be.store(name, name);
            EXPECT_EQ(be.load(name), name);
        }
        be.close();
    }

    // Writers on several threads making the same new directories at once.
    fs::remove_all(base_dir + "/data");
    PosixFS be(base_dir);
    be.open();
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                char name[64];
                // Thread 2 at i = 9 writes data/02/04/item-2-9. The directories depend on i alone,
                // so the four threads meet in the same 35 of them, while t and i keep the 4 * 200
                // = 800 names apart.
                std::snprintf(name, sizeof name, "data/%02x/%02x/item-%d-%d", i % 7, i % 5, t, i);
                try {
                    be.store(name, "v");
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    size_t items = 0;
    for (const auto& e : fs::recursive_directory_iterator(base_dir + "/data"))
        if (e.is_regular_file()) ++items;
    // A temporary left behind would be counted too and push the number above 800.
    EXPECT_EQ(items, 800u);
}

TEST_F(PosixFSTest, ListingIsInCodePointOrder) {
    PosixFS be(base_dir);
    // The files are written past the back end, because a store refuses names with bytes outside
    // ASCII.
    be.open();
    // a, b, U+00E9, the undecodable byte 0xFF (U+DCFF as text), U+FF21: in
    // byte order 0xFF would come last.
    for (const char* n : {"\xef\xbc\xa1", "b", "\xff", "\xc3\xa9", "a"}) write_file(base_dir + "/" + n, "");
    EXPECT_EQ(contract::names_of(collect(*be.list(""))),
              (std::vector<std::string>{"a", "b", "\xc3\xa9", "\xff", "\xef\xbc\xa1"}));
}

TEST_F(PosixFSTest, DestroyDoesNotFollowSymbolicLinks) {
    vesk::testsupport::TempDir outside("posixfs");
    write_file(outside.path() + "/precious", "keep me");
    const std::string base = base_dir + "/repo";
    PosixFS be(base);
    be.create();
    be.open();
    be.store("data/item", "x");
    be.close();
    // destroy() has to remove this link itself; following it would delete the file outside the
    // storage.
    fs::create_directory_symlink(outside.path(), base + "/data/link");
    be.destroy();
    EXPECT_FALSE(fs::exists(base));
    EXPECT_TRUE(fs::exists(outside.path() + "/precious"));

    // Now the base path itself is a link: destroy() refuses it with an error and leaves the target
    // alone.
    fs::create_directory_symlink(outside.path(), base);
    EXPECT_THROW(PosixFS(base).destroy(), BackendError);
    EXPECT_TRUE(fs::exists(outside.path() + "/precious"));
}

TEST_F(PosixFSTest, MissingDirectoryAndItemKinds) {
    PosixFS be(base_dir);
    be.open();
    EXPECT_TRUE(vesk::testsupport::throws<ObjectNotFound>(
        [&] { be.rmdir("nodir"); },
        [&](const ObjectNotFound& e) { EXPECT_EQ(e.message(), "nodir"); }));
    be.store("ns/file", "x");
    EXPECT_THROW(be.list("ns/file"), vesk::OSError);     // not a directory
    EXPECT_THROW(be.store("ns/file/x", "y"), vesk::OSError);  // a file in the way
    EXPECT_EQ(raw_entries(base_dir + "/ns"), std::vector<std::string>{"file"});
}

TEST_F(PosixFSTest, StoredFilesAreOwnerOnly) {
    PosixFS be(base_dir);
    be.open();
    be.store("ns/item", "secret-ish");
    struct stat st;
    ASSERT_EQ(stat((base_dir + "/ns/item").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---------------------------------------------------------------- temporaries left by a crash

namespace {

// Stops a store at the rename that would put its file in place: tells the
// parent 'R' and waits there until it is killed.
class StopAtRename : public vesk::platform::FileOps {
public:
    StopAtRename(int up, int down) : up_(up), down_(down) {}
    int renameat(int, const char*, int, const char*) override {
        // By the time of the rename the value is in the temporary, so once the parent has read R
        // there is a complete file to find. The receive then blocks, which keeps the back end from
        // going on to any clean-up; _exit() is reached just when the wait ends without a kill.
        vesk::testsupport::send(up_, 'R');
        vesk::testsupport::receive(down_);
        ::_exit(3);
    }

private:
    int up_, down_;
};

// The entries of a directory that are store temporaries.
std::vector<std::string> temporaries_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& n : raw_entries(dir))
        if (is_store_temporary(n)) out.push_back(n);
    return out;
}

}  // namespace

TEST_F(PosixFSTest, WriterKilledAtTheRenameLeavesATemporaryThatOnlyTheSweepOfOldOnesRemoves) {
    const std::string object = "data/01/23/0123" + std::string(60, 'a');
    struct Case {
        std::string name;
        std::optional<std::string> old_value;  // the item before the store
    };
    const Case cases[] = {{"config/manifest", "old manifest"}, {"keys/repokey", std::nullopt}, {object, std::nullopt}};
    {
        PosixFS be(base_dir);
        be.open();
        for (const auto& c : cases)
            if (c.old_value) be.store(c.name, *c.old_value);
    }
    std::vector<std::string> left;  // the temporaries the killed writers left
    for (const auto& c : cases) {
        vesk::testsupport::Child writer([&](int up, int down) {
            PosixFS be(base_dir);
            be.open();
            StopAtRename stop(up, down);
            be.set_file_ops(&stop);
            be.store(c.name, "new value of " + c.name);
            return 0;
        });
        // Waiting for R before the kill makes sure that the temporary has been written; killed
        // earlier, the child might have left none.
        ASSERT_EQ(writer.wait_for(), "R") << c.name;
        writer.kill();
        const std::string dir = base_dir + "/" + parent_of(c.name);
        const auto temps = temporaries_in(dir);
        ASSERT_EQ(temps.size(), 1u) << c.name;
        EXPECT_TRUE(temps[0].starts_with(last_component(c.name) + "-")) << temps[0];
        const std::string tmp = dir + "/" + temps[0];
        EXPECT_EQ(vesk::testsupport::read_file(tmp), "new value of " + c.name);
        struct stat st;
        ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << "a temporary of the key is readable by others";
        EXPECT_EQ(fs::exists(base_dir + "/" + c.name), c.old_value.has_value()) << c.name;
        left.push_back(tmp);
    }

    PosixFS be(base_dir);
    be.open();
    // Fresh: a writer may still be about to rename them.
    EXPECT_EQ(be.remove_stale_temporaries("", 3600), 0u);
    for (const auto& tmp : left) EXPECT_TRUE(fs::exists(tmp)) << tmp;

    // What an hour later must still be there: the items, a fresh temporary,
    // and names that are not this store's temporaries (all of them old).
    vesk::testsupport::TempDir outside("posixfs");
    // Apart from the plain item config/manifest, these names come close to a temporary's without
    // matching: no eight letters before .tmp, digits among them, no item name before the dash,
    // seven letters instead of eight, something after .tmp, or the ending in capitals.
    const std::vector<std::string> kept_old = {
        "config/manifest",       "config/notes.tmp",           "config/manifest-abcd1234.tmp",
        "config/-abcdefgh.tmp",  "config/manifest-abcdefg.tmp", "config/manifest-abcdefgh.tmp.del",
        "config/manifest-abcdefgh.TMP",
    };
    // config/manifest exists already and must keep its old value, which is loaded at the end.
    for (const auto& n : kept_old)
        if (!fs::exists(base_dir + "/" + n)) write_file(base_dir + "/" + n, "keep");
    // A directory and a symbolic link with names that fit a temporary: the sweep must pass over
    // both and take regular files alone.
    fs::create_directories(base_dir + "/config/dir-abcdefgh.tmp");
    fs::create_symlink(outside.path(), base_dir + "/keys/link-abcdefgh.tmp");
    write_file(base_dir + "/keys/repokey-zzzzzzzz.tmp", "fresh");
    // The SFTP back end's naming, for a storage written both ways.
    write_file(base_dir + "/data/01/23/qwertyui.tmp", "left over SFTP");
    // Two hours old against a limit of 3600 seconds; repokey-zzzzzzzz.tmp is left out of the
    // ageing and stays fresh.
    for (const auto& n : kept_old) vesk::testsupport::make_older(base_dir + "/" + n, 7200);
    for (const auto& n : {"config/dir-abcdefgh.tmp", "keys/link-abcdefgh.tmp", "data/01/23/qwertyui.tmp"})
        vesk::testsupport::make_older(base_dir + "/" + n, 7200);
    for (const auto& tmp : left) vesk::testsupport::make_older(tmp, 7200);

    // The 4 are the three temporaries of the killed writers and qwertyui.tmp.
    EXPECT_EQ(be.remove_stale_temporaries("", 3600), 4u);
    for (const auto& tmp : left) EXPECT_FALSE(fs::exists(tmp)) << tmp;
    EXPECT_FALSE(fs::exists(base_dir + "/data/01/23/qwertyui.tmp"));
    for (const auto& n : kept_old) EXPECT_TRUE(fs::exists(base_dir + "/" + n)) << n;
    EXPECT_TRUE(fs::is_directory(base_dir + "/config/dir-abcdefgh.tmp"));
    EXPECT_TRUE(fs::is_symlink(base_dir + "/keys/link-abcdefgh.tmp"));
    EXPECT_EQ(vesk::testsupport::read_file(base_dir + "/keys/repokey-zzzzzzzz.tmp"), "fresh");
    EXPECT_EQ(be.load("config/manifest"), "old manifest");
    EXPECT_EQ(raw_entries(base_dir + "/data/01/23"), std::vector<std::string>{});
    EXPECT_EQ(be.remove_stale_temporaries("", 3600), 0u);
}

TEST_F(PosixFSTest, SweepOfTemporariesKeepsToTheGivenDirectoryAndThePermissionMap) {
    const std::vector<std::string> temps = {"config/manifest-abcdefgh.tmp", "keys/repokey-abcdefgh.tmp",
                                            "data/01/23/0123abcd-abcdefgh.tmp"};
    auto plant = [&] {
        for (const auto& t : temps) {
            write_file(base_dir + "/" + t, "x");
            vesk::testsupport::make_older(base_dir + "/" + t, 7200);
        }
    };
    auto present = [&] {
        std::vector<std::string> out;
        for (const auto& t : temps)
            if (fs::exists(base_dir + "/" + t)) out.push_back(t);
        return out;
    };
    struct Case {
        const char* what;
        std::string dir;
        Permissions permissions;
        uint64_t removed;
        std::vector<std::string> left;
    };
    // Missing permissions make the sweep pass over files, not raise. It needs l on a directory to
    // read it and D on a file to remove it, and grants add up along the path: in the case of keys
    // alone, l comes from the entry for keys and D from that for the root. In the read-only case
    // the D on locks covers none of the three files.
    const Case cases[] = {
        {"one directory", "keys", {}, 1, {temps[0], temps[2]}},
        {"a directory and below", "data", {}, 1, {temps[0], temps[1]}},
        {"a missing directory", "locks", {}, 0, temps},
        {"no delete in data", "", {{"", "lr"}, {"config", "lrwWD"}, {"keys", "lrwWD"}, {"data", "lrw"}}, 2, {temps[2]}},
        {"no listing of data", "data", {{"", "rwWD"}, {"keys", "l"}}, 0, temps},
        {"listing of keys alone", "keys", {{"", "rwWD"}, {"keys", "l"}}, 1, {temps[0], temps[2]}},
        {"read-only", "", {{"", "lr"}, {"locks", "lrwD"}}, 0, temps},
    };
    for (const auto& c : cases) {
        plant();
        PosixFS be(base_dir, false, c.permissions);
        be.open();
        EXPECT_EQ(be.remove_stale_temporaries(c.dir, 3600), c.removed) << c.what;
        EXPECT_EQ(present(), c.left) << c.what;
    }

    // The walk announces every directory it reads, and one that raises ends it.
    plant();
    PosixFS be(base_dir);
    be.open();
    std::vector<int> seen;
    EXPECT_THROW(be.remove_stale_temporaries("", 3600,
                                             [&] {
                                                 // Throws at the second directory. All three files
                                                 // are still there for the last sweep, so the walk
                                                 // had removed none by then, and the count of 2 shows
                                                 // that it announced no further directory.
                                                 seen.push_back(1);
                                                 if (seen.size() == 2) throw vesk::Error("lock lost");
                                             }),
                 vesk::Error);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(be.remove_stale_temporaries("", 3600), 3u);
}

namespace {

// Records the calls by which the back end makes stored files durable, with
// the paths their descriptors name; can fail the n-th fdatasync.
class RecordingSyncOps : public vesk::platform::FileOps {
public:
    explicit RecordingSyncOps(std::string base) : base_(std::move(base)) {}
    int fdatasync(int fd) override {
        // Recorded before the check, so the size of the list is the number of this call, counted
        // from 1; fail_fdatasync_at = 0 turns the failure off. errno is set along with the -1, as
        // a real failed call would do.
        data_synced.push_back(name_of(fd));
        if (fail_fdatasync_at && data_synced.size() == fail_fdatasync_at) {
            errno = EIO;
            return -1;
        }
        return vesk::platform::FileOps::fdatasync(fd);
    }
    int fsync(int fd) override {
        synced.push_back(name_of(fd));
        return vesk::platform::FileOps::fsync(fd);
    }
    int syncfs(int fd) override {
        ++whole_syncs;
        return vesk::platform::FileOps::syncfs(fd);
    }
    // Leaves fail_fdatasync_at as it is, but since the list is emptied the count of calls starts
    // again at 1.
    void clear() {
        data_synced.clear();
        synced.clear();
        whole_syncs = 0;
    }
    std::vector<std::string> data_synced, synced;
    int whole_syncs = 0;
    size_t fail_fdatasync_at = 0;

private:
    // The path relative to the base ("" for the base itself).
    std::string name_of(int fd) const {
        // The kernel's link for the descriptor gives its path: with the base /tmp/b, /tmp/b/data/x
        // becomes data/x, the 1 stepping over the slash. The path has to lie at or below the base.
        std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
        if (path == base_) return "";
        return path.substr(base_.size() + 1);
    }
    std::string base_;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST_F(PosixFSTest, SyncMakesTheFewFilesStoredSinceTheLastOneDurableOrSyncsTheFileSystem) {
    // name_of() gets resolved paths from the kernel, so the base has to be free of symbolic links
    // for the prefix to match.
    const std::string base = fs::canonical(base_dir).string();
    PosixFS be(base);
    RecordingSyncOps ops(base);
    be.set_file_ops(&ops);
    be.open();

    // A few stores: those files, their directories and the directories made
    // for them up to the base.
    be.store("data/ab/cd/x", "1");
    be.store("data/ab/cd/y", "2");
    be.store("data/ab/ef/z", "3");
    be.store("data/ab/cd/gone", "4");
    // Stored and deleted again before the sync, gone must not appear among the flushed files.
    be.delete_("data/ab/cd/gone");
    be.sync();
    EXPECT_EQ(sorted(ops.data_synced), (std::vector<std::string>{"data/ab/cd/x", "data/ab/cd/y", "data/ab/ef/z"}));
    // A new name is durable once the directory that holds it is synced, so the chain runs up to
    // the base (the empty name), which holds the new entry data. Both lists are sorted because the
    // order of the calls is left open.
    EXPECT_EQ(sorted(ops.synced), (std::vector<std::string>{"", "data", "data/ab", "data/ab/cd", "data/ab/ef"}));
    EXPECT_EQ(ops.whole_syncs, 0);

    // Nothing stored since: nothing to do. Into a known directory: the file
    // and that directory.
    ops.clear();
    be.sync();
    be.store("data/ab/cd/w", "5");
    be.sync();
    EXPECT_EQ(ops.data_synced, std::vector<std::string>{"data/ab/cd/w"});
    EXPECT_EQ(ops.synced, std::vector<std::string>{"data/ab/cd"});
    EXPECT_EQ(ops.whole_syncs, 0);

    // A removal alone: the directory it left; a directory removed: its parent.
    ops.clear();
    be.delete_("data/ab/ef/z");
    be.sync();
    EXPECT_TRUE(ops.data_synced.empty());
    EXPECT_EQ(ops.synced, std::vector<std::string>{"data/ab/ef"});
    EXPECT_EQ(ops.whole_syncs, 0);
    ops.clear();
    be.rmdir("data/ab/ef");
    be.sync();
    EXPECT_EQ(ops.synced, std::vector<std::string>{"data/ab"});
    EXPECT_EQ(ops.whole_syncs, 0);

    // More stores than are synced one by one, a move, a directory made:
    // one syncfs each time.
    const std::function<void()> busier[] = {
        [&] {
            // The <= makes SYNC_EACH_MAX + 1 stores, one more than are synced one by one.
            for (size_t i = 0; i <= PosixFS::SYNC_EACH_MAX; ++i) be.store("data/12/34/n" + std::to_string(i), "v");
        },
        [&] {
            be.store("data/ab/cd/v", "6");
            be.move("data/ab/cd/v", "data/ab/cd/moved");
        },
        [&] { be.mkdir("data/56"); },
    };
    for (const auto& step : busier) {
        ops.clear();
        step();
        be.sync();
        EXPECT_EQ(ops.whole_syncs, 1);
        EXPECT_TRUE(ops.data_synced.empty());
    }

    // A failed sync leaves the next one to sync everything.
    ops.clear();
    be.store("data/ab/cd/u", "7");
    ops.fail_fdatasync_at = 1;
    EXPECT_THROW(be.sync(), vesk::OSError);
    // fail_fdatasync_at is still 1 after the clear, so a sync that went file by file would fail
    // again; syncfs() gets through.
    ops.clear();
    be.sync();
    EXPECT_EQ(ops.whole_syncs, 1);
}

// A sync that finds nothing left to take, because another one took it and
// is still flushing it, returns only once that one is done: what was stored
// before a sync is durable when the sync returns, whoever flushed it.
TEST_F(PosixFSTest, ASecondSyncReturnsOnlyOnceTheFirstHasFlushedWhatItTook) {
    // Holds the first sync inside fdatasync() until the test sets release. entered can be set just
    // once, as a second set_value() would throw, so the test stores a single file.
    class HeldSync : public vesk::platform::FileOps {
    public:
        int fdatasync(int fd) override {
            entered.set_value();
            release_.wait();
            return vesk::platform::FileOps::fdatasync(fd);
        }
        std::promise<void> entered, release;

    private:
        // Declared after release because its initialiser takes the future from it.
        std::shared_future<void> release_ = release.get_future().share();
    };
    HeldSync ops;
    PosixFS be(base_dir);
    be.set_file_ops(&ops);
    be.open();
    be.store("data/ab/cd/x", "1");
    // The explicit policy gives the sync a thread of its own; a deferred call would not start
    // before get().
    auto first = std::async(std::launch::async, [&] { be.sync(); });
    // From here on the first sync has taken the stored file, so the second finds nothing left to
    // take.
    ops.entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { be.sync(); });
    // A check that does not end the test: on an early return the destructor of first would wait
    // for its sync, which waits for release, and the test would hang.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the second sync returned while the first was still flushing";
    ops.release.set_value();
    first.get();
    second.get();
}

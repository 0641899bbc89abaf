/*
 * Runs the mount's file operations, option parsing, serving loop and binding choice against
 * archives held in memory, without a real mount. A fake binding stands in for libfuse: mounting
 * hands it the operations table, and each pass of the serving loop then runs one scripted step
 * that may call into that table, raise a signal or report an unmount. Most tests build a small
 * archive, wrap it in operations whose binding is the fake, and either call the operations
 * directly or let mount() drive the script. The last group covers how a binding is picked from the
 * environment and how its module is located on disk.
 */
#include "vesk/fuse_operations.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/archive_doubles.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/fuse_impl.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/sysinfo.h"
#include "vesk/platform/base.h"
#include "vesk/repository.h"
#include "vesk/repository_cache.h"
#include "vesk/storelocking.h"
#include "veskstore/backends/memory.h"

namespace vesk {
namespace {

using testsupport::ExtractionTest;
using testsupport::LogCapture;

// ---------------------------------------------------------------- a binding of the test's own

// Serves from a pipe that is always readable; each process() call runs the
// next step of the test's script (true: go on, false: "unmounted").
struct FuseOpsFakeBinding {
    // A step gets the table passed at mount time, so it can act as the kernel would by calling
    // lookup or read. Running past the last step counts as unmounted, so a script whose steps
    // return true still ends.
    std::vector<std::function<bool(const vesk_fuse_inode_ops&)>> script;
    size_t step = 0;
    // Null until the mount callback has run; the process callback dereferences it, so mounting has
    // to come first.
    const vesk_fuse_inode_ops* ops = nullptr;
    // Mounting appends here and does not clear, so a test that mounts several times assigns a
    // fresh struct before each round.
    std::vector<std::string> options;
    int pipe_fds[2] = {-1, -1};
    // Stays empty until the close callback runs, which lets a test tell "not closed" from "closed
    // without unmounting" (0).
    std::optional<int> closed_with_unmount;
    int raise_on_mount = 0;  // a signal that comes while mounting
};
// The mount callback takes no context argument through which the test could hand over its state,
// so the callbacks reach the current fixture's fake through this global. SetUp points it at the
// fixture and TearDown clears it.
FuseOpsFakeBinding* fuse_ops_fake = nullptr;

// Does what the loop needs from a mount: records the options, keeps the operations table and opens
// the pipe. The returned handle is only a non-null token, since the other callbacks ignore it and
// use the global. Null is returned if the pipe cannot be made.
void* fuse_ops_fake_mount(const char*, const char* const* options, size_t n, const void* ops, char*, size_t) {
    for (size_t i = 0; i < n; ++i) fuse_ops_fake->options.emplace_back(options[i]);
    fuse_ops_fake->ops = static_cast<const vesk_fuse_inode_ops*>(ops);
    if (::pipe(fuse_ops_fake->pipe_fds) != 0) return nullptr;
    // This byte is not read back by the fake, so the read end stays ready and waiting on it does
    // not block between steps.
    [[maybe_unused]] ssize_t w = ::write(fuse_ops_fake->pipe_fds[1], "x", 1);
    // raise() returns only after a handler has run, so the signal has been dealt with before the
    // serving loop sees the handle.
    if (fuse_ops_fake->raise_on_mount) ::raise(fuse_ops_fake->raise_on_mount);
    return fuse_ops_fake;
}
int fuse_ops_fake_fd(void*) { return fuse_ops_fake->pipe_fds[0]; }
// Answers 0 to go on and 1 for unmounted. The step counter moves before the step runs, so a step
// that throws would not be repeated by a later call.
int fuse_ops_fake_process(void*) {
    FuseOpsFakeBinding& f = *fuse_ops_fake;
    if (f.step >= f.script.size()) return 1;
    return f.script[f.step++](*f.ops) ? 0 : 1;
}
// Keeps the unmount flag for the test to check, then releases both pipe ends; later calls for the
// descriptor would return a closed one.
void fuse_ops_fake_close(void*, int unmount) {
    fuse_ops_fake->closed_with_unmount = unmount;
    ::close(fuse_ops_fake->pipe_fds[0]);
    ::close(fuse_ops_fake->pipe_fds[1]);
}
// Announces itself as an inode-based binding, which is why the script steps work with inode
// numbers rather than paths.
const vesk_fuse_binding fuse_ops_fake_binding{VESK_FUSE_ABI_VERSION, VESK_FUSE_INODE, "lowlevel",       "0",
                                              fuse_ops_fake_mount,   fuse_ops_fake_fd, fuse_ops_fake_process,
                                              fuse_ops_fake_close};

// Adds mount operations to the extraction fixture. The framework makes a new object for each test,
// so the fake, the archive list and the cached repository start afresh.
class FuseOpsTest : public ExtractionTest {
protected:
    // The capacity variable is removed so that a value set in the developer's shell cannot change
    // the cache counts the tests compare.
    void SetUp() override {
        ExtractionTest::SetUp();
        ::unsetenv("VESK_MOUNT_DATA_CACHE_ENTRIES");
        fuse_ops_fake = &fake;
    }
    void TearDown() override {
        fuse_ops_fake = nullptr;
        ExtractionTest::TearDown();
    }

    // Stores each string as a chunk of its own, so the caller decides where the chunk boundaries
    // fall. For {"aaaa", "bbbb", "cccc"} the size is 12 and the boundaries are at 4 and 8; the
    // read tests depend on those offsets.
    Item file(const std::string& path, const std::vector<std::string>& chunks) {
        Item it;
        it.path = path;
        it.mode = S_IFREG | 0664;
        it.mtime = 1700000000123456789;
        std::vector<ChunkListEntry> list;
        int64_t size = 0;
        for (const auto& c : chunks) {
            list.push_back(put_chunk(c));
            size += static_cast<int64_t>(c.size());
        }
        it.chunks = list;
        it.size = size;
        return it;
    }

    // Operations over one archive "arch" of these items, tree built.
    std::unique_ptr<FuseOperations> ops_over(const std::vector<Item>& items) {
        // Only constructs the operations. The caller still has to run built(), or mount(), to get
        // a tree, which leaves room for parsing options or setting the refresh interval first.
        auto a = make_archive("arch", items);
        ArchiveInfo info;
        info.name = "arch";
        info.id = std::string(id_bytes(a->id()));
        info.ts = a->ts();
        archives = {info};
        // Replaced on each call. An archive whose metadata has no item list leaves this empty, so
        // a test that deletes these chunks first asserts that there are some.
        item_stream_ids.clear();
        for (const auto& id : a->metadata().items.value_or(std::vector<std::string>{}))
            item_stream_ids.push_back(make_chunk_id(id));
        FuseBackendArgs args;
        // The list is read from the fixture when the callback is called, not copied here, so the
        // operations must not use it after the fixture is gone.
        args.list_archives = [this] { return archives; };
        auto ops = std::make_unique<FuseOperations>(manifest, std::move(args), *decrypted);
        // With this set, mount() talks to the fake and no FUSE module has to be present.
        ops->binding = &fuse_ops_fake_binding;
        return ops;
    }
    // For tests that do not mount. The default directory is made before the file system is
    // created, the same order the tests that parse options first spell out themselves.
    static std::unique_ptr<FuseOperations> built(std::unique_ptr<FuseOperations> ops) {
        ops->make_default_dir();
        ops->_create_filesystem();
        return ops;
    }
    // Gives the inode of a path inside the archive. The archive's directory is pending until it is
    // entered, so its items are loaded first; without that the paths below it would not be there
    // to find. A path that is missing fails the test and yields 0.
    static uint64_t at(FuseOperations& ops, const std::string& path) {
        if (auto d = ops.find_inode("arch")) ops.check_pending_archive(*d);
        auto ino = ops.find_inode(path, "arch");
        EXPECT_TRUE(ino) << path;
        return ino.value_or(0);
    }
    // Calls the C++ operation directly, so a failure arrives as an exception. The buffer is
    // prefilled with '?' so that bytes counted as read but not written show up in the comparison.
    static std::string read(FuseOperations& ops, uint64_t ino, int64_t offset, size_t size) {
        std::string out(size, '?');
        out.resize(ops.read(ino, offset, size, out.data()));
        return out;
    }
    // Takes the route a binding takes, through the C table, where a failure arrives as an errno
    // value. The text returned through out is cut to the reported count, so it is empty when
    // nothing was reported.
    static int c_read(FuseOperations& ops, uint64_t ino, int64_t offset, size_t size, std::string* out = nullptr) {
        std::string buf(size, '?');
        size_t got = 0;
        const int err = ops.c_ops().read(ops.c_ops().ctx, ino, offset, size, buf.data(), &got);
        if (out) *out = buf.substr(0, got);
        return err;
    }

    std::vector<ArchiveInfo> archives;
    std::vector<ChunkId> item_stream_ids;  // of the last archive made
    // Runs while the fixture is being constructed, after the base class, whose repository and
    // manifest it uses. The manifest's own object store is handed in as the decrypting layer.
    std::unique_ptr<RepositoryNoCache> decrypted = [this] {
        CacheIfRemoteOptions o;
        o.decrypted_cache = &manifest.repo_objs();
        return cache_if_remote(repo, std::move(o));
    }();
    FuseOpsFakeBinding fake;
};

// ---------------------------------------------------------------- options

TEST_F(FuseOpsTest, MountOptionsAreTakenOutOrPassedOn) {
    // The options the binding gets with nothing asked for. Only ignore_permissions removes one of
    // them, default_permissions; other unknown options are appended after these.
    const std::vector<std::string> base{"fsname=veskfs", "ro", "default_permissions"};
    auto with = [&base](std::vector<std::string> more) {
        std::vector<std::string> out = base;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    // What parsing should leave behind: the options passed on, and the fields set on the
    // operations object.
    struct Case {
        std::optional<std::string> option;
        std::vector<std::string> passed;
        bool versions = false, damaged = false;
        std::optional<int64_t> uid, gid;
        uint32_t umask = 0;
        std::string error;  // empty: none
    };
    auto ok = [](std::optional<std::string> option, std::vector<std::string> passed, bool versions = false,
                 bool damaged = false, std::optional<int64_t> uid = {}, std::optional<int64_t> gid = {},
                 uint32_t umask = 0) {
        return Case{std::move(option), std::move(passed), versions, damaged, uid, gid, umask, ""};
    };
    // For a rejected option only the message is compared, so the remaining fields are fillers.
    auto bad = [](std::string option, std::string error) {
        return Case{std::move(option), {}, false, false, std::nullopt, std::nullopt, 0, std::move(error)};
    };
    // Numbers for uid and gid accept base prefixes: 0x10 is 16, 0b101 is 5, 0O17 is 15. Decimal
    // with leading zeros (007), a bare prefix (0x), trailing letters, negatives and 4294967296,
    // one more than 32 bits hold, are refused. umask is read as octal with or without 0o, so 022
    // works and 8 does not. A bare uid, gid or umask leaves the default; volname and empty entries
    // are dropped.
    const std::vector<Case> cases = {
        ok(std::nullopt, base),
        ok("versions,uid=1000,umask=022,allow_damaged_files=no", base, true, false, 1000, std::nullopt, 022),
        bad("versions=maybe", "unsupported value in option: versions=maybe"),
        ok("ignore_permissions", {"fsname=veskfs", "ro"}),
        ok("ignore_permissions=No", base),
        ok("allow_damaged_files=YES,versions=y", base, true, true),
        ok("gid=0x10,uid=0b101", base, false, false, 5, 16),
        ok("uid=0O17", base, false, false, 15),
        ok("umask=0o027", base, false, false, {}, {}, 027),
        bad("umask=8", "unsupported value in option: umask=8"),
        ok("uid,gid,umask", base),
        bad("uid=-1", "unsupported value in option: uid=-1"),
        bad("gid=4294967296", "unsupported value in option: gid=4294967296"),
        bad("uid=12ab", "unsupported value in option: uid=12ab"),
        bad("uid=0x", "unsupported value in option: uid=0x"),
        bad("uid=007", "unsupported value in option: uid=007"),
        // Only the first copy is taken; the second goes to the binding.
        ok("versions,versions=no", with({"versions=no"}), true),
        ok("allow_other,uid=12,versionsx", with({"allow_other", "versionsx"}), false, false, 12),
        ok("volname=x,,ro", with({"ro"})),
    };
    // One object serves all cases on purpose: parsing has to start from the defaults each time.
    // The second case sets versions and uid 1000, and the later ignore_permissions case expects
    // neither.
    auto ops = ops_over({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option.value_or("(none)"));
        std::vector<std::string> passed;
        const std::string err = testsupport::error_of([&] { passed = ops->parse_options("/mnt/x", c.option); });
        if (!c.error.empty()) {
            EXPECT_EQ(err, "other: " + c.error);
            continue;
        }
        EXPECT_EQ(err, "no error");
        EXPECT_EQ(passed, c.passed);
        EXPECT_EQ(ops->versions, c.versions);
        EXPECT_EQ(ops->allow_damaged_files, c.damaged);
        EXPECT_EQ(ops->uid_forced, c.uid);
        EXPECT_EQ(ops->gid_forced, c.gid);
        EXPECT_EQ(ops->umask, c.umask);
    }
}

TEST_F(FuseOpsTest, DataCacheCapacityComesFromTheEnvironmentOrTheProcessors) {
    struct Case {
        const char* value;
        std::string outcome;
    };
    // An empty value is an error, unlike an unset variable, and trailing characters are not
    // ignored: "4x" does not count as 4.
    for (const Case& c : std::vector<Case>{{"3", "3"},
                                           {"0", "VESK_MOUNT_DATA_CACHE_ENTRIES must be a positive integer, not '0'."},
                                           {"-2", "VESK_MOUNT_DATA_CACHE_ENTRIES must be a positive integer, not '-2'."},
                                           {"", "VESK_MOUNT_DATA_CACHE_ENTRIES must be a positive integer, not ''."},
                                           {"4x", "VESK_MOUNT_DATA_CACHE_ENTRIES must be a positive integer, not '4x'."}}) {
        SCOPED_TRACE(c.value);
        ::setenv("VESK_MOUNT_DATA_CACHE_ENTRIES", c.value, 1);
        std::string got;
        const std::string err = testsupport::coded_error_of([&] { got = std::to_string(mount_data_cache_entries()); });
        // One comparison covers both kinds of case. For "3" there is no error, so the number is
        // compared; for "0" the error text is compared with the prefixed message. Had "0" been
        // accepted, got would be "0" and would not match the message.
        EXPECT_EQ(err == "no error" ? got : err, err == "no error" ? c.outcome : "2: Error: " + c.outcome);
    }
    ::unsetenv("VESK_MOUNT_DATA_CACHE_ENTRIES");
    // Opened before the operations are constructed so that the capacity message cannot be missed.
    // The default depends on the machine, so only a lower bound is checked and the log is compared
    // with the value actually chosen.
    LogCapture log;
    auto ops = ops_over({});
    EXPECT_GE(ops->data_cache_capacity(), 1u);
    EXPECT_TRUE(log.contains("mount data cache capacity: " + std::to_string(ops->data_cache_capacity()) + " chunks"))
        << log.all();
}

// ---------------------------------------------------------------- attributes and names

TEST_F(FuseOpsTest, AttributesFollowTheRecordAndTheMountSettings) {
    // The 1000 bytes need two blocks of 512, rounded up. The stored mode 0664 loses the bits of
    // umask 027 and becomes 0640. No ctime is recorded, so the mtime is expected in its place.
    Item f = file("f", {std::string(1000, 'a')});
    f.atime = 5;
    f.uid = 4242;
    f.user = "no-such-user-here";
    // Records no owner and no size, so the uid falls back to that of the running process and the
    // block count to 0. Link count and device number must come through as stored.
    Item fifo;
    fifo.path = "fifo";
    fifo.mode = S_IFIFO | 0600;
    fifo.mtime = 9;
    fifo.nlink = 3;
    fifo.rdev = 77;
    auto ops = ops_over({f, fifo});
    ops->parse_options("/mnt", std::string("umask=027,gid=31"));
    ops->make_default_dir();
    ops->_create_filesystem();
    const vesk_fuse_attr a = ops->getattr(at(*ops, "f"));
    EXPECT_EQ(a.mode, static_cast<uint32_t>(S_IFREG | 0640));
    EXPECT_EQ(a.size, 1000u);
    EXPECT_EQ(a.blocks, 2u);
    EXPECT_EQ(a.blksize, 512u);
    EXPECT_EQ(a.nlink, 1u);
    EXPECT_EQ(a.uid, 4242u);  // the name is unknown here: the stored id
    EXPECT_EQ(a.gid, 31u);
    EXPECT_EQ(a.mtime_ns, 1700000000123456789);
    EXPECT_EQ(a.atime_ns, 5);
    EXPECT_EQ(a.ctime_ns, 1700000000123456789);
    EXPECT_EQ(a.timeout, 300.0);
    const vesk_fuse_attr p = ops->getattr(at(*ops, "fifo"));
    EXPECT_EQ(p.mode, static_cast<uint32_t>(S_IFIFO | 0600));
    EXPECT_EQ(p.nlink, 3u);
    EXPECT_EQ(p.rdev, 77u);
    EXPECT_EQ(p.blocks, 0u);
    EXPECT_EQ(p.uid, static_cast<uint32_t>(::getuid()));
    // Synthetic directories lose the umask bits too.
    EXPECT_EQ(ops->getattr(FuseBackend::ROOT_INODE).mode, static_cast<uint32_t>(S_IFDIR | 0750));
    EXPECT_EQ(ops->getattr(FuseBackend::ROOT_INODE).gid, 31u);

    // The call is static and needs no mounted archive: it reports fixed block and name sizes and
    // zero for the space and inode counts.
    const struct statvfs st = FuseOperations::statfs();
    EXPECT_EQ(st.f_bsize, 512u);
    EXPECT_EQ(st.f_frsize, 512u);
    EXPECT_EQ(st.f_blocks, 0u);
    EXPECT_EQ(st.f_bfree, 0u);
    EXPECT_EQ(st.f_bavail, 0u);
    EXPECT_EQ(st.f_files, 0u);
    EXPECT_EQ(st.f_ffree, 0u);
    EXPECT_EQ(st.f_favail, 0u);
    EXPECT_EQ(st.f_namemax, 255u);
}

TEST_F(FuseOpsTest, LookupsListingsLinksAndExtendedAttributes) {
    Item f = file("d/f", {"x"});
    // Attribute names are byte strings here. The empty value checks that "present but empty" is
    // told apart from "absent".
    f.xattrs = StableDict(StableDict::KeyKind::Bytes);
    f.xattrs->set("user.a", msgpack::Value::bin("1"));
    f.xattrs->set("user.empty", msgpack::Value::bin(""));
    Item l;
    l.path = "d/l";
    l.mode = S_IFLNK | 0777;
    l.mtime = 1;
    // The last byte is not valid UTF-8; link targets have to come back byte for byte.
    l.target = "../elsewhere\xff";
    auto ops = built(ops_over({f, l}));
    const vesk_fuse_inode_ops& c = ops->c_ops();
    const uint64_t arch = *ops->find_inode("arch");
    // Looking into the pending archive directory reads it first.
    vesk_fuse_attr a{};
    // Fills the attributes, including the inode number, which is the parent for the lookups that
    // follow.
    ASSERT_EQ(c.lookup(c.ctx, arch, "d", &a), 0);
    const uint64_t d = a.ino;
    EXPECT_EQ(ops->lookup_entry(d, ".")->ino, d);
    EXPECT_EQ(ops->lookup_entry(d, "..")->ino, arch);
    // A missing name is an empty result in the C++ call and becomes ENOENT only in the C table,
    // checked next.
    EXPECT_FALSE(ops->lookup_entry(d, "missing"));
    EXPECT_EQ(c.lookup(c.ctx, d, "missing", &a), ENOENT);

    std::vector<std::pair<std::string, int64_t>> listed;
    // The callback gets, with each name, the offset at which a later call should resume: "."
    // carries 1, so a call from offset 1 would start at "..".
    ops->readdir(d, 0, [&](std::string_view name, const vesk_fuse_attr&, int64_t next) {
        listed.emplace_back(name, next);
        return true;
    });
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, int64_t>>{{".", 1}, {"..", 2}, {"f", 3}, {"l", 4}}));
    // From an offset on, and stopping when the reply is full.
    listed.clear();
    // Offset 2 skips "." and "..". The callback is handed "f" and then refuses more, so "l" is not
    // delivered.
    ops->readdir(d, 2, [&](std::string_view name, const vesk_fuse_attr&, int64_t next) {
        listed.emplace_back(name, next);
        return false;
    });
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, int64_t>>{{"f", 3}}));

    const uint64_t fi = ops->lookup_entry(d, "f")->ino, li = ops->lookup_entry(d, "l")->ino;
    EXPECT_EQ(ops->readlink(li), "../elsewhere\xff");
    EXPECT_EQ(ops->listxattr(fi), (std::vector<std::string>{"user.a", "user.empty"}));
    EXPECT_TRUE(ops->listxattr(li).empty());
    EXPECT_EQ(ops->getxattr(fi, "user.a"), "1");
    EXPECT_EQ(ops->getxattr(fi, "user.empty"), "");
    char buf[64];
    size_t needed = 0;
    EXPECT_EQ(c.getxattr(c.ctx, fi, "user.none", buf, sizeof buf, &needed), platform::ENOATTR);
    // A buffer size of 0 asks only for the length: the call succeeds and reports 1 without
    // writing.
    EXPECT_EQ(c.getxattr(c.ctx, fi, "user.a", buf, 0, &needed), 0);
    EXPECT_EQ(needed, 1u);
    // The list takes 18 bytes, 7 for "user.a" and 11 for "user.empty" with their terminating NULs,
    // so 3 is too small.
    EXPECT_EQ(c.listxattr(c.ctx, fi, buf, 3, &needed), ERANGE);
    EXPECT_EQ(c.listxattr(c.ctx, fi, buf, sizeof buf, &needed), 0);
    // The length is given because the expected text contains NULs, at which a plain C string would
    // end.
    EXPECT_EQ(std::string(buf, needed), std::string("user.a\0user.empty\0", 18));
}

TEST_F(FuseOpsTest, NoFailureReachesTheBinding) {
    auto ops = built(ops_over({file("f", {"x"})}));
    const vesk_fuse_inode_ops& c = ops->c_ops();
    vesk_fuse_attr a{};
    // Failures turn into an errno for the binding, so the log is where their cause remains
    // visible.
    LogCapture log("error");
    EXPECT_EQ(c.getattr(c.ctx, 999, &a), EIO);  // an inode the tree never gave out
    EXPECT_TRUE(log.contains("fuse: getattr failed: ")) << log.all();
    // The archive's item stream is gone: entering its directory fails.
    ASSERT_FALSE(item_stream_ids.empty());
    // built() leaves the archive pending, so its items are read only by the lookup below, after
    // this deletion.
    for (const auto& id : item_stream_ids) repo.delete_(id, true);
    const uint64_t arch = *ops->find_inode("arch");
    EXPECT_EQ(c.lookup(c.ctx, arch, "f", &a), EIO);
    EXPECT_TRUE(log.contains("fuse: lookup failed: ")) << log.all();
}

// ---------------------------------------------------------------- reading

TEST_F(FuseOpsTest, TheChunkWalkFetchesOnlyWhatAReadTouches) {
    auto ops = built(ops_over({file("f", {"aaaa", "bbbb", "cccc"})}));
    const uint64_t f = at(*ops, "f");
    // The fetch count is cumulative and the cache carries over, so the steps depend on their
    // order.
    struct Step {
        int64_t offset;
        size_t size;
        std::string data;
        uint64_t fetches;      // in total, so far
        size_t cached_chunks;  // afterwards
    };
    // With chunks at 0, 4 and 8, the first read steps over chunk 0 by its recorded size and
    // fetches only chunk 1. The read of 6 at 0 fetches chunks 0 and 1 (total 3) and keeps the
    // half-used one. The next read finishes it from the cache, so the total stays 3 and the cache
    // empties. The read at 10 fetches chunk 2, and the one at 1 fetches chunk 0 again and keeps
    // it.
    const std::vector<Step> steps = {
        {4, 4, "bbbb", 1, 0},       // at a chunk boundary: nothing before it
        {12, 100, "", 1, 0},        // past the end
        {0, 6, "aaaabb", 3, 1},     // stops inside the second chunk: kept
        {6, 2, "bb", 3, 0},         // taken up to its end from the cache: dropped
        {10, 100, "cc", 4, 0},      // the file ends first
        {1, 2, "aa", 5, 1},         // a remembered chunk after the offset: walk from the start
        {8, 0, "", 5, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.offset) + "+" + std::to_string(s.size));
        EXPECT_EQ(read(*ops, f, s.offset, s.size), s.data);
        EXPECT_EQ(ops->chunk_fetches, s.fetches);
        EXPECT_EQ(ops->data_cache_entries(), s.cached_chunks);
    }
}

TEST_F(FuseOpsTest, SequentialReadersKeepTheirPositionsAndAFifthFilePushesTheOldestOut) {
    std::vector<Item> items;
    for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(i);
        // Three chunks of two bytes each, naming their position and file: file 2 holds "12", "22",
        // "32". A read that mixed up files or chunks would return a visibly wrong pair.
        items.push_back(file("f" + n, {"1" + n, "2" + n, "3" + n}));
    }
    auto ops = built(ops_over(items));
    std::vector<uint64_t> ino;
    for (int i = 0; i < 5; ++i) ino.push_back(at(*ops, "f" + std::to_string(i)));
    // Interleaved: each file's second read starts where its first stopped.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(read(*ops, ino[i], 2, 2), "2" + std::to_string(i));
    // The pair is the index of the last chunk used and the byte offset where it starts. After
    // reading bytes 2 and 3 that is chunk 1 at 2, not the chunk that follows; the next read at 4
    // moves one chunk on and leaves {2, 4}.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ops->remembered_position(ino[i]), (std::pair<size_t, uint64_t>{1, 2}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(read(*ops, ino[i], 4, 2), "3" + std::to_string(i));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ops->remembered_position(ino[i]), (std::pair<size_t, uint64_t>{2, 4}));
    // The fifth file pushes out the least recently read one (f0).
    EXPECT_EQ(read(*ops, ino[4], 0, 2), "14");
    // Losing the position costs only the shortcut: the read of f0 at 4 still returns "30", found
    // from the start of the file, and the position is remembered again.
    EXPECT_FALSE(ops->remembered_position(ino[0]));
    EXPECT_EQ(ops->remembered_position(ino[1]), (std::pair<size_t, uint64_t>{2, 4}));
    EXPECT_EQ(read(*ops, ino[0], 4, 2), "30");
    EXPECT_EQ(ops->remembered_position(ino[0]), (std::pair<size_t, uint64_t>{2, 4}));
}

TEST_F(FuseOpsTest, AMissingChunkIsAnIOErrorOrZerosWithAllowDamagedFiles) {
    // Stored once, outside the loop, so the chunk deleted in the first round is not put back for
    // the second.
    const Item f = file("f", {"first", "second"});
    // The order matters: the default round deletes the second chunk, and the allow_damaged_files
    // round relies on it being gone already.
    for (bool damaged_ok : {false, true}) {
        SCOPED_TRACE(damaged_ok ? "allow_damaged_files" : "default");
        auto ops = ops_over({f});
        ops->parse_options("/mnt", damaged_ok ? std::optional<std::string>("allow_damaged_files") : std::nullopt);
        ops->make_default_dir();
        ops->_create_filesystem();
        const uint64_t ino = at(*ops, "f");
        const ChunkId second = (*f.chunks)[1].id;
        if (damaged_ok == false) repo.delete_(second, true);
        std::string out;
        // A missing chunk must not affect reads that stay within the chunks before it.
        EXPECT_EQ(c_read(*ops, ino, 0, 5, &out), 0);
        EXPECT_EQ(out, "first");
        LogCapture log("error");
        // Spans the boundary at 5: "st" comes from the first chunk and four bytes from the missing
        // one. With damaged files allowed those four are zeros, and the reply keeps its full
        // length of 6.
        const int err = c_read(*ops, ino, 3, 6, &out);
        if (damaged_ok) {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(out, std::string("st\0\0\0\0", 6));
        } else {
            EXPECT_EQ(err, EIO);
            EXPECT_TRUE(log.contains("is missing")) << log.all();
        }
    }
}

// ---------------------------------------------------------------- serving

// Lock objects go stale after 1800 s: another client may then remove the
// lock of a mount, whose next read fails its refresh. The loop refreshes the
// lock of an idle mount. (One fixture per case: the clock is the test's.)
class FuseOpsLockTest : public FuseOpsTest {
protected:
    struct Outcome {
        std::string other;  // how another client's exclusive open ended
        // Starts at a value that is neither success nor an errno, so a script that did not reach
        // the read is noticed.
        int read_err = -1;
        std::string data;
    };
    // Mounts, lets two rounds of 1000 s pass, then has another client try an exclusive open before
    // the mount reads again. With interval 0 the lock is refreshed as the loop turns and is at
    // most about 1000 s old, below the 1800 s limit. With 1e9 no refresh falls due, so it is 2000
    // s old and may be removed.
    Outcome idle_for_2000s(double refresh_interval) {
        // The clock is declared before the operations, so they are created and destroyed while it
        // is in use. Time moves by the idle steps instead of by real waiting.
        FakeClock clock(real_clock().wall_us(), 0);
        ScopedClock use(clock);
        auto ops = ops_over({file("f", {"data"})});
        ops->refresh_interval = refresh_interval;
        Outcome out;
        auto idle = [&clock](const vesk_fuse_inode_ops&) {
            clock.advance(1000);
            return true;
        };
        uint64_t ino = 0;
        // Has to be a script step because mount() builds the tree. It also loads the archive's
        // items while the lock is still fresh, so the last step tests the data read alone.
        auto look_up = [&](const vesk_fuse_inode_ops& c) {
            vesk_fuse_attr a{};
            EXPECT_EQ(c.lookup(c.ctx, *ops->find_inode("arch"), "f", &a), 0);
            ino = a.ino;
            return true;
        };
        // The second repository object works on the same storage, so it sees the mount's lock as a
        // separate client would.
        fake.script = {look_up, idle, idle, [&](const vesk_fuse_inode_ops&) {
                           Repository other(Location("file:///memory-repository"),
                                            std::make_unique<store::MemoryBackend>(repo.storage()));
                           // Short waits, so that a lock that is still held makes the open give up
                           // quickly.
                           storelocking::LockTiming quick;
                           quick.race_recheck = 0.001;
                           quick.other_locks_go_away = 0.01;
                           quick.retry_min = quick.retry_max = 0.01;
                           other.set_lock_timing(quick);
                           out.other = testsupport::error_of([&] { other.open(true, 0.05); });
                           // The exclusive lock is released before the read, so a failing read is
                           // due to the mount's own lost lock and not to one that another client
                           // holds.
                           if (out.other == "no error") other.close();
                           out.read_err = c_read(*ops, ino, 0, 4, &out.data);
                           return false;
                       }};
        // In the foreground the loop runs in this process, which the script needs because its
        // steps write to local variables here.
        ops->mount("/mnt/x", std::nullopt, /*foreground=*/true);
        EXPECT_EQ(fake.closed_with_unmount, 1);  // unmounted from outside: closed with unmounting
        return out;
    }
};

TEST_F(FuseOpsLockTest, AnIdleMountKeepsItsLockFresh) {
    const Outcome o = idle_for_2000s(0);
    // Any error will do here: what counts is that the other client could not get exclusive access.
    EXPECT_NE(o.other, "no error");
    EXPECT_EQ(o.read_err, 0);
    EXPECT_EQ(o.data, "data");
}

TEST_F(FuseOpsLockTest, WithoutRefreshingTheLockGoesStaleAndReadsFail) {
    LogCapture log("error");
    // An interval far longer than the 2000 s that pass, so the loop does not refresh.
    const Outcome o = idle_for_2000s(1e9);
    EXPECT_EQ(o.other, "no error");
    EXPECT_EQ(o.read_err, EIO);
    EXPECT_TRUE(log.contains("fuse: read failed: ")) << log.all();
}

TEST_F(FuseOpsTest, SignalsEndServingAndDecideAboutUnmounting) {
    struct Case {
        int sig;
        // A program started with SIGINT ignored hands that setting on; the mount must still react
        // to the signal, so this case expects the same result as the plain one.
        bool ignored_before;  // the inherited disposition
        int unmount;
        std::string ended;
    };
    const std::vector<Case> cases = {
        {SIGINT, false, 1, "other: KeyboardInterrupt"},
        {SIGINT, true, 1, "other: KeyboardInterrupt"},
        {SIGTERM, false, 0, "other: SigTerm"},
        {SIGHUP, false, 0, "other: SigHup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sig) + (c.ignored_before ? " ignored before" : ""));
        // Resets the step counter, the options and the close flag. The assignment keeps the
        // object's address, so the global pointer stays valid.
        fake = FuseOpsFakeBinding{};
        auto ops = ops_over({file("f", {"x"})});
        LogCapture log;
        bool served_after_signal = false;
        // SIGUSR1 must let the loop continue into the second step, whose signal must end it. That
        // step returns true, so only the signal can keep the third from running.
        fake.script = {[](const vesk_fuse_inode_ops&) {
                           ::raise(SIGUSR1);
                           return true;
                       },
                       [&c](const vesk_fuse_inode_ops&) {
                           ::raise(c.sig);
                           return true;
                       },
                       [&](const vesk_fuse_inode_ops&) {
                           served_after_signal = true;
                           return false;
                       }};
        struct sigaction old {};
        if (c.ignored_before) {
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            ::sigaction(c.sig, &ign, &old);
        }
        const std::string ended = testsupport::error_of([&] { ops->mount("/mnt/x", std::string("uid=5,allow_other"), true); });
        // Puts back the disposition saved above, so that SIGINT is not left ignored for later
        // cases.
        if (c.ignored_before) ::sigaction(c.sig, &old, nullptr);
        EXPECT_EQ(ended, c.ended);
        EXPECT_FALSE(served_after_signal);
        EXPECT_EQ(fake.closed_with_unmount, c.unmount);
        // uid=5 is consumed by the mount itself, while allow_other reaches the binding after the
        // standard options.
        EXPECT_EQ(fake.options, (std::vector<std::string>{"fsname=veskfs", "ro", "default_permissions", "allow_other"}));
        // SIGUSR1 wrote the report and serving went on.
        EXPECT_TRUE(log.contains("fuse: 2 synth inodes, ")) << log.all();
        // No step enters the archive, so it is still pending, and the item and data caches in the
        // report are empty.
        EXPECT_TRUE(log.contains("fuse: 1 pending archives")) << log.all();
        EXPECT_TRUE(log.contains("fuse: ItemCache 0 entries (0 direct, 0 indirect), meta-array size ")) << log.all();
        EXPECT_TRUE(log.contains("fuse: data cache: 0/")) << log.all();
    }
}

TEST_F(FuseOpsTest, ASignalThatComesWhileMountingEndsServingAsOneThatComesLater) {
    // The program's own handlers only mark such a signal pending: a mount
    // that missed it served on until killed.
    MainSignalHandlers handlers;
    const struct {
        int sig;
        int unmount;
        std::string ended;
    } cases[] = {{SIGINT, 1, "other: KeyboardInterrupt"},
                 {SIGTERM, 0, "other: SigTerm"},
                 {SIGHUP, 0, "other: SigHup"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ended);
        fake = FuseOpsFakeBinding{};
        // The signal comes inside the binding's mount call, before the first step could run.
        fake.raise_on_mount = c.sig;
        auto ops = ops_over({file("f", {"x"})});
        bool served = false;
        // Reached only if the loop missed the signal. It returns false so that such a failure ends
        // the mount instead of keeping it serving.
        fake.script = {[&](const vesk_fuse_inode_ops&) {
            served = true;
            return false;
        }};
        EXPECT_EQ(testsupport::error_of([&] { ops->mount("/mnt/x", std::nullopt, true); }), c.ended);
        EXPECT_FALSE(served);
        EXPECT_EQ(fake.closed_with_unmount, c.unmount);
        // A case that failed must not leave its signal to the next test.
        try {
            // Throws if a signal is still marked pending; the exception is swallowed because only
            // clearing the mark matters.
            check_signals();
        } catch (...) {
        }
    }
}

TEST_F(FuseOpsTest, ASignalMetInsideAnOperationEndsServingAsTheSignalWould) {
    struct Case {
        // Throws what an operation might meet halfway through its work.
        std::function<void()> raise;
        bool is_signal;
        std::string ended;
    };
    const std::vector<Case> cases = {
        {[] { throw KeyboardInterrupt(); }, true, "other: KeyboardInterrupt"},
        {[] { throw SigTerm(); }, true, "other: SigTerm"},
        {[] { throw SigHup(); }, true, "other: SigHup"},
        {[] { throw RTError("repository trouble"); }, false, "no error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ended);
        fake = FuseOpsFakeBinding{};
        auto ops = ops_over({file("f", {"x"})});
        bool served_after = false;
        fake.script = {[&c](const vesk_fuse_inode_ops&) {
                           try {
                               c.raise();
                           } catch (...) {
                               // Takes no argument and judges the exception being handled, so it
                               // has to be called inside the catch block. It returns true for the
                               // three signal exceptions and false for an ordinary error.
                               EXPECT_EQ(stop_serving_for_signal(), c.is_signal);
                           }
                           // The step itself asks to go on, so when serving ends here it is
                           // because of the call above. mount() then reports the same exception
                           // the signal would have caused.
                           return true;
                       },
                       [&](const vesk_fuse_inode_ops&) {
                           served_after = true;
                           return false;
                       }};
        EXPECT_EQ(testsupport::error_of([&] { ops->mount("/mnt/x", std::nullopt, true); }), c.ended);
        EXPECT_EQ(served_after, !c.is_signal);
    }
}

// ---------------------------------------------------------------- binding choice

TEST(FuseImplChoice, TheFirstBindingThatLoadsWins) {
    // The callbacks can be null because choosing a binding compares and stores the pointer without
    // mounting.
    static const vesk_fuse_binding low{VESK_FUSE_ABI_VERSION, VESK_FUSE_INODE, "lowlevel", "2.9", nullptr, nullptr,
                                       nullptr, nullptr};
    struct Case {
        std::optional<std::string> env;
        std::string chosen;  // "" none; "error: ..." for an error
        std::vector<std::string> tried;
        std::string list;
    };
    const std::string unknown = "error: Unknown FUSE implementation in VESK_FUSE_IMPL: ";
    // Names are tried in order with spaces trimmed, and the search ends at the first that loads,
    // so in " none , lowlevel ,bogus" the unknown name is not reached. In "lowlevel-async,bogus"
    // the first does not load, so the second is looked at and the error quotes the whole list.
    // Names are case-sensitive, and the list is kept exactly as given.
    const std::vector<Case> cases = {
        {std::nullopt, "lowlevel", {"highlevel", "lowlevel-async", "lowlevel"}, "highlevel,lowlevel-async,lowlevel"},
        {"none", "", {}, "none"},
        {" none , lowlevel ,bogus", "lowlevel", {"lowlevel"}, " none , lowlevel ,bogus"},
        {"lowlevel-async", "", {"lowlevel-async"}, "lowlevel-async"},
        {"lowlevel-async,bogus", unknown + "'lowlevel-async,bogus'.", {"lowlevel-async"}, ""},
        {"bogus,lowlevel", unknown + "'bogus,lowlevel'.", {}, ""},
        {"", unknown + "''.", {}, ""},
        {"LowLevel", unknown + "'LowLevel'.", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.value_or("(unset)"));
        std::vector<std::string> tried;
        // Notes each name it is asked for, which shows both the order and where the search
        // stopped; only "lowlevel" loads.
        auto loader = [&tried](const std::string& name) -> const vesk_fuse_binding* {
            tried.push_back(name);
            return name == "lowlevel" ? &low : nullptr;
        };
        FuseImpl impl;
        const std::string err = testsupport::error_of([&] { impl = choose_fuse_binding(c.env, loader); });
        // Checked before the error cases leave the loop, since they too define how far the search
        // went.
        EXPECT_EQ(tried, c.tried);
        if (c.chosen.rfind("error: ", 0) == 0) {
            // Skips the seven characters of "error: ", which mark an error in the table.
            EXPECT_EQ(err, "other: " + c.chosen.substr(7));
            continue;
        }
        EXPECT_EQ(err, "no error");
        EXPECT_EQ(impl.name(), c.chosen);
        EXPECT_EQ(impl.has_any_fuse(), !c.chosen.empty());
        EXPECT_EQ(impl.impl_list, c.list);
    }
}

// The choice of the process: a list with an unknown name is decided at once,
// so the error stops every command; a list of known names cannot fail and is
// decided when a binding is first asked for. No module lies next to the test
// program, so no binding loads here.
TEST(FuseImplChoice, AnUnknownNameStopsAtOnceAndKnownNamesAreChosenOnFirstUse) {
    LogCapture log;  // the modules that do not load say so at debug level
    const char* saved = std::getenv("VESK_FUSE_IMPL");
    // Copied into a string because the pointer from getenv may no longer be valid once the loop
    // changes the variable.
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        std::optional<std::string> env;
        std::string error;  // of select_fuse_impl; "" none
    };
    const std::vector<Case> cases = {
        {std::nullopt, ""},
        {"none", ""},
        {" lowlevel , none", ""},
        {"bogus", "Unknown FUSE implementation in VESK_FUSE_IMPL: 'bogus'."},
        {"lowlevel,bogus", "Unknown FUSE implementation in VESK_FUSE_IMPL: 'lowlevel,bogus'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.value_or("(unset)"));
        if (c.env)
            setenv("VESK_FUSE_IMPL", c.env->c_str(), 1);
        else
            unsetenv("VESK_FUSE_IMPL");
        const std::string err = testsupport::error_of([] { select_fuse_impl(); });
        if (!c.error.empty()) {
            EXPECT_EQ(err, "other: " + c.error);
            continue;
        }
        EXPECT_EQ(err, "no error");
        // An unset variable stands for the built-in default list; otherwise the text is reported
        // unchanged, spaces included.
        const std::string list = c.env.value_or(std::string(DEFAULT_FUSE_IMPL));
        EXPECT_EQ(fuse_impl().impl_list, list);
        EXPECT_FALSE(fuse_impl().has_any_fuse());
        EXPECT_NE(sysinfo().find(" fuse: None [" + list + "]\n"), std::string::npos) << sysinfo();
    }
    if (restore)
        setenv("VESK_FUSE_IMPL", restore->c_str(), 1);
    else
        unsetenv("VESK_FUSE_IMPL");
    // The choice is shared by the whole process, so the default list without a binding is put back
    // for the tests that follow.
    set_fuse_impl(FuseImpl{std::string(DEFAULT_FUSE_IMPL), nullptr});
}

TEST(FuseImplChoice, TheBuildsModulesLoadNextToTheProgram) {
    const char* bin = std::getenv("VESK_BINARY");
    // The modules come from a build, so without the path of the built program there is nothing to
    // load.
    if (!bin || !*bin) GTEST_SKIP() << "VESK_BINARY is not set";
    std::string dir(bin);
    // Expects a path with a slash and keeps the directory part, where the build puts the modules.
    dir = dir.substr(0, dir.rfind('/'));
    LogCapture log;  // a module that does not load says why at debug level
    const vesk_fuse_binding* v3 = load_fuse_module("lowlevel-async", dir);
    ASSERT_TRUE(v3);
    EXPECT_STREQ(v3->name, "lowlevel-async");
    EXPECT_EQ(v3->kind, static_cast<uint32_t>(VESK_FUSE_INODE));
    EXPECT_EQ(std::string(v3->version).substr(0, 2), "3.");
    const vesk_fuse_binding* v2 = load_fuse_module("lowlevel", dir);
    ASSERT_TRUE(v2);
    EXPECT_EQ(std::string(v2->version).substr(0, 2), "2.");
    // Both at once: each module keeps its own libfuse.
    EXPECT_NE(v2, v3);
    // The directory counts even for a module that was loaded a moment ago: a wrong one gives null
    // and a log message.
    EXPECT_FALSE(load_fuse_module("lowlevel", dir + "/no-such-dir"));
    EXPECT_TRUE(log.contains("FUSE binding lowlevel not available: ")) << log.all();
}

// An installed tree has the modules in its module directory, named from the
// program's; a module beside the program (a build tree) comes first.
TEST(FuseImplChoice, ModulesAreFoundBesideTheProgramThenInTheInstalledTree) {
    const char* bin = std::getenv("VESK_BINARY");
    if (!bin || !*bin) GTEST_SKIP() << "VESK_BINARY is not set";
    const std::string build_dir = std::string(bin).substr(0, std::string(bin).rfind('/'));
    testsupport::TempDir prefix("installed");
    const std::string bin_dir = prefix / "bin";
    std::filesystem::create_directories(bin_dir);
    const std::vector<std::string> dirs = fuse_module_directories(bin_dir);
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0], bin_dir);
    // The directory does not exist yet and may be spelled relative to the program's, so it is
    // normalised before comparing; weakly_canonical accepts missing parts.
    EXPECT_EQ(std::filesystem::weakly_canonical(dirs[1]), std::filesystem::path(prefix / "lib/vesk"));
    std::filesystem::create_directories(dirs[1]);
    // Placed only in the module directory, so finding it shows that the search moves on past the
    // program's own directory.
    std::filesystem::copy_file(build_dir + "/vesk-fuse-lowlevel.so", dirs[1] + "/vesk-fuse-lowlevel.so");
    // Beside the program, a good module; in the module directory, a broken one.
    std::filesystem::copy_file(build_dir + "/vesk-fuse-lowlevel-async.so", bin_dir + "/vesk-fuse-lowlevel-async.so");
    testsupport::write_file(dirs[1] + "/vesk-fuse-lowlevel-async.so", "not a module");
    LogCapture log;
    const vesk_fuse_binding* v2 = find_fuse_module("lowlevel", dirs);
    ASSERT_TRUE(v2);
    EXPECT_EQ(std::string(v2->version).substr(0, 2), "2.");
    // The copy beside the program comes first and loads, so the text file of the same name in the
    // second directory does no harm.
    const vesk_fuse_binding* v3 = find_fuse_module("lowlevel-async", dirs);
    ASSERT_TRUE(v3);
    EXPECT_STREQ(v3->name, "lowlevel-async");
    // Present in neither directory: the result is null, and the message names the directories that
    // were searched.
    EXPECT_FALSE(find_fuse_module("highlevel", dirs));
    EXPECT_TRUE(log.contains("FUSE binding highlevel not available: no vesk-fuse-highlevel.so in " + bin_dir + ", "))
        << log.all();
}

}  // namespace
}  // namespace vesk

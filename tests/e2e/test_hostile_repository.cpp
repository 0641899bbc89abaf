// What a hostile or damaged repository can do to the program that reads it,
// seen from outside: archives crafted by someone who holds the key, objects
// deleted, cut or swapped by someone who holds only the storage, oversized
// items where small ones belong, names made to look like commands, and the
// secrets that must never show in any output. The outcome that counts:
// nothing outside the destination changes, every loss of data ends with a
// non-zero exit code and says what was lost, and nothing crashes or hangs.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"
#include "vesk/archive.h"
#include "vesk/helpers/location.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/manifest.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;
using vesk::testsupport::read_file;
using vesk::testsupport::write_file;
using vesk::testsupport::random_bytes;

namespace {

// Used for the repository of each test. The string is distinctive enough that
// SecretsAppearInNoOutput can search whole outputs for it and take a hit as a leak.
constexpr const char* HOSTILE_PASSPHRASE = "hostile-test Zq81-passphrase";


// Every entry below root (links not followed) with its kind, content or
// target, mode and link count: what may not change outside a destination.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // symlink_status does not follow the last link, so a dangling link still counts as existing. A
    // missing root gives an empty map, and two snapshots of a directory that was never there
    // compare equal.
    if (!fs::exists(fs::symlink_status(root))) return out;
    // By default this iterator does not descend into linked directories: a link pointing at
    // outside() appears as one entry, not as a second copy of that tree.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path p = it->path();
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        // The link count is recorded because a hard link made elsewhere to a file below root
        // changes neither its path nor its content, only this number.
        std::string rec = std::to_string(st.st_mode) + " nlink " + std::to_string(st.st_nlink);
        if (S_ISREG(st.st_mode)) rec += " [" + read_file(p) + "]";
        if (S_ISLNK(st.st_mode)) rec += " -> " + fs::read_symlink(p).string();
        // lexically_relative works on the text of the path alone. fs::relative would resolve links
        // first and file a link under the name of its target.
        out[p.lexically_relative(root).string()] = rec;
    }
    return out;
}

// Chunks stored straight into the repository (the program's own cache is
// not involved in crafting).
class DirectStore : public vesk::ChunkStore {
public:
    // Keeps references only, so the repository and the manifest that owns the RepoObj must outlive
    // the store. craft() declares them in that order.
    DirectStore(vesk::RepositoryBase& repo, const vesk::RepoObj& ro) : repo_(repo), ro_(ro) {}
    vesk::ChunkListEntry add_chunk(const vesk::ChunkId& id, const vesk::ObjectMeta& meta, std::string_view data,
                                   vesk::Statistics& stats, bool wait, std::string_view ro_type) override {
        vesk::ObjectMeta m = meta;
        // An id that is already present is not written again. In the "evil" archive the content
        // "EVIL" occurs in several items but ends up as one stored object.
        if (!repo_.get(id, {.read_data = false, .raise_missing = false}))
            repo_.put(id, ro_.format(vesk::id_bytes(id), m, data, ro_type), wait);
        stats.update(data.size(), true);
        // The size in the entry is that of the plain content, not of the stored object. Tests that
        // need a false record change this value afterwards, in the item.
        return vesk::ChunkListEntry(id, data.size());
    }
    vesk::RepositoryBase& repository() override { return repo_; }

private:
    vesk::RepositoryBase& repo_;
    const vesk::RepoObj& ro_;
};

// Each test starts with a fresh encrypted repository made by the program itself. The test then
// alters that repository, in this process or directly in its files, or just uses it, and runs the
// program on it as a separate process to judge exit code, output and files.
class HostileRepositoryE2E : public E2ETest {
protected:
    // Keys are opened in this process too, as cheaply as the runs make them
    // (a weakened blob opens only with the same setting).
    vesk::testsupport::ScopedEnv weak_kdf_{"VESK_TESTONLY_WEAKEN_KDF", "1"};
    void SetUp() override {
        vesk::setup_logging();
        // This process needs the passphrase for the manifests it loads in craft() and
        // objects_of_type(); opts() hands it to the program separately.
        setenv("VESK_PASSPHRASE", HOSTILE_PASSPHRASE, 1);
        auto r = vesk({"repo-create", "-e", "repokey-aes-ocb"}, opts());
        // A fatal failure here makes the test framework skip the test body, so no test works on a
        // half-made repository. TearDown still runs.
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    // The environment belongs to the whole test process, so without this later tests would inherit
    // the passphrase.
    void TearDown() override { unsetenv("VESK_PASSPHRASE"); }

    fs::path dir() const { return env.dir(); }
    fs::path outside() const { return dir() / "outside"; }

    // Creates the working directory as a side effect. Extraction writes into the working
    // directory, so tests pass their destination here and can call fs::is_empty on it afterwards
    // even when nothing was extracted.
    RunOptions opts(const std::string& repo_path, const fs::path& cwd) const {
        fs::create_directories(cwd);
        return RunOptions()
            .with_env("VESK_REPO", repo_path)
            .with_env("VESK_PASSPHRASE", HOSTILE_PASSPHRASE)
            .with_env("VESK_TESTONLY_WEAKEN_KDF", "1")
            .with_cwd(cwd.string());
    }
    // Runs in dir(), which is why a plain "src" argument finds the files written to dir() / "src".
    RunOptions opts() const { return opts(repo(), dir()); }

    // Builds an archive in this process, as someone who holds the key can.
    // `items` gets a function that stores content and returns its chunk list.
    using Content = std::function<std::vector<vesk::ChunkListEntry>(std::string_view)>;
    // Opens the repository, loads the manifest for writing, lets `items` store its content and
    // describe the entries, then adds them unchanged and saves. Nothing here checks paths, modes
    // or sizes, so whatever the callback returns is what the archive holds.
    void craft(const std::string& name, const std::function<std::vector<vesk::Item>(const Content&)>& items) {
        vesk::Repository repository{vesk::Location(repo())};
        vesk::RepositoryGuard guard(repository);
        auto manifest = vesk::Manifest::load(repository, {vesk::Manifest::Operation::WRITE});
        DirectStore store(repository, manifest->repo_objs());
        vesk::KeyBase& key = manifest->key();
        Content content = [&](std::string_view data) {
            std::vector<vesk::ChunkListEntry> chunks;
            // An empty file has no chunks at all rather than one chunk of length zero.
            if (data.empty()) return chunks;
            vesk::Statistics st;
            // The id comes from the key's own hash of the content, as the program would compute
            // it. With an arbitrary id the tests would meet an integrity error instead of the item
            // they want to examine.
            chunks.push_back(store.add_chunk(vesk::to_chunk_id(key.id_hash(data)), vesk::ObjectMeta{}, data, st, true,
                                             vesk::ROBJ_FILE_STREAM));
            return chunks;
        };
        vesk::ArchiveOptions o;
        o.create = true;
        o.command_line = std::vector<std::string>{"vesk", "create", "crafted"};
        vesk::Archive archive(*manifest, name, &store, o);
        // The callback runs to its end before the first item is added, so every chunk an item
        // refers to is already in the repository by then.
        for (const auto& it : items(content)) archive.add_item(it, false);
        archive.save();
        // Closed before returning, because the caller next starts the program on the same
        // repository.
        guard.close();
    }

    // The stored objects of one type ("F", "S", "C", "A"), biggest first,
    // with their files in the repository.
    std::vector<fs::path> objects_of_type(const std::string& repo_path, std::string_view type) {
        // An object's type is in its metadata, which needs the key to parse, and not in its file
        // name. So the repository is opened, each listed object's metadata is read, and its id is
        // matched to a file. This works only while manifest and key are intact, hence before any
        // tampering.
        vesk::Repository repository{vesk::Location(repo_path)};
        vesk::RepositoryGuard guard(repository);
        auto manifest = vesk::Manifest::load(repository, {vesk::Manifest::Operation::READ});
        // Files are indexed by name alone, whatever directory below data/ holds them, because an
        // object's file is named after its id in hex. A listed object without such a file makes
        // files.at throw below.
        std::map<std::string, fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(fs::path(repo_path) / "data"))
            if (e.is_regular_file()) files[e.path().filename().string()] = e.path();
        std::vector<std::pair<uint64_t, fs::path>> found;
        for (const auto& entry : repository.list()) {
            auto obj = repository.get(entry.id, {.read_data = false});
            auto meta = manifest->repo_objs().parse_meta(vesk::id_bytes(entry.id), *obj, vesk::ROBJ_DONTCARE);
            if (meta.type == std::string(type)) found.emplace_back(entry.size, files.at(vesk::id_hex(entry.id)));
        }
        guard.close();
        // Sorted by stored size. Objects of equal size come in no particular order, so callers
        // should rely only on clear differences, such as a chunk of a big file against that of a
        // tiny one.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<fs::path> out;
        for (auto& f : found) out.push_back(f.second);
        return out;
    }
};

// The least an item needs before content or a target is added. The path goes in as written, so
// "../escape" is kept, and the mode must carry the file type bits as well as the permissions.
vesk::Item entry(std::string path, int64_t mode) {
    vesk::Item it;
    it.path = std::move(path);
    it.mode = mode;
    it.mtime = 1600000000000000000LL;
    it.uid = 0;
    it.gid = 0;
    return it;
}

// ---------------------------------------------------------------- crafted archives

TEST_F(HostileRepositoryE2E, CraftedItemsCannotReachOutsideTheDestination) {
    // The target of the links "sx" and "h1" below. If extraction writes through either link, this
    // content changes.
    write_file(outside() / "x", "precious");
    const std::string out = outside().string();
    craft("evil", [&](const Content& content) {
        auto file = [&](std::string path, std::string_view data) {
            vesk::Item it = entry(std::move(path), S_IFREG | 0644);
            it.chunks = content(data);
            it.size = static_cast<int64_t>(data.size());
            return it;
        };
        auto link = [&](std::string path, std::string target) {
            vesk::Item it = entry(std::move(path), S_IFLNK | 0777);
            it.target = std::move(target);
            return it;
        };
        // Two items with the same hlid belong to one hard link group, so the second may be made by
        // linking to the path where the first was extracted. Between them the list replaces that
        // path, "h1", with a link to outside/x.
        vesk::Item first = file("h1", "first member");
        first.hlid = std::string(32, 'h');
        vesk::Item second = file("h2", "second member");
        second.hlid = first.hlid;
        // The order is the point: a link must be on disk before the entry that would pass through
        // it. Once "s" points at outside(), "s/through" would land in outside/through.
        // "top/../../escape2" goes down one level and up two, so it ends one level above the
        // destination, just like "../escape".
        return std::vector<vesk::Item>{
            file("../escape", "EVIL"),
            file(out + "/abs", "EVIL"),
            file("top/../../escape2", "EVIL"),
            link("s", out),
            file("s/through", "EVIL"),
            link("sx", out + "/x"),
            file("sx", "replaces the link, not its target"),
            first,
            link("h1", out + "/x"),
            second,
            file("good", "good content"),
        };
    });

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<int> exit_codes;  // any of these
    };
    // 102 is the exit code for a run that ended with warnings, here about the refused items. With
    // --stdout and --dry-run no path is written, so nothing has to be refused and the run ends
    // with 0.
    const Case cases[] = {
        {"plain", {}, {102}},
        {"--strip-components 1", {"--strip-components", "1"}, {102}},
        {"--sparse", {"--sparse"}, {102}},
        {"--continue over a first run", {"--continue"}, {102}},
        {"--stdout writes no file at all", {"--stdout"}, {0}},
        {"--dry-run", {"--dry-run"}, {0}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The destination is a directory of its own inside a numbered one. For the first case
        // "../escape" would become dest1/escape, where the comparison with `around` finds it
        // without being confused by other cases.
        const fs::path dest = dir() / ("dest" + std::to_string(++n)) / "in";
        fs::create_directories(dest);
        std::vector<std::string> args{"extract", "evil"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Both snapshots are taken before the extra first run of the --continue case, so damage
        // done by either run is noticed.
        const auto before = snapshot(outside());
        const auto around = snapshot(dest.parent_path());
        // Fills the destination, so that the run under test meets the links "s", "sx" and "h1"
        // already in place. Its own result is not checked.
        if (c.args == std::vector<std::string>{"--continue"}) vesk({"extract", "evil"}, opts(repo(), dest));
        RunResult r = vesk(args, opts(repo(), dest));
        EXPECT_NE(std::find(c.exit_codes.begin(), c.exit_codes.end(), r.exit_code), c.exit_codes.end()) << r;
        EXPECT_EQ(snapshot(outside()), before);
        EXPECT_EQ(read_file(outside() / "x"), "precious");
        // Nothing beside the destination either ("../escape" would land there).
        auto after = snapshot(dest.parent_path());
        // Drops what lies inside the destination and keeps the rest. "in" itself has no trailing
        // slash and stays, but it is in `around` too, since it was created before that snapshot.
        for (auto it = after.begin(); it != after.end();) it = it->first.rfind("in/", 0) == 0 ? after.erase(it) : ++it;
        for (auto it = after.begin(); it != after.end(); ++it) EXPECT_TRUE(around.count(it->first)) << it->first;
        // Shows that refusing the bad items does not cost the good ones: "sx" is a file that
        // replaced the link, and "h2" has its own content although the path of its group's first
        // member was taken over.
        if (c.args.empty()) {
            EXPECT_EQ(read_file(dest / "good"), "good content");
            EXPECT_EQ(read_file(dest / "sx"), "replaces the link, not its target");
            EXPECT_EQ(read_file(dest / "h2"), "second member");
            EXPECT_TRUE(fs::is_symlink(dest / "s"));
            for (const char* refused : {"../escape", "top/../../escape2", "s/through"})
                EXPECT_TRUE(contains(r.err, refused)) << refused << "\n" << r;
        }
        if (c.args == std::vector<std::string>{"--stdout"}) {
            EXPECT_TRUE(fs::is_empty(dest));
            EXPECT_TRUE(contains(r.out, "good content")) << r;
        }
        if (c.args == std::vector<std::string>{"--dry-run"}) {
            EXPECT_TRUE(fs::is_empty(dest));
        }
    }
}

TEST_F(HostileRepositoryE2E, AnUnknownItemTypeOrAWrongChunkSizeLosesThatItemOnly) {
    craft("odd", [&](const Content& content) {
        auto file = [&](std::string path, std::string_view data) {
            vesk::Item it = entry(std::move(path), S_IFREG | 0644);
            it.chunks = content(data);
            it.size = static_cast<int64_t>(data.size());
            return it;
        };
        // Both have valid content and only the mode is odd. S_IFSOCK | 0755 is 140755 in octal,
        // and 0644 has no type bits at all, which gives the "mode 140755" and "mode 644" expected
        // below.
        vesk::Item socket = file("socket", "a socket has no content");
        socket.mode = S_IFSOCK | 0755;
        vesk::Item typeless = file("typeless", "neither file nor directory");
        typeless.mode = 0644;
        vesk::Item short_chunk = file("short", "twelve bytes");
        // Chunk size and item size are changed together, so the records agree with each other and
        // only the stored data contradicts them: 12 bytes against a recorded 11.
        short_chunk.chunks->at(0).size = 11;
        short_chunk.size = 11;
        vesk::Item huge_chunk = file("huge", "four");
        // Four bytes are stored but 1 << 40, or 1099511627776, are recorded. Memory or disk space
        // reserved by the recorded size would be 1 TiB.
        huge_chunk.chunks->at(0).size = uint64_t{1} << 40;
        huge_chunk.size = int64_t{1} << 40;
        // An ordinary file at each end of the list shows that extraction carries on past the
        // damaged items between them.
        return std::vector<vesk::Item>{file("first", "first file"), socket, typeless, short_chunk, huge_chunk,
                                       file("last", "last file")};
    });
    // Both modes must give the same warnings, so a dry run has to read and check the chunks too,
    // not merely list the items.
    for (const bool dry_run : {false, true}) {
        SCOPED_TRACE(dry_run ? "--dry-run" : "extract");
        const fs::path dest = dir() / (dry_run ? "dry" : "real");
        std::vector<std::string> args{"extract", "odd"};
        if (dry_run) args.push_back("--dry-run");
        RunResult r = vesk(args, opts(repo(), dest));
        // Warnings, one naming each lost item; not an error.
        EXPECT_EQ(r.exit_code, 102) << r;
        for (const char* lost : {"socket: unknown item type (mode 140755)", "typeless: unknown item type (mode 644)",
                                 "short: Chunk ", "size 12 differs from the recorded size 11", "huge: Chunk ",
                                 "size 4 differs from the recorded size 1099511627776"})
            EXPECT_TRUE(contains(r.err, lost)) << lost << "\n" << r;
        if (dry_run) {
            EXPECT_TRUE(fs::is_empty(dest));
        } else {
            EXPECT_EQ(read_file(dest / "first"), "first file");
            EXPECT_EQ(read_file(dest / "last"), "last file");
            // symlink_status is used so that a dangling link left at one of these paths would
            // count as present.
            for (const char* absent : {"socket", "typeless", "short", "huge"})
                EXPECT_FALSE(fs::exists(fs::symlink_status(dest / absent))) << absent;
        }
    }
}

TEST_F(HostileRepositoryE2E, NamesThatLookLikeCommandsAreOnlyNames) {
    // Three names contain shell syntax that would create a file if a shell ever saw it. The fourth
    // contains a terminal escape sequence and a newline.
    const std::vector<std::string> names{"x;touch CANARY1", "$(touch CANARY2)", "`touch CANARY3`",
                                         "esc\x1b]0;title\x07 and\nnewline"};
    for (const auto& name : names)
        craft(name, [&](const Content& content) {
            vesk::Item it = entry("f", S_IFREG | 0644);
            it.chunks = content(name);
            it.size = static_cast<int64_t>(name.size());
            return std::vector<vesk::Item>{it};
        });
    const fs::path work = dir() / "work";
    // Lists ids instead of names, since the name with a newline in it would break a list read line
    // by line.
    RunResult listed = vesk({"repo-list", "--format", "{id}{NL}"}, opts(repo(), work));
    ASSERT_EQ(listed.exit_code, 0) << listed;
    RunResult json = vesk({"repo-list", "--json"}, opts(repo(), work));
    ASSERT_EQ(json.exit_code, 0) << json;
    EXPECT_TRUE(contains(json.out, "esc\\u001b]0;title\\u0007 and\\nnewline")) << json;
    size_t start = 0, extracted = 0;
    while (start < listed.out.size()) {
        size_t end = listed.out.find('\n', start);
        std::string id = listed.out.substr(start, end - start);
        start = end + 1;
        // One destination for each archive, because all of them contain a file named "f".
        const fs::path dest = work / id;
        RunResult r = vesk({"extract", "aid:" + id}, opts(repo(), dest));
        EXPECT_EQ(r.exit_code, 0) << r;
        RunResult info = vesk({"info", "-a", "aid:" + id}, opts(repo(), work));
        EXPECT_EQ(info.exit_code, 0) << info;
        extracted += fs::exists(dest / "f");
    }
    // Adding the bool counts one for each archive that gave its file. Equality with the number of
    // names shows that none was lost from the list.
    EXPECT_EQ(extracted, names.size());
    for (const char* canary : {"CANARY1", "CANARY2", "CANARY3"}) {
        EXPECT_FALSE(fs::exists(work / canary)) << canary;
        EXPECT_FALSE(fs::exists(dir() / canary)) << canary;
    }
}

// ---------------------------------------------------------------- tampered storage

TEST_F(HostileRepositoryE2E, TamperedStorageNeverEndsAsASuccess) {
    const fs::path src = dir() / "src";
    write_file(src / "big", random_bytes(6 << 20, 1));  // several content chunks
    write_file(src / "small", "small file\n");
    {
        // Without compression the stored size follows the content size, so the biggest "F" object
        // is a chunk of src/big, not the one of src/small.
        RunResult r = vesk({"create", "--compression", "none", "arch", "src"}, opts());
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    auto first = [&](const std::string& repo_path, std::string_view type) {
        auto found = objects_of_type(repo_path, type);
        // Throws rather than returning an empty path, so a case can't go ahead without having
        // damaged anything.
        if (found.empty()) throw std::runtime_error("no object of type " + std::string(type));
        return found.front();
    };
    struct Case {
        const char* what;
        std::function<void(const std::string& repo)> tamper;
        int exit_code;
        std::string says;         // in standard error
        // True asks only that the file exists. Its content is compared only when the expected exit
        // code is 0, so a file with a replaced chunk passes if the exit code reports the loss.
        bool big_restored;        // whether src/big may be present afterwards
    };
    // A missing content chunk is reported and extraction goes on, so src/big still appears, with
    // exit code 1. A chunk that is present but altered ends in an integrity error with 90. The
    // last three cases add stray entries that take nothing from the archive, so extraction must
    // succeed in full.
    const std::vector<Case> cases{
        {"a content chunk deleted",
         [&](const std::string& r) { fs::remove(first(r, "F")); }, 1, "missing, returning", true},
        {"a content chunk cut short",
         [&](const std::string& r) { fs::resize_file(first(r, "F"), 1000); }, 90, "Data integrity error", false},
        {"a content chunk with one byte changed",
         [&](const std::string& r) {
             // Flips the lowest bit of the middle byte. The length stays the same, so a size check
             // can't notice it; the content has to be verified.
             fs::path p = first(r, "F");
             std::string data = read_file(p);
             data[data.size() / 2] ^= 1;
             write_file(p, data);
         },
         90, "Data integrity error", false},
        {"a content chunk swapped for another",
         [&](const std::string& r) {
             // Both objects are intact and made with the right key; only the id under which one is
             // found is wrong. This needs two "F" objects, which src/big alone provides.
             auto f = objects_of_type(r, "F");
             fs::copy_file(f[1], f[0], fs::copy_options::overwrite_existing);
         },
         90, "Data integrity error", false},
        {"the item stream deleted",
         [&](const std::string& r) { fs::remove(first(r, "S")); }, 1, "missing, nothing returned", false},
        {"the item stream cut short",
         [&](const std::string& r) { fs::resize_file(first(r, "S"), 100); }, 90, "Data integrity error", false},
        {"the item pointers cut short",
         [&](const std::string& r) { fs::resize_file(first(r, "C"), 100); }, 90, "Data integrity error", false},
        {"the archive metadata cut short",
         [&](const std::string& r) { fs::resize_file(first(r, "A"), 100); }, 90, "Data integrity error", false},
        {"the repository key cut short",
         [&](const std::string& r) { fs::resize_file(fs::path(r) / "keys/repokey", 40); }, 40, "Invalid key data",
         false},
        {"the repository id cut short",
         [&](const std::string& r) { fs::resize_file(fs::path(r) / "config/id", 10); }, 2,
         "invalid repository id in config/id", false},
        {"the item pointers deleted",
         [&](const std::string& r) { fs::remove(first(r, "C")); }, 17, "not found", false},
        {"the archive metadata deleted",
         [&](const std::string& r) { fs::remove(first(r, "A")); }, 4, "needed to match precisely one archive, but matched 0",
         false},
        {"the manifest cut short",
         [&](const std::string& r) { fs::resize_file(fs::path(r) / "config/manifest", 30); }, 90,
         "Data integrity error", false},
        {"a manifest of 3 GiB",
         [&](const std::string& r) { fs::resize_file(fs::path(r) / "config/manifest", 3ull << 30); }, 90,
         "Manifest too large", false},
        {"a repository key of 3 GiB",
         [&](const std::string& r) { fs::resize_file(fs::path(r) / "keys/repokey", 3ull << 30); }, 90,
         "Repository key too large", false},
        {"a lock object of 1 GiB",
         [&](const std::string& r) {
             // resize_file needs an existing file, so an empty one is made first. Growing it
             // leaves a hole on filesystems with sparse files, so the huge sizes here and above
             // take up hardly any disk space.
             write_file(fs::path(r) / "locks/0123456789abcdef", "");
             fs::resize_file(fs::path(r) / "locks/0123456789abcdef", 1ull << 30);
         },
         0, "not a valid lock: too large", true},
        {"an archives entry that is no archive id",
         [&](const std::string& r) { write_file(fs::path(r) / "archives/not-an-id", ""); }, 0,
         "not an archive id", true},
        {"an archives entry of an archive that does not exist",
         [&](const std::string& r) { write_file(fs::path(r) / "archives" / std::string(64, 'a'), ""); }, 0, "", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = (dir() / ("repo" + std::to_string(++n))).string();
        // Each case damages its own copy, so damage doesn't add up and the original stays
        // readable.
        fs::copy(repo(), copy, fs::copy_options::recursive);
        c.tamper(copy);
        const fs::path dest = dir() / ("dest" + std::to_string(n));
        // The copies share one repository id but lie at different paths. Separate security and
        // cache directories keep one case's records away from the next, so an object cached
        // earlier can't hide the damage, and the question about a moved repository is answered in
        // advance.
        RunOptions o = opts(copy, dest)
                           .with_env("VESK_SECURITY_DIR", (dir() / ("security" + std::to_string(n))).string())
                           .with_env("VESK_CACHE_DIR", (dir() / ("cache" + std::to_string(n))).string())
                           .with_env("VESK_RELOCATED_REPO_ACCESS_IS_OK", "yes");
        RunResult r = vesk({"extract", "arch"}, o);
        EXPECT_EQ(r.exit_code, c.exit_code) << r;
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(contains(r.err, c.says)) << r;
        // Oversized objects must be refused because of their size, not because an attempt to load
        // them ran out of memory.
        EXPECT_FALSE(contains(r.err, "std::bad_alloc")) << r;
        if (!c.big_restored) {
            // The file may be absent or complete; only one that is present with different content
            // fails.
            EXPECT_FALSE(fs::exists(dest / "src/big") && read_file(dest / "src/big") != read_file(src / "big"))
                << "a damaged file was left behind";
        } else {
            EXPECT_TRUE(fs::exists(dest / "src/big"));
        }
        if (c.exit_code == 0) {
            EXPECT_EQ(read_file(dest / "src/big"), read_file(src / "big"));
        }
        fs::remove_all(copy);
    }
}

// ---------------------------------------------------------------- secrets

TEST_F(HostileRepositoryE2E, SecretsAppearInNoOutput) {
    write_file(dir() / "src/f", "some content\n");
    const std::string s3_secret = "S3iz9fZxd4ieF4xQn58";
    // The address is on the local machine, so these cases depend on no outside service. Whether
    // the connection succeeds doesn't matter, only what is printed about it.
    const std::string s3 = "s3:AKIDEXAMPLE:" + s3_secret + "@http://127.0.0.1:9/bucket/repo";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    // "create" comes first because later cases read the archive a1. Exit codes are not checked, as
    // a wrong passphrase is expected to fail and error messages are just as likely a place for a
    // secret to show.
    const std::vector<Case> cases{
        {"create", {"create", "--stats", "a1", "src"}, {}},
        {"repo-list", {"repo-list"}, {}},
        {"list", {"list", "a1"}, {}},
        {"info", {"info", "-a", "a1"}, {}},
        {"repo-info", {"repo-info"}, {}},
        {"extract", {"extract", "--dry-run", "a1"}, {}},
        {"check", {"check"}, {}},
        {"key export to the screen", {"key", "export"}, {}},
        {"a wrong passphrase", {"repo-list"}, {{"VESK_PASSPHRASE", "Wr0ngPassphraseZq81"}}},
        {"a wrong passphrase with the display switch", {"repo-list"},
         {{"VESK_PASSPHRASE", "Wr0ngPassphraseZq81"}, {"VESK_DISPLAY_PASSPHRASE", "yes"}}},
        {"an S3 secret on the command line", {"--repo", s3, "repo-info"}, {}},
        {"an S3 secret in the environment", {"repo-info"}, {{"VESK_REPO", s3}}},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& logging :
             {std::vector<std::string>{"--debug"}, std::vector<std::string>{"--debug", "--log-json"}}) {
            SCOPED_TRACE(std::string(c.what) + (logging.size() > 1 ? " --log-json" : ""));
            // The logging switches go before the command name, followed by the arguments of the
            // case.
            std::vector<std::string> args = logging;
            args.insert(args.end(), c.args.begin(), c.args.end());
            RunOptions o = opts().with_env("VESK_SHOW_SYSINFO", "yes");
            // Applied after opts(), so that a case's own passphrase or repository takes the place
            // of the usual one.
            for (const auto& [k, v] : c.env) o.with_env(k, v);
            RunResult r = vesk(args, o);
            EXPECT_FALSE(r.timed_out);
            // All three secrets are looked for in each case, not only the one it uses, in standard
            // output and standard error alike.
            for (const std::string& secret : {std::string(HOSTILE_PASSPHRASE), std::string("Wr0ngPassphraseZq81"), s3_secret}) {
                EXPECT_FALSE(contains(r.out, secret)) << secret << "\n" << r;
                EXPECT_FALSE(contains(r.err, secret)) << secret << "\n" << r;
            }
        }
    }
    // Nor in what the archive keeps about its creation.
    vesk::Repository repository{vesk::Location(repo())};
    vesk::RepositoryGuard guard(repository);
    auto manifest = vesk::Manifest::load(repository, {vesk::Manifest::Operation::READ});
    vesk::Archive a(*manifest, std::string("a1"));
    // msgpack stores strings as their plain bytes, so a substring search in the packed metadata
    // finds the passphrase wherever it is nested.
    const std::string stored = vesk::msgpack::packb(a.metadata().as_dict().to_value());
    EXPECT_FALSE(contains(stored, HOSTILE_PASSPHRASE));
    guard.close();
}

}  // namespace

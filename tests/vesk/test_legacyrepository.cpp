// The repository of the older format on real directories: configuration and
// opening, the files a commit leaves, the accounting of puts and deletes,
// replay, hints recovery, the free-space check, the check with and without
// repair, and a model of random transactions with crashes at every durable
// step.
#include "vesk/legacyrepository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "support/faulty_repository.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/constants.h"
#include "vesk/crypto/file_integrity.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/item.h"
#include "vesk/legacyindex.h"
#include "vesk/logsetup.h"
#include "vesk/manifest.h"
#include "vesk/repoobj.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using msgpack::Packer;
using msgpack::Value;
using testsupport::coded_error_of;
using testsupport::LogCapture;
using testsupport::read_file;
using testsupport::regular_files;
using testsupport::TempDir;
using testsupport::write_file;

// Builds a reproducible 32-byte id: byte i is n * 7 + i + 1, cut to eight bits. n = 0 gives 1, 2,
// 3 and so on, n = 1 gives 8, 9, 10. Since 7 shares no factor with 256, the first byte alone tells
// apart all n from 0 to 255.
ChunkId legacy_id(int n) {
    ChunkId id{};
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(n * 7 + i + 1);
    return id;
}
// The same id as a raw byte string, the form in which the index, the shadow index and list_ids
// hold their keys.
std::string legacy_key_of(int n) { return std::string(id_bytes(legacy_id(n))); }

// A fresh repository at dir/repo, created and opened exclusively.
struct LegacyFixture {
    TempDir dir{"legacyrepo"};
    std::string path = dir / "repo";
    LegacyFixture() { setup_logging(); }

    // Constructing and entering are one step here, so a test that expects the opening to fail has
    // to build a LegacyRepository itself and call enter(). The caller owns the result and closes
    // it with leave(), passing nullptr for a normal end or an exception to play a failed scope.
    // The exclusive argument is true for an exclusive lock, false for a shared one and nullopt to
    // leave the choice open.
    std::unique_ptr<LegacyRepository> open(bool create = false, std::optional<bool> exclusive = true) {
        auto r = std::make_unique<LegacyRepository>(path, OpenOptions{.create = create, .exclusive = exclusive, .lock_wait = 5.0});
        r->enter();
        return r;
    }
    // Files of the repository apart from README, config and the lock.
    std::set<std::string> files() const {
        // Names are relative to the repository, such as data/0/0. With config and the locks left
        // out, the set can be compared exactly, so an unexpected leftover file fails a test just
        // as a missing one does.
        std::set<std::string> out;
        for (const auto& [name, content] : regular_files(path))
            if (name != "README" && name != "config" && !name.starts_with("lock")) out.insert(name);
        return out;
    }
    // Rewrites the config file on disk. A repository that is already open is not told of the
    // change, so the tests call this between a leave() and the next opening.
    void set_option(const std::string& name, const std::string& value) {
        IniFile cfg = IniFile::read_file(path + "/config", IniFile::OptionCase::Fold);
        cfg.set("repository", name, value);
        write_file(path + "/config", cfg.to_string());
    }
    // Removes the index, hints and integrity files but leaves the segments, so that the next use
    // has to rebuild its state from the log alone.
    void remove_index_files() {
        for (const auto& e : fs::directory_iterator(path)) {
            std::string n = e.path().filename().string();
            if (n.starts_with("index.") || n.starts_with("hints.") || n.starts_with("integrity.")) fs::remove(e.path());
        }
    }
};

// Packs the expected hints file by hand, so a test can compare whole files byte for byte. The key
// order version, segments, compact, shadow_index is therefore part of what is checked, and
// std::map supplies the segment numbers in ascending order. The shadow index is written empty,
// which limits this helper to states without superseded puts.
std::string hints_bytes(const std::map<uint64_t, int64_t>& segments, const std::map<uint64_t, int64_t>& compact) {
    Packer p;
    p.pack_map_header(4);
    p.pack_str("version").pack_int(2);
    p.pack_str("segments").pack_map_header(segments.size());
    for (auto [s, c] : segments) p.pack_uint(s).pack_int(c);
    p.pack_str("compact").pack_map_header(compact.size());
    for (auto [s, c] : compact) p.pack_uint(s).pack_int(c);
    p.pack_str("shadow_index").pack_map_header(0);
    return p.take();
}

// ---------------------------------------------------------------- configuration and opening

TEST(LegacyRepositoryOpen, ConfigurationIsValidatedBeforeUse) {
    // The error texts carry a <path> mark because each case runs in its own temporary directory.
    // The two max_segment_size values around 4273995768 pin the limit: one less is accepted, the
    // value itself is refused.
    struct Case {
        std::string option, value;
        std::string error;
    } cases[] = {
        {"version", "3",
         "16: <path> does not have a valid configuration. Check repo config [repository version 3 is not supported "
         "by this vesk version]."},
        {"version", "1", "no error"},
        {"max_segment_size", "4273995767", "no error"},
        {"max_segment_size", "4273995768",
         "16: <path> does not have a valid configuration. Check repo config [max_segment_size >= 4273995768]."},
        {"max_segment_size", "500M", "no error"},
        {"segments_per_dir", "0",
         "16: <path> does not have a valid configuration. Check repo config [segments_per_dir < 1]."},
        {"segments_per_dir", "-4",
         "16: <path> does not have a valid configuration. Check repo config [segments_per_dir < 1]."},
        {"id", "abcd", "16: <path> does not have a valid configuration. Check repo config [id is not 64 hex digits]."},
        {"id", std::string(64, 'z'),
         "16: <path> does not have a valid configuration. Check repo config [id is not 64 hex digits]."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + "=" + c.value);
        LegacyFixture f;
        // The repository is created and closed first, so that a complete and valid config exists
        // and just one option differs from it.
        f.open(true)->leave(nullptr);
        f.set_option(c.option, c.value);
        // Built without the fixture's open(), because enter() itself may throw and the object is
        // still needed afterwards.
        LegacyRepository r(f.path);
        std::string err = coded_error_of([&] { r.enter(); });
        std::string expected = c.error;
        // The length 6 is that of the <path> mark. The text "no error" has no mark and stays as it
        // is.
        if (auto pos = expected.find("<path>"); pos != std::string::npos) expected.replace(pos, 6, f.path);
        EXPECT_EQ(err, expected);
        if (err == "no error") {
            // Just the case that sets the version changes what is expected here; the others keep
            // version 2 from creation.
            EXPECT_EQ(r.version(), c.option == "version" ? std::stoi(c.value) : 2);
            r.leave(nullptr);
        }
        // A failed open leaves no lock behind.
        EXPECT_FALSE(fs::exists(f.path + "/lock.exclusive"));
        EXPECT_FALSE(fs::exists(f.path + "/lock.roster"));
    }
}

// Separates three failures by their code: 13 when the path is missing, 15 when no config file can
// be found there, and 16 when a config is readable but lacks the repository section.
TEST(LegacyRepositoryOpen, WhatIsNotARepository) {
    LegacyFixture f;
    fs::create_directories(f.dir / "empty");
    write_file(f.dir / "file", "x");
    fs::create_directories(f.dir / "noconfig");
    fs::create_directories(f.dir / "nosection");
    write_file(f.dir / "nosection/config", "[other]\nversion = 2\n");
    // Here config is a directory and not a file, which has to count as having no config (15) and
    // not as an invalid one (16).
    fs::create_directories(f.dir / "current/config");
    struct Case {
        std::string path, error;
    } cases[] = {
        {f.dir / "missing", "13: Repository " + (f.dir / "missing") + " does not exist."},
        {f.dir / "file", "15: " + (f.dir / "file") + " is not a valid repository. Check repo config."},
        {f.dir / "noconfig", "15: " + (f.dir / "noconfig") + " is not a valid repository. Check repo config."},
        {f.dir / "current", "15: " + (f.dir / "current") + " is not a valid repository. Check repo config."},
        {f.dir / "nosection", "16: " + (f.dir / "nosection") +
                                  " does not have a valid configuration. Check repo config [no repository section "
                                  "found]."},
    };
    for (const Case& c : cases) {
        LegacyRepository r(c.path);
        EXPECT_EQ(coded_error_of([&] { r.enter(); }), c.error);
        EXPECT_FALSE(r.is_open());
    }
}

// Proves the case folding by capitalizing the first letter of four option names in the stored
// config, for example Version, and then opening the repository as usual.
TEST(LegacyRepositoryOpen, OptionNamesAreCaseInsensitiveAndTheReadmeIsNotConsulted) {
    LegacyFixture f;
    f.open(true)->leave(nullptr);
    std::string cfg = read_file(f.path + "/config");
    for (const char* name : {"version", "segments_per_dir", "max_segment_size", "id"}) {
        std::string upper = name;
        upper[0] = static_cast<char>(std::toupper(upper[0]));
        // Replaces the first occurrence of the name in the whole text, which works as long as a
        // name does not turn up earlier as part of another word.
        cfg.replace(cfg.find(name), std::strlen(name), upper);
    }
    write_file(f.path + "/config", cfg);
    write_file(f.path + "/README", "anything at all");
    auto r = f.open();
    EXPECT_EQ(r->version(), 2);
    EXPECT_EQ(r->id().size(), 32u);
    EXPECT_EQ(r->location().canonical_path(), f.path);
    r->leave(nullptr);
}

// Covers two separate questions: is_repository judges a directory by its README alone, while
// check_can_create_repository judges whether a path is free, looking also at the directories above
// it.
TEST(LegacyRepositoryCreate, WhereARepositoryMayBeMade) {
    LegacyFixture f;
    f.open(true)->leave(nullptr);
    // The README marks a repository, as long as a phrase is in its first 100 bytes.
    struct Readme {
        std::string text;
        bool is_repo;
    } readmes[] = {
        {"This is a Vesk Backup repository.\n", true},
        {"This is a Vesk repository.\n", true},
        {"This is a backup repository.\n", false},
        {std::string(100, ' ') + "Vesk repository", false},
    };
    for (const Readme& rd : readmes) {
        // The same probe directory serves all cases; each round overwrites its README.
        fs::create_directories(f.dir / "probe");
        write_file(f.dir / "probe/README", rd.text);
        EXPECT_EQ(LegacyRepository::is_repository(f.dir / "probe"), rd.is_repo) << rd.text;
    }
    EXPECT_FALSE(LegacyRepository::is_repository(f.dir / "nothing"));

    fs::create_directories(f.dir / "emptydir");
    write_file(f.dir / "full/x", "1");
    // A path inside a repository is refused with the name of the enclosing repository, not of the
    // path asked for. An empty directory is acceptable, and so is a path whose parent does not
    // exist yet.
    struct Case {
        std::string path, error;
    } cases[] = {
        {f.path, "10: A repository already exists at " + f.path + "."},
        {f.path + "/data/inner", "10: A repository already exists at " + f.path + "."},
        {f.dir / "full", "19: There is already something at " + (f.dir / "full") + "."},
        {f.dir / "full/x", "19: There is already something at " + (f.dir / "full/x") + "."},
        {f.dir / "emptydir", "no error"},
        {f.dir / "new/deeper", "no error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(coded_error_of([&] { LegacyRepository::check_can_create_repository(c.path); }), c.error) << c.path;
    }
    // Carries out one of the creations allowed above, to show that an existing empty directory is
    // really usable and then is recognized as a repository.
    LegacyRepository made(f.dir / "emptydir", {.create = true, .exclusive = true});
    made.enter();
    EXPECT_TRUE(LegacyRepository::is_repository(f.dir / "emptydir"));
    EXPECT_TRUE(made.created());
    made.leave(nullptr);
}

TEST(LegacyRepositoryCreate, ConfigurationKeyAndDestroy) {
    LegacyFixture f;
    auto r = f.open(true);
    IniFile cfg = IniFile::parse(read_file(f.path + "/config"), "config", IniFile::OptionCase::Fold);
    std::vector<std::string> names;
    for (const auto& [k, v] : cfg.items("repository")) names.push_back(k);
    // The comparison covers the order of the options in the file as well as their names.
    EXPECT_EQ(names, (std::vector<std::string>{"version", "segments_per_dir", "max_segment_size",
                                               "additional_free_space", "id"}));
    // 524288000 is 500 * 1024 * 1024, the default written at creation.
    EXPECT_EQ(cfg.get("repository", "max_segment_size"), "524288000");
    EXPECT_EQ(r->load_key(), "");
    const std::string key = "BEGIN KEY\nline two\nline three";
    // The key is saved with a trailing newline but read back without it, so a caller must not rely
    // on that newline surviving. Its inner line breaks do survive the config format.
    r->save_key(key + "\n");
    // An update of the config must not leave its previous version behind, since that would keep
    // older key material on disk.
    EXPECT_FALSE(fs::exists(f.path + "/config.old"));
    EXPECT_EQ(r->load_key(), key);
    r->leave(nullptr);
    // The second opening shows that the key came from the config file and not from the memory of
    // the object that saved it.
    r = f.open();
    EXPECT_EQ(r->load_key(), key);
    // A config.old left by an interrupted update is erased first, with a warning.
    write_file(f.path + "/config.old", "old key material");
    {
        LogCapture log("warning");
        r->save_key("new");
        EXPECT_TRUE(log.contains("Old config file not securely erased on previous config update"));
    }
    EXPECT_FALSE(fs::exists(f.path + "/config.old"));
    RepositoryInfo info = r->info();
    EXPECT_EQ(info.version, 2);
    EXPECT_EQ(info.id, r->id());
    // Destroying removes the whole directory and also closes the object, so no leave() follows.
    r->destroy();
    EXPECT_FALSE(fs::exists(f.path));
    EXPECT_FALSE(r->is_open());
}

// The raw store belongs to the current format: here each of its operations
// is a programming error that names it.
TEST(LegacyRepositoryOpen, HasNoRawStore) {
    LegacyFixture f;
    auto r = f.open(true);
    for (const auto& [op, said] : testsupport::store_refusals(r->store_access()))
        EXPECT_EQ(said, op + " is not available on repositories of the older format");
    r->leave(nullptr);
}

// ---------------------------------------------------------------- transactions

TEST(LegacyRepositoryCommit, TheFirstCommitLeavesSegmentsZeroAndTwo) {
    LegacyFixture f;
    auto r = f.open(true);
    for (int i = 0; i < 3; ++i) r->put(legacy_id(i), "value " + std::to_string(i));
    r->commit();
    r->leave(nullptr);
    EXPECT_EQ(f.files(), (std::set<std::string>{"data/0/0", "data/0/2", "hints.2", "index.2", "integrity.2"}));
    // Segment 0 counts three live objects and segment 2 none. Segment 2 has 9 freeable bytes,
    // those of its COMMIT entry, so the compact map has an entry for it and none for segment 0.
    EXPECT_EQ(read_file(f.path + "/hints.2"), hints_bytes({{0, 3}, {2, 0}}, {{2, 9}}));
    EXPECT_FALSE(fs::exists(f.path + "/lock.exclusive"));
    EXPECT_FALSE(fs::exists(f.path + "/lock.roster"));
    // Reopened with a shared lock, which is enough for reading what the commit left.
    r = f.open(false, false);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r->get(legacy_id(i)), "value " + std::to_string(i));
    EXPECT_EQ(r->length(), 3u);
    r->leave(nullptr);
}

// Follows the byte counts through an overwrite and a delete of one id, then replays the log to see
// that the deletes also hold without an index.
TEST(LegacyRepositoryCommit, PutsAndDeletesAreAccounted) {
    LegacyFixture f;
    auto r = f.open(true);
    r->put(legacy_id(1), "first");
    r->commit();
    // Overwriting: a DELETE, then the PUT2; the old segment gains 49, the
    // DELETE's segment 41.
    r->put(legacy_id(1), "second");
    // Read after the put, because it is the put that starts the transaction and with it a new
    // segment.
    const uint64_t seg = r->io().segment();
    EXPECT_EQ(r->compact_map().at(0), 49);
    EXPECT_EQ(r->compact_map().at(seg), 41);
    // The live count moves with the object: segment 0 drops from 1 to 0 and the new segment rises
    // to 1, as its DELETE entry does not count as an object.
    EXPECT_EQ(r->segments().at(0), 0);
    EXPECT_EQ(r->segments().at(seg), 1);
    // The shadow index remembers that segment 0 still holds a superseded put of this id.
    // Compaction needs that to know whether a DELETE still has something to cancel in a replay.
    EXPECT_EQ(r->shadow_index().at(legacy_key_of(1)), std::vector<uint64_t>{0});
    // Deleting an absent id raises and writes nothing.
    const uint64_t size_before = r->io().segment_size(seg);
    EXPECT_EQ(coded_error_of([&] { r->delete_(legacy_id(9)); }),
              "17: Object with key " + bin_to_hex(legacy_key_of(9)) + " not found in repository " + f.path + ".");
    EXPECT_EQ(r->io().segment_size(seg), size_before);
    r->delete_(legacy_id(1));
    // The sum is the first DELETE (41), the PUT2 that has just been superseded (49) and the second
    // DELETE (41), 131 in all. The values of five and six bytes both add 49, so the length of the
    // value is not part of the count.
    EXPECT_EQ(r->compact_map().at(seg), 41 + 49 + 41);
    r->commit();
    // With the second option false, an absent id gives an empty result; the plain get two lines
    // further raises error 17 for the same id.
    EXPECT_FALSE(r->get(legacy_id(1), GetOptions{true, false}));
    EXPECT_EQ(coded_error_of([&] { r->get(legacy_id(1)); }),
              "17: Object with key " + bin_to_hex(legacy_key_of(1)) + " not found in repository " + f.path + ".");
    r->leave(nullptr);
    // Nothing returns on a replay of the whole log.
    f.remove_index_files();
    r = f.open();
    EXPECT_EQ(r->length(), 0u);
    r->leave(nullptr);
}

// Shows that a commit without a transaction writes nothing, and then fixes which side of the
// compaction threshold an equal ratio falls on.
TEST(LegacyRepositoryCommit, CommitWithoutTransactionAndThresholds) {
    LegacyFixture f;
    auto r = f.open(true);
    r->commit();
    EXPECT_TRUE(f.files().empty());
    r->put(legacy_id(1), "x");
    r->commit();
    // The COMMIT-only segment 2 has 9 of 17 bytes freeable; a threshold of
    // exactly that ratio keeps it, one just below compacts it.
    r->put(legacy_id(2), "y");
    // The ratio 9/17 is about 0.53. The comparison is strict, so an equal ratio is not enough for
    // compaction and segment 2 stays.
    r->commit(true, 9.0 / 17.0);
    EXPECT_TRUE(fs::exists(r->io().segment_filename(2)));
    r->put(legacy_id(3), "z");
    r->commit(true, 9.0 / 17.0 - 1e-9);
    EXPECT_FALSE(fs::exists(r->io().segment_filename(2)));
    // Dropping a segment that held nothing but a COMMIT must not cost any object, whichever
    // transaction wrote it.
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(r->contains(legacy_id(i)));
    r->leave(nullptr);
}

// Forces compaction to move the manifest: it shares a segment with b, and deleting b makes that
// segment worth compacting. The state is then checked twice, once with the live index and once
// after a replay of the log.
TEST(LegacyRepositoryCommit, CompactionMeetingTheManifestCommitsFirst) {
    LegacyFixture f;
    auto r = f.open(true);
    r->put(legacy_id(1), "a");
    r->put_manifest("the manifest");  // a segment of its own ...
    r->put(legacy_id(2), "b");        // ... which b joins
    r->commit();
    r->delete_(legacy_id(2));  // the manifest's segment becomes sparse
    // Captured from here on, so that the intermediate commit found in the log belongs to the
    // second commit and not to the first.
    LogCapture log("debug");
    r->commit();
    EXPECT_TRUE(log.contains("complete_xfer: Wrote intermediate commit at segment"));
    EXPECT_EQ(r->get_manifest(), "the manifest");
    r->leave(nullptr);
    // The replay shows that the moved manifest and the intermediate commit leave a log that reads
    // to the same state from its start.
    f.remove_index_files();
    r = f.open();
    EXPECT_EQ(r->get_manifest(), "the manifest");
    EXPECT_EQ(r->get(legacy_id(1)), "a");
    EXPECT_FALSE(r->contains(legacy_id(2)));
    r->leave(nullptr);
}

// The order is that of the hash index and not that of the ids or the puts, so the test takes the
// full listing as its reference and checks the parts against it.
TEST(LegacyRepositoryCommit, ListFollowsTheIndexOrder) {
    LegacyFixture f;
    auto r = f.open(true);
    for (int i = 0; i < 6; ++i) r->put(legacy_id(i), "v");
    r->commit();
    std::vector<std::string> all = r->list_ids();
    ASSERT_EQ(all.size(), 6u);
    // The marker itself is excluded: a limit of 2 after element 1 gives elements 2 and 3.
    EXPECT_EQ(r->list_ids(2, all[1]), (std::vector<std::string>{all[2], all[3]}));
    EXPECT_EQ(r->list_ids(std::nullopt, all[5]), std::vector<std::string>{});
    // An id that is not in the index gives an empty listing and no error, just like the last id as
    // marker.
    EXPECT_EQ(r->list_ids(std::nullopt, legacy_key_of(77)), std::vector<std::string>{});
    EXPECT_EQ(r->list(1).at(0).id, to_chunk_id(all[0]));
    r->leave(nullptr);
}

// Runs the same failure twice, since its outcome depends on who created the repository: the
// creating object removes it entirely, a later one goes back to the last commit.
TEST(LegacyRepositoryCommit, NotEnoughFreeSpaceKeepsThePreviousTransaction) {
    LegacyFixture f;
    {
        // Created by this object: the repository is removed again.
        auto r = f.open(true);
        // The probe replaces the measurement of the file system, so the shortage does not depend
        // on the disk the test runs on.
        r->set_free_space_probe([] { return uint64_t{0}; });
        r->put(legacy_id(1), "x");
        LogCapture log("error");
        std::string err = coded_error_of([&] { r->commit(); });
        EXPECT_TRUE(err.starts_with("14: Insufficient free space to complete transaction (required: ")) << err;
        EXPECT_TRUE(err.ends_with(", available: 0 B).")) << err;
        EXPECT_TRUE(log.contains("Not enough free space to initialize repository at this location."));
        EXPECT_FALSE(fs::exists(f.path));
    }
    auto r = f.open(true);
    r->put(legacy_id(1), "kept");
    r->commit();
    // Closing and reopening matters here: the object that fails next is not the creating one, so
    // it must keep the repository.
    r->leave(nullptr);
    r = f.open();
    r->set_free_space_probe([] { return uint64_t{1000}; });
    r->put(legacy_id(2), "lost");
    EXPECT_EQ(coded_error_of([&] { r->commit(); }).substr(0, 3), "14:");
    EXPECT_FALSE(r->transaction_active());
    // Exactly the files of the first commit remain, which shows that the segment of the failed
    // transaction was removed at once.
    EXPECT_EQ(f.files(), (std::set<std::string>{"data/0/0", "data/0/2", "hints.2", "index.2", "integrity.2"}));
    // The same object stays usable after the failure and reads the committed state without being
    // reopened.
    EXPECT_EQ(r->get(legacy_id(1)), "kept");
    EXPECT_FALSE(r->contains(legacy_id(2)));
    r->leave(nullptr);
}

// Compares two ways to leave a scope with an error. An ordinary error keeps the partial segment on
// disk, while ENOSPC removes it at once, because the space is needed.
TEST(LegacyRepositoryCommit, ScopeEndsRollBackAndCleanUpOnlyForNoSpace) {
    LegacyFixture f;
    auto r = f.open(true);
    r->put(legacy_id(1), "kept");
    r->commit();
    r->put(legacy_id(2), "uncommitted");
    // The name is taken while the transaction is open, as the current segment is known to the
    // repository just then.
    const std::string written = r->io().segment_filename(r->io().segment());
    r->leave(std::make_exception_ptr(Error("something else")));
    EXPECT_TRUE(fs::exists(written));  // removed by the next transaction only
    r = f.open();
    // This put starts a transaction, and that start removes the segment left over from id 2 before
    // writing anything of its own.
    r->put(legacy_id(3), "uncommitted");
    const std::string written2 = r->io().segment_filename(r->io().segment());
    EXPECT_FALSE(r->contains(legacy_id(2))) << "the transaction start cleans up";
    {
        LogCapture log("warning");
        r->leave(std::make_exception_ptr(OSError(ENOSPC, "x")));
        EXPECT_TRUE(log.contains("No space left on device, cleaning up partial transaction to free space."));
    }
    EXPECT_FALSE(fs::exists(written2));
    r = f.open();
    // Of the three puts just the committed one is left, after one partial segment went at the next
    // transaction and the other at the scope end.
    EXPECT_EQ(r->list_ids().size(), 1u);
    r->leave(nullptr);
}

// Goes through the three settings of the exclusive option as a writer meets them: refused when
// false, upgraded on demand when nullopt, and failing without a leftover transaction when the
// upgrade is blocked.
TEST(LegacyRepositoryCommit, LockModes) {
    LegacyFixture f;
    f.open(true)->leave(nullptr);
    {
        // Explicitly shared: writing is a programming error.
        auto r = f.open(false, false);
        EXPECT_THROW(r->put(legacy_id(1), "x"), ProgrammingError);
        EXPECT_FALSE(r->transaction_active());
        r->leave(nullptr);
    }
    {
        // Left open: the first transaction upgrades the lock.
        auto r = f.open(false, std::nullopt);
        // Opening without a choice takes no exclusive lock, so readers can work side by side until
        // one of them writes.
        EXPECT_FALSE(r->lock()->got_exclusive_lock());
        r->put(legacy_id(1), "x");
        EXPECT_TRUE(r->lock()->got_exclusive_lock());
        r->commit();
        r->leave(nullptr);
    }
    {
        // Another holder stays: the upgrade fails and no transaction remains.
        fslocking::Lock other(f.path + "/lock", false, std::nullopt, 1.0, platform::ProcessId{"otherhost@1", 1, 0});
        other.acquire();
        // The short wait of 0.05 keeps the test quick, since the upgrade has to run into its
        // timeout.
        LegacyRepository r(f.path, {.exclusive = std::nullopt, .lock_wait = 0.05});
        r.enter();
        EXPECT_THROW(r.put(legacy_id(2), "y"), fslocking::LockError);
        EXPECT_FALSE(r.transaction_active());
        r.leave(nullptr);
        // break_lock needs no open repository and removes whatever is held.
        LegacyRepository(f.path).break_lock();
        EXPECT_FALSE(fs::exists(f.path + "/lock.roster"));
        EXPECT_FALSE(fs::exists(f.path + "/lock.exclusive"));
    }
}

// ---------------------------------------------------------------- replay and recovery

TEST(LegacyRepositoryReplay, TheIndexIsRebuiltFromTheLog) {
    LegacyFixture f;
    auto r = f.open(true);
    r->put(legacy_id(1), "one");
    r->commit();
    r->leave(nullptr);
    // Kept as bytes because the next commit replaces these files with those of its own
    // transaction.
    const std::string idx = read_file(f.path + "/index.2"), hints = read_file(f.path + "/hints.2"),
                      integ = read_file(f.path + "/integrity.2");
    r = f.open();
    r->put(legacy_id(2), "two");
    r->delete_(legacy_id(1));
    r->commit();
    // Dereferenced at once, which requires that an index exists; after a commit it does.
    const uint64_t tid = *r->get_index_transaction_id();
    r->leave(nullptr);
    // The index of an older transaction with an empty newer index file: the
    // empty one is ignored, the segments after 2 are replayed.
    f.remove_index_files();
    write_file(f.path + "/index.2", idx);
    write_file(f.path + "/hints.2", hints);
    write_file(f.path + "/integrity.2", integ);
    // A number above the newest transaction would make this file the first choice if its size were
    // not looked at.
    write_file(f.path + "/index." + std::to_string(tid + 5), "");
    r = f.open();
    // Opening does not replay anything yet, so the id is still 2. The first get below needs the
    // index and triggers the replay, after which the id is that of the newest commit.
    EXPECT_EQ(r->get_index_transaction_id(), 2u);
    EXPECT_EQ(r->get(legacy_id(2)), "two");
    EXPECT_FALSE(r->contains(legacy_id(1)));
    EXPECT_EQ(r->get_index_transaction_id(), tid);
    r->leave(nullptr);
    // No index at all: the whole log.
    f.remove_index_files();
    // A shared lock suffices here: a reader can rebuild the index as well.
    r = f.open(false, false);
    EXPECT_EQ(r->list_ids(), std::vector<std::string>{legacy_key_of(2)});
    r->leave(nullptr);
}

// Damages one file of a committed transaction at a time and expects the next write to rebuild it
// from the segments, with a warning and without losing the object stored before.
TEST(LegacyRepositoryReplay, DamagedOrMissingHintsAreRebuilt) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> damage;
        const char* warning;
    } cases[] = {
        {"missing", [](const std::string& p) { fs::remove(p + "/hints.2"); },
         "Repository hints file missing or corrupted, trying to recover"},
        {"garbage", [](const std::string& p) { write_file(p + "/hints.2", "\xc1\xc1"); },
         "Repository hints file missing or corrupted, trying to recover"},
        {"wrong shape",
         [](const std::string& p) {
             // Valid msgpack with the right version, but segments is a number where a map belongs,
             // so the decoding succeeds and the fault shows up only when the fields are used.
             write_file(p + "/hints.2", msgpack::packb(Value::dict({{"version", Value(2)}, {"segments", Value(5)}})));
             // Without the integrity file no checksum can reject the altered hints first, so the
             // case really reaches the check of their shape.
             fs::remove(p + "/integrity.2");
         },
         "Repository hints file missing or corrupted, trying to recover"},
        {"index damaged", [](const std::string& p) { write_file(p + "/index.2", "not an index"); },
         "Checking repository transaction due to previous error"},
        {"integrity damaged", [](const std::string& p) { write_file(p + "/integrity.2", "\x93\x01"); },
         "Checking repository transaction due to previous error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LegacyFixture f;
        auto r = f.open(true);
        r->put(legacy_id(1), "one");
        r->commit();
        r->leave(nullptr);
        // Applied while the repository is closed, so the damaged file has to be read from disk
        // again.
        c.damage(f.path);
        r = f.open();
        // Set up after the opening: the damage is noticed when the put starts a transaction and
        // loads the index and hints, not by opening.
        LogCapture log("warning");
        r->put(legacy_id(2), "two");
        r->commit();
        EXPECT_TRUE(log.contains(c.warning)) << log.all();
        EXPECT_EQ(r->get(legacy_id(1)), "one");
        EXPECT_EQ(r->get(legacy_id(2)), "two");
        r->leave(nullptr);
    }
}

// Version 1 hints list the segments to compact by number alone, here just 2, while version 2
// stores the freeable bytes of each. The upgrade therefore has to read the listed segments to find
// those bytes.
TEST(LegacyRepositoryReplay, VersionOneHintsAreUpgraded) {
    LegacyFixture f;
    auto r = f.open(true);
    r->put(legacy_id(1), "one");
    r->put(legacy_id(2), "two");
    r->commit();
    r->leave(nullptr);
    // The older hints (and no integrity file, as older repositories had none).
    fs::remove(f.path + "/integrity.2");
    write_file(f.path + "/hints.2",
               msgpack::packb(Value::dict({{"version", Value(1)},
                                           {"segments", Value::map({{Value(0), Value(2)}, {Value(2), Value(0)}})},
                                           {"compact", Value::array({Value(2)})}})));
    r = f.open();
    LogCapture log("debug");
    // The delete starts the transaction that loads the hints, so the upgrade messages appear
    // during this call.
    r->delete_(legacy_id(1));
    EXPECT_TRUE(log.contains("Upgrading from v1 hints.2"));
    EXPECT_TRUE(log.contains("Rebuilding sparse info for segment 2"));
    // The rebuilt figure is 17, the whole file, whereas ordinary accounting gives 9 for such a
    // segment, the COMMIT entry alone.
    EXPECT_EQ(r->compact_map().at(2), 17);  // a COMMIT-only segment is all freeable
    r->commit();
    const uint64_t tid = *r->get_index_transaction_id();
    // Read back from the file, to show that the upgrade reaches the disk in the version 2 form and
    // is not limited to memory.
    Value hints = msgpack::unpackb(read_file(f.path + "/hints." + std::to_string(tid)));
    EXPECT_EQ(hints.find("version")->as_int(), 2);
    EXPECT_EQ(r->list_ids(), std::vector<std::string>{legacy_key_of(2)});
    r->leave(nullptr);
}

// Two states that must not be repaired silently: an index whose segments are gone, and segments
// without any commit. The second is then recovered by an explicit repair.
TEST(LegacyRepositoryReplay, InconsistenciesAskForACheck) {
    LegacyFixture f;
    auto r = f.open(true);
    r->put(legacy_id(1), "one");
    r->commit();
    r->leave(nullptr);
    // An index without any committed segment.
    fs::remove_all(f.path + "/data/0");
    r = f.open();
    EXPECT_EQ(coded_error_of([&] { r->get(legacy_id(1)); }),
              "12: Inconsistency detected. Please run \"vesk check " + f.path +
                  "\" - although likely this is \"beyond repair\".");
    r->leave(nullptr);
    // Segments that never committed, and no index: writing after them would commit them.
    LegacyFixture g;
    r = g.open(true);
    r->put(legacy_id(1), "never committed");
    // An ordinary error leaves the segment in place, which gives a log with data but no COMMIT.
    r->leave(std::make_exception_ptr(Error("interrupted")));
    r = g.open();
    EXPECT_EQ(coded_error_of([&] { r->put(legacy_id(2), "x"); }),
              "12: Inconsistency detected. Please run \"vesk check " + g.path + "\".");
    // The repair commits what the segment holds.
    EXPECT_TRUE(r->check(true));
    r->put(legacy_id(2), "x");
    r->commit();
    // The repair turned the interrupted put into a committed one, so its value is there beside the
    // one written afterwards.
    EXPECT_EQ(r->get(legacy_id(1)), "never committed");
    EXPECT_EQ(r->length(), 2u);
    r->leave(nullptr);
}

// ---------------------------------------------------------------- check

TEST(LegacyRepositoryCheck, EmptyFullAndPartial) {
    LegacyFixture f;
    auto r = f.open(true);
    {
        LogCapture log("error");
        EXPECT_FALSE(r->check());
        EXPECT_TRUE(log.contains("This repository contains no valid data."));
    }
    // Committing without compaction leaves more than one segment, so a partial run has something
    // to stop before and a second one has something to continue with.
    for (int t = 0; t < 3; ++t) {
        r->put(legacy_id(t), "v");
        r->commit(false);
    }
    {
        LogCapture log("info");
        EXPECT_TRUE(r->check());
        EXPECT_TRUE(log.contains("Index object count match."));
        EXPECT_TRUE(log.contains("Finished full repository check, no problems found."));
    }
    // A time limit that is over at once stops after the first segment checked.
    EXPECT_TRUE(r->check(false, 1e-9));
    // The partial run stores its position in the config. The next one starts at the segment after
    // it: a stored 0 leads to a start at 1.
    std::optional<std::string> last = r->config().get("repository", "last_segment_checked");
    ASSERT_TRUE(last);
    {
        LogCapture log("info");
        EXPECT_TRUE(r->check(false, 1e-9));
        EXPECT_TRUE(log.contains("Skipping to segments >= " + std::to_string(std::stoi(*last) + 1)));
        // A partial run sees only some of the segments, so it cannot compare object counts with
        // the committed index and must leave that step out.
        EXPECT_FALSE(log.contains("Index object count"));
        EXPECT_TRUE(log.contains("partial repository check"));
    }
    EXPECT_TRUE(r->check());
    // A full run clears the stored position, both in the loaded config and in the file, or the
    // next partial run would skip segments for no reason.
    EXPECT_FALSE(r->config().get("repository", "last_segment_checked"));
    EXPECT_FALSE(IniFile::read_file(f.path + "/config", IniFile::OptionCase::Fold)
                     .get("repository", "last_segment_checked"));
    // A repair has to see every segment, so combining it with a time limit is refused as a
    // programming error.
    EXPECT_THROW(r->check(true, 5), ProgrammingError);
    r->leave(nullptr);
}

// An uncommitted tail is the normal trace of an interruption and not damage: the repair removes
// the segment and writes the index of the last commit, without reporting errors.
TEST(LegacyRepositoryCheck, RepairAfterAnInterruptedTransaction) {
    LegacyFixture f;
    auto r = f.open(true);
    r->put(legacy_id(1), "one");
    r->commit();
    r->put(legacy_id(2), "two");
    const std::string uncommitted = r->io().segment_filename(r->io().segment());
    r->leave(std::make_exception_ptr(Error("interrupted")));
    // With the index gone as well, the repair has to find the last commit, 2, from the segments
    // alone.
    f.remove_index_files();
    r = f.open();
    LogCapture log("error");
    EXPECT_TRUE(r->check(true));
    EXPECT_FALSE(fs::exists(uncommitted));
    EXPECT_FALSE(log.contains("Finished full repository check, errors found"));
    EXPECT_TRUE(fs::exists(f.path + "/index.2"));
    EXPECT_EQ(r->list_ids(), std::vector<std::string>{legacy_key_of(1)});
    r->leave(nullptr);
}

// Destroys the single COMMIT of a repository and follows both modes of the check: the plain one
// reports and returns false, the repair adds a new COMMIT and returns true.
TEST(LegacyRepositoryCheck, RepairOfTheOnlyDamagedCommitAddsACommitTag) {
    LegacyFixture f;
    auto r = f.open(true);
    r->put(legacy_id(1), "one");
    r->commit(false);  // data in 0, COMMIT in 1
    r->leave(nullptr);
    const std::string seg1 = f.path + "/data/0/1";
    std::string bytes = read_file(seg1);
    // The tag is the final byte of the entry, and the COMMIT is the last entry of its file, so
    // changing the last byte of the file hits it.
    bytes[bytes.size() - 1] = '\x07';  // the COMMIT's tag
    write_file(seg1, bytes);
    r = f.open();
    // One capture covers both checks. Their closing messages differ after "errors found", so each
    // can be told from the other.
    LogCapture log("info");
    EXPECT_FALSE(r->check());
    EXPECT_TRUE(log.contains("Finished full repository check, errors found."));
    EXPECT_TRUE(r->check(true));
    EXPECT_TRUE(log.contains("Adding commit tag to segment 1"));
    EXPECT_TRUE(log.contains("Finished full repository check, errors found and repaired."));
    EXPECT_TRUE(fs::exists(f.path + "/data/0/2"));
    // The added COMMIT goes into segment 2, which makes 2 the new transaction id and the number of
    // the index.
    EXPECT_TRUE(fs::exists(f.path + "/index.2"));
    EXPECT_EQ(r->get(legacy_id(1)), "one");
    r->leave(nullptr);
}

// Replaces the committed index by one that lacks an object, then checks that the log names both
// counts and the id that differs.
TEST(LegacyRepositoryCheck, CommittedIndexDifferencesAreReported) {
    LegacyFixture f;
    auto r = f.open(true);
    r->put(legacy_id(1), "one");
    r->put(legacy_id(2), "two");
    r->commit(false);
    r->leave(nullptr);
    // An index of the same transaction that lacks one object.
    {
        // The repository is held exclusively while its index is exchanged, but nothing is read
        // through it, so it does not load the old index.
        auto w = f.open();
        NSIndex1 idx;
        // Segment 0, offset 8 is where the first put really lies, right behind the segment header
        // of 8 bytes. With this entry correct, id 2 is the sole difference.
        idx.set(legacy_key_of(1), NSIndex1Entry{0, 8});
        // The integrity file belongs to the old index and would reject the new one before the
        // check could compare them.
        fs::remove(f.path + "/integrity.1");
        IntegrityCheckedFile out(f.path + "/index.1", true);
        idx.write(out);
        out.close();
        w->leave(nullptr);
    }
    r = f.open();
    LogCapture log("error");
    EXPECT_FALSE(r->check());
    EXPECT_TRUE(log.contains("Index object count mismatch."));
    EXPECT_TRUE(log.contains("committed index: 1 objects"));
    EXPECT_TRUE(log.contains("rebuilt index:   2 objects"));
    EXPECT_TRUE(log.contains("ID: " + bin_to_hex(legacy_key_of(2)) + " rebuilt index: NSIndex1Entry(segment=0"));
    EXPECT_TRUE(log.contains("committed index: <not found>"));
    r->leave(nullptr);
}

// ---------------------------------------------------------------- the index on its own

TEST(LegacyNSIndex1, RoundTripOrderAndRejection) {
    setup_logging();
    TempDir d("nsindex");
    NSIndex1 idx;
    for (int i = 0; i < 50; ++i) idx.set(legacy_key_of(i), NSIndex1Entry{static_cast<uint32_t>(i), 8u * i});
    // Popping returns the entry it removes, here segment 7 with offset 8 * 7 = 56. A second pop of
    // the same key finds nothing and returns empty.
    EXPECT_EQ(idx.pop(legacy_key_of(7)), (NSIndex1Entry{7, 56}));
    EXPECT_FALSE(idx.pop(legacy_key_of(7)));
    {
        IntegrityCheckedFile out(d / "index", true);
        idx.write(out);
        // Closing finishes the file, so it has to come before the reading below.
        out.close();
    }
    IntegrityCheckedFile in(d / "index", false);
    NSIndex1 back = NSIndex1::read(in);
    in.close();
    EXPECT_EQ(back.count(), 49u);
    // A set, so its size of 49 shows that the iteration reaches that many different keys.
    std::set<std::string> seen;
    NSIndex1::Items items = back.iteritems();
    while (auto it = items.next()) {
        EXPECT_EQ(back.get(it->first), it->second);
        seen.insert(it->first);
    }
    EXPECT_EQ(seen.size(), 49u);
    EXPECT_EQ(NSIndex1Entry{}.repr(), "NSIndex1Entry(segment=0, offset=0)");
    // Three kinds of broken file: an empty one, one with foreign text, and a real index without
    // its first byte, which shifts everything after it.
    for (std::string bad : {std::string(), std::string("garbage"), read_file(d / "index").substr(1)}) {
        write_file(d / "bad", bad);
        IntegrityCheckedFile f(d / "bad", false);
        EXPECT_THROW(NSIndex1::read(f), NSIndexFormatError);
    }
}

// ---------------------------------------------------------------- fixtures of an independent writer

const std::string LEGACY_FIXTURES = std::string(VESK_TEST_DATA) + "/legacy";

// Makes the 32-byte keys used in the stored repositories: byte i is first + i * step. 0x01 gives
// the bytes 0x01 to 0x20, and a step of 0 repeats the first byte 32 times.
std::string legacy_fixture_key(int first, int step = 1) {
    std::string k(32, '\0');
    for (int i = 0; i < 32; ++i) k[i] = static_cast<char>(first + i * step);
    return k;
}

// Reads repositories stored as test data, so that the format is checked against files this code
// did not write. Each is opened shared and then exclusively on the same copy.
TEST(LegacyRepositoryFixtures, RepositoriesOfAnotherWriterReadRight) {
    setup_logging();
    const std::string key_a = legacy_fixture_key(0x01), key_b = legacy_fixture_key(0x41),
                      key_c = legacy_fixture_key(0x5a, 0);
    struct Case {
        const char* name;
        int version;
        std::map<std::string, std::string> content;  // key -> value
    } cases[] = {
        {"repo-v1", 1, {{key_a, "v1 value a"}}},
        {"repo-v2", 2, {{key_b, "second meta"}, {key_c, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d("legacy-fixture");
        const std::string path = d / "repo";
        // Works on a copy, because opening takes locks and the replay writes an index, neither of
        // which may alter the stored data.
        fs::copy(LEGACY_FIXTURES + "/" + c.name, path, fs::copy_options::recursive);
        // The shared round comes first, so it meets the repository as it was stored; the exclusive
        // round then works with whatever files the first one left.
        for (bool shared : {true, false}) {
            LegacyRepository r(path, {.exclusive = !shared});
            r.enter();
            EXPECT_EQ(r.version(), c.version);
            EXPECT_EQ(r.id(), std::string(32, '\xab'));
            EXPECT_EQ(r.length(), c.content.size());
            for (const auto& [k, v] : c.content) {
                std::optional<std::string> got = r.get(to_chunk_id(k));
                ASSERT_TRUE(got);
                // Stored objects: the expected text is their metadata (or,
                // for the older entry kind, the whole value).
                EXPECT_NE(got->find(v), std::string::npos) << bin_to_hex(k);
            }
            // Each repository must lack one key that the test knows: key_a for version 2 and key_b
            // for version 1.
            EXPECT_FALSE(r.contains(to_chunk_id(c.version == 2 ? key_a : key_b)));
            if (!shared) {
                EXPECT_TRUE(r.check());  // a check needs the exclusive lock
            }
            r.leave(nullptr);
        }
        // The replay wrote the index of the newest commit; the tail that
        // never committed is removed by the next transaction only.
        EXPECT_TRUE(fs::exists(path + "/index.1"));
    }
}

// ---------------------------------------------------------------- manifests of a version 2 source

TEST(LegacyRepositoryManifest, AVersionTwoSourceListsItsArchivesFromTheManifest) {
    LegacyFixture f;
    auto r = f.open(true);
    auto key = std::make_shared<KeyBase>(key_kinds::PlaintextKey);
    // The key needs its random data before its ciphers are set up, and both before anything is
    // hashed or formatted with it.
    key->init_from_random_data();
    key->init_ciphers();
    RepoObj ro(*key);
    ArchiveItem item;
    item.version = 2;
    item.name = "old-archive";
    item.time = "2020-01-01T00:00:00.000000";
    item.items = std::vector<std::string>{};
    std::string data = key->pack_metadata(item.as_dict());
    // The id is the keyed hash of the packed metadata, so it must be computed from exactly the
    // bytes that are stored under it.
    std::string aid = key->id_hash(data);
    ObjectMeta meta;
    r->put(to_chunk_id(aid), ro.format(aid, meta, data, ROBJ_ARCHIVE_META));
    // Maps the archive's name to its id and time. The id has to be the one stored above, as the
    // lookup by name below returns it.
    StableDict archives;
    archives.set("old-archive",
                 Value::dict({{"id", Value::bin(aid)}, {"time", Value::str("2020-01-01T00:00:00.000000")}}));
    ManifestItem m;
    m.version = 1;
    m.archives = archives;
    m.timestamp = "2020-01-01T00:00:00.000000";
    m.config = StableDict();
    ObjectMeta mmeta;
    r->put_manifest(ro.format(std::string(32, '\0'), mmeta, key->pack_metadata(m.as_dict()), ROBJ_MANIFEST));
    r->commit();
    auto manifest = Manifest::load(*r, {Manifest::Operation::READ}, key);
    EXPECT_TRUE(manifest->archives().legacy());
    EXPECT_EQ(manifest->archives().ids(), std::vector<std::string>{aid});
    EXPECT_EQ(manifest->archives().get("old-archive")->id, aid);
    r->leave(nullptr);
}

// ---------------------------------------------------------------- a model with crashes

// Random transactions in forked children that may die at any durable step;
// after each, the repository holds exactly the last committed state, also
// when its index is rebuilt from the whole log.
TEST(LegacyRepositoryModel, AlwaysTheLastCommitAcrossCrashes) {
    LegacyFixture f;
    f.open(true)->leave(nullptr);
    // The values have at least 50 and up to about 750 bytes, so a limit of 3000 makes transactions
    // spread over several segments.
    f.set_option("max_segment_size", "3000");
    // An empty name means no crash, and "mid" is handled by the child's own loop. The others are
    // compared with the step names that the repository passes to the hook.
    const std::vector<std::string> crash_points = {"",          "mid",     "commit",            "compacted",
                                                   "hints",     "index",   "integrity",         "integrity renamed",
                                                   "hints renamed", "index renamed"};
    // The fixed seed gives the same transactions and crash points in each run, so a failure can be
    // repeated.
    std::mt19937 rng(20261216);
    std::map<int, std::string> committed;
    // Sees the current value of committed through the reference capture. Comparing the length as
    // well as the values catches objects that should be gone, which reading the expected ones
    // would miss.
    auto verify = [&](const char* when) {
        SCOPED_TRACE(when);
        auto r = f.open(false, false);
        EXPECT_EQ(r->length(), committed.size());
        for (const auto& [k, v] : committed) EXPECT_EQ(r->get(legacy_id(k), GetOptions{true, false}), v) << k;
        r->leave(nullptr);
    };
    for (int txn = 0; txn < 60; ++txn) {
        // The state after this transaction, built beside the committed one and adopted only if the
        // transaction turns out to be durable.
        std::map<int, std::string> next = committed;
        std::vector<std::pair<int, std::optional<std::string>>> ops;
        const int n_ops = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < n_ops; ++i) {
            int k = static_cast<int>(rng() % 14);
            // Deletes are drawn only for ids that exist at this point of the transaction, because
            // deleting an absent one raises and would end the child with an error.
            if (next.count(k) && rng() % 3 == 0) {
                ops.emplace_back(k, std::nullopt);
                next.erase(k);
            } else {
                std::string v(50 + rng() % 700, static_cast<char>('a' + txn % 26));
                // The transaction and operation numbers make each value unique, so a value from an
                // older transaction cannot pass for the expected one.
                v += std::to_string(txn) + "/" + std::to_string(i);
                ops.emplace_back(k, v);
                next[k] = v;
            }
        }
        // The first transaction always completes: segments without any commit
        // need a check before anything is written beside them.
        const std::string crash = txn == 0 ? "" : crash_points[rng() % crash_points.size()];
        // Flushes the output buffers before the fork, so that the child does not inherit pending
        // text and print it a second time.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child has to leave through _exit on each path. Returning would run the rest of the
        // test, and the destructor of the temporary directory, in both processes.
        if (pid == 0) {
            try {
                LegacyRepository r(f.path, {.exclusive = true, .lock_wait = 5.0});
                r.enter();
                r.set_step_hook([&](std::string_view step) {
                    // Ends the process in the middle of the commit, leaving its lock and
                    // half-finished files for the next opening. The code 0 is the same as after a
                    // full run; the parent tells the cases apart by the chosen crash point.
                    if (step == crash) _exit(0);
                });
                for (size_t i = 0; i < ops.size(); ++i) {
                    // Stops before half of the operations are done and so before any commit: at
                    // index 4 of 8 operations, and at index 0 when there is just one.
                    if (crash == "mid" && i == ops.size() / 2) _exit(0);
                    if (ops[i].second)
                        r.put(legacy_id(ops[i].first), *ops[i].second);
                    else
                        r.delete_(legacy_id(ops[i].first));
                }
                r.commit(true, 0.1);
                r.leave(nullptr);
                _exit(0);
            } catch (...) {
                // An exception is not one of the planned crashes, so it gets a code of its own,
                // which fails the parent's assertion.
                _exit(3);
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "transaction " << txn;
        // Just the crash at "mid" loses the transaction. The named steps come once the COMMIT is
        // written, so even without a finished index the new state must be the one found.
        const bool durable = crash.empty() || (crash != "mid");
        if (durable) committed = next;
        verify("after the transaction");
        // Every tenth transaction, 9, 19 and so on up to 59, the state is also rebuilt from the
        // segments alone, which tests that compaction kept the log complete.
        if (txn % 10 == 9) {
            f.remove_index_files();
            verify("after a replay of the whole log");
        }
    }
}

}  // namespace
}  // namespace vesk

/*
 * Tests the client-side cache of a repository: its directory and config, the security records that
 * tell a known repository from a changed one, and the chunk store with its index and files cache.
 * Most tests open the cache through the fixture with a FakeManifest, close it, change one thing
 * and open it again, then look at the files, the prompts or the exception. What a run learned is
 * committed by close(); a cache destroyed without it takes the error path and must leave the
 * stored state as it was. Directories, environment, clock and terminal are replaced by the
 * fixture.
 */
#include "vesk/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/faulty_repository.h"
#include "support/memory_repository.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/constants.h"
#include "vesk/crypto/key.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace fs = std::filesystem;
using namespace vesk;
using vesk::testsupport::FaultyRepository;
using vesk::testsupport::LogCapture;
using vesk::testsupport::InMemoryRepository;
using vesk::testsupport::ScopedEnv;
using vesk::testsupport::TempDir;
using vesk::testsupport::read_file;
using vesk::testsupport::write_file;

namespace {

// Stands in for the manifest. id, ts and features are public and read at each call, so a test can
// change them between opening and closing a cache, as a run that writes the manifest would.
class FakeManifest : public CacheManifest {
public:
    FakeManifest(RepositoryBase& repo, const KeyKind& kind) : repo_(&repo), key_(std::make_unique<KeyBase>(kind)) {
        // A plaintext kind has no key material to fill. For the others the data must be there
        // before the ciphers are set up, and the RepoObj comes last because it works on the
        // finished key.
        if (!kind.is_plaintext()) key_->init_from_random_data();
        key_->init_ciphers();
        objs_ = std::make_unique<RepoObj>(*key_);
    }
    RepositoryBase& repository() const override { return *repo_; }
    KeyBase& key() const override { return *key_; }
    RepoObj& repo_objs() const override { return *objs_; }
    std::string id_str() const override { return id; }
    std::optional<std::string> timestamp() const override { return ts; }
    std::map<std::string, std::set<std::string>> get_all_mandatory_features() const override { return features; }

    // Not owned: the repository has to outlive the manifest.
    RepositoryBase* repo_;
    std::unique_ptr<KeyBase> key_;
    std::unique_ptr<RepoObj> objs_;
    std::string id = std::string(64, 'a');
    std::optional<std::string> ts = std::string("2024-05-01T12:00:00.000000+00:00");
    std::map<std::string, std::set<std::string>> features;
};

// osize grows with every reference to a chunk, usize only when the chunk was new.
struct Stats : ChunkStatsSink {
    void update(uint64_t size, bool unique) override {
        osize += size;
        if (unique) usize += size;
    }
    uint64_t osize = 0, usize = 0;
};

// The prompts' side of the terminal: queued answers, everything shown.
struct Terminal {
    // An empty optional in the queue means end of input, just like a queue that has run out.
    std::deque<std::optional<std::string>> answers;
    std::string shown;
    int asked = 0;
    // Both callbacks hold a pointer to this object, so it must stay in place while the prompts are
    // in use. The fixture resets it by assigning to it, which keeps the address.
    PromptIO io() {
        PromptIO p;
        p.input = [this]() -> std::optional<std::string> {
            // Counted before the queue is looked at, so a question without a prepared answer is
            // noticed too.
            ++asked;
            if (answers.empty()) return std::nullopt;
            auto a = answers.front();
            answers.pop_front();
            return a;
        };
        p.output = [this](std::string_view text) { shown += text; };
        return p;
    }
};

// The id depends on the key as well as the data, so the same text has different ids under two
// manifests with random keys.
ChunkId chunk_id(std::string_view data, const KeyBase& key) { return make_chunk_id(key.id_hash(data)); }

// Every id listed by the pieces in the repository.
std::set<std::string> piece_ids(RepositoryBase& repo) {
    std::set<std::string> ids;
    for (const auto& entry : repo.store_access().list("cache")) {
        // Tests for the prefix: rfind with position 0 can match only at the start of the name.
        // Other objects may lie in the same place and are passed over.
        if (entry.name.rfind("chunks.", 0) != 0) continue;
        ChunkIndex idx = ChunkIndex::read(repo.store_access().load("cache/" + entry.name));
        // The set joins the pieces, so an id that occurs in more than one counts once.
        for (const auto& [id, e] : idx.items()) ids.insert(id);
    }
    return ids;
}

class CacheTest : public ::testing::Test {
protected:
    // dir_ is declared before the environment members, so it exists when their paths are formed.
    // Variables that could answer a prompt are unset; otherwise a value from the shell running the
    // tests would decide the outcome.
    CacheTest()
        : cache_env_("VESK_CACHE_DIR", dir_ / "cache"),
          security_env_("VESK_SECURITY_DIR", dir_ / "security"),
          relocated_("VESK_RELOCATED_REPO_ACCESS_IS_OK", std::nullopt),
          unknown_("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", std::nullopt),
          suffix_("VESK_FILES_CACHE_SUFFIX", std::nullopt) {}

    std::unique_ptr<AdHocWithFilesCache> open(const FakeManifest& m, CacheOptions o = {}) {
        // Prompts a test brings along are kept; without them the questions go to the scripted
        // terminal.
        if (!o.prompts.input) o.prompts = terminal_.io();
        return Cache::open(m, std::move(o));
    }
    std::string security(const RepositoryBase& repo, const std::string& name) {
        return read_file(dir_ / ("security/" + repo.id_str() + "/" + name));
    }
    std::string cache_path(const RepositoryBase& repo) { return dir_ / ("cache/" + repo.id_str()); }

    LogCapture logs_;
    TempDir dir_;
    ScopedEnv cache_env_, security_env_, relocated_, unknown_, suffix_;
    Terminal terminal_;
    // The constant is widened to 64 bits before the multiplication, which would overflow an int.
    FakeClock clock_{int64_t{1700000000} * 1000000};
    // Declared after clock_, so it is destroyed first and the replaced clock is no longer in use
    // when clock_ goes away.
    ScopedClock use_clock_{clock_};
};

// Gives 0 when nothing is thrown. Only E is caught, so an exception of another type leaves the
// function and fails the test: a matching code also proves the class. E is named by the caller, F
// is deduced.
template <class E, class F>
int exit_code_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.exit_mcode();
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- directory and config

TEST_F(CacheTest, NewCacheDirectoryAndConfig) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    auto cache = open(m);
    EXPECT_EQ(cache->path(), cache_path(repo));
    EXPECT_EQ(read_file(cache->path() + "/README"), CACHE_README);
    // The 29 characters are the first line with its newline. Written out here, they catch a change
    // of the constant that the comparison above would follow.
    EXPECT_EQ(read_file(cache->path() + "/README").substr(0, 29), "This is a Vesk Backup cache.\n");
    // The tag lies in the parent of all repository caches, not in the directory of this one.
    EXPECT_TRUE(fs::exists(dir_ / "cache/CACHEDIR.TAG"));
    IniFile ini = IniFile::read_file(cache->path() + "/config");
    EXPECT_EQ(ini.get("cache", "version"), "1");
    EXPECT_EQ(ini.get("cache", "repository"), repo.id_str());
    // The config written at opening has the two manifest entries but no value in them yet, because
    // nothing has been committed.
    EXPECT_EQ(ini.get("cache", "manifest"), "");
    EXPECT_EQ(ini.get("integrity", "manifest"), "");
    cache->close();

    // Read again, since ini is a copy of the file as it was before the close.
    ini = IniFile::read_file(cache_path(repo) + "/config");
    EXPECT_EQ(ini.get("cache", "manifest"), m.id);
    EXPECT_EQ(ini.get("integrity", "manifest"), m.id);
    EXPECT_EQ(ini.get("cache", "ignored_features"), "");
    EXPECT_EQ(ini.get("cache", "mandatory_features"), "");
    EXPECT_EQ(terminal_.asked, 0);  // an encrypted repository is never asked about
}

TEST_F(CacheTest, ConfigProblems) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    // Creates a complete cache first, so each case below differs from a working one only in the
    // content of its config.
    open(m)->close();
    const std::string config = cache_path(repo) + "/config";
    const std::string good = read_file(config);

    struct Case {
        const char* what;
        std::string content;
        std::string message;
    };
    const Case cases[] = {
        {"other version", "[cache]\nversion = 2\n", "Error: " + config + " has unexpected cache version 2 (wanted: 1)."},
        {"no cache section", "[other]\nx = 1\n", "Error: " + config + " does not look like a Vesk cache."},
        {"not INI", "garbage without sections\n", "Error: " + config + " does not look like a Vesk cache."},
    };
    for (const auto& c : cases) {
        // Replaces the whole file, so a case does not depend on what the one before it left.
        write_file(config, c.content);
        EXPECT_TRUE(testsupport::throws<Error>(
            [&] { open(m); },
            [&](const Error& e) { EXPECT_EQ(e.get_message(), c.message) << c.what; })) << c.what;
    }
    // A cache path that is not a directory.
    write_file(dir_ / "plainfile", "");
    // An explicit path takes the place of the directory derived from the repository id.
    CacheOptions o;
    o.path = dir_ / "plainfile";
    EXPECT_THROW(open(m, o), Error);
    write_file(config, good);
}

TEST_F(CacheTest, IntegrityDataOfAnotherWriterIsDropped) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    open(m)->close();
    const std::string config = cache_path(repo) + "/config";
    IniFile ini = IniFile::read_file(config);
    // The two manifest entries now disagree: [cache] still holds 64 times a, [integrity] 64 times
    // b. That is what remains when a writer that does not know about integrity data updates the
    // cache, and the files entry may then describe an older file.
    ini.set("integrity", "files.0123456789abcdef", "{}");
    ini.set("integrity", "manifest", std::string(64, 'b'));
    write_file(config, ini.to_string());
    auto cache = open(m);
    // The cache still opens; only the records are dropped, with a message.
    EXPECT_TRUE(cache->cache_config().integrity.empty());
    EXPECT_TRUE(logs_.contains("Cache integrity data not available: old Vesk version modified the cache."));
}

TEST_F(CacheTest, HalfCreatedDirectoryIsCompleted) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    // A run that stopped between making the directory and writing its config.
    fs::create_directories(cache_path(repo));
    // A README without a config is all such a run left, and nothing in it can be lost by going on.
    write_file(cache_path(repo) + "/README", std::string(CACHE_README));
    EXPECT_NO_THROW(open(m)->close());
    EXPECT_TRUE(fs::exists(cache_path(repo) + "/config"));
    // A directory holding anything else is not taken over.
    InMemoryRepository other("file:///other", std::string(32, '\x22'));
    FakeManifest m2(other, key_kinds::AESOCBRepoKey);
    fs::create_directories(cache_path(other));
    write_file(cache_path(other) + "/precious", "x");
    EXPECT_THROW(open(m2), Error);
    // The refusal comes before anything is written into the foreign directory.
    EXPECT_FALSE(fs::exists(cache_path(other) + "/config"));
}

TEST_F(CacheTest, SomethingElseAtTheCachePathIsNotACache) {
    // A file, or a link to nowhere, where the cache directory belongs.
    for (bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "regular file");
        // Each round has its own id and so its own cache path, because the first round leaves a
        // file behind.
        InMemoryRepository repo("file:///r" + std::to_string(dangling), std::string(32, dangling ? '\x31' : '\x32'));
        FakeManifest m(repo, key_kinds::AESOCBRepoKey);
        fs::create_directories(dir_ / "cache");
        // A check that follows links reports a dangling one as absent, which would look like a
        // cache still to be created.
        if (dangling)
            fs::create_symlink(dir_ / "nowhere", cache_path(repo));
        else
            write_file(cache_path(repo), "not a cache");
        EXPECT_TRUE(testsupport::throws<Error>(
            [&] { open(m); },
            [&](const Error& e) {
                EXPECT_EQ(e.get_message(), "Error: " + cache_path(repo) + " Does not look like a Vesk cache");
                EXPECT_EQ(e.exit_mcode(), 2);
            })) << "opened";
        // Nothing was created through the link either.
        EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    }
}

TEST_F(CacheTest, DestroyOnlyRemovesCaches) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    open(m)->close();
    // Without a path, the directory derived from the repository id is removed.
    Cache::destroy(repo);
    EXPECT_FALSE(fs::exists(cache_path(repo)));
    fs::create_directories(dir_ / "not-a-cache");
    write_file(dir_ / "not-a-cache/file", "x");
    // A given directory that is not a cache is left alone without an error.
    Cache::destroy(repo, dir_ / "not-a-cache");
    EXPECT_TRUE(fs::exists(dir_ / "not-a-cache/file"));
    // The security records outlive the cache directory.
    EXPECT_TRUE(SecurityManager(repo).known());
    SecurityManager::destroy(repo);
    EXPECT_FALSE(SecurityManager(repo).known());
}

TEST_F(CacheTest, DestroyRefusesARepositoryWithoutAnId) {
    // Without an id the per-repository directory names would be their common
    // parent: another repository's records must survive.
    InMemoryRepository known_repo;
    FakeManifest m(known_repo, key_kinds::AESOCBRepoKey);
    open(m)->close();
    struct Nameless : InMemoryRepository {
        Nameless() : InMemoryRepository("file:///nameless") {}
        // Returns a reference, so the empty string has to be a member and not a local value.
        const std::string& id() const override { return empty_; }
        std::string empty_;
    } nameless;
    EXPECT_THROW(SecurityManager::destroy(nameless), Error);
    EXPECT_THROW(Cache::destroy(nameless), Error);
    // The records and the cache of the repository opened first are what a too wide deletion would
    // have taken with it.
    EXPECT_TRUE(SecurityManager(known_repo).known());
    EXPECT_TRUE(fs::exists(cache_path(known_repo) + "/config"));
}

TEST_F(CacheTest, MandatoryFeaturesAreRecorded) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    // The set holds the names in sorted order, so the config shows "new,shiny" whatever the order
    // given here. The operation "write" is not part of the entry.
    m.features = {{"write", {"shiny", "new"}}};
    open(m)->close();
    IniFile ini = IniFile::read_file(cache_path(repo) + "/config");
    EXPECT_EQ(ini.get("cache", "ignored_features"), "new,shiny");
    // None is supported, so a config naming a mandatory feature is wiped.
    ini.set("cache", "mandatory_features", "old");
    write_file(cache_path(repo) + "/config", ini.to_string());
    // The wiped config is written anew, so the feature put in by hand is gone once the cache is
    // open.
    auto cache = open(m);
    EXPECT_TRUE(logs_.contains("Discarding incompatible cache and forcing a cache rebuild"));
    EXPECT_TRUE(cache->cache_config().mandatory_features.empty());
}

// ---------------------------------------------------------------- security checks

TEST_F(CacheTest, RecordsOfAKnownRepository) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    open(m)->close();
    // The records are small text files, one for each fact, and each holds the bare value.
    EXPECT_EQ(security(repo, "location"), repo.location().canonical_path());
    EXPECT_EQ(security(repo, "key-type"), std::to_string(key_kinds::AESOCBRepoKey.type));
    EXPECT_EQ(security(repo, "manifest-timestamp"), *m.ts);
}

TEST_F(CacheTest, LocationRecordHoldsNoSecret) {
    // The location carries credentials, as S3 locations may. The record is a plain file on disk,
    // so the secret part must not get into it.
    InMemoryRepository repo("s3:AKIDEXAMPLE:topsecretvalue@https://s3.example.org/bucket/path");
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    open(m)->close();
    EXPECT_EQ(security(repo, "location").find("topsecretvalue"), std::string::npos);
}

TEST_F(CacheTest, ChangedKeyTypeIsRefused) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    open(m)->close();
    // The same repository, manifest id and timestamp with another kind of key, so the key type is
    // the one thing that can cause the refusal.
    FakeManifest rekeyed(repo, key_kinds::CHPORepoKey);
    EXPECT_EQ(exit_code_of<Cache::EncryptionMethodMismatch>([&] { open(rekeyed); }), 61);
    EXPECT_EQ(exit_code_of<Cache::EncryptionMethodMismatch>([&] { open(rekeyed); }), 61);  // every later access
    // A refused access must not update the record, or the second attempt would have been let in.
    EXPECT_EQ(security(repo, "key-type"), std::to_string(key_kinds::AESOCBRepoKey.type));
}

TEST_F(CacheTest, OlderManifestIsAReplay) {
    struct Case {
        const KeyKind* kind;
        std::optional<std::string> older;
        int code;
    };
    // The second case is older by a single microsecond and still refused. An unencrypted
    // repository gives 63 instead of 64, since there the likelier reason is a copied repository
    // with the same id.
    const Case cases[] = {
        {&key_kinds::AESOCBRepoKey, std::string("2024-04-30T12:00:00.000000+00:00"), 64},
        {&key_kinds::Blake2AuthenticatedKey, std::string("2024-05-01T11:59:59.999999+00:00"), 64},
        {&key_kinds::PlaintextKey, std::string("2024-04-30T12:00:00.000000+00:00"), 63},
        // A manifest without a timestamp is older than any recorded one.
        {&key_kinds::AESOCBRepoKey, std::nullopt, 64},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The id byte is 0x30 + n, so each case has its own records and starts as an unknown
        // repository.
        InMemoryRepository repo("file:///repo" + std::to_string(n), std::string(32, static_cast<char>(0x30 + n)));
        ++n;
        // Lets the kinds that do not encrypt through their first opening without a question.
        ScopedEnv unknown("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes");
        FakeManifest m(repo, *c.kind);
        open(m)->close();
        m.ts = c.older;
        // exit_code_of catches one type only, so the expected class is chosen by the expected
        // code.
        int code = c.code == 63 ? exit_code_of<Cache::RepositoryIDNotUnique>([&] { open(m); })
                                : exit_code_of<Cache::RepositoryReplay>([&] { open(m); });
        EXPECT_EQ(code, c.code) << c.kind->name;
        // The refused manifest leaves the records as they were.
        EXPECT_EQ(security(repo, "manifest-timestamp"), "2024-05-01T12:00:00.000000+00:00");
    }
}

TEST_F(CacheTest, TimestampsAreComparedAsInstants) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    // The recorded time lies 30 minutes before the next one, but "13:00" sorts after "12:30". A
    // comparison of the texts would take the newer manifest for a replay.
    m.ts = "2024-05-01T13:00:00+01:00";  // 12:00 UTC, as an older writer may have put it
    open(m)->close();
    m.ts = "2024-05-01T12:30:00.000000+00:00";  // newer, though it sorts lower as text
    EXPECT_NO_THROW(open(m)->close());
    // A time without an offset is read as UTC. It equals the recorded instant, and equal is not
    // older, so the access is allowed.
    m.ts = "2024-05-01T12:30:00";  // the same instant without an offset
    EXPECT_NO_THROW(open(m)->close());
    EXPECT_EQ(normalized_timestamp("2024-05-01T14:30:00+02:00"), "2024-05-01T12:30:00.000000+00:00");
    EXPECT_EQ(normalized_timestamp(""), "");
}

TEST_F(CacheTest, NewerManifestIsRecordedAtClose) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    open(m)->close();
    const std::string sec = dir_ / ("security/" + repo.id_str());
    // Records are replaced by renaming a new file into place, which gives them a new inode. An
    // unchanged number therefore shows that a record was not written again.
    auto inode = [&](const char* name) {
        struct stat st {};
        EXPECT_EQ(::stat((sec + "/" + name).c_str(), &st), 0) << name;
        return st.st_ino;
    };
    const auto location = inode("location"), key_type = inode("key-type"), timestamp = inode("manifest-timestamp");
    auto cache = open(m);
    m.ts = "2024-05-02T00:00:00.000000+00:00";  // the run wrote the manifest
    cache->close();
    EXPECT_EQ(security(repo, "manifest-timestamp"), "2024-05-02T00:00:00.000000+00:00");
    // Only the record that changed was replaced.
    EXPECT_EQ(inode("location"), location);
    EXPECT_EQ(inode("key-type"), key_type);
    EXPECT_NE(inode("manifest-timestamp"), timestamp);
    // This time was accepted at the first opening. It is refused now because the close recorded
    // the later one.
    m.ts = "2024-05-01T12:00:00.000000+00:00";
    EXPECT_EQ(exit_code_of<Cache::RepositoryReplay>([&] { open(m); }), 64);
}

TEST_F(CacheTest, WritersOfTheRecordsRemoveTheirOwnOldTemporaries) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    open(m)->close();
    const std::string sec = dir_ / ("security/" + repo.id_str());
    const std::string cache = cache_path(repo);
    // What writers killed before their rename leave, and what is not theirs.
    const std::vector<std::string> stale = {sec + "/location-abcd1234.tmp", sec + "/key-type-x_9y8z7w.tmp",
                                            sec + "/manifest-timestamp-00000000.tmp", cache + "/config-qwertyui.tmp",
                                            cache + "/README-zz_zz_zz.tmp"};
    // Each of these misses the pattern in one way: a name that is no record, a files cache, which
    // these writers do not write, and a random part of three characters.
    const std::vector<std::string> kept = {sec + "/other-abcd1234.tmp", cache + "/files.abc-abcd1234.tmp",
                                           cache + "/config-abc.tmp"};
    // These match the pattern but are new, so they may belong to a writer that is still at work.
    const std::vector<std::string> fresh = {sec + "/location-fresh000.tmp", cache + "/config-fresh000.tmp"};
    for (const auto& p : stale) write_file(p, "x");
    for (const auto& p : kept) write_file(p, "x");
    for (const auto& p : fresh) write_file(p, "x");
    for (const auto& p : stale) vesk::testsupport::make_older(p, 7200);
    // These are aged two hours as well, so their name alone has to protect them; the fresh ones
    // keep their age and are spared for that alone.
    for (const auto& p : kept) vesk::testsupport::make_older(p, 7200);

    // A new timestamp gives the close a security record to write, and the cleaning up goes with
    // the writing.
    m.ts = "2024-05-02T00:00:00.000000+00:00";  // the close records it
    open(m)->close();
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto& p : fresh) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(security(repo, "manifest-timestamp"), *m.ts);
}

TEST_F(CacheTest, MovedRepositoryAsksOnce) {
    InMemoryRepository here("file:///srv/repo");
    FakeManifest m(here, key_kinds::AESOCBRepoKey);
    open(m)->close();
    // The same id at another location. Both objects share one set of security records, which is
    // why the record is read through "here" below.
    InMemoryRepository moved("file:///mnt/repo", here.id());
    FakeManifest m2(moved, key_kinds::AESOCBRepoKey);
    const std::string question =
        "Warning: The repository at location /mnt/repo was previously located at /srv/repo\n"
        "Do you want to continue? [yN] ";

    struct Case {
        std::optional<std::string> answer;
        std::string after;  // what is shown after the question
        bool allowed;
    };
    const Case refused[] = {
        {std::string("n"), "Aborting.\n", false},
        {std::string("perhaps"), "Invalid answer, aborting.\n", false},
        {std::string(""), "", false},
        {std::nullopt, "", false},  // end of input
    };
    for (const auto& c : refused) {
        terminal_ = Terminal{};
        terminal_.answers = {c.answer};
        EXPECT_EQ(exit_code_of<Cache::RepositoryAccessAborted>([&] { open(m2); }), 62);
        EXPECT_EQ(terminal_.shown, question + c.after);
        // An answer that is not understood ends the matter; the question is not put again.
        EXPECT_EQ(terminal_.asked, 1);
        // The old location stays on record after a refusal, so the next round is asked the same
        // question.
        EXPECT_EQ(security(here, "location"), "/srv/repo");
    }
    terminal_ = Terminal{};
    terminal_.answers = {std::string("y")};
    open(m2)->close();
    EXPECT_EQ(terminal_.asked, 1);
    EXPECT_EQ(security(here, "location"), "/mnt/repo");
    terminal_ = Terminal{};
    open(m2)->close();
    EXPECT_EQ(terminal_.asked, 0);  // recorded: no second question
}

TEST_F(CacheTest, RelocationAnsweredByEnvironment) {
    InMemoryRepository here("file:///srv/repo");
    FakeManifest m(here, key_kinds::AESOCBRepoKey);
    open(m)->close();
    InMemoryRepository moved("file:///mnt/repo", here.id());
    FakeManifest m2(moved, key_kinds::AESOCBRepoKey);
    {
        // "no" comes first because it leaves the record alone. After "yes" the new location is
        // recorded and there would be nothing left to ask.
        ScopedEnv answer("VESK_RELOCATED_REPO_ACCESS_IS_OK", "no");
        EXPECT_EQ(exit_code_of<Cache::RepositoryAccessAborted>([&] { open(m2); }), 62);
    }
    {
        ScopedEnv answer("VESK_RELOCATED_REPO_ACCESS_IS_OK", "yes");
        open(m2)->close();
    }
    // Answers from the environment are used without reading any input.
    EXPECT_EQ(terminal_.asked, 0);
    EXPECT_EQ(security(here, "location"), "/mnt/repo");
}

TEST_F(CacheTest, UnknownUnencryptedRepository) {
    const std::string question =
        "Warning: Attempting to access a previously unknown unencrypted repository!\n"
        "Do you want to continue? [yN] ";
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> typed;
        bool allowed;
        std::string after;
    };
    // A variable that is set decides, even with an empty value, which counts as a refusal; only an
    // unset one leads to the prompt. The text after the question says where the answer came from.
    const Case cases[] = {
        {std::string("yes"), std::nullopt, true, "yes (from VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK)\n"},
        {std::string("no"), std::nullopt, false, "no (from VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK)\nAborting.\n"},
        {std::string(""), std::nullopt, false, " (from VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK)\n"},
        {std::nullopt, std::string("y"), true, ""},
        {std::nullopt, std::string("N"), false, "Aborting.\n"},
        {std::nullopt, std::string(""), false, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The authenticated kind is included because it protects against changes but does not hide
        // the content, so it counts as unencrypted here.
        for (const KeyKind* kind : {&key_kinds::PlaintextKey, &key_kinds::AuthenticatedKey}) {
            // Six cases with two kinds make twelve repositories, with id bytes from 0x40 to 0x4b,
            // so none is known from an earlier pass.
            InMemoryRepository repo("file:///r" + std::to_string(n), std::string(32, static_cast<char>(0x40 + n)));
            ++n;
            ScopedEnv env("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", c.env);
            terminal_ = Terminal{};
            // With nothing typed the queue stays empty, and an unexpected prompt would still show
            // in the count.
            if (c.typed) terminal_.answers = {c.typed};
            FakeManifest m(repo, *kind);
            if (c.allowed) {
                open(m)->close();
                EXPECT_TRUE(SecurityManager(repo).known());
            } else {
                EXPECT_EQ(exit_code_of<Cache::CacheInitAbortedError>([&] { open(m); }), 60);
                EXPECT_FALSE(SecurityManager(repo).known());
                // The question comes before the cache directory is made, so a refusal leaves no
                // trace on disk.
                EXPECT_FALSE(fs::exists(cache_path(repo)));
            }
            EXPECT_EQ(terminal_.shown, question + c.after) << c.env.value_or("-") << c.typed.value_or("-");
            EXPECT_EQ(terminal_.asked, c.env ? 0 : 1);
            // Known now, or still unknown: asked again next time.
            terminal_ = Terminal{};
            // A refusal is kept ready. If a repository that was allowed were asked about again, it
            // would be turned away and the test would fail.
            terminal_.answers = {std::string("n")};
            // Hides the variable set for the case, so the second opening depends on the records
            // alone. The two guards are undone in reverse order at the end of the pass.
            ScopedEnv unset("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", std::nullopt);
            if (c.allowed) {
                open(m)->close();
                EXPECT_EQ(terminal_.asked, 0);
            } else {
                EXPECT_THROW(open(m), Cache::CacheInitAbortedError);
                EXPECT_EQ(terminal_.asked, 1);
            }
        }
    }
}

TEST_F(CacheTest, NewRepositoryWithoutTheWarning) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::PlaintextKey);
    CacheOptions o;
    // Suppresses the question, not the record: the repository is known afterwards, so the later
    // opening with default options asks nothing either.
    o.warn_if_unencrypted = false;
    open(m, o)->close();
    EXPECT_EQ(terminal_.asked, 0);
    EXPECT_TRUE(SecurityManager(repo).known());
    // Deleting the cache directory keeps the repository known.
    Cache::destroy(repo);
    open(m)->close();
    EXPECT_EQ(terminal_.asked, 0);
}

// ---------------------------------------------------------------- chunk store

TEST_F(CacheTest, AddSeenAndReuse) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    auto cache = open(m);
    Stats stats;
    // The texts are 9 and 10 bytes long, which the sums below are made of.
    ChunkId a = chunk_id("content a", m.key()), b = chunk_id("content b!", m.key());
    EXPECT_FALSE(cache->seen_chunk(a));
    EXPECT_EQ(cache->add_chunk(a, {}, "content a", stats), ChunkListEntry(a, 9));
    EXPECT_EQ(cache->add_chunk(a, {}, "content a", stats), ChunkListEntry(a, 9));  // stored once
    EXPECT_EQ(cache->add_chunk(b, {}, "content b!", stats), ChunkListEntry(b, 10));
    EXPECT_EQ(testsupport::stored_objects(repo).size(), 2u);
    // Three references, 9 + 9 + 10, make 28; the second "content a" is not new, so the unique size
    // is 9 + 10, or 19.
    EXPECT_EQ(stats.osize, 28u);
    EXPECT_EQ(stats.usize, 19u);
    EXPECT_TRUE(cache->seen_chunk(a, 9));
    // Reuse adds the 10 bytes to the original size only and stores nothing.
    EXPECT_EQ(cache->reuse_chunk(b, 10, stats), ChunkListEntry(b, 10));
    EXPECT_EQ(stats.osize, 38u);
    EXPECT_EQ(stats.usize, 19u);
    // A reference of size 0 would put a wrong size into an item's chunk list, so it is rejected.
    EXPECT_THROW(cache->reuse_chunk(b, 0, stats), std::invalid_argument);

    // The stored object is the formatted chunk.
    auto [meta, data] = m.repo_objs().parse(id_bytes(a), testsupport::stored_objects(repo).at(a), ROBJ_FILE_STREAM);
    EXPECT_EQ(data, "content a");

    // Already compressed data needs its plaintext size.
    AddChunkOptions pre;
    pre.compress = false;
    // Counted before the call, to show that the bad arguments are rejected before anything is
    // stored.
    size_t puts = testsupport::stored_objects(repo).size();
    EXPECT_TRUE(testsupport::throws<std::invalid_argument>(
        [&] { cache->add_chunk(chunk_id("x", m.key()), {}, "x", stats, pre); },
        [&](const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "when giving compressed data for a chunk, the uncompressed size must be given also");
        }));
    EXPECT_EQ(testsupport::stored_objects(repo).size(), puts);
    cache->close();
}

TEST_F(CacheTest, PiecesCarryWhatWasAdded) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    Stats stats;
    std::set<std::string> added;
    {
        auto cache = open(m);
        for (int i = 0; i < 5; ++i) {
            std::string data = "chunk " + std::to_string(i);
            ChunkId id = chunk_id(data, m.key());
            cache->add_chunk(id, {}, data, stats);
            added.insert(std::string(id_bytes(id)));
        }
        cache->close();
    }
    EXPECT_EQ(piece_ids(repo), added);
    // The next run builds its index from the pieces: no listing, every
    // chunk known.
    FaultyRepository counting(repo);
    FakeManifest m2(counting, key_kinds::AESOCBRepoKey);
    auto cache = open(m2);
    for (const auto& id : added) EXPECT_TRUE(cache->seen_chunk(make_chunk_id(id)));
    EXPECT_EQ(counting.calls("list"), 0u);
    cache->close();
    // Nothing was added in this run, so closing changes nothing in the set of listed ids.
    EXPECT_EQ(piece_ids(repo), added);
}

TEST_F(CacheTest, FailedAsynchronousStoreIsNeverListed) {
    InMemoryRepository repo;
    Stats stats;
    {
        FakeManifest plain(repo, key_kinds::AESOCBRepoKey);
        auto cache = open(plain);
        // Leaves one listed chunk, so the checks below compare with a piece that must survive and
        // not just with nothing.
        cache->add_chunk(chunk_id("zero", plain.key()), {}, "zero", stats);
        cache->close();
    }
    const auto before = piece_ids(repo);
    ASSERT_EQ(before.size(), 1u);

    FaultyRepository faulty(repo);
    FakeManifest m(faulty, key_kinds::AESOCBRepoKey);
    ChunkId bad = chunk_id("second", m.key());
    // Deferred means that the put itself returns and the error appears later, when the outcome is
    // collected.
    faulty.fail_put_of(bad, std::make_exception_ptr(Error("store failed")), /*deferred=*/true);
    AddChunkOptions async;
    // add_chunk then returns without waiting, and the chunk is in the index before its store is
    // known to have worked.
    async.wait = false;

    // The periodic piece: due after ten minutes, it first waits for the
    // outstanding stores and so meets the failure instead of listing it.
    {
        auto cache = open(m);
        cache->add_chunk(chunk_id("first", m.key()), {}, "first", stats, async);
        cache->add_chunk(bad, {}, "second", stats, async);
        // One second more than the ten minutes, so the next add_chunk has to write the piece. The
        // error thus comes out of adding "third", although "second" caused it.
        clock_.advance(601);
        EXPECT_THROW(cache->add_chunk(chunk_id("third", m.key()), {}, "third", stats, async), Error);
    }  // the error path: nothing committed
    // "first" is absent too, though its store did not fail: the piece is written as a whole or not
    // at all.
    EXPECT_EQ(piece_ids(repo), before);

    // The piece at close.
    {
        // The clock does not move here, so no periodic piece is due and close() is the first to
        // meet the failure.
        auto cache = open(m);
        cache->add_chunk(bad, {}, "second", stats, async);
        EXPECT_THROW(cache->close(), Error);
    }
    EXPECT_EQ(piece_ids(repo), before);
}

TEST_F(CacheTest, ErrorPathCommitsNothing) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    open(m)->close();
    // Kept to show that not a single byte of the config changes.
    const std::string config = read_file(cache_path(repo) + "/config");
    Stats stats;
    {
        CacheOptions o;
        // A cache mode and an archive name switch the files cache on, so that there is something
        // which must not be saved.
        o.cache_mode = "cis";
        o.archive_name = "series";
        auto cache = open(m, o);
        cache->add_chunk(chunk_id("data", m.key()), {}, "data", stats);
        struct stat st{};
        st.st_mode = S_IFREG | 0600;
        st.st_size = 4;
        cache->memorize_file("f", std::string(32, 'p'), st, {ChunkListEntry(chunk_id("data", m.key()), 4)});
        m.ts = "2030-01-01T00:00:00.000000+00:00";  // a manifest write that may not have happened
    }
    // The block ended without close(). The checks cover the four things a close would write: the
    // index piece, the files cache, the config and the security record. The chunk itself may
    // remain in the repository, only no piece names it.
    EXPECT_EQ(piece_ids(repo).count(std::string(id_bytes(chunk_id("data", m.key())))), 0u);
    EXPECT_TRUE(discover_files_cache_names(cache_path(repo)).empty());
    EXPECT_EQ(read_file(cache_path(repo) + "/config"), config);
    EXPECT_EQ(security(repo, "manifest-timestamp"), "2024-05-01T12:00:00.000000+00:00");
}

TEST_F(CacheTest, FilesCacheIsSavedWithItsRecord) {
    InMemoryRepository repo;
    FakeManifest m(repo, key_kinds::AESOCBRepoKey);
    Stats stats;
    CacheOptions o;
    o.cache_mode = "cis";
    o.archive_name = "series";
    // The backup starts at the fixture's time, well after the file times of 1600000000 set below.
    o.start_backup = clock_.wall_ns();
    struct stat st{};
    st.st_mode = S_IFREG | 0600;
    st.st_size = 4;
    st.st_ino = 9;
    st.st_ctim.tv_sec = st.st_mtim.tv_sec = 1600000000;
    // The second file is one second newer, so "f", the one looked up later, does not have the
    // latest timestamps of the run.
    struct stat newest = st;
    newest.st_ctim.tv_sec = newest.st_mtim.tv_sec = 1600000001;
    ChunkId id = chunk_id("data", m.key());
    {
        auto cache = open(m, o);
        cache->add_chunk(id, {}, "data", stats);
        cache->memorize_file("f", std::string(32, 'p'), st, {ChunkListEntry(id, 4)});
        cache->memorize_file("g", std::string(32, 'q'), newest, {ChunkListEntry(id, 4)});
        cache->close();
    }
    std::string name = files_cache_name("series");
    IniFile ini = IniFile::read_file(cache_path(repo) + "/config");
    // The integrity record is filed under the name of the files cache it belongs to, which depends
    // on the archive name.
    ASSERT_TRUE(ini.get("integrity", name));
    auto cache = open(m, o);
    // Asks with the same path hash and the same stat data, so the file counts as unchanged and its
    // chunk list comes back without reading the file.
    FileCacheLookup r = cache->file_known_and_unchanged("f", std::string(32, 'p'), st);
    ASSERT_TRUE(r.chunks);
    EXPECT_EQ(*r.chunks, std::vector<ChunkListEntry>{ChunkListEntry(id, 4)});
    cache->close();
}

TEST_F(CacheTest, ReusingChunksKeepsTheLockAlive) {
    InMemoryRepository repo;
    FakeManifest plain(repo, key_kinds::AESOCBRepoKey);
    Stats stats;
    ChunkId id = chunk_id("data", plain.key());
    {
        auto cache = open(plain);
        cache->add_chunk(id, {}, "data", stats);
        cache->close();
    }
    // The counting starts with a second run, in which the chunk is already known from the piece of
    // the first.
    FaultyRepository counting(repo);
    FakeManifest m(counting, key_kinds::AESOCBRepoKey);
    auto cache = open(m);
    // Ten minutes of nothing but deduplicated chunks, one every second.
    for (int i = 0; i < 600; ++i) {
        // Each call only adds a reference, so without a deliberate refresh the repository would
        // hear nothing from this run for the whole time.
        cache->add_chunk(id, {}, "data", stats);
        clock_.advance(1);
    }
    // 600 seconds with one refresh a minute give ten calls, or nine, depending on whether the last
    // one still falls inside the loop.
    EXPECT_GE(counting.calls("info"), 9u);
    EXPECT_LE(counting.calls("info"), 10u);
    // Proves that the chunks were all reused; a single put would itself have been contact with the
    // repository.
    EXPECT_EQ(counting.calls("put"), 0u);
    cache->close();
}

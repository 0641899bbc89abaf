/*
 * Checks the stored form of a repository's key material, from the derivation and text functions up
 * to the `FlexiKey` calls that create, find, open, re-encrypt and remove it. The fixture supplies
 * the two places a blob can live, a scratch keys directory and an in-memory repository. A typical
 * test passes a passphrase through the environment, creates a key, has that key write a manifest
 * envelope, and lets a new `FlexiKey` open the stored blob for that envelope. Failures are
 * compared as text from `coded_error_of`, which yields a code and message, or "no error" when
 * nothing was thrown. Environment, umask and working directory belong to the whole process, so
 * changes to them have to be undone before the next test runs.
 */
#include "vesk/crypto/keyblob.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/bytes.h"
#include "support/memory_repository.h"
#include "support/older_envelopes.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/constants.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/item.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
namespace kk = key_kinds;
using testsupport::InMemoryRepository;
using testsupport::coded_error_of;
using testsupport::hex;
using testsupport::read_file;
using testsupport::write_file;

// Cleared before and after each test, so that neither the caller's shell nor an earlier test can
// supply a passphrase, a key file or a workaround. A new variable that a test sets belongs in this
// list. VESK_KEYS_DIR is absent because SetUp gives it a value and TearDown unsets it by itself.
const char* const kVars[] = {"VESK_PASSPHRASE",        "VESK_PASSCOMMAND",         "VESK_PASSPHRASE_FD",
                             "VESK_OTHER_PASSPHRASE",  "VESK_OTHER_PASSCOMMAND",   "VESK_OTHER_PASSPHRASE_FD",
                             "VESK_NEW_PASSPHRASE",    "VESK_DISPLAY_PASSPHRASE",  "VESK_DEBUG_PASSPHRASE",
                             "VESK_KEY_FILE",          "VESK_TESTONLY_WEAKEN_KDF", "VESK_WORKAROUNDS"};

// Each test gets its own instance, so the repository, the keys directory and the environment start
// fresh. The helpers pass passphrases through environment variables because that path needs no
// terminal.
class KeyStorageTest : public ::testing::Test {
protected:
    // The order matters: the variables are cleared first and the error switches reloaded
    // afterwards, so that the switches reflect the cleaned environment and not a VESK_WORKAROUNDS
    // left from before.
    void SetUp() override {
        setup_logging();
        for (const char* v : kVars) testsupport::unset_env(v);
        reload_error_switches();
        fs::create_directories(dir_ / "keys");
        keys_ = (dir_ / "keys").string();
        setenv("VESK_KEYS_DIR", keys_.c_str(), 1);
        // Keeps the many derivations of these tests cheap. A test that needs the costs recorded in
        // a blob to be the ones really used has to unset this again.
        setenv("VESK_TESTONLY_WEAKEN_KDF", "1", 1);
    }
    // Runs even when an ASSERT ended the test early or a helper threw, so this is what clears
    // variables that such a test left set.
    void TearDown() override {
        for (const char* v : kVars) testsupport::unset_env(v);
        testsupport::unset_env("VESK_KEYS_DIR");
        reload_error_switches();
    }

    // A key of the mode, created with the passphrase.
    std::unique_ptr<KeyBase> create(const KeyKind& kind, const std::string& pp, InMemoryRepository& repo) {
        // The passphrase is visible only around the call, so a later open in the same test cannot
        // pick it up by accident. If `create` throws, the variable stays set until TearDown.
        setenv("VESK_NEW_PASSPHRASE", pp.c_str(), 1);
        FlexiKey storage(repo);
        auto key = storage.create(kind, nullptr);
        testsupport::unset_env("VESK_NEW_PASSPHRASE");
        return key;
    }
    std::unique_ptr<KeyBase> create(const KeyKind& kind, const std::string& pp) { return create(kind, pp, repo_); }

    // The manifest envelope a key of the mode writes (what detect is given).
    static std::string manifest_data(KeyBase& key) { return testsupport::envelope_of(key, manifest_id(), "manifest"); }

    // Every call uses a new `FlexiKey`, so the key can come only from what was stored, not from
    // state left in the object that created it. The passphrase must be right at the first try,
    // since one taken from the environment is not asked for again.
    std::unique_ptr<KeyBase> detect(const KeyKind& kind, std::string_view manifest, const std::string& pp) {
        setenv("VESK_PASSPHRASE", pp.c_str(), 1);
        FlexiKey storage(repo_);
        auto key = storage.detect(kind, manifest, false);
        testsupport::unset_env("VESK_PASSPHRASE");
        return key;
    }

    // Lists every directory entry, whatever its name, so a forgotten temporary shows up in the
    // counts and comparisons made with it. The order is unspecified, which is why callers compare
    // only lists of one or no entry.
    std::vector<std::string> key_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(keys_)) out.push_back(e.path().string());
        return out;
    }

    // Must stay declared before `dir_`, whose initializer reads its path: members are initialized
    // in order of declaration.
    testsupport::TempDir tmp_{"keyblob"};
    fs::path dir_ = tmp_.path();
    std::string keys_;
    // The id is 32 bytes of 0x5a, which in hex is the run of "5a" heading the known-answer key
    // files below. The path /srv/backup/repo returns in error messages and, with its slashes
    // turned into underscores, as the key file name _srv_backup_repo.
    InMemoryRepository repo_{"file:///srv/backup/repo", std::string(32, '\x5a')};
};

// ---------------------------------------------------------------- derivations and text

TEST_F(KeyStorageTest, DerivationKnownAnswers) {
    // PBKDF2-HMAC-SHA256: RFC 7914, section 11.
    EXPECT_EQ(hex(pbkdf2("passwd", "salt", 1, 64).view()),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // Argon2 version 1.3, t=2, m=65536 KiB, p=1: the reference implementation's vectors.
    EXPECT_EQ(hex(argon2("password", 32, "somesalt", 2, 65536, 1, "i").view()),
              "c1628832147d9720c5bd1cfd61367078729f6dfb6f8fea9ff98158e0d7816ed0");
    EXPECT_EQ(hex(argon2("password", 32, "somesalt", 2, 65536, 1, "id").view()),
              "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
    // Several lanes (on as many threads), and memory of no round size: the
    // library's own argon2_hash gives these.
    EXPECT_EQ(hex(argon2("password", 32, "somesalt", 3, 65536, 4, "id").view()),
              "661fefbd6f29bcbc8f4646abc32a9d7a4645bb5c059537f8a5587f31adbecccd");
    // Argon2 rounds the memory down to a multiple of four blocks per lane: with 3 lanes that is
    // 12, and 1000 / 12 = 83 whole units, so 996 blocks are filled. The requested 1000 still
    // enters the initial hash, so passing 996 instead would give another result.
    EXPECT_EQ(hex(argon2("password", 32, "somesalt", 1, 1000, 3, "id").view()),
              "f170d5c8daf806a311f063c7b67090792245532c905ca5fe561e050b9f02868b");
    // Type "d" has no fixed vector here; it is only shown to be told apart from "id" under equal
    // inputs.
    EXPECT_NE(argon2("password", 32, "somesalt", 2, 65536, 1, "d").view(),
              argon2("password", 32, "somesalt", 2, 65536, 1, "id").view());
    EXPECT_THROW(argon2("password", 32, "somesalt", 2, 65536, 1, "x"), std::invalid_argument);
}

TEST_F(KeyStorageTest, BlobText) {
    std::string outer(200, '\0');
    // Since 7 and 256 share no factor, the 200 values are all different once cut to a byte (i = 37
    // gives 259, stored as 3). Zero bytes and bytes above 127 are therefore both covered.
    for (size_t i = 0; i < outer.size(); ++i) outer[i] = static_cast<char>(i * 7);
    std::string text = key_blob_text(outer);
    // 200 bytes make 67 groups of three, the last one padded, and 67 * 4 = 268 characters. That
    // fills three lines of 70 and leaves 58 for a fourth, hence three line breaks and none at the
    // end.
    ASSERT_EQ(text.size(), 268u + 3);  // 268 Base64 characters in lines of 70
    // The step is 71 because each full line is followed by its break: the breaks sit at 70, 141
    // and 212.
    for (size_t i = 70; i < text.size(); i += 71) EXPECT_EQ(text[i], '\n');
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(decode_key_blob(text), outer);

    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    // The decoder is lenient about characters outside the alphabet, which it skips, and about text
    // after complete padding, which it ignores. It is strict about an unfinished group: "YQ" lacks
    // its padding, "YQ=" has half of it and "YWJjZ" leaves one character over. Empty text is a
    // success with an empty result, so callers have to treat a missing key separately.
    const Case cases[] = {
        {"YWJj", "abc"},         {"YWI=", "ab"},          {"YQ==", "a"},          {"Y\nW\r\nJ j", "abc"},
        {"YQ==garbage", "a"},    {"Y!W@J#j", "abc"},      {"", ""},               {"YQ", std::nullopt},
        {"YQ=", std::nullopt},   {"YWJjZ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_key_blob(c.text), c.decoded) << c.text;
}

// ---------------------------------------------------------------- round trips

TEST_F(KeyStorageTest, CreateLoadChangePassphraseForEveryKind) {
    for (const auto& kind : KEY_KINDS) {
        if (kind.is_plaintext()) continue;
        SCOPED_TRACE(std::string(kind.class_name));
        // A repository for each kind, with its own location, keeps the kinds apart: a blob or key
        // file left by one cannot be opened by mistake for the next.
        InMemoryRepository repo("file:///srv/" + std::string(kind.class_name), std::string(32, '\x21'));
        auto created = create(kind, "first pass phrase", repo);
        std::string manifest = manifest_data(*created);
        const bool keyfile = kind.storage == KeyBlobStorage::KEYFILE;
        ASSERT_TRUE(created->target);
        if (keyfile) {
            std::string content = read_file(*created->target);
            // The header is 9 characters of "VESK_KEY ", 64 hex digits for the 32-byte id and a
            // line break, 74 in all. FindingKeyFiles cuts at the same offset.
            EXPECT_EQ(content.substr(0, 9 + 64 + 1), "VESK_KEY " + hex(std::string(32, '\x21')) + "\n");
            EXPECT_EQ(content.back(), '\n');
            // The blob must exist in one place only: a keyfile kind leaves nothing under "keys" in
            // the repository, and a repokey kind leaves the keys directory empty.
            EXPECT_EQ(repo.store_access().list("keys"), std::vector<store::ItemInfo>{});
        } else {
            EXPECT_EQ(*created->target, "/srv/" + std::string(kind.class_name));
            EXPECT_FALSE(repo.store_access().load("keys/repokey").empty());
            EXPECT_TRUE(key_files().empty());
        }
        // An authenticated kind does not count as logically encrypted, even though its blob is
        // locked with a non-empty passphrase.
        EXPECT_EQ(created->logically_encrypted, !kind.is_authenticated());

        // Opens the stored blob afresh each time, so the same lambda serves to show that the old
        // passphrase works before the change and fails after it.
        auto open = [&](const std::string& pp, bool keep_passphrase = false) {
            setenv("VESK_PASSPHRASE", pp.c_str(), 1);
            FlexiKey storage(repo);
            storage.keep_passphrase(keep_passphrase);
            auto k = storage.detect(kind, manifest, false);
            testsupport::unset_env("VESK_PASSPHRASE");
            return k;
        };
        auto loaded = open("first pass phrase");
        EXPECT_EQ(loaded->crypt_key(), created->crypt_key());
        EXPECT_EQ(loaded->id_key(), created->id_key());
        EXPECT_EQ(loaded->chunk_seed(), created->chunk_seed());
        EXPECT_EQ(loaded->repository_id(), std::string(32, '\x21'));
        EXPECT_EQ(loaded->encrypted_key_algorithm, KEY_ALGORITHM_ARGON2);
        // Only a key asked to keep it holds the passphrase after loading.
        EXPECT_TRUE(loaded->passphrase.empty());
        EXPECT_TRUE(created->passphrase.empty());
        EXPECT_EQ(open("first pass phrase", true)->passphrase.view(), "first pass phrase");
        EXPECT_EQ(loaded->target, created->target);
        // One key object encrypts and the other decrypts, which shows that the reloaded material
        // yields working ciphers as well as equal bytes. The id given to `decrypt` is the one the
        // envelope was made for.
        EXPECT_EQ(loaded->decrypt(std::string(32, '\1'), testsupport::envelope_of(*created, std::string(32, '\1'), "data")),
                  "data");

        // A passphrase from the environment gets a single attempt and its own message; the retry
        // limit of code 53 applies to prompts.
        std::string wrong = coded_error_of([&] { open("not the pass phrase"); });
        EXPECT_EQ(wrong,
                  "52: Passphrase supplied in VESK_PASSPHRASE, by VESK_PASSCOMMAND, or via VESK_PASSPHRASE_FD is "
                  "incorrect.");

        FlexiKey storage(repo);
        storage.change_passphrase(*loaded, Passphrase("second pass phrase"));
        // `coded_error_of` returns "no error" when nothing was thrown, so comparing the first
        // three characters asks only that some error came, whichever it was.
        EXPECT_NE(coded_error_of([&] { open("first pass phrase"); }).substr(0, 3), "no ");
        auto reloaded = open("second pass phrase");
        EXPECT_EQ(reloaded->crypt_key(), created->crypt_key());
        EXPECT_EQ(reloaded->target, created->target);
        if (keyfile) {
            // One entry means the new blob took the place of the old one, with neither a second
            // key file nor a temporary beside it.
            EXPECT_EQ(key_files().size(), 1u) << "the passphrase change replaces the key file";
            struct stat st {};
            ASSERT_EQ(stat(created->target->c_str(), &st), 0);
            // The rewritten file is a new one in effect, so its mode is checked again here: a
            // passphrase change must not widen access.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            // The next repokey kind expects an empty keys directory, so the file has to go before
            // the loop continues.
            fs::remove(*created->target);
        }
    }
}

TEST_F(KeyStorageTest, KeyFilesAreWrittenPrivateWhateverTheUmask) {
    // With an empty umask nothing is masked out, so the mode found below is exactly the one asked
    // for by the writing code. A usual umask such as 022 would hide part of an overly wide mode.
    // It is restored at once because it applies to the whole process.
    mode_t old = umask(0);
    auto key = create(kk::AESOCBKeyfileKey, "pp");
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(key->target->c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits too, beyond the plain permission bits
    // checked elsewhere.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(*key->target, keys_ + "/_srv_backup_repo");
    // Nothing else was left in the keys directory.
    EXPECT_EQ(key_files(), std::vector<std::string>{*key->target});
}

// A key file write cut short leaves key material in a temporary: the next
// write of that key file removes those old enough not to be a running one's.
TEST_F(KeyStorageTest, AKeyFileWriteRemovesTheOldTemporariesOfThatFile) {
    auto key = create(kk::AESOCBKeyfileKey, "pp");
    const std::string target = *key->target;
    // The names that count as temporaries of a key file are its full path, a dash, eight
    // characters and ".tmp". The second name shows that underscores are allowed among the eight.
    const std::vector<std::string> stale = {target + "-abcd1234.tmp", target + "-zz_zz_99.tmp"};
    // Each of these fails one condition only: the first is too young, the second belongs to
    // another key file, and the third has seven characters where eight are needed.
    const std::vector<std::string> kept = {target + "-fresh000.tmp", keys_ + "/other-abcd1234.tmp",
                                           target + "-abcd123.tmp"};
    for (const auto& p : stale) write_file(p, "old key blob");
    for (const auto& p : kept) write_file(p, "keep");
    for (const auto& p : stale) testsupport::make_older(p, 7200);
    // Starts at 1 so that kept[0] stays new. Age alone protects that one; the others are made as
    // old as the stale files, so that only their names can protect them.
    for (size_t i = 1; i < kept.size(); ++i) testsupport::make_older(kept[i], 7200);

    FlexiKey storage(repo_);
    // The cleanup is part of writing the key file, so a passphrase change is enough to set it off.
    // The first write, in `create`, came before the temporaries existed.
    storage.change_passphrase(*key, Passphrase("new pp"));
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(read_file(target).substr(0, 9), "VESK_KEY ");
}

TEST_F(KeyStorageTest, EmptyPassphraseOpensWithoutAskingAndIsNotLogicallyEncrypted) {
    auto created = create(kk::CHPORepoKey, "");
    EXPECT_FALSE(created->logically_encrypted);
    // No passphrase anywhere in the environment: the empty one is tried
    // first, silently, and opens the key (a prompt would fail here).
    FlexiKey storage(repo_);
    auto loaded = storage.detect(kk::CHPORepoKey, manifest_data(*created), false);
    EXPECT_EQ(loaded->id_key(), created->id_key());
    EXPECT_FALSE(loaded->logically_encrypted);
    // Here the variable is set but empty, which must open the key just as an unset one does.
    EXPECT_TRUE(detect(kk::CHPORepoKey, manifest_data(*created), "")->passphrase.empty());

    // This key is stored in the same repository and takes the place of the first blob, so all
    // checks of the first key have to come before it.
    auto with_pp = create(kk::AESOCBRepoKey, "x");
    EXPECT_TRUE(with_pp->logically_encrypted);
    EXPECT_TRUE(detect(kk::AESOCBRepoKey, manifest_data(*with_pp), "x")->logically_encrypted);
}

// Run in a child without a terminal, so that prompts read standard input.
std::string in_child_with_input(const std::string& input, const std::function<std::string()>& body) {
    // `in` carries the input to the child's standard input, and `res` carries its result string
    // back.
    int in[2], res[2];
    if (pipe(in) || pipe(res)) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, so a prompt cannot reach the terminal the
        // tests were started from. The call works here because a freshly forked child is not a
        // process group leader.
        setsid();
        // The ends the child does not use are closed next. If it kept its own copy of in[1], its
        // standard input would never reach end of file, and the case where the input runs out
        // would hang.
        dup2(in[0], 0);
        ::close(in[1]);
        ::close(res[0]);
        int devnull = ::open("/dev/null", O_WRONLY);
        // Prompt texts and log lines go nowhere, so they cannot mix with the test output; the
        // result travels over `res` alone.
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string r;
        // An exception must not leave the child, or it would unwind into the test framework's copy
        // of the stack. Its text replaces the result, while "no error" leaves what `body`
        // returned.
        std::string err = coded_error_of([&] { r = body(); });
        if (err != "no error") r = err;
        (void)!::write(res[1], r.data(), r.size());
        // Ends the child without exit handlers or a flush of inherited stdio buffers, which would
        // otherwise run or be printed a second time, and keeps it from going on with the remaining
        // tests.
        _exit(0);
    }
    ::close(in[0]);
    ::close(res[1]);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    // Reading ends when the child exits, because the parent has closed its own copy of res[1]. The
    // wait comes after that, so a child blocked on a full pipe cannot deadlock with a waiting
    // parent. A child that dies early gives an empty string, which no caller expects.
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(res[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(res[0]);
    int status;
    waitpid(pid, &status, 0);
    return out;
}

TEST_F(KeyStorageTest, PromptedPassphrasesThreeAttempts) {
    auto created = create(kk::AESOCBKeyfileKey, "right");
    std::string manifest = manifest_data(*created);
    auto body = [&] {
        FlexiKey storage(repo_);
        // Kept so that the result can name the passphrase that opened the key, which shows which
        // of the input lines was used.
        storage.keep_passphrase(true);
        auto k = storage.detect(kk::AESOCBKeyfileKey, manifest, false);
        return std::string("opened with ") + std::string(k->passphrase.view());
    };
    // Three prompts are allowed, and the silent try of the empty passphrase is not one of them:
    // "a", "b", "right" opens at the third. With "a", "b", "c" the limit is reached and the fourth
    // line is never used.
    EXPECT_EQ(in_child_with_input("wrong\nright\n", body), "opened with right");
    EXPECT_EQ(in_child_with_input("a\nb\nright\n", body), "opened with right");
    EXPECT_EQ(in_child_with_input("a\nb\nc\nright\n", body), "53: Exceeded the maximum password retries.");
    // Input that ends during the second prompt is an error of its own, code 50, not another wrong
    // attempt.
    EXPECT_EQ(in_child_with_input("a\n", body).substr(0, 4), "50: ");
}

TEST_F(KeyStorageTest, OlderFormKeepsItsFormOnPassphraseChange) {
    testsupport::unset_env("VESK_TESTONLY_WEAKEN_KDF");
    // Built by hand because `create` records Argon2, while this test needs a blob in the PBKDF2
    // form. The ciphers come last, after the key material they work with, and are needed for the
    // manifest envelopes below.
    auto key = std::make_unique<KeyBase>(kk::RepoKey);
    key->set_repository_id(repo_.id());
    key->init_from_random_data();
    key->init_ciphers();
    FlexiKey storage(repo_);
    storage.save(*key, storage.get_new_target(kk::RepoKey), Passphrase("old"), KEY_ALGORITHM_PBKDF2, true);
    // Reads the repository anew at each call, so it shows the blob as stored at that moment,
    // before or after the passphrase change.
    auto blob = [&] { return EncryptedKey::unpack(*decode_key_blob(repo_.load_key())); };
    EXPECT_EQ(blob().algorithm, "sha256");
    EXPECT_EQ(blob().iterations, PBKDF2_ITERATIONS);
    EXPECT_EQ(blob().salt->size(), 32u);

    auto loaded = detect(kk::RepoKey, manifest_data(*key), "old");
    EXPECT_EQ(loaded->encrypted_key_algorithm, "sha256");
    std::string salt_before = *blob().salt;
    // The algorithm is not passed in: it comes from the loaded key, which remembers the form of
    // the blob it was read from. Changing to Argon2 here would silently convert the blob.
    storage.change_passphrase(*loaded, Passphrase("new"));
    EXPECT_EQ(blob().algorithm, "sha256");
    // The salt is drawn again for every write, so the old and new passphrases never share one.
    EXPECT_NE(*blob().salt, salt_before);
    EXPECT_EQ(detect(kk::RepoKey, manifest_data(*key), "new")->crypt_key(), key->crypt_key());
    // An algorithm name that the writer does not know is a mistake of the caller, so it surfaces
    // as invalid_argument and not as a coded error.
    EXPECT_THROW(storage.save(*key, "x", Passphrase("p"), "rot13"), std::invalid_argument);
}

// The switch weakens every derivation, writing and reading alike, whatever
// the blob records; the blob keeps the normal costs. So a weakened blob opens
// only while the switch is set, and a normal blob does not open under it.
TEST_F(KeyStorageTest, WeakenedDerivationsRecordTheNormalCostsAndNeedTheSwitchToOpen) {
    testsupport::unset_env("VESK_TESTONLY_WEAKEN_KDF");
    auto key = std::make_unique<KeyBase>(kk::RepoKey);
    key->set_repository_id(repo_.id());
    key->init_from_random_data();
    key->init_ciphers();
    const std::string target = FlexiKey(repo_).get_new_target(kk::RepoKey);
    auto blob = [&] { return EncryptedKey::unpack(*decode_key_blob(repo_.load_key())); };
    // `load` reports a wrong passphrase by returning false, which lets the caller test both
    // outcomes. On success the material is compared as well, so a true result cannot come from
    // some other key.
    auto opens = [&](const char* pp) {
        auto loaded = std::make_unique<KeyBase>(kk::RepoKey);
        bool ok = FlexiKey(repo_).load(*loaded, target, Passphrase(pp));
        if (ok) {
            EXPECT_EQ(loaded->crypt_key(), key->crypt_key());
        }
        return ok;
    };
    for (std::string_view algorithm : {KEY_ALGORITHM_ARGON2, KEY_ALGORITHM_PBKDF2}) {
        SCOPED_TRACE(algorithm);
        {
            // Each switch setting lasts for its block and is then undone. Outside the blocks the
            // switch is unset, so the plain `opens` calls derive with the recorded costs.
            testsupport::ScopedEnv weak("VESK_TESTONLY_WEAKEN_KDF", "1");
            FlexiKey(repo_).save(*key, target, Passphrase("pp"), algorithm);
        }
        EncryptedKey ek = blob();
        if (algorithm == KEY_ALGORITHM_ARGON2) {
            EXPECT_EQ(ek.argon2_time_cost, ARGON2_TIME_COST);
            EXPECT_EQ(ek.argon2_memory_cost, ARGON2_MEMORY_COST);
            EXPECT_EQ(ek.argon2_parallelism, ARGON2_PARALLELISM);
            EXPECT_EQ(ek.argon2_type, "id");
            EXPECT_EQ(ek.salt->size(), size_t(ARGON2_SALT_BYTES));
        } else {
            EXPECT_EQ(ek.iterations, PBKDF2_ITERATIONS);
            EXPECT_EQ(ek.salt->size(), 32u);
        }
        {
            testsupport::ScopedEnv weak("VESK_TESTONLY_WEAKEN_KDF", "1");
            EXPECT_TRUE(opens("pp"));
            EXPECT_FALSE(opens("other"));
        }
        EXPECT_FALSE(opens("pp"));  // the recorded costs give another key-encryption key
        {
            testsupport::ScopedEnv normal("VESK_TESTONLY_WEAKEN_KDF", std::nullopt);
            FlexiKey(repo_).save(*key, target, Passphrase("pp"), algorithm);
        }
        // The salt length belongs to the algorithm and does not depend on the switch.
        EXPECT_EQ(blob().salt->size(), ek.salt->size());
        EXPECT_TRUE(opens("pp"));
        // Lives until the end of this turn of the loop, so the next algorithm starts with the
        // switch unset again.
        testsupport::ScopedEnv weak("VESK_TESTONLY_WEAKEN_KDF", "1");
        EXPECT_FALSE(opens("pp"));
    }
}

// Key files made once by this program (passphrase "known answer", minimal
// derivation costs): a change of the format fails here.
TEST_F(KeyStorageTest, KnownAnswerKeyFiles) {
    const std::string argon2_file =
        "VESK_KEY 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a\n"
        "iKd2ZXJzaW9uAalhbGdvcml0aG24YXJnb24yIGNoYWNoYTIwLXBvbHkxMzA1pHNhbHTEEM\n"
        "H47tTfYED4KcwW0Mu5HMakZGF0YcTLi3Lj0yJa/5/bejwERi1+Dm7Q55O8VLedgJd/hYka\n"
        "RHF2n8/64rz1N8qNKdpyl2O4sWxgQQiACsA8v7fkn7/cIyJFt5BJFDtame6sK/385J+boA\n"
        "ShFZRfjyx2PtNaKHnItmMs7rqbmwkGNx2lLDl55lDGpyik4/AT1Bd6TMoQUbgZnJyYwpmN\n"
        "43qG6ASujwXxqJthgXW9lXXWrn4dEYbpd1xBdbiIlY5kjahsawXGtC3N3/KODFmMH27VR7\n"
        "RcL65c9QsCsZfAqEa2WiuwYXJnb24yX3RpbWVfY29zdAGyYXJnb24yX21lbW9yeV9jb3N0\n"
        "CLJhcmdvbjJfcGFyYWxsZWxpc20Bq2FyZ29uMl90eXBlomlk\n";
    const std::string pbkdf2_file =
        "VESK_KEY 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a\n"
        "hqd2ZXJzaW9uAaRzYWx0xCCpnPG1eA2CsLr64b0fEPyLPBHAdCSETtnkoubSMG+RJappdG\n"
        "VyYXRpb25zAalhbGdvcml0aG2mc2hhMjU2pGhhc2jEIHMKHWKOOkXNeCIHRyff+bwm69Cn\n"
        "KbWcfUCubWyCzwW0pGRhdGHEuweP8A5vX4yBQKnFwYFXtK1XDzd+3IbNVguXY7Ybt2iywF\n"
        "yDibGiCwY211yrYTPJ7J7gydql51aPgBF0JEYjmsr7yBA+BkH6Dok6D/2ZTgOoF8FPykTk\n"
        "rXaY5Xexd3AVa2UdrTZHfdcwd0Q/5Ngmq7u21QIhhmBCSdjrxhc+o9Pa5Pjw0kCDPW/k7Z\n"
        "6hXeoeVwTS7DUIkyKEIdbrHlJbH+ozGwrNeUoAbo4Z/dJKCKBox2YVCMRQUH9uRi8=\n";
    // Simple counting patterns, so that a swapped, shifted or shortened field shows at once: the
    // crypt key holds 0 to 63 and the id key 200 to 231, which do not overlap.
    std::string crypt_key, id_key;
    for (int i = 0; i < 64; ++i) crypt_key.push_back(static_cast<char>(i));
    for (int i = 0; i < 32; ++i) id_key.push_back(static_cast<char>(200 + i));
    Key inner;
    inner.version = 2;
    inner.repository_id = repo_.id();
    inner.crypt_key = crypt_key;
    inner.id_key = id_key;
    // A negative seed checks the sign on the way in and out. In MessagePack -7 is the single byte
    // f9, the last one of the expected hex.
    inner.chunk_seed = -7;
    // Comparing packed bytes also pins the order of the entries and their MessagePack types, which
    // a comparison after unpacking would not notice.
    EXPECT_EQ(hex(inner.packb()),
              "85a776657273696f6e02ad7265706f7369746f72795f6964c4205a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"
              "5a5a5a5a5a5a5a5aa963727970745f6b6579c440000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d"
              "1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3fa669645f6b6579c420c8c9cacbcccdce"
              "cfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7aa6368756e6b5f73656564f9");

    struct Case {
        std::string name, content;
        const KeyKind* kind;
        std::string_view algorithm;
    };
    const Case cases[] = {{"argon2", argon2_file, &kk::CHPOKeyfileKey, KEY_ALGORITHM_ARGON2},
                          {"pbkdf2", pbkdf2_file, &kk::KeyfileKey, KEY_ALGORITHM_PBKDF2}};
    // These blobs are to be opened with the costs they record, so the switch that overrides them
    // has to be off.
    testsupport::unset_env("VESK_TESTONLY_WEAKEN_KDF");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = keys_ + "/" + c.name;
        write_file(path, c.content);
        FlexiKey storage(repo_);
        EXPECT_EQ(storage.sanity_check(path, repo_.id()), path);
        KeyBase key(*c.kind);
        // A wrong passphrase returns false and leaves the object fit for the second `load`, the
        // same way repeated prompts try one blob again.
        EXPECT_FALSE(storage.load(key, path, Passphrase("known answer!")));
        ASSERT_TRUE(storage.load(key, path, Passphrase("known answer")));
        EXPECT_EQ(key.crypt_key(), crypt_key);
        EXPECT_EQ(key.id_key(), id_key);
        EXPECT_EQ(key.chunk_seed(), -7);
        EXPECT_EQ(key.repository_id(), repo_.id());
        EXPECT_EQ(key.encrypted_key_algorithm, c.algorithm);
        fs::remove(path);
    }
}

// A blob from a newer writer, with entries this version does not know in the
// outer and in the inner record, still opens: readers look entries up by
// name.
TEST_F(KeyStorageTest, UnknownEntriesOfBothRecordsAreIgnored) {
    auto key = std::make_unique<KeyBase>(kk::AESOCBRepoKey);
    key->set_repository_id(repo_.id());
    key->init_from_random_data();
    Key inner;
    inner.version = 2;
    // The record repeats the key's own material, so the final comparison can use `key` although
    // the blob was not written by `save`.
    inner.repository_id = key->repository_id();
    inner.crypt_key = std::string(key->crypt_key());
    inner.id_key = std::string(key->id_key());
    inner.chunk_seed = key->chunk_seed();
    // Goes through a generic map because the `Key` structure has no place for an entry it does not
    // know.
    msgpack::Value inner_map = msgpack::unpackb(inner.packb());
    inner_map.as_map().emplace_back(msgpack::Value::str("kdf_hint"),
                                    msgpack::Value::dict({{"x", msgpack::Value::bin("y")}}));
    const std::string outer = encrypt_key_file(msgpack::packb(inner_map), Passphrase("pp"), KEY_ALGORITHM_ARGON2);
    msgpack::Value outer_map = msgpack::unpackb(outer);
    // The unknown entry comes first here and last in the inner record. A reader that went by
    // position would fail on the outer one, and a reader that stopped at the known count would
    // miss nothing but also prove nothing.
    outer_map.as_map().insert(outer_map.as_map().begin(),
                              {msgpack::Value::str("comment"), msgpack::Value::str("from later")});
    repo_.save_key(key_blob_text(msgpack::packb(outer_map)));

    EXPECT_TRUE(key_blob_text_valid(repo_.load_key()));
    KeyBase loaded(kk::AESOCBRepoKey);
    ASSERT_TRUE(FlexiKey(repo_).load(loaded, FlexiKey(repo_).get_new_target(kk::AESOCBRepoKey), Passphrase("pp")));
    EXPECT_EQ(loaded.crypt_key(), key->crypt_key());
    EXPECT_EQ(loaded.id_key(), key->id_key());
    EXPECT_EQ(loaded.chunk_seed(), key->chunk_seed());
}

// ---------------------------------------------------------------- hostile and broken blobs

TEST_F(KeyStorageTest, HostileDerivationParametersAreRefusedAtOnce) {
    auto key = create(kk::AESOCBRepoKey, "pp");
    // The untouched blob is kept as the starting point of every case, so edits do not add up from
    // one case to the next.
    const std::string good = *decode_key_blob(repo_.load_key());
    struct Case {
        std::string name;
        std::function<void(EncryptedKey&)> edit;
    };
    // Memory cost is counted in KiB: 1 << 32 of them are 4 TiB and 1 << 20 are 1 GiB. At the low
    // end, Argon2 needs 8 KiB for each lane, so 4 is too little even for one.
    const Case cases[] = {
        {"4 TiB of memory", [](EncryptedKey& e) { e.argon2_memory_cost = int64_t{1} << 32; }},
        {"1 GiB of memory", [](EncryptedKey& e) { e.argon2_memory_cost = 1 << 20; }},
        {"too little memory", [](EncryptedKey& e) { e.argon2_memory_cost = 4; }},
        {"no time", [](EncryptedKey& e) { e.argon2_time_cost = 0; }},
        {"a million passes", [](EncryptedKey& e) { e.argon2_time_cost = 1000000; }},
        {"no lanes", [](EncryptedKey& e) { e.argon2_parallelism = 0; }},
        {"a thousand lanes", [](EncryptedKey& e) {
             e.argon2_parallelism = 1000;
             // Argon2 asks for 8 KiB per lane, so 1000 lanes need 8000. Raising the memory to that
             // leaves the number of lanes as the only thing to object to.
             e.argon2_memory_cost = 8000;
         }},
        {"negative memory", [](EncryptedKey& e) { e.argon2_memory_cost = -1; }},
        {"unknown Argon2 type", [](EncryptedKey& e) { e.argon2_type = "x"; }},
        {"short salt", [](EncryptedKey& e) { e.salt = "1234"; }},
        {"no salt", [](EncryptedKey& e) { e.salt.reset(); }},
        {"outer version 2", [](EncryptedKey& e) { e.version = 2; }},
        {"unknown algorithm", [](EncryptedKey& e) { e.algorithm = "scrypt"; }},
        {"PBKDF2 without iterations",
         [](EncryptedKey& e) {
             // Only the algorithm is switched and a hash of the right length supplied; the
             // iteration count is what this case leaves out.
             e.algorithm = "sha256";
             e.hash = std::string(32, '\0');
         }},
        {"PBKDF2 with zero iterations",
         [](EncryptedKey& e) {
             e.algorithm = "sha256";
             e.hash = std::string(32, '\0');
             e.iterations = 0;
         }},
        {"PBKDF2 with a billion iterations",
         [](EncryptedKey& e) {
             e.algorithm = "sha256";
             e.hash = std::string(32, '\0');
             e.iterations = 1000000000;
         }},
    };
    // Code 49 for each case, not 52, shows that the blob was turned down for its parameters and
    // not for a failed decryption. The weakening switch is on here, so it is the recorded values
    // that are checked, not the ones a derivation would use.
    const std::string expected =
        "49: Your Vesk key is stored in an unsupported format. Try using a newer version of Vesk.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EncryptedKey ek = EncryptedKey::unpack(good);
        c.edit(ek);
        repo_.save_key(key_blob_text(ek.packb()));
        EXPECT_EQ(coded_error_of([&] { detect(kk::AESOCBRepoKey, manifest_data(*key), "pp"); }), expected);
    }
}

TEST_F(KeyStorageTest, BrokenBlobs) {
    auto key = create(kk::AESOCBRepoKey, "pp");
    const std::string canonical = "/srv/backup/repo";
    const std::string invalid = "40: Invalid key data for repository " + canonical + " found in (repokey).";
    struct Case {
        std::string name;
        std::string stored;
        std::string expected;
    };
    msgpack::Packer not_a_record;
    // The packed array takes 4 bytes. The 30 added below bring it to 34, past the 20-byte minimum,
    // so that the case fails for not being a map and not for its length.
    not_a_record.pack_array_header(3).pack_int(1).pack_int(2).pack_int(3);
    // Each case gets one step further than the one before. "@@@@@" has no Base64 character at all,
    // ten bytes decode but are too few, and 0xc1 is the one byte MessagePack never uses. An empty
    // stored key is told apart from a damaged one by code 44.
    const Case cases[] = {
        {"not Base64", "@@@@@", invalid},
        {"fewer than 20 bytes", key_blob_text("0123456789"), invalid},
        {"not MessagePack", key_blob_text(std::string(40, '\xc1')), invalid},
        {"not a record", key_blob_text(not_a_record.buffer() + std::string(30, '\0')), invalid},
        {"no key at all", "", "44: No key entry found in the config of repository " + canonical + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        repo_.save_key(c.stored);
        EXPECT_EQ(coded_error_of([&] { detect(kk::AESOCBRepoKey, manifest_data(*key), "pp"); }), c.expected);
    }
    // The inner record, once decrypted, must be one this program knows.
    auto with_inner = [&](const Key& inner) {
        // The blob is sound and locked with the right passphrase, so any refusal must come from
        // the inner record. The manifest was written with other key material, and opening the blob
        // does not depend on it.
        repo_.save_key(key_blob_text(encrypt_key_file(inner.packb(), Passphrase("pp"), KEY_ALGORITHM_ARGON2)));
        return coded_error_of([&] { detect(kk::AESOCBRepoKey, manifest_data(*key), "pp"); });
    };
    Key inner;
    inner.version = 3;
    inner.repository_id = std::string(32, 'r');
    inner.crypt_key = std::string(64, 'c');
    inner.id_key = std::string(32, 'i');
    inner.chunk_seed = 1;
    const std::string unsupported =
        "49: Your Vesk key is stored in an unsupported format. Try using a newer version of Vesk.";
    EXPECT_EQ(with_inner(inner), unsupported);
    // Version 1 is accepted like version 2, as the last check shows. Here the 10-byte crypt key is
    // at fault, and restoring it to 64 bytes is the only change before the record opens.
    inner.version = 1;
    inner.crypt_key = std::string(10, 'c');
    EXPECT_EQ(with_inner(inner), unsupported);
    inner.crypt_key = std::string(64, 'c');
    EXPECT_EQ(with_inner(inner), "no error");
}

TEST_F(KeyStorageTest, Argon2TypeOfTheBlobIsUsed) {
    std::string inner = "inner record bytes";
    for (std::string type : {"i", "d", "id"}) {
        SCOPED_TRACE(type);
        std::string salt(16, 's');
        // One pass and 8 KiB for a single lane are the least Argon2 takes. SetUp's switch makes
        // the reader derive with weakened costs, so the key built by hand has to use matching ones
        // or the blob would not open.
        auto kek = argon2("pp", 32, salt, 1, 8, 1, type);
        low_level::CHACHA20_POLY1305 suite(kek.view(), 0, 0, 0);
        EncryptedKey ek;
        ek.version = 1;
        ek.algorithm = std::string(KEY_ALGORITHM_ARGON2);
        ek.salt = salt;
        ek.data = suite.encrypt(inner);
        ek.argon2_time_cost = 1;
        ek.argon2_memory_cost = 8;
        ek.argon2_parallelism = 1;
        ek.argon2_type = type;
        auto opened = decrypt_key_file(ek.packb(), Passphrase("pp"));
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->view(), inner);
        EXPECT_FALSE(decrypt_key_file(ek.packb(), Passphrase("pq")));
        // Nothing but the recorded type changes. The reader then derives another key, and
        // authentication of the unchanged data fails, which could not happen if the type were
        // ignored.
        ek.argon2_type = type == "id" ? "i" : "id";
        EXPECT_FALSE(decrypt_key_file(ek.packb(), Passphrase("pp")));
    }
}

// ---------------------------------------------------------------- finding key files

TEST_F(KeyStorageTest, FindingKeyFiles) {
    auto key = create(kk::CHPOKeyfileKey, "pp");
    const std::string good = read_file(*key->target);
    // The real key file is removed, so that the search below meets only the files planted here.
    fs::remove(*key->target);
    const std::string id_hex = hex(repo_.id());
    // Everything after the 74-character header: the Base64 text, to be put under other headers.
    const std::string body = good.substr(74);
    const std::string canonical = "/srv/backup/repo";
    FlexiKey storage(repo_);

    // Leftovers and things that are no key files must neither stop nor hang the search.
    ASSERT_EQ(mkfifo((keys_ + "/a-fifo").c_str(), 0600), 0);
    fs::create_directory(keys_ + "/a-directory");
    // The content is the size limit plus a header, so it is just over. 'A' is a valid Base64
    // character, which leaves the size as the reason to pass it over.
    write_file(keys_ + "/huge", "VESK_KEY " + id_hex + "\n" + std::string(MAX_KEY_FILE_SIZE, 'A'));
    // A complete, valid key file whose name alone rules it out: a temporary may belong to a write
    // still going on.
    write_file(keys_ + "/_srv_backup_repo-x1y2.tmp", good);
    write_file(keys_ + "/other-repository", "VESK_KEY " + std::string(64, 'f') + "\n" + body);
    std::string upper = id_hex;
    for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // The id is compared exactly, so the same digits in upper case count as another repository.
    write_file(keys_ + "/upper-case-id", "VESK_KEY " + upper + "\n" + body);
    write_file(keys_ + "/long-line", "VESK_KEY " + id_hex + "xx\n" + body);
    write_file(keys_ + "/one-line", "VESK_KEY " + id_hex);
    write_file(keys_ + "/not-base64", "VESK_KEY " + id_hex + "\nA\n");
    // "YWJj" is sound Base64 but decodes to 3 bytes, well under the minimum for a blob.
    write_file(keys_ + "/short", "VESK_KEY " + id_hex + "\nYWJj\n");
    EXPECT_EQ(coded_error_of([&] { storage.find_key(kk::CHPOKeyfileKey); }),
              "42: No key file for repository " + canonical + " found in " + keys_ + ".");

    // Two key files of this repository: the first in directory order wins.
    write_file(keys_ + "/first", good);
    write_file(keys_ + "/second", good);
    std::string expected;
    // Directory order depends on the file system, so the expected winner is read from the
    // directory itself with the same kind of listing rather than assumed to be "first".
    DIR* d = opendir(keys_.c_str());
    while (auto* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "first" || n == "second") {
            expected = keys_ + "/" + n;
            break;
        }
    }
    closedir(d);
    EXPECT_EQ(storage.find_key(kk::CHPOKeyfileKey), expected);

    // VESK_KEY_FILE names one file; its failures are raised.
    struct Case {
        std::string file;
        // Holds either the path that is returned or the full error text, depending on the case.
        std::string expected;
    };
    const Case cases[] = {
        {"second", keys_ + "/second"},
        {"upper-case-id", "41: Mismatch between repository " + canonical + " and key file " + keys_ + "/upper-case-id."},
        {"long-line", "40: Invalid key data for repository " + canonical + " found in " + keys_ + "/long-line."},
        {"one-line", "40: Invalid key data for repository " + canonical + " found in " + keys_ + "/one-line."},
        {"not-base64", "40: Invalid key data for repository " + canonical + " found in " + keys_ + "/not-base64."},
        {"short", "40: Invalid key data for repository " + canonical + " found in " + keys_ + "/short."},
        {"huge", "40: Invalid key data for repository " + canonical + " found in " + keys_ + "/huge."},
        {"a-fifo", "40: Invalid key data for repository " + canonical + " found in " + keys_ + "/a-fifo."},
        {"a-directory", "40: Invalid key data for repository " + canonical + " found in " + keys_ + "/a-directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        setenv("VESK_KEY_FILE", (keys_ + "/" + c.file).c_str(), 1);
        // When `find_key` returns, the inner check compares the path. When it throws, that check
        // is skipped and the error text is compared below, so exactly one of the two applies to
        // each case.
        std::string got = coded_error_of([&] { EXPECT_EQ(storage.find_key(kk::CHPOKeyfileKey), c.expected); });
        if (got != "no error") {
            EXPECT_EQ(got, c.expected);
        }
    }
    // A relative VESK_KEY_FILE is taken from the working directory.
    std::string cwd = fs::current_path().string();
    // The result must be absolute, so that it stays valid once the working directory changes. The
    // directory is put back right after, since it is shared by the whole process.
    fs::current_path(keys_);
    setenv("VESK_KEY_FILE", "second", 1);
    EXPECT_EQ(storage.find_key(kk::CHPOKeyfileKey), keys_ + "/second");
    fs::current_path(cwd);
    // Without this the next open would use the named file and not the search that the last check
    // is about.
    testsupport::unset_env("VESK_KEY_FILE");

    // The key opens from the file that was found.
    EXPECT_EQ(detect(kk::CHPOKeyfileKey, manifest_data(*key), "pp")->id_key(), key->id_key());
}

TEST_F(KeyStorageTest, WhereNewKeysGo) {
    FlexiKey storage(repo_);
    EXPECT_EQ(storage.get_new_target(kk::CHPORepoKey), "/srv/backup/repo");
    EXPECT_EQ(storage.get_new_target(kk::CHPOKeyfileKey), keys_ + "/_srv_backup_repo");
    auto first = create(kk::CHPOKeyfileKey, "pp");
    EXPECT_EQ(*first->target, keys_ + "/_srv_backup_repo");
    // A taken name is not reused: numbering starts at .2 and goes up to the first free name.
    // Asking for an existing or new target finds the key file already there instead.
    EXPECT_EQ(storage.get_new_target(kk::CHPOKeyfileKey), keys_ + "/_srv_backup_repo.2");
    EXPECT_EQ(storage.get_existing_or_new_target(kk::CHPOKeyfileKey), keys_ + "/_srv_backup_repo");
    // This is no key file, yet it occupies the name, so the next proposal is .3. Only existence
    // counts, which keeps foreign files from being overwritten.
    write_file(keys_ + "/_srv_backup_repo.2", "x");
    EXPECT_EQ(storage.get_new_target(kk::CHPOKeyfileKey), keys_ + "/_srv_backup_repo.3");

    // An existing VESK_KEY_FILE stops the creation after the passphrase was
    // taken, and the file stays as it was.
    std::string existing = (dir_ / "mine.key").string();
    write_file(existing, "keep me");
    setenv("VESK_KEY_FILE", existing.c_str(), 1);
    // The target is named even though it exists; the refusal comes later, when a new key would be
    // written there.
    EXPECT_EQ(storage.get_new_target(kk::CHPOKeyfileKey), existing);
    EXPECT_EQ(coded_error_of([&] { create(kk::CHPOKeyfileKey, "pp"); }),
              "2: Error: Aborting because key in \"" + existing + "\" already exists.");
    EXPECT_EQ(read_file(existing), "keep me");
}

TEST_F(KeyStorageTest, RemovedKeys) {
    auto repokey = create(kk::AESOCBRepoKey, "pp");
    FlexiKey storage(repo_);
    // After removal the repository answers like one that never had a key, with code 44, and not
    // like one with a damaged key.
    storage.remove(*repokey, *repokey->target);
    EXPECT_EQ(coded_error_of([&] { detect(kk::AESOCBRepoKey, manifest_data(*repokey), "pp"); }),
              "44: No key entry found in the config of repository /srv/backup/repo.");
    auto keyfile = create(kk::AESOCBKeyfileKey, "pp");
    storage.remove(*keyfile, *keyfile->target);
    EXPECT_FALSE(fs::exists(*keyfile->target));
}

TEST_F(KeyStorageTest, CopyingKeyMaterialFromAnotherRepository) {
    auto source = create(kk::Blake2CHPORepoKey, "pp");
    KeyBase plaintext(kk::PlaintextKey);
    FlexiKey storage(repo_);
    // Set by hand for the direct `storage.create` calls below. It has to follow the `create`
    // helper used for `source`, which unsets this variable when it is done.
    setenv("VESK_NEW_PASSPHRASE", "new", 1);
    struct Case {
        const KeyBase* other;
        const KeyKind* kind;
        std::string expected;
    };
    // The source uses BLAKE2b ids, so the CHPORepoKey case fails on the ID hash, while the Blake2
    // kinds pass that rule and the first two of them are refused for their AES-CTR base.
    const Case cases[] = {
        {&plaintext, &kk::CHPORepoKey, "2: Error: Copying key material from an unencrypted repository is not possible."},
        {source.get(), &kk::Blake2AuthenticatedKey,
         "2: Error: Copying key material to an AES-CTR based mode is insecure and unsupported."},
        {source.get(), &kk::Blake2RepoKey,
         "2: Error: Copying key material to an AES-CTR based mode is insecure and unsupported."},
        {source.get(), &kk::CHPORepoKey,
         "2: Error: You must keep the same ID hash (HMAC-SHA256 or BLAKE2b) or deduplication will break."},
        {source.get(), &kk::Blake2AESOCBRepoKey, "no error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind->class_name);
        EXPECT_EQ(coded_error_of([&] { storage.create(*c.kind, c.other); }), c.expected);
    }
    // The id key and chunk seed are carried over, so equal data keeps equal ids and cuts and still
    // deduplicates across both repositories. The crypt key is drawn anew unless `copy_crypt_key`
    // is set on the source, as the last check does.
    auto copy = storage.create(kk::Blake2AESOCBRepoKey, source.get());
    EXPECT_EQ(copy->id_key(), source->id_key());
    EXPECT_EQ(copy->chunk_seed(), source->chunk_seed());
    EXPECT_NE(copy->crypt_key(), source->crypt_key());
    EXPECT_EQ(copy->crypt_key().size(), 64u);
    source->copy_crypt_key = true;
    EXPECT_EQ(storage.create(kk::Blake2AESOCBRepoKey, source.get())->crypt_key(), source->crypt_key());
}

TEST_F(KeyStorageTest, AuthenticatedWithoutKeyWorkaround) {
    auto key = create(kk::AuthenticatedKey, "pp");
    setenv("VESK_WORKAROUNDS", "authenticated_no_key", 1);
    // The switches are read at this point and not at each use, so setting the variable alone would
    // have no effect.
    reload_error_switches();
    // The blob is not decrypted under this workaround, so any passphrase is accepted and the
    // fields hold fixed values instead of the stored material.
    auto loaded = detect(kk::AuthenticatedKey, manifest_data(*key), "anything");
    EXPECT_EQ(loaded->id_key(), std::string(32, '\0'));
    EXPECT_EQ(loaded->repository_id(), std::string(32, '\0'));
    EXPECT_EQ(loaded->chunk_seed(), 0);
    EXPECT_FALSE(loaded->logically_encrypted);
    // The key blob must still be there.
    repo_.save_key("");
    EXPECT_EQ(coded_error_of([&] { detect(kk::AuthenticatedKey, manifest_data(*key), "pp"); }).substr(0, 3), "44:");
}

TEST_F(KeyStorageTest, NoSecretInAnyOutput) {
    // Every log line of a failed and a successful open, at debug level.
    std::string log_path = (dir_ / "log").string();
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SetupLoggingOptions o;
    o.stream_fd = fd;
    o.level = "debug";
    setup_logging(o);
    // Turned on deliberately: the setting concerned with showing passphrases must not put them
    // into the log of these calls either.
    setenv("VESK_DEBUG_PASSPHRASE", "YES", 1);
    auto key = create(kk::CHPOKeyfileKey, "Secret-Pass-1");
    std::string wrong = coded_error_of([&] { detect(kk::CHPOKeyfileKey, manifest_data(*key), "Secret-Pass-2"); });
    detect(kk::CHPOKeyfileKey, manifest_data(*key), "Secret-Pass-1");
    // Pending lines have to be written while the descriptor is still open. Logging is then set up
    // anew, so that later messages do not go to a closed descriptor.
    flush_logging();
    ::close(fd);
    setup_logging();
    std::string log = read_file(log_path);
    // Proves that the log was captured at all; with an empty file the searches for secrets below
    // would pass without meaning anything.
    EXPECT_NE(log.find("created"), std::string::npos) << log;
    // The hex form is searched too, since a passphrase printed as hex would escape a search for
    // the plain text.
    for (const std::string& secret : {std::string("Secret-Pass-1"), std::string("Secret-Pass-2"), hex("Secret-Pass-1")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
        EXPECT_EQ(wrong.find(secret), std::string::npos) << wrong;
        EXPECT_EQ(read_file(*key->target).find(secret), std::string::npos);
    }
}

}  // namespace
}  // namespace vesk

// repo-create seen from outside: every encryption mode, the warnings, the
// source repository whose key material is reused, and failures that must
// leave nothing behind so that the same command can be run again.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/legacy_source.h"
#include "support/scratch.h"
#include "vesk/crypto/key.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/item.h"
#include "vesk/repoobj.h"
#include "vesk/helpers/location.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::testsupport::contains;

namespace {

// The names go to --encryption as they are and are compared with what the reopened key reports.
// The first test also derives from them where the key must be: the prefix "keyfile" means the keys
// directory, and any other name except "none" means the repository.
const char* const MODES[] = {"none",
                             "authenticated",
                             "authenticated-blake2",
                             "keyfile-aes-ocb",
                             "repokey-aes-ocb",
                             "keyfile-chacha20-poly1305",
                             "repokey-chacha20-poly1305",
                             "keyfile-blake2-aes-ocb",
                             "repokey-blake2-aes-ocb",
                             "keyfile-blake2-chacha20-poly1305",
                             "repokey-blake2-chacha20-poly1305"};

// Both texts are searched for word for word in the error output, including their line breaks, so a
// change in the program's wording has to be repeated here.
const std::string IMPORTANT = "IMPORTANT: you will need both KEY AND PASSPHRASE to access this repository!";
const std::string SPACE_ADVICE =
    "Reserve some repository storage space now for emergencies like 'disk full'\nby running:\n"
    "    vesk repo-space --reserve 1G\n";

// What a repository's key holds, read back in this process.
struct KeyFacts {
    std::string mode;
    // Copies of the raw key bytes, which stay usable after the repository and its manifest are
    // closed. Tests compare them between repositories.
    std::string id_key, crypt_key;
    int32_t chunk_seed = 0;
};

// Fixture that creates repositories by running the program and then opens them in this process to
// see which key they got. Both sides have to agree on the keys directory, the passphrase and the
// weakened key derivation, or a key file would not be found or not open.
class RepoCreateTest : public E2ETest {
protected:
    // Keys are opened in this process too, as cheaply as the runs make them
    // (a weakened blob opens only with the same setting).
    vesk::testsupport::ScopedEnv weak_kdf_{"VESK_TESTONLY_WEAKEN_KDF", "1"};
    void SetUp() override {
        keys_dir_ = env.dir() + "/keys";
        vesk::setup_logging();
    }
    // open_again() sets these two in the process environment. They are removed here so that no
    // later test picks up a keys directory or passphrase from this one.
    void TearDown() override {
        for (const char* v : {"VESK_KEYS_DIR", "VESK_PASSPHRASE"}) unsetenv(v);
    }
    // The environment of every run: a passphrase, cheap key derivation and a
    // keys directory this process can look into too.
    RunOptions opts() const {
        // The two passphrases differ on purpose: VESK_OTHER_PASSPHRASE is for the source
        // repository and VESK_PASSPHRASE for the new one, so mixing them up makes the key fail to
        // open.
        return RunOptions()
            .with_env("VESK_PASSPHRASE", "secret passphrase")
            .with_env("VESK_OTHER_PASSPHRASE", "source passphrase")
            .with_env("VESK_TESTONLY_WEAKEN_KDF", "1")
            .with_env("VESK_KEYS_DIR", keys_dir_);
    }
    std::string path(const std::string& name) const { return env.dir() + "/" + name; }

    // Opens the repository again and loads its key with the passphrase.
    KeyFacts open_again(const std::string& repo_path, const std::string& passphrase = "secret passphrase") {
        setenv("VESK_KEYS_DIR", keys_dir_.c_str(), 1);
        // The value is overwritten on each call, so a test can open repositories with different
        // passphrases one after the other.
        setenv("VESK_PASSPHRASE", passphrase.c_str(), 1);
        vesk::Repository repo{vesk::Location(repo_path)};
        vesk::RepositoryGuard guard(repo);
        auto manifest = vesk::Manifest::load(repo, {vesk::Manifest::Operation::READ});
        KeyFacts f;
        // The values are copied into strings of their own, since the key they come from belongs to
        // the manifest, which ends with this function.
        f.mode = std::string(manifest->key().ARG_NAME());
        f.id_key = std::string(manifest->key().id_key());
        f.crypt_key = std::string(manifest->key().crypt_key());
        f.chunk_seed = manifest->key().chunk_seed();
        guard.close();
        return f;
    }
    size_t key_files() const {
        // The keys directory need not exist before the first key file is written, and
        // directory_iterator would throw on a missing one.
        if (!fs::exists(keys_dir_)) return 0;
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(keys_dir_)) n += e.is_regular_file();
        return n;
    }

    std::string keys_dir_;
};

}  // namespace

TEST_F(RepoCreateTest, EveryModeCreatesARepositoryThatOpensAgain) {
    // All repositories of this test share one keys directory, so the expected number of files is a
    // running total that grows by one for each keyfile mode and stays the same for the others.
    size_t keyfiles = 0;
    for (const char* mode : MODES) {
        std::string repo = path(std::string("repo-") + mode);
        auto r = vesk({"--repo", repo, "repo-create", "--encryption", mode}, opts());
        ASSERT_EQ(r.exit_code, 0) << mode << "\n" << r;
        EXPECT_EQ(open_again(repo).mode, mode);
        bool keyfile = std::string_view(mode).rfind("keyfile", 0) == 0;
        keyfiles += keyfile;
        EXPECT_EQ(key_files(), keyfiles) << mode;
        // The authenticated modes count here too: they do not encrypt, but they have a key, and it
        // is stored in the repository.
        bool repokey = !keyfile && std::string_view(mode) != "none";
        std::string repokey_file = repo + "/keys/repokey";
        // file_size() throws for a missing file, so existence is tested first. Without a key in
        // the repository, a missing file and an empty one are both accepted.
        EXPECT_EQ(fs::exists(repokey_file) && fs::file_size(repokey_file) > 0, repokey) << mode;
    }
}

TEST_F(RepoCreateTest, WarningsDependOnTheMode) {
    auto plain = vesk({"--info", "--repo", path("plain"), "repo-create", "-e", "none"}, opts());
    ASSERT_EQ(plain.exit_code, 0) << plain;
    EXPECT_TRUE(contains(plain.err, "Initializing repository at \"" + path("plain") + "\"\n")) << plain;
    EXPECT_TRUE(contains(plain.err, "\n" + SPACE_ADVICE)) << plain;
    EXPECT_FALSE(contains(plain.err, IMPORTANT)) << plain;

    // This run goes without --info. The key warning and the advice must show all the same, and
    // only the progress line may be absent.
    auto keyed = vesk({"--repo", path("keyed"), "repo-create", "-e", "repokey-blake2-chacha20-poly1305"}, opts());
    ASSERT_EQ(keyed.exit_code, 0) << keyed;
    EXPECT_TRUE(contains(keyed.err, "\n" + IMPORTANT + "\n\nKey storage location depends on the mode:\n")) << keyed;
    EXPECT_TRUE(contains(keyed.err, "   vesk key export -r REPOSITORY --qr-html encrypted-key-backup.html\n"
                                    "2. Write down the Vesk key passphrase and store it in a safe place.\n"))
        << keyed;
    // The warning about the key has to come before the advice on reserving space.
    EXPECT_LT(keyed.err.find(IMPORTANT), keyed.err.find(SPACE_ADVICE)) << keyed;
    // Without --info the progress line does not show.
    EXPECT_FALSE(contains(keyed.err, "Initializing repository at")) << keyed;
}

TEST_F(RepoCreateTest, EndOfInputAtThePassphrasePromptLeavesNothing) {
    // A passphrase prompt prefers the controlling terminal to standard input. If opening it
    // succeeds there is one, and the run would wait there for somebody to type.
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty >= 0) {
        ::close(tty);
        GTEST_SKIP() << "a terminal is attached: the prompt would read from it";
    }
    for (const char* mode : {"repokey-aes-ocb", "keyfile-chacha20-poly1305"}) {
        // The options are built without opts(), because its VESK_PASSPHRASE would answer the
        // prompt before it is shown.
        auto r = vesk({"--repo", repo(), "repo-create", "-e", mode},
                      RunOptions().with_env("VESK_KEYS_DIR", keys_dir_).with_input(""));
        EXPECT_EQ(r.exit_code, 3) << mode << "\n" << r;
        EXPECT_TRUE(contains(r.err, "Cancelled by user.")) << r;
        // The passphrase is asked for during creation, so cancelling must leave neither a
        // half-made repository nor a key file.
        EXPECT_FALSE(fs::exists(repo())) << mode;
        EXPECT_EQ(key_files(), 0u) << mode;
    }
    // And the same command works afterwards.
    auto r = vesk({"--repo", repo(), "repo-create", "-e", "repokey-aes-ocb"}, opts());
    EXPECT_EQ(r.exit_code, 0) << r;
}

TEST_F(RepoCreateTest, RelatedRepositorySharesIdKeyAndChunkerSecret) {
    std::string source = path("source"), copy = path("copy"), same = path("same");
    // A source that does not exist: nothing is left behind, so a retry works.
    auto missing = vesk({"--repo", copy, "repo-create", "--other-repo", source, "-e", "repokey-aes-ocb"}, opts());
    EXPECT_EQ(missing.exit_code, 13) << missing;
    EXPECT_TRUE(contains(missing.err, "does not exist")) << missing;
    EXPECT_FALSE(fs::exists(copy));

    // The source gets a passphrase of its own. The later runs receive the same text as
    // VESK_OTHER_PASSPHRASE from opts().
    auto src = vesk({"--repo", source, "repo-create", "-e", "keyfile-aes-ocb"},
                    opts().with_env("VESK_PASSPHRASE", "source passphrase"));
    ASSERT_EQ(src.exit_code, 0) << src;
    auto r = vesk({"--repo", copy, "repo-create", "--other-repo", source, "-e", "repokey-aes-ocb"}, opts());
    ASSERT_EQ(r.exit_code, 0) << r;
    // Here the source comes from VESK_OTHER_REPO instead of the option, and --copy-crypt-key asks
    // for the encryption key as well. The new mode uses another cipher than the source.
    auto r2 = vesk({"--repo", same, "repo-create", "--copy-crypt-key", "-e", "repokey-chacha20-poly1305"},
                   opts().with_env("VESK_OTHER_REPO", source));
    ASSERT_EQ(r2.exit_code, 0) << r2;

    KeyFacts s = open_again(source, "source passphrase"), c = open_again(copy), k = open_again(same);
    EXPECT_EQ(c.mode, "repokey-aes-ocb");
    // With the same id key and chunker seed, equal content is cut and named alike in both
    // repositories. The encryption key is a new one unless copying it was requested, which the
    // last comparison covers.
    EXPECT_EQ(c.id_key, s.id_key);
    EXPECT_EQ(c.chunk_seed, s.chunk_seed);
    EXPECT_NE(c.crypt_key, s.crypt_key);
    EXPECT_EQ(k.id_key, s.id_key);
    EXPECT_EQ(k.chunk_seed, s.chunk_seed);
    EXPECT_EQ(k.crypt_key, s.crypt_key);
}

TEST_F(RepoCreateTest, RefusalsLeaveNothingBehind) {
    ASSERT_EQ(vesk({"--repo", path("source"), "repo-create", "-e", "none"}, opts()).exit_code, 0);
    // Each row is a complete command that must fail for a reason of its own, with its exit code
    // and message, and must not create the target directory.
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    } cases[] = {
        // A repository of the current format is no source of the older one.
        {{"--repo", repo(), "repo-create", "--other-repo", path("source"), "--from-vesk1", "-e", "repokey-aes-ocb"},
         15, path("source") + " is not a valid repository. Check repo config."},
        // A plaintext source has no key material to share.
        {{"--repo", repo(), "repo-create", "--other-repo", path("source"), "-e", "repokey-aes-ocb"}, 2,
         "Error: Copying key material from an unencrypted repository is not possible."},
        // A remote end that is not there: nothing is made locally either.
        {{"--rsh", "false", "--repo", "ssh://user@host/repo", "repo-create", "-e", "none"}, 81,
         "Connection closed by remote host. Is vesk working on the server?"},
    };
    // The rows can share one target path because none of them may create it; a leftover from one
    // row would also show up in the next.
    for (const auto& c : cases) {
        auto r = vesk(c.args, opts());
        EXPECT_EQ(r.exit_code, c.exit_code) << r;
        EXPECT_TRUE(contains(r.err, c.message)) << r;
        EXPECT_FALSE(fs::exists(repo())) << r;
    }
}

TEST_F(RepoCreateTest, AnExistingRepositoryIsLeftAlone) {
    ASSERT_EQ(vesk({"--repo", repo(), "repo-create", "-e", "repokey-aes-ocb"}, opts()).exit_code, 0);
    // Asks for another mode than the existing one. If the repository were overwritten, the mode
    // read back below would be "none".
    auto again = vesk({"--repo", repo(), "repo-create", "-e", "none"}, opts());
    EXPECT_EQ(again.exit_code, 10) << again;
    EXPECT_TRUE(contains(again.err, "A repository already exists at")) << again;
    EXPECT_EQ(open_again(repo()).mode, "repokey-aes-ocb");
}

TEST_F(RepoCreateTest, MissingRepositoryAndSecretsInLocations) {
    // Runs without any options, so neither --repo nor VESK_REPO names a repository.
    auto r = vesk({"repo-info"});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(r.err, "Error: missing repository, please use --repo or VESK_REPO env var!\n");

    // The location carries a secret and a placeholder that does not exist, so it is rejected while
    // being processed. The error must not repeat the secret, whether the location came as an
    // option or from the environment.
    const std::string bad = "s3:AKID:TOPSECRET@https://host/{nosuchplaceholder}/repo";
    auto arg = vesk({"--repo", repo(), "repo-create", "--other-repo", bad, "-e", "none"}, opts());
    EXPECT_NE(arg.exit_code, 0) << arg;
    EXPECT_FALSE(contains(arg.err, "TOPSECRET")) << arg;
    auto var = vesk({"--repo", repo(), "repo-create", "-e", "none"}, opts().with_env("VESK_OTHER_REPO", bad));
    EXPECT_NE(var.exit_code, 0) << var;
    EXPECT_FALSE(contains(var.err, "TOPSECRET")) << var;
    EXPECT_FALSE(fs::exists(repo()));
}

using vesk::testsupport::make_legacy_source;

TEST_F(RepoCreateTest, AnOlderFormatSourceIsOpenedAndLeftUnlocked) {
    // Both older repository versions have to be accepted as a source.
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        const std::string source = path("legacy-" + std::to_string(version));
        make_legacy_source(source, version);
        const std::string target = path("from-legacy-" + std::to_string(version));
        // The source is unencrypted and not known yet. The environment variable gives the consent
        // to that in advance, as no one is there to answer a question.
        auto r = vesk({"--repo", target, "repo-create", "-e", "none", "--other-repo", source, "--from-vesk1"},
                      opts().with_env("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"));
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_TRUE(fs::exists(target + "/config"));
        // Opening the source may lock it for a while, but after the run neither lock entry may be
        // left in it.
        EXPECT_FALSE(fs::exists(source + "/lock.exclusive"));
        EXPECT_FALSE(fs::exists(source + "/lock.roster"));
    }
    // Without --from-vesk1 the source is refused by its version.
    auto r = vesk({"--repo", path("other"), "repo-create", "-e", "none", "--other-repo", path("legacy-2")},
                  opts().with_env("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"));
    EXPECT_NE(r.exit_code, 0) << r;
    // A refused source must be left without a lock just like an accepted one.
    EXPECT_FALSE(fs::exists(path("legacy-2") + "/lock.exclusive"));
}

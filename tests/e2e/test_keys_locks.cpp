// The key commands and the lock commands seen from outside: a key exported
// without the passphrase brings a repository back after its key was lost,
// bad imports leave the key alone, the key moves between key file and
// repository and back, and with-lock holds the lock exactly as long as its
// command runs.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;
using vesk::testsupport::read_file;
using vesk::testsupport::write_file;

namespace {

// Long and unusual enough that a search for it in the program's output finds nothing unless the
// passphrase itself was printed; two tests rely on that.
constexpr const char* KEY_PASSPHRASE = "key test passphrase";

// Runs get the passphrase and the weakened key derivation from opts() unless a test hands in its
// own RunOptions. The key file folder lies under the test's own home directory, so the keys of the
// person running the tests stay out of it.
class KeysE2E : public E2ETest {
protected:
    // Returned by value, so a test can chain more variables onto it. A later with_env for a name
    // set here has to replace the earlier value, which ChangePassphrase needs when it opens the
    // repository with the new passphrase.
    RunOptions opts() const {
        RunOptions o;
        o.with_env("VESK_PASSPHRASE", KEY_PASSPHRASE).with_env("VESK_TESTONLY_WEAKEN_KDF", "1");
        return o;
    }
    // Puts --repo in front of the list, so a test may start its arguments with another global
    // option such as --umask or --lock-wait as well as with the command itself.
    RunResult run(std::vector<std::string> args, RunOptions o) {
        args.insert(args.begin(), {"--repo", repo()});
        return vesk(args, o);
    }
    // Short form for runs that may know the passphrase. A test that must show that none is needed
    // calls the form above with an empty RunOptions.
    RunResult run(std::vector<std::string> args) { return run(std::move(args), opts()); }
    // A failed assertion in here leaves this helper, not the test that called it, so the calling
    // test still goes on to its next step.
    void create(const std::string& mode) {
        auto r = run({"repo-create", "-e", mode});
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    std::string keys_dir() const { return env.home() + "/.config/vesk/keys"; }
    // An absent folder counts as no key files. The order of directory entries is unspecified, so
    // callers check for a size of 1 before they take the first element.
    std::vector<std::string> key_files() const {
        std::vector<std::string> out;
        // directory_iterator throws when the folder does not exist, and several tests remove the
        // whole folder.
        if (fs::exists(keys_dir()))
            for (const auto& e : fs::directory_iterator(keys_dir())) out.push_back(e.path().string());
        return out;
    }
    // This file exists even while the key is elsewhere: an empty one means that the repository
    // holds no key, and the tests write an empty one to lose the key.
    std::string repokey_path() const { return repo() + "/keys/repokey"; }
    // repo-info has to unlock the key, so success means that the key is present and matches
    // KEY_PASSPHRASE.
    bool opens() { return run({"repo-info"}).exit_code == 0; }
};

TEST_F(KeysE2E, ExportWithoutPassphraseRestoresALostKey) {
    // One round for each place a key can be stored, since export and import treat the two
    // differently.
    for (const std::string mode : {"repokey-aes-ocb", "keyfile-chacha20-poly1305"}) {
        SCOPED_TRACE(mode);
        // Both rounds use the same path, so the repository and the key files of the round before
        // go first; the checks for exactly one key file count on that.
        fs::remove_all(repo());
        fs::remove_all(keys_dir());
        create(mode);
        const bool keyfile = mode.starts_with("keyfile");
        std::string stored;
        if (keyfile) {
            ASSERT_EQ(key_files().size(), 1u);
            std::string text = read_file(key_files()[0]);
            // A key file starts with a header line that carries the repository id. It is cut off
            // here and from the export below, so that the bare key text is compared.
            stored = text.substr(text.find('\n') + 1);
        } else {
            // The repository keeps the key text without header and without final newline, so the
            // newline that the export adds is appended before comparing.
            stored = read_file(repokey_path()) + "\n";
        }
        // no passphrase anywhere, standard input the null device
        RunOptions none;
        // Success without a passphrase shows that export passes on the stored, still encrypted key
        // and does not unlock it.
        auto exported = run({"key", "export"}, none);
        ASSERT_EQ(exported.exit_code, 0) << exported;
        // The header line is left out of this comparison because a key stored in the repository
        // has none to compare with; its start is checked on its own.
        EXPECT_EQ(exported.out.substr(exported.out.find('\n') + 1), stored);
        EXPECT_TRUE(exported.out.starts_with("VESK_KEY "));

        const std::string backup = env.dir() + "/backup.key";
        auto r = run({"key", "export", backup}, none);
        ASSERT_EQ(r.exit_code, 0) << r;
        EXPECT_EQ(read_file(backup), exported.out);
        // The mask with perms::all keeps the nine permission bits, so equality means exactly 0600:
        // nothing for group or others.
        EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        // the key goes, and with it the repository
        if (keyfile)
            fs::remove(key_files()[0]);
        else
            write_file(repokey_path(), "");
        // Makes sure the key is really lost; otherwise the successful opening after the import
        // would prove nothing about the backup.
        EXPECT_FALSE(opens());
        // Under this umask an ordinary new file of mode 0666 would end up as 0644, so the 0600
        // checked below has to come from the import itself. It also runs without a passphrase,
        // like the export.
        r = run({"--umask", "0022", "key", "import", backup}, none);
        ASSERT_EQ(r.exit_code, 0) << r;
        // Here the passphrase is back in the environment: the restored key is still protected by
        // the one it was created with.
        EXPECT_TRUE(opens());
        if (keyfile) {
            ASSERT_EQ(key_files().size(), 1u);
            EXPECT_EQ(fs::status(key_files()[0]).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
    }
}

TEST_F(KeysE2E, ARunHoldingTheKeyCannotLeaveACoreFile) {
    create("repokey-aes-ocb");
    // The input command runs while the key is loaded; it reports the core
    // size limit its parent, the program, had when it started it.
    auto r = run({"create", "--content-from-command", "limits", "--", "sh", "-c",
                  "grep 'Max core file size' /proc/$PPID/limits"});
    ASSERT_EQ(r.exit_code, 0) << r;
    // The output of the command was stored as the content of an item named limits, so extracting
    // that item brings the line back.
    auto x = run({"extract", "--stdout", "limits"});
    ASSERT_EQ(x.exit_code, 0) << x;
    // The line is the label followed by the soft limit, the hard limit and the unit. Skipping the
    // 18 characters of the label makes the soft limit the first word the stream yields.
    std::istringstream line(x.out.substr(std::string("Max core file size").size()));
    std::string soft;
    line >> soft;
    // Compared as text because the field can also hold the word "unlimited".
    EXPECT_EQ(soft, "0") << x.out;
}

TEST_F(KeysE2E, ExportForms) {
    create("repokey-chacha20-poly1305");
    // Both forms are asked for at once, and the expected start of the output shows that --paper
    // wins over --qr-html.
    auto paper = run({"key", "export", "--paper", "--qr-html"});
    ASSERT_EQ(paper.exit_code, 0) << paper;
    EXPECT_TRUE(paper.out.starts_with("To restore key use vesk key import --paper /path/to/repo\n\nVESK PAPER KEY v1\nid: "));
    auto html = run({"key", "export", "--qr-html"});
    ASSERT_EQ(html.exit_code, 0) << html;
    auto text = run({"key", "export"});
    // The page carries the plain export unchanged, final newline included, right up to the closing
    // tag.
    EXPECT_TRUE(contains(html.out, text.out + "</textarea>"));
    fs::create_directories(env.dir() + "/adir");
    auto r = run({"key", "export", env.dir() + "/adir"});
    // An existing directory as the target is a usage error and gets the same code 4 as the usage
    // errors of import.
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_TRUE(contains(r.err, "Command error: '" + env.dir() + "/adir' must be a file, not a directory")) << r;
}

TEST_F(KeysE2E, ImportErrorsLeaveTheKeyAlone) {
    create("repokey-aes-ocb");
    const std::string key_before = read_file(repokey_path());
    const std::string exported = run({"key", "export"}).out;
    // The header line with its newline. Put before another body it gives a backup with the right
    // repository id but a bad key, and its length tells where the body of the real export starts.
    const std::string first = exported.substr(0, exported.find('\n') + 1);
    // The name in.txt is relative and is found because the program runs in env.dir(). The first
    // three cases fail one stage later each: no header at all (43), a header with another id
    // before a good body (45), the right id before a body that is no key (40). The last three are
    // usage errors with code 4.
    struct Case {
        std::vector<std::string> args;
        std::string file_content;  // written to "in.txt" when not empty
        int exit_code;
        std::string message;
    } cases[] = {
        {{"key", "import", "in.txt"}, "just some text\n", 43, "This file is not a Vesk key backup, aborting."},
        {{"key", "import", "in.txt"}, "VESK_KEY " + std::string(64, 'a') + "\n" + exported.substr(first.size()), 45,
         "This key backup seems to be for a different backup repository, aborting."},
        {{"key", "import", "in.txt"}, first + "bm90IGEga2V5IGJsb2IgYXQgYWxsLCBqdXN0IHRleHQ=\n", 40, "Invalid key data"},
        {{"key", "import", "missing.txt"}, "", 4, "Command error: input file does not exist: missing.txt"},
        {{"key", "import", "--paper", "in.txt"}, "x", 4,
         "Command error: with --paper, import from file is not supported"},
        {{"key", "import"}, "", 4, "Command error: expected input file to import the key from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Removes what the case before wrote, so that a case without content really runs without
        // the file; removing an absent file is no error.
        fs::remove(env.dir() + "/in.txt");
        // The --paper case gets a file with content, so its error is about the combination of the
        // options and not about a missing file.
        if (!c.file_content.empty()) write_file(env.dir() + "/in.txt", c.file_content);
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r;
        EXPECT_TRUE(contains(r.err, c.message)) << r;
        // Checked after every case, so a failure names the import that touched the key.
        EXPECT_EQ(read_file(repokey_path()), key_before);
    }
    // the same through standard input
    auto r = run({"key", "import", "-"}, opts().with_input(first + "AAAA\n"));
    // The right header before a broken body gives the same code 40 as the matching case from a
    // file.
    EXPECT_EQ(r.exit_code, 40) << r;
    EXPECT_EQ(read_file(repokey_path()), key_before);
    EXPECT_FALSE(contains(r.err, KEY_PASSPHRASE));
}

TEST_F(KeysE2E, ImportRefusesAnotherRepositorysKeyFileAtVeskKeyFile) {
    create("keyfile-aes-ocb");
    const std::string backup = run({"key", "export"}).out;
    const std::string other = env.dir() + "/other.key";
    // A good key body under the id of another repository, 64 times 'b', so the id alone makes it
    // foreign.
    const std::string foreign = "VESK_KEY " + std::string(64, 'b') + "\n" + backup.substr(backup.find('\n') + 1);
    write_file(other, foreign);
    write_file(env.dir() + "/in.txt", backup);
    // The backup being imported is valid for this repository. What has to stop the import is the
    // file VESK_KEY_FILE points to, the place it would write to, because that already holds the
    // key of another repository.
    auto r = run({"key", "import", "in.txt"}, opts().with_env("VESK_KEY_FILE", other));
    EXPECT_EQ(r.exit_code, 41) << r;
    // Overwriting would destroy a key that may have no other copy, so the foreign file must keep
    // its exact text.
    EXPECT_EQ(read_file(other), foreign);
}

TEST_F(KeysE2E, PaperImportByPipe) {
    create("repokey-aes-ocb");
    const std::string paper = run({"key", "export", "--paper"}).out;
    std::vector<std::string> lines;
    // Starts at the id line and so skips the instructions and the title. The walk counts on a
    // newline behind each line, the last one included.
    for (size_t p = paper.find("id: "); p < paper.size();) {
        size_t nl = paper.find('\n', p);
        std::string line = paper.substr(p, nl - p);
        // Drops the label, which the import prints as its own prompt: for "id: abc" the colon is
        // at 2, so the rest starts at 4 and "abc" remains.
        lines.push_back(line.substr(line.find(':') + 2));
        p = nl + 1;
    }
    std::string good;
    // What a person would type: the id line, then the key lines, each followed by Enter.
    for (const auto& l : lines) good += l + "\n";
    const std::string key_before = read_file(repokey_path());

    // blank line, then yes: nothing stored, no error
    write_file(repokey_path(), "");
    // The blank line asks to stop and the y confirms it. The correct lines behind them must stay
    // unread, or the emptied key file would be filled again.
    auto r = run({"key", "import", "--paper"}, opts().with_input("\ny\n" + good));
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.out, "Note: No line editing available due to missing readline support"));
    EXPECT_TRUE(contains(r.out, "\n - aborted"));
    EXPECT_EQ(read_file(repokey_path()), "");

    // a wrong line checksum asks the same line again
    const std::string sum = lines[1].substr(lines[1].size() - 2);
    // Replaces the last two characters of the first key line, its checksum, by a value sure to
    // differ: "3f" becomes "00", and "00" becomes "01".
    std::string typo = lines[0] + "\n" + lines[1].substr(0, lines[1].size() - 2) + (sum == "00" ? "01" : "00") + "\n";
    // Begins at 1 again, not at 2, because the import asks for the rejected line once more before
    // it goes on.
    for (size_t i = 1; i < lines.size(); ++i) typo += lines[i] + "\n";
    r = run({"key", "import", "--paper"}, opts().with_input(typo));
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.out, "line checksum did not match, try line 1 again")) << r;
    // The file was still empty after the aborted import, so its content now comes from this run.
    EXPECT_FALSE(read_file(repokey_path()).empty());
    EXPECT_TRUE(opens());

    // upper-case id line: another repository as far as the id goes
    std::string upper = lines[0];
    // Changes the part before the first dash and leaves what follows as printed. Letters are
    // replaced in place, so the dash keeps its position while the loop looks it up again.
    for (size_t i = 0; i < upper.find('-'); ++i)
        if (upper[i] >= 'a' && upper[i] <= 'f') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
    // One line of input is enough, since the id is compared before any key line is asked for.
    r = run({"key", "import", "--paper"}, opts().with_input(upper + "\n"));
    // An id part made of digits alone has no letter to change; the line would then be the right
    // one, and no mismatch could be expected.
    if (upper != lines[0]) {
        EXPECT_EQ(r.exit_code, 45) << r;
    }
    (void)key_before;
}

TEST_F(KeysE2E, TheProcessEnvironmentNoLongerShowsThePassphrases) {
    create("repokey-aes-ocb");
    // The input command runs while the key is loaded: it stores what
    // /proc/<pid>/environ of the program shows, then its own environment.
    RunOptions o = opts();
    // The other two passphrase variables are set as well, so that hiding VESK_PASSPHRASE alone
    // would not pass.
    o.with_env("VESK_OTHER_PASSPHRASE", "other secret value").with_env("VESK_NEW_PASSPHRASE", "new secret value");
    auto r = run({"create", "--content-from-command", "environ", "--", "sh", "-c",
                  "tr '\\000' '\\n' < /proc/$PPID/environ; echo ---; env"},
                 o);
    ASSERT_EQ(r.exit_code, 0) << r;
    auto x = run({"extract", "--stdout", "environ"});
    ASSERT_EQ(x.exit_code, 0) << x;
    // The part before the separator is the environment of the program as the system shows it; the
    // part after it is what the input command inherited.
    const std::string shown = x.out.substr(0, x.out.find("---"));
    // A variable that is no secret must still be there. Without this check an unreadable or empty
    // environ would pass the searches below.
    ASSERT_TRUE(contains(shown, "VESK_TESTONLY_WEAKEN_KDF=1")) << x.out;
    // The values are searched for in both parts at once.
    for (const char* secret : {KEY_PASSPHRASE, "other secret value", "new secret value"})
        EXPECT_FALSE(contains(x.out, secret)) << secret << "\n" << x.out;
    // The command must not inherit even the names. In the part about the program a name without
    // its value would be accepted.
    EXPECT_FALSE(contains(x.out.substr(shown.size()), "PASSPHRASE=")) << x.out;
}

TEST_F(KeysE2E, ChangeLocationRoundTrips) {
    create("repokey-aes-ocb");
    // The first round moves the key, the second copies it with --keep.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        std::vector<std::string> to_keyfile{"--info", "key", "change-location", "keyfile"};
        if (keep) to_keyfile.push_back("--keep");
        auto r = run(to_keyfile);
        ASSERT_EQ(r.exit_code, 0) << r;
        ASSERT_EQ(key_files().size(), 1u);
        EXPECT_TRUE(contains(r.err, (keep ? "Key copied to " : "Key moved to ") + key_files()[0])) << r;
        // Moving the key out empties the file in the repository, while a copy leaves it filled.
        EXPECT_EQ(read_file(repokey_path()).empty(), !keep);
        EXPECT_TRUE(contains(run({"repo-info"}).out, "key file AES-OCB"));

        // Asking for the place the key is already in is no error: a note on standard output and
        // code 0.
        r = run({"key", "change-location", "keyfile"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(contains(r.out, "Change not needed or not supported."));

        std::vector<std::string> to_repokey{"--info", "key", "change-location", "repokey"};
        if (keep) to_repokey.push_back("--keep");
        r = run(to_repokey);
        ASSERT_EQ(r.exit_code, 0) << r;
        EXPECT_TRUE(contains(r.err, keep ? "Key copied to " : "Key moved to ")) << r;
        EXPECT_EQ(key_files().size(), keep ? 1u : 0u);
        EXPECT_FALSE(read_file(repokey_path()).empty());
        // In the --keep round both places hold a key after either change, and yet repo-info names
        // the one changed to last. So the mere presence of a key does not decide which one is in
        // use.
        EXPECT_TRUE(contains(run({"repo-info"}).out, "repokey AES-OCB"));
        // Removes the copy that --keep leaves, so that a round starts without key files whatever
        // the order of the rounds.
        fs::remove_all(keys_dir());
    }
}

TEST_F(KeysE2E, ChangePassphrase) {
    create("repokey-aes-ocb");
    // The old passphrase unlocks the key as usual, and the new one comes from its own variable, so
    // nothing has to be typed.
    auto r = run({"--info", "key", "change-passphrase"}, opts().with_env("VESK_NEW_PASSPHRASE", "new one"));
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "Key updated")) << r;
    EXPECT_TRUE(contains(r.err, "Key location: ")) << r;
    EXPECT_FALSE(contains(r.err, "new one"));
    // The default options still carry the old passphrase, which must now be refused as wrong.
    EXPECT_EQ(run({"repo-info"}).exit_code, 52);
    EXPECT_EQ(run({"repo-info"}, opts().with_env("VESK_PASSPHRASE", "new one")).exit_code, 0);
}

// A key opened under the authenticated_no_key workaround has zeros for its
// material: objects it stored would never verify with the real key, and a
// saved blob would replace the real key. It reads, and that is all.
TEST_F(KeysE2E, TheNoKeyWorkaroundReadsButStoresNothing) {
    env.write_file("src/a.txt", "alpha\n");
    env.write_file("src/sub/b.txt", std::string(100000, 'b'));
    for (const std::string mode : {"authenticated", "authenticated-blake2"}) {
        SCOPED_TRACE(mode);
        fs::remove_all(repo());
        // The cache belongs to the repository just removed; the new one starts with none.
        fs::remove_all(env.home() + "/.cache");
        create(mode);
        // Archiving "." from inside the folder stores paths relative to it, so the extraction
        // further down gives the same tree in another folder.
        RunOptions in_src = opts().with_cwd(env.dir() + "/src");
        ASSERT_EQ(run({"create", "real", "."}, in_src).exit_code, 0);

        RunOptions workaround = in_src;
        // The passphrase is wrong on purpose: the listing can only succeed because the key is not
        // unlocked at all.
        workaround.with_env("VESK_WORKAROUNDS", "authenticated_no_key").with_env("VESK_PASSPHRASE", "not the key's");
        auto r = run({"list", "--short", "real"}, workaround);
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_TRUE(contains(r.out, "sub/b.txt")) << r;
        // New content, so that the create has data to store and not just known files to refer to.
        env.write_file("src/new.txt", "only under the workaround\n");
        r = run({"create", "crafted", "."}, workaround);
        EXPECT_EQ(r.exit_code, 2) << r;
        EXPECT_TRUE(contains(r.err, "workaround authenticated_no_key")) << r;
        EXPECT_FALSE(contains(r.err, "Traceback")) << r;
        const std::string blob = read_file(repokey_path());
        // with_env changes the object it is called on, so a copy is taken to keep workaround as it
        // was.
        r = run({"key", "change-passphrase"}, RunOptions(workaround).with_env("VESK_NEW_PASSPHRASE", "zeros"));
        EXPECT_EQ(r.exit_code, 2) << r;
        EXPECT_TRUE(contains(r.err, "cannot be saved")) << r;
        EXPECT_EQ(read_file(repokey_path()), blob);
        // The source must again hold just what the archive "real" contains, because the two trees
        // are compared below.
        fs::remove(env.dir() + "/src/new.txt");

        // With the real key everything reads as before, and writes again.
        r = run({"repo-list", "--format", "{archive}{NL}"});
        EXPECT_EQ(r.exit_code, 0) << r;
        // The refused create must not have left an archive named "crafted".
        EXPECT_EQ(r.out, "real\n");
        RunOptions in_dest = opts().with_cwd(env.dir() + "/restored-" + mode);
        fs::create_directories(env.dir() + "/restored-" + mode);
        EXPECT_EQ(run({"extract", "real"}, in_dest).exit_code, 0);
        // Compares the restored files with the source; the destination lies outside src and so
        // does not get into the later archive.
        EXPECT_EQ(vesk::testsupport::regular_files(env.dir() + "/restored-" + mode),
                  vesk::testsupport::regular_files(env.dir() + "/src"));
        EXPECT_EQ(run({"create", "after", "."}, in_src).exit_code, 0);
        // Comes last, so that it covers the archive written after the refused attempts too.
        r = run({"check"});
        EXPECT_EQ(r.exit_code, 0) << r;
    }
}

TEST_F(KeysE2E, UnencryptedRepositoryHasNoKeyToManage) {
    create("none");
    auto r = run({"key", "export"});
    // The same lack of a key gives different codes: export has a code of its own for it, while
    // change-passphrase reports a command error.
    EXPECT_EQ(r.exit_code, 46) << r;
    EXPECT_TRUE(contains(r.err, "Key management not available for unencrypted repositories."));
    r = run({"key", "change-passphrase"});
    EXPECT_EQ(r.exit_code, 4) << r;
    EXPECT_TRUE(contains(r.err, "This repository is not encrypted, cannot change the passphrase."));
}

TEST_F(KeysE2E, WithLockExitCodes) {
    create("none");
    struct Case {
        std::vector<std::string> command;
        int exit_code;
        std::string message;
    } cases[] = {
        {{"sh", "-c", "exit 0"}, 0, ""},
        {{"sh", "-c", "exit 3"}, 3, ""},
        {{"sh", "-c", "kill -TERM $$"}, 4, "Command error: Failed to execute command: invalid error code: -15"},
        {{"no-such-program-here"}, 4, "Command error: Failed to execute command: "},
        {{"sh", "-c", "test -z \"${VESK_PASSPHRASE+set}\""}, 0, ""},
    };
    // A normal exit code is passed on, as with 3. A command ended by a signal is reported as the
    // negative signal number, -15 for SIGTERM, with code 4, as is a program that cannot be
    // started. In the last case ${VESK_PASSPHRASE+set} gives "set" even for an empty variable, so
    // code 0 means that the command did not inherit the passphrase at all.
    for (const Case& c : cases) {
        std::vector<std::string> args{"with-lock"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        auto r = run(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.command.back() << r;
        if (!c.message.empty()) {
            EXPECT_TRUE(contains(r.err, c.message)) << r;
        }
    }
}

TEST_F(KeysE2E, WithLockHoldsTheLockWhileTheCommandRuns) {
    create("none");
    // The command runs until this file appears, so the test and not a timer decides when the lock
    // is released.
    const std::string gate = env.dir() + "/gate";
    auto p = env.start({"--repo", repo(), "with-lock", "sh", "-c",
                        "echo running; while [ ! -e '" + gate + "' ]; do sleep 0.05; done"},
                       opts().with_env("VESK_TESTONLY_LOCK_REFRESH_SECONDS", "0.2"));
    // The command starts once the lock is held, so its output is the sign that the second run will
    // meet the lock.
    ASSERT_TRUE(p->wait_for_output("running"));
    // The holder refreshes its lock every 0.2 seconds, so it does so several times during this
    // wait of one second and must not lose the lock while doing it.
    auto r = run({"--lock-wait", "1", "repo-list"});
    EXPECT_EQ(r.exit_code, 73) << r;
    write_file(gate, "");
    auto done = p->wait();
    EXPECT_EQ(done.exit_code, 0) << done;
    // Waiting for the holder to end comes first, because the lock is released after the command
    // has finished.
    EXPECT_EQ(run({"--lock-wait", "1", "repo-list"}).exit_code, 0);
}

TEST_F(KeysE2E, SigtermEndsAWaitForTheLock) {
    create("none");
    const std::string gate = env.dir() + "/gate";
    auto holder = env.start({"--repo", repo(), "with-lock", "sh", "-c",
                             "echo running; while [ ! -e '" + gate + "' ]; do sleep 0.05; done"});
    ASSERT_TRUE(holder->wait_for_output("running"));
    // --debug makes the attempt visible, so that the signal is sent during the wait and not before
    // it. The 60 seconds are far longer than the test should take, so an early end comes from the
    // signal.
    auto waiter = env.start({"--repo", repo(), "--debug", "--lock-wait", "60", "repo-list"});
    ASSERT_TRUE(waiter->wait_for_output("LOCK-ACQUIRE: trying"));
    waiter->send_signal(SIGTERM);
    auto r = waiter->wait();
    // 128 plus 15, the number of SIGTERM, as a shell reports it.
    EXPECT_EQ(r.exit_code, 143) << r;
    EXPECT_TRUE(contains(r.err, "Received SIGTERM")) << r;
    write_file(gate, "");
    EXPECT_EQ(holder->wait().exit_code, 0);
    // The waiter left no lock object behind.
    EXPECT_EQ(run({"--lock-wait", "1", "repo-list"}).exit_code, 0);
}

TEST_F(KeysE2E, BreakLockRemovesALockOfADeadProcessOfAnotherHost) {
    create("none");
    const std::string gate = env.dir() + "/gate";
    // The other host id makes the lock look like one taken elsewhere, where a process id says
    // nothing about whether its owner is alive.
    auto p = env.start({"--repo", repo(), "with-lock", "sh", "-c",
                        "echo running; while [ ! -e '" + gate + "' ]; do sleep 0.05; done"},
                       opts().with_env("VESK_HOST_ID", "elsewhere@12345"));
    ASSERT_TRUE(p->wait_for_output("running"));
    // SIGKILL cannot be handled, so the program has no chance to remove its lock.
    p->send_signal(SIGKILL);
    write_file(gate, "");  // the orphaned command ends too, and with it the output
    p->wait();
    // The owner is dead, but the lock names another host and so is not cleared as stale; the run
    // waits its second and gives up.
    EXPECT_EQ(run({"--lock-wait", "1", "repo-list"}).exit_code, 73);
    auto r = run({"break-lock"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(run({"--lock-wait", "1", "repo-list"}).exit_code, 0);
}

}  // namespace

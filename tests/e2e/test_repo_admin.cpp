// Repository administration seen from outside: repo-delete and what each
// answer to its question leaves behind, repo-space reserving and freeing
// space in the store, and repo-compress rewriting objects so that every
// archive still extracts to the same content, also after an interruption.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"
#include "vesk/compress.h"
#include "vesk/constants.h"
#include "vesk/hashindex.h"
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
using vesk::testsupport::regular_files;
using vesk::testsupport::random_bytes;

namespace {

// Both sides use this one value: opts() hands it to each run and SetUp() puts it into this
// process, so that stored_settings() can open a key that a run has created.
constexpr const char* ADMIN_PASSPHRASE = "admin test passphrase";
// This is 67108864 bytes, which the program prints as 67.11 MB. Two of these blocks are 134217728
// bytes, printed as 134.22 MB; the repo-space test relies on both figures.
constexpr uint64_t BLOCK = 64ull << 20;


// Text that compresses, but not trivially: words drawn at random.
std::string wordy_text(size_t n, uint32_t seed) {
    // The trailing blank or newline is part of each word, so words can be appended without a
    // separator.
    static const char* words[] = {"backup ", "chunk ",  "archive ", "repository ", "restore ", "index\n",
                                  "key ",    "store ",  "object ",  "compress ",   "verify ",  "12345 "};
    // The standard fixes the output sequence of mt19937, and the plain modulo below avoids
    // library-specific distributions. The same size and seed therefore give the same text with
    // every standard library, while another seed gives other content.
    std::mt19937 rng(seed);
    std::string s;
    // The loop stops only once n is reached, so the last word may overshoot. The longest word has
    // 11 characters, hence at most n + 10, and the string never has to grow again.
    s.reserve(n + 16);
    while (s.size() < n) s += words[rng() % std::size(words)];
    // Cuts the overshoot away, possibly in the middle of a word, so that the size is exactly n.
    s.resize(n);
    return s;
}

// Counts regular files at any depth, leaving out names that end in the suffix if one is given.
// Errors do not throw: a directory that cannot be opened counts as 0, and an error on the way ends
// the walk with the count reached so far.
size_t files_below(const fs::path& dir, std::string_view except_suffix = {}) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        n += it->is_regular_file() && (except_suffix.empty() || !it->path().string().ends_with(except_suffix));
    return n;
}

// Fixture that looks at a repository from two sides. run() starts the program as a process of its
// own, while stored_settings() and repository_checks_out() open the same directory in this
// process. Repositories, source tree, cache and security information all live below env.dir(), so
// a test can check each of them on disk.
class RepoAdminE2E : public E2ETest {
protected:
    // Keys are opened in this process too, as cheaply as the runs make them
    // (a weakened blob opens only with the same setting).
    vesk::testsupport::ScopedEnv weak_kdf_{"VESK_TESTONLY_WEAKEN_KDF", "1"};
    // stored_settings() opens keys through the library, which has no RunOptions to take the
    // passphrase from. The process environment must hold it before the first such call.
    void SetUp() override {
        vesk::setup_logging();
        setenv("VESK_PASSPHRASE", ADMIN_PASSPHRASE, 1);
    }
    // The environment belongs to the whole test process, so the passphrase would otherwise still
    // be set for tests that run later.
    void TearDown() override { unsetenv("VESK_PASSPHRASE"); }

    // Below this root and the security root, each repository has a subdirectory named by its id,
    // as the repo-delete test checks.
    std::string cache_root() const { return env.dir() + "/cache"; }
    std::string security_root() const { return env.dir() + "/security"; }

    // Every run: the repository, known cache and security places, the
    // passphrase and a cheap key derivation.
    RunOptions opts(const std::string& repo_path) const {
        // Tests chain further with_env, with_input or with_cwd calls onto the result. Setting a
        // name again has to replace the value given here: the wrong-passphrase test depends on
        // that. The working directory is what makes the relative path "src" in create commands
        // resolve.
        return RunOptions()
            .with_env("VESK_REPO", repo_path)
            .with_env("VESK_CACHE_DIR", cache_root())
            .with_env("VESK_SECURITY_DIR", security_root())
            .with_env("VESK_PASSPHRASE", ADMIN_PASSPHRASE)
            .with_env("VESK_TESTONLY_WEAKEN_KDF", "1")
            .with_cwd(env.dir());
    }
    RunOptions opts() const { return opts(repo()); }

    RunResult run(const std::vector<std::string>& args, RunOptions o) { return vesk(args, o); }
    RunResult run(const std::vector<std::string>& args) { return vesk(args, opts()); }

    // ASSERT_EQ needs a function returning void and leaves only this helper when it fails. The
    // calling test carries on, so its later checks may fail as well.
    void make_repo(const std::string& repo_path, const std::string& mode = "none") {
        auto r = run({"repo-create", "-e", mode}, opts(repo_path));
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    // The id is stored as 64 characters of text and is also the directory name below the cache and
    // security roots.
    std::string repo_id(const std::string& repo_path) const { return read_file(repo_path + "/config/id"); }

    // The compression settings of every stored object as a spec text
    // ("lz4", "zstd,3", "obfuscate,250,zstd,3"), counted; read in this process.
    std::map<std::string, size_t> stored_settings() {
        // Keyed by the spec text, so one comparison with an expected map shows both that a setting
        // occurs often enough and that no other setting occurs at all.
        std::map<std::string, size_t> out;
        vesk::Repository repository{vesk::Location(repo())};
        vesk::RepositoryGuard guard(repository);
        auto manifest = vesk::Manifest::load(repository, {vesk::Manifest::Operation::READ});
        for (const auto& entry : repository.list()) {
            // The compression settings are in an object's metadata, so the content is not asked
            // for, which keeps this affordable for repositories with many chunks.
            auto obj = repository.get(entry.id, {.read_data = false});
            vesk::ObjectMeta meta =
                manifest->repo_objs().parse_meta(vesk::id_bytes(entry.id), *obj, vesk::ROBJ_DONTCARE);
            std::string spec;
            if (meta.olevel) spec += "obfuscate," + std::to_string(*meta.olevel) + ",";
            if (meta.psize && !meta.olevel) spec += "(psize without olevel)";
            spec += *meta.ctype == vesk::compressor_id::LZ4    ? "lz4"
                    : *meta.ctype == vesk::compressor_id::ZSTD ? "zstd"
                    : *meta.ctype == vesk::compressor_id::CNONE ? "none"
                                                                : std::to_string(*meta.ctype);
            // A compressor without a level is named alone, so lz4 gives "lz4" whereas zstd at
            // level 3 gives "zstd,3".
            if (*meta.clevel != vesk::NO_LEVEL) spec += "," + std::to_string(*meta.clevel);
            ++out[spec];
        }
        guard.close();
        return out;
    }
    // The repository's own key-less check of every object.
    bool repository_checks_out() {
        vesk::Repository repository{vesk::Location(repo())};
        vesk::RepositoryGuard guard(repository);
        bool ok = repository.check();
        guard.close();
        return ok;
    }
    // Objects only: a write cut off by SIGKILL leaves its temporary file
    // (".tmp"), which the store never lists.
    size_t stored_objects() const { return files_below(repo() + "/data", ".tmp"); }

    // Two archives of a tree with compressible text, incompressible data,
    // an empty file and many small files; returns their trees.
    std::map<std::string, std::map<std::string, std::string>> make_archives(std::vector<std::string> create_args = {}) {
        // The tree is stored twice with changes in between, so the archives share the objects of
        // unchanged files and each has some of its own. A rewrite that damages a shared object
        // therefore shows in both extractions.
        const fs::path src = fs::path(env.dir()) / "src";
        write_file(src / "text", wordy_text(3 << 20, 1));
        write_file(src / "random", random_bytes(2 << 20, 2));
        write_file(src / "empty", "");
        // The sizes run from 500 to 1943 bytes and the seeds from 10 to 49. These seeds do not
        // meet the ones used for the larger files, so every small file has content of its own.
        for (int i = 0; i < 40; ++i) write_file(src / "small" / std::to_string(i), wordy_text(500 + 37 * i, 10 + i));
        std::map<std::string, std::map<std::string, std::string>> trees;
        // A failed ASSERT_EQ in here leaves only the lambda, before the tree is recorded. The
        // returned map thus holds just those archives whose create run succeeded.
        auto create = [&](const std::string& name) {
            std::vector<std::string> args{"create"};
            // Extra options such as chunker parameters go between the subcommand and the archive
            // name.
            args.insert(args.end(), create_args.begin(), create_args.end());
            args.push_back(name);
            args.push_back("src");
            // Files just written are younger than the moment within which a
            // change counts as concurrent with reading.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            auto r = run(args);
            ASSERT_EQ(r.exit_code, 0) << r;
            // Reads the tree back from disk right after the run. Nothing writes to src in between,
            // so this is the content the archive must give back.
            trees[name] = regular_files(src);
        };
        create("first");
        // Replaces one file with text from another seed and adds a new one, while "random",
        // "empty" and the small files stay the same. An extraction that mixed up the two archives
        // would differ from the recorded tree.
        write_file(src / "text", wordy_text(3 << 20, 3));
        write_file(src / "added", random_bytes(300000, 4));
        create("second");
        return trees;
    }
    // Extracts each archive into a directory of its own and compares it with
    // the tree it was made from.
    void expect_archives_extract(const std::map<std::string, std::map<std::string, std::string>>& trees,
                                 const std::string& label) {
        for (const auto& [name, want] : trees) {
            const fs::path out = fs::path(env.dir()) / ("out-" + label + "-" + name);
            fs::create_directories(out);
            // extract writes below its working directory, so each archive gets an empty directory
            // and comes out there as "src".
            auto r = run({"extract", name}, opts().with_cwd(out.string()));
            ASSERT_EQ(r.exit_code, 0) << label << " " << name << ": " << r;
            // Compares with == inside EXPECT_TRUE because EXPECT_EQ would print both maps on a
            // failure, which means megabytes of file content.
            EXPECT_TRUE(regular_files(out / "src") == want) << label << ": archive " << name << " differs";
            // Frees the space before the next archive is extracted and lets the same label be used
            // again later.
            fs::remove_all(out);
        }
    }
};

// ---------------------------------------------------------------- repo-delete

TEST_F(RepoAdminE2E, DeleteAnswersDecideWhatRemains) {
    const std::string QUESTION_END = "Type 'YES' if you understand this and want to continue: ";
    const std::string ENV = "VESK_DELETE_I_KNOW_WHAT_I_AM_DOING";
    // One row of the table: how the question is answered and what must be left. In the rows below,
    // exit code 0 goes with a run that was allowed to go on, also as a dry run, and 3 with one
    // cancelled at the question.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::optional<std::string> input;  // absent: the null device (end of input)
        std::map<std::string, std::string> env;
        int exit_code;
        bool repo_left, security_left, cache_left;
        std::vector<std::string> err_has, err_lacks;
    };
    // The answer must be exactly "YES", typed or from the environment. The environment wins over
    // typed input: with "yes" there and "YES" typed, the run is still refused. The three flags are
    // independent, since --cache-only and --keep-security-info remove only some of the places.
    const Case cases[] = {
        {"YES typed", {}, "YES\n", {}, 0, false, false, false,
         {QUESTION_END, "Repository deleted.", "Cache deleted."}, {"Aborting."}},
        {"lower-case yes is no answer", {}, "yes\n", {}, 3, true, true, true,
         {QUESTION_END, "Invalid answer, aborting.", "Cancelled by user."}, {"deleted."}},
        {"no", {}, "no\n", {}, 3, true, true, true, {"Aborting.", "Cancelled by user."}, {"Invalid answer"}},
        {"empty answer refuses silently", {}, "\n", {}, 3, true, true, true, {QUESTION_END, "Cancelled by user."},
         {"Aborting.", "Invalid answer"}},
        {"end of input", {}, std::nullopt, {}, 3, true, true, true, {"Aborting.", "Cancelled by user."}, {}},
        {"answer from the environment", {}, std::nullopt, {{ENV, "YES"}}, 0, false, false, false,
         {QUESTION_END, "YES (from " + ENV + ")", "Repository deleted."}, {}},
        {"lower-case answer from the environment", {}, "YES\n", {{ENV, "yes"}}, 3, true, true, true,
         {"yes (from " + ENV + ")", "Invalid answer, aborting."}, {}},
        {"--force asks nothing", {"--force"}, std::nullopt, {}, 0, false, false, false, {"Repository deleted."},
         {QUESTION_END}},
        {"--dry-run still asks, then changes nothing", {"--dry-run"}, "YES\n", {}, 0, true, true, true,
         {QUESTION_END, "Would delete repository.\nWould delete security info.\nWould delete cache."},
         {"Repository deleted."}},
        {"--dry-run refused", {"--dry-run"}, std::nullopt, {}, 3, true, true, true, {"Aborting."}, {"Would delete"}},
        {"--dry-run --force --keep-security-info", {"--dry-run", "--force", "--keep-security-info"}, std::nullopt, {},
         0, true, true, true, {"Would keep security info."}, {QUESTION_END}},
        {"--keep-security-info", {"--keep-security-info"}, "YES\n", {}, 0, false, true, false,
         {"Repository deleted.", "Cache deleted."}, {}},
        {"--cache-only asks nothing and keeps the repository", {"--cache-only"}, std::nullopt, {}, 0, true, true,
         false, {"Cache deleted."}, {QUESTION_END, "Repository deleted."}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a repository of its own, because an accepted answer deletes it and a
        // refused one must find everything in place.
        const std::string path = env.dir() + "/repo-" + std::to_string(n++);
        make_repo(path);
        const std::string id = repo_id(path);
        // The paths below are built from the id. With an empty id they would name the common
        // roots, and the checks would look at the wrong directories.
        ASSERT_EQ(id.size(), 64u);
        const std::string cache = cache_root() + "/" + id, security = security_root() + "/" + id;
        // Both places must exist before the deletion; otherwise finding them gone afterwards would
        // prove nothing.
        ASSERT_TRUE(fs::exists(cache + "/config"));
        ASSERT_TRUE(fs::exists(security + "/location"));

        RunOptions o = opts(path);
        // An empty optional is different from "\n": without input the run meets end of input and
        // says "Aborting.", while an empty line is refused without that message.
        if (c.input) o.with_input(*c.input);
        for (const auto& [k, v] : c.env) o.with_env(k, v);
        std::vector<std::string> args{"--info", "repo-delete"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(args, o);
        EXPECT_EQ(r.exit_code, c.exit_code) << r;
        EXPECT_EQ(fs::exists(path), c.repo_left) << r;
        if (c.repo_left) {
            // Reading the id again shows that it is still the same repository and not merely a
            // directory at the same path.
            EXPECT_EQ(repo_id(path), id) << "the repository is unchanged";
        }
        EXPECT_EQ(fs::exists(security), c.security_left) << r;
        EXPECT_EQ(fs::exists(cache), c.cache_left) << r;
        for (const auto& s : c.err_has) EXPECT_TRUE(contains(r.err, s)) << "missing: " << s << "\n" << r;
        for (const auto& s : c.err_lacks) EXPECT_FALSE(contains(r.err, s)) << "unexpected: " << s << "\n" << r;
    }
}

// Takes one repository through three states: no archives, one archive, and no manifest. The first
// runs get no input and so end at the question with exit code 3, which keeps the repository for
// the next step. Only the last run answers YES.
TEST_F(RepoAdminE2E, DeleteQuestionTellsWhatTheRepositoryHolds) {
    make_repo(repo());
    const std::string id = repo_id(repo());

    auto empty = run({"repo-delete", "--list"});
    EXPECT_EQ(empty.exit_code, 3) << empty;
    EXPECT_TRUE(contains(empty.err,
                         "You requested to DELETE the following repository completely *including* 0 archives it "
                         "contains:\n" +
                             std::string(vesk::DASHES) + "\nRepository ID: " + id + "\nLocation: " + repo() +
                             "\n\nArchives:\nThis repository does not appear to have any archives.\n" +
                             std::string(vesk::DASHES) +
                             "\nType 'YES' if you understand this and want to continue: "))
        << empty;

    write_file(fs::path(env.dir()) / "src/file", "content\n");
    ASSERT_EQ(run({"create", "only-archive", "src"}).exit_code, 0);
    auto one = run({"repo-delete", "--list"});
    EXPECT_EQ(one.exit_code, 3) << one;
    EXPECT_TRUE(contains(one.err, "*including* 1 archives it contains:")) << one;
    EXPECT_TRUE(contains(one.err, "Archives:\nonly-archive                         ")) << one;
    // Without --list, no archive lines.
    auto plain = run({"repo-delete"});
    EXPECT_FALSE(contains(plain.err, "only-archive")) << plain;

    // A repository whose manifest is gone can still be deleted.
    fs::remove(repo() + "/config/manifest");
    auto none = run({"repo-delete", "--list"}, opts().with_input("YES\n"));
    EXPECT_EQ(none.exit_code, 0) << none;
    EXPECT_TRUE(contains(none.err,
                         "completely *including* all archives it may contain:\n" + std::string(vesk::DASHES)))
        << none;
    EXPECT_TRUE(contains(none.err,
                         "Archives:\nThis repository seems to have no manifest, so we cannot tell anything about "
                         "its contents.\n"))
        << none;
    EXPECT_FALSE(fs::exists(repo()));
}

TEST_F(RepoAdminE2E, DeleteWithAWrongPassphraseAsksNothingAndDeletesNothing) {
    make_repo(repo(), "repokey-aes-ocb");
    // YES is already waiting on the input. If the question were asked despite the wrong
    // passphrase, the deletion would go through and the checks below would notice.
    auto r = run({"repo-delete"}, opts().with_env("VESK_PASSPHRASE", "wrong").with_input("YES\n"));
    EXPECT_NE(r.exit_code, 0) << r;
    // Exit code 3 would mean that the run got as far as the question and was cancelled there.
    // Failing to open the key has to end with another code.
    EXPECT_NE(r.exit_code, 3) << r;
    EXPECT_FALSE(contains(r.err, "Type 'YES'")) << r;
    EXPECT_TRUE(fs::exists(repo() + "/config/manifest"));
    EXPECT_TRUE(fs::exists(repo() + "/keys/repokey"));
}

// ---------------------------------------------------------------- repo-space

TEST_F(RepoAdminE2E, SpaceIsReservedShownAndFreedInTheStore) {
    make_repo(repo());
    const fs::path config = fs::path(repo()) / "config";
    // Maps each reservation file to its size and ignores the other entries of the config
    // directory. Calling rfind with position 0 makes it a test for the prefix.
    auto reservations = [&]() {
        std::map<std::string, uintmax_t> out;
        for (const auto& e : fs::directory_iterator(config))
            if (e.path().filename().string().rfind("space-reserve.", 0) == 0)
                out[e.path().filename().string()] = fs::file_size(e.path());
        return out;
    };
    // A reservation is made in whole blocks. 100M is more than one block of 64 MiB and less than
    // two, so it is rounded up to two files.
    const std::map<std::string, uintmax_t> two{{"space-reserve.0", BLOCK}, {"space-reserve.1", BLOCK}};

    auto r = run({"repo-space", "--reserve", "100M"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, "There is 134.22 MB reserved space in this repository now.\n");
    EXPECT_EQ(reservations(), two);
    // Fresh random bytes in each block, nothing a store could deduplicate.
    std::string a = read_file(config / "space-reserve.0"), b = read_file(config / "space-reserve.1");
    // Comparing the first 4096 bytes is enough to tell random blocks apart from each other and
    // from zeros.
    EXPECT_NE(a.substr(0, 4096), b.substr(0, 4096));
    EXPECT_NE(a.substr(0, 4096), std::string(4096, '\0'));

    const std::string SHOW_TAIL =
        " reserved space in this repository.\n"
        "In case you want to change the amount, use --free first to free all reserved space,\n"
        "then use --reserve with the desired amount.\n";
    auto show = run({"--iec", "repo-space"});
    ASSERT_EQ(show.exit_code, 0) << show;
    EXPECT_EQ(show.out, "There is 134.22 MB" + SHOW_TAIL) << "decimal units whatever --iec says";

    // A smaller reservation rewrites the first block only; the rest stays.
    auto smaller = run({"repo-space", "--reserve", "1"});
    // A single byte still takes a whole block. The message counts what this run reserved, 67.11
    // MB, while the listing that follows adds up both files and still gives 134.22 MB.
    EXPECT_EQ(smaller.out, "There is 67.11 MB reserved space in this repository now.\n");
    EXPECT_EQ(reservations(), two);
    // The variable a still holds the block from the first reservation, so a difference here shows
    // that the file was written anew.
    EXPECT_NE(read_file(config / "space-reserve.0").substr(0, 4096), a.substr(0, 4096));
    EXPECT_EQ(run({"repo-space"}).out, "There is 134.22 MB" + SHOW_TAIL);

    // It works without the lock: another process holds the repository
    // exclusively meanwhile.
    {
        // This process plays the other holder of the lock. With --lock-wait 0, a run that tried to
        // take the lock would fail at once, so exit code 0 shows that none was needed.
        vesk::Repository holder{vesk::Location(repo()), {.exclusive = true}};
        vesk::RepositoryGuard guard(holder);
        auto locked_show = run({"--lock-wait", "0", "repo-space"});
        EXPECT_EQ(locked_show.exit_code, 0) << locked_show;
        auto freed = run({"--lock-wait", "0", "repo-space", "--free"});
        EXPECT_EQ(freed.exit_code, 0) << freed;
        EXPECT_EQ(freed.out,
                  "Freed 134.22 MB in the repository.\n"
                  "Now run vesk prune or vesk delete plus vesk compact to free more space.\n"
                  "After that, do not forget to reserve space again for next time!\n");
        guard.close();
    }
    EXPECT_TRUE(reservations().empty());
    // Freeing must remove only the reservation files, although they share the directory with
    // entries the repository cannot do without.
    for (const char* kept : {"id", "version", "readme", "manifest"}) EXPECT_TRUE(fs::exists(config / kept)) << kept;
    EXPECT_EQ(run({"repo-space"}).out, "There is 0 B" + SHOW_TAIL);

    // --reserve with --free reserves.
    auto both = run({"repo-space", "--reserve", "1", "--free"});
    EXPECT_EQ(both.out, "There is 67.11 MB reserved space in this repository now.\n");
    EXPECT_EQ(reservations(), (std::map<std::string, uintmax_t>{{"space-reserve.0", BLOCK}}));
}

// ---------------------------------------------------------------- repo-compress

TEST_F(RepoAdminE2E, CompressToZstdAndBackKeepsEveryArchive) {
    make_repo(repo(), "repokey-chacha20-poly1305");
    auto trees = make_archives();
    // Counted from the files on disk, whereas stored_settings() counts what the store lists.
    // Comparing the two also shows that neither sees objects the other misses.
    const size_t objects = stored_objects();
    // Makes sure there is enough to rewrite; with next to no objects the comparisons below would
    // say little.
    ASSERT_GT(objects, 10u);
    // make_archives() passes no compression option here, so the objects have the default, lz4.
    EXPECT_EQ(stored_settings(), (std::map<std::string, size_t>{{"lz4", objects}}));
    const std::string N = std::to_string(objects);

    auto r = run({"repo-compress", "-C", "zstd,3", "--stats"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.out, "\nRecompression stats:\nSize: previously ")) << r;
    // No object is zstd,3 yet, so found, candidates and rewritten must all be the full count. This
    // includes the incompressible data, because a plain zstd,3 has no automatic choice that would
    // leave it as it is.
    EXPECT_TRUE(contains(r.out, "Found chunks stats (before processing):\nlz4: " + N + "\nTotal: " + N +
                                    "\nCandidates for recompression: " + N +
                                    "\nProcessed chunks stats (after processing):\nzstd,3: " + N +
                                    "\nRecompressed and rewritten: " + N + "\nKept as is: 0\nTotal: " + N + "\n"))
        << r;
    // Objects are replaced under their ids. A higher number would mean that new copies were stored
    // beside the old ones.
    EXPECT_EQ(stored_objects(), objects);
    EXPECT_EQ(stored_settings(), (std::map<std::string, size_t>{{"zstd,3", objects}}));
    EXPECT_TRUE(repository_checks_out());
    expect_archives_extract(trees, "zstd");

    // Nothing left to do.
    auto again = run({"repo-compress", "-C", "zstd,3", "-s"});
    ASSERT_EQ(again.exit_code, 0) << again;
    // The sizes cover only the processed objects. With no candidates both sums are 0, even though
    // the repository is full.
    EXPECT_TRUE(contains(again.out, "Size: previously 0 -> now 0 bytes.\n")) << again;
    EXPECT_TRUE(contains(again.out, "zstd,3: " + N + "\nTotal: " + N + "\nCandidates for recompression: 0\n"))
        << again;
    EXPECT_TRUE(contains(again.out, "Recompressed and rewritten: 0\nKept as is: 0\nTotal: 0\n")) << again;

    auto back = run({"repo-compress", "-C", "lz4"});
    ASSERT_EQ(back.exit_code, 0) << back;
    EXPECT_EQ(back.out, "") << "statistics only with --stats";
    EXPECT_EQ(stored_objects(), objects);
    EXPECT_EQ(stored_settings(), (std::map<std::string, size_t>{{"lz4", objects}}));
    EXPECT_TRUE(repository_checks_out());
    expect_archives_extract(trees, "lz4");

    // Later runs still find and deduplicate everything.
    auto more = run({"create", "third", "src"});
    ASSERT_EQ(more.exit_code, 0) << more;
    // The source has not changed since "second", so its content must be found under the existing
    // ids, and fewer than five new objects are allowed.
    EXPECT_LT(stored_objects(), objects + 5) << "no content stored again, only the new archive's own objects";
}

// Where objects may be added but not overwritten, an object put again is
// kept as it was: recompressing cannot replace anything, and says so
// instead of counting rewrites that did not happen.
TEST_F(RepoAdminE2E, CompressWhereNothingMayBeOverwrittenFailsAndChangesNothing) {
    make_repo(repo(), "repokey-chacha20-poly1305");
    auto trees = make_archives();
    const size_t objects = stored_objects();
    // The permission mode is set for this run alone. The archives were made without the
    // restriction, and the checks afterwards do not have it either.
    auto r = run({"repo-compress", "-C", "zstd,3", "--stats"}, opts().with_env("VESK_REPO_PERMISSIONS", "no-delete"));
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "The repository's permission mode does not allow replacing objects, which "
                                "recompressing needs: nothing was recompressed.")) << r;
    // Although --stats was given, no count of rewrites may appear, since none took place.
    EXPECT_FALSE(contains(r.out, "Recompressed and rewritten")) << r;
    EXPECT_EQ(stored_settings(), (std::map<std::string, size_t>{{"lz4", objects}}));
    EXPECT_TRUE(repository_checks_out());
    expect_archives_extract(trees, "lz4");
}

TEST_F(RepoAdminE2E, CompressWithAutomaticChoiceAndObfuscation) {
    make_repo(repo(), "none");
    auto trees = make_archives();
    const size_t objects = stored_objects();

    // The automatic choice stores incompressible chunks uncompressed; those
    // stay candidates on every run, and are kept as they are.
    ASSERT_EQ(run({"repo-compress", "-C", "auto,zstd,3"}).exit_code, 0);
    auto after_auto = stored_settings();
    // The [] operator adds a zero entry for a missing key, which would spoil the later comparison
    // with the whole map. Stopping here when either count is zero rules that out.
    ASSERT_GT(after_auto["none"], 0u);
    ASSERT_GT(after_auto["zstd,3"], 0u);
    EXPECT_EQ(after_auto["none"] + after_auto["zstd,3"], objects);
    const std::string uncompressed = std::to_string(after_auto["none"]);
    // The ids that the chunk index pieces in the repository hold, counted
    // once per piece.
    auto piece_ids = [&]() {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(repo() + "/cache")) n += vesk::ChunkIndex::read(read_file(e.path())).size();
        return n;
    };
    const size_t ids_before = piece_ids();
    auto rerun = run({"repo-compress", "-C", "auto,zstd,3", "-s"});
    ASSERT_EQ(rerun.exit_code, 0) << rerun;
    // Selecting candidates adds no object: no piece of their ids is stored.
    EXPECT_LE(piece_ids(), ids_before);
    // Candidates are chosen by comparing stored settings with the wanted ones. An object stored as
    // "none" never matches zstd,3, so it is tried again, found incompressible again and kept.
    EXPECT_TRUE(contains(rerun.out, "Candidates for recompression: " + uncompressed + "\n")) << rerun;
    EXPECT_TRUE(contains(rerun.out, "Processed chunks stats (after processing):\nnone: " + uncompressed +
                                        "\nRecompressed and rewritten: 0\nKept as is: " + uncompressed + "\n"))
        << rerun;
    EXPECT_EQ(stored_settings(), after_auto);

    // Obfuscation pads every object; going back to plain zstd drops it.
    auto obf = run({"repo-compress", "-C", "obfuscate,250,zstd,3", "-s"});
    ASSERT_EQ(obf.exit_code, 0) << obf;
    const std::string N = std::to_string(objects);
    EXPECT_TRUE(contains(obf.out, "Processed chunks stats (after processing):\nobfuscate,250,zstd,3: " + N +
                                      "\nRecompressed and rewritten: " + N + "\n"))
        << obf;
    EXPECT_EQ(stored_settings(), (std::map<std::string, size_t>{{"obfuscate,250,zstd,3", objects}}));
    expect_archives_extract(trees, "obfuscated");

    auto plain = run({"repo-compress", "-C", "zstd,3", "-s"});
    ASSERT_EQ(plain.exit_code, 0) << plain;
    EXPECT_TRUE(contains(plain.out, "Found chunks stats (before processing):\nobfuscate,250,zstd,3: " + N)) << plain;
    EXPECT_EQ(stored_settings(), (std::map<std::string, size_t>{{"zstd,3", objects}}));
    EXPECT_EQ(stored_objects(), objects);
    EXPECT_TRUE(repository_checks_out());
    expect_archives_extract(trees, "plain");
}

TEST_F(RepoAdminE2E, InterruptedCompressLeavesEveryArchiveExtractable) {
    // The expected result is either an exit code or death by signal. 130 is the usual 128 plus the
    // number of SIGINT, which is 2.
    struct Case {
        const char* what;
        std::vector<int> signals;  // sent one after the other, 100 ms apart
        int exit_code;             // -1: ended by the signal
        const char* err_has;
    };
    const Case cases[] = {
        {"one Ctrl-C: the loop finishes, the run fails", {SIGINT}, 2, "Error: Got Ctrl-C / SIGINT."},
        {"a second Ctrl-C stops at once", {SIGINT, SIGINT}, 130, nullptr},
        {"killed midway", {SIGKILL}, -1, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one repository path and one source directory. Without this, make_repo()
        // would meet the previous repository, and "added" from the last round would already be in
        // the first archive.
        fs::remove_all(repo());
        fs::remove_all(fs::path(env.dir()) / "src");
        make_repo(repo(), "repokey-aes-ocb");
        // Many chunks, so that the rewrite is well under way when the signal
        // comes; a slow level, so that it is far from done.
        auto trees = make_archives({"--chunker-params", "buzhash,10,16,14,4095"});
        const size_t objects = stored_objects();

        // start() returns while the program is still running, so that the signals can be sent in
        // the middle of its work.
        auto p = env.start({"--progress", "repo-compress", "-C", "zstd,19"}, opts());
        // The progress text is the sign that the rewrite has begun. A signal sent earlier could
        // hit the start-up, where no object is being replaced.
        ASSERT_TRUE(p->wait_for_output("Recompressing")) << p->err();
        for (size_t i = 0; i < c.signals.size(); ++i) {
            // Ordinary signals do not queue: a second SIGINT sent while the first is still pending
            // would be merged with it. The pause lets the first one be handled.
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            p->send_signal(c.signals[i]);
        }
        auto r = p->wait();
        if (c.exit_code == -1) {
            // A process killed by a signal has no exit code of its own, so the signal number is
            // compared.
            EXPECT_EQ(r.term_signal, c.signals.back()) << r;
        } else {
            EXPECT_EQ(r.exit_code, c.exit_code) << r;
        }
        if (c.err_has) {
            EXPECT_TRUE(contains(r.err, c.err_has)) << r;
        }

        // Each object is the old one or the new one: all there, all intact.
        EXPECT_EQ(stored_objects(), objects);
        EXPECT_TRUE(repository_checks_out());
        auto settings = stored_settings();
        // The [] operator gives 0 for a setting that does not occur, so the sum also holds when
        // the signal came before the first rewrite or after the last.
        EXPECT_EQ(settings["lz4"] + settings["zstd,19"], objects);
        expect_archives_extract(trees, "interrupted-" + std::to_string(n++));

        // And the next run finishes the job.
        auto finish = run({"repo-compress", "-C", "zstd,19"});
        ASSERT_EQ(finish.exit_code, 0) << finish;
        // The objects that were already zstd,19 are no candidates any more, so this run has only
        // the rest to do, and no lz4 object may remain.
        EXPECT_EQ(stored_settings(), (std::map<std::string, size_t>{{"zstd,19", objects}}));
    }
}

}  // namespace

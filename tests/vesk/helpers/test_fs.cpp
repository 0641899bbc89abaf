/*
 * Checks the filesystem helpers against real files, links, FIFOs and directories made in a scratch
 * directory per test. The tests run from the per-user directories and cache tags through archive
 * path cleaning, hard link ids, open and stat, and listing, to erasing, streams and temporary
 * names. Environment, umask and working directory belong to the whole process, so tests that
 * change them put them back through guard objects or by hand. Failures are checked by exception
 * type and often by errno too, because callers can tell the cases apart that way.
 */
#include "vesk/helpers/dirtags.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/hardlinks.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/userdirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/nobody.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/constants.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace fs = std::filesystem;
using namespace vesk;
using vesk::testsupport::hex;
using vesk::testsupport::as_nobody;
using vesk::testsupport::read_file;
using vesk::testsupport::write_file;

namespace {

using vesk::testsupport::TempDir;
// Scratch directories searchable by other users: some cases run as nobody.
constexpr mode_t SEARCHABLE = 0755;

// Sets the named variables for one scope (nullptr: unset) and restores them.
class Env {
public:
    // A name handed to set() should also be listed here: clearing and restoring walk this list, so
    // a variable outside it would stay set for later tests.
    static constexpr const char* ALL[] = {
        "VESK_BASE_DIR",   "VESK_CONFIG_DIR", "VESK_CACHE_DIR",  "VESK_DATA_DIR",  "VESK_RUNTIME_DIR",
        "VESK_KEYS_DIR",   "VESK_SECURITY_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
        "XDG_RUNTIME_DIR", "HOME",            "USER",
    };
    // Starts the scope with none of the listed variables set, so the settings of the user running
    // the tests cannot change an expected path.
    Env() {
        for (const char* n : ALL) {
            if (const char* v = std::getenv(n)) saved_[n] = v;
            ::unsetenv(n);
        }
    }
    // Clears first and then writes back. A variable that was unset before the scope has no entry
    // in saved_ and so ends unset again.
    ~Env() {
        for (const char* n : ALL) ::unsetenv(n);
        for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
    }
    // Replaces the previous set instead of adding to it, so one table row cannot leak into the
    // next. An empty string sets the variable to empty, which the directory tests treat
    // differently from unset.
    void set(const std::map<std::string, std::string>& vars) {
        for (const char* n : ALL) ::unsetenv(n);
        for (const auto& [n, v] : vars) ::setenv(n.c_str(), v.c_str(), 1);
    }

private:
    // Holds only variables that existed at construction; a missing key means "was unset".
    std::map<std::string, std::string> saved_;
};

// Changes the umask for one scope. The mask is shared by the whole process, so leaving it changed
// would alter the modes of files made by later tests.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

class Fs : public ::testing::Test {
protected:
    // gtest calls this once before the first test of the suite, so logging is ready before any
    // helper runs.
    static void SetUpTestSuite() { vesk::setup_logging(); }
};

}  // namespace

// ---------------------------------------------------------------- per-user directories

TEST_F(Fs, DirectoryPrecedence) {
    TempDir t{"fs", SEARCHABLE};
    Env env;
    const std::string T = t.path();
    struct stat st;
    const std::string run_user = "/run/user/" + std::to_string(getuid());
    // The expected runtime directory depends on the machine: /run/user/<uid> counts only if it is
    // a directory, belongs to this user and gives group and others nothing. Mode 0700 passes (0700
    // & 077 is 0), 0750 does not (the result is 050).
    const bool private_run_user = ::stat(run_user.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                                  st.st_uid == getuid() && (st.st_mode & 077) == 0;
    // One environment and the six directories it must lead to. The security column is the parent
    // directory, without a repository id below it.
    struct Row {
        const char* what;
        std::map<std::string, std::string> vars;
        std::string config, cache, data, runtime, keys, security;
    };
    // Each row starts from an otherwise empty environment. With a base set, the runtime directory
    // is the cache directory, and XDG variables do not count, as XDG_CONFIG_HOME in the first row
    // shows. An own variable also moves what lies below it: VESK_CONFIG_DIR alone gives
    // <config>/keys.
    const Row rows[] = {
        {"base only",
         {{"VESK_BASE_DIR", T + "/b"}, {"HOME", T + "/h"}, {"XDG_CONFIG_HOME", T + "/xc"}},
         T + "/b/.config/vesk", T + "/b/.cache/vesk", T + "/b/.local/share/vesk", T + "/b/.cache/vesk",
         T + "/b/.config/vesk/keys", T + "/b/.local/share/vesk/security"},
        {"base set empty: relative to the working directory",
         {{"VESK_BASE_DIR", ""}, {"HOME", T + "/h"}},
         ".config/vesk", ".cache/vesk", ".local/share/vesk", ".cache/vesk", ".config/vesk/keys",
         ".local/share/vesk/security"},
        {"base unset: XDG defaults below HOME",
         {{"HOME", T + "/h"}, {"XDG_RUNTIME_DIR", T + "/run"}},
         T + "/h/.config/vesk", T + "/h/.cache/vesk", T + "/h/.local/share/vesk", T + "/run/vesk",
         T + "/h/.config/vesk/keys", T + "/h/.local/share/vesk/security"},
        {"base unset: XDG variables",
         {{"HOME", T + "/h"},
          {"XDG_CONFIG_HOME", T + "/xc"},
          {"XDG_CACHE_HOME", T + "/xk"},
          {"XDG_DATA_HOME", T + "/xd"},
          {"XDG_RUNTIME_DIR", T + "/xr"}},
         T + "/xc/vesk", T + "/xk/vesk", T + "/xd/vesk", T + "/xr/vesk", T + "/xc/vesk/keys",
         T + "/xd/vesk/security"},
        {"relative XDG values are ignored",
         {{"HOME", T + "/h"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_RUNTIME_DIR", "rel"}},
         T + "/h/.config/vesk", T + "/h/.cache/vesk", T + "/h/.local/share/vesk",
         private_run_user ? run_user + "/vesk" : T + "/h/.cache/vesk", T + "/h/.config/vesk/keys",
         T + "/h/.local/share/vesk/security"},
        {"own variables win over the base",
         {{"VESK_BASE_DIR", T + "/b"},
          {"VESK_CONFIG_DIR", T + "/c"},
          {"VESK_CACHE_DIR", T + "/k"},
          {"VESK_DATA_DIR", T + "/d"},
          {"VESK_RUNTIME_DIR", T + "/r"},
          {"VESK_KEYS_DIR", T + "/keys"},
          {"VESK_SECURITY_DIR", T + "/sec"}},
         T + "/c", T + "/k", T + "/d", T + "/r", T + "/keys", T + "/sec"},
        {"keys and security follow configuration and data",
         {{"VESK_CONFIG_DIR", T + "/c"}, {"VESK_DATA_DIR", T + "/d"}, {"HOME", T + "/h"}},
         T + "/c", T + "/h/.cache/vesk", T + "/d",
         private_run_user ? run_user + "/vesk" : T + "/h/.cache/vesk", T + "/c/keys", T + "/d/security"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        env.set(r.vars);
        // The first flag chooses between the current and the legacy layout, the last one whether
        // to create the directory. With false the helper just computes the name, so relative
        // results such as ".config/vesk" leave nothing in the working directory.
        EXPECT_EQ(get_config_dir(false, false), r.config);
        EXPECT_EQ(get_cache_dir(false), r.cache);
        EXPECT_EQ(get_data_dir(false), r.data);
        EXPECT_EQ(get_runtime_dir(false), r.runtime);
        EXPECT_EQ(get_keys_dir(false, false), r.keys);
        // An empty id yields the parent directory; an id is appended as one more path component.
        EXPECT_EQ(get_security_dir({}, false, false), r.security);
        EXPECT_EQ(get_security_dir("00ff", false, false), r.security + "/00ff");
    }
}

// In the legacy layout the security directory lies below the configuration directory, not below
// the data directory, so a single expected path per row covers all three calls.
TEST_F(Fs, LegacyConfigurationDirectory) {
    TempDir t{"fs", SEARCHABLE};
    Env env;
    const std::string T = t.path();
    struct Row {
        std::map<std::string, std::string> vars;
        std::string config;
    };
    // Order of preference: own variable, non-empty base, XDG, HOME, user database. The last row
    // gives an empty HOME, not an unset one, and relies on root's home being /root.
    const Row rows[] = {
        {{{"VESK_CONFIG_DIR", T + "/c"}, {"VESK_BASE_DIR", T + "/b"}}, T + "/c"},
        {{{"VESK_BASE_DIR", T + "/b"}, {"XDG_CONFIG_HOME", T + "/x"}}, T + "/b/.config/vesk"},
        // An empty base does not count for the legacy location.
        {{{"VESK_BASE_DIR", ""}, {"XDG_CONFIG_HOME", T + "/x"}}, T + "/x/vesk"},
        {{{"HOME", T + "/h"}}, T + "/h/.config/vesk"},
        // Without HOME: the home directory of USER from the user database.
        {{{"HOME", ""}, {"USER", "root"}}, "/root/.config/vesk"},
    };
    for (const auto& r : rows) {
        env.set(r.vars);
        EXPECT_EQ(get_config_dir(true, false), r.config);
        EXPECT_EQ(get_keys_dir(true, false), r.config + "/keys");
        EXPECT_EQ(get_security_dir("abcd", true, false), r.config + "/security/abcd");
    }
}

TEST_F(Fs, DirectoriesAreCreatedWithUmaskAndFailuresAreErrors) {
    TempDir t{"fs", SEARCHABLE};
    Env env;
    // Directories are requested with 0777 and cut down by the mask: 0777 & ~077 is 0700, the mode
    // checked below.
    UmaskGuard u(077);
    env.set({{"VESK_BASE_DIR", t / "b"}});
    std::string keys = get_keys_dir();
    EXPECT_EQ(keys, t / "b/.config/vesk/keys");
    struct stat st;
    ASSERT_EQ(::stat(keys.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The socket belongs in the runtime directory, which with a base set is the cache directory.
    EXPECT_EQ(get_socket_filename(), t / "b/.cache/vesk/vesk.sock");

    write_file(t / "file", "x");
    // A regular file stands where a parent directory is needed. This fails with ENOTDIR for root
    // as well, which a test based on permissions would not.
    env.set({{"VESK_CONFIG_DIR", t / "file/sub"}});
    try {
        get_config_dir();
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.exit_code(), 2);
        EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
    }
    // The same obstacle reported one level lower: ensure_dir throws the plain OSError, while
    // get_config_dir gives an error with exit code 2 and a readable message.
    EXPECT_THROW(ensure_dir(t / "file/sub", 0777, false), OSError);
}

TEST_F(Fs, CacheDirectoryTag) {
    TempDir t{"fs", SEARCHABLE};
    Env env;
    env.set({{"VESK_CACHE_DIR", t / "cache"}});
    // Asking with false must not create anything, which the next line confirms; the default call
    // below creates the directory and its tag.
    EXPECT_EQ(get_cache_dir(false), t / "cache");
    EXPECT_FALSE(fs::exists(t / "cache"));
    std::string dir = get_cache_dir();
    std::string tag = read_file(dir + "/CACHEDIR.TAG");
    EXPECT_EQ(tag,
              "Signature: 8a477f597d28d172789f06886806bc55\n"
              "# This file is a cache directory tag created by Vesk.\n"
              "# For information about cache directory tags, see:\n"
              "#       https://bford.info/cachedir/\n");
    EXPECT_TRUE(dir_is_cachedir(dir));
    // An existing tag is never rewritten.
    write_file(dir + "/CACHEDIR.TAG", std::string(CACHE_TAG_CONTENTS) + " mine");
    // This call finds a directory that already has a valid tag with extra text, and must leave
    // that text alone.
    get_cache_dir();
    EXPECT_EQ(read_file(dir + "/CACHEDIR.TAG"), std::string(CACHE_TAG_CONTENTS) + " mine");
    // The tag must be the sole entry, so a temporary file left over from writing it would fail
    // here.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"CACHEDIR.TAG"});
}

TEST_F(Fs, CacheTagDetection) {
    TempDir t{"fs", SEARCHABLE};
    // Detection compares the start of the file with this constant; whatever follows the signature
    // does not matter.
    const std::string sig(CACHE_TAG_CONTENTS);
    struct Case {
        const char* what;
        std::string content;  // file content; "" with a special kind below
        int kind;             // 0 file, 1 FIFO, 2 directory, 3 link to a valid tag, 4 none
        bool tagged;
    };
    // The shorter case stops at 42 characters. The standard signature has 43, "Signature: " (11)
    // plus 32 hex digits, so just the last digit is missing and a partial match must not be
    // enough.
    const Case cases[] = {
        {"exact signature", sig, 0, true},
        {"signature and more", sig + "\n# comment\n", 0, true},
        {"signature without newline, then anything", sig + "xyz", 0, true},
        {"shorter", sig.substr(0, 42), 0, false},
        {"different", "Signature: 0000000000000000000000000000000", 0, false},
        {"FIFO of that name does not block", "", 1, false},
        {"directory of that name", "", 2, false},
        {"link to a tag file", "", 3, true},
        {"no tag", "", 4, false},
    };
    write_file(t / "valid-tag", sig);
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory per case (d0, d1, ...) keeps the tag of one case from being seen by
        // the next.
        std::string dir = t / ("d" + std::to_string(i++));
        fs::create_directory(dir);
        std::string tag = dir + "/CACHEDIR.TAG";
        switch (c.kind) {
            case 0: write_file(tag, c.content); break;
            // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test
            // instead of failing it.
            case 1: ASSERT_EQ(::mkfifo(tag.c_str(), 0600), 0); break;
            case 2: fs::create_directory(tag); break;
            case 3: fs::create_symlink(t / "valid-tag", tag); break;
            default: break;
        }
        EXPECT_EQ(dir_is_cachedir(dir), c.tagged);
        // The same question is asked by path and by descriptor, and both must agree.
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_EQ(dir_is_cachedir(fd), c.tagged);
        // With no other names to look for, the result can hold just the cache tag, so it is empty
        // exactly when the directory is not tagged.
        EXPECT_EQ(dir_is_tagged(fd, true, {}).empty(), !c.tagged);
        ::close(fd);
    }
}

TEST_F(Fs, TaggedDirectories) {
    TempDir t{"fs", SEARCHABLE};
    std::string dir = t / "d";
    fs::create_directory(dir);
    write_file(dir + "/CACHEDIR.TAG", std::string(CACHE_TAG_CONTENTS));
    write_file(dir + "/.nobackup", "");
    fs::create_directory(dir + "/.exclude-dir");
    // The link itself exists but its target does not; it must not count as a tag, so .dangling is
    // missing from the results below.
    fs::create_symlink("missing-target", dir + "/.dangling");
    const std::vector<std::string> names = {".exclude-dir", ".absent", ".dangling", ".nobackup"};
    // The cache tag comes first, then the names found in the order they were asked for. A
    // directory such as .exclude-dir counts as much as a file.
    EXPECT_EQ(dir_is_tagged(dir, true, names),
              (std::vector<std::string>{"CACHEDIR.TAG", ".exclude-dir", ".nobackup"}));
    // With false the cache tag is left out although it is present and valid.
    EXPECT_EQ(dir_is_tagged(dir, false, names), (std::vector<std::string>{".exclude-dir", ".nobackup"}));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(dir_is_tagged(fd, true, {".nobackup"}), (std::vector<std::string>{"CACHEDIR.TAG", ".nobackup"}));
    ::close(fd);
    // The parent directory holds none of the names itself; tags in the subdirectory d do not count
    // for it.
    EXPECT_TRUE(dir_is_tagged(t.path(), true, names).empty());
}

// ---------------------------------------------------------------- archive paths

TEST_F(Fs, MakePathSafe) {
    // Slashes and "." components are dropped, and nothing left over becomes ".". Only a whole ".."
    // component is special: "..a", "..b" and "..." are ordinary names and stay.
    const std::pair<std::string, std::string> ok[] = {
        {"/a//b/./c/", "a/b/c"}, {"/", "."},           {"", "."},      {".", "."},
        {"a/..b", "a/..b"},      {"..a/b", "..a/b"},   {"//etc/passwd", "etc/passwd"},
        {"///x", "x"},           {"./a/./b//", "a/b"}, {"a/...", "a/..."},
    };
    for (const auto& [in, out] : ok) EXPECT_EQ(make_path_safe(in), out) << in;
    // Any ".." component is refused, even where the result would stay inside, as in "a/../b". The
    // last entry passes its length explicitly, since a string built from the bare literal would
    // end at the NUL byte and be plain "a".
    const std::string bad[] = {"a/../b", "../x", "x/..", "..", "/..", "/../etc", "a/./../b", "a//..//b",
                               std::string("a\0b", 3)};
    for (const auto& in : bad) EXPECT_THROW(make_path_safe(in), UnsafePathError) << in;
    try {
        make_path_safe("//a/../b");
        FAIL();
    } catch (const UnsafePathError& e) {
        // The message shows the path after its leading slashes were removed, so "//a/../b" is
        // reported as 'a/../b'.
        EXPECT_STREQ(e.what(), "unexpected '..' element in path 'a/../b'");
    }
}

TEST_F(Fs, RemoveDotdotPrefixes) {
    // Unlike make_path_safe, this repairs paths instead of refusing them. "a/../../../b" first
    // resolves to "../../b", and dropping the leading ".." parts leaves "b".
    const std::pair<std::string, std::string> cases[] = {
        {"../../x/y", "x/y"}, {"/..", "."},    {"..", "."},     {"", "."},
        {".", "."},           {"a/b", "a/b"},  {"/a/b", "a/b"}, {"../..", "."},
        {"..x/y", "..x/y"},   {"//a", "a"},
        // Not normalised: an inner ".." is resolved first, so nothing climbs out.
        {"x/../../y", "y"},   {"a/../../../b", "b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(remove_dotdot_prefixes(in), out) << in;
}

TEST_F(Fs, StripPrefixAndNormpath) {
    // The cut is at the first "/./", and the part before it comes back normalised with a trailing
    // slash: "a//b/./c/./d" gives "a/b/". Without anything before the marker, or with just a
    // leading "./", there is no prefix.
    const std::pair<std::string, std::optional<std::string>> strip[] = {
        {"/home/u/./docs/f", "/home/u/"}, {"/./docs", std::nullopt},     {"rel/./x", "rel/"},
        {"no/marker", std::nullopt},      {"a//b/./c/./d", "a/b/"},     {"./x", std::nullopt},
    };
    for (const auto& [in, out] : strip) EXPECT_EQ(get_strip_prefix(in), out) << in;
    // Exactly two leading slashes are kept, while three or more collapse to one; POSIX gives a
    // double slash at the start its own meaning. A ".." above the root vanishes, but one at the
    // start of a relative path stays.
    const std::pair<std::string, std::string> norm[] = {
        {"", "."}, {"a//b/../c", "a/c"}, {"/../a", "/a"}, {"../a/..", ".."}, {"//x/", "//x"}, {"///x", "/x"},
    };
    for (const auto& [in, out] : norm) EXPECT_EQ(normpath(in), out) << in;
}

TEST_F(Fs, CurrentDirOfAnyLengthAndAfterItWasRemoved) {
    TempDir t{"fs", SEARCHABLE};
    // Remembered because the working directory is shared by the whole process; the last line of
    // the test goes back to it.
    const std::string start = current_dir();
    ASSERT_EQ(::chdir(t.path().c_str()), 0);
    // Deeper than one page of path: reached and left again by relative steps.
    const std::string part(200, 'd');
    std::string expected = t.path();
    // Each level adds 201 bytes, so 30 levels add 6030 to the scratch path, well past the 4096
    // checked below.
    const int depth = 30;
    for (int i = 0; i < depth; ++i) {
        // Relative steps are required: Linux refuses a single path argument this long with
        // ENAMETOOLONG. One component of 200 bytes is still below the usual limit of 255.
        ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
        ASSERT_EQ(::chdir(part.c_str()), 0);
        expected += "/" + part;
    }
    EXPECT_GT(expected.size(), 4096u);
    EXPECT_EQ(current_dir(), expected);
    // Climbs out one level at a time and removes the level just left, which is empty by then. The
    // loop ends back in the scratch directory.
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::chdir(".."), 0);
        ASSERT_EQ(::rmdir(part.c_str()), 0);
    }
    // A working directory that was removed cannot be named.
    ASSERT_EQ(::mkdir((t / "gone").c_str(), 0700), 0);
    ASSERT_EQ(::chdir((t / "gone").c_str()), 0);
    // Linux allows removing the directory a process stands in; the process stays there, but its
    // path can no longer be looked up.
    ASSERT_EQ(::rmdir((t / "gone").c_str()), 0);
    EXPECT_TRUE(testsupport::throws<OSError>(
        [&] { current_dir(); },
        [&](const OSError& e) { EXPECT_EQ(e.errno_(), ENOENT); })) << "no error for a removed working directory";
    ASSERT_EQ(::chdir(start.c_str()), 0);
}

// ---------------------------------------------------------------- hard links

TEST_F(Fs, HardLinkIds) {
    // Fixed digests pin the exact calculation, so a change in how the numbers are turned into
    // bytes shows up here.
    EXPECT_EQ(hex(hardlink_id_from_inode(12, 34)), "a7487e589668b6583bfb3b9fb20de36118b3c0dd4a0db19aacb1d6a705bf8b43");
    // The byte 0xff is not valid UTF-8; paths must be hashed as raw bytes, without conversion or
    // rejection.
    EXPECT_EQ(hex(hardlink_id_from_path("dir/f\xff")),
              "ff134f77d5adf4921b772c68a30c8311ededa676ba3b6574a9275a1240b06e8c");

    // The value type is optional so that two states stay apart: nullptr means the key was never
    // remembered, a pointer to an empty optional means it was remembered without a value.
    HardLinkManager<std::pair<uint64_t, uint64_t>, std::optional<std::vector<int>>> hlm;
    EXPECT_EQ(hlm.retrieve({1, 2}), nullptr);
    hlm.remember({1, 2}, std::nullopt);
    ASSERT_NE(hlm.retrieve({1, 2}), nullptr);
    EXPECT_FALSE(*hlm.retrieve({1, 2}));
    // Remembering a key again replaces its value.
    hlm.remember({1, 2}, std::vector<int>{7});
    EXPECT_EQ(**hlm.retrieve({1, 2}), std::vector<int>{7});
    EXPECT_EQ(hlm.retrieve({2, 1}), nullptr);

    EXPECT_TRUE(vesk1_hardlinkable(S_IFREG | 0644));
    EXPECT_TRUE(vesk1_hardlinkable(S_IFIFO));
    EXPECT_FALSE(vesk1_hardlinkable(S_IFDIR | 0755));
    EXPECT_FALSE(vesk1_hardlinkable(S_IFLNK | 0777));
    // A master needs the first flag true and the second false; an unset first flag counts as no.
    EXPECT_TRUE(vesk1_hardlink_master(true, false, S_IFREG));
    EXPECT_FALSE(vesk1_hardlink_master(true, true, S_IFREG));
    EXPECT_FALSE(vesk1_hardlink_master(std::nullopt, false, S_IFREG));
    // The file type still decides: a directory is no slave even though the flag is the same.
    EXPECT_TRUE(vesk1_hardlink_slave(true, S_IFCHR));
    EXPECT_FALSE(vesk1_hardlink_slave(true, S_IFDIR));
}

// ---------------------------------------------------------------- open and stat

TEST_F(Fs, OsOpenAndStatRelativeWithoutFollowing) {
    TempDir t{"fs", SEARCHABLE};
    write_file(t / "f", "data");
    fs::create_symlink("f", t / "l");
    int dir = os_open(flags_dir, t.path());
    // Descriptors must be closed on exec, or child processes would inherit them. The same is
    // checked for the file opened below.
    EXPECT_NE(::fcntl(dir, F_GETFD) & FD_CLOEXEC, 0);
    // The path is left empty, so the file is found by name relative to the parent descriptor.
    int fd = os_open(flags_normal, {}, dir, "f", true);
    char buf[8] = {};
    EXPECT_EQ(::read(fd, buf, sizeof buf), 4);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    try {
        os_open(flags_normal, {}, dir, "l");
        FAIL();
    } catch (const OSError& e) {
        // A symbolic link as the last component is refused with ELOOP, and the error carries the
        // name as it was passed, not a joined path.
        EXPECT_EQ(e.errno_(), ELOOP);
        EXPECT_EQ(e.filename(), "l");
    }
    // Links are described themselves by default; the target is looked at only when the last
    // argument is true.
    EXPECT_TRUE(S_ISLNK(os_stat({}, dir, "l").st_mode));
    EXPECT_TRUE(S_ISREG(os_stat({}, dir, "l", true).st_mode));
    EXPECT_TRUE(S_ISLNK(os_stat(t / "l").st_mode));
    // Without a name the path is used, even with a parent descriptor.
    EXPECT_TRUE(S_ISDIR(os_stat(t.path(), dir, "").st_mode));
    EXPECT_THROW(os_stat({}, dir, "missing"), OSError);
    ::close(dir);
}

TEST_F(Fs, OsOpenNoatimeOnSomeoneElsesFile) {
    // Only root can both own the file and switch to another user to open it.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    TempDir t{"fs", SEARCHABLE};
    std::string f = t / "roots";
    write_file(f, "x");
    ::chmod(f.c_str(), 0644);
    // The return value tells which step went wrong: 1 the open did not fall back, 2 the explicit
    // flag was accepted, 3 it was refused with an error other than EPERM.
    int rc = as_nobody([&] {
        // O_NOATIME is refused for another user's file: retried without it.
        int fd = -1;
        try {
            // Here the last argument makes O_NOATIME a preference that may be dropped; below, the
            // flag is part of flags_noatime and so is a demand.
            fd = os_open(flags_normal, f, -1, {}, true);
        } catch (const OSError&) {
            return 1;
        }
        ::close(fd);
        // Asked for explicitly, the refusal stands.
        try {
            os_open(flags_noatime, f, -1, {}, true);
            return 2;
        } catch (const OSError& e) {
            if (e.errno_() != EPERM) return 3;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------- listing

TEST_F(Fs, ScandirInodeOrder) {
    TempDir t{"fs", SEARCHABLE};
    for (const char* n : {"c", "a", "b", "d", "e"}) write_file(t / n, n);
    fs::create_directory(t / "sub");
    auto entries = scandir_inorder(t.path());
    ASSERT_EQ(entries.size(), 6u);
    std::set<std::string> names;
    for (size_t i = 0; i < entries.size(); ++i) {
        names.insert(entries[i].name);
        EXPECT_EQ(entries[i].inode, static_cast<uint64_t>(os_stat(t / entries[i].name).st_ino));
        // Strictly increasing, since separate files in one filesystem have different inode numbers
        // and none of these are hard links.
        if (i) {
            EXPECT_LT(entries[i - 1].inode, entries[i].inode);
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c", "d", "e", "sub"}));
    // Through a descriptor, which stays usable for another listing.
    int fd = os_open(flags_dir, t.path());
    // Reading a directory moves the offset of its open descriptor to the end. The second listing
    // through the same fd would come back empty if the helper did not start from the beginning
    // each time.
    auto first = scandir_inorder(t.path(), fd);
    auto second = scandir_inorder(t.path(), fd);
    ::close(fd);
    ASSERT_EQ(first.size(), entries.size());
    ASSERT_EQ(second.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(first[i].name, entries[i].name);
        EXPECT_EQ(second[i].name, entries[i].name);
    }
    EXPECT_THROW(scandir_inorder(t / "missing"), OSError);
    // With a bound: the listing up to it, nothing beyond.
    EXPECT_EQ(scandir_inorder(t.path(), -1, 6)->size(), 6u);
    EXPECT_FALSE(scandir_inorder(t.path(), -1, 5));
}

TEST_F(Fs, ScandirOfADirectoryLargerThanOneRead) {
    TempDir t{"fs", SEARCHABLE};
    std::set<std::string> made;
    // Names of 27 to 30 bytes make over 80,000 bytes for 3000 entries, so the listing has to be
    // put together from several reads.
    for (int i = 0; i < 3000; ++i) {
        std::string name = "entry-with-a-longish-name-" + std::to_string(i);
        write_file(t / name, "");
        made.insert(name);
    }
    auto entries = scandir_inorder(t.path());
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.name);
    // Comparing sets finds missing or invented names but hides duplicates; the exact count of 3000
    // on the last line covers those.
    EXPECT_EQ(names, made);
    EXPECT_FALSE(scandir_inorder(t.path(), -1, 2999));
    EXPECT_EQ(scandir_inorder(t.path(), -1, 3000)->size(), 3000u);
}

// ---------------------------------------------------------------- removing files

TEST_F(Fs, SecureErase) {
    TempDir t{"fs", SEARCHABLE};
    const std::string secret(100000, 'S');
    // A single link: overwritten and removed.
    write_file(t / "one", secret);
    secure_erase(t / "one", true);
    EXPECT_FALSE(fs::exists(t / "one"));
    // Another link: kept intact when asked to avoid collateral damage.
    write_file(t / "a", secret);
    fs::create_hard_link(t / "a", t / "b");
    // After this, b is the remaining link to the same data. Overwriting would have destroyed b as
    // well, so only the name a may go.
    secure_erase(t / "a", true);
    EXPECT_FALSE(fs::exists(t / "a"));
    EXPECT_EQ(read_file(t / "b"), secret);
    // Otherwise the shared content is overwritten (same length, not the secret).
    fs::create_hard_link(t / "b", t / "c");
    // With false, the data is overwritten despite the second link; c shows what was written,
    // because it shares the inode with b.
    secure_erase(t / "b", false);
    std::string rest = read_file(t / "c");
    EXPECT_EQ(rest.size(), secret.size());
    // Searching for a short run also finds content that was overwritten only in part, which a
    // comparison with the whole secret would miss.
    EXPECT_EQ(rest.find("SSSSSSSS"), std::string::npos);
    // A symbolic link is never followed: its target is untouched.
    write_file(t / "target", secret);
    fs::create_symlink(t / "target", t / "link");
    // Refused even though collateral damage is allowed here: the flag concerns hard links and does
    // not permit following a symbolic one.
    EXPECT_THROW(secure_erase(t / "link", false), OSError);
    EXPECT_EQ(read_file(t / "target"), secret);
    // A FIFO is not written to (and opening it does not block).
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    // No reader has the FIFO open, so an ordinary open for writing would wait forever. The name
    // must still be removed.
    secure_erase(t / "fifo", false);
    EXPECT_FALSE(fs::exists(t / "fifo"));
}

TEST_F(Fs, SafeUnlink) {
    TempDir t{"fs", SEARCHABLE};
    write_file(t / "f", "x");
    safe_unlink(t / "f");
    EXPECT_FALSE(fs::exists(t / "f"));
    write_file(t / "target", "keep");
    fs::create_symlink(t / "target", t / "link");
    safe_unlink(t / "link");
    EXPECT_FALSE(fs::is_symlink(t / "link"));
    EXPECT_EQ(read_file(t / "target"), "keep");
    try {
        // A missing file is an error for the caller to handle, not silently taken as already
        // removed.
        safe_unlink(t / "missing");
        FAIL();
    } catch (const OSError& e) {
        EXPECT_EQ(e.errno_(), ENOENT);
    }
}

// ---------------------------------------------------------------- streams and temporary files

TEST_F(Fs, DashOpen) {
    TempDir t{"fs", SEARCHABLE};
    {
        // For "-" the mode picks the stream: reading gives standard input, writing gives standard
        // output.
        DashFile in("-", "rb");
        EXPECT_EQ(in.fd(), STDIN_FILENO);
        EXPECT_TRUE(in.is_std_stream());
        in.close();
        // Closing the object must leave the real stream open; fcntl would return -1 if the
        // descriptor had been closed.
        EXPECT_NE(::fcntl(STDIN_FILENO, F_GETFD), -1);
        DashFile out("-", "w");
        EXPECT_EQ(out.fd(), STDOUT_FILENO);
    }
    {
        DashFile f(t / "out", "wb");
        EXPECT_FALSE(f.is_std_stream());
        EXPECT_EQ(::write(f.fd(), "abc", 3), 3);
        f.close();
    }
    EXPECT_EQ(read_file(t / "out"), "abc");
    {
        // Mode "a" keeps the existing "abc" and adds to it. There is no close() here: the object
        // gives up the file when its scope ends.
        DashFile f(t / "out", "ab");
        EXPECT_EQ(::write(f.fd(), "d", 1), 1);
    }
    EXPECT_EQ(read_file(t / "out"), "abcd");
    // "x" is a valid mode that demands a new file, so on an existing one it fails with OSError.
    // The unsupported modes below are mistakes in the calling code and give std::logic_error
    // instead.
    EXPECT_THROW(DashFile(t / "out", "x"), OSError);
    EXPECT_THROW(DashFile(t / "missing", "r"), OSError);
    for (const char* bad : {"r+", "w+b", "rw", "", "q"}) EXPECT_THROW(DashFile(t / "out", bad), std::logic_error) << bad;
}

TEST_F(Fs, ReadWholeFile) {
    TempDir t{"fs", SEARCHABLE};
    // More than one read block, and bytes that text handling would lose.
    std::string data(200000, 'x');
    data[7] = '\0';
    data[150000] = '\xff';
    write_file(t / "f", data);
    write_file(t / "empty", "");
    EXPECT_EQ(read_whole_file(t / "f"), data);
    // The limit is inclusive: a file of exactly that size is read, and an empty file passes with a
    // limit of 0.
    EXPECT_EQ(read_whole_file(t / "f", data.size()), data);
    EXPECT_EQ(read_whole_file(t / "empty", 0), "");
    // A file over the limit is refused with EFBIG, not cut short, even when it is one byte too
    // long. The directory case can be opened for reading, and the read then gives EISDIR.
    struct Case {
        std::string path;
        size_t limit;
        int err;
    } failures[] = {
        {t / "f", data.size() - 1, EFBIG},
        {t / "f", 10, EFBIG},
        {t / "missing", SIZE_MAX, ENOENT},
        {t.path(), SIZE_MAX, EISDIR},
    };
    for (const auto& c : failures) {
        EXPECT_TRUE(testsupport::throws<OSError>(
            [&] { read_whole_file(c.path, c.limit); },
            [&](const OSError& e) {
                EXPECT_EQ(e.errno_(), c.err) << c.path << " " << c.limit;
                EXPECT_EQ(e.filename(), c.path);
            })) << c.path << " " << c.limit;
    }
}

TEST_F(Fs, MkstempMode) {
    TempDir t{"fs", SEARCHABLE};
    // With a mask of 0 the requested mode must arrive unchanged; under 022, for example, 0666
    // would show up as 0644.
    UmaskGuard u(0);
    for (mode_t mode : {0600, 0640, 0666}) {
        auto [fd, name] = mkstemp_mode(".tmp", "key-", t.path(), mode);
        EXPECT_EQ(name.rfind(t.path() + "/key-", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
        // Eight random characters stand between prefix and suffix, and ".tmp" adds the other four.
        EXPECT_EQ(name.size(), (t.path() + "/key-").size() + 8 + 4);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        ::close(fd);
    }
    // A relative directory gives an absolute name.
    std::string cwd = fs::current_path();
    fs::current_path(t.path());
    auto [fd, name] = mkstemp_mode("", "rel", ".", 0600);
    // Restored before the check, so the name has to be valid without the directory it was made
    // from.
    fs::current_path(cwd);
    ::close(fd);
    EXPECT_EQ(name.rfind(t.path() + "/rel", 0), 0u) << name;
    EXPECT_THROW(mkstemp_mode(".tmp", "x", t / "missing"), OSError);
    // Draws 64 characters, more than a file name uses, to check that each comes from the allowed
    // alphabet.
    for (char c : random_name_part(64)) EXPECT_NE(std::string("abcdefghijklmnopqrstuvwxyz0123456789_").find(c), std::string::npos);
}


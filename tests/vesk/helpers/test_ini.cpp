#include "vesk/helpers/ini.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/outcome.h"
#include "vesk/helpers/errors.h"

using vesk::IniError;
using vesk::IniFile;

TEST(Ini, ReadsSectionsKeysAndValues) {
    IniFile f = IniFile::parse(
        "# comment\n"
        "[cache]\n"
        "version = 1\n"
        "Repository=abc\n"
        "; another comment\n"
        "manifest: 00ff \n"
        "empty =\n"
        "\n"
        "[Multi Word]\n"
        "text = first\n"
        "   second\n"
        "\tthird\n");
    EXPECT_EQ(f.sections(), (std::vector<std::string>{"cache", "Multi Word"}));
    EXPECT_EQ(f.get_int("cache", "version"), 1);
    EXPECT_EQ(f.get("cache", "Repository"), "abc");
    EXPECT_FALSE(f.get("cache", "repository"));  // names keep their case
    EXPECT_EQ(f.get("cache", "manifest"), "00ff");
    EXPECT_EQ(f.get("cache", "empty"), "");
    EXPECT_EQ(f.get("Multi Word", "text"), "first\nsecond\nthird");
    EXPECT_FALSE(f.get("nosection", "x"));
    EXPECT_EQ(f.get_or("cache", "missing", "dflt"), "dflt");
    // No interpolation: a value stays as written.
    EXPECT_EQ(IniFile::parse("[a]\nfmt = %(asctime)s %%\n").get("a", "fmt"), "%(asctime)s %%");
}

TEST(Ini, RejectsMalformedFiles) {
    struct Case {
        std::string text, fragment;
    } cases[] = {
        {"key = value\n", "line 1: no section header"},
        {"[a]\nnovalue\n", "line 2: not a key = value line"},
        {"[a]\nk = 1\n[a]\n", "line 3: section a already exists"},
        {"[a]\nk = 1\nk = 2\n", "line 3: option k in section a already exists"},
        {"[a\nk = 1\n", "line 1: malformed section header"},
        {"[]\n", "line 1: empty section name"},
        {std::string("[a]\nk = \0\n", 9), "line 2: NUL character"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(vesk::testsupport::throws<IniError>(
            [&] { IniFile::parse(c.text, "cfg"); },
            [&](const IniError& e) {
                EXPECT_NE(std::string(e.what()).find("cfg, " + c.fragment), std::string::npos) << e.what();
            })) << c.text;
    }
}

TEST(Ini, TypedValues) {
    IniFile f = IniFile::parse("[s]\nyes = Yes\nno = off\nbad = maybe\nnum = -42\nnan = 4x\n");
    EXPECT_EQ(f.get_bool("s", "yes"), true);
    EXPECT_EQ(f.get_bool("s", "no"), false);
    EXPECT_THROW(f.get_bool("s", "bad"), IniError);
    EXPECT_EQ(f.get_int("s", "num"), -42);
    EXPECT_THROW(f.get_int("s", "nan"), IniError);
    EXPECT_FALSE(f.get_int("s", "absent"));
}

TEST(Ini, WritesWhatItReadsBack) {
    IniFile f;
    f.add_section("cache");
    f.set("cache", "version", "1");
    f.set("cache", "Key", "multi\nline value");
    f.add_section("integrity");
    f.set("integrity", "files", "{\"a\": 1}");
    f.set("cache", "version", "2");  // replaces, keeps the position
    std::string text = f.to_string();
    EXPECT_EQ(text, "[cache]\nversion = 2\nKey = multi\n\tline value\n\n[integrity]\nfiles = {\"a\": 1}\n\n");
    IniFile g = IniFile::parse(text);
    EXPECT_EQ(g.get("cache", "Key"), "multi\nline value");
    EXPECT_EQ(g.items("cache"), f.items("cache"));
    EXPECT_THROW(f.set("nosuch", "k", "v"), IniError);
    EXPECT_THROW(f.add_section("cache"), IniError);
    EXPECT_TRUE(f.remove_option("cache", "Key"));
    EXPECT_FALSE(f.has_option("cache", "Key"));
    EXPECT_TRUE(f.remove_section("integrity"));
    EXPECT_EQ(f.sections(), std::vector<std::string>{"cache"});
}

TEST(Ini, ReadFileReportsTheSystemError) {
    try {
        IniFile::read_file("/nonexistent/dir/x.ini");
        FAIL();
    } catch (const vesk::OSError& e) {
        EXPECT_EQ(e.errno_(), ENOENT);
        EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent/dir/x.ini'");
    }
}

TEST(Ini, OptionNamesFoldOnlyWhenAsked) {
    const std::string text = "[repository]\nVersion = 2\nID: abc\n";
    IniFile kept = IniFile::parse(text);
    IniFile folded = IniFile::parse(text, "config", IniFile::OptionCase::Fold);
    struct Case {
        std::string key;
        std::optional<std::string> kept, folded;
    } cases[] = {
        {"Version", "2", "2"},
        {"version", std::nullopt, "2"},
        {"VERSION", std::nullopt, "2"},
        {"id", std::nullopt, "abc"},
        {"ID", "abc", "abc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kept.get("repository", c.key), c.kept) << c.key;
        EXPECT_EQ(folded.get("repository", c.key), c.folded) << c.key;
    }
    // Setting, removing and writing use the folded names; sections keep their case.
    folded.set("repository", "Key", "k");
    EXPECT_EQ(folded.get("repository", "KEY"), "k");
    EXPECT_TRUE(folded.remove_option("repository", "VERSION"));
    EXPECT_EQ(folded.to_string(), "[repository]\nid = abc\nkey = k\n\n");
    EXPECT_FALSE(folded.has_section("Repository"));
    // Two spellings of one option are a duplicate once folded.
    EXPECT_THROW(IniFile::parse("[r]\na = 1\nA = 2\n", "x", IniFile::OptionCase::Fold), IniError);
    EXPECT_NO_THROW(IniFile::parse("[r]\na = 1\nA = 2\n"));
}

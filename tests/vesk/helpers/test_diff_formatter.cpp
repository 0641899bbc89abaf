// The diff line formatter: the text of every key, what --content-only leaves
// out, the formats it refuses, and the JSON line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/formatters.h"
#include "vesk/helpers/parseformat.h"
#include "vesk/helpers/time.h"
#include "vesk/item.h"

namespace vesk {
namespace {

// The name picks the format key that will show the change. For links, directories, devices and
// fifos the kind is the whole text shown, such as "added link".
DiffChange change(std::string name, std::string kind) {
    DiffChange c;
    c.name = std::move(name);
    c.diff_type = std::move(kind);
    return c;
}

// Both sizes are optional, because a content change whose chunks can't be measured carries none;
// with nullopt for both, the line reads "(can't get size)".
DiffChange content(std::string kind, std::optional<int64_t> added, std::optional<int64_t> removed) {
    DiffChange c = change("content", std::move(kind));
    c.added = added;
    c.removed = removed;
    return c;
}

// Builds a metadata change: item1 is the old value and item2 the new one, shown as "[old -> new]".
// The variant's held type must suit the key: a pair for owner, an OutputTimestamp for times, plain
// text for the rest.
DiffChange values(std::string name, DiffChange::Value a, DiffChange::Value b) {
    DiffChange c = change(std::move(name), "modified");
    c.item1 = std::move(a);
    c.item2 = std::move(b);
    return c;
}

// The two items are only deleted placeholders, since the changes are set by hand and not worked
// out from the items. The path is copied three times rather than moved, because the order in which
// constructor arguments are evaluated is not fixed and an early move could empty it for the
// others.
ItemDiff diff_of(std::vector<DiffChange> changes, std::string path = "some/path") {
    ItemDiff d(path, Item::create_deleted(path), Item::create_deleted(path));
    d.set_changes(std::move(changes));
    return d;
}

// Runs the whole path for one line: builds a formatter for the format, wraps the changes in an
// ItemDiff at "some/path" and formats it as text.
std::string one(std::string_view format, std::vector<DiffChange> changes, bool content_only = false) {
    DiffFormatter f{std::string(format), content_only};
    ItemDiff d = diff_of(std::move(changes));
    return f.format_item(d);
}

DateTime t_1() { return DateTime::from_s(1600000000); }
// This time ends in half a second (1700000000.5), while t_1 is a whole second, so the ISO keys are
// tried with and without a fraction.
DateTime t_2() { return DateTime::from_us(1700000000500000LL); }

}  // namespace

TEST(DiffFormatter, TextOfEveryKey) {
    // The expected times come from the same functions the formatter is compared with, so the test
    // holds in whatever time zone it runs.
    const std::string t1 = format_time(t_1()), t2 = format_time(t_2());
    const std::string i1 = OutputTimestamp(t_1()).isoformat(), i2 = OutputTimestamp(t_2()).isoformat();
    struct Case {
        const char* key;
        DiffChange c;
        std::string expected;
    };
    // Content texts fill 27 columns. A modified one is "modified:" (9) plus two signed sizes
    // right-aligned in 9 each, as in " +12.3 MB" and "      0 B". An added or removed one has a
    // single unsigned size pushed to the right edge, with two decimals: 4100 gives "4.10 kB" there
    // but "+4.1 kB" in a modified line. The isomtime and isoctime rows use changes named mtime and
    // ctime, so two keys read one change.
    const std::vector<Case> cases = {
        {"content", content("modified", 4100, 1000), "modified:  +4.1 kB  -1.0 kB"},
        {"content", content("modified", 12345678, 0), "modified: +12.3 MB      0 B"},
        {"content", content("modified", std::nullopt, std::nullopt), "modified:  (can't get size)"},
        {"content", content("added", 4100, 0), "added:              4.10 kB"},
        {"content", content("removed", 0, 999), "removed: " + std::string(13, ' ') + "999 B"},
        {"mode", values("mode", std::string("-rw-r--r--"), std::string("-rwx------")), "[-rw-r--r-- -> -rwx------]"},
        {"type", values("type", std::string("-"), std::string("d")), "[- -> d]"},
        {"owner", values("owner", std::pair<std::string, std::string>("alice", "staff"),
                         std::pair<std::string, std::string>("bob", "wheel")),
         "[alice:staff -> bob:wheel]"},
        {"user", values("user", std::string("alice"), std::string("1001")), "[alice -> 1001]"},
        {"group", values("group", std::string("staff"), std::string("wheel")), "[staff -> wheel]"},
        {"link", change("link", "changed link"), "changed link               "},
        {"directory", change("directory", "added directory"), "added directory            "},
        {"blkdev", change("blkdev", "removed blkdev"), "removed blkdev             "},
        {"chrdev", change("chrdev", "added chrdev"), "added chrdev               "},
        {"fifo", change("fifo", "removed fifo"), "removed fifo               "},
        {"mtime", values("mtime", OutputTimestamp(t_1()), OutputTimestamp(t_2())), "[mtime: " + t1 + " -> " + t2 + "]"},
        {"ctime", values("ctime", OutputTimestamp(t_2()), OutputTimestamp(t_1())), "[ctime: " + t2 + " -> " + t1 + "]"},
        {"isomtime", values("mtime", OutputTimestamp(t_1()), OutputTimestamp(t_2())), "[mtime: " + i1 + " -> " + i2 + "]"},
        {"isoctime", values("ctime", OutputTimestamp(t_1()), OutputTimestamp(t_2())), "[ctime: " + i1 + " -> " + i2 + "]"},
    };
    // Each key runs twice: with its change, for the exact text, and with no changes between "<"
    // and ">", where stray padding or brackets would show up.
    for (const auto& c : cases) {
        EXPECT_EQ(one(std::string("{") + c.key + "}", {c.c}), c.expected) << c.key;
        // A key without its change is empty; so is every other key.
        EXPECT_EQ(one(std::string("<{") + c.key + "}>", {}), "<>") << c.key;
    }
    // The kind texts are as wide as the added and removed contents, so the
    // content-only format keeps its paths in one column.
    EXPECT_EQ(one("{content}", {content("added", 1, 0)}).size(), 27u);
    EXPECT_EQ(one("{content}", {content("removed", 0, 1)}).size(), 27u);
}

TEST(DiffFormatter, ChangeJoinsInItsOwnOrderAndContentOnlyDropsMetadata) {
    // Two content-like changes (content, link) and three metadata ones (mode, user, mtime), so the
    // two calls below can show which group content-only keeps.
    std::vector<DiffChange> all = {
        content("modified", 1000, 0),
        values("mode", std::string("-rw-r--r--"), std::string("-rw-------")),
        values("user", std::string("a"), std::string("b")),
        change("link", "added link"),
        values("mtime", OutputTimestamp(t_1()), OutputTimestamp(t_2())),
    };
    const std::string mtime = "[mtime: " + format_time(t_1()) + " -> " + format_time(t_2()) + "]";
    // One space joins the texts, and each keeps its own padding: "added link" is 10 characters
    // plus 17 of padding, then the joining space, then the mtime text.
    EXPECT_EQ(one("{change}|{path}", all),
              "modified:  +1.0 kB      0 B [-rw-r--r-- -> -rw-------] [a -> b] added link" + std::string(17, ' ') + " " +
                  mtime +
                  "|some/path");
    // With content-only on, mode, user and mtime vanish from {change} and their own keys turn
    // empty as well. The three literal bars stay, which proves that those keys are still accepted
    // and not refused.
    EXPECT_EQ(one("{change}|{mode}|{user}|{isomtime}", all, true),
              "modified:  +1.0 kB      0 B added link" + std::string(17, ' ') + "|||");
}

TEST(DiffFormatter, FormatsItTakesAndRefuses) {
    // The empty format is the content-only one.
    EXPECT_EQ(one("", {content("added", 5, 0)}), "added:                  5 B some/path\n");
    // The constant is passed as an ordinary format and must give the same layout as the empty one:
    // the padded text, one space, the path and a newline.
    EXPECT_EQ(one(DiffFormatter::CONTENT_ONLY_FORMAT, {change("directory", "removed directory")}),
              "removed directory           some/path\n");
    // Padding, and the fixed keys.
    EXPECT_EQ(one("{path:>12}{TAB}{content:.5}{NL}", {content("added", 5, 0)}), "   some/path\tadded\n");
    // In turn: an unknown key, a brace left open, another unknown key, and a number spec on a text
    // key. The constructor itself must throw, so a bad format is reported before any diff is
    // formatted.
    for (const char* bad : {"{size}", "{change", "{atime}", "{path:d}"})
        EXPECT_THROW(DiffFormatter{bad}, InvalidFormat) << bad;
    // Archived names reach a terminal escaped.
    DiffFormatter f("{path}");
    // The literal ends the hex escape at "[", so the name holds one ESC byte followed by plain
    // "[2J". Only the ESC byte is rewritten, as the four characters \x1b.
    ItemDiff d = diff_of({change("fifo", "added fifo")}, "evil\x1b[2J");
    EXPECT_EQ(f.format_item(d), "evil\\x1b[2J");
}

TEST(DiffFormatter, JsonLine) {
    ItemDiff d = diff_of({content("modified", 4100, 1000),
                          values("mode", std::string("-rw-r--r--"), std::string("-rwx------")),
                          change("directory", "added directory")},
                         "d\xc3\xa9j\xc3\xa0");
    // Members come out sorted by name. The content change writes its kind as "type" with byte
    // counts beside it, the mode change is split into old_mode and new_mode, and the directory
    // change has nothing but its text.
    EXPECT_EQ(DiffFormatter::json_line(d),
              R"({"changes": [{"added": 4100, "removed": 1000, "type": "modified"}, )"
              R"({"new_mode": "-rwx------", "old_mode": "-rw-r--r--", "type": "mode"}, )"
              R"({"type": "added directory"}], "path": "d\u00e9j\u00e0"})"
              "\n");
    // Bytes that are not UTF-8 travel exactly in the _b64 member.
    ItemDiff raw = diff_of({}, "a\xff");
    // Asking for JSON overrides the format, so the empty one does not matter here. The byte ff
    // can't be decoded and shows as "?", while path_b64 encodes the bytes 61 ff as "Yf8=".
    EXPECT_EQ(DiffFormatter(std::string()).format_item(raw, true),
              R"({"changes": [], "path": "a?", "path_b64": "Yf8="})"
              "\n");
}

TEST(DiffFormatter, KeysHelpNamesEveryKey) {
    const std::string help = DiffFormatter::keys_help();
    // The loop takes its names from call_keys(), so a key added there without a help line fails
    // here by name. The path and change keys are checked by hand below.
    for (auto k : DiffFormatter::call_keys()) EXPECT_NE(help.find("- " + std::string(k) + ":"), std::string::npos) << k;
    EXPECT_NE(help.find("- path:"), std::string::npos);
    EXPECT_NE(help.find("- change:"), std::string::npos);
}

}  // namespace vesk

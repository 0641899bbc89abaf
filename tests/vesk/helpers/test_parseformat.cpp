/*
 * Checks the helpers that turn raw bytes, command words, sizes, times and stored metadata into
 * text or JSON, and those that parse such text back. Expected strings are compared byte for byte,
 * so padding, key order and rounding count as behaviour here. Text travels as UTF-8 that may hold
 * undecodable bytes, and several tests follow such bytes through a helper. The tests that print
 * local times set TZ for the whole process and have to undo it before they end.
 */
#include "support/outcome.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/jsonout.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/parseformat.h"
#include "vesk/helpers/sizes.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/textparse.h"
#include "vesk/helpers/time.h"
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace vesk {
namespace {

TEST(Surrogates, UndecodableBytesInTextAndJson) {
    // The name mixes a valid two-byte character with a lone 0xff, which can never occur in UTF-8,
    // so both paths of the decoder run.
    std::string name = "caf\xc3\xa9-\xff.txt";
    // the text form encodes back to the very bytes it was read from
    EXPECT_EQ(safe_encode(safe_decode(name)), name);
    // An undecodable byte becomes the lone surrogate 0xDC00 plus its value, so 0xff gives U+DCFF.
    // That code point never comes from valid UTF-8, which is what makes the way back unambiguous.
    EXPECT_EQ(safe_decode("\xff"), std::u32string(1, 0xDCFF));
    EXPECT_EQ(remove_surrogates(name), "caf\xc3\xa9-?.txt");

    // The readable key loses the bad byte to "?", so a second key carries the exact bytes in
    // base64. Text that decodes fully gets no such key, and binary data gets only the base64 one.
    Json j = text_to_json("path", name);
    EXPECT_EQ(j.dump(), R"({"path": "caf\u00e9-?.txt", "path_b64": "Y2Fmw6kt/y50eHQ="})");
    EXPECT_EQ(text_to_json("path", "plain").dump(), R"({"path": "plain"})");
    EXPECT_EQ(binary_to_json("id", "ab").dump(), R"({"id_b64": "YWI="})");
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("a"), "YQ==");
    EXPECT_EQ(base64_encode("abc"), "YWJj");
}

// A single quote can't stand inside single quotes, so join_cmd closes the quoted part, adds the
// quote inside double quotes and opens a new part.
TEST(JoinCmd, ShellQuoting) {
    // ":" is one of the characters that need no quotes
    EXPECT_EQ(join_cmd({"create", "repo::x", "it's"}), "create repo::x 'it'\"'\"'s'");
    // Without the '' an empty argument would vanish when a shell splits the line again.
    EXPECT_EQ(join_cmd({"a", ""}), "a ''");
    EXPECT_EQ(join_cmd({"--exclude=*.tmp", "/a b", "ok_@%+=:,./-"}), "'--exclude=*.tmp' '/a b' ok_@%+=:,./-");
    EXPECT_EQ(join_cmd({"$HOME", "a;b", "\xc3\xa9"}), "'$HOME' 'a;b' '\xc3\xa9'");
    // With the second argument true the undecodable byte is shown as "?". The word is still
    // quoted, since a bare "?" is a shell wildcard.
    EXPECT_EQ(join_cmd({"x\xff"}, true), "'x?'");
    EXPECT_EQ(join_cmd({}), "");
}

TEST(EvalEscapes, EscapesAndTheirFailures) {
    const std::pair<std::string, std::string> good[] = {
        {"\\n", "\n"},
        {"a\\tb", "a\tb"},
        {"\\\\", "\\"},
        {"\\0", std::string(1, '\0')},
        {"\\x41\\101", "AA"},
        {"\\u00e9", "\xc3\xa9"},
        {"\\U0001F600", "\xf0\x9f\x98\x80"},
        {"\\udcff", "\xff"},
        {"\\q", "\\q"},
        {"line\\\ncont", "linecont"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
    };
    for (const auto& [in, out] : good) EXPECT_EQ(eval_escapes(in), out) << in;
    for (const char* bad : {"\\x4", "\\x", "trailing\\", "\\u12", "\\U00110000", "\\ud800", "\\N{DASH}"})
        EXPECT_THROW(eval_escapes(bad), ValueError) << bad;
    EXPECT_EQ(parse_delimiter("\\0"), std::string(1, '\0'));
    EXPECT_THROW(parse_delimiter(""), ValueError);
}

TEST(Lists, StringifiedListsAndCleanLines) {
    EXPECT_EQ(parse_stringified_list("a, b,,c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(parse_stringified_list(""), std::vector<std::string>{});
    EXPECT_EQ(parse_stringified_list(" , x ,"), std::vector<std::string>{"x"});

    // Stripping comes before the comment check, so an indented "#" line is dropped too. A "#"
    // later in a line is ordinary text.
    std::vector<std::string> lines = {"  keep me  ", "", "   ", "# comment", "  # indented comment",
                                      "path # not a comment", "\ttabbed\r"};
    EXPECT_EQ(clean_lines(lines),
              (std::vector<std::string>{"keep me", "path # not a comment", "tabbed"}));
    // Empty strip sets and both flags off must hand back the input unchanged, blank lines and
    // comments included.
    EXPECT_EQ(clean_lines(lines, "", "", false, false), lines);
    EXPECT_EQ(clean_lines({"xxaxx"}, "x", ""), std::vector<std::string>{"axx"});
    // The last flag alone decides about comments: with it off, "# c" is kept although the flag
    // before it is on.
    EXPECT_EQ(clean_line("# c", std::nullopt, std::nullopt, true, false), "# c");
}

TEST(TerminalWidth, CellsOfText) {
    struct Case {
        const char* text;
        size_t width;
    };
    // Width counts terminal cells, neither bytes nor code points: the three CJK characters are
    // nine bytes but six cells.
    const Case cases[] = {
        {"", 0},
        {"backup", 6},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 6},         // three wide CJK characters
        {"\xef\xbc\xa1\xef\xbc\xa2", 4},                     // full-width Latin letters
        {"e\xcc\x81t\xc3\xa9", 3},                           // combining acute accent takes no cell
        {"\xf0\x9f\x98\x80", 2},                             // emoji presentation
        {"a\xe2\x80\x8b" "b", 2},                            // zero-width space
        {"\xff\xfe", 2},                                     // undecodable bytes, one cell each
        {"\xed\x95\x9c\xea\xb8\x80 ok", 7},                  // Hangul syllables
    };
    for (const auto& c : cases) EXPECT_EQ(swidth(c.text), c.width) << c.text;
}

TEST(TerminalWidth, SlicesAndEllipsis) {
    std::string wide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // three characters of two cells each
    EXPECT_EQ(swidth_slice("abcdef", 3), "abc");
    EXPECT_EQ(swidth_slice("abcdef", -2), "ef");
    // A wide character is never split: in three cells only one fits, so the result is two cells
    // wide. A negative width takes cells from the end.
    EXPECT_EQ(swidth_slice(wide, 3), "\xe6\x97\xa5");
    EXPECT_EQ(swidth_slice(wide, -4), "\xe6\x9c\xac\xe8\xaa\x9e");
    EXPECT_EQ(swidth_slice("abc", 0), "");

    std::string text = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
    // Of 20 cells the dots take 3; the other 17 are shared as 7 at the start and 10 at the end.
    EXPECT_EQ(ellipsis_truncate(text, 20), "abcdefg...uvwxyz0123");
    EXPECT_EQ(ellipsis_truncate("short", 10), "short     ");
    // At width 7 no text is kept, only the dots padded to the width. At width 2 the dots still
    // come out whole, so the result can be wider than asked.
    EXPECT_EQ(ellipsis_truncate(text, 7), "...    ");
    EXPECT_EQ(ellipsis_truncate(text, 2), "...");
    EXPECT_EQ(ellipsis_truncate(text, 21).size(), 21u);
}

TEST(FileStatus, OneLetterPerType) {
    // Permission bits don't affect the letter; only the file type does.
    EXPECT_EQ(file_status(S_IFREG | 0644), "A");
    EXPECT_EQ(file_status(S_IFDIR | 0755), "d");
    EXPECT_EQ(file_status(S_IFBLK), "b");
    EXPECT_EQ(file_status(S_IFCHR), "c");
    EXPECT_EQ(file_status(S_IFLNK), "s");
    EXPECT_EQ(file_status(S_IFIFO), "f");
    EXPECT_EQ(file_status(S_IFSOCK), "?");
}

// The unit is chosen with rounding in mind: 999999 is 999.999 kB, which would print as 1000.00, so
// it moves up to 1.00 MB, while 999994 stays 999.99 kB. Plain bytes get no decimals, zero gets no
// sign, and past YB there is no larger unit, so the number just grows.
TEST(Sizes, FormatFileSizeTable) {
    const struct {
        double value;
        int precision;
        bool sign, iec;
        const char* expected;
    } cases[] = {
        {0, 2, false, false, "0 B"},
        {999, 2, false, false, "999 B"},
        {1000, 2, false, false, "1.00 kB"},
        {999999, 2, false, false, "1.00 MB"},
        {999994, 2, false, false, "999.99 kB"},
        {-1500, 2, false, false, "-1.50 kB"},
        {1536, 2, false, true, "1.50 KiB"},
        {1023, 2, false, true, "1023 B"},
        {1048575, 2, false, true, "1.00 MiB"},
        {-1, 2, true, false, "-1 B"},
        {0, 2, true, false, "0 B"},
        {2500, 1, true, false, "+2.5 kB"},
        {123456, 0, false, false, "123 kB"},
        {1234567890, 2, false, false, "1.23 GB"},
        {9223372036854775807.0, 2, false, false, "9.22 EB"},
        {1e30, 2, false, false, "1000000.00 YB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_file_size(c.value, c.precision, c.sign, c.iec), c.expected) << c.value;
}

// Suffixes are decimal and case doesn't matter. A fraction of a byte is cut off: 1.23456789K is
// 1234.56789 and gives 1234.
TEST(Sizes, ParseFileSizeTable) {
    const std::pair<const char*, int64_t> good[] = {
        {"10", 10},
        {"1234", 1234},
        {"1.5k", 1500},
        {"55G", 55000000000},
        {"1.7T", 1700000000000},
        {"0.29K", 290},
        {"2p", 2000000000000000},
        {".5M", 500000},
        {"5.", 5},
        {"1.23456789K", 1234},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
    };
    for (const auto& [text, v] : good) EXPECT_EQ(parse_file_size(text), v) << text;
    // 9223372036854775808 is INT64_MAX + 1, and 9300P is 9.3e18, also above it. The last entry has
    // digits outside ASCII, which are refused as well.
    const char* bad[] = {"",    "10GB", "10B", "-1K",  "+1", "1e3", "inf", "nan", " 10", "10 ", "K",
                         ".",   "1.2.3", "1,5", "0x10", "9223372036854775808", "9300P", "1KK", "١٢"};
    for (const char* b : bad) EXPECT_THROW(parse_file_size(b), ValueError) << b;
}

TEST(Sizes, FileSizeFormatsAsHumanTextAndJsonNumber) {
    FileSize s(1536, true);
    EXPECT_EQ(format("{}", {s}), "1.50 KiB");
    // The width applies to the finished text, so "1.50 KiB" is padded as a whole. Percent
    // formatting and JSON give the bare number instead.
    EXPECT_EQ(format("{:>10}|", {s}), "  1.50 KiB|");
    EXPECT_EQ(format("{x:<10}|", {}, {{"x", FileSize(1000)}}, true), "1.00 kB   |");
    EXPECT_EQ(percent_format("%s", {s}), "1536");
    EXPECT_EQ(Json::obj({{"size", s}}).dump(), R"({"size": 1536})");
    EXPECT_THROW(format("{:.3f}", {s}, {}, true), FormatError);
}

TEST(JsonOutput, DumpAndBasicData) {
    // Keys are given out of order at both levels to show that json_dump sorts nested objects too.
    Json j = Json::obj({{"b", 1}, {"a", Json::obj({{"z", "\xc3\xa9"}, {"y", Json::array()}})}});
    EXPECT_EQ(json_dump(j), "{\n    \"a\": {\n        \"y\": [],\n        \"z\": \"\\u00e9\"\n    },\n    \"b\": 1\n}");

    // POSIX zone strings count westwards, so "XXX-2" is two hours east of UTC and 10:00 prints as
    // 12:00+02:00. tzset makes the C library read the changed variable.
    setenv("TZ", "XXX-2", 1);
    tzset();
    ManifestJson m{"ab" + std::string(62, '0'), "ssh://h/repo", DateTime::from_civil(2024, 5, 1, 10), "repokey-aes-ocb",
                   std::nullopt};
    Json data = basic_json_data(m, std::string("/home/u/.cache/vesk/x"), Json::obj({{"archives", Json::array()}}));
    EXPECT_EQ(json_dump(data),
              "{\n"
              "    \"archives\": [],\n"
              "    \"cache\": {\n"
              "        \"path\": \"/home/u/.cache/vesk/x\"\n"
              "    },\n"
              "    \"encryption\": {\n"
              "        \"mode\": \"repokey-aes-ocb\"\n"
              "    },\n"
              "    \"repository\": {\n"
              "        \"id\": \"ab" + std::string(62, '0') + "\",\n"
              "        \"last_modified\": \"2024-05-01T12:00:00.000000+02:00\",\n"
              "        \"location\": \"ssh://h/repo\"\n"
              "    }\n"
              "}");
    m.keyfile = "/k/f";
    Json without_cache = basic_json_data(m);
    EXPECT_EQ(without_cache.find("cache"), nullptr);
    // Plain dump keeps insertion order, so "mode" precedes "keyfile" here; only json_dump sorts.
    EXPECT_EQ(without_cache.find("encryption")->dump(), R"({"mode": "repokey-aes-ocb", "keyfile": "/k/f"})");
    // The zone is process-wide state and would otherwise reach later tests.
    unsetenv("TZ");
    tzset();
}

TEST(JsonOutput, PrintWritesTheDumpAndANewline) {
    // Descriptor 1 is standard output; it must be captured before json_print runs.
    testsupport::CapturedFd out(1);
    json_print(Json::obj({{"b", 1}, {"a", "x"}}));
    EXPECT_EQ(out.text(), "{\n    \"a\": \"x\",\n    \"b\": 1\n}\n");
}

TEST(JsonOutput, DumpOfStoredMetadata) {
    using msgpack::Value;
    Value meta = Value::map({
        {Value::str("name"), Value::str("arch")},
        {Value::bin("id"), Value::bin("\x7f\x01")},
        {Value::str("bad"), Value::bin("a\xff")},
        {Value::str("text"), Value::bin("caf\xc3\xa9")},
        {Value::str("time"), Value(msgpack::int_to_timestamp(1500000000123456789))},
        {Value::str("list"), Value::array({Value(1), Value(nullptr), Value(true), Value(2.5)})},
        {Value(7), Value::map({})},
    });
    EXPECT_EQ(prepare_dump_dict(meta).dump(),
              R"({"name": "arch", "id": "\u007f7f01", "bad": "\u007f61ff", "text": "caf\u00e9", )"
              R"("time": 1500000000123456789, "list": [1, null, true, 2.5], "7": {}})");
}

TEST(UserFormats, StrictFillingAndPartialFormat) {
    FmtKwargs data = {{"path", "a/b"}, {"size", 1234}, {"NL", "\n"}};
    EXPECT_EQ(format_user("{path:>6} {size:8}{NL}", data), "   a/b     1234\n");
    const struct {
        const char* fmt;
        const char* message;
    } bad[] = {
        {"{path} {nosuch}", "Invalid format \"{path} {nosuch}\": unknown key 'nosuch' in format string"},
        {"{path", "Invalid format \"{path\": expected '}' before end of string"},
        {"path}", "Invalid format \"path}\": Single '}' encountered in format string"},
        {"{size:q}", "Invalid format \"{size:q}\": Unknown format code 'q' for object of type 'int'"},
    };
    // Each message must quote the whole format string and then the cause, and the exit code is 2.
    for (const auto& b : bad) {
        EXPECT_TRUE(testsupport::throws<InvalidFormat>(
            [&] { format_user(b.fmt, data); },
            [&](const InvalidFormat& e) {
                EXPECT_EQ(e.get_message(), b.message);
                EXPECT_EQ(e.exit_mcode(), 2);
            })) << b.fmt;
    }

    FmtKwargs fixed = {{"NL", "\n"}, {"TAB", "\t"}, {"archivename", "arch"}};
    // Only known keys are filled, with their width applied. Unknown fields and doubled braces stay
    // exactly as written, so the result can be formatted again later; {NLX} shows that a key must
    // match in full.
    EXPECT_EQ(partial_format("{archivename:>6}{TAB}{path}{NL}{{NL}}{NLX}{size:8}", fixed),
              "  arch\t{path}\n{{NL}}{NLX}{size:8}");
    EXPECT_EQ(partial_format("{archivename", fixed), "{archivename");
    // A known key is really formatted, so a spec that doesn't suit its value fails at once,
    // whereas the unclosed brace above is passed through.
    EXPECT_THROW(partial_format("{NL:d}", fixed), InvalidFormat);
}

TEST(FormatArchive, NameTimeAndId) {
    setenv("TZ", "UTC", 1);
    tzset();
    // The length is given explicitly so that the id is exactly these two bytes.
    std::string line = format_archive("host-2024", DateTime::from_civil(2024, 5, 1, 10), std::string("\x01\xff", 2));
    // The name is padded to 36 columns: 9 characters plus 27 spaces, then one separating space.
    EXPECT_EQ(line, "host-2024" + std::string(27, ' ') + " Wed, 2024-05-01 10:00:00 +0000 [01ff]");
    unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace vesk

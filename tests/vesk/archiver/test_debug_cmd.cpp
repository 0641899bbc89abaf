// The byte search of debug search-repo-objs: search terms, findings inside
// objects and across the boundary of consecutive objects, and their context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/outcome.h"
#include "vesk/archiver/debug_cmd.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"

using vesk::bin_to_hex;
using vesk::ChunkId;
using vesk::id_hex;
using vesk::archiver::debug_escaped_bytes;
using vesk::archiver::ObjectSearcher;
using vesk::archiver::parse_search_term;

namespace {

// Every byte of the id is n, so different values of n give ids that can be told apart in a
// reported line.
ChunkId search_test_id(uint8_t n) {
    ChunkId id{};
    id.fill(n);
    return id;
}

// Object numbers count from 0 while the ids start at 1, so object 0 carries search_test_id(1) and
// object 1 carries search_test_id(2). The searcher lives only for this call, so no tail of an
// earlier object list can leak into the next check. Feeding order matters, since boundary findings
// depend on which object came just before.
std::vector<std::string> search_lines(const std::string& term, const std::vector<std::string>& objects) {
    std::vector<std::string> lines;
    ObjectSearcher searcher(term, [&](std::string_view line) { lines.emplace_back(line); });
    for (size_t i = 0; i < objects.size(); ++i) searcher.feed(i, search_test_id(static_cast<uint8_t>(i + 1)), objects[i]);
    return lines;
}

// Builds the expected line: the label, then before, term and after in hex, then the same three
// escaped. It goes through debug_escaped_bytes itself, so a wrong escape would go unnoticed here;
// the SearchEscapedBytes test pins that function with literal strings.
std::string search_finding(const std::string& label, const std::string& before, const std::string& term,
                           const std::string& after) {
    return label + ": " + bin_to_hex(before) + " " + bin_to_hex(term) + " " + bin_to_hex(after) + " == " +
           debug_escaped_bytes(before) + " " + debug_escaped_bytes(term) + " " + debug_escaped_bytes(after);
}

}  // namespace

TEST(SearchTerm, TakesHexAndStrFormsOnly) {
    // The explicit length 3 is needed because the first byte is NUL; built from the bare literal,
    // the expected string would be empty.
    EXPECT_EQ(parse_search_term("hex:00ff41"), std::string("\x00\xff\x41", 3));
    EXPECT_EQ(parse_search_term("str:foo bar"), "foo bar");
    EXPECT_EQ(parse_search_term("str:äö"), "äö");
    // In order: non-hex digits, no prefix, nothing after either prefix, an odd number of digits, a
    // prefix in the wrong case, and an empty argument.
    for (const char* bad : {"hex:zz", "foo", "str:", "hex:", "hex:abc", "HEX:00", ""}) {
        EXPECT_TRUE(vesk::testsupport::throws<vesk::CommandError>(
            [&] { parse_search_term(bad); },
            [&](const vesk::CommandError& e) {
                EXPECT_EQ(e.get_message(), "Command error: search term needs to be hex:123abc or str:foobar style") << bad;
                EXPECT_EQ(e.exit_code(), 4);
            })) << bad;
    }
}

TEST(SearchEscapedBytes, PrintableAsciiAsItIsOthersAsHexEscapes) {
    EXPECT_EQ(debug_escaped_bytes("ab~ Z"), "ab~ Z");
    // 0x1f and 0x7f lie just outside the printable range of space to tilde. A newline becomes
    // \x0a, not the short form \n.
    EXPECT_EQ(debug_escaped_bytes(std::string("\x00\x1f\x7f\x80\xff\n", 6)), "\\x00\\x1f\\x7f\\x80\\xff\\x0a");
    // A backslash is printable and is not doubled, so the byte 0x00 and the four typed characters
    // \x00 print alike.
    EXPECT_EQ(debug_escaped_bytes("\\"), "\\");
    EXPECT_EQ(debug_escaped_bytes(""), "");
}

TEST(ObjectSearch, FindingsInsideObjects) {
    const std::string id1 = id_hex(search_test_id(1));
    const std::string id2 = id_hex(search_test_id(2));
    // Longer than the 32-byte context limit, so that clipping shows on both sides.
    const std::string long_before(40, 'x');
    struct Case {
        const char* what;
        std::string term;
        std::vector<std::string> objects;
        std::vector<std::string> lines;
    } cases[] = {
        {"three occurrences: one line, #3, the first one's context",
         "ab", {"12345ab--ab--ab"}, {search_finding("0 " + id1 + " #3", "12345", "ab", "--ab--ab")}},
        {"occurrences do not overlap", "aa", {"aaaaa"}, {search_finding("0 " + id1 + " #2", "", "aa", "aaa")}},
        {"context is at most 32 bytes each side", "T", {long_before + "T" + long_before},
         {search_finding("0 " + id1 + " #1", std::string(32, 'x'), "T", std::string(32, 'x'))}},
        {"no occurrence, no line", "zz", {"abc", "def"}, {}},
        {"objects are numbered in feeding order", "q", {"abc", "q"}, {search_finding("1 " + id2 + " #1", "", "q", "")}},
    };
    for (const auto& c : cases) EXPECT_EQ(search_lines(c.term, c.objects), c.lines) << c.what;
}

// Boundary findings are labelled with both ids joined by a bar and have no # count, unlike
// findings inside one object.
TEST(ObjectSearch, FindingsAcrossTheBoundary) {
    const std::string id1 = id_hex(search_test_id(1));
    const std::string id2 = id_hex(search_test_id(2));
    const std::string id3 = id_hex(search_test_id(3));
    // A term cut in two: reported once, under the later object's number.
    EXPECT_EQ(search_lines("WXYZ", {"....WX", "YZ...."}),
              std::vector<std::string>{search_finding("1 " + id1 + " | " + id2, "....", "WXYZ", "....")});
    // The window is the last n-1+32 bytes before and the first n-1+32 after.
    const std::string pad(50, 'p');
    // With n = 4 the window is 3 + 32 = 35 bytes per side: 33 p and WX, then YZ and 33 p. One p on
    // each side is still cut, as the context stops at 32.
    EXPECT_EQ(search_lines("WXYZ", {pad + "WX", "YZ" + pad}),
              std::vector<std::string>{
                  search_finding("1 " + id1 + " | " + id2, std::string(32, 'p'), "WXYZ", std::string(32, 'p'))});
    // A one-byte term never spans a boundary.
    EXPECT_EQ(search_lines("W", {"abc", "W"}), std::vector<std::string>{search_finding("1 " + id2 + " #1", "", "W", "")});
    // Only consecutive objects: the boundary search starts again each time.
    EXPECT_EQ(search_lines("WXYZ", {"WX", "..", "YZ"}), std::vector<std::string>{});
    // The previous object's tail is kept even when it is shorter than n-1.
    EXPECT_EQ(search_lines("WXYZ", {"abc", "W", "XYZ"}),
              std::vector<std::string>{search_finding("2 " + id2 + " | " + id3, "", "WXYZ", "")});
}

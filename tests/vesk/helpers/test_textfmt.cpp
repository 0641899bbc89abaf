/*
 * Checks text formatting modelled on Python: brace templates, the "%" operator, repr of text,
 * bytes and floats, and UTF-8 decoding that keeps undecodable bytes. Tables of inputs and expected
 * texts, run in loops, carry much of the checking. The tests start with one value and one spec
 * through format_value, go on to whole templates through format, parse_format and percent_format,
 * and end with the lower-level conversions and custom values. Templates are tested in a lenient
 * mode, where unfillable fields stay as written, and in a strict mode, where they raise
 * FormatError.
 */
#include "vesk/helpers/textfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "vesk/helpers/errors.h"

namespace vesk {
namespace {

// Row type shared by the two FormatValue tests. It is a plain aggregate, so the order of its
// members is the order of the values in each row.
struct SpecCase {
    FmtArg value;
    const char* spec;
    const char* expected;
};

// Expected texts are what Python's format(value, spec) gives.
TEST(FormatValue, SpecTable) {
    // Odd padding goes to the right when centring: 42 in "^7" leaves five blanks, two before and
    // three after. Zero padding counts the sign, so -42 in "05" is "-0042". A bool prints as True
    // with an empty spec but as the integer 1 once a width is given. A float with a precision and
    // no type switches to an exponent when the exponent reaches precision minus one: with ".3",
    // 100.0 (exponent 2) becomes "1e+02" while 12.0 (exponent 1) stays "12.0". With ".0f", 2.5
    // gives "2" because the tie goes to the even digit.
    const SpecCase cases[] = {
        {FmtArg(42), "", "42"},
        {FmtArg(42), ">10", "        42"},
        {FmtArg(42), "<6", "42    "},
        {FmtArg(42), "^7", "  42   "},
        {FmtArg(42), "*^7", "**42***"},
        {FmtArg(42), "+", "+42"},
        {FmtArg(-42), "05", "-0042"},
        {FmtArg(42), " ", " 42"},
        {FmtArg(1234567), ",", "1,234,567"},
        {FmtArg(1234567), "_", "1_234_567"},
        {FmtArg(255), "x", "ff"},
        {FmtArg(255), "#X", "0XFF"},
        {FmtArg(8), "#o", "0o10"},
        {FmtArg(5), "#b", "0b101"},
        {FmtArg(65), "c", "A"},
        {FmtArg(3), ".2f", "3.00"},
        {FmtArg(7), "%", "700.000000%"},
        {FmtArg(true), "", "True"},
        {FmtArg(true), ">5", "    1"},
        {FmtArg(3.14159), ".3f", "3.142"},
        {FmtArg(3.14159), "10.2f", "      3.14"},
        {FmtArg(-3.14159), "+.1f", "-3.1"},
        {FmtArg(1.5), "", "1.5"},
        {FmtArg(0.1), "", "0.1"},
        {FmtArg(1e+16), "", "1e+16"},
        {FmtArg(1e-05), "", "1e-05"},
        {FmtArg(123456.789), "e", "1.234568e+05"},
        {FmtArg(123456.789), ".2E", "1.23E+05"},
        {FmtArg(0.000123), "g", "0.000123"},
        {FmtArg(1234567.0), "g", "1.23457e+06"},
        {FmtArg(100.0), ".3", "1e+02"},
        {FmtArg(12.0), ".3", "12.0"},
        {FmtArg(0.5), ".1%", "50.0%"},
        {FmtArg(1234.5), ",.2f", "1,234.50"},
        {FmtArg(1.5), "08.3f", "0001.500"},
        {FmtArg(2.5), ".0f", "2"},
        {FmtArg(HUGE_VAL), "", "inf"},
        {FmtArg(std::nan("")), "F", "NAN"},
        {FmtArg("abc"), "", "abc"},
        {FmtArg("abc"), ">6", "   abc"},
        {FmtArg("abc"), "<6", "abc   "},
        {FmtArg("abc"), "^7", "  abc  "},
        {FmtArg("abc"), "-^7", "--abc--"},
        {FmtArg("abcdef"), ".3", "abc"},
        {FmtArg("abcdef"), ">8.2", "      ab"},
        {FmtArg("ab"), "05", "ab000"},
        // widths and precisions count characters, not bytes
        {FmtArg("äöü"), ">5", "  äöü"},
        {FmtArg("äöü"), ".2", "äö"},
    };
    for (const auto& c : cases) {
        // Several rows share the same spec, so the message adds the value's repr to tell which row
        // failed.
        EXPECT_EQ(format_value(c.value, c.spec), c.expected) << "spec '" << c.spec << "' of " << c.value.repr();
    }
}

TEST(FormatValue, SpecsThatDoNotSuitTheValueThrow) {
    // These rows hold nullptr as the expected text because the loop below never reads that member.
    // An integer takes ".2f", which converts it to a float, but a bare ".2" is an error for it.
    const SpecCase cases[] = {
        {FmtArg("abc"), "d", nullptr},   {FmtArg("abc"), "+", nullptr}, {FmtArg("abc"), "=5", nullptr},
        {FmtArg(5), ".2", nullptr},      {FmtArg(5), "s", nullptr},     {FmtArg(1.5), "d", nullptr},
        {FmtArg(5), "10.2.3", nullptr},  {FmtArg(5), "q", nullptr},     {FmtArg(-1), "c", nullptr},
    };
    for (const auto& c : cases) EXPECT_THROW(format_value(c.value, c.spec), FormatError) << c.spec;
}

// The first braced list holds positional arguments and the second holds named ones. The optional
// fourth argument turns on strict mode and is left out here.
TEST(Format, PositionalNamedAndNested) {
    EXPECT_EQ(format("{} and {}", {"a", 1}), "a and 1");
    EXPECT_EQ(format("{1}{0}{1}", {"a", "b"}), "bab");
    // The nested field is filled before the spec is applied: ">{w}" becomes ">5", which puts three
    // blanks before "ab".
    EXPECT_EQ(format("{x:>{w}}|", {}, {{"x", "ab"}, {"w", 5}}), "   ab|");
    // A conversion runs before the spec, so the width in "!s:>4" applies to the converted text.
    EXPECT_EQ(format("{x!r} {x!s:>4}", {}, {{"x", "ab"}}), "'ab'   ab");
    EXPECT_EQ(format("{{literal}} {}", {1}), "{literal} 1");
    // a name is looked up whole, dots and brackets included
    EXPECT_EQ(format("{stats[nfiles]}", {}, {{"stats[nfiles]", 3}}), "3");
}

// Failure is handled per field: "{} {} {}" with one argument fills the first field and keeps the
// other two. A kept field retains its whole spelling, so "{:d}" given text comes back with braces
// and spec. The deeply nested last row stays verbatim although enough arguments are supplied.
TEST(Format, LenientTemplatesNeverThrow) {
    // Message templates may come from a remote peer: whatever cannot be
    // filled stays as it is written.
    const struct {
        const char* tmpl;
        FmtArgs args;
        const char* expected;
    } cases[] = {
        {"no fields at all", {}, "no fields at all"},
        {"{} {} {}", {"a"}, "a {} {}"},
        {"{5}", {"a"}, "{5}"},
        {"{name}", {"a"}, "{name}"},
        {"open { brace", {"a"}, "open { brace"},
        {"close } brace", {"a"}, "close } brace"},
        {"{:d}", {"text"}, "{:d}"},
        {"{!q}", {"a"}, "{!q}"},
        {"{", {}, "{"},
        {"{:{:{:{}}}}", {1, 2, 3, 4}, "{:{:{:{}}}}"},
    };
    for (const auto& c : cases) {
        // Declared outside the assertion because EXPECT_NO_THROW wraps the assignment in a block
        // of its own, and the result is compared afterwards.
        std::string out;
        EXPECT_NO_THROW(out = format(c.tmpl, c.args)) << c.tmpl;
        EXPECT_EQ(out, c.expected) << c.tmpl;
    }
}

TEST(Format, StrictFormatsReportEveryProblem) {
    const FmtKwargs kw = {{"path", "a/b"}, {"size", 5}};
    // Each template holds a fault that strict mode must report: unbalanced braces, a spec that
    // does not suit the value, a bad conversion, or a missing argument. "{size:{w}}" fails because
    // w is not in kw, while "{}" and "{0}" fail because the positional list is empty.
    const char* bad[] = {"{path",      "path}",     "{pat h}x{",   "{size:.2}", "{path:d}",
                         "{path!x}",   "{path!rr}", "{size:{w}}",  "{}",        "{0}"};
    for (const char* f : bad) EXPECT_THROW(format(f, {}, kw, true), FormatError) << f;
    // Automatic and manual numbering of fields do not mix.
    for (const char* f : {"{}{0}", "{0}{}"}) EXPECT_THROW(format(f, {1, 2}, {}, true), FormatError) << f;

    // Written as try and catch instead of EXPECT_THROW because the exception's key and message are
    // inspected. FAIL leaves the test at once if nothing was thrown.
    try {
        format("{path} {nosuchkey:>5}", {}, kw, true);
        FAIL() << "no error for an unknown key";
    } catch (const FormatKeyError& e) {
        // The key is the bare field name, without the ":>5" that follows it in the template.
        EXPECT_EQ(e.key, "nosuchkey");
        EXPECT_NE(std::string(e.what()).find("nosuchkey"), std::string::npos);
    }
    EXPECT_EQ(format("{path:>6}|{size:03}", {}, kw, true), "   a/b|005");
}

TEST(ParseFormat, SplitsLiteralsAndFields) {
    auto pieces = parse_format("a{{b}}{x!r:>3}c{}d");
    // A piece is a literal followed by an optional field, so the text splits into "a{b}" with x,
    // "c" with an empty field, and a final "d". ASSERT stops the test here, since the indexing
    // below would otherwise run past the end.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].literal, "a{b}");
    EXPECT_EQ(pieces[0].name, "x");
    EXPECT_EQ(pieces[0].conversion, "r");
    EXPECT_EQ(pieces[0].spec, ">3");
    EXPECT_EQ(pieces[1].literal, "c");
    // has_field is what tells "{}", whose name is empty, from trailing text with no field at all.
    EXPECT_TRUE(pieces[1].has_field);
    EXPECT_EQ(pieces[1].name, "");
    EXPECT_EQ(pieces[2].literal, "d");
    EXPECT_FALSE(pieces[2].has_field);
}

// A precision on "%d" sets a minimum number of digits, so "%.3d" of 7 is "007", and a float given
// to "%d" is cut towards zero, 3.9 to 3. The bytes row passes an explicit length because a plain
// literal would end at its leading NUL.
TEST(PercentFormat, DirectiveTable) {
    // Expected texts are what Python's "%" operator gives.
    const struct {
        const char* tmpl;
        FmtArgs args;
        const char* expected;
    } cases[] = {
        {"%s", {FmtArg("x")}, "x"},
        {"%5s|%-5s|", {FmtArg("ab"), FmtArg("cd")}, "   ab|cd   |"},
        {"%.2s", {FmtArg("abcdef")}, "ab"},
        {"%d", {FmtArg(42)}, "42"},
        {"%5d", {FmtArg(42)}, "   42"},
        {"%-5d|", {FmtArg(42)}, "42   |"},
        {"%05d", {FmtArg(-42)}, "-0042"},
        {"%+d", {FmtArg(5)}, "+5"},
        {"% d", {FmtArg(5)}, " 5"},
        {"%x %X %o", {FmtArg(255), FmtArg(255), FmtArg(8)}, "ff FF 10"},
        {"%#x %#o", {FmtArg(255), FmtArg(8)}, "0xff 0o10"},
        {"%.3f", {FmtArg(3.14159)}, "3.142"},
        {"%8.2f", {FmtArg(3.14159)}, "    3.14"},
        {"%-8.2f|", {FmtArg(3.14159)}, "3.14    |"},
        {"%e", {FmtArg(12345.678)}, "1.234568e+04"},
        {"%g", {FmtArg(0.0001)}, "0.0001"},
        {"%.3d", {FmtArg(7)}, "007"},
        {"%r", {FmtArg("it")}, "'it'"},
        {"%r", {FmtArg(5)}, "5"},
        {"%c", {FmtArg(65)}, "A"},
        {"%d", {FmtArg(3.9)}, "3"},
        {"100%% %s", {FmtArg("x")}, "100% x"},
        {"%s%%", {FmtArg(50)}, "50%"},
        {"%i", {FmtArg(7)}, "7"},
        {"%s", {FmtArg()}, "None"},
        {"%s", {FmtArg(true)}, "True"},
        {"%s", {FmtArg(1.5)}, "1.5"},
        {"%s", {FmtArg::bytes(std::string("\0a", 2))}, "b'\\x00a'"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_format(c.tmpl, c.args), c.expected) << c.tmpl;
}

TEST(PercentFormat, MismatchedTemplatesNeverCrash) {
    // Without arguments a template stays verbatim, "%%" included (logging's rule).
    EXPECT_EQ(percent_format("100%% done, %s", {}), "100%% done, %s");
    // Directives without an argument, and directives that do not suit theirs,
    // stay as written.
    EXPECT_EQ(percent_format("%s and %s", {"a"}), "a and %s");
    EXPECT_EQ(percent_format("%d", {"text"}), "%d");
    EXPECT_EQ(percent_format("trailing %", {"a"}), "trailing %");
    // Surplus arguments are ignored instead of being an error.
    EXPECT_EQ(percent_format("%s", {"a", "surplus"}), "a");
    // The requested width does not even fit in 32 bits. The result is capped at 100000 characters,
    // which keeps a template from forcing a huge allocation.
    EXPECT_EQ(percent_format("%99999999999d", {1}).size(), 100000u);
}

// This overload takes an argument count and a callable that makes the argument for an index, so
// costly arguments can be built late. Its output must match that of the list overload for the same
// template.
TEST(PercentFormat, ArgumentsMadeOnDemandAreAskedForInOrderAndOnlyAsUsed) {
    const struct {
        const char* tmpl;
        FmtArgs args;
    } cases[] = {
        {"%s and %d", {FmtArg("a"), FmtArg(2)}},
        {"%s", {FmtArg("a"), FmtArg("surplus"), FmtArg("more")}},
        {"100%% of %s, %s", {FmtArg("x")}},
        {"no directive", {FmtArg(1)}},
        {"100%%", {}},
        {"%d %x %r", {FmtArg("text"), FmtArg(255), FmtArg(1.5)}},
    };
    for (const auto& c : cases) {
        std::vector<size_t> asked;
        std::string got = percent_format(c.tmpl, c.args.size(), [&](size_t i) {
            asked.push_back(i);
            return c.args.at(i);
        });
        EXPECT_EQ(got, percent_format(c.tmpl, c.args)) << c.tmpl;
        // Requiring asked[k] to equal k rules out skipped, repeated and reordered requests in one
        // check.
        for (size_t k = 0; k < asked.size(); ++k) EXPECT_EQ(asked[k], k) << c.tmpl;
    }
    // The surplus is never made.
    size_t made = 0;
    // A million arguments are announced but the template has one directive, so exactly one call is
    // expected.
    percent_format("%s", 1000000, [&](size_t) {
        ++made;
        return FmtArg(1);
    });
    EXPECT_EQ(made, 1u);
}

TEST(Repr, TextAsPythonPrintsIt) {
    const struct {
        // A std::string, not a char pointer, because one row contains a NUL byte.
        std::string text;
        const char* expected;
    } cases[] = {
        {"plain", R"('plain')"},
        {"a'b", R"("a'b")"},
        {"a\"b", R"('a"b')"},
        {"a'b\"c", R"('a\'b"c')"},
        {"tab\there\n", R"('tab\there\n')"},
        {std::string("\x7f\0", 2), R"('\x7f\x00')"},
        {"\xc3\xa9\xe2\x80\x8b", "'\xc3\xa9\\u200b'"},
        {"x\xffy", R"('x\udcffy')"},
        {"\\", R"('\\')"},
        {"\xf0\x9f\xbf\xbf", R"('\U0001ffff')"},
    };
    // Single quotes are the default. Text with a single quote and no double quote switches to
    // double quotes, and text with both keeps single quotes and escapes the inner ones. Printable
    // é stays as it is, while the invisible U+200B is escaped.
    for (const auto& c : cases) EXPECT_EQ(repr_text(c.text), c.expected) << c.text;
}

TEST(Repr, AsciiConversionEscapesEveryNonAsciiCharacter) {
    // e-acute, a zero-width space and an emoji: one of each escape width.
    EXPECT_EQ(format("{!a}", {"caf\xc3\xa9\xe2\x80\x8b\xf0\x9f\x98\x80"}), R"('caf\xe9\u200b\U0001f600')");
    // The undecodable byte 0xff is shown as its surrogate, 0xDC00 + 0xFF = 0xDCFF, and so takes
    // the four-digit form.
    EXPECT_EQ(format("{!a}", {"x\xffy"}), R"('x\udcffy')");
}

TEST(Repr, BytesAsPythonPrintsThem) {
    EXPECT_EQ(repr_bytes("it's"), R"(b"it's")");
    EXPECT_EQ(repr_bytes(std::string("\0\xff\"", 3)), R"(b'\x00\xff"')");
    EXPECT_EQ(repr_bytes("a'b\"c"), R"(b'a\'b"c')");
    EXPECT_EQ(FmtArg::bytes("ab").str(), "b'ab'");
}

TEST(SurrogateEscape, UndecodableBytesRoundTrip) {
    // Beyond valid text, the samples cover stray bytes, a sequence cut short, an encoded
    // surrogate, a code point above the limit and an overlong slash. Decoding and encoding again
    // must return the same bytes for each.
    const std::string samples[] = {"plain", "caf\xc3\xa9", "\xff\xfe", "a\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                   "\xc0\xaf"};
    for (const auto& s : samples) {
        std::u32string cps = decode_surrogateescape(s);
        EXPECT_EQ(encode_surrogateescape(cps), s);
    }
    EXPECT_EQ(decode_surrogateescape("\xff"), std::u32string(1, 0xDCFF));
    EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
    // overlong forms, encoded surrogates and code points beyond U+10FFFF are not UTF-8
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
    // These bytes would spell U+110000, one past the last code point.
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));
}

TEST(FloatRepr, ShortestRoundTrip) {
    EXPECT_EQ(float_repr(0.1), "0.1");
    // The ".0" is kept so that a whole number still reads as a float.
    EXPECT_EQ(float_repr(1.0), "1.0");
    EXPECT_EQ(float_repr(-2.5e-7), "-2.5e-07");
    EXPECT_EQ(float_repr(1e22), "1e+22");
    // The nearest double is 123456789012345680, and 17 significant digits are enough to read the
    // same double back.
    EXPECT_EQ(float_repr(123456789012345678.0), "1.2345678901234568e+17");
}

TEST(FmtArg, CustomValuesFormatThemselves) {
    // The callables are, in order, the formatter that receives the spec, the repr and the str.
    // Each returns a distinct text so that the checks below show which one was called.
    FmtArg a = FmtArg::make_custom([](std::string_view spec) { return "[" + std::string(spec) + "]"; },
                                   [] { return std::string("R"); }, [] { return std::string("S"); });
    // A plain "{}" calls the formatter with an empty spec, giving "[]", while "!r" and "!s" go to
    // the other two callables.
    EXPECT_EQ(format("{} {:%Y} {!r} {!s}", {a, a, a, a}), "[] [%Y] R S");
    EXPECT_EQ(percent_format("%s %r", {a, a}), "S R");
}

}  // namespace
}  // namespace vesk

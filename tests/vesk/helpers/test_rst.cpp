/*
 * Checks the conversion of reStructuredText help into plain or terminal text, from the character
 * reader up to the processing of a whole epilog. The converter moves between states such as text,
 * emphasis and code-block, and a hook called at each change may add to the output, which is how
 * escape sequences get in. Without a hook the same text comes out plain. The lazy form and the
 * terminal form build on this conversion, the latter choosing by the descriptor it is given.
 */
#include "vesk/helpers/rst.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/outcome.h"
#include "vesk/helpers/errors.h"

namespace vesk {
namespace {

// A positive peek looks ahead without moving. A negative one looks back from the character read
// last and leaves that one out: after reading "a", "b" and the newline, peek(-2) gives "ab".
TEST(TextPecker, ReadsPeeksBackwardsAndByLine) {
    TextPecker p("ab\ncd");
    EXPECT_EQ(p.peek(-1), "");  // nothing read yet
    EXPECT_EQ(p.peek(2), "ab");
    EXPECT_EQ(p.read(1), "a");
    EXPECT_EQ(p.peek(-1), "");  // nothing before the first character
    EXPECT_EQ(p.read(1), "b");
    EXPECT_EQ(p.peek(-1), "a");
    EXPECT_EQ(p.peek(-5), "a");  // shorter near the start
    // The next character is the newline, and a peeked line stops before it, so nothing is left of
    // this line.
    EXPECT_EQ(p.peekline(), "");
    EXPECT_EQ(p.read(1), "\n");
    EXPECT_EQ(p.peek(-2), "ab");
    EXPECT_EQ(p.peekline(), "cd");
    EXPECT_EQ(p.readline(), "cd");
    EXPECT_TRUE(p.at_end());
    // Reading at the end gives an empty string, not an error.
    EXPECT_EQ(p.read(3), "");
    EXPECT_EQ(p.peek(4), "");
    EXPECT_EQ(p.readline(), "");
}

// The escape sequences as the test expectations spell them.
const std::string U = "\x1b[4m", B = "\x1b[1m", R = "\x1b[0m";

// Backslash escapes work in plain text only: inside emphasis the backslash is kept and the
// asterisk closes the markup. A code block starts at a double colon ending a line, of which one
// colon stays, and lasts until a line that is not indented. In fill mode the width of both markers
// is added as blanks after the closing one: `a` gets two and ``b`` four, which keeps table columns
// in place. In terminal output these blanks follow the reset sequence.
TEST(RstToText, RendersEveryMarkup) {
    const RstReferences refs = {{"key_files", "Internals -> Key files"}, {"x", "X"}};
    struct Case {
        std::string name, rst, plain, terminal;
    } cases[] = {
        {"plain text and UTF-8 pass", "caf\xc3\xa9 \xe2\x80\x94 ok\n", "caf\xc3\xa9 \xe2\x80\x94 ok\n",
         "caf\xc3\xa9 \xe2\x80\x94 ok\n"},
        {"emphasis", "a *b* c", "a b c", "a " + U + "b" + R + " c"},
        {"interpreted", "a `b` c", "a b c", "a " + U + "b" + R + " c"},
        {"strong", "a **b** c", "a b c", "a " + B + "b" + R + " c"},
        {"literal", "a ``b`` c", "a b c", "a " + U + "b" + R + " c"},
        {"literal holds single markers", "``a*b`c``", "a*b`c", U + "a*b`c" + R},
        {"escaped asterisk and backtick", "\\*.pyc \\`x", "*.pyc `x", "*.pyc `x"},
        {"escaped marker inside emphasis stays", "*a\\*", "a\\", U + "a\\" + R},
        {"reference", "see :ref:`key_files`.", "see Internals -> Key files.", "see Internals -> Key files."},
        {"reference name across a line break", "see :ref:`key_\nfiles`", "see Internals -> Key files",
         "see Internals -> Key files"},
        {"colon without a blank before is no reference", "a:ref:`x`", "a:ref:x", "a:ref:" + U + "x" + R},
        {"code block", "Example::\n\n    vesk *x* ``y``\n\nAfter *z*\n",
         "Example:\n\n    vesk *x* ``y``\n\nAfter z\n", "Example:\n\n    vesk *x* ``y``\n\nAfter " + U + "z" + R + "\n"},
        {"code block goes on across indented paragraphs", "E::\n\n    a *\n\n    b *\n\nc *d*",
         "E:\n\n    a *\n\n    b *\n\nc d", "E:\n\n    a *\n\n    b *\n\nc " + U + "d" + R},
        {"code block may end the text", "E::\n\n    a *\n", "E:\n\n    a *\n", "E:\n\n    a *\n"},
        {"standalone double colon", "Run:\n\n::\n\n    x\n\ny", "Run:\n\n:\n\n    x\n\ny", "Run:\n\n:\n\n    x\n\ny"},
        {"double colon inside a line stays", "a::b", "a::b", "a::b"},
        {"note directive", "Text.\n\n.. note::\n    Be careful.\n", "Text.\n\nNote:\n    Be careful.\n",
         "Text.\n\n" + B + "Note:" + R + "\n    Be careful.\n"},
        {"directive with arguments", ".. warning:: mind this\n", "Warning:\nmind this\n",
         B + "Warning:" + R + "\nmind this\n"},
        {"experimental container", "A\n\n.. container:: experimental\n\n   New.\n", "A\n\n++ Experimental ++\n\n   New.\n",
         "A\n\n" + B + "++ Experimental ++" + R + "\n\n   New.\n"},
        {"comments are dropped", ".. a comment\nA\n\n.. another one\nB\n", "A\n\nB\n", "A\n\nB\n"},
        {"two dots not after an empty line stay", "A\n.. b\n", "A\n.. b\n", "A\n.. b\n"},
        {"fill mode pads closed markup",
         ".. nanorst: inline-fill\n`a` x\n``b`` x\n*c* x\n**d** x\n\n.. nanorst: inline-replace\n`a` x\n",
         "a   x\nb     x\nc   x\nd     x\n\na x\n",
         U + "a" + R + "   x\n" + U + "b" + R + "     x\n" + U + "c" + R + "   x\n" + B + "d" + R + "     x\n\n" + U +
             "a" + R + " x\n"},
        {"a switch not after an empty line is text", ".. nanorst: inline-fill\n`a`\n.. nanorst: inline-replace\n`a`",
         "a  \n.. nanorst: inline-replace\na  ", U + "a" + R + "  \n.. nanorst: inline-replace\n" + U + "a" + R + "  "},
        {"fill mode switched off after an empty line", ".. nanorst: inline-fill\n`a`\n\n.. nanorst: inline-replace\n`a`",
         "a  \n\na", U + "a" + R + "  \n\n" + U + "a" + R},
        {"fill mode keeps table columns aligned",
         ".. nanorst: inline-fill\n\n=========== ====\n**mode**    `x`\nrepokey     y\n",
         "\n=========== ====\nmode        x  \nrepokey     y\n",
         "\n=========== ====\n" + B + "mode" + R + "        " + U + "x" + R + "  \nrepokey     y\n"},
    };
    // Each source is rendered twice, without a hook and with the escape hook, so a change to the
    // state handling must hold for both columns.
    for (const auto& c : cases) {
        EXPECT_EQ(rst_to_text(c.rst, {}, refs), c.plain) << c.name;
        EXPECT_EQ(rst_to_text(c.rst, ansi_escapes, refs), c.terminal) << c.name;
    }
}

// The text must end in the plain state. A single asterisk does not close strong text, so "a **b*"
// is still strong at the end. An unescaped wildcard such as "*.pyc" opens emphasis that nothing
// closes; help texts have to write "\*.pyc".
TEST(RstToText, MalformedMarkupIsAProgrammingError) {
    struct Case {
        std::string rst, message;
    } cases[] = {
        {"a *b", "Invalid final state 'emphasis' (This usually indicates unmatched */**)"},
        {"a **b*", "Invalid final state 'strong'"},
        {"a ``b`", "Invalid final state 'literal'"},
        {"a `b", "Invalid final state 'interpreted'"},
        {"rm *.pyc", "Invalid final state 'emphasis'"},
        {"see :ref:`nowhere`", "Undefined reference in Archiver help: 'nowhere' \xe2\x80\x94 please add reference "
                               "substitution to 'rst_plain_text_references'"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(testsupport::throws<ProgrammingError>(
            [&] { rst_to_text(c.rst); },
            [&](const ProgrammingError& e) {
                // Searching for a part lets a row stop after the state name and leave out the rest
                // of the message.
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.rst << ": " << e.what();
            })) << c.rst << " rendered";
    }
}

// The hook runs before the text of the new state is written. Its bar therefore stands before the
// "a" on entering emphasis, before the colon on entering the code block, and before the line
// breaks that follow the block.
TEST(RstToText, HookSeesEveryStateChange) {
    std::string log;
    RstStateHook hook = [&](RstState a, RstState b, std::string& out) {
        log += std::string(rst_state_name(a)) + ">" + std::string(rst_state_name(b)) + " ";
        out += "|";
    };
    EXPECT_EQ(rst_to_text("*a* x::\n\n    c\n\nd", hook), "|a| x|:\n\n    c|\n\nd");
    EXPECT_EQ(log, "text>emphasis emphasis>text text>code-block code-block>text ");
}

// One emphasis means two state changes, one in and one out. The count is still 2 after four uses
// of the value; a second conversion would make it 4.
TEST(RstToTextLazy, ConvertsOnFirstUseOnly) {
    int calls = 0;
    RstToTextLazy lazy("*a* b", [&](RstState, RstState, std::string&) { ++calls; }, nullptr);
    EXPECT_FALSE(lazy.converted());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(lazy.contains("a b"));
    EXPECT_EQ(lazy + "!", "a b!");
    EXPECT_EQ("<" + lazy, "<a b");
    EXPECT_EQ(std::string(lazy.begin(), lazy.end()), "a b");
    EXPECT_EQ(calls, 2);  // converted once
}

TEST(RstToTerminal, EscapesOnlyForATerminal) {
    // A pipe is a descriptor that is no terminal, so the markup must vanish without escapes.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    EXPECT_EQ(rst_to_terminal("**a**", nullptr, pipefd[1]).str(), "a");
    close(pipefd[0]);
    close(pipefd[1]);
    // O_NOCTTY keeps the pseudo terminal from becoming the controlling terminal of the test
    // process. The other side can be opened only after grantpt and unlockpt.
    int pty = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty < 0 || grantpt(pty) != 0 || unlockpt(pty) != 0) GTEST_SKIP() << "no pseudo terminal here";
    int tty = open(ptsname(pty), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    EXPECT_EQ(rst_to_terminal("**a**", nullptr, tty).str(), B + "a" + R);
    close(tty);
    close(pty);
}

TEST(ProcessEpilog, DedentsDropsManLinesAndResolvesReferences) {
    const std::string epilog =
        "    First ``x``.\n"
        "    \n"
        "    .. man NOTES\n"
        "      See :ref:`key_files` and :ref:`vesk_patterns`.\n";
    // Output of the test program is not a terminal under ctest.
    if (isatty(1)) GTEST_SKIP() << "standard output is a terminal";
    // The four blanks common to the lines are removed, so the last line keeps two of its six. The
    // ".. man" line goes as a whole, and the line of blanks becomes an empty one.
    EXPECT_EQ(process_epilog(epilog).str(),
              "First x.\n\n  See Internals -> Data structures and file formats -> Key files and \"vesk help patterns\".\n");
    // Adding or removing a built-in reference means changing this count.
    EXPECT_EQ(rst_plain_text_references().size(), 7u);
}

}  // namespace
}  // namespace vesk

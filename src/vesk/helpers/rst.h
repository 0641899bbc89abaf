// The renderer of the small reST dialect that every help text of the program
// is written in (command epilogs and help topics): plain text for pipes, with
// ANSI underline and bold added when the output is a terminal.
//
//   auto text = rst_to_terminal(topic_rst, {});   // nothing converted yet
//   write_stdout(text.str());                      // converted here, once
//
// The dialect, as the help texts use it:
//   *emphasis* and `interpreted`  -> the words (underlined on a terminal)
//   **strong**                    -> the words (bold)
//   ``literal``                   -> the words (underlined)
//   \* and \`                     -> a literal asterisk or backtick
//   :ref:`name`                   -> the plain text the reference table gives
//   word::  (at a line end)       -> "word:", then a code block that runs to
//                                    the first empty line followed by a line
//                                    not indented by four blanks; nothing in
//                                    it is markup
//   .. name:: args (after an empty line) -> "Name:" (bold), then the args
//   .. container:: experimental   -> "++ Experimental ++" (bold)
//   .. anything else              -> dropped (a comment); the comments
//                                    "nanorst: inline-fill" and
//                                    "nanorst: inline-replace" switch the
//                                    inline mode
// In fill mode every removed markup character of an inline markup is
// replaced by a blank when it closes (two for `x` and *x*, four for ``x``
// and **x**), so columns of a table built from marked-up words stay aligned.
//
// The input is UTF-8 (or any bytes): every marker is ASCII, so multi-byte
// characters pass through untouched.
//
// Help texts are the program's own, so malformed markup is a programming
// error (ProgrammingError), found by the test that renders every help text:
// an inline markup left open at the end, or a reference missing from the
// table. A code block may run to the end of the text.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vesk {

// A cursor over a text: a position that starts at 0.
class TextPecker {
public:
    explicit TextPecker(std::string_view text) : text_(text) {}
    // The next n characters (fewer at the end); advances past them.
    std::string_view read(size_t n = 1);
    // n >= 0: the next n characters, without advancing. n < 0: the |n|
    // characters before the one read last (peek(-1) is the character before
    // it); shorter or empty near the start of the text.
    std::string_view peek(std::ptrdiff_t n = 1) const;
    // The characters up to (not including) the next newline or the end.
    std::string_view peekline() const;
    // The same, advancing past them (not past the newline).
    std::string_view readline();
    size_t position() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

enum class RstState { Text, Emphasis, Interpreted, Strong, Literal, CodeBlock };

// "text", "emphasis", "interpreted", "strong", "literal", "code-block".
std::string_view rst_state_name(RstState state);

// Called at every state change; may write to the output.
using RstStateHook = std::function<void(RstState old_state, RstState new_state, std::string& out)>;
// Reference name -> the plain text that stands for it.
using RstReferences = std::map<std::string, std::string, std::less<>>;

// The plain text of rst. ProgrammingError for an undefined reference and for
// markup left open at the end.
std::string rst_to_text(std::string_view rst, const RstStateHook& hook = {}, const RstReferences& references = {});

// Writes a directive: "++ Experimental ++" for "container" with argument
// "experimental", else the name in title case with ":" and a newline, then
// the arguments (if any) and a newline; the words in strong state.
void process_directive(std::string_view name, std::string_view arguments, std::string& out,
                       const RstStateHook& hook = {});

// The terminal hook: underline (ESC[4m) entering emphasis, interpreted or
// literal, bold (ESC[1m) entering strong, reset (ESC[0m) leaving any of them
// back to text; nothing for other changes.
void ansi_escapes(RstState old_state, RstState new_state, std::string& out);

// A help text converted on first use and kept. Not safe for concurrent first
// use from several threads (help is printed by the main thread).
class RstToTextLazy {
public:
    RstToTextLazy(std::string rst, RstStateHook hook, const RstReferences* references);
    const std::string& str() const;
    operator const std::string&() const { return str(); }
    bool contains(std::string_view needle) const { return str().find(needle) != std::string::npos; }
    size_t size() const { return str().size(); }
    std::string::const_iterator begin() const { return str().begin(); }
    std::string::const_iterator end() const { return str().end(); }
    bool converted() const { return text_.has_value(); }
    friend std::string operator+(const RstToTextLazy& a, std::string_view b) { return a.str() + std::string(b); }
    friend std::string operator+(std::string_view a, const RstToTextLazy& b) { return std::string(a) + b.str(); }
    friend std::ostream& operator<<(std::ostream& os, const RstToTextLazy& t) { return os << t.str(); }

private:
    std::string rst_;
    RstStateHook hook_;
    const RstReferences* references_;  // static tables; may be null
    mutable std::optional<std::string> text_;
};

// The text of rst for the descriptor fd: with ansi_escapes when fd is a
// terminal, plain otherwise. references must outlive the result.
RstToTextLazy rst_to_terminal(std::string rst, const RstReferences* references = nullptr, int fd = 1);

// The cross-reference labels of the program's long help texts and the plain
// text shown for each.
const RstReferences& rst_plain_text_references();

// A command's long help text as shown: the common indentation removed, lines
// beginning ".. man" (manual page material) dropped, rendered for standard
// output with rst_plain_text_references.
RstToTextLazy process_epilog(std::string_view epilog);

}  // namespace vesk

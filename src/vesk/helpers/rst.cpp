/*
 * Turns the small reST dialect of the help texts into plain text. Renderer takes its input one
 * character at a time through a TextPecker and keeps one current state; markup changes that state
 * through change(), which lets the hook write to the output, and ordinary characters are copied.
 * Directives go to process_directive, which calls the hook itself. RstToTextLazy puts the
 * conversion off until str() is first called, and process_epilog dedents and filters a text before
 * wrapping it in one.
 */
#include "vesk/helpers/rst.h"

#include <cctype>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/process.h"

namespace vesk {

// ---------------------------------------------------------------- TextPecker

std::string_view TextPecker::read(size_t n) {
    // substr throws for a start beyond the text, hence the clamp. pos_ moves by what was really
    // read, so a read at the end gives an empty view and stays put.
    std::string_view r = text_.substr(std::min(pos_, text_.size()), n);
    pos_ += r.size();
    return r;
}

std::string_view TextPecker::peek(std::ptrdiff_t n) const {
    if (n >= 0) return text_.substr(std::min(pos_, text_.size()), static_cast<size_t>(n));
    // The character read last stands at pos_ - 1; the |n| before it end there.
    if (pos_ < 1) return {};
    // With "abc" read to the end, pos_ is 3 and end is 2: peek(-1) gives "b", and peek(-5) gives
    // "ab" because start stops at 0.
    size_t end = pos_ - 1;
    size_t want = static_cast<size_t>(-n);
    size_t start = end >= want ? end - want : 0;
    return text_.substr(start, end - start);
}

std::string_view TextPecker::peekline() const {
    size_t start = std::min(pos_, text_.size());
    size_t nl = text_.find('\n', start);
    return text_.substr(start, (nl == std::string_view::npos ? text_.size() : nl) - start);
}

std::string_view TextPecker::readline() {
    std::string_view r = peekline();
    pos_ += r.size();
    return r;
}

// ---------------------------------------------------------------- rendering

std::string_view rst_state_name(RstState state) {
    switch (state) {
        case RstState::Text: return "text";
        case RstState::Emphasis: return "emphasis";
        case RstState::Interpreted: return "interpreted";
        case RstState::Strong: return "strong";
        case RstState::Literal: return "literal";
        case RstState::CodeBlock: return "code-block";
    }
    return "?";
}

namespace {

// False for the empty view that peek(-1) gives at the start of a text. The cast matters because
// isspace is undefined for negative values, which a plain char can hold for UTF-8 bytes.
bool is_blank(std::string_view c) { return c.size() == 1 && std::isspace(static_cast<unsigned char>(c[0])); }

std::string_view trim_space(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// "note" -> "Note", "see-also" -> "See-Also": each run of letters capitalised.
std::string title_case(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    bool start = true;
    for (char ch : s) {
        auto u = static_cast<unsigned char>(ch);
        if (std::isalpha(u)) {
            r.push_back(static_cast<char>(start ? std::toupper(u) : std::tolower(u)));
            start = false;
        } else {
            r.push_back(ch);
            start = true;
        }
    }
    return r;
}

// Good for one conversion, since run() moves the output out. The hook and the reference table are
// held by reference and must outlive the object.
class Renderer {
public:
    Renderer(std::string_view rst, const RstStateHook& hook, const RstReferences& refs)
        : in_(rst), hook_(hook), refs_(refs) {
        out_.reserve(rst.size());
    }

    std::string run() {
        while (!in_.at_end()) step();
        // An example at the very end of a text has nothing after it to end
        // it; that is not unmatched markup.
        if (state_ == RstState::CodeBlock) change(RstState::Text);
        if (state_ != RstState::Text)
            throw ProgrammingError("Invalid final state '" + std::string(rst_state_name(state_)) +
                                   "' (This usually indicates unmatched */**)");
        return std::move(out_);
    }

private:
    // The hook runs before any text of the new state is appended, so with ansi_escapes the words
    // of *a* stand exactly between the underline and the reset.
    void change(RstState to) {
        if (hook_) hook_(state_, to, out_);
        state_ = to;
    }
    // Called after change(RstState::Text), so the blanks follow the reset and are not underlined
    // themselves.
    void pad(size_t n) {
        if (fill_) out_.append(n, ' ');
    }

    void step() {
        // run() checks at_end() first, so c always holds one character. n is empty after the last
        // one, so a two-character marker cannot match there.
        std::string_view c = in_.read(1);
        std::string_view n = in_.peek(1);
        switch (state_) {
            case RstState::Text:
                if (text_step(c[0], n)) return;
                break;
            case RstState::Emphasis:
            case RstState::Interpreted:
                // Other markers are ordinary characters in here: a backtick inside *...* is
                // copied.
                if (c[0] == (state_ == RstState::Emphasis ? '*' : '`')) {
                    change(RstState::Text);
                    pad(2);
                    return;
                }
                break;
            case RstState::Literal:
                // A single backtick does not close a literal: ``a`b`` gives a`b.
                if (c == "`" && n == "`") {
                    in_.read(1);
                    change(RstState::Text);
                    pad(4);
                    return;
                }
                break;
            case RstState::Strong:
                if (c == "*" && n == "*") {
                    in_.read(1);
                    change(RstState::Text);
                    // Four blanks for the four asterisks, like ``literal``: the
                    // same column rule for every markup in a fill region.
                    pad(4);
                    return;
                }
                break;
            case RstState::CodeBlock:
                // The look-ahead works on a copy of the cursor, so both newlines still reach the
                // output. The empty line right after "::" does not get here, as an indented line
                // follows it and n is then a blank. Two empty lines in a row end the block,
                // because the line peeked at is empty.
                if (c == "\n" && n == "\n") {
                    // The line after the empty line decides.
                    TextPecker ahead = in_;
                    ahead.read(1);
                    if (ahead.peekline().substr(0, 4) != "    ") change(RstState::Text);
                }
                break;
        }
        out_.append(c);
    }

    // Markup of the text state; true when c has been dealt with.
    bool text_step(char c, std::string_view n) {
        // Only the backslash is dropped. On the next step peek(-1) still finds it in the input,
        // which skips the markup tests below, and the marker is copied as text.
        if (c == '\\' && (n == "*" || n == "`")) return true;
        if (in_.peek(-1) != "\\") {
            // A single marker must be told from a double one before the state changes. As the last
            // character of the text it also counts as single, and run() then throws for the state
            // left open.
            if ((c == '*' || c == '`') && n != std::string_view(&c, 1)) {
                change(c == '*' ? RstState::Emphasis : RstState::Interpreted);
                return true;
            }
            if (c == '*' && n == "*") {
                in_.read(1);
                change(RstState::Strong);
                return true;
            }
            if (c == '`' && n == "`") {
                in_.read(1);
                change(RstState::Literal);
                return true;
            }
            // White space must stand before the colon, so a:ref:`x` is no reference. read(5)
            // leaves the cursor on the first character of the name.
            if (c == ':' && is_blank(in_.peek(-1)) && in_.peek(5) == "ref:`") {
                in_.read(5);
                reference();
                return true;
            }
            // Both colons and the newline are consumed and one colon is written back: "Example::"
            // becomes "Example:".
            if (c == ':' && in_.peek(2) == ":\n") {
                in_.read(2);
                change(RstState::CodeBlock);
                out_.append(":\n");
                return true;
            }
        }
        // The cursor is already past c, so position 1 means the first character of the text.
        // read(2) takes the second dot and the blank after it, leaving "note:: text" as the line
        // for ".. note:: text"; the newline is consumed too.
        if (c == '.' && n == "." && (in_.position() == 1 || in_.peek(-2) == "\n\n")) {
            in_.read(2);
            std::string_view line = in_.readline();
            in_.read(1);
            directive(line);
            return true;
        }
        return false;
    }

    void reference() {
        std::string name;
        while (!in_.at_end()) {
            std::string_view ch = in_.read(1);
            if (ch == "`") break;
            // Newlines are dropped so that a label wrapped over two lines still matches its table
            // key.
            if (ch != "\n") name.append(ch);
        }
        auto it = refs_.find(name);
        if (it == refs_.end())
            throw ProgrammingError("Undefined reference in Archiver help: '" + name +
                                   "' \xe2\x80\x94 please add reference substitution to 'rst_plain_text_references'");
        // Appended directly, so markup characters in the substituted text are not interpreted.
        out_.append(it->second);
    }

    void directive(std::string_view line) {
        size_t sep = line.find("::");
        if (sep == std::string_view::npos) {
            std::string_view comment = trim_space(line);
            // The mode holds from here until the other comment appears, and affects only markup
            // that closes after it.
            if (comment == "nanorst: inline-fill") fill_ = true;
            else if (comment == "nanorst: inline-replace") fill_ = false;
            return;
        }
        process_directive(line.substr(0, sep), trim_space(line.substr(sep + 2)), out_, hook_);
    }

    TextPecker in_;
    const RstStateHook& hook_;
    const RstReferences& refs_;
    std::string out_;
    RstState state_ = RstState::Text;
    bool fill_ = false;
};

}  // namespace

std::string rst_to_text(std::string_view rst, const RstStateHook& hook, const RstReferences& references) {
    return Renderer(rst, hook, references).run();
}

// For "note" and "Keep it." this writes "Note:", a newline, "Keep it." and a newline. The colon
// belongs to the strong words; the arguments are copied as they are, without looking for markup.
void process_directive(std::string_view name, std::string_view arguments, std::string& out, const RstStateHook& hook) {
    auto strong = [&](std::string_view words) {
        if (hook) hook(RstState::Text, RstState::Strong, out);
        out.append(words);
        if (hook) hook(RstState::Strong, RstState::Text, out);
    };
    if (name == "container" && arguments == "experimental") {
        strong("++ Experimental ++");
        out.push_back('\n');
        return;
    }
    strong(title_case(name) + ":");
    out.push_back('\n');
    if (!arguments.empty()) {
        out.append(arguments);
        out.push_back('\n');
    }
}

void ansi_escapes(RstState old_state, RstState new_state, std::string& out) {
    auto inline_markup = [](RstState s) {
        return s == RstState::Emphasis || s == RstState::Interpreted || s == RstState::Literal || s == RstState::Strong;
    };
    // One full reset is enough on leaving, because Renderer enters inline states only from Text
    // and returns only to Text: nothing nested has to be restored.
    if (old_state == RstState::Text) {
        if (new_state == RstState::Strong) out.append("\x1b[1m");
        else if (inline_markup(new_state)) out.append("\x1b[4m");
    } else if (new_state == RstState::Text && inline_markup(old_state)) {
        out.append("\x1b[0m");
    }
}

// ---------------------------------------------------------------- lazy text

RstToTextLazy::RstToTextLazy(std::string rst, RstStateHook hook, const RstReferences* references)
    : rst_(std::move(rst)), hook_(std::move(hook)), references_(references) {}

const std::string& RstToTextLazy::str() const {
    if (!text_) {
        static const RstReferences none;
        // text_ is set only once rst_to_text has returned, so after a ProgrammingError the next
        // call converts again. Later calls return the same string, which keeps the iterators of
        // begin() and end() a matching pair.
        text_ = rst_to_text(rst_, hook_, references_ ? *references_ : none);
    }
    return *text_;
}

RstToTextLazy rst_to_terminal(std::string rst, const RstReferences* references, int fd) {
    // The terminal test happens now, not at the first str(), so the choice of hook is fixed when
    // the object is made.
    return RstToTextLazy(std::move(rst), is_terminal(fd) ? RstStateHook(ansi_escapes) : RstStateHook(), references);
}

// ---------------------------------------------------------------- epilogs

const RstReferences& rst_plain_text_references() {
    // Lives until the process ends, so process_epilog can pass its address to a lazy text. The
    // first entry is split before the A because the hex escape would otherwise take that letter as
    // a further digit.
    static const RstReferences refs = {
        {"a_status_oddity", "\"I am seeing \xe2\x80\x98" "A\xe2\x80\x99 (added) status for an unchanged file!?\""},
        {"separate_compaction", "\"Separate compaction\""},
        {"list_item_flags", "\"Item flags\""},
        {"vesk_patterns", "\"vesk help patterns\""},
        {"vesk_placeholders", "\"vesk help placeholders\""},
        {"key_files", "Internals -> Data structures and file formats -> Key files"},
        {"vesk_key_export", "vesk key export --help"},
    };
    return refs;
}

namespace {

// The common leading blanks of all lines that are not blank are removed;
// blank lines become empty.
std::vector<std::string_view> dedented_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // The <= keeps the empty line after a final newline: "a\n" gives "a" and "".
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    std::optional<std::string_view> margin;
    for (auto line : lines) {
        size_t k = line.find_first_not_of(" \t");
        if (k == std::string_view::npos) continue;
        std::string_view lead = line.substr(0, k);
        if (!margin) {
            margin = lead;
        } else {
            // Compared character by character, so a tab does not match a blank. Leads of 4 and 8
            // blanks leave a margin of 4.
            size_t common = 0;
            while (common < margin->size() && common < lead.size() && (*margin)[common] == lead[common]) ++common;
            margin = margin->substr(0, common);
        }
    }
    for (auto& line : lines) {
        // Every line that is not blank begins with the margin, so remove_prefix stays in range; a
        // blank line may be shorter and is emptied instead.
        if (line.find_first_not_of(" \t") == std::string_view::npos) line = {};
        else line.remove_prefix(margin ? margin->size() : 0);
    }
    return lines;
}

}  // namespace

RstToTextLazy process_epilog(std::string_view epilog) {
    std::string kept;
    kept.reserve(epilog.size());
    bool first = true;
    // Dedenting comes first because the ".. man" test looks at column 0. Only that line itself is
    // dropped.
    for (auto line : dedented_lines(epilog)) {
        if (line.substr(0, 6) == ".. man") continue;
        // A flag and not kept.empty(): a leading empty line leaves kept empty, yet the line after
        // it still needs its newline.
        if (!first) kept.push_back('\n');
        kept.append(line);
        first = false;
    }
    return rst_to_terminal(std::move(kept), &rst_plain_text_references());
}

}  // namespace vesk

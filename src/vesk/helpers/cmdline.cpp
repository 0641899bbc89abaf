/*
 * Splits a command line into words and goes the other way, turning words into shell text or a
 * bracketed list for messages. The splitter is a single pass whose branches handle blanks,
 * backslashes, the two kinds of quotes and plain characters, all adding to one current word.
 * join_cmd quotes each argument through shell_quote, so its output splits back into the same words
 * unless surrogates are removed.
 */
#include "vesk/helpers/cmdline.h"

#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"

namespace vesk {

std::vector<std::string> shell_split(std::string_view line) {
    std::vector<std::string> words;
    std::string cur;
    // Kept apart from whether cur is empty, so that '' yields an empty word while a run of blanks
    // yields none.
    bool in_word = false;
    size_t i = 0, n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < n) {
        char c = line[i];
        if (blank(c)) {
            if (in_word) words.push_back(std::move(cur));
            // cur may have been moved from, so it is cleared to a known state before the next
            // word.
            cur.clear();
            in_word = false;
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) throw ShellSplitError("No escaped character");
            // An escaped newline adds nothing and leaves in_word alone, so it neither starts nor
            // ends a word.
            if (line[i + 1] != '\n') {
                cur.push_back(line[i + 1]);
                in_word = true;
            }
            i += 2;
        } else if (c == '\'') {
            auto end = line.find('\'', i + 1);
            if (end == std::string_view::npos) throw ShellSplitError("No closing quotation");
            // Appends to the current word instead of starting one: a'b c'd goes "a", "ab c", "ab
            // cd" and stays a single word.
            cur.append(line.substr(i + 1, end - i - 1));
            in_word = true;
            i = end + 1;
        } else if (c == '"') {
            in_word = true;
            ++i;
            bool closed = false;
            while (i < n) {
                char d = line[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // Before any other character the backslash falls through and is kept, so "\x" in
                // double quotes gives both characters.
                if (d == '\\' && i + 1 < n) {
                    char e = line[i + 1];
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        cur.push_back(e);
                        i += 2;
                        continue;
                    }
                    if (e == '\n') {
                        i += 2;
                        continue;
                    }
                }
                cur.push_back(d);
                ++i;
            }
            if (!closed) throw ShellSplitError("No closing quotation");
        } else {
            cur.push_back(c);
            in_word = true;
            ++i;
        }
    }
    // The last word has no blank after it to push it.
    if (in_word) words.push_back(std::move(cur));
    return words;
}

std::string repr_list(const std::vector<std::string>& words) {
    std::string out = "[";
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += ", ";
        out += repr_text(words[i]);
    }
    out += "]";
    return out;
}

std::string shell_quote(std::string_view arg) {
    // Without quotes an empty argument would vanish from the joined line.
    if (arg.empty()) return "''";
    bool safe = true;
    for (char c : arg) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
        if (!ok) {
            safe = false;
            break;
        }
    }
    if (safe) return std::string(arg);
    std::string out = "'";
    for (char c : arg) {
        // Nothing can be escaped inside single quotes, so the quote is closed, a double-quoted '
        // is added and the quote reopened: it's becomes 'it'"'"'s'.
        if (c == '\'')
            out += "'\"'\"'";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string join_cmd(const std::vector<std::string>& argv, bool rs) {
    std::string out;
    for (size_t i = 0; i < argv.size(); i++) {
        if (i) out.push_back(' ');
        out += shell_quote(argv[i]);
    }
    // Replaced only after quoting: an argument with undecodable bytes is already in single quotes
    // by then, so the "?" put in cannot act as a shell wildcard.
    return rs ? remove_surrogates(out) : out;
}

}  // namespace vesk

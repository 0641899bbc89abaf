/*
 * Turns text from a user or a file into plain values: escape sequences into bytes, a
 * comma-separated text into its pieces, raw lines into cleaned ones. Escapes are evaluated in one
 * pass over the bytes, and a delimiter is judged empty only after that pass. Lines are decoded to
 * code points, stripped at both ends, tested for emptiness and a leading "#", and encoded again.
 * No state is kept between calls; a bad escape or an empty delimiter throws ValueError, while a
 * dropped line is just nullopt.
 */
#include "vesk/helpers/textparse.h"

#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

namespace vesk {

std::string eval_escapes(std::string_view t) {
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    auto code_point = [](char32_t cp, std::string& out) {
        if (cp > 0x10FFFF) throw ValueError("illegal Unicode character in escape");
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out.push_back(static_cast<char>(cp - 0xDC00));  // the byte this escape stands for
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            throw ValueError("surrogate escape does not stand for a byte");
        } else {
            out += encode_utf8(cp);
        }
    };
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        char c = t[i];
        if (c != '\\') {
            out.push_back(c);
            i++;
            continue;
        }
        if (i + 1 >= t.size()) throw ValueError("\\ at end of string");
        char e = t[i + 1];
        i += 2;
        switch (e) {
            // Backslash and newline vanish together, which joins two lines. A carriage return
            // after the backslash is not matched here and takes the default branch.
            case '\n': break;
            case '\\': out.push_back('\\'); break;
            case '\'': out.push_back('\''); break;
            case '"': out.push_back('"'); break;
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'v': out.push_back('\v'); break;
            case 'x':
            case 'u':
            case 'U': {
                size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                char32_t v = 0;
                for (size_t k = 0; k < n; k++) {
                    // The end of the text counts as a bad digit, so \x4 fails as truncated and
                    // nothing behind t is read. Eight digits just fill the 32 bits of v;
                    // code_point then refuses values above 0x10FFFF.
                    int h = i + k < t.size() ? hexval(t[i + k]) : -1;
                    if (h < 0) {
                        std::string what = e == 'x' ? "\\xXX" : e == 'u' ? "\\uXXXX" : "\\UXXXXXXXX";
                        throw ValueError("truncated " + what + " escape");
                    }
                    v = v << 4 | static_cast<char32_t>(h);
                }
                i += n;
                code_point(v, out);
                break;
            }
            case 'N': throw ValueError("\\N{...} escapes are not supported");
            default:
                if (e >= '0' && e <= '7') {
                    char32_t v = static_cast<char32_t>(e - '0');
                    // Up to two more octal digits join the first: \101 makes v 1, then 8, then 65,
                    // the letter A. The largest, \777, is 511 and comes out as the UTF-8 of
                    // U+01FF.
                    for (int k = 0; k < 2 && i < t.size() && t[i] >= '0' && t[i] <= '7'; k++, i++)
                        v = v * 8 + static_cast<char32_t>(t[i] - '0');
                    code_point(v, out);
                } else {
                    // an unknown escape stays as written
                    out.push_back('\\');
                    out.push_back(e);
                }
        }
    }
    return out;
}

std::string parse_delimiter(std::string_view text) {
    std::string d = eval_escapes(text);
    // Tested on the result, since a text that is not empty can evaluate to nothing: a backslash
    // before a newline does.
    if (d.empty()) throw ValueError("the delimiter must not be empty");
    return d;
}

std::vector<std::string> parse_stringified_list(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    // After the last piece i is text.size() + 1, which ends the loop; i == text.size() still gets
    // a round, with an empty piece that is dropped. Only spaces are trimmed, so tabs stay in a
    // piece.
    while (i <= text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view piece = text.substr(i, j - i);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
        if (!piece.empty()) out.emplace_back(piece);
        i = j + 1;
    }
    return out;
}

namespace {

// White space as Python's str.isspace() knows it.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

void strip(std::u32string& s, const std::optional<std::string>& chars, bool left) {
    if (chars && chars->empty()) return;
    // The set is decoded the same way as the line, so a character of several bytes matches as a
    // whole and an undecodable byte matches its own escape.
    std::u32string set = chars ? decode_surrogateescape(*chars) : std::u32string();
    auto strip_it = [&](char32_t c) { return chars ? set.find(c) != std::u32string::npos : is_space(c); };
    if (left) {
        size_t k = 0;
        while (k < s.size() && strip_it(s[k])) k++;
        s.erase(0, k);
    } else {
        size_t k = s.size();
        while (k > 0 && strip_it(s[k - 1])) k--;
        s.resize(k);
    }
}

}  // namespace

std::optional<std::string> clean_line(std::string_view line, const std::optional<std::string>& lstrip,
                                      const std::optional<std::string>& rstrip, bool remove_empty,
                                      bool remove_comments) {
    std::u32string s = decode_surrogateescape(line);
    strip(s, lstrip, true);
    strip(s, rstrip, false);
    if (remove_empty && s.empty()) return std::nullopt;
    // This runs after stripping, so an indented "#" line is dropped too, unless lstrip kept the
    // indentation. s can be empty here when remove_empty is false, hence the test before s[0].
    if (remove_comments && !s.empty() && s[0] == '#') return std::nullopt;
    return encode_surrogateescape(s);
}

std::vector<std::string> clean_lines(const std::vector<std::string>& lines, const std::optional<std::string>& lstrip,
                                     const std::optional<std::string>& rstrip, bool remove_empty,
                                     bool remove_comments) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (auto c = clean_line(line, lstrip, rstrip, remove_empty, remove_comments)) out.push_back(std::move(*c));
    return out;
}

}  // namespace vesk

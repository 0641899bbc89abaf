/*
 * Converts raw byte strings to and from code points, Base64 and forms fit for display. Functions
 * that must look at characters decode with surrogate escapes first, so an undecodable byte travels
 * as one code point in U+DC80..U+DCFF and is then either restored on encoding or shown as "?".
 * Truncation builds on slicing, which measures code points in terminal cells rather than bytes.
 * The functions keep no state between calls, and bad Base64 is reported by an empty optional.
 */
#include "vesk/helpers/text.h"

#include <algorithm>
#include <cstdio>

#include "vesk/helpers/textfmt.h"
#include "vesk/platform/posix.h"

namespace vesk {

std::u32string safe_decode(std::string_view bytes) { return decode_surrogateescape(bytes); }
std::string safe_encode(std::u32string_view text) { return encode_surrogateescape(text); }

std::string remove_surrogates(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decode_surrogateescape(text)) {
        if (c >= 0xD800 && c <= 0xDFFF)
            out.push_back('?');
        else
            out += encode_utf8(c);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    // Adding to i instead of subtracting from the size keeps inputs under three bytes from
    // wrapping the unsigned arithmetic.
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(tbl[v >> 18 & 63]);
        out.push_back(tbl[v >> 12 & 63]);
        out.push_back(tbl[v >> 6 & 63]);
        out.push_back(tbl[v & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest) {
        // One or two bytes remain, placed at the top of the 24-bit group with zeros below. "M"
        // (0x4D) gives 0x4D0000, whose first two sextets are 19 and 16, hence "TQ==".
        uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out.push_back(tbl[v >> 18 & 63]);
        out.push_back(tbl[v >> 12 & 63]);
        out.push_back(rest == 2 ? tbl[v >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Empty text passes this check and decodes to an empty string, not to nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding counts only in the last two places of the final group. Anywhere else "="
            // falls through to value(), which yields -1 and rejects the text.
            if (c == '=' && last && k >= 2) {
                ++pad;
                // Shifting in zeros keeps the real bits aligned, so the byte extraction below
                // works the same with or without padding.
                v <<= 6;
                continue;
            }
            int d = value(c);
            // A digit after padding is refused too, as in "TQ=A".
            if (d < 0 || pad) return std::nullopt;
            v = v << 6 | static_cast<uint32_t>(d);
        }
        out.push_back(static_cast<char>(v >> 16 & 0xff));
        if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
    }
    return out;
}

namespace {
// Cells of one code point; an undecodable byte takes one.
int cells(char32_t c) { return (c >= 0xDC80 && c <= 0xDCFF) ? 1 : platform::char_width(c); }
}  // namespace

std::string swidth_slice(std::string_view text, int max_width) {
    std::u32string cps = decode_surrogateescape(text);
    bool reverse = max_width < 0;
    long limit = reverse ? -static_cast<long>(max_width) : max_width;
    // A suffix is measured as a prefix of the reversed code points, then turned back before
    // encoding.
    if (reverse) std::reverse(cps.begin(), cps.end());
    long width = 0;
    size_t n = 0;
    for (; n < cps.size(); n++) {
        width += cells(cps[n]);
        // Stopping only once the limit is exceeded keeps zero-width marks that follow the last
        // fitting character. A wide character that would straddle the limit is dropped whole.
        if (width > limit) break;
    }
    cps.resize(n);
    if (reverse) std::reverse(cps.begin(), cps.end());
    return encode_surrogateescape(cps);
}

std::string ellipsis_truncate(std::string_view text, int space) {
    long width = static_cast<long>(platform::swidth(text));
    // Below 8 cells the head length would be zero or negative, and a negative one would make
    // swidth_slice take a suffix. At 3 or less the result is just the dots.
    if (space < 8) return "..." + std::string(space > 3 ? static_cast<size_t>(space - 3) : 0, ' ');
    if (width > space - 3) {
        // Head, dots and tail add up to space: 9 gives 1 + 3 + 5, and 10 gives 2 + 3 + 5.
        int head = space / 2 - 3;
        int tail = (space + 1) / 2;
        return swidth_slice(text, head) + "..." + swidth_slice(text, -tail);
    }
    // Width is at most space - 3 here, so the blank count is at least 3 and the cast cannot wrap.
    return std::string(text) + std::string(static_cast<size_t>(space - width), ' ');
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte UTF-8 sequences lie outside A-Z, so they survive intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string escape_control_chars(std::string_view text) {
    bool plain = true;
    for (unsigned char c : text) {
        // Any non-ASCII byte leaves the fast path, since only decoding can tell a valid character
        // from a stray byte or a C1 control.
        if (c < 0x20 || c >= 0x7f) {
            plain = false;
            break;
        }
    }
    if (plain) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (char32_t c : decode_surrogateescape(text)) {
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out.push_back('?');  // a byte that is not UTF-8
        } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
            switch (c) {
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                default: {
                    // The value is at most 0x9f, so the escape takes four characters and a
                    // terminator.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
                    out += buf;
                }
            }
        } else {
            out += encode_utf8(c);
        }
    }
    return out;
}

}  // namespace vesk

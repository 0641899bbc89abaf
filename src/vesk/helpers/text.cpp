#include "vesk/helpers/text.h"

#include <algorithm>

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
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(tbl[v >> 18 & 63]);
        out.push_back(tbl[v >> 12 & 63]);
        out.push_back(tbl[v >> 6 & 63]);
        out.push_back(tbl[v & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest) {
        uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out.push_back(tbl[v >> 18 & 63]);
        out.push_back(tbl[v >> 12 & 63]);
        out.push_back(rest == 2 ? tbl[v >> 6 & 63] : '=');
        out.push_back('=');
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
    if (reverse) std::reverse(cps.begin(), cps.end());
    long width = 0;
    size_t n = 0;
    for (; n < cps.size(); n++) {
        width += cells(cps[n]);
        if (width > limit) break;
    }
    cps.resize(n);
    if (reverse) std::reverse(cps.begin(), cps.end());
    return encode_surrogateescape(cps);
}

std::string ellipsis_truncate(std::string_view text, int space) {
    long width = static_cast<long>(platform::swidth(text));
    if (space < 8) return "..." + std::string(space > 3 ? static_cast<size_t>(space - 3) : 0, ' ');
    if (width > space - 3) {
        int head = space / 2 - 3;
        int tail = (space + 1) / 2;
        return swidth_slice(text, head) + "..." + swidth_slice(text, -tail);
    }
    return std::string(text) + std::string(static_cast<size_t>(space - width), ' ');
}

}  // namespace vesk

/*
 * Turns values into text by Python's rules, through "{}" templates, "%" templates and repr-style
 * quoting, with UTF-8 conversion underneath. format() goes through format_impl, which finds each
 * argument with lookup, expands a nested spec and hands both to format_value. percent_format reads
 * its own flags but fills the same Spec, so the two styles share format_int, format_float and pad.
 * Text widths and precisions count code points, which is why strings are decoded to UTF-32 and
 * encoded back. Bytes that are not valid UTF-8 survive that trip as code points 0xDC80 to 0xDCFF.
 */
#include "vesk/helpers/textfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vesk {

// ---------------------------------------------------------------- UTF-8

static int utf8_seq(std::string_view t, size_t i, char32_t& cp) {
    // Returns the length of a valid sequence at i, or 0 when the byte at i
    // does not start one.
    auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    int n;
    // The smallest code point that needs a sequence of this length. Comparing against it at the
    // end rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        // A stray continuation byte (0x80 to 0xBF) or a lead byte from 0xF8 up cannot start a
        // sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (i + n > t.size()) return 0;
    for (int k = 1; k < n; k++) {
        auto cc = static_cast<unsigned char>(t[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Encoded surrogates must be refused here: decode_surrogateescape uses that range for raw
    // bytes, and accepting them would make the two indistinguishable. On a return of 0, cp may
    // hold a partial value, so callers use it only when the length is not 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Never fails: each byte that starts no valid sequence becomes one code point of its own.
// encode_surrogateescape reverses this, so decoding and encoding again gives back the same bytes.
std::u32string decode_surrogateescape(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        int n = utf8_seq(text, i, cp);
        if (n == 0) {
            // Only bytes from 0x80 up can fail, so the result lies in 0xDC80 to 0xDCFF. Advancing
            // by a single byte lets a valid character right after the bad one still be found; a
            // cut-off E2 82 becomes 0xDCE2, 0xDC82.
            out.push_back(0xDC00 + static_cast<unsigned char>(text[i]));
            i++;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

// Expects cp to be at most 0x10FFFF and does not check it; both 'c' conversions test the range
// before they call this.
std::string encode_utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

std::string encode_surrogateescape(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) {
        // These code points stand for single raw bytes, so they go out as that byte (0xDCFF gives
        // FF) and not as a three-byte sequence.
        if (cp >= 0xDC80 && cp <= 0xDCFF)
            out.push_back(static_cast<char>(cp - 0xDC00));
        else
            out += encode_utf8(cp);
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        int n = utf8_seq(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// ---------------------------------------------------------------- repr

// Python's str.isprintable for the code points that matter in practice: ASCII
// printables, and non-ASCII letters outside the control, format, separator and
// surrogate ranges.
static bool is_printable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp < 0x7F) return true;
    // Covers the C1 controls and also 0xA0, the no-break space. The soft hyphen, 0xAD, is tested
    // apart because its neighbours are printable.
    if (cp >= 0x80 && cp <= 0xA0) return false;
    if (cp == 0xAD) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    // The gaps between these ranges are deliberate to keep: 0x2010 to 0x2027 holds dashes, curly
    // quotes and the ellipsis, which print as themselves.
    if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
        (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF)
        return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;
    // Matches the last two code points of every plane, such as 0xFFFE, 0xFFFF and 0x1FFFF, which
    // are noncharacters.
    if ((cp & 0xFFFE) == 0xFFFE) return false;
    if (cp > 0x10FFFF) return false;
    return true;
}

// Writes exactly `digits` lowercase hex digits, highest first, zero-filled on the left: 0xAB with
// 4 digits gives 00ab. Bits above that many digits are dropped, so the caller picks a count that
// holds the value.
static void append_hex(std::string& out, unsigned v, int digits) {
    static const char* hex = "0123456789abcdef";
    for (int k = digits - 1; k >= 0; k--) out.push_back(hex[(v >> (4 * k)) & 0xF]);
}

// A code point as Python escapes it: \xhh, \uhhhh or \Uhhhhhhhh.
static void append_escaped(std::string& out, char32_t c) {
    if (c < 0x100) {
        out += "\\x";
        append_hex(out, c, 2);
    } else if (c < 0x10000) {
        out += "\\u";
        append_hex(out, c, 4);
    } else {
        out += "\\U";
        append_hex(out, c, 8);
    }
}

std::string repr_text(std::string_view text) {
    std::u32string cps = decode_surrogateescape(text);
    bool has_single = false, has_double = false;
    for (char32_t c : cps) {
        if (c == '\'') has_single = true;
        if (c == '"') has_double = true;
    }
    // Single quotes are the default; double quotes are chosen only when that spares escaping. The
    // text it's is wrapped in double quotes, while a text holding both kinds stays in single
    // quotes with its single quotes escaped.
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (char32_t c : cps) {
        // The backslash has to be escaped along with the quote, or a literal backslash followed by
        // n would read the same as an escaped newline.
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (!is_printable(c)) {
            append_escaped(out, c);
        } else {
            out += encode_utf8(c);
        }
    }
    out.push_back(quote);
    return out;
}

// Uses the same quote choice as repr_text but looks at single bytes, so even valid UTF-8 is
// escaped byte by byte and the result is plain ASCII.
std::string repr_bytes(std::string_view data) {
    bool has_single = data.find('\'') != std::string_view::npos;
    bool has_double = data.find('"') != std::string_view::npos;
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out = "b";
    out.push_back(quote);
    for (char ch : data) {
        auto c = static_cast<unsigned char>(ch);
        if (c == static_cast<unsigned char>(quote) || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            append_hex(out, c, 2);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back(quote);
    return out;
}

// Python's ascii() of a repr: every non-ASCII character escaped.
static std::string ascii_text(std::string_view text) {
    // The input is already a repr, with quotes and backslashes escaped, so ASCII is copied
    // untouched; escaping it again would double the backslashes. An é becomes \xe9.
    std::string out;
    for (char32_t c : decode_surrogateescape(text)) {
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else
            append_escaped(out, c);
    }
    return out;
}

// ---------------------------------------------------------------- numbers

std::string float_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. The
    // scientific form has one fixed shape, which is taken apart into digits and exponent and laid
    // out again below.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci is [-]d[.ddd]e[+-]XX
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    size_t epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    // stoi accepts the leading plus sign, so "+03" gives 3.
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    std::string out;
    // Fixed notation is used for exponents from -4 to 15. 1e15 prints as 1000000000000000.0, while
    // 1e16 stays 1e+16.
    if (exp < -4 || exp >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += eb;
    } else if (exp < 0) {
        // The zeros fill the places between the point and the first digit: 0.00012 has digits 12
        // and exponent -4, so three zeros go in.
        out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else {
        size_t intlen = static_cast<size_t>(exp) + 1;
        // With no digits left for the fraction, zeros fill up the integer part and ".0" marks the
        // text as a float: 100.0 has digit 1 and exponent 2, so two zeros are added. Otherwise the
        // point goes after intlen digits, as for 1234.5, with digits 12345 and exponent 3.
        if (digits.size() <= intlen) {
            out = digits + std::string(intlen - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, intlen) + "." + digits.substr(intlen);
        }
    }
    return neg ? "-" + out : out;
}

std::string FmtArg::str() const {
    switch (kind) {
        case Kind::None: return "None";
        case Kind::Bool: return b ? "True" : "False";
        case Kind::Int: return std::to_string(i);
        case Kind::UInt: return std::to_string(u);
        case Kind::Float: return float_repr(f);
        case Kind::Str: return s;
        case Kind::Bytes: return repr_bytes(s);
        // custom_str is preferred; without it the format callback is asked with an empty spec, and
        // a value with neither gives empty text.
        case Kind::Custom:
            if (custom_str) return custom_str();
            return custom ? custom("") : std::string();
    }
    return {};
}

std::string FmtArg::repr() const {
    switch (kind) {
        case Kind::Str: return repr_text(s);
        case Kind::Custom: return custom_repr ? custom_repr() : str();
        // For the remaining kinds, str() already gives the repr form; bytes, for example, come out
        // quoted with a leading b either way.
        default: return str();
    }
}

// ---------------------------------------------------------------- spec

namespace {

// The parsed form of a format spec, filled by parse_spec or directly by the "%" formatter. A char
// of 0 and a width or precision of -1 mean "not given", which must stay distinct from a real 0,
// since ".0f" is a valid request.
struct Spec {
    char32_t fill = ' ';
    // Tells a fill of ' ' that was written out from the default one, so that pad does not replace
    // it with '0'.
    bool explicit_fill = false;
    char align = 0;  // '<', '>', '^', '='
    char sign = 0;   // '+', '-', ' '
    bool alt = false;
    bool zero = false;
    long width = -1;
    char grouping = 0;  // ',' or '_'
    long precision = -1;
    char type = 0;
};

// Reads the parts in their fixed order, each optional: "*^10,.2f" gives fill '*', align '^', width
// 10, grouping ',', precision 2 and type 'f'. Returns false for a malformed spec, and sp may then
// be partly filled.
bool parse_spec(std::string_view sv, Spec& sp) {
    std::u32string s = decode_surrogateescape(sv);
    size_t i = 0;
    auto is_align = [](char32_t c) { return c == '<' || c == '>' || c == '^' || c == '='; };
    // The second character is tested first because the fill may itself be an alignment character:
    // in "<>5" the fill is '<' and the alignment '>'. Decoding beforehand makes a multi-byte fill
    // count as one character here.
    if (s.size() >= 2 && is_align(s[1])) {
        sp.fill = s[0];
        sp.explicit_fill = true;
        sp.align = static_cast<char>(s[1]);
        i = 2;
    } else if (!s.empty() && is_align(s[0])) {
        sp.align = static_cast<char>(s[0]);
        i = 1;
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) sp.sign = static_cast<char>(s[i++]);
    if (i < s.size() && s[i] == '#') {
        sp.alt = true;
        i++;
    }
    // The first zero is a flag and not part of the width, so "05" gives zero padding and width 5.
    if (i < s.size() && s[i] == '0') {
        sp.zero = true;
        i++;
    }
    auto read_num = [&](long& out) {
        size_t st = i;
        long v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Testing before the multiplication keeps v at about 1000000009 at most, which fits
            // even a 32-bit long.
            if (v > 100000000) return false;
            v = v * 10 + static_cast<long>(s[i] - '0');
            i++;
        }
        // With no digits read, out keeps its -1, which is how a missing width stays "not given".
        if (i > st) out = v;
        return true;
    };
    if (!read_num(sp.width)) return false;
    if (i < s.size() && (s[i] == ',' || s[i] == '_')) sp.grouping = static_cast<char>(s[i++]);
    if (i < s.size() && s[i] == '.') {
        i++;
        size_t st = i;
        if (!read_num(sp.precision)) return false;
        // A point must be followed by at least one digit.
        if (i == st) return false;
    }
    if (i < s.size()) {
        char32_t t = s[i++];
        // The type is stored in a char, so a larger code point has to be refused before the cast
        // could turn it into some other letter.
        if (t > 0x7F) return false;
        sp.type = static_cast<char>(t);
    }
    // These limits bound how much padding and how many digits one field can produce.
    if (sp.width > 100000 || sp.precision > 100000) return false;
    // Characters left after the type make the whole spec invalid.
    return i == s.size();
}

size_t text_len(std::string_view s) { return decode_surrogateescape(s).size(); }

// Fills body up to sp.width, counted in code points; longer text is returned whole, never cut.
// default_align applies when the spec names none. sign_prefix_len is the byte length of the sign
// and base prefix at the front of body, both ASCII, and matters only for '='.
std::string pad(std::string body, const Spec& sp, char default_align, size_t sign_prefix_len = 0) {
    if (sp.width < 0) return body;
    size_t len = text_len(body);
    if (len >= static_cast<size_t>(sp.width)) return body;
    size_t n = static_cast<size_t>(sp.width) - len;
    char align = sp.align ? sp.align : default_align;
    char32_t fill = sp.fill;
    // So "05" turns -5 into -0005 and the text ab into ab000.
    if (!sp.align && sp.zero) {
        // "0" pads numbers after their sign, text on the right
        align = default_align == '<' ? '<' : '=';
        // An explicit alignment combined with the zero flag keeps its side and only takes '0' as
        // fill: "<05" turns 7 into 70000. A fill that was written out wins over the flag.
        fill = '0';
    } else if (sp.align && sp.zero && sp.fill == ' ' && !sp.explicit_fill) {
        fill = '0';
    }
    std::string f = encode_surrogateescape(std::u32string(1, fill));
    auto rep = [&](size_t k) {
        std::string r;
        for (size_t j = 0; j < k; j++) r += f;
        return r;
    };
    switch (align) {
        case '<': return body + rep(n);
        // When the padding is odd, the extra character goes to the right: ab in width 5 gets one
        // before and two after.
        case '^': return rep(n / 2) + body + rep(n - n / 2);
        case '=': return body.substr(0, sign_prefix_len) + rep(n) + body.substr(sign_prefix_len);
        default: return rep(n) + body;
    }
}

// Puts sep wherever the number of digits still to come is a multiple of `every`, so groups are
// counted from the right: 1234567 by threes gives 1,234,567. Expects bare digits, since a sign or
// prefix would be counted too.
std::string group_digits(const std::string& digits, char sep, size_t every) {
    if (!sep) return digits;
    std::string out;
    size_t n = digits.size();
    for (size_t k = 0; k < n; k++) {
        out.push_back(digits[k]);
        size_t rest = n - k - 1;
        if (rest > 0 && rest % every == 0) out.push_back(sep);
    }
    return out;
}

std::string sign_text(bool neg, char sign) {
    if (neg) return "-";
    if (sign == '+') return "+";
    if (sign == ' ') return " ";
    return "";
}

// Takes sign and magnitude apart, so that the lowest int64_t and the highest unsigned value both
// fit. Any type other than x, X, o and b is printed as decimal.
std::string format_int(bool neg, unsigned long long mag, const Spec& sp) {
    std::string digits;
    std::string prefix;
    char buf[80];
    switch (sp.type) {
        case 'x':
        case 'X':
            std::snprintf(buf, sizeof buf, sp.type == 'x' ? "%llx" : "%llX", mag);
            digits = buf;
            if (sp.alt) prefix = sp.type == 'x' ? "0x" : "0X";
            break;
        case 'o':
            std::snprintf(buf, sizeof buf, "%llo", mag);
            digits = buf;
            if (sp.alt) prefix = "0o";
            break;
        case 'b': {
            // The loop below produces nothing for zero, so its single digit is set here.
            if (mag == 0) digits = "0";
            for (unsigned long long m = mag; m; m >>= 1) digits.insert(digits.begin(), static_cast<char>('0' + (m & 1)));
            if (sp.alt) prefix = "0b";
            break;
        }
        default:
            digits = std::to_string(mag);
    }
    // Hex, octal and binary digits are grouped by four, decimal ones by three.
    size_t every = (sp.type == 'x' || sp.type == 'X' || sp.type == 'o' || sp.type == 'b') ? 4 : 3;
    std::string s = sign_text(neg, sp.sign) + prefix;
    size_t plen = s.size();
    // The result can be one longer than the width, because text never starts with a separator:
    // 1234 with "08," goes from 001,234 (seven characters) straight to 0,001,234 (nine).
    if (sp.grouping && !sp.align && sp.zero && sp.width > 0) {
        // zero padding with grouping: pad digits before grouping so separators land right
        long want = sp.width - static_cast<long>(plen);
        std::string g = group_digits(digits, sp.grouping, every);
        while (static_cast<long>(g.size()) < want) {
            digits.insert(digits.begin(), '0');
            g = group_digits(digits, sp.grouping, every);
        }
        return s + g;
    }
    s += group_digits(digits, sp.grouping, every);
    return pad(s, sp, '>', plen);
}

std::string format_float(double v, Spec sp) {
    // signbit is used because -0.0 < 0 is false, yet the minus of -0.0 must show. NaN never gets a
    // minus, whatever its sign bit.
    bool neg = std::signbit(v) && !std::isnan(v);
    double a = std::fabs(v);
    std::string body;
    char type = sp.type;
    if (std::isnan(v) || std::isinf(v)) {
        body = std::isnan(v) ? "nan" : "inf";
        if (type == 'E' || type == 'F' || type == 'G') {
            for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    } else if (type == 0 && sp.precision < 0) {
        body = float_repr(a);
    } else {
        bool percent = type == '%';
        if (percent) a *= 100.0;
        long prec = sp.precision < 0 ? 6 : sp.precision;
        char conv = type;
        bool general_default = false;
        if (type == 0) {
            conv = 'g';
            general_default = true;
            if (prec == 0) prec = 1;
        } else if (type == '%') {
            conv = 'f';
        } else if (type == 'n') {
            conv = 'g';
        }
        // The largest double has 309 digits before the point, so 400 beyond the precision leaves
        // room for them, the point, an exponent and the final NUL.
        std::vector<char> buf(static_cast<size_t>(prec) + 400);
        if (general_default) {
            // No type but a precision: like "g", but switching to exponent
            // notation one digit earlier and always showing a fractional part
            // in fixed notation (1e+02 for 100.0 with ".3", 12.0 for 12.0).
            std::snprintf(buf.data(), buf.size(), "%.*e", static_cast<int>(prec - 1), a);
            std::string e = buf.data();
            int exp = std::atoi(e.c_str() + e.find('e') + 1);
            if (exp < -4 || exp >= prec - 1) {
                std::string mant = e.substr(0, e.find('e'));
                // With a precision of 1 the mantissa is a single digit without a point. Stripping
                // zeros there would leave nothing of 0.0, hence the test for '.'.
                if (!sp.alt && mant.find('.') != std::string::npos) {
                    while (mant.back() == '0') mant.pop_back();
                    if (mant.back() == '.') mant.pop_back();
                }
                body = mant + e.substr(e.find('e'));
            } else {
                // prec counts significant digits, so those before the point are taken off: 12.5
                // with ".5" has exponent 1, gets three decimals as 12.500, and is stripped to
                // 12.5.
                std::snprintf(buf.data(), buf.size(), "%.*f", static_cast<int>(prec - 1 - exp), a);
                body = buf.data();
                if (!sp.alt && body.find('.') != std::string::npos) {
                    while (body.back() == '0') body.pop_back();
                    if (body.back() == '.') body.pop_back();
                }
                if (body.find('.') == std::string::npos) body += ".0";
            }
        } else {
            char fmtbuf[48];
            // conv becomes part of a printf format here, so callers must have limited the type to
            // the float letters. prec is a long, which is why the format uses %ld.
            std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.%ld%c", sp.alt ? "#" : "", prec, conv);
            std::snprintf(buf.data(), buf.size(), fmtbuf, a);
            body = buf.data();
        }
        if (sp.grouping) {
            // Only the digits before the point or exponent are grouped: 1234567.89 with ",.2f"
            // gives 1,234,567.89.
            size_t end = body.find_first_of(".eE");
            std::string ip = body.substr(0, end);
            std::string rest = end == std::string::npos ? "" : body.substr(end);
            body = group_digits(ip, sp.grouping, 3) + rest;
        }
        if (percent) body += "%";
    }
    std::string s = sign_text(neg, sp.sign);
    // The number was formatted without its sign, so the sign's length is all that pad must skip
    // when it fills after the sign.
    size_t plen = s.size();
    return pad(s + body, sp, '>', plen);
}

}  // namespace

// Formats one value with an already expanded spec, throwing FormatError when the spec is malformed
// or does not suit the kind. A custom value gets the raw spec text, unparsed, and may give it a
// meaning of its own.
std::string format_value(const FmtArg& value, std::string_view spec_text) {
    if (value.kind == FmtArg::Kind::Custom) return value.custom ? value.custom(spec_text) : std::string();
    if (spec_text.empty()) return value.str();
    Spec sp;
    if (!parse_spec(spec_text, sp)) throw FormatError("Invalid format specifier");
    switch (value.kind) {
        case FmtArg::Kind::Int:
        case FmtArg::Kind::UInt:
        case FmtArg::Kind::Bool: {
            // with a spec, a bool formats as the integer it is (True -> 1)
            bool neg = false;
            unsigned long long mag;
            if (value.kind == FmtArg::Kind::UInt) {
                mag = value.u;
            } else {
                int64_t iv = value.kind == FmtArg::Kind::Bool ? (value.b ? 1 : 0) : value.i;
                neg = iv < 0;
                // Negating in unsigned arithmetic is well defined even for the lowest int64_t,
                // whose positive value does not fit the signed type.
                mag = neg ? 0ULL - static_cast<unsigned long long>(iv) : static_cast<unsigned long long>(iv);
            }
            // Integers accept the float types through a conversion to double: 3 with ".1f" gives
            // 3.0. This has to come before the precision check, which would refuse that spec.
            if (sp.type == 'e' || sp.type == 'E' || sp.type == 'f' || sp.type == 'F' || sp.type == 'g' ||
                sp.type == 'G' || sp.type == '%') {
                double d = static_cast<double>(mag);
                return format_float(neg ? -d : d, sp);
            }
            if (sp.type == 'c') {
                if (neg || mag > 0x10FFFF) throw FormatError("%c arg not in range(0x110000)");
                return pad(encode_utf8(static_cast<char32_t>(mag)), sp, '<');
            }
            if (sp.type != 0 && sp.type != 'd' && sp.type != 'n' && sp.type != 'x' && sp.type != 'X' &&
                sp.type != 'o' && sp.type != 'b')
                throw FormatError(std::string("Unknown format code '") + sp.type + "' for object of type 'int'");
            if (sp.precision >= 0) throw FormatError("Precision not allowed in integer format specifier");
            return format_int(neg, mag, sp);
        }
        case FmtArg::Kind::Float:
            if (sp.type != 0 && std::string_view("eEfFgGn%").find(sp.type) == std::string_view::npos)
                throw FormatError(std::string("Unknown format code '") + sp.type + "' for object of type 'float'");
            return format_float(value.f, sp);
        case FmtArg::Kind::Str:
        case FmtArg::Kind::None:
        case FmtArg::Kind::Bytes:
        // None and bytes are formatted as their str() text and follow the string rules, which is
        // why the message names 'str' for them as well.
        default: {
            if (sp.type != 0 && sp.type != 's')
                throw FormatError(std::string("Unknown format code '") + sp.type + "' for object of type 'str'");
            if (sp.sign) throw FormatError("Sign not allowed in string format specifier");
            if (sp.align == '=') throw FormatError("'=' alignment not allowed in string format specifier");
            std::string s = value.str();
            if (sp.precision >= 0) {
                // The precision cuts whole code points, so a multi-byte character is never split:
                // ".2" keeps both h and é of héllo.
                std::u32string cps = decode_surrogateescape(s);
                if (cps.size() > static_cast<size_t>(sp.precision)) {
                    cps.resize(static_cast<size_t>(sp.precision));
                    s = encode_surrogateescape(cps);
                }
            }
            return pad(s, sp, '<');
        }
    }
}

// ---------------------------------------------------------------- "{}" templates

namespace {

// The end of a field that starts after the "{" at `start`: the index of its
// closing "}", counting braces nested in the spec, or npos.
size_t field_end(std::string_view t, size_t start) {
    int depth = 1;
    for (size_t j = start; j < t.size(); j++) {
        if (t[j] == '{') {
            depth++;
        } else if (t[j] == '}') {
            if (--depth == 0) return j;
        }
    }
    return std::string_view::npos;
}

// Splits the inside of a field into name, conversion and spec. Returns an
// error text, or empty on success.
std::string split_field(std::string_view field, FormatPiece& p) {
    size_t k = 0;
    while (k < field.size() && field[k] != ':' && field[k] != '!') {
        if (field[k] == '{') return "unexpected '{' in field name";
        if (field[k] == '[') {
            // Jumping to the closing bracket keeps a ':' or '!' inside it part of the name:
            // "a[x:y]:>5" gives the name a[x:y] and the spec >5.
            size_t close = field.find(']', k);
            if (close == std::string_view::npos) return "expected '}' before end of string";
            k = close;
        }
        k++;
    }
    p.name = std::string(field.substr(0, k));
    if (k < field.size() && field[k] == '!') {
        if (k + 1 >= field.size()) return "end of string while looking for conversion specifier";
        // Any single character is accepted here; convert_and_format rejects the ones it does not
        // know.
        p.conversion = std::string(1, field[k + 1]);
        k += 2;
        if (k < field.size() && field[k] != ':') return "expected ':' after conversion specifier";
    }
    if (k < field.size() && field[k] == ':') p.spec = std::string(field.substr(k + 1));
    return {};
}

// Finds the argument for a field name: empty means the next positional one, all digits an index,
// anything else a key in kwargs. The whole name is the key; dots and brackets are not followed. In
// strict mode every failure throws, so nullptr comes back only in lenient mode. The pointer refers
// into args or kwargs.
const FmtArg* lookup(std::string_view name, const FmtArgs& args, const FmtKwargs& kwargs, size_t& auto_idx,
                     int& numbering, bool strict) {
    if (name.empty()) {
        if (strict && numbering == 2)
            throw FormatError("cannot switch from manual field numbering ({0}) to automatic field numbering ({})");
        numbering = 1;
        // The index advances even when it is out of range, so each "{}" stands for its own
        // position whether or not it can be filled.
        size_t idx = auto_idx++;
        if (idx < args.size()) return &args[idx];
        if (strict) throw FormatError("Replacement index " + std::to_string(idx) + " out of range for positional args tuple", "IndexError");
        return nullptr;
    }
    if (name.find_first_not_of("0123456789") == std::string_view::npos) {
        if (strict && numbering == 1)
            throw FormatError("cannot switch from automatic field numbering ({}) to manual field numbering ({0})");
        numbering = 2;
        size_t idx = 0;
        auto res = std::from_chars(name.data(), name.data() + name.size(), idx);
        // from_chars reports a number too large for size_t through ec, so it is treated like any
        // other index out of range.
        if (res.ec == std::errc() && idx < args.size()) return &args[idx];
        if (strict) throw FormatError("Replacement index " + std::string(name) + " out of range for positional args tuple", "IndexError");
        return nullptr;
    }
    auto it = kwargs.find(name);
    if (it != kwargs.end()) return &it->second;
    if (strict) throw FormatKeyError(std::string(name));
    return nullptr;
}

// A conversion first turns the value into a string, so the spec then follows the string rules: an
// integer with !s and the spec "d" is refused.
std::string convert_and_format(const FmtArg& val, std::string_view conv, std::string_view spec) {
    if (conv.empty()) return format_value(val, spec);
    if (conv == "r") return format_value(FmtArg(val.repr()), spec);
    if (conv == "s") return format_value(FmtArg(val.str()), spec);
    if (conv == "a") return format_value(FmtArg(ascii_text(val.repr())), spec);
    throw FormatError("Unknown conversion specifier " + std::string(conv));
}

// Declared ahead because expand_spec and format_impl call each other.
std::string format_impl(std::string_view t, const FmtArgs& args, const FmtKwargs& kwargs, bool strict, int depth,
                        size_t& auto_idx, int& numbering);

std::string expand_spec(std::string_view spec, const FmtArgs& args, const FmtKwargs& kwargs, bool strict, int depth,
                        size_t& auto_idx, int& numbering) {
    if (spec.find('{') == std::string_view::npos) return std::string(spec);
    // format() starts at depth 0 and each nested spec adds 1, so fields may sit two levels deep
    // inside specs; a brace in a spec below that ends here.
    if (depth >= 2) throw FormatError("Max string recursion exceeded");
    return format_impl(spec, args, kwargs, strict, depth + 1, auto_idx, numbering);
}

// Strict mode throws on the first problem. Lenient mode copies a field it cannot fill and goes on.
// Both share auto_idx and numbering with nested specs through the references.
std::string format_impl(std::string_view t, const FmtArgs& args, const FmtKwargs& kwargs, bool strict, int depth,
                        size_t& auto_idx, int& numbering) {
    if (strict) {
        std::string out;
        out.reserve(t.size() + 16);
        // The whole template is parsed before the first lookup, so a syntax error near the end is
        // reported ahead of a missing argument near the start.
        for (const FormatPiece& p : parse_format(t)) {
            out += p.literal;
            if (!p.has_field) continue;
            // The value must be looked up before its spec is expanded: in "{:{}}" the outer field
            // takes argument 0 and the width argument 1.
            const FmtArg* val = lookup(p.name, args, kwargs, auto_idx, numbering, true);
            std::string spec = expand_spec(p.spec, args, kwargs, true, depth, auto_idx, numbering);
            out += convert_and_format(*val, p.conversion, spec);
        }
        return out;
    }
    // Lenient: message templates come from the program and from remote peers;
    // whatever cannot be filled is kept as written.
    std::string out;
    out.reserve(t.size() + 16);
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '}') {
            out.push_back('}');
            // A doubled brace and a lone one both come out as a single '}'; strict mode refuses
            // the lone one.
            i += (i + 1 < t.size() && t[i + 1] == '}') ? 2 : 1;
            continue;
        }
        if (c != '{') {
            out.push_back(c);
            i++;
            continue;
        }
        if (i + 1 < t.size() && t[i + 1] == '{') {
            out.push_back('{');
            i += 2;
            continue;
        }
        size_t j = field_end(t, i + 1);
        if (j == std::string_view::npos) {
            // Without a closing brace, the rest of the template is copied unchanged, doubled
            // braces included.
            out.append(t.substr(i));
            break;
        }
        std::string_view whole = t.substr(i, j - i + 1);
        FormatPiece p;
        std::string err = split_field(t.substr(i + 1, j - i - 1), p);
        // Moved past the field now, so the paths below that keep it as written can simply
        // continue.
        i = j + 1;
        const FmtArg* val = err.empty() ? lookup(p.name, args, kwargs, auto_idx, numbering, false) : nullptr;
        if (!val) {
            out.append(whole);
            continue;
        }
        try {
            // A nested field that cannot be filled stays in the spec as text, so "{:{w}}" without
            // w has the spec "{w}". parse_spec refuses that, and the outer field is kept whole.
            std::string spec = expand_spec(p.spec, args, kwargs, false, depth, auto_idx, numbering);
            out += convert_and_format(*val, p.conversion, spec);
        } catch (const FormatError&) {
            // convert_and_format returns its full text or throws, so out never holds half a field
            // at this point. Only FormatError is caught; anything else thrown by a custom callback
            // goes on to the caller.
            out.append(whole);
        }
    }
    return out;
}

}  // namespace

// Each piece is literal text followed by at most one field, so "a{x}b" gives a with field x, then
// b alone. Malformed templates throw FormatError.
std::vector<FormatPiece> parse_format(std::string_view t) {
    std::vector<FormatPiece> pieces;
    FormatPiece cur;
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '}') {
            if (i + 1 < t.size() && t[i + 1] == '}') {
                cur.literal.push_back('}');
                i += 2;
                continue;
            }
            throw FormatError("Single '}' encountered in format string");
        }
        if (c != '{') {
            cur.literal.push_back(c);
            i++;
            continue;
        }
        if (i + 1 < t.size() && t[i + 1] == '{') {
            cur.literal.push_back('{');
            i += 2;
            continue;
        }
        if (i + 1 >= t.size()) throw FormatError("Single '{' encountered in format string");
        size_t j = field_end(t, i + 1);
        if (j == std::string_view::npos) throw FormatError("expected '}' before end of string");
        // split_field leaves the literal gathered so far in cur alone, so text and field end up in
        // the same piece.
        std::string err = split_field(t.substr(i + 1, j - i - 1), cur);
        if (!err.empty()) throw FormatError(err);
        cur.has_field = true;
        pieces.push_back(std::move(cur));
        // cur was moved from, and it must start the next piece with no leftover name, conversion
        // or spec.
        cur = FormatPiece{};
        i = j + 1;
    }
    // An empty template still gives one empty piece, so the result is never empty.
    if (!cur.literal.empty() || pieces.empty()) pieces.push_back(std::move(cur));
    return pieces;
}

std::string format(std::string_view t, const FmtArgs& args, const FmtKwargs& kwargs, bool strict) {
    // Numbering state belongs to one call and is passed down by reference, so fields inside specs
    // draw from the same sequence as the outer ones.
    size_t auto_idx = 0;
    int numbering = 0;  // 0 none yet, 1 automatic, 2 manual
    return format_impl(t, args, kwargs, strict, 0, auto_idx, numbering);
}


namespace {

// arg_at(i) gives argument i, asked for in increasing order. Once the text
// has grown past max_len, the rest of the template is left out and
// CUT_MARK ends the text.
template <class ArgAt>
std::string percent_format_with(std::string_view t, size_t nargs, ArgAt&& arg_at,
                                size_t max_len = std::string::npos) {
    // Without arguments the template is not interpreted at all: "%%" stays doubled, and a cut at
    // max_len gets no mark.
    if (nargs == 0) return std::string(t.substr(0, max_len));
    std::string out;
    out.reserve(std::min(t.size(), max_len) + 32);
    size_t ai = 0;
    size_t i = 0;
    while (i < t.size()) {
        // Testing before the next item means arg_at is not called for arguments beyond the cut.
        // max_len counts bytes and does not include the mark.
        if (out.size() > max_len) {
            out.resize(max_len);
            out += PERCENT_FORMAT_CUT_MARK;
            break;
        }
        if (t[i] != '%') {
            out.push_back(t[i++]);
            continue;
        }
        size_t st = i;
        i++;
        if (i < t.size() && t[i] == '%') {
            out.push_back('%');
            i++;
            continue;
        }
        Spec sp;
        bool left = false;
        while (i < t.size() && std::strchr("-+ #0", t[i])) {
            switch (t[i]) {
                case '-': left = true; break;
                case '+': sp.sign = '+'; break;
                // '+' wins over a space in either order: here a space does not replace it, and
                // above it overwrites a space.
                case ' ': if (!sp.sign) sp.sign = ' '; break;
                case '#': sp.alt = true; break;
                case '0': sp.zero = true; break;
            }
            i++;
        }
        long width = -1;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
            width = (width < 0 ? 0 : width) * 10 + (t[i] - '0');
            // Clamping on each digit keeps the number from overflowing however many digits follow,
            // and bounds the padding. The precision is treated the same way.
            if (width > 100000) width = 100000;
            i++;
        }
        long prec = -1;
        if (i < t.size() && t[i] == '.') {
            i++;
            // A point without digits means precision 0, so "%.f" prints no decimals.
            prec = 0;
            while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
                prec = prec * 10 + (t[i] - '0');
                if (prec > 100000) prec = 100000;
                i++;
            }
        }
        while (i < t.size() && (t[i] == 'l' || t[i] == 'h')) i++;  // length modifiers are ignored
        // With the template cut short or the arguments used up, the conversion is copied as
        // written and the scan goes on, so later text still appears.
        if (i >= t.size() || ai >= nargs) {
            out.append(t.substr(st, (i < t.size() ? i + 1 : i) - st));
            if (i < t.size()) i++;
            continue;
        }
        char conv = t[i++];
        // Asked for once per conversion. The reference need only last until the next call, which
        // is what the callback overload below provides.
        const FmtArg& a = arg_at(ai);
        sp.width = width;
        // '-' overrides '0', so "%-05d" with 42 gives 42 followed by three spaces.
        if (left) {
            sp.align = '<';
            sp.zero = false;
        }
        std::string piece;
        bool ok = true;
        switch (conv) {
            case 's':
            case 'r':
            case 'a': {
                std::string s = conv == 's' ? a.str() : a.repr();
                if (prec >= 0) {
                    std::u32string cps = decode_surrogateescape(s);
                    if (cps.size() > static_cast<size_t>(prec)) {
                        cps.resize(static_cast<size_t>(prec));
                        s = encode_surrogateescape(cps);
                    }
                }
                // A fresh Spec keeps the sign and zero flags away from text: "%05s" pads with
                // spaces.
                Spec ss;
                ss.width = width;
                ss.align = left ? '<' : '>';
                piece = pad(s, ss, '>');
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                bool neg = false;
                unsigned long long mag = 0;
                if (a.kind == FmtArg::Kind::Int || a.kind == FmtArg::Kind::Bool) {
                    int64_t v = a.kind == FmtArg::Kind::Bool ? a.b : a.i;
                    neg = v < 0;
                    mag = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
                } else if (a.kind == FmtArg::Kind::UInt) {
                    mag = a.u;
                } else if (a.kind == FmtArg::Kind::Float && std::isfinite(a.f)) {
                    // Floats lose their fraction towards zero: -3.7 gives -3, and -0.5 gives 0
                    // without a sign because -0.0 < 0 is false. NaN and infinities fail the test
                    // above and leave the conversion as written.
                    double tv = std::trunc(a.f);
                    neg = tv < 0;
                    mag = static_cast<unsigned long long>(std::fabs(tv));
                } else {
                    ok = false;
                    break;
                }
                sp.type = (conv == 'x' || conv == 'X' || conv == 'o') ? conv : 'd';
                if (sp.alt && conv == 'o') {
                    sp.alt = false;
                    std::string body = format_int(neg, mag, Spec{.sign = sp.sign, .type = 'o'});
                    // The prefix goes after the sign, which is one character whenever there is
                    // one: -8 with "%#o" becomes -10 and then -0o10. Passing p + 2 to pad puts
                    // zero padding behind the prefix too.
                    size_t p = (neg || sp.sign) ? 1 : 0;
                    body.insert(p, "0o");
                    piece = pad(body, sp, '>', p + 2);
                    break;
                }
                // For integers the precision is a minimum number of digits, filled with zeros
                // ahead of the sign being added: "%+.5d" with 42 gives +00042.
                if (prec >= 0) {
                    std::string body = format_int(false, mag, Spec{.alt = sp.alt, .type = sp.type});
                    size_t pre = sp.alt ? 2 : 0;
                    std::string digits = body.substr(pre);
                    while (digits.size() < static_cast<size_t>(prec)) digits.insert(digits.begin(), '0');
                    body = sign_text(neg, sp.sign) + body.substr(0, pre) + digits;
                    Spec ps = sp;
                    // Once the precision has set the digits, the width is filled with spaces even
                    // if '0' was given: "%08.5d" with 42 gives three spaces and 00042.
                    ps.zero = false;
                    piece = pad(body, ps, '>');
                } else {
                    piece = format_int(neg, mag, sp);
                }
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G': {
                double v;
                if (a.kind == FmtArg::Kind::Float) v = a.f;
                else if (a.kind == FmtArg::Kind::Int) v = static_cast<double>(a.i);
                else if (a.kind == FmtArg::Kind::UInt) v = static_cast<double>(a.u);
                else if (a.kind == FmtArg::Kind::Bool) v = a.b;
                else {
                    ok = false;
                    break;
                }
                sp.type = conv;
                // The six letters accepted here are all valid printf conversions, as format_float
                // requires of its type.
                sp.precision = prec < 0 ? 6 : prec;
                piece = format_float(v, sp);
                break;
            }
            case 'c': {
                if (a.kind == FmtArg::Kind::Str) piece = a.s;
                else if (a.kind == FmtArg::Kind::Int && a.i >= 0 && a.i <= 0x10FFFF)
                    piece = encode_utf8(static_cast<char32_t>(a.i));
                else ok = false;
                Spec ss;
                ss.width = width;
                ss.align = left ? '<' : '>';
                if (ok) piece = pad(piece, ss, '>');
                break;
            }
            default:
                ok = false;
        }
        // A conversion that does not suit its argument stays in the text but still uses that
        // argument up, so the later ones keep theirs: "%d %s" with the strings x and y gives "%d
        // y". Arguments left over at the end are ignored.
        if (!ok) {
            out.append(t.substr(st, i - st));
        } else {
            out += piece;
        }
        ai++;
    }
    return out;
}

}  // namespace

std::string percent_format(std::string_view t, const FmtArgs& args) {
    return percent_format_with(t, args.size(), [&](size_t i) -> const FmtArg& { return args[i]; });
}

// Fetches arguments on demand, so one that is costly to build is made only if a conversion reaches
// it before the cut.
std::string percent_format(std::string_view t, size_t nargs, const std::function<FmtArg(size_t)>& arg,
                           size_t max_len) {
    // Holds the latest argument, because the formatter works with a reference and arg returns by
    // value. Each call overwrites the one before.
    FmtArg current;
    return percent_format_with(
        t, nargs,
        [&](size_t i) -> const FmtArg& {
            current = arg(i);
            return current;
        },
        max_len);
}

}  // namespace vesk

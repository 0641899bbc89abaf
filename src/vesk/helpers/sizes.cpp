/*
 * Turns byte counts into text with a unit, and text typed by a user into byte counts. Formatting
 * works on a double and divides by the power until the rounded figure falls below it. Parsing
 * stays in 128-bit integers, so no digit is lost to floating point. FileSize hands both of its
 * texts, the human one and the plain number, to the format machinery through closures.
 */
#include "vesk/helpers/sizes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vesk/helpers/errors.h"

namespace vesk {

std::string sizeof_fmt(double num, std::string_view suffix, const std::vector<std::string_view>& units, double power,
                       std::string_view sep, int precision, bool sign) {
    if (precision < 0) precision = 0;
    // The cap keeps the text inside buf below: the largest double has 309 integer digits, and with
    // the point and 100 decimals that makes 410 characters.
    if (precision > 100) precision = 100;
    std::string sign_text = sign && num > 0 ? "+" : "";
    int prec = 0;
    std::string_view unit = units.empty() ? std::string_view() : units.back();
    // The last unit is not tested, it is the fallback set above. The test looks at the rounded
    // text, not at num: 999999 becomes 999.999 after one division, which prints as 1000.00 at two
    // decimals, so it is divided again and ends as 1.00 M.
    for (size_t k = 0; k + 1 < units.size(); k++) {
        // round(num, precision) as the text that printf gives, read back
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", precision, std::fabs(num));
        if (std::strtod(buf, nullptr) < power) {
            unit = units[k];
            break;
        }
        num /= power;
        prec = precision;
    }
    std::string spec = sign_text + "." + std::to_string(prec) + "f";
    std::string out = format_value(FmtArg(num), spec);
    out += sep;
    out += unit;
    out += suffix;
    return out;
}

std::string format_file_size(double value, int precision, bool sign, bool iec) {
    static const std::vector<std::string_view> decimal = {"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
    static const std::vector<std::string_view> binary = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
    return sizeof_fmt(value, "B", iec ? binary : decimal, iec ? 1024.0 : 1000.0, " ", precision, sign);
}

int64_t parse_file_size(std::string_view text) {
    auto invalid = [&]() {
        return ValueError("Invalid size " + repr_text(text) +
                          ": expected a number with an optional suffix K, M, G, T or P");
    };
    std::string_view t = text;
    __int128 mult = 1;
    if (!t.empty()) {
        switch (t.back()) {
            case 'k': case 'K': mult = 1000; break;
            case 'm': case 'M': mult = 1000000; break;
            case 'g': case 'G': mult = 1000000000; break;
            case 't': case 'T': mult = 1000000000000; break;
            case 'p': case 'P': mult = 1000000000000000; break;
            default: break;
        }
        if (mult != 1) t.remove_suffix(1);
    }
    size_t dot = t.find('.');
    std::string_view ip = t.substr(0, dot), fp = dot == std::string_view::npos ? "" : t.substr(dot + 1);
    auto all_digits = [](std::string_view s) {
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return true;
    };
    // A lone dot or a lone suffix leaves both parts empty and is refused, while .5k and 5.k pass.
    if (!all_digits(ip) || !all_digits(fp) || (ip.empty() && fp.empty())) throw invalid();
    while (ip.size() > 1 && ip.front() == '0') ip.remove_prefix(1);
    while (!fp.empty() && fp.back() == '0') fp.remove_suffix(1);
    // 19 digits are the length of 2^63-1. Times the largest multiplier, 10^15, the product stays
    // below 10^34 and fits in __int128.
    if (ip.size() > 19 || fp.size() > 30) throw invalid();
    const __int128 limit = INT64_MAX;
    __int128 v = 0;
    for (char c : ip) v = v * 10 + (c - '0');
    v *= mult;
    if (v > limit) throw invalid();
    // The fraction's contribution, exact and truncated: fp / 10^len * mult.
    __int128 frac = 0, scale = 1;
    for (char c : fp) {
        if (scale > limit) break;  // digits this far down add nothing once multiplied
        frac = frac * 10 + (c - '0');
        scale *= 10;
    }
    // Multiplying before dividing keeps the fraction: for 1.7T this adds 7 * 10^12 / 10 =
    // 700000000000. Without a suffix, 1.5 adds 5 * 1 / 10 = 0.
    v += frac * mult / scale;
    if (v > limit) throw invalid();
    return static_cast<int64_t>(v);
}

FmtArg FileSize::to_fmtarg() const {
    std::string h = human();
    std::string s = str();
    // The closures own copies of the strings, so the result does not depend on this object staying
    // alive.
    return FmtArg::make_custom([h](std::string_view spec) { return format_value(FmtArg(h), spec); },
                               [s] { return s; }, [s] { return s; });
}

}  // namespace vesk

/*
 * Translates between version text and a flat list of integers in which a negative marker follows
 * the release numbers: -4 for a, -3 for b, -2 for rc and -1 for none of these. Parsed lists
 * therefore compare in release order. Parsing ignores whatever follows the part it recognises, so
 * formatting a parsed version can give back less text than was read.
 */
#include "vesk/version.h"

#include <cctype>
#include <stdexcept>

#include "vesk/helpers/errors.h"

namespace vesk {

std::vector<int> parse_version(std::string_view text) {
    size_t i = 0;
    auto number = [&](int& out) {
        size_t st = i;
        long long v = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            v = v * 10 + (text[i] - '0');
            // Tested after each digit, so v cannot overflow however long the digit run is, and a
            // number that passes fits an int.
            if (v > 1000000000) return false;
            i++;
        }
        out = static_cast<int>(v);
        return i > st;
    };
    auto fail = [&]() { return ValueError("Invalid version string " + std::string(text)); };
    int major, minor, patch;
    if (!number(major) || i >= text.size() || text[i++] != '.') throw fail();
    if (!number(minor) || i >= text.size() || text[i++] != '.') throw fail();
    if (!number(patch)) throw fail();
    std::vector<int> v{major, minor, patch};
    size_t save = i;
    int type = 0;
    if (text.substr(i, 2) == "rc") {
        type = -2;
        i += 2;
    } else if (i < text.size() && text[i] == 'b') {
        type = -3;
        i++;
    } else if (i < text.size() && text[i] == 'a') {
        type = -4;
        i++;
    }
    int n;
    // A suffix without a usable number counts as no suffix: "1.2.0rc" gives (1, 2, 0, -1).
    if (type != 0 && number(n)) {
        v.push_back(type);
        v.push_back(n);
    } else {
        i = save;
        v.push_back(-1);
    }
    return v;
}

std::string format_version(const std::vector<int>& version) {
    std::vector<std::string> parts;
    for (size_t k = 0; k < version.size(); k++) {
        int e = version[k];
        if (e >= 0) {
            parts.push_back(std::to_string(e));
            continue;
        }
        if (e == -1) break;
        const char* suffix = e == -2 ? "rc" : e == -3 ? "b" : "a";
        if (parts.empty()) parts.emplace_back();
        // The suffix joins the last number without a dot: for (1, 2, 0, -2, 33) the part "0"
        // becomes "0rc33", and the result is "1.2.0rc33".
        parts.back() += suffix;
        if (k + 1 < version.size()) parts.back() += std::to_string(version[k + 1]);
        break;
    }
    std::string out;
    for (size_t k = 0; k < parts.size(); k++) {
        if (k) out += ".";
        out += parts[k];
    }
    return out;
}

}  // namespace vesk

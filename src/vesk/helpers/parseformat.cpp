/*
 * Turns values into text through printf-style and brace formats. The two brace functions differ in
 * strictness: partial_format replaces the fields it has a key for and copies the rest through, so
 * its result can still be a format for format_user. Both rethrow a FormatError as InvalidFormat
 * carrying the whole format.
 */
#include "vesk/helpers/parseformat.h"

#include <sys/stat.h>

#include "vesk/helpers/chunkid.h"

namespace vesk {

std::string file_status(mode_t mode) {
    if (S_ISREG(mode)) return "A";
    if (S_ISDIR(mode)) return "d";
    if (S_ISBLK(mode)) return "b";
    if (S_ISCHR(mode)) return "c";
    if (S_ISLNK(mode)) return "s";
    if (S_ISFIFO(mode)) return "f";
    return "?";
}

std::string format_archive(std::string_view name, const DateTime& ts, std::string_view id) {
    return percent_format("%-36s %s [%s]", {std::string(name), format_time(ts), bin_to_hex(id)});
}

std::string partial_format(std::string_view fmt, const FmtKwargs& mapping) {
    std::string out;
    out.reserve(fmt.size());
    size_t i = 0;
    while (i < fmt.size()) {
        // The test looks at the input, not at out, so a brace inside an inserted value is not
        // taken for a field.
        if (fmt[i] != '{' || (i > 0 && fmt[i - 1] == '{')) {
            out.push_back(fmt[i++]);
            continue;
        }
        bool done = false;
        for (const auto& [key, value] : mapping) {
            // A prefix match is not enough: key "name" also matches "{names}", where the 's' at j
            // sends the loop to the next key.
            if (fmt.substr(i + 1, key.size()) != key) continue;
            size_t j = i + 1 + key.size();
            if (j >= fmt.size()) continue;
            size_t end;
            std::string_view spec;
            if (fmt[j] == '}') {
                end = j;
            } else if (fmt[j] == ':') {
                end = fmt.find('}', j + 1);
                if (end == std::string_view::npos) continue;
                // For "{name:<10}" with i = 0, j is 5 and end is 9, so spec is the three
                // characters "<10".
                spec = fmt.substr(j + 1, end - j - 1);
            } else {
                continue;
            }
            try {
                out += format_value(value, spec);
            } catch (const FormatError& e) {
                throw InvalidFormat(std::string(fmt), e.msg);
            }
            i = end + 1;
            done = true;
            break;
        }
        if (!done) out.push_back(fmt[i++]);
    }
    return out;
}

std::string format_user(std::string_view fmt, const FmtKwargs& data) {
    try {
        return format(fmt, {}, data, true);
    } catch (const FormatError& e) {
        throw InvalidFormat(std::string(fmt), e.msg);
    }
}

}  // namespace vesk

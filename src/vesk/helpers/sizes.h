// Sizes: human-readable sizes in decimal or binary units, the parsing of a
// size given by the user, and a size value for formats and JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/helpers/json.h"
#include "vesk/helpers/textfmt.h"

namespace vesk {

// sizeof_fmt: `value` in units of `power` (1000 or 1024) with `precision`
// decimals once it is at least one power, "+" for positive values with
// `sign`, then `sep`, the unit and `suffix`.
std::string sizeof_fmt(double value, std::string_view suffix, const std::vector<std::string_view>& units,
                       double power, std::string_view sep = "", int precision = 2, bool sign = false);
// 0 B, 999 B, 1.00 kB, 1.00 MB (for 999999), -1.50 kB; with iec 1.50 KiB.
std::string format_file_size(double value, int precision = 2, bool sign = false, bool iec = false);
// A size given by the user: digits with an optional fraction and an optional
// suffix K, M, G, T or P (either case; powers of 1000), no "B" and nothing
// else: 1234, 55G, 1.7T, 1.5k. The exact product, truncated to an integer.
// Anything else (empty, "10GB", "-1K", "1e3", "inf", beyond 2^63-1):
// ValueError.
int64_t parse_file_size(std::string_view text);

// A size that prints in human units (also with a width or alignment, which
// then pads that text) and writes to JSON as the plain number.
struct FileSize {
    int64_t value = 0;
    bool iec = false;
    FileSize() = default;
    FileSize(int64_t v, bool iec_ = false) : value(v), iec(iec_) {}
    std::string human() const { return format_file_size(value, 2, false, iec); }
    // The plain number, as an integer's text form.
    std::string str() const { return std::to_string(value); }
    Json to_json() const { return Json(value); }
    FmtArg to_fmtarg() const;
};

}  // namespace vesk

/*
 * Turns command-line text into the values that commands work with, and refuses bad text before a
 * command runs. Most functions return an ArgType, whose name labels the argument and whose lambda
 * converts one text; the longer conversions sit in parse functions that can also be called
 * directly. A conversion reports failure in two ways: an ArgumentTypeError carries its own message
 * to the user, while a plain ValueError, as from to_int, makes the parser write its generic
 * "invalid NAME value". Simple results are stored as texts or integers, typed objects as std::any.
 * Location errors are first rewritten so that a secret in the location is not repeated.
 */
#include "vesk/helpers/argtypes.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "vesk/constants.h"
#include "vesk/files_cache.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/sizes.h"
#include "vesk/helpers/sysinfo.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"

namespace vesk::argtypes {

using argparse::ArgumentTypeError;
using argparse::ArgValue;

namespace {

// An empty text gives false, so to_int refuses a lone sign and the time marker check refuses a
// unit without a count. Only ASCII digits count, whatever the locale.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal integer as Python's int() reads it (blanks around, a sign);
// anything else is the parser's invalid-value error.
int64_t to_int(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    std::string_view t = text.substr(b, e - b);
    // The sign is cut off only for the digit check; the conversion below reads t with its sign.
    std::string_view digits = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? t.substr(1) : t;
    // Any 18-digit number fits into int64_t, so std::stoll cannot overflow. Leading zeros count
    // towards the 18.
    if (!all_digits(digits) || digits.size() > 18) throw ValueError("not an integer");
    return std::stoll(std::string(t));
}

// Empty fields are kept: "a,,b" gives three fields and an empty text gives one empty field. The
// result therefore has at least one element, which parse_chunker_params relies on when it reads
// fields[0].
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> r;
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        r.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return r;
}

std::string strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

// Text that is no integer leaves to_int as a ValueError and gets the parser's generic message;
// zero and negative numbers get the message written here.
ArgType positive_int_validator() {
    return ArgType{"positive integer", [](const std::string& s) -> ArgValue {
                       int64_t v = to_int(s);
                       if (v <= 0) throw ArgumentTypeError("A positive integer is required: " + s);
                       return ArgValue(v);
                   }};
}

// Converts a count and a one-letter unit to seconds: "2w" gives 2 * 7 * 86400 = 1209600. Case
// matters, since m is a month of 31 days and M is a minute; a year counts as 365 days.
int64_t parse_interval(std::string_view text) {
    static const std::pair<char, int64_t> units[] = {{'y', 365 * 86400}, {'m', 31 * 86400}, {'w', 7 * 86400},
                                                     {'d', 86400},       {'H', 3600},       {'M', 60},
                                                     {'S', 1}};
    // Must come before text.back(), which is undefined on an empty text.
    if (text.empty()) throw ArgumentTypeError("Invalid number \"\": expected positive integer");
    char unit = text.back();
    int64_t mult = 0;
    for (auto [u, m] : units)
        if (u == unit) mult = m;
    // No unit has the factor 0, so 0 means that the letter was not found. This also keeps the
    // division in the overflow check below from dividing by zero.
    if (!mult)
        throw ArgumentTypeError("Unexpected time unit \"" + std::string(1, unit) +
                                "\": choose from y, m, w, d, H, M, S");
    std::string_view num = text.substr(0, text.size() - 1);
    int64_t n = 0;
    try {
        n = to_int(num);
    } catch (const std::invalid_argument&) {
        // Text that is no number is treated as 0, so that it gets the same message as a count that
        // is not positive.
        n = 0;
    }
    if (n <= 0) throw ArgumentTypeError("Invalid number \"" + std::string(num) + "\": expected positive integer");
    // Dividing the limit instead of multiplying n tests for overflow without causing one. For
    // years the largest count is INT64_MAX / 31536000 = 292471208677.
    if (n > INT64_MAX / mult) throw ArgumentTypeError("Invalid number \"" + std::string(num) + "\": too large");
    return n * mult;
}

ArgType interval() {
    return ArgType{"interval", [](const std::string& s) { return ArgValue(parse_interval(s)); }};
}

// Checks the form only and keeps the text: "7d" stays "7d" and is not converted to seconds. Unlike
// parse_interval, it takes neither a sign nor blanks.
ArgType relative_time_marker_validator() {
    return ArgType{std::string(T_RELATIVE_TIME), [](const std::string& s) -> ArgValue {
                       // The size test has to come first, because s.size() - 1 and s.back() need a
                       // text that is not empty.
                       bool ok = s.size() >= 2 && all_digits(std::string_view(s).substr(0, s.size() - 1)) &&
                                 std::string_view("ymwdHMS").find(s.back()) != std::string_view::npos;
                       if (!ok)
                           throw ArgumentTypeError("Invalid relative time marker used: " + s +
                                                   ", choose from y, m, w, d, H, M, S");
                       return ArgValue(s);
                   }};
}

// Checks a comma-separated list of keys and keeps their order, replacing two of them:
// "timestamp,archive" becomes "ts,name". Keys must match exactly; a blank after a comma makes a
// key invalid.
std::string parse_sort_by(std::string_view text) {
    static const std::set<std::string, std::less<>> keys = {"timestamp", "archive", "name", "id",
                                                            "tags",      "host",    "user"};
    std::vector<std::string> out;
    for (auto& k : split(text, ',')) {
        if (!keys.count(k)) throw ArgumentTypeError("Invalid sort key: " + k);
        out.push_back(k == "timestamp" ? "ts" : k == "archive" ? "name" : k);
    }
    return join(out, ",");
}

ArgType sort_by_spec() {
    return ArgType{std::string(T_SORT_BY), [](const std::string& s) { return ArgValue(parse_sort_by(s)); }};
}

ArgType path_spec() {
    return ArgType{std::string(T_PATH), [](const std::string& s) -> ArgValue {
                       if (s.empty()) throw ArgumentTypeError("Empty strings are not accepted as paths.");
                       return ArgValue(s);
                   }};
}

// Reduces the words to one letter each and returns the letters in alphabetical order, so the order
// and repetition of words do not matter: "size,ctime,inode" and "inode,size,ctime,size" both give
// "cis".
std::string parse_files_cache_mode(std::string_view text) {
    static const std::pair<std::string_view, char> words[] = {{"ctime", 'c'},   {"mtime", 'm'}, {"size", 's'},
                                                              {"inode", 'i'},   {"rechunk", 'r'},
                                                              {"disabled", 'd'}};
    std::set<char> letters;
    for (auto& w : split(text, ',')) {
        char letter = 0;
        for (auto [name, l] : words)
            if (name == w) letter = l;
        if (!letter) {
            std::vector<std::string> names;
            for (auto [name, l] : words) names.emplace_back(name);
            std::sort(names.begin(), names.end());
            throw ArgumentTypeError("cache mode must be a comma-separated list of: " + join(names, ","));
        }
        letters.insert(letter);
    }
    std::string mode(letters.begin(), letters.end());
    // Each entry must have its letters in alphabetical order, as the set yields them; an entry
    // written "sc" could never match.
    static const std::vector<std::string> valid = {"cis", "ims", "cs", "ms", "cr", "mr", "d", "s"};
    if (std::find(valid.begin(), valid.end(), mode) == valid.end())
        throw ArgumentTypeError("cache mode short must be one of: " + join(valid, ","));
    // A mode the files cache cannot work with ("s" alone) is refused now,
    // not when the backup starts.
    if (auto problem = files_cache_mode_problem(mode)) throw ArgumentTypeError(*problem);
    return mode;
}

ArgType files_cache_mode() {
    return ArgType{std::string(T_FILES_CACHE_MODE),
                   [](const std::string& s) { return ArgValue(parse_files_cache_mode(s)); }};
}

// Worst expansion of data that does not compress: lz4 adds 1/255 and 16
// bytes (its documented bound), more than zstd, zlib and lzma do; the header,
// both envelopes and the meta map fit into OBJECT_META_RESERVE.
const int64_t MAX_FIXED_BLOCK_SIZE =
    static_cast<int64_t>((MAX_DATA_SIZE - OBJECT_META_RESERVE - 16) / 256 * 255);

ChunkerParams default_chunker_params() { return chunkers::CHUNKER_PARAMS; }

// Accepts "default", "fixed,BLOCK[,HEADER]", "fail,BLOCK,MAP", "buzhash" or "buzhash64" with four
// numbers, and four bare numbers, which mean buzhash. Only the first field is lowercased, so the
// third field of "fail" keeps its case. The limits are checked here, before any ChunkerParams is
// made from the numbers.
ChunkerParams parse_chunker_params(std::string_view text) {
    auto fields = split(strip(text), ',');
    std::string algo = fields[0];
    for (auto& c : algo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (algo == "fail" && fields.size() == 3) {
        int64_t block = to_int(fields[1]);
        if (block < 0) throw ValueError("negative block size");
        return ChunkerParams::fail(static_cast<uint64_t>(block), fields[2]);
    }
    if (algo == "fixed" && (fields.size() == 2 || fields.size() == 3)) {
        int64_t block = to_int(fields[1]);
        int64_t header = fields.size() == 3 ? to_int(fields[2]) : 0;
        if (block < 64) throw ArgumentTypeError("block_size must not be less than 64 Bytes");
        auto limit = static_cast<int64_t>(MAX_DATA_SIZE);
        if (block > limit || header > limit)
            throw ArgumentTypeError("block_size and header_size must not exceed MAX_DATA_SIZE [" +
                                    std::to_string(MAX_DATA_SIZE) + "]");
        if (header < 0) throw ArgumentTypeError("header_size must not be negative");
        // This limit is lower than MAX_DATA_SIZE, as it leaves room for the object's metadata and
        // for data that grows when compressed. A size between the two limits passes the check
        // above and is refused here.
        if (block > MAX_FIXED_BLOCK_SIZE || header > MAX_FIXED_BLOCK_SIZE)
            throw ArgumentTypeError("block_size and header_size must not exceed " +
                                    std::to_string(MAX_FIXED_BLOCK_SIZE) +
                                    " Bytes, so that a stored block fits into a repository object");
        return ChunkerParams::fixed(static_cast<uint64_t>(block), static_cast<uint64_t>(header));
    }
    if (algo == "default" && fields.size() == 1) return default_chunker_params();
    bool buz64 = algo == "buzhash64" && fields.size() == 5;
    // Without this, "fixed" with three numbers would count as four bare numbers and fail in
    // to_int, instead of giving the "invalid chunker params" message.
    bool named = algo == "fail" || algo == "fixed" || algo == "default" || algo == "buzhash" || algo == "buzhash64";
    bool buz = (algo == "buzhash" && fields.size() == 5) || (!named && fields.size() == 4);
    if (!buz64 && !buz) throw ArgumentTypeError("invalid chunker params");
    // Skips the algorithm name if there is one. The numbers come as min, max, mask, window:
    // "19,23,21,4095" has off 0 and gives min 19, max 23 and mask 21, which passes the next check
    // because 19 <= 21 <= 23.
    size_t off = fields.size() == 5 ? 1 : 0;
    int64_t mn = to_int(fields[off]), mx = to_int(fields[off + 1]), mask = to_int(fields[off + 2]),
            window = to_int(fields[off + 3]);
    if (!(mn <= mask && mask <= mx)) throw ArgumentTypeError("required: chunk_min <= chunk_mask <= chunk_max");
    if (mn < 6) throw ArgumentTypeError("min. chunk size exponent must not be less than 6 (2^6 = 64B min. chunk size)");
    if (mx > 23)
        throw ArgumentTypeError("max. chunk size exponent must not be more than 23 (2^23 = 8MiB max. chunk size)");
    // Only buzhash needs an odd window; buzhash64 may have an even one. A negative odd number
    // passes here, since -3 % 2 is -1, and is caught by the range check that follows.
    if (buz && window % 2 == 0) throw ArgumentTypeError("window_size must be an uneven (odd) number");
    if (window <= 0 || window > MAX_WINDOW_SIZE)
        throw ArgumentTypeError("window_size must be 1 to " + std::to_string(MAX_WINDOW_SIZE));
    auto i = [](int64_t v) { return static_cast<int>(v); };
    return buz64 ? ChunkerParams::buzhash64(i(mn), i(mx), i(mask), i(window))
                 : ChunkerParams::buzhash(i(mn), i(mx), i(mask), i(window));
}

ArgType chunker_params() {
    return ArgType{std::string(T_CHUNKER_PARAMS),
                   [](const std::string& s) { return ArgValue::of_any(parse_chunker_params(s)); }};
}

// Throws at the first rule that the text breaks, so the order of the checks decides which message
// the user sees. The text itself is never changed.
void TextValidator::check(std::string_view text) const {
    auto fail = [&](const std::string& reason) {
        throw ArgumentTypeError("Invalid " + name + ": \"" + std::string(text) + "\" [" + reason + "]");
    };
    // The limits apply to the decoded text, not to the number of bytes in the argument.
    size_t length = decode_surrogateescape(text).size();
    if (length < min_length) fail("length < " + std::to_string(min_length));
    if (length > max_length) fail("length > " + std::to_string(max_length));
    if (text.find_first_of(invalid_ctrl_chars) != std::string_view::npos) fail("invalid control chars detected");
    if (!invalid_chars.empty() && text.find_first_of(invalid_chars) != std::string_view::npos)
        fail("invalid chars detected matching \"" + invalid_chars + "\"");
    // Only the space character at either end is tested here; tabs are left to the control
    // character check.
    if (no_blanks && !text.empty() && (text.front() == ' ' || text.back() == ' '))
        fail("leading or trailing blanks detected");
    if (!is_valid_utf8(text)) fail("contains non-unicode characters");
}

// The lambda holds its own copy of v, so the callers below can pass a local validator that is gone
// by the time an argument is parsed.
ArgType text_validator(TextValidator v, std::string_view type_name) {
    return ArgType{std::string(type_name), [v](const std::string& s) {
                       v.check(s);
                       return ArgValue(s);
                   }};
}

ArgType archivename_validator() {
    // 200 = 260 - 12 - a margin of 48: names must fit into file names of
    // systems that limit paths to 260 characters.
    TextValidator v;
    v.name = "archive name";
    v.min_length = 1;
    v.max_length = 200;
    v.invalid_ctrl_chars.clear();
    // Fills in all 32 characters from 0x00 to 0x1f one by one, because a string literal would end
    // at the NUL.
    for (char c = 0; c < 0x20; ++c) v.invalid_ctrl_chars.push_back(c);
    v.invalid_chars = "/\\\"<|>?*";
    v.no_blanks = true;
    return text_validator(v, T_ARCHIVE_NAME);
}

ArgType comment_validator() {
    TextValidator v;
    v.name = "comment";
    v.max_length = 10000;
    return text_validator(v, "comment");
}

ArgType tag_validator() {
    TextValidator v;
    v.name = "tag";
    v.max_length = 10;
    // A space is refused anywhere in a tag, so no_blanks need not be set.
    v.invalid_chars = " ,$";
    return text_validator(v, T_TAG);
}

namespace {

// A message about a location text with the text's secret (if it has one)
// shown as "REDACTED" wherever the message repeats it.
std::string without_secret(std::string message, std::string_view text) {
    std::string redacted = redact_location(text);
    if (redacted != text) {
        // The secret is what redaction replaced: between the common prefix
        // and the common suffix of the two texts.
        size_t pre = 0;
        while (pre < text.size() && pre < redacted.size() && text[pre] == redacted[pre]) ++pre;
        // Stopping at size - pre keeps the suffix from overlapping the prefix; otherwise the
        // length computed for the secret could wrap around. Example: "u:abc@h" redacted to
        // "u:XX@h" has pre 2 and suf 2, which leaves the 3 characters "abc".
        size_t suf = 0;
        while (suf < text.size() - pre && suf < redacted.size() - pre &&
               text[text.size() - 1 - suf] == redacted[redacted.size() - 1 - suf])
            ++suf;
        std::string secret(text.substr(pre, text.size() - pre - suf));
        // Searching for an empty text always succeeds, so the loop below would keep inserting
        // without end.
        if (!secret.empty()) {
            // The search resumes after the 8 characters of "REDACTED", so a secret that is itself
            // part of that word, such as "RED", is not replaced again forever.
            for (size_t p = message.find(secret); p != std::string::npos; p = message.find(secret, p + 8))
                message.replace(p, secret.size(), "REDACTED");
        }
    }
    return redact_url_secrets(message);
}

}  // namespace

// The parse function is made once, when the option is defined, and is then used for each value. An
// ArgumentTypeError keeps its type, so the parser still shows its message, now redacted.
ArgType location_validator(bool other) {
    auto parse = vesk::location_validator(std::nullopt, other);
    return ArgType{std::string(T_LOCATION), [parse](const std::string& s) {
                       try {
                           return ArgValue::of_any(parse(s));
                       } catch (const ArgumentTypeError& e) {
                           throw ArgumentTypeError(without_secret(e.what(), s));
                       }
                   }};
}

namespace {

// The same placeholder error with the secret of `text` redacted in its values.
[[noreturn]] void rethrow_placeholder_error(const PlaceholderError& e, std::string_view text) {
    FmtArgs args = e.args();
    for (auto& a : args)
        if (a.kind == FmtArg::Kind::Str) a.s = without_secret(a.s, text);
    // The derived type is tested first and thrown anew as itself, so a handler for
    // InvalidPlaceholder still catches it. Throwing the base type for both would lose that.
    if (dynamic_cast<const InvalidPlaceholder*>(&e)) throw InvalidPlaceholder(ArgsTag{}, std::move(args));
    throw PlaceholderError(ArgsTag{}, std::move(args));
}

}  // namespace

// Gives a default value, not a type function, so its errors do not pass through the parser's
// conversion. The environment text read here serves only to redact error messages and is not
// passed to Location.
ArgValue location_default(bool other) {
    const char* value = std::getenv(other ? "VESK_OTHER_REPO" : "VESK_REPO");
    std::string_view text = value ? value : "";
    try {
        return ArgValue::of_any(Location(std::string_view(), {}, other));
    } catch (const ValueError& e) {
        throw ValueError(without_secret(e.what(), text));
    } catch (const PlaceholderError& e) {
        rethrow_placeholder_error(e, text);
    }
}

ArgType compression_spec() {
    return ArgType{std::string(T_COMPRESSION), [](const std::string& s) {
                       try {
                           return ArgValue::of_any(CompressionSpec(s));
                       } catch (const ArgumentTypeError&) {
                           throw;
                       } catch (const ValueError& e) {
                           // Changing the type keeps the message: the parser would replace that of
                           // a plain ValueError with "invalid NAME value".
                           throw ArgumentTypeError(e.what());
                       }
                   }};
}

ArgType timestamp() {
    return ArgType{std::string(T_TIMESTAMP),
                   [](const std::string& s) { return ArgValue::of_any(vesk::timestamp(s)); }};
}

ArgType file_size() {
    return ArgType{std::string(T_FILE_SIZE), [](const std::string& s) { return ArgValue(parse_file_size(s)); }};
}

// Reads octal digits with or without a "0o" prefix: "0o755" and "755" both give 7 * 64 + 5 * 8 + 5
// = 493. A sign is refused.
ArgType octal_int() {
    return ArgType{"octal integer", [](const std::string& s) -> ArgValue {
                       std::string t = strip(s);
                       if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) t = t.substr(2);
                       // Twenty octal digits are at most 60 bits, so std::stoll cannot overflow. A
                       // bare "0o" keeps its prefix, as the test above wants more than two
                       // characters, and fails here on the "o".
                       if (t.empty() || t.size() > 20 ||
                           !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '7'; }))
                           throw ValueError("not an octal number");
                       return ArgValue(static_cast<int64_t>(std::stoll(t, nullptr, 8)));
                   }};
}

// Blanks around fields and empty fields are dropped, while a leading ">" or "<" stays in the
// result: ">size_added, path," becomes ">size_added,path".
ArgType diff_sort_spec_validator() {
    return ArgType{"diff sort spec", [](const std::string& s) -> ArgValue {
                       static const std::set<std::string, std::less<>> fields = {
                           "path", "size_added", "size_removed", "size_diff", "size",       "user",      "group",
                           "uid",  "gid",        "ctime",        "mtime",     "ctime_diff", "mtime_diff"};
                       std::vector<std::string> out;
                       for (auto& f : split(s, ',')) {
                           std::string t = strip(f);
                           if (t.empty()) continue;
                           std::string_view name = t;
                           // One direction mark at most is removed for the lookup. A lone ">"
                           // leaves an empty name, which is not in the set and is refused.
                           if (name[0] == '>' || name[0] == '<') name.remove_prefix(1);
                           if (!fields.count(name))
                               throw ArgumentTypeError("unsupported sort field: " + std::string(name));
                           out.push_back(t);
                       }
                       if (out.empty()) throw ArgumentTypeError("unsupported sort field: empty spec");
                       return ArgValue(join(out, ","));
                   }};
}

// For options that take one text value. The action stores the path in the option's destination
// itself, in the form make_path_safe returns, while the error messages quote or describe the
// argument.
argparse::CustomAction make_path_safe_action() {
    return [](argparse::ActionContext& ctx, const std::vector<ArgValue>& values) {
        const std::string& v = values.at(0).as_str();
        std::string safe;
        try {
            safe = make_path_safe(v);
        } catch (const UnsafePathError& e) {
            // A custom action's ArgumentTypeError would pass through the parser without the
            // "argument X:" prefix, so the full ArgumentError is built here.
            throw argparse::ArgumentError(&ctx.parser, "argument " + ctx.option.display_name() + ": " + e.what());
        }
        if (safe == ".")
            throw argparse::ArgumentError(&ctx.parser, "argument " + ctx.option.display_name() + ": '" + v +
                                                           "' is not a valid file name");
        ctx.ns.set(ctx.option.get_dest(), ArgValue(safe));
    };
}

}  // namespace vesk::argtypes

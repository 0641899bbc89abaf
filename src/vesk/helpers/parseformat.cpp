#include "vesk/helpers/parseformat.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vesk/helpers/stdstreams.h"
#include "vesk/platform/posix.h"

namespace vesk {

// ---------------------------------------------------------------- text and ids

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

Json text_to_json(std::string_view key, std::string_view text) {
    Json j = Json::object();
    if (is_valid_utf8(text)) {
        j.set(std::string(key), Json(text));
    } else {
        j.set(std::string(key), Json(remove_surrogates(text)));
        j.set(std::string(key) + "_b64", Json(base64_encode(text)));
    }
    return j;
}

Json binary_to_json(std::string_view key, std::string_view bytes) {
    Json j = Json::object();
    j.set(std::string(key) + "_b64", Json(base64_encode(bytes)));
    return j;
}

std::string shell_quote(std::string_view arg) {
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
    return rs ? remove_surrogates(out) : out;
}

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
    if (d.empty()) throw ValueError("the delimiter must not be empty");
    return d;
}

std::vector<std::string> parse_stringified_list(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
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

// ---------------------------------------------------------------- sizes

std::string sizeof_fmt(double num, std::string_view suffix, const std::vector<std::string_view>& units, double power,
                       std::string_view sep, int precision, bool sign) {
    if (precision < 0) precision = 0;
    if (precision > 100) precision = 100;
    std::string sign_text = sign && num > 0 ? "+" : "";
    int prec = 0;
    std::string_view unit = units.empty() ? std::string_view() : units.back();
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
    if (!all_digits(ip) || !all_digits(fp) || (ip.empty() && fp.empty())) throw invalid();
    while (ip.size() > 1 && ip.front() == '0') ip.remove_prefix(1);
    while (!fp.empty() && fp.back() == '0') fp.remove_suffix(1);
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
    v += frac * mult / scale;
    if (v > limit) throw invalid();
    return static_cast<int64_t>(v);
}

FmtArg FileSize::to_fmtarg() const {
    std::string h = human();
    std::string s = str();
    return FmtArg::make_custom([h](std::string_view spec) { return format_value(FmtArg(h), spec); },
                               [s] { return s; }, [s] { return s; });
}

// ---------------------------------------------------------------- JSON output

std::string json_dump(const Json& obj) {
    Json::DumpOptions o;
    o.indent = 4;
    o.sort_keys = true;
    o.ensure_ascii = true;
    return obj.dump(o);
}

void json_print(const Json& obj) {
    // through the program's standard-output writer, so that the order with
    // other output holds and a reader that went away ends it quietly
    std::string text = json_dump(obj);
    text.push_back('\n');
    stdout_wrapper().write(text);
    stdout_wrapper().flush();
}

Json repository_json(std::string_view id_hex, std::string_view location_canonical) {
    return Json::obj({{"id", Json(id_hex)}, {"location", Json(location_canonical)}});
}

Json basic_json_data(const ManifestJson& manifest, const std::optional<std::string>& cache_path, Json extra) {
    Json data = extra.is_object() ? std::move(extra) : Json::object();
    Json repo = repository_json(manifest.repository_id_hex, manifest.location);
    repo.set("last_modified", Json(OutputTimestamp(manifest.last_modified)));
    data.set("repository", std::move(repo));
    Json enc = Json::obj({{"mode", Json(manifest.mode)}});
    if (manifest.keyfile) enc.set("keyfile", Json(*manifest.keyfile));
    data.set("encryption", std::move(enc));
    if (cache_path) data.set("cache", Json::obj({{"path", Json(*cache_path)}}));
    return data;
}

namespace {

std::string dump_bytes(std::string_view b) {
    if ((!b.empty() && b[0] == '\x7f') || !is_valid_utf8(b)) return "\x7f" + bin_to_hex(b);
    return std::string(b);
}

std::string dump_key(const msgpack::Value& k) {
    using T = msgpack::Value::Type;
    switch (k.type()) {
        case T::Str:
        case T::Bin: return dump_bytes(k.as_bytes());
        case T::Int: return std::to_string(k.as_int());
        case T::UInt: return std::to_string(k.as_uint());
        case T::Bool: return k.as_bool() ? "true" : "false";
        case T::Nil: return "null";
        case T::Float: return float_repr(k.as_double());
        default: return "\x7f" + bin_to_hex(msgpack::packb(k));
    }
}

Json dump_value(const msgpack::Value& v, int depth) {
    using T = msgpack::Value::Type;
    // Unpacked values are depth-limited already; this only keeps a hand-made
    // value from exhausting the stack.
    if (depth > 1000) throw ValueError("nesting too deep to dump");
    switch (v.type()) {
        case T::Nil: return Json();
        case T::Bool: return Json(v.as_bool());
        case T::Int: return Json(v.as_int());
        case T::UInt: return Json(static_cast<unsigned long long>(v.as_uint()));
        case T::Float: return Json(v.as_double());
        case T::Str: return Json(v.as_str());
        case T::Bin: return Json(dump_bytes(v.as_bin()));
        case T::Timestamp: return Json(msgpack::timestamp_to_int(v.as_timestamp()));
        case T::Array: {
            Json out = Json::array();
            for (const auto& e : v.as_array()) out.push_back(dump_value(e, depth + 1));
            return out;
        }
        case T::Map: {
            // members by position: two keys that give the same text stay two members
            Json::Object members;
            for (const auto& [k, e] : v.as_map()) members.emplace_back(dump_key(k), dump_value(e, depth + 1));
            return Json(std::move(members));
        }
        case T::Ext: {
            const auto& x = v.as_ext();
            return Json::obj({{"ext_type", static_cast<int>(x.type)}, {"data", Json("\x7f" + bin_to_hex(x.data))}});
        }
    }
    return Json();
}

}  // namespace

Json prepare_dump_dict(const msgpack::Value& value) { return dump_value(value, 0); }

// ---------------------------------------------------------------- user formats

std::string partial_format(std::string_view fmt, const FmtKwargs& mapping) {
    std::string out;
    out.reserve(fmt.size());
    size_t i = 0;
    while (i < fmt.size()) {
        if (fmt[i] != '{' || (i > 0 && fmt[i - 1] == '{')) {
            out.push_back(fmt[i++]);
            continue;
        }
        bool done = false;
        for (const auto& [key, value] : mapping) {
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

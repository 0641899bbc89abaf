#include "vesk/helpers/location.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vesk/constants.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/random.h"
#include "vesk/helpers/userdirs.h"
#include "vesk/platform/base.h"
#include "vesk/platform/posix.h"
#include "vesk/version.h"

namespace vesk {

// ---------------------------------------------------------------- host and user

namespace {

std::string uuid4() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0xF]);
    }
    return out;
}

const FmtArg* find_key(const PlaceholderMap& data, std::string_view key) {
    for (const auto& kv : data)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

void set_key(PlaceholderMap& data, const std::string& key, const FmtArg& value) {
    for (auto& kv : data) {
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    }
    data.emplace_back(key, value);
}

// The map as Python shows a dict: {'pid': 1234, 'now': ...}.
std::string map_text(const PlaceholderMap& data) {
    std::string out = "{";
    bool first = true;
    for (const auto& kv : data) {
        if (!first) out += ", ";
        first = false;
        out += repr_text(kv.first) + ": " + kv.second.repr();
    }
    return out + "}";
}

}  // namespace

// ---------------------------------------------------------------- placeholders

std::string DatetimeWrapper::format(std::string_view spec) const {
    return dt_.strftime(spec.empty() ? ISO_FORMAT_NO_USECS : spec);
}

FmtArg DatetimeWrapper::to_fmtarg() const {
    DatetimeWrapper self = *this;
    return FmtArg::make_custom([self](std::string_view spec) { return self.format(spec); },
                               [self] { return "DatetimeWrapper(" + repr_text(self.dt_.isoformat()) + ")"; });
}

std::string format_line(std::string_view format, const PlaceholderMap& data) {
    std::vector<FormatPiece> pieces;
    try {
        pieces = parse_format(format);
    } catch (const FormatError& e) {
        throw PlaceholderError(std::string(format), map_text(data), e.kind, e.msg);
    }
    // Every field must name a key and carry no conversion before anything is
    // filled in.
    for (const FormatPiece& p : pieces) {
        if (!p.has_field) continue;
        if (!p.conversion.empty() || !find_key(data, p.name)) throw InvalidPlaceholder(p.name, std::string(format));
    }
    FmtKwargs kwargs;
    for (const auto& kv : data) kwargs.insert_or_assign(kv.first, kv.second);
    std::string out;
    out.reserve(format.size() + 32);
    try {
        for (const FormatPiece& p : pieces) {
            out += p.literal;
            if (!p.has_field) continue;
            std::string spec = p.spec;
            // A spec may itself hold fields ("{now:{fmt}}"); they come from the map too.
            if (spec.find('{') != std::string::npos) spec = vesk::format(spec, {}, kwargs, true);
            out += format_value(*find_key(data, p.name), spec);
        }
    } catch (const FormatError& e) {
        throw PlaceholderError(std::string(format), map_text(data), e.kind, e.msg);
    }
    return out;
}

PlaceholderMap placeholder_data() {
    const std::string fqdn = platform::fqdn();
    std::string reverse;
    for (size_t end = fqdn.size();;) {
        size_t dot = fqdn.rfind('.', end == 0 ? 0 : end - 1);
        if (end == 0 || dot == std::string::npos) {
            reverse += fqdn.substr(0, end);
            break;
        }
        reverse += fqdn.substr(dot + 1, end - dot - 1);
        reverse += '.';
        end = dot;
    }
    DateTime utc = archive_ts_now();
    PlaceholderMap m;
    m.emplace_back("pid", FmtArg(static_cast<long long>(getpid())));
    m.emplace_back("fqdn", FmtArg(fqdn));
    m.emplace_back("reverse-fqdn", FmtArg(reverse));
    m.emplace_back("hostname", FmtArg(platform::hostname()));
    m.emplace_back("now", FmtArg(DatetimeWrapper(utc.to_local())));
    m.emplace_back("utcnow", FmtArg(DatetimeWrapper(utc)));
    m.emplace_back("unixtime", FmtArg(static_cast<long long>(utc.seconds())));
    m.emplace_back("user", FmtArg(platform::getosusername()));
    m.emplace_back("uuid4", FmtArg(uuid4()));
    m.emplace_back("veskversion", FmtArg(std::string(VERSION)));
    m.emplace_back("veskmajor", FmtArg(std::to_string(VERSION_MAJOR)));
    m.emplace_back("veskminor", FmtArg(std::to_string(VERSION_MAJOR) + "." + std::to_string(VERSION_MINOR)));
    m.emplace_back("veskpatch", FmtArg(std::to_string(VERSION_MAJOR) + "." + std::to_string(VERSION_MINOR) + "." +
                                       std::to_string(VERSION_PATCH)));
    return m;
}

PlaceholderReplacer replace_placeholders;

PlaceholderMap PlaceholderReplacer::data(const PlaceholderMap& overrides) const {
    PlaceholderMap m = placeholder_data();
    for (const auto& kv : overrides_) set_key(m, kv.first, kv.second);
    for (const auto& kv : overrides) set_key(m, kv.first, kv.second);
    return m;
}

std::string PlaceholderReplacer::operator()(std::string_view text, const PlaceholderMap& overrides) const {
    return format_line(text, data(overrides));
}

void PlaceholderReplacer::override(std::string key, FmtArg value) { set_key(overrides_, key, value); }

void PlaceholderReplacer::reset() { overrides_.clear(); }

PlaceholderMap timestamp_overrides(const DateTime& ts) {
    return {{"now", FmtArg(DatetimeWrapper(ts))}, {"utcnow", FmtArg(DatetimeWrapper(ts.to_utc()))}};
}

void override_timestamp(const DateTime& ts) {
    for (auto& kv : timestamp_overrides(ts)) replace_placeholders.override(kv.first, kv.second);
}

// ---------------------------------------------------------------- locations

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal port: 0 means none; beyond 65535 is refused.
std::optional<int> parse_port(std::string_view digits, std::string_view text) {
    size_t k = 0;
    while (k + 1 < digits.size() && digits[k] == '0') k++;
    std::string_view d = digits.substr(k);
    long v = 0;
    if (d.size() <= 6) v = std::strtol(std::string(d).c_str(), nullptr, 10);
    if (d.size() > 6 || v > 65535)
        throw ValueError("Invalid port " + std::string(digits) + " in location: \"" + redact_location(text) + "\"");
    if (v == 0) return std::nullopt;
    return static_cast<int>(v);
}

size_t digits_end(std::string_view s, size_t i) {
    while (i < s.size() && is_digit(s[i])) i++;
    return i;
}

// A host as the ssh/sftp form takes it, starting at `i`: a name or IPv4
// address (no ":" or "/", not beginning with "[" nor ending with "]") or an
// IPv6 address in brackets. Returns its end, or npos.
size_t host_end(std::string_view s, size_t i) {
    if (i >= s.size()) return std::string_view::npos;
    if (s[i] == '[') {
        size_t j = i + 1;
        while (j < s.size() && (std::isxdigit(static_cast<unsigned char>(s[j])) || s[j] == ':' || s[j] == '.')) j++;
        if (j == i + 1 || j >= s.size() || s[j] != ']') return std::string_view::npos;
        return j + 1;
    }
    size_t j = i;
    while (j < s.size() && s[j] != ':' && s[j] != '/') j++;
    if (j == i || s[j - 1] == ']') return std::string_view::npos;
    return j;
}

}  // namespace

void Location::clear_fields() {
    proto.reset();
    user.reset();
    raw_host.reset();
    port.reset();
    path.clear();
    has_pass = false;
    secret_pos_ = secret_len_ = 0;
}

bool Location::parse_ssh_sftp(std::string_view text) {
    std::string_view scheme;
    if (starts_with(text, "ssh://"))
        scheme = "ssh";
    else if (starts_with(text, "sftp://"))
        scheme = "sftp";
    else
        return false;
    size_t start = scheme.size() + 3;
    // With a user first (it ends at the first "@"), then without one.
    for (int with_user = 1; with_user >= 0; with_user--) {
        size_t i = start;
        std::optional<std::string> u;
        if (with_user) {
            size_t j = i;
            while (j < text.size() && text[j] != '@' && text[j] != ':' && text[j] != '/') j++;
            if (j == i || j >= text.size() || text[j] != '@') continue;
            u = std::string(text.substr(i, j - i));
            i = j + 1;
        }
        size_t h = host_end(text, i);
        if (h == std::string_view::npos) continue;
        std::string_view host_text = text.substr(i, h - i);
        size_t k = h;
        std::string_view port_text;
        if (k < text.size() && text[k] == ':') {
            size_t e = digits_end(text, k + 1);
            if (e == k + 1) continue;
            port_text = text.substr(k + 1, e - k - 1);
            k = e;
        }
        if (k >= text.size() || text[k] != '/' || k + 1 >= text.size()) continue;
        std::string_view p = text.substr(k + 1);
        // A user or host beginning with "-" would reach the ssh command line
        // as an option.
        if ((u && !u->empty() && (*u)[0] == '-') || host_text[0] == '-')
            throw ValueError("Invalid location format: \"" + redact_location(text) +
                             "\" (a user or host must not begin with \"-\")");
        proto = std::string(scheme);
        user = std::move(u);
        raw_host = std::string(host_text);
        port = port_text.empty() ? std::nullopt : parse_port(port_text, text);
        path = normpath(p);
        return true;
    }
    return false;
}

bool Location::parse_rclone(std::string_view text) {
    if (!starts_with(text, "rclone:")) return false;
    proto = "rclone";
    path = std::string(text.substr(7));
    return true;
}

bool Location::parse_file_socket(std::string_view text) {
    std::string_view scheme;
    if (starts_with(text, "file://"))
        scheme = "file";
    else if (starts_with(text, "socket://"))
        scheme = "socket";
    else
        return false;
    std::string_view p = text.substr(scheme.size() + 3);
    if (p.size() < 2 || p[0] != '/') return false;
    proto = std::string(scheme);
    path = normpath(p);
    return true;
}

bool Location::parse_s3(std::string_view text) {
    std::string_view scheme;
    if (starts_with(text, "s3:"))
        scheme = "s3";
    else if (starts_with(text, "b2:"))
        scheme = "b2";
    else
        return false;
    const size_t start = 3;
    struct Creds {
        std::optional<std::string> user;
        size_t secret_pos = 0, secret_len = 0;
        size_t next = 0;
    };
    std::vector<Creds> tries;
    {
        // A profile ("name@") or an access key id and secret ("id:secret@").
        size_t j = start;
        while (j < text.size() && text[j] != '@' && text[j] != ':') j++;
        if (j > start && j < text.size()) {
            if (text[j] == '@') {
                tries.push_back({std::string(text.substr(start, j - start)), 0, 0, j + 1});
            } else {
                size_t at = text.find('@', j + 1);
                if (at != std::string_view::npos && at > j + 1)
                    tries.push_back({std::string(text.substr(start, j - start)), j + 1, at - j - 1, at + 1});
            }
        }
        tries.push_back({std::nullopt, 0, 0, start});
    }
    for (const Creds& c : tries) {
        // Endpoint: scheme "://" host [":" port], optional; then /bucket/path.
        struct Endpoint {
            std::optional<std::string> host;
            std::string_view port;
            size_t next;
        };
        std::vector<Endpoint> eps;
        {
            size_t i = c.next;
            size_t j = i;
            while (j < text.size() && text[j] != ':' && text[j] != '/') j++;
            if (j > i && text.substr(j, 3) == "://") {
                size_t hs = j + 3, he = hs;
                while (he < text.size() && text[he] != ':' && text[he] != '/') he++;
                if (he > hs) {
                    size_t k = he;
                    std::string_view port_text;
                    bool ok = true;
                    if (k < text.size() && text[k] == ':') {
                        size_t e = digits_end(text, k + 1);
                        if (e == k + 1) ok = false;
                        port_text = text.substr(k + 1, e - k - 1);
                        k = e;
                    }
                    if (ok) eps.push_back({std::string(text.substr(hs, he - hs)), port_text, k});
                }
            }
            eps.push_back({std::nullopt, {}, i});
        }
        for (const Endpoint& ep : eps) {
            size_t k = ep.next;
            if (k >= text.size() || text[k] != '/') continue;
            size_t bs = k + 1, be = text.find('/', bs);
            if (be == std::string_view::npos || be == bs || be + 1 >= text.size()) continue;
            proto = std::string(scheme);
            user = c.user;
            has_pass = c.secret_len > 0;
            secret_pos_ = c.secret_pos;
            secret_len_ = c.secret_len;
            raw_host = ep.host;
            port = ep.port.empty() ? std::nullopt : parse_port(ep.port, text);
            path = std::string(text.substr(bs));
            return true;
        }
    }
    return false;
}

bool Location::parse_local(std::string_view text) {
    for (std::string_view p : {"//", "ssh://", "socket://", "sftp://", "file://", "rclone:", "s3:", "b2:"})
        if (starts_with(text, p)) return false;
    std::string p(text);
    if (p.empty() || p[0] != '/') {
        std::string cwd = current_dir();
        p = p.empty() ? cwd : (cwd == "/" ? "/" + p : cwd + "/" + p);
    }
    proto = "file";
    path = normpath(p);
    return true;
}

Location::Location(std::string_view text, const PlaceholderMap& overrides, bool other) {
    repo_env_var = other ? "VESK_OTHER_REPO" : "VESK_REPO";
    std::string t(text);
    if (t.empty()) {
        const char* env = std::getenv(repo_env_var.c_str());
        if (!env || !*env) return;
        t = env;
    }
    parse(t, overrides);
}

void Location::parse(std::string_view text, const PlaceholderMap& overrides) {
    valid = false;
    clear_fields();
    raw = std::string(text);
    processed = replace_placeholders(text, overrides);
    std::string_view t = processed;
    if (parse_ssh_sftp(t) || parse_rclone(t) || parse_file_socket(t) || parse_s3(t) || parse_local(t)) {
        valid = true;
        return;
    }
    clear_fields();
    throw ValueError("Invalid location format: \"" + redact_location(processed) + "\"");
}

std::optional<std::string> Location::host() const {
    if (!raw_host) return std::nullopt;
    const std::string& h = *raw_host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
    return h;
}

std::string Location::canonical_path() const {
    if (!proto) return {};
    if (*proto == "file" || *proto == "socket") return path;
    if (*proto == "rclone") return "rclone:" + path;
    std::string out = *proto + "://";
    if (user) out += *user + "@";
    if (raw_host) out += *raw_host;
    if (port) out += std::to_string(*port);
    out += "/";
    out += path;
    return out;
}

std::string Location::key_file_basename() const {
    auto clean = [](std::string_view s) {
        std::string out;
        for (char32_t c : decode_surrogateescape(s)) {
            bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            out.push_back(word ? static_cast<char>(c) : '_');
        }
        return out;
    };
    std::string_view p = path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string name = clean(p);
    if (proto && *proto != "file" && *proto != "socket" && *proto != "rclone")
        name = clean(host().value_or("")) + "__" + name;
    if (name.size() > 120) name.resize(120);
    return name;
}

std::string Location::to_key_filename() const { return to_key_filename(get_keys_dir()); }

std::string Location::to_key_filename(std::string_view keys_dir) const {
    std::string dir(keys_dir);
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir + key_file_basename();
}

Location Location::with_timestamp(const DateTime& ts) const {
    Location loc;
    loc.repo_env_var = repo_env_var;
    loc.parse(raw, timestamp_overrides(ts));
    return loc;
}

std::string Location::redacted() const {
    if (!valid) return redact_location(processed);
    if (secret_len_ == 0 || secret_pos_ + secret_len_ > processed.size()) return processed;
    return processed.substr(0, secret_pos_) + "REDACTED" + processed.substr(secret_pos_ + secret_len_);
}

std::string Location::str() const {
    auto text = [](const std::optional<std::string>& v) { return v ? repr_text(*v) : std::string("None"); };
    std::string out = "proto=" + text(proto);
    out += ", user=" + text(user);
    out += std::string(", pass=") + (has_pass ? "'REDACTED'" : "None");
    out += ", host=" + text(host());
    out += ", port=" + (port ? std::to_string(*port) : std::string("None"));
    out += ", path=" + (valid ? repr_text(path) : std::string("None"));
    return out;
}

std::string Location::repr() const { return "Location(" + str() + ")"; }

FmtArg Location::to_fmtarg() const {
    std::string s = str();
    std::string r = repr();
    return FmtArg::make_custom([s](std::string_view spec) { return format_value(FmtArg(s), spec); },
                               [r] { return r; }, [s] { return s; });
}

std::string redact_location(std::string_view text) {
    std::string t(text);
    // s3:ID:SECRET@... / b2:ID:SECRET@...
    if (starts_with(t, "s3:") || starts_with(t, "b2:")) {
        size_t j = 3;
        while (j < t.size() && t[j] != '@' && t[j] != ':') j++;
        if (j > 3 && j < t.size() && t[j] == ':') {
            size_t at = t.find('@', j + 1);
            if (at != std::string::npos && at > j + 1) return t.substr(0, j + 1) + "REDACTED" + t.substr(at);
        }
        return t;
    }
    // scheme://user:password@host...
    size_t sep = t.find("://");
    if (sep != std::string::npos) {
        size_t us = sep + 3;
        size_t end = t.find('/', us);
        std::string_view authority = std::string_view(t).substr(us, end == std::string::npos ? std::string::npos : end - us);
        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            size_t colon = authority.substr(0, at).find(':');
            if (colon != std::string_view::npos)
                return t.substr(0, us + colon + 1) + "REDACTED" + t.substr(us + at);
        }
    }
    return t;
}

std::function<Location(const std::string&)> location_validator(std::optional<std::string> proto, bool other) {
    return [proto, other](const std::string& text) {
        Location loc;
        try {
            loc = Location(text, {}, other);
        } catch (const ValueError& e) {
            throw ArgumentTypeError(e.what());
        } catch (const PlaceholderError& e) {
            throw ArgumentTypeError(e.get_message());
        }
        if (proto && loc.valid && loc.proto != proto) {
            std::string shown = "\"" + redact_location(text) + "\"";
            throw ArgumentTypeError(shown + (*proto == "file" ? ": Repository must be local"
                                                              : ": Repository must be remote"));
        }
        return loc;
    };
}

}  // namespace vesk

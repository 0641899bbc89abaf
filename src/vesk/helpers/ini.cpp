#include "vesk/helpers/ini.h"

#include <cerrno>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/text.h"

namespace vesk {

namespace {

std::string_view strip_ini_blanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\f' || s[b] == '\v')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\f' || s[e - 1] == '\v'))
        --e;
    return s.substr(b, e - b);
}

[[noreturn]] void fail(std::string_view source, size_t line, const std::string& what) {
    throw IniError(std::string(source) + ", line " + std::to_string(line) + ": " + what);
}

}  // namespace

std::string IniFile::option_name(std::string_view key) const {
    return option_case_ == OptionCase::Fold ? ascii_lower(key) : std::string(key);
}

IniFile IniFile::parse(std::string_view text, std::string_view source, OptionCase option_case) {
    IniFile f(option_case);
    Section* cur = nullptr;
    std::pair<std::string, std::string>* last = nullptr;  // option that continuation lines extend
    size_t lineno = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++lineno;
        if (raw.find('\0') != std::string_view::npos) fail(source, lineno, "NUL character in line");
        std::string_view line = strip_ini_blanks(raw);
        if (line.empty()) {
            last = nullptr;
            continue;
        }
        if (line[0] == '#' || line[0] == ';') continue;
        bool indented = raw[0] == ' ' || raw[0] == '\t';
        if (indented && last) {
            last->second += "\n";
            last->second += line;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') fail(source, lineno, "malformed section header " + std::string(line));
            std::string name(strip_ini_blanks(line.substr(1, line.size() - 2)));
            if (name.empty()) fail(source, lineno, "empty section name");
            if (f.find(name)) fail(source, lineno, "section " + name + " already exists");
            f.sections_.push_back(Section{name, {}});
            cur = &f.sections_.back();
            last = nullptr;
            continue;
        }
        if (!cur) fail(source, lineno, "no section header before " + std::string(line));
        size_t delim = line.find_first_of("=:");
        if (delim == std::string_view::npos || delim == 0) fail(source, lineno, "not a key = value line: " + std::string(line));
        std::string key = f.option_name(strip_ini_blanks(line.substr(0, delim)));
        std::string value(strip_ini_blanks(line.substr(delim + 1)));
        if (key.empty()) fail(source, lineno, "empty key");
        for (const auto& kv : cur->items)
            if (kv.first == key) fail(source, lineno, "option " + key + " in section " + cur->name + " already exists");
        cur->items.emplace_back(std::move(key), std::move(value));
        last = &cur->items.back();
    }
    return f;
}

IniFile IniFile::read_file(const std::string& path, OptionCase option_case) {
    std::string data;
    try {
        // Configuration files are small; refuse something that is clearly not one.
        data = read_whole_file(path, 16 * 1024 * 1024);
    } catch (const OSError& e) {
        if (e.errno_() == EFBIG) throw IniError(path + ": file too large for a configuration file");
        throw;
    }
    return parse(data, path, option_case);
}

std::string IniFile::to_string() const {
    std::string out;
    for (const auto& s : sections_) {
        out += "[" + s.name + "]\n";
        for (const auto& [k, v] : s.items) {
            out += k + " = ";
            for (char c : v) {
                out.push_back(c);
                if (c == '\n') out.push_back('\t');
            }
            out += "\n";
        }
        out += "\n";
    }
    return out;
}

IniFile::Section* IniFile::find(std::string_view name) {
    for (auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

const IniFile::Section* IniFile::find(std::string_view name) const {
    for (const auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

bool IniFile::has_section(std::string_view section) const { return find(section) != nullptr; }

void IniFile::add_section(std::string section) {
    if (find(section)) throw IniError("section " + section + " already exists");
    if (section.empty() || section.find_first_of("[]\n") != std::string::npos)
        throw IniError("invalid section name: " + section);
    sections_.push_back(Section{std::move(section), {}});
}

bool IniFile::remove_section(std::string_view section) {
    for (auto it = sections_.begin(); it != sections_.end(); ++it)
        if (it->name == section) {
            sections_.erase(it);
            return true;
        }
    return false;
}

std::vector<std::string> IniFile::sections() const {
    std::vector<std::string> r;
    for (const auto& s : sections_) r.push_back(s.name);
    return r;
}

bool IniFile::has_option(std::string_view section, std::string_view key) const { return get(section, key).has_value(); }

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
    const Section* s = find(section);
    if (!s) return std::nullopt;
    const std::string name = option_name(key);
    for (const auto& [k, v] : s->items)
        if (k == name) return v;
    return std::nullopt;
}

std::string IniFile::get_or(std::string_view section, std::string_view key, std::string_view fallback) const {
    auto v = get(section, key);
    return v ? *v : std::string(fallback);
}

std::optional<int64_t> IniFile::get_int(std::string_view section, std::string_view key) const {
    auto v = get(section, key);
    if (!v) return std::nullopt;
    std::string_view t = strip_ini_blanks(*v);
    size_t k = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    bool ok = t.size() > k && t.size() - k <= 18;
    for (size_t j = k; ok && j < t.size(); ++j) ok = t[j] >= '0' && t[j] <= '9';
    if (!ok) throw IniError("option " + std::string(key) + " in section " + std::string(section) + ": not an integer: " + *v);
    return std::stoll(std::string(t));
}

std::optional<bool> IniFile::get_bool(std::string_view section, std::string_view key) const {
    auto v = get(section, key);
    if (!v) return std::nullopt;
    std::string t = ascii_lower(strip_ini_blanks(*v));
    if (t == "1" || t == "yes" || t == "true" || t == "on") return true;
    if (t == "0" || t == "no" || t == "false" || t == "off") return false;
    throw IniError("option " + std::string(key) + " in section " + std::string(section) + ": not a boolean: " + *v);
}

void IniFile::set(std::string_view section, std::string key, std::string value) {
    key = option_name(key);
    Section* s = find(section);
    if (!s) throw IniError("no section: " + std::string(section));
    if (key.empty() || key.find_first_of("=:\n[") != std::string::npos) throw IniError("invalid key: " + key);
    for (auto& kv : s->items)
        if (kv.first == key) {
            kv.second = std::move(value);
            return;
        }
    s->items.emplace_back(std::move(key), std::move(value));
}

bool IniFile::remove_option(std::string_view section, std::string_view key) {
    Section* s = find(section);
    if (!s) return false;
    const std::string name = option_name(key);
    for (auto it = s->items.begin(); it != s->items.end(); ++it)
        if (it->first == name) {
            s->items.erase(it);
            return true;
        }
    return false;
}

const IniFile::Items& IniFile::items(std::string_view section) const {
    const Section* s = find(section);
    if (!s) throw IniError("no section: " + std::string(section));
    return s->items;
}

}  // namespace vesk

#include "vesk/helpers/json.h"

#include <algorithm>
#include <cmath>

#include "vesk/helpers/textfmt.h"

namespace vesk {

Json& Json::operator[](std::string_view key) {
    if (is_null()) v_ = Object{};
    auto& obj = std::get<Object>(v_);
    for (auto& kv : obj)
        if (kv.first == key) return kv.second;
    obj.emplace_back(std::string(key), Json());
    return obj.back().second;
}

void Json::update(const Json& other) {
    if (const Object* o = other.as_object())
        for (const auto& kv : *o) (*this)[kv.first] = kv.second;
}

const Json* Json::find(std::string_view key) const {
    if (const Object* o = as_object())
        for (const auto& kv : *o)
            if (kv.first == key) return &kv.second;
    return nullptr;
}

void Json::push_back(Json value) {
    if (is_null()) v_ = Array{};
    std::get<Array>(v_).push_back(std::move(value));
}

static void append_u(std::string& out, unsigned v) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    for (int k = 3; k >= 0; k--) out.push_back(hex[(v >> (4 * k)) & 0xF]);
}

std::string json_quote(std::string_view text, bool ensure_ascii) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::u32string cps = decode_surrogateescape(text);
    for (char32_t c : cps) {
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (c < 0x20 || (c == 0x7F && ensure_ascii)) {
            append_u(out, c);
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (ensure_ascii || (c >= 0xD800 && c <= 0xDFFF)) {
            if (c >= 0x10000) {
                char32_t v = c - 0x10000;
                append_u(out, 0xD800 + (v >> 10));
                append_u(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_u(out, c);
            }
        } else {
            out += encode_utf8(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string json_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
    return float_repr(v);
}

std::string Json::dump(const DumpOptions& opts) const {
    std::string out;
    dump_to(out, opts, 0);
    return out;
}

void Json::dump_to(std::string& out, const DumpOptions& o, int level) const {
    auto newline = [&](int lvl) {
        out.push_back('\n');
        out.append(static_cast<size_t>(o.indent * lvl), ' ');
    };
    const std::string item_sep = o.indent >= 0 && o.item_sep == ", " ? "," : o.item_sep;
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
                out += std::to_string(x);
            } else if constexpr (std::is_same_v<T, double>) {
                out += json_float(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                out += json_quote(x, o.ensure_ascii);
            } else if constexpr (std::is_same_v<T, Array>) {
                if (x.empty()) {
                    out += "[]";
                    return;
                }
                out.push_back('[');
                for (size_t i = 0; i < x.size(); i++) {
                    if (i) out += item_sep;
                    if (o.indent >= 0) newline(level + 1);
                    x[i].dump_to(out, o, level + 1);
                }
                if (o.indent >= 0) newline(level);
                out.push_back(']');
            } else if constexpr (std::is_same_v<T, Object>) {
                if (x.empty()) {
                    out += "{}";
                    return;
                }
                std::vector<const std::pair<std::string, Json>*> members;
                members.reserve(x.size());
                for (const auto& kv : x) members.push_back(&kv);
                if (o.sort_keys) {
                    // Python sorts str keys by code point, which is UTF-8 byte order.
                    std::stable_sort(members.begin(), members.end(),
                                     [](auto* a, auto* b) { return a->first < b->first; });
                }
                out.push_back('{');
                for (size_t i = 0; i < members.size(); i++) {
                    if (i) out += item_sep;
                    if (o.indent >= 0) newline(level + 1);
                    out += json_quote(members[i]->first, o.ensure_ascii);
                    out += o.key_sep;
                    members[i]->second.dump_to(out, o, level + 1);
                }
                if (o.indent >= 0) newline(level);
                out.push_back('}');
            }
        },
        v_);
}

}  // namespace vesk

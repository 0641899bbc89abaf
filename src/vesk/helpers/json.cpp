#include "vesk/helpers/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "vesk/helpers/errors.h"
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

// ---------------------------------------------------------------- parsing

namespace vesk {

namespace {

constexpr size_t MAX_JSON_DEPTH = 512;

// Builds a Json value from the parser's events without recursion, so that
// neither the depth of the text nor its size can exhaust the stack.
class JsonBuilder {
public:
    using nj = nlohmann::json;

    bool null() { return put(Json()); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(nj::number_integer_t v) { return put(Json(static_cast<long long>(v))); }
    bool number_unsigned(nj::number_unsigned_t v) { return put(Json(static_cast<unsigned long long>(v))); }
    bool number_float(nj::number_float_t v, const nj::string_t&) { return put(Json(v)); }
    bool string(nj::string_t& v) { return put(Json(std::move(v))); }
    bool binary(nj::binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(size_t) { return open(true); }
    bool key(nj::string_t& k) {
        frames_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(false); }
    bool end_array() { return close(); }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) { return fail(e.what()); }

    const std::string& error() const { return error_; }
    Json take() { return std::move(root_); }

private:
    struct Frame {
        bool is_object;
        Json::Object members;
        Json::Array elements;
        std::string key;
        std::unordered_map<std::string, size_t> index;  // key -> position in members
    };

    bool fail(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        return false;
    }
    bool open(bool is_object) {
        if (frames_.size() >= MAX_JSON_DEPTH) return fail("JSON nested deeper than 512 levels");
        frames_.push_back(Frame{is_object, {}, {}, {}, {}});
        return true;
    }
    bool close() {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        return put(f.is_object ? Json(std::move(f.members)) : Json(std::move(f.elements)));
    }
    bool put(Json v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& f = frames_.back();
        if (!f.is_object) {
            f.elements.push_back(std::move(v));
            return true;
        }
        auto [it, added] = f.index.try_emplace(f.key, f.members.size());
        if (added)
            f.members.emplace_back(std::move(f.key), std::move(v));
        else
            f.members[it->second].second = std::move(v);
        return true;
    }

    std::vector<Frame> frames_;
    Json root_;
    std::string error_;
};

}  // namespace

Json parse_json(std::string_view text) {
    JsonBuilder b;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(e.what());
    }
    if (!ok) throw ValueError(b.error().empty() ? std::string("invalid JSON") : b.error());
    return b.take();
}

const Json& Json::at(std::string_view key) const {
    if (const Json* j = find(key)) return *j;
    throw ValueError("no member '" + std::string(key) + "'");
}

const Json& Json::at(size_t index) const {
    const Array* a = as_array();
    if (!a || index >= a->size()) throw ValueError("no element " + std::to_string(index));
    return (*a)[index];
}

size_t Json::size() const {
    if (const Object* o = as_object()) return o->size();
    if (const Array* a = as_array()) return a->size();
    return 0;
}

}  // namespace vesk

// JSON values: output written the way the program's JSON consumers expect it
// (Python's spacing, ", " and ": " or an indent, sorted keys on request, and
// every non-ASCII character escaped as \uXXXX), and parse_json() for input,
// the one place where JSON text is read.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk {

class Json;

// A type that writes itself as JSON (timestamps, sizes, ...): it offers
// `Json to_json() const`. Such values convert to Json implicitly, the way the
// program's JSON encoder takes any object with a to_json() method.
template <class T>
concept JsonConvertible = requires(const T& t) {
    { t.to_json() } -> std::same_as<Json>;
};

class Json {
public:
    using Array = std::vector<Json>;
    using Object = std::vector<std::pair<std::string, Json>>;  // insertion order

    Json() : v_(nullptr) {}
    Json(std::nullptr_t) : v_(nullptr) {}
    Json(bool b) : v_(b) {}
    Json(int i) : v_(int64_t{i}) {}
    Json(long i) : v_(int64_t{i}) {}
    Json(long long i) : v_(int64_t{i}) {}
    Json(unsigned i) : v_(int64_t{i}) {}
    // Unsigned values that fit are kept as signed, so equal numbers compare equal.
    Json(unsigned long i) : Json(static_cast<unsigned long long>(i)) {}
    Json(unsigned long long i) {
        if (i <= static_cast<unsigned long long>(INT64_MAX))
            v_ = static_cast<int64_t>(i);
        else
            v_ = static_cast<uint64_t>(i);
    }
    Json(double d) : v_(d) {}
    // Text: raw bytes, decoded as UTF-8; an undecodable byte b is written as the
    // surrogate escape \udcXX (callers that need "?" use text_to_json first).
    Json(const char* s) : v_(std::string(s)) {}
    Json(std::string s) : v_(std::move(s)) {}
    Json(std::string_view s) : v_(std::string(s)) {}
    Json(Array a) : v_(std::move(a)) {}
    Json(Object o) : v_(std::move(o)) {}
    template <JsonConvertible T>
    Json(const T& v) : Json(v.to_json()) {}

    static Json array() { return Json(Array{}); }
    static Json object() { return Json(Object{}); }
    // Builds an object from key/value pairs, in the given order.
    static Json obj(std::initializer_list<std::pair<std::string, Json>> kv) { return Json(Object(kv)); }

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
    bool is_object() const { return std::holds_alternative<Object>(v_); }
    bool is_array() const { return std::holds_alternative<Array>(v_); }
    // Object access: sets or replaces a member, keeping the first position.
    Json& operator[](std::string_view key);
    void set(std::string key, Json value) { (*this)[key] = std::move(value); }
    void push_back(Json value);
    // Object: sets every member of `other` (an object) in this one.
    void update(const Json& other);
    // Object: the member, or nullptr when absent (or not an object).
    const Json* find(std::string_view key) const;
    bool operator==(const Json& other) const { return v_ == other.v_; }
    const Object* as_object() const { return std::get_if<Object>(&v_); }
    const Array* as_array() const { return std::get_if<Array>(&v_); }
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    const bool* as_bool() const { return std::get_if<bool>(&v_); }
    // Integers: int64 when they fit, else uint64 (never both).
    const int64_t* as_int() const { return std::get_if<int64_t>(&v_); }
    const uint64_t* as_uint() const { return std::get_if<uint64_t>(&v_); }
    const double* as_double() const { return std::get_if<double>(&v_); }
    // The member or element; ValueError when there is none.
    const Json& at(std::string_view key) const;
    const Json& at(size_t index) const;
    // Members of an object, elements of an array, else 0.
    size_t size() const;

    struct DumpOptions {
        int indent = -1;  // -1: one line
        bool sort_keys = false;
        bool ensure_ascii = true;
        std::string item_sep = ", ";  // between members on one line ("," when indented)
        std::string key_sep = ": ";
    };
    std::string dump(const DumpOptions& opts) const;
    // One line with Python's default separators.
    std::string dump() const { return dump(DumpOptions{}); }

    using Value = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object>;
    const Value& value() const { return v_; }

private:
    Value v_;
    void dump_to(std::string& out, const DumpOptions& o, int level) const;
};

// The value of a JSON text (RFC 8259, UTF-8). Objects keep their members in
// the order of the text; a key given twice keeps its first place and its last
// value. Integers stay integers (int64, else uint64, else a double). Anything
// malformed, and nesting deeper than 512 levels, is a ValueError naming the
// problem. The text may come from outside: nothing in it can crash the parse.
Json parse_json(std::string_view text);

// A JSON string literal (with quotes) for text, escaped as Python's json does.
std::string json_quote(std::string_view text, bool ensure_ascii = true);
// A float as Python's json writes it (repr; NaN and Infinity as such).
std::string json_float(double v);

}  // namespace vesk

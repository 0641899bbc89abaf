// Formatting of message templates: the "{}" / "{0}" / "{name:spec}" style and the
// printf-like "%s" style, over a small dynamic value type.
//
// Templates may come from outside (log records sent by a remote peer), so nothing
// here hands a template to printf, and a template whose fields do not match its
// arguments never crashes: an unfillable field is left as it stands.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/helpers/exception.h"

namespace vesk {

struct FmtArg;

// A type that knows how to become a template value (timestamps, sizes,
// locations): it offers `FmtArg to_fmtarg() const`.
template <class T>
concept FmtArgConvertible = requires(const T& t) {
    { t.to_fmtarg() } -> std::same_as<FmtArg>;
};

// A value that can be put into a template. Text is a std::string of raw bytes
// (UTF-8 with undecodable bytes kept as they are); Bytes is binary data, shown by
// repr as b'...'.
struct FmtArg {
    enum class Kind { None, Bool, Int, UInt, Float, Str, Bytes, Custom };
    Kind kind = Kind::None;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0.0;
    std::string s;
    // Custom values format themselves from the spec after the colon (for
    // example a timestamp with a strftime spec). str() is custom_str() when
    // given, else custom(""); repr() is custom_repr() when given, else str().
    std::function<std::string(std::string_view spec)> custom;
    std::function<std::string()> custom_repr;
    std::function<std::string()> custom_str;

    FmtArg() = default;
    FmtArg(std::nullptr_t) {}
    FmtArg(bool v) : kind(Kind::Bool), b(v) {}
    FmtArg(int v) : kind(Kind::Int), i(v) {}
    FmtArg(long v) : kind(Kind::Int), i(v) {}
    FmtArg(long long v) : kind(Kind::Int), i(v) {}
    FmtArg(unsigned v) : kind(Kind::Int), i(v) {}
    FmtArg(unsigned long v) { set_unsigned(v); }
    FmtArg(unsigned long long v) { set_unsigned(v); }
    FmtArg(double v) : kind(Kind::Float), f(v) {}
    FmtArg(float v) : kind(Kind::Float), f(v) {}
    FmtArg(const char* v) : kind(Kind::Str), s(v ? v : "") {}
    FmtArg(std::string v) : kind(Kind::Str), s(std::move(v)) {}
    FmtArg(std::string_view v) : kind(Kind::Str), s(v) {}
    template <FmtArgConvertible T>
    FmtArg(const T& v) : FmtArg(v.to_fmtarg()) {}

    static FmtArg bytes(std::string data) {
        FmtArg a;
        a.kind = Kind::Bytes;
        a.s = std::move(data);
        return a;
    }
    static FmtArg make_custom(std::function<std::string(std::string_view)> fmt,
                              std::function<std::string()> repr = nullptr,
                              std::function<std::string()> str = nullptr) {
        FmtArg a;
        a.kind = Kind::Custom;
        a.custom = std::move(fmt);
        a.custom_repr = std::move(repr);
        a.custom_str = std::move(str);
        return a;
    }

    // str() and repr() as Python prints them.
    std::string str() const;
    std::string repr() const;

private:
    template <class U>
    void set_unsigned(U v) {
        if (v <= static_cast<U>(INT64_MAX)) {
            kind = Kind::Int;
            i = static_cast<int64_t>(v);
        } else {
            kind = Kind::UInt;
            u = v;
        }
    }
};

using FmtArgs = std::vector<FmtArg>;
using FmtKwargs = std::map<std::string, FmtArg, std::less<>>;

// A template that cannot be filled: a malformed template or spec, a spec that
// does not suit its value, a missing key or index. `kind` names the failure as
// Python would ("ValueError", "KeyError", "IndexError", "TypeError").
struct FormatError : PlainException {
    std::string msg;
    std::string kind = "ValueError";
    explicit FormatError(std::string m, std::string k = "ValueError") : msg(std::move(m)), kind(std::move(k)) {}
    const char* what() const noexcept override { return msg.c_str(); }
    // Peers know a template's failure by its kind.
    std::string wire_class() const override { return kind; }
};
// A field naming a key that the keyword values do not hold.
struct FormatKeyError : FormatError {
    std::string key;
    explicit FormatKeyError(std::string k)
        : FormatError("unknown key '" + k + "' in format string", "KeyError"), key(std::move(k)) {}
};

// "{}" style. Automatic ("{}") and manual ("{0}") numbering, named fields from
// kwargs (a name is looked up whole, "a.b" and "a[b]" included), conversions
// "!r"/"!s"/"!a", the spec mini-language
// [[fill]align][sign][#][0][width][,|_][.precision][type], fields nested in a
// spec ("{x:>{w}}"). "{{" and "}}" are literal braces.
// With strict=false (message templates) an unfillable field stays verbatim and
// nothing throws; with strict=true (formats given by the user) every problem
// throws FormatError, an unknown key FormatKeyError.
std::string format(std::string_view tmpl, const FmtArgs& args, const FmtKwargs& kwargs = {},
                   bool strict = false);

// Format one value by a spec, as Python's format(value, spec); a spec that does
// not suit the value throws FormatError.
std::string format_value(const FmtArg& value, std::string_view spec);

// One piece of a parsed "{}" template: literal text, optionally followed by a
// replacement field.
struct FormatPiece {
    std::string literal;  // braces already undoubled
    bool has_field = false;
    std::string name;        // field name as written ("" for "{}")
    std::string conversion;  // after "!", empty when none
    std::string spec;        // after ":", may itself hold fields
};
// Splits a template into pieces; a malformed template (a single "{" or "}", an
// unterminated field, a bad conversion) throws FormatError.
std::vector<FormatPiece> parse_format(std::string_view tmpl);

// printf style as Python's "%" operator: %s %r %a %d %i %u %x %X %o %e %E %f %F
// %g %G %c %%, with flags "-+ #0", width and precision ("*" is not supported).
// A template given no arguments is returned verbatim (logging's rule);
// directives without a matching argument stay verbatim.
std::string percent_format(std::string_view tmpl, const FmtArgs& args);
// The same with `nargs` arguments that are made as the template asks for
// them: arg(0), arg(1), ... in that order, each at most once, and none
// beyond what the template uses (for arguments that come packed from a peer,
// so that they never have to be held all at once). A text that grows past
// max_len is cut there and ends in PERCENT_FORMAT_CUT_MARK: a peer's
// template of a few bytes may ask for 100,000 characters of padding each.
inline constexpr std::string_view PERCENT_FORMAT_CUT_MARK = " [...]";
std::string percent_format(std::string_view tmpl, size_t nargs, const std::function<FmtArg(size_t)>& arg,
                           size_t max_len = std::string::npos);

// Python's repr of a text (decoded as UTF-8; an undecodable byte b shows as
// \udcXX, the surrogate escape it decodes to) and of a byte string.
std::string repr_text(std::string_view text);
std::string repr_bytes(std::string_view data);

// Strict UTF-8 decoding with one U+DC00+b escape per invalid byte, and back.
std::u32string decode_surrogateescape(std::string_view text);
std::string encode_surrogateescape(std::u32string_view cps);
std::string encode_utf8(char32_t cp);
// True when text is valid UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// Python's float repr (shortest text that reads back to the same double).
std::string float_repr(double v);

}  // namespace vesk

// The program's own command-line parser, in the manner of a classic
// declarative argument parser: one table of options and positionals per
// parser, nested subcommand parsers, argument groups (for help) and mutually
// exclusive groups, actions store / store_const / store_true / store_false /
// append / append_const / count / help / version / custom, type functions,
// choices, nargs (one, "?", "*", "+", an exact count, and the remainder of the
// command line), and "Highlander" options that may be given once per level.
//
// The same tables feed parsing, help output and shell completion.
//
// Parsing never prints and never exits: a malformed command line throws
// ArgumentError (the caller prints the usage and "PROG: error: MESSAGE" and
// exits 2), and -h / --version throw ParserExit with the text for stdout.
// Parsed values land in an Args record whose names are registered from the
// defaults before parsing starts, so that asking for a name that no parser
// defines is a programming error (ProgrammingError), not a silent default.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

namespace vesk::argparse {

using ArgList = std::vector<std::string>;

// Marks "not given at this level" in the defaults of the lower levels of the
// common options (see CommonOptions in the command frame).
struct DefaultSentinel {};

// One parsed value: none, a flag, an integer, a float, a text, a list of texts,
// or any other value a type function produces (std::any).
class ArgValue {
public:
    using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, ArgList, std::any>;

    ArgValue() = default;
    ArgValue(std::nullptr_t) {}
    ArgValue(bool b) : v_(b) {}
    ArgValue(int i) : v_(int64_t{i}) {}
    ArgValue(long i) : v_(int64_t{i}) {}
    ArgValue(long long i) : v_(int64_t{i}) {}
    ArgValue(double d) : v_(d) {}
    ArgValue(const char* s) : v_(std::string(s)) {}
    ArgValue(std::string s) : v_(std::move(s)) {}
    ArgValue(std::string_view s) : v_(std::string(s)) {}
    ArgValue(ArgList l) : v_(std::move(l)) {}
    // Any other value (a typed object of an argument type).
    static ArgValue of_any(std::any a) {
        ArgValue v;
        v.v_ = std::move(a);
        return v;
    }
    static ArgValue sentinel() { return of_any(DefaultSentinel{}); }

    bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int() const { return std::holds_alternative<int64_t>(v_); }
    bool is_float() const { return std::holds_alternative<double>(v_); }
    bool is_str() const { return std::holds_alternative<std::string>(v_); }
    bool is_list() const { return std::holds_alternative<ArgList>(v_); }
    bool is_any() const { return std::holds_alternative<std::any>(v_); }
    bool is_sentinel() const;

    // Typed access; a value of another kind is a programming error.
    bool as_bool() const;
    int64_t as_int() const;
    double as_float() const;
    const std::string& as_str() const;
    const ArgList& as_list() const;
    ArgList& as_list_mut();
    const std::any& as_any() const;
    std::any& as_any_mut();

    // The value as a help text shows it ("None", "True", "[]", "lz4", "10").
    std::string str() const;
    // The value as it is quoted in error messages ('x', 10, None).
    std::string repr() const;
    const Variant& variant() const { return v_; }

private:
    Variant v_;
};

// The parsed command line: destination name -> value.
class Args {
public:
    bool has(std::string_view name) const;
    // The value of a registered name; an unknown name throws ProgrammingError.
    const ArgValue& at(std::string_view name) const;
    ArgValue& at_mut(std::string_view name);
    void set(std::string name, ArgValue value);
    void erase(std::string_view name);
    // Copies every value of other into this record, replacing existing ones.
    void update(const Args& other);

    bool get_bool(std::string_view name) const { return at(name).as_bool(); }
    // Whether an option is on: a bool as it is, a number (a counted option)
    // when it is not 0; false when it holds anything else (None). A name that
    // no parser registered is a ProgrammingError, so that a misspelt name
    // fails at once instead of silently turning its option off.
    bool flag(std::string_view name) const;
    int64_t get_int(std::string_view name) const { return at(name).as_int(); }
    const std::string& get_str(std::string_view name) const { return at(name).as_str(); }
    const ArgList& get_list(std::string_view name) const { return at(name).as_list(); }
    // None gives nothing.
    std::optional<int64_t> get_opt_int(std::string_view name) const;
    std::optional<std::string> get_opt_str(std::string_view name) const;
    // For code shared by commands of which only some have the argument:
    // its flag (false when absent), its text (none when absent or unset) or
    // its list (empty when absent).
    bool find_flag(std::string_view name) const;
    std::optional<std::string> find_str(std::string_view name) const;
    ArgList find_list(std::string_view name) const;
    bool is_none(std::string_view name) const { return at(name).is_none(); }
    // A value held as std::any (typed argument values); a wrong type is a
    // programming error.
    template <class T>
    const T& get(std::string_view name) const {
        const T* p = std::any_cast<T>(&at(name).as_any());
        if (!p) throw ProgrammingError("argument " + std::string(name) + " holds another type");
        return *p;
    }
    template <class T>
    T& get_mut(std::string_view name) {
        T* p = std::any_cast<T>(&at_mut(name).as_any_mut());
        if (!p) throw ProgrammingError("argument " + std::string(name) + " holds another type");
        return *p;
    }
    std::vector<std::string> names() const;
    const std::map<std::string, ArgValue, std::less<>>& values() const { return values_; }

private:
    std::map<std::string, ArgValue, std::less<>> values_;
};

// ---------------------------------------------------------------- errors

class ArgumentParser;

// A command-line error: the caller shows the usage of `parser` and
// "PROG: error: MESSAGE" on stderr and exits 2.
class ArgumentError : public PlainException {
public:
    ArgumentError(const ArgumentParser* parser, std::string message);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }
    const ArgumentParser* parser() const { return parser_; }
    // "usage: ...\nPROG: error: MESSAGE\n"
    std::string report() const;

private:
    const ArgumentParser* parser_;
    std::string message_;
};

// A type function (or custom action) rejects a value with the program's
// ArgumentTypeError (textfmt.h): from a type function the parser turns it into
// "argument X: MESSAGE"; from a custom action it passes through the parser
// unchanged. Any other ValueError (std::invalid_argument) of a type function
// becomes "argument X: invalid NAME value: 'text'".
using vesk::ArgumentTypeError;

// -h or --version: `out` goes to stdout and the process exits with `status`.
class ParserExit : public PlainException {
public:
    ParserExit(int status, std::string out) : status_(status), out_(std::move(out)) {}
    const char* what() const noexcept override { return "parser exit"; }
    int status() const { return status_; }
    int exit_code() const override { return status_; }
    const std::string& out() const { return out_; }

private:
    int status_;
    std::string out_;
};

// ---------------------------------------------------------------- options

// A type function: converts the option's text. It throws ArgumentTypeError
// with a message of its own, or a ValueError (or another std::invalid_argument,
// std::out_of_range) for the parser's "invalid NAME value: 'text'" message.
struct ArgType {
    std::string name;  // shown in "invalid NAME value"; also the completion tag
    std::function<ArgValue(const std::string&)> convert;
};

enum class Action { Store, StoreConst, StoreTrue, StoreFalse, Append, AppendConst, Count, Help, Version, Custom };

struct Nargs {
    enum Kind { One, Optional, ZeroOrMore, OneOrMore, Exact, Remainder };
    Kind kind = One;
    int count = 1;  // Exact
    static Nargs one() { return {}; }
    static Nargs optional() { return {Optional, 0}; }
    static Nargs zero_or_more() { return {ZeroOrMore, 0}; }
    static Nargs one_or_more() { return {OneOrMore, 0}; }
    static Nargs exact(int n) { return {Exact, n}; }
    static Nargs remainder() { return {Remainder, 0}; }
};

// What a parse may do beyond filling the record.
struct ParseOptions {
    // Custom actions must not touch the outside world (read files, change
    // process state); used for command lines that only a few values are
    // taken from.
    bool side_effect_free = false;
};

class Option;

// Passed to custom actions.
struct ActionContext {
    const ArgumentParser& parser;
    const Option& option;
    std::string option_string;  // as written on the command line (empty for positionals)
    Args& ns;
    const ParseOptions& parse_options;
};
using CustomAction = std::function<void(ActionContext& ctx, const std::vector<ArgValue>& values)>;

class Option {
public:
    // Fluent set-up.
    Option& dest(std::string d) { dest_ = std::move(d); return *this; }
    Option& action(Action a) { action_ = a; return *this; }
    Option& store_true() { action_ = Action::StoreTrue; default_ = false; return *this; }
    Option& store_false() { action_ = Action::StoreFalse; default_ = true; return *this; }
    Option& store_const(ArgValue c) { action_ = Action::StoreConst; const_ = std::move(c); return *this; }
    Option& append() { action_ = Action::Append; default_ = ArgList{}; return *this; }
    Option& append_const(ArgValue c) { action_ = Action::AppendConst; const_ = std::move(c); return *this; }
    Option& count() { action_ = Action::Count; return *this; }
    Option& custom(CustomAction fn) { action_ = Action::Custom; custom_ = std::move(fn); return *this; }
    Option& type(ArgType t) { type_ = std::move(t); return *this; }
    Option& default_value(ArgValue v) { default_ = std::move(v); return *this; }
    Option& const_value(ArgValue v) { const_ = std::move(v); return *this; }
    Option& metavar(std::string m) { metavar_ = std::move(m); return *this; }
    Option& help(std::string h) { help_ = std::move(h); return *this; }
    Option& suppress_help() { help_suppressed_ = true; return *this; }
    Option& choices(std::vector<std::string> c) { choices_ = std::move(c); return *this; }
    Option& nargs(Nargs n) { nargs_ = n; return *this; }
    Option& required(bool r = true) { required_ = r; return *this; }
    // May be given at most once per parser level: "There can be only one."
    Option& highlander(bool h = true) { highlander_ = h; return *this; }
    Option& version_text(std::string v) { action_ = Action::Version; version_ = std::move(v); return *this; }

    const std::vector<std::string>& flags() const { return flags_; }
    bool is_positional() const { return flags_.empty(); }
    const std::string& get_dest() const { return dest_; }
    Action get_action() const { return action_; }
    const std::optional<ArgType>& get_type() const { return type_; }
    const ArgValue& get_default() const { return default_; }
    const ArgValue& get_const() const { return const_; }
    const std::string& get_metavar() const { return metavar_; }
    const std::string& get_help() const { return help_; }
    bool is_help_suppressed() const { return help_suppressed_; }
    const std::vector<std::string>& get_choices() const { return choices_; }
    Nargs get_nargs() const { return nargs_; }
    bool is_required() const { return required_; }
    bool is_highlander() const { return highlander_; }
    const CustomAction& get_custom() const { return custom_; }
    const std::string& get_version() const { return version_; }
    // Whether the option consumes values (store, append, custom, ...).
    bool takes_value() const;
    // "-r/--repo" for options, the metavar (or dest) for positionals.
    std::string display_name() const;
    // The metavar used in usage and help.
    std::string value_name() const;
    // The help text with %(default)s, %(choices)s, %(prog)s, %(metavar)s filled.
    std::string expanded_help(const std::string& prog) const;

    int group = -1;  // argument group (help), -1 for the default sections
    int mutex = -1;  // mutually exclusive group, -1 for none

private:
    friend class ArgumentParser;
    std::vector<std::string> flags_;
    std::string dest_;
    Action action_ = Action::Store;
    std::optional<ArgType> type_;
    ArgValue default_;
    ArgValue const_;
    std::string metavar_;
    std::string help_;
    bool help_suppressed_ = false;
    std::vector<std::string> choices_;
    Nargs nargs_;
    bool required_ = false;
    bool highlander_ = false;
    CustomAction custom_;
    std::string version_;
};

class ArgumentGroup;
class MutuallyExclusiveGroup;
class SubParsers;

// Adds options to a parser, optionally into an argument group and a mutually
// exclusive group. ArgumentGroup and MutuallyExclusiveGroup are adders.
class OptionAdder {
public:
    virtual ~OptionAdder() = default;
    template <class... S>
    Option& add_argument(S&&... names) {
        return add(std::vector<std::string>{std::string(std::forward<S>(names))...});
    }
    virtual Option& add(std::vector<std::string> names) = 0;
    // Adds a copy of an option defined elsewhere (same flags and settings).
    virtual Option& add_copy(const Option& proto) = 0;
};

class ArgumentParser : public OptionAdder {
public:
    explicit ArgumentParser(std::string prog = {}, bool add_help = true);
    ArgumentParser(const ArgumentParser&) = delete;
    ArgumentParser& operator=(const ArgumentParser&) = delete;
    ~ArgumentParser() override;

    std::string prog;
    std::string description;
    std::string epilog;
    std::string help;  // one-line help in the parent's command list

    using OptionAdder::add_argument;
    Option& add(std::vector<std::string> names) override;
    Option& add_copy(const Option& proto) override { return add_copy_in(proto, -1, -1); }
    // A group titled for the help; options added to it are this parser's.
    ArgumentGroup& add_argument_group(std::string title, std::string description = {});
    // Options of which at most one may be given (inside a help group or not).
    MutuallyExclusiveGroup& add_mutually_exclusive_group(ArgumentGroup* in_group = nullptr);
    // Values set when parsing through this parser starts.
    void set_default(std::string dest, ArgValue value);
    // Copies the options, groups and defaults of a template parser.
    void add_parent(const ArgumentParser& parent);
    // At most one per parser; subcommands are chosen by the next positional.
    SubParsers& add_subparsers(std::string title, std::string metavar, std::string description = {});

    // Parses a command line (without the program name).
    Args parse_args(const std::vector<std::string>& argv, const ParseOptions& options = {}) const;

    std::string format_usage() const;
    // The whole help; without the epilog when with_epilog is false.
    std::string format_help(bool with_epilog = true) const;

    // Read access for help, completion and tests.
    const std::vector<std::unique_ptr<Option>>& options() const { return options_; }
    const Option* find_option(std::string_view flag) const;
    const std::map<std::string, ArgValue, std::less<>>& defaults() const { return defaults_; }
    SubParsers* subparsers() const { return subparsers_.get(); }
    const ArgumentParser* find_subparser(std::string_view name) const;
    struct GroupInfo {
        std::string title, description;
    };
    const std::vector<GroupInfo>& groups() const { return groups_; }

private:
    friend class ArgumentGroup;
    friend class MutuallyExclusiveGroup;
    struct State;
    Option& add_in(std::vector<std::string> names, int group, int mutex);
    Option& add_copy_in(const Option& proto, int group, int mutex);
    void parse_into(Args& ns, const std::vector<std::string>& args, size_t start, const ParseOptions& opts,
                    std::vector<std::string>& extras) const;
    void register_defaults(Args& ns) const;
    void take_option(State& st, const std::vector<std::string>& args, size_t& i) const;
    void apply(State& st, const Option& opt, const std::string& option_string, std::vector<std::string> values) const;
    ArgValue convert(const Option& opt, const std::string& text) const;
    const Option* match_long(const std::string& name) const;
    bool looks_like_option(const std::string& tok) const;
    std::vector<std::string> usage_items() const;

    std::vector<std::unique_ptr<Option>> options_;
    std::vector<GroupInfo> groups_;
    std::vector<std::unique_ptr<ArgumentGroup>> group_objs_;
    std::vector<std::unique_ptr<MutuallyExclusiveGroup>> mutex_objs_;
    int mutex_count_ = 0;
    std::map<std::string, ArgValue, std::less<>> defaults_;
    std::unique_ptr<SubParsers> subparsers_;
    bool has_negative_number_options_ = false;
};

class ArgumentGroup : public OptionAdder {
public:
    ArgumentGroup(ArgumentParser& parser, int index) : parser_(parser), index_(index) {}
    using OptionAdder::add_argument;
    Option& add(std::vector<std::string> names) override { return parser_.add_in(std::move(names), index_, -1); }
    Option& add_copy(const Option& proto) override { return parser_.add_copy_in(proto, index_, -1); }
    MutuallyExclusiveGroup& add_mutually_exclusive_group() { return parser_.add_mutually_exclusive_group(this); }
    int index() const { return index_; }
    ArgumentParser& parser() { return parser_; }

private:
    ArgumentParser& parser_;
    int index_;
};

class MutuallyExclusiveGroup : public OptionAdder {
public:
    MutuallyExclusiveGroup(ArgumentParser& parser, int group, int index)
        : parser_(parser), group_(group), index_(index) {}
    using OptionAdder::add_argument;
    Option& add(std::vector<std::string> names) override { return parser_.add_in(std::move(names), group_, index_); }
    Option& add_copy(const Option& proto) override { return parser_.add_copy_in(proto, group_, index_); }

private:
    ArgumentParser& parser_;
    int group_;
    int index_;
};

class SubParsers {
public:
    std::string title, metavar, description;
    // A new subcommand parser; its prog is "PARENT_PROG NAME".
    ArgumentParser& add_parser(const std::string& name, std::string help = {}, std::string description = {},
                               std::string epilog = {}, bool add_help = true);
    // A subcommand whose parser `build` fills when it is first needed: when
    // the command line chooses it, or a help or the completion walks it. A
    // start then builds the parser of the one command it runs, not all.
    void add_lazy_parser(const std::string& name, std::string help, std::function<void(ArgumentParser&)> build,
                         bool add_help = true);
    class Choice {
    public:
        std::string name;
        std::string help;  // the one-line help, known before the parser is built
        // The subcommand's parser, built now if it was not yet.
        ArgumentParser& parser() const;

    private:
        friend class SubParsers;
        std::string prog_;
        bool add_help_ = true;
        mutable std::function<void(ArgumentParser&)> build_;
        mutable std::unique_ptr<ArgumentParser> parser_;
    };
    const std::vector<Choice>& choices() const { return choices_; }
    const ArgumentParser* find(std::string_view name) const;

private:
    friend class ArgumentParser;
    explicit SubParsers(const ArgumentParser& owner) : owner_(owner) {}
    const ArgumentParser& owner_;
    std::vector<Choice> choices_;
};

// ---------------------------------------------------------------- plain types

// Decimal integers (optional sign), as "int".
ArgType int_type();
// Decimal numbers, as "float".
ArgType float_type();
// Any text, as "str".
ArgType str_type();

// "--dry-run" -> "dry_run".
std::string dest_from_flag(std::string_view flag);
// Words wrapped to width columns, each line prefixed by indent.
std::string wrap_text(std::string_view text, size_t width, std::string_view indent = {},
                      std::string_view first_indent = {});
// The help width: $COLUMNS minus 2, else 78; at least 20.
size_t help_width();

}  // namespace vesk::argparse

/*
 * Turns a command line into named values, in the manner of Python's argparse. Options, groups and
 * subcommands are declared first, and parse_into() then works from those lists. It puts the
 * defaults into Args and walks the tokens once: take_option() handles flags as they come, a
 * subcommand parses the rest through a nested parse_into(), and positional tokens are collected
 * and shared out at the end. Given values pass through apply(), which checks, converts and stores
 * them. User errors leave as ArgumentError, help and version as ParserExit, and declaration
 * mistakes as ProgrammingError.
 */
#include "vesk/helpers/argparse.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/rst.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"

namespace vesk::argparse {

// ---------------------------------------------------------------- ArgValue

bool ArgValue::is_sentinel() const {
    // Only a typed value that holds a DefaultSentinel counts. An empty std::any has typeid(void)
    // and gives false, as does every other kind.
    auto* a = std::get_if<std::any>(&v_);
    return a && a->type() == typeid(DefaultSentinel);
}

namespace {
// Shared failure of the accessors below. Asking for the wrong kind is a mistake in the calling
// code, hence ProgrammingError and not ArgumentError.
[[noreturn]] void wrong_kind(const char* want) {
    throw ProgrammingError(std::string("argument value is not ") + want);
}
}  // namespace

bool ArgValue::as_bool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    wrong_kind("a flag");
}
int64_t ArgValue::as_int() const {
    if (auto* i = std::get_if<int64_t>(&v_)) return *i;
    wrong_kind("an integer");
}
// An integer is widened, so a caller need not care whether a default was written 5 or 5.0.
// as_int() has no such fallback and raises for a float.
double ArgValue::as_float() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
    wrong_kind("a number");
}
const std::string& ArgValue::as_str() const {
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    wrong_kind("a text");
}
const ArgList& ArgValue::as_list() const {
    if (auto* l = std::get_if<ArgList>(&v_)) return *l;
    wrong_kind("a list");
}
// Hands out the stored list itself, so changes made through the reference change the value in
// place.
ArgList& ArgValue::as_list_mut() {
    if (auto* l = std::get_if<ArgList>(&v_)) return *l;
    wrong_kind("a list");
}
const std::any& ArgValue::as_any() const {
    if (auto* a = std::get_if<std::any>(&v_)) return *a;
    wrong_kind("a typed value");
}
std::any& ArgValue::as_any_mut() {
    if (auto* a = std::get_if<std::any>(&v_)) return *a;
    wrong_kind("a typed value");
}

// Text in Python's spelling, used for "%(default)s" in help and for values put into lists. Texts
// inside a list are quoted by repr_text(), while a text on its own is returned bare.
std::string ArgValue::str() const {
    struct V {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return float_repr(d); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const ArgList& l) const {
            std::string r = "[";
            for (size_t k = 0; k < l.size(); ++k) r += (k ? ", " : "") + repr_text(l[k]);
            return r + "]";
        }
        std::string operator()(const std::any&) const { return "<value>"; }
    };
    return std::visit(V{}, v_);
}

std::string ArgValue::repr() const {
    if (is_str()) return repr_text(as_str());
    return str();
}

// ---------------------------------------------------------------- Args

bool Args::has(std::string_view name) const { return values_.find(name) != values_.end(); }

// A missing name is a mistake of the caller, because register_defaults() gives each option except
// help and version a value before the first token is read.
const ArgValue& Args::at(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw ProgrammingError("no such argument: " + std::string(name));
    return it->second;
}

// A count works as a flag too: 0 is false, 2 is true. Other kinds, none included, are false, while
// a missing name still raises through at().
bool Args::flag(std::string_view name) const {
    const ArgValue& v = at(name);
    if (v.is_bool()) return v.as_bool();
    if (v.is_int()) return v.as_int() != 0;
    return false;
}

ArgValue& Args::at_mut(std::string_view name) {
    auto it = values_.find(name);
    if (it == values_.end()) throw ProgrammingError("no such argument: " + std::string(name));
    return it->second;
}

void Args::set(std::string name, ArgValue value) { values_.insert_or_assign(std::move(name), std::move(value)); }

void Args::erase(std::string_view name) {
    auto it = values_.find(name);
    if (it != values_.end()) values_.erase(it);
}

// Values of other replace existing ones of the same name. parse_into() uses this to merge what a
// subcommand parsed.
void Args::update(const Args& other) {
    for (const auto& [k, v] : other.values_) values_.insert_or_assign(k, v);
}

// None gives nothing, but a missing name raises, and so does a value that is neither none nor an
// integer. The find_ functions below are the ones that accept a missing name.
std::optional<int64_t> Args::get_opt_int(std::string_view name) const {
    const auto& v = at(name);
    if (v.is_none()) return std::nullopt;
    return v.as_int();
}

std::optional<std::string> Args::get_opt_str(std::string_view name) const {
    const auto& v = at(name);
    if (v.is_none()) return std::nullopt;
    return v.as_str();
}

bool Args::find_flag(std::string_view name) const { return has(name) && flag(name); }

std::optional<std::string> Args::find_str(std::string_view name) const {
    return has(name) ? get_opt_str(name) : std::nullopt;
}

// A missing name and a value of another kind, such as a none default, both give an empty list.
ArgList Args::find_list(std::string_view name) const {
    return has(name) && at(name).is_list() ? get_list(name) : ArgList{};
}

std::vector<std::string> Args::names() const {
    std::vector<std::string> r;
    for (const auto& [k, v] : values_) r.push_back(k);
    return r;
}

// ---------------------------------------------------------------- errors

ArgumentError::ArgumentError(const ArgumentParser* parser, std::string message)
    : parser_(parser), message_(std::move(message)) {}

// The usage is built here and not when the error is thrown, so parser_ must still exist at this
// point. Without a parser only the error line is given.
std::string ArgumentError::report() const {
    std::string r;
    std::string prog = "vesk";
    if (parser_) {
        r += parser_->format_usage();
        prog = parser_->prog;
    }
    r += prog + ": error: " + message_ + "\n";
    return r;
}

// ---------------------------------------------------------------- helpers

std::string dest_from_flag(std::string_view flag) {
    // Leading dashes go and inner ones become underscores: "--lock-wait" gives lock_wait, "-p"
    // gives p.
    size_t k = 0;
    while (k < flag.size() && flag[k] == '-') ++k;
    std::string d(flag.substr(k));
    std::replace(d.begin(), d.end(), '-', '_');
    return d;
}

// COLUMNS counts only when all of it is a positive number, else 80 is used; two columns are then
// taken off and 20 is the minimum. COLUMNS=100 gives 98, an unset one 78, and COLUMNS=10 gives 20.
size_t help_width() {
    size_t w = 80;
    if (const char* c = std::getenv("COLUMNS")) {
        char* end = nullptr;
        long v = std::strtol(c, &end, 10);
        if (end != c && *end == '\0' && v > 0) w = static_cast<size_t>(v);
    }
    w = w > 2 ? w - 2 : w;
    return std::max<size_t>(w, 20);
}

// Fills lines greedily. Runs of blanks, tabs and newlines count as one separator, and the indent
// counts towards width. Sizes are bytes, not display columns. A text without words gives an empty
// result, not even the indent.
std::string wrap_text(std::string_view text, size_t width, std::string_view indent, std::string_view first_indent) {
    std::vector<std::string_view> words;
    size_t k = 0;
    while (k < text.size()) {
        while (k < text.size() && (text[k] == ' ' || text[k] == '\n' || text[k] == '\t')) ++k;
        size_t start = k;
        while (k < text.size() && !(text[k] == ' ' || text[k] == '\n' || text[k] == '\t')) ++k;
        if (k > start) words.push_back(text.substr(start, k - start));
    }
    std::string out;
    std::string line(first_indent);
    size_t line_words = 0;
    for (auto w : words) {
        // The first word of a line is placed without a width test; otherwise an overlong word
        // would leave a line of mere indent before it. At width 10 with indent 2, "alpha beta"
        // breaks, since 7 + 1 + 4 is 12.
        if (line_words > 0 && line.size() + 1 + w.size() > width) {
            out += line + "\n";
            line = std::string(indent);
            line_words = 0;
        }
        if (line_words > 0) line += ' ';
        line += w;
        ++line_words;
    }
    if (line_words > 0) out += line + "\n";
    return out;
}

namespace {

// Accepts a minus followed by digits with at most one dot: -5, -1.5 and -.5 pass, "-." and -1e5 do
// not.
bool is_negative_number(std::string_view s) {
    if (s.size() < 2 || s[0] != '-') return false;
    size_t k = 1;
    bool digits = false, dot = false;
    for (; k < s.size(); ++k) {
        if (s[k] >= '0' && s[k] <= '9') {
            digits = true;
        } else if (s[k] == '.' && !dot) {
            dot = true;
        } else {
            return false;
        }
    }
    return digits;
}

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
    size_t pos = 0;
    while ((pos = s.find(what, pos)) != std::string::npos) {
        s.replace(pos, what.size(), with);
        // Go on after the inserted text, so a replacement that contains the pattern is not
        // replaced again and the loop ends.
        pos += with.size();
    }
    return s;
}

}  // namespace

// ---------------------------------------------------------------- Option

bool Option::takes_value() const {
    // take_option() relies on this to tell flags that can be clustered from options that consume a
    // value. A new action that reads values has to be listed here, as the default makes it a plain
    // flag.
    switch (action_) {
        case Action::Store:
        case Action::Append:
        case Action::Custom: return true;
        default: return false;
    }
}

// The name used in error messages, such as "-p/--progress" for an option with both flags.
std::string Option::display_name() const {
    if (!flags_.empty()) return join(flags_, "/");
    if (!metavar_.empty()) return metavar_;
    return dest_;
}

// The placeholder in usage and help. A destination is put in upper case for options only:
// lock_wait becomes LOCK_WAIT, while a positional keeps its spelling.
std::string Option::value_name() const {
    if (!metavar_.empty()) return metavar_;
    if (flags_.empty()) return dest_;
    std::string d = dest_;
    for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return d;
}

// Placeholders are filled when help is shown, not when the text is set, so the default printed is
// the one in force at that time.
std::string Option::expanded_help(const std::string& prog) const {
    std::string h = help_;
    if (h.find("%(") == std::string::npos) return h;
    h = replace_all(h, "%(default)s", default_.str());
    h = replace_all(h, "%(prog)s", prog);
    h = replace_all(h, "%(metavar)s", value_name());
    h = replace_all(h, "%(dest)s", dest_);
    if (h.find("%(choices)s") != std::string::npos) h = replace_all(h, "%(choices)s", join(choices_, ", "));
    return h;
}

// ---------------------------------------------------------------- parser

struct ArgumentParser::State {
    // What one parse_into() call tracks while the parser itself stays const. A subcommand gets a
    // State of its own, so repetition and exclusion are checked within one parser level, while
    // extras refers to one list shared by all levels.
    Args& ns;
    const ParseOptions& opts;
    std::vector<std::string>& extras;
    // Holds destinations, so two options that share one count as the same.
    std::set<std::string> highlander_seen;
    std::map<int, const Option*> mutex_seen;
    std::set<const Option*> seen;
};

ArgumentParser::ArgumentParser(std::string p, bool add_help) : prog(std::move(p)) {
    if (add_help) {
        add_argument("-h", "--help").action(Action::Help).dest("help").help("show this help message and exit");
    }
}

ArgumentParser::~ArgumentParser() = default;

// In both group numbers -1 stands for none.
Option& ArgumentParser::add(std::vector<std::string> names) { return add_in(std::move(names), -1, -1); }

// Both add() and add_copy_in() come here. The first character of the first name decides: a dash
// makes an option, whose other names must be flags too, anything else a positional with one name.
// The checks come before the push, so a rejected argument is not added. The returned reference
// survives later additions because options_ holds pointers.
Option& ArgumentParser::add_in(std::vector<std::string> names, int group, int mutex) {
    auto opt = std::make_unique<Option>();
    if (names.empty()) throw ProgrammingError("an argument needs a name");
    if (names.size() == 1 && names[0].empty()) throw ProgrammingError("an argument needs a name");
    bool optional = names[0][0] == '-';
    if (optional) {
        for (const auto& n : names) {
            if (n.size() < 2 || n[0] != '-') throw ProgrammingError("invalid option string: " + n);
            if (find_option(n)) throw ProgrammingError("conflicting option string: " + n);
            // Once a flag such as -1 is declared, looks_like_option() no longer takes negative
            // numbers as plain values in this parser.
            if (is_negative_number(n)) has_negative_number_options_ = true;
        }
        opt->flags_ = names;
        // The destination comes from the first long flag, else the first one.
        std::string src = names[0];
        for (const auto& n : names)
            if (n.rfind("--", 0) == 0) {
                src = n;
                break;
            }
        opt->dest_ = dest_from_flag(src);
    } else {
        if (names.size() != 1) throw ProgrammingError("a positional argument has one name");
        opt->dest_ = names[0];
    }
    opt->group = group;
    opt->mutex = mutex;
    options_.push_back(std::move(opt));
    return *options_.back();
}

// add_in() runs the checks and makes the entry, then the assignment copies the settings of the
// prototype over it. That overwrites group and mutex as well, so both are set again.
Option& ArgumentParser::add_copy_in(const Option& proto, int group, int mutex) {
    Option& o = proto.is_positional() ? add_in({proto.dest_}, group, mutex) : add_in(proto.flags_, group, mutex);
    o = proto;
    o.group = group;
    o.mutex = mutex;
    return o;
}

// A group's number is its position in groups_, which format_help() compares with Option::group to
// build the section.
ArgumentGroup& ArgumentParser::add_argument_group(std::string title, std::string desc) {
    groups_.push_back(GroupInfo{std::move(title), std::move(desc)});
    group_objs_.push_back(std::make_unique<ArgumentGroup>(*this, static_cast<int>(groups_.size() - 1)));
    return *group_objs_.back();
}

// Each call takes the next exclusion number, the one apply() uses to find conflicts. The titled
// group around it, if there is one, affects only where help shows the options.
MutuallyExclusiveGroup& ArgumentParser::add_mutually_exclusive_group(ArgumentGroup* in_group) {
    int g = in_group ? in_group->index() : -1;
    mutex_objs_.push_back(std::make_unique<MutuallyExclusiveGroup>(*this, g, mutex_count_++));
    return *mutex_objs_.back();
}

void ArgumentParser::set_default(std::string dest, ArgValue value) { defaults_.insert_or_assign(std::move(dest), std::move(value)); }

// Copies the parent's arguments and renumbers both kinds of group so they cannot collide with
// those already here. With 2 exclusive groups here and 3 in the parent, the parent's 0 to 2 become
// 2 to 4 and the count becomes 5. Later changes to the parent do not reach the copies, and its
// subcommands are not taken over.
void ArgumentParser::add_parent(const ArgumentParser& parent) {
    std::map<int, int> group_map;
    for (size_t g = 0; g < parent.groups_.size(); ++g) {
        auto& ng = add_argument_group(parent.groups_[g].title, parent.groups_[g].description);
        group_map[static_cast<int>(g)] = ng.index();
    }
    int mutex_base = mutex_count_;
    mutex_count_ += parent.mutex_count_;
    for (const auto& o : parent.options_) {
        // When both parsers have -h, the parent's is skipped; the conflict check below would
        // refuse it.
        if (o->get_action() == Action::Help && find_option("-h")) continue;
        for (const auto& f : o->flags_)
            if (find_option(f)) throw ProgrammingError("conflicting option string: " + f);
        auto copy = std::make_unique<Option>(*o);
        copy->group = o->group >= 0 ? group_map[o->group] : -1;
        copy->mutex = o->mutex >= 0 ? mutex_base + o->mutex : -1;
        for (const auto& f : copy->flags_)
            if (is_negative_number(f)) has_negative_number_options_ = true;
        options_.push_back(std::move(copy));
    }
    // A parent's default replaces one set here earlier for the same name.
    for (const auto& [k, v] : parent.defaults_) defaults_.insert_or_assign(k, v);
}

SubParsers& ArgumentParser::add_subparsers(std::string title, std::string metavar, std::string desc) {
    if (subparsers_) throw ProgrammingError("a parser has one set of subcommands");
    subparsers_.reset(new SubParsers(*this));
    subparsers_->title = std::move(title);
    subparsers_->metavar = std::move(metavar);
    subparsers_->description = std::move(desc);
    return *subparsers_;
}

// The variant built at once: the empty build function adds nothing, and parser() then creates the
// parser for the caller to fill. The reference survives growth of choices_, since the parser is
// allocated on its own.
ArgumentParser& SubParsers::add_parser(const std::string& name, std::string help, std::string description,
                                       std::string epilog, bool add_help) {
    add_lazy_parser(name, std::move(help), {}, add_help);
    ArgumentParser& p = choices_.back().parser();
    p.description = std::move(description);
    p.epilog = std::move(epilog);
    return p;
}

// Records the name and help only; Choice::parser() creates the parser on first use. The program
// name, such as "vesk create", is composed here, so a later change of the owner's prog does not
// reach it.
void SubParsers::add_lazy_parser(const std::string& name, std::string help,
                                 std::function<void(ArgumentParser&)> build, bool add_help) {
    for (const auto& c : choices_)
        if (c.name == name) throw ProgrammingError("conflicting subcommand: " + name);
    Choice c;
    c.name = name;
    c.help = std::move(help);
    c.prog_ = owner_.prog + " " + name;
    c.add_help_ = add_help;
    c.build_ = std::move(build);
    choices_.push_back(std::move(c));
}

// Creates the parser on the first call and returns the same one afterwards, so a lookup during
// parsing may be what completes the declaration.
ArgumentParser& SubParsers::Choice::parser() const {
    if (!parser_) {
        auto p = std::make_unique<ArgumentParser>(prog_, add_help_);
        p->help = help;
        if (build_) {
            // build_ is emptied before the call, so it runs at most once. The explicit null is
            // needed because a moved-from std::function is left in an unspecified state.
            auto build = std::move(build_);
            build_ = nullptr;
            build(*p);
        }
        parser_ = std::move(p);
    }
    return *parser_;
}

// Only the parser of the matching name is built. An unknown name gives null and builds nothing.
const ArgumentParser* SubParsers::find(std::string_view name) const {
    for (const auto& c : choices_)
        if (c.name == name) return &c.parser();
    return nullptr;
}

// Exact match only; abbreviations are left to match_long().
const Option* ArgumentParser::find_option(std::string_view flag) const {
    for (const auto& o : options_)
        for (const auto& f : o->flags_)
            if (f == flag) return o.get();
    return nullptr;
}

const ArgumentParser* ArgumentParser::find_subparser(std::string_view name) const {
    return subparsers_ ? subparsers_->find(name) : nullptr;
}

// Resolves an abbreviated long flag: "--lock" finds "--lock-wait" when no other long flag starts
// that way. Only longer flags are compared, as the caller has already tried the exact name. No
// match gives null, several raise an error that lists them.
const Option* ArgumentParser::match_long(const std::string& name) const {
    std::vector<std::pair<const Option*, std::string>> matches;
    for (const auto& o : options_)
        for (const auto& f : o->flags_)
            if (f.rfind("--", 0) == 0 && f.size() > name.size() && f.compare(0, name.size(), name) == 0)
                matches.emplace_back(o.get(), f);
    if (matches.empty()) return nullptr;
    if (matches.size() > 1) {
        std::vector<std::string> names;
        for (auto& m : matches) names.push_back(m.second);
        throw ArgumentError(this, "ambiguous option: " + name + " could match " + join(names, ", "));
    }
    return matches[0].first;
}

// Decides between option and value, and the order of the tests matters. Declared flags come first,
// with or without "=value", so a flag named -5 is found before the number test. A lone "-",
// negative numbers and undeclared tokens with a space are values. Other tokens with a leading dash
// count as options, so a misspelt flag is reported and not taken for a path.
bool ArgumentParser::looks_like_option(const std::string& tok) const {
    if (tok.size() < 2 || tok[0] != '-') return false;
    if (find_option(tok)) return true;
    auto eq = tok.find('=');
    if (eq != std::string::npos && find_option(tok.substr(0, eq))) return true;
    if (is_negative_number(tok) && !has_negative_number_options_) return false;
    if (tok.find(' ') != std::string::npos) return false;
    return true;
}

// Runs before the first token is read, so Count finds its destination present. The first option
// with a given destination sets its default, and those from set_default() fill only names that are
// still free. Help and version store nothing and get no entry.
void ArgumentParser::register_defaults(Args& ns) const {
    for (const auto& o : options_) {
        if (o->action_ == Action::Help || o->action_ == Action::Version) continue;
        if (ns.has(o->dest_)) continue;
        ns.set(o->dest_, o->default_);
    }
    for (const auto& [k, v] : defaults_)
        if (!ns.has(k)) ns.set(k, v);
}

// Without a type the text itself is the value. A type fails by throwing: ArgumentTypeError brings
// its own wording, while the standard exceptions have empty handlers and fall through to the
// general message, such as "invalid int value". Other exceptions pass unchanged.
ArgValue ArgumentParser::convert(const Option& opt, const std::string& text) const {
    if (!opt.type_) return ArgValue(text);
    try {
        return opt.type_->convert(text);
    } catch (const ArgumentTypeError& e) {
        throw ArgumentError(this, "argument " + opt.display_name() + ": " + e.what());
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    } catch (const std::range_error&) {
    } catch (const std::domain_error&) {
    }
    throw ArgumentError(this,
                        "argument " + opt.display_name() + ": invalid " + opt.type_->name + " value: " + repr_text(text));
}

// Checks, converts and stores what was given, for options and, with an empty option_string, for
// positionals. The checks and the conversion come before the store, so a refused value leaves the
// namespace as it was.
void ArgumentParser::apply(State& st, const Option& opt, const std::string& option_string,
                           std::vector<std::string> values) const {
    const std::string name = opt.display_name();
    if (opt.highlander_) {
        if (st.highlander_seen.count(opt.dest_))
            throw ArgumentError(this, "argument " + name + ": There can be only one.");
        st.highlander_seen.insert(opt.dest_);
    }
    if (opt.mutex >= 0) {
        // Repeating the same option is accepted; only a different one of the same exclusive group
        // is refused.
        auto it = st.mutex_seen.find(opt.mutex);
        if (it != st.mutex_seen.end() && it->second != &opt)
            throw ArgumentError(this, "argument " + name + ": not allowed with argument " + it->second->display_name());
        st.mutex_seen[opt.mutex] = &opt;
    }
    st.seen.insert(&opt);

    // Choices are compared with the raw text before conversion, so an int option with the choice
    // "1" refuses "01".
    if (!opt.choices_.empty()) {
        for (const auto& v : values) {
            if (std::find(opt.choices_.begin(), opt.choices_.end(), v) == opt.choices_.end()) {
                std::vector<std::string> quoted;
                for (const auto& c : opt.choices_) quoted.push_back(repr_text(c));
                throw ArgumentError(this, "argument " + name + ": invalid choice: " + repr_text(v) + " (choose from " +
                                              join(quoted, ", ") + ")");
            }
        }
    }
    std::vector<ArgValue> converted;
    converted.reserve(values.size());
    // The remainder of a command line is taken verbatim.
    if (opt.nargs_.kind == Nargs::Remainder) {
        for (auto& v : values) converted.emplace_back(std::move(v));
    } else {
        for (const auto& v : values) converted.push_back(convert(opt, v));
    }
    // Lists hold texts, so a converted value is turned back into one: "007" read by int_type() is
    // stored as "7".
    auto as_list = [&]() {
        ArgList l;
        for (const auto& v : converted) l.push_back(v.is_str() ? v.as_str() : v.str());
        return ArgValue(std::move(l));
    };
    bool single = opt.nargs_.kind == Nargs::One || opt.nargs_.kind == Nargs::Optional;

    switch (opt.action_) {
        // An Optional option given without a value stores const_, which tells it apart from one
        // that was not given and keeps its default. One and Optional store the value itself; the
        // other counts store a list, even for a single value.
        case Action::Store:
            if (opt.nargs_.kind == Nargs::Optional && converted.empty())
                st.ns.set(opt.dest_, opt.const_);
            else if (single)
                st.ns.set(opt.dest_, converted.at(0));
            else
                st.ns.set(opt.dest_, as_list());
            break;
        case Action::StoreConst: st.ns.set(opt.dest_, opt.const_); break;
        case Action::StoreTrue: st.ns.set(opt.dest_, true); break;
        case Action::StoreFalse: st.ns.set(opt.dest_, false); break;
        case Action::Append:
        case Action::AppendConst: {
            // Starts from a copy of the current list, so new values follow those of a list
            // default. None or another kind starts an empty list.
            ArgValue cur = st.ns.has(opt.dest_) ? st.ns.at(opt.dest_) : ArgValue();
            ArgList l = cur.is_list() ? cur.as_list() : ArgList{};
            if (opt.action_ == Action::AppendConst) {
                l.push_back(opt.const_.is_str() ? opt.const_.as_str() : opt.const_.str());
            } else if (single) {
                const ArgValue& v = converted.at(0);
                l.push_back(v.is_str() ? v.as_str() : v.str());
            } else {
                for (const auto& v : converted) l.push_back(v.is_str() ? v.as_str() : v.str());
            }
            st.ns.set(opt.dest_, std::move(l));
            break;
        }
        case Action::Count: {
            // Counts on from an integer default and from 0 otherwise: "-vv" gives 2 from none and
            // 3 from a default of 1.
            const ArgValue& cur = st.ns.at(opt.dest_);
            st.ns.set(opt.dest_, (cur.is_int() ? cur.as_int() : 0) + 1);
            break;
        }
        // Thrown at once, so the rest of the line is not looked at and missing required arguments
        // do not get in the way of help.
        case Action::Help: throw ParserExit(0, format_help());
        case Action::Version: throw ParserExit(0, replace_all(opt.version_, "%(prog)s", prog) + "\n");
        case Action::Custom: {
            // The action gets the converted values and the namespace itself; nothing is stored on
            // its behalf.
            ActionContext ctx{*this, opt, option_string, st.ns, st.opts};
            opt.custom_(ctx, converted);
            break;
        }
    }
}

// Reads the option at args[i] with its values and leaves i on the first token it did not use. i
// moves on before the lookup, so an undeclared option, which goes to extras, cannot stall the loop
// in parse_into().
void ArgumentParser::take_option(State& st, const std::vector<std::string>& args, size_t& i) const {
    const std::string tok = args[i++];
    std::optional<std::string> explicit_arg;
    const Option* opt = nullptr;
    std::string option_string;
    bool single_dash = tok.rfind("--", 0) != 0;

    if (!single_dash) {
        std::string name = tok;
        auto eq = tok.find('=');
        if (eq != std::string::npos) {
            name = tok.substr(0, eq);
            explicit_arg = tok.substr(eq + 1);
        }
        // The exact name is tried first, so a declared "--lock" is not ambiguous beside
        // "--lock-wait".
        opt = find_option(name);
        if (!opt) opt = match_long(name);
        if (!opt) {
            st.extras.push_back(tok);
            return;
        }
        // An abbreviation is replaced by the full flag, so a custom action is told "--lock-wait"
        // even if "--lock" was typed.
        option_string = name;
        for (const auto& f : opt->flags_)
            if (f.rfind(name, 0) == 0) {
                option_string = f;
                break;
            }
    } else {
        // With one dash the whole token is tried first, then "-p=5" split at the sign, then "-p5"
        // split after two characters. Trying "=" before the attached form keeps the sign out of
        // the value, which is "5" and not "=5".
        if ((opt = find_option(tok))) {
            option_string = tok;
        } else if (auto eq = tok.find('='); eq != std::string::npos && (opt = find_option(tok.substr(0, eq)))) {
            option_string = tok.substr(0, eq);
            explicit_arg = tok.substr(eq + 1);
        } else if ((opt = find_option(tok.substr(0, 2)))) {
            option_string = tok.substr(0, 2);
            explicit_arg = tok.substr(2);
        } else {
            st.extras.push_back(tok);
            return;
        }
    }

    // Flags that take no value; a single-dash cluster like -vp sets each.
    while (!opt->takes_value()) {
        if (!explicit_arg) {
            apply(st, *opt, option_string, {});
            return;
        }
        // A long flag cannot start a cluster, so "--flag=x" is refused, and so is "-v=" with
        // nothing after the sign.
        if (!single_dash || explicit_arg->empty())
            throw ArgumentError(this, "argument " + opt->display_name() + ": ignored explicit argument " +
                                          repr_text(*explicit_arg));
        // For "-vp5", -v is set and "p5" is split into the flag -p and the rest "5"; as -p takes a
        // value, the loop ends with "5" attached to it. For "-vq" the rest is empty, so
        // explicit_arg is cleared and the next round sets -q and returns.
        apply(st, *opt, option_string, {});
        // GCC 12 reports an overlapping copy inside std::string's inlined code here
        // (-Wrestrict): there is none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        std::string next = "-" + explicit_arg->substr(0, 1);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        std::string rest = explicit_arg->substr(1);
        const Option* n = find_option(next);
        if (!n)
            throw ArgumentError(this, "argument " + opt->display_name() + ": ignored explicit argument " +
                                          repr_text(*explicit_arg));
        opt = n;
        option_string = next;
        explicit_arg = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
    }

    // Separate tokens are values up to "--" or something that looks like an option. Attached text
    // is not tested, so "--name=-x" can pass a value with a leading dash.
    auto is_value = [&](size_t k) { return k < args.size() && args[k] != "--" && !looks_like_option(args[k]); };
    std::vector<std::string> values;
    const std::string name = opt->display_name();
    switch (opt->nargs_.kind) {
        case Nargs::One:
            if (explicit_arg)
                values.push_back(*explicit_arg);
            else if (is_value(i))
                values.push_back(args[i++]);
            else
                throw ArgumentError(this, "argument " + name + ": expected one argument");
            break;
        case Nargs::Optional:
            // A command name after an option with an optional value is the
            // command, not the value ("--socket repo-list"); --socket=NAME
            // still gives such a value.
            if (explicit_arg)
                values.push_back(*explicit_arg);
            else if (is_value(i) && !(subparsers_ && subparsers_->find(args[i])))
                values.push_back(args[i++]);
            break;
        case Nargs::ZeroOrMore:
        case Nargs::OneOrMore:
        case Nargs::Exact: {
            // Attached text is the first value and tokens follow up to the limit, so "--pair=a b"
            // fills an option of two. Without a limit the run ends only at "--", at an option or
            // at the end of the line, so it also takes tokens that could have been positionals.
            if (explicit_arg) values.push_back(*explicit_arg);
            size_t limit = opt->nargs_.kind == Nargs::Exact ? static_cast<size_t>(opt->nargs_.count) : SIZE_MAX;
            while (values.size() < limit && is_value(i)) values.push_back(args[i++]);
            if (opt->nargs_.kind == Nargs::OneOrMore && values.empty())
                throw ArgumentError(this, "argument " + name + ": expected at least one argument");
            if (opt->nargs_.kind == Nargs::Exact && values.size() != limit)
                throw ArgumentError(this, "argument " + name + ": expected " + std::to_string(limit) + " arguments");
            break;
        }
        case Nargs::Remainder:
            // Takes all that is left, options and "--" included, so the caller's loop ends after
            // this option.
            if (explicit_arg) values.push_back(*explicit_arg);
            while (i < args.size()) values.push_back(args[i++]);
            break;
    }
    apply(st, *opt, option_string, std::move(values));
}

// Parses args from start for this parser and, by recursion, for the chosen subcommand. Positionals
// can be shared out only once their number is known, so their tokens wait while options act at
// once. Options are therefore applied before this parser's positionals, whatever their order on
// the line.
void ArgumentParser::parse_into(Args& ns, const std::vector<std::string>& args, size_t start,
                                const ParseOptions& opts, std::vector<std::string>& extras) const {
    register_defaults(ns);
    State st{ns, opts, extras, {}, {}, {}};

    std::vector<const Option*> positionals;
    for (const auto& o : options_)
        if (o->is_positional()) positionals.push_back(o.get());
    // Where the remainder of the command line begins: after the fixed
    // positionals that precede a remainder positional.
    std::optional<size_t> remainder_at;
    // A One, then an Exact of 2, then the remainder give 3. With no remainder positional, or with
    // a flexible one before it, remainder_at stays empty.
    size_t fixed = 0;
    for (const Option* p : positionals) {
        if (p->nargs_.kind == Nargs::Remainder) {
            remainder_at = fixed;
            break;
        }
        if (p->nargs_.kind == Nargs::One)
            fixed += 1;
        else if (p->nargs_.kind == Nargs::Exact)
            fixed += static_cast<size_t>(p->nargs_.count);
        else
            break;  // a remainder after a flexible positional is not supported
    }

    std::vector<std::string> tokens;
    std::vector<std::string> remainder;
    bool dashdash = false;
    size_t i = start;
    while (i < args.size()) {
        const std::string& tok = args[i];
        // Only the first "--" is dropped. After it a token with a leading dash is a positional,
        // and so is a second "--".
        if (!dashdash && tok == "--") {
            dashdash = true;
            ++i;
            continue;
        }
        if (!dashdash && looks_like_option(tok)) {
            take_option(st, args, i);
            continue;
        }
        // The first token beyond one per positional names the subcommand; in a parser without
        // positionals that is the first token that is not an option.
        if (subparsers_ && tokens.size() == positionals.size()) {
            const ArgumentParser* sub = subparsers_->find(tok);
            if (!sub) {
                std::vector<std::string> quoted;
                for (const auto& c : subparsers_->choices_) quoted.push_back(repr_text(c.name));
                throw ArgumentError(this, "argument " + subparsers_->metavar + ": invalid choice: " + repr_text(tok) +
                                              " (choose from " + join(quoted, ", ") + ")");
            }
            // The subcommand starts with an empty namespace and gets the rest of the line; its
            // values, defaults included, are then copied over equal names here. Its help or errors
            // leave from this call, before this parser checks its own required arguments.
            Args sub_ns;
            sub->parse_into(sub_ns, args, i + 1, opts, extras);
            ns.update(sub_ns);
            i = args.size();
            break;
        }
        // Reached only when the remainder is the first positional and remainder_at is 0; for
        // larger numbers the test after the push ends the loop first. Options ahead of that first
        // token are still parsed.
        if (remainder_at && tokens.size() == *remainder_at) {
            remainder.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            i = args.size();
            break;
        }
        tokens.push_back(tok);
        ++i;
        // Once the positionals before a remainder are filled, everything
        // after them belongs to it, options included.
        if (remainder_at && tokens.size() == *remainder_at) {
            remainder.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            i = args.size();
            break;
        }
    }

    // Distribute the positional tokens: every positional takes its minimum,
    // flexible ones as many as the later minimums leave.
    std::vector<size_t> mins;
    // The least that each positional takes, used to reserve tokens for later ones and to notice
    // missing ones. Optional, ZeroOrMore and Remainder can do with none.
    for (const Option* p : positionals) {
        switch (p->nargs_.kind) {
            case Nargs::One: mins.push_back(1); break;
            case Nargs::Exact: mins.push_back(static_cast<size_t>(p->nargs_.count)); break;
            case Nargs::OneOrMore: mins.push_back(1); break;
            default: mins.push_back(0);
        }
    }
    size_t pos = 0;
    std::vector<std::string> missing;
    for (size_t k = 0; k < positionals.size(); ++k) {
        const Option* p = positionals[k];
        if (p->nargs_.kind == Nargs::Remainder) {
            // Once the start of the remainder is known it is applied even when empty, so a Store
            // action sets an empty list and does not leave the default.
            if (!remainder.empty() || remainder_at) apply(st, *p, "", remainder);
            continue;
        }
        // Take A as One, B as ZeroOrMore and C as One, with tokens a b c d. A takes a; B has 3
        // left and must leave 1 for C, so it takes b and c; C takes d.
        size_t later_min = 0;
        for (size_t m = k + 1; m < positionals.size(); ++m) later_min += mins[m];
        size_t avail = tokens.size() > pos ? tokens.size() - pos : 0;
        size_t take = 0;
        switch (p->nargs_.kind) {
            case Nargs::One:
            case Nargs::Exact: take = mins[k]; break;
            case Nargs::Optional: take = avail > later_min ? 1 : 0; break;
            default: take = avail > later_min ? avail - later_min : 0;
        }
        // OneOrMore takes a token even if a later positional needs it. With P as OneOrMore, Q as
        // One and a single token, P gets the token and the error names Q.
        if (p->nargs_.kind == Nargs::OneOrMore && take == 0 && avail > 0) take = 1;
        if (take > avail || take < mins[k]) {
            // The tokens count as used up from here, so later positionals with a minimum are
            // reported in the same message.
            missing.push_back(p->display_name());
            pos = tokens.size();
            continue;
        }
        std::vector<std::string> vals(tokens.begin() + static_cast<std::ptrdiff_t>(pos),
                                      tokens.begin() + static_cast<std::ptrdiff_t>(pos + take));
        pos += take;
        // apply() is passed over here, since for an Optional argument without a value it would
        // store const_. ZeroOrMore with no default gets an empty list, so the caller can read it
        // with as_list().
        if (vals.empty()) {
            // No value: the default stands; a text default goes through the type.
            const ArgValue& d = p->default_;
            if (p->nargs_.kind == Nargs::ZeroOrMore && d.is_none())
                ns.set(p->dest_, ArgList{});
            else if (d.is_str() && p->type_)
                ns.set(p->dest_, convert(*p, d.as_str()));
            st.seen.insert(p);
            continue;
        }
        apply(st, *p, "", std::move(vals));
    }
    // Surplus tokens are not an error yet; parse_args() reports them together with unknown
    // options.
    for (; pos < tokens.size(); ++pos) extras.push_back(tokens[pos]);

    // Added to the missing positionals, so one error names them all.
    for (const auto& o : options_)
        if (o->required_ && !o->is_positional() && !st.seen.count(o.get())) missing.push_back(o->display_name());
    if (!missing.empty()) throw ArgumentError(this, "the following arguments are required: " + join(missing, ", "));

    // Text defaults of options that were not given go through their type.
    for (const auto& o : options_) {
        // Done last, when it is known which options were given. A default of "10" on an int option
        // becomes the number 10, while a default that is not text is kept as it is.
        if (o->is_positional() || st.seen.count(o.get()) || !o->type_) continue;
        if (o->action_ != Action::Store) continue;
        if (o->default_.is_str()) ns.set(o->dest_, convert(*o, o->default_.as_str()));
    }
}

// Unknown options and surplus tokens of all parser levels arrive in one list. They are reported
// last, so a missing or invalid argument is named first.
Args ArgumentParser::parse_args(const std::vector<std::string>& argv, const ParseOptions& options) const {
    Args ns;
    std::vector<std::string> extras;
    parse_into(ns, argv, 0, options, extras);
    if (!extras.empty()) throw ArgumentError(this, "unrecognized arguments: " + join(extras, " "));
    return ns;
}

// ---------------------------------------------------------------- help

namespace {

// Builds one entry of the usage line. Options that may be left out get brackets at the end. A
// positional returns before that, as its brackets come from its count: "[V]" for Optional, "[V
// ...]" for ZeroOrMore, "V [V ...]" for OneOrMore.
std::string usage_item(const Option& o) {
    std::string v = o.value_name();
    std::string arg;
    switch (o.get_nargs().kind) {
        case Nargs::One: arg = v; break;
        case Nargs::Optional: arg = "[" + v + "]"; break;
        case Nargs::ZeroOrMore: arg = "[" + v + " ...]"; break;
        case Nargs::OneOrMore: arg = v + " [" + v + " ...]"; break;
        case Nargs::Exact:
            for (int k = 0; k < o.get_nargs().count; ++k) arg += (k ? " " : "") + v;
            break;
        case Nargs::Remainder: arg = v + " ..."; break;
    }
    if (o.is_positional()) return arg;
    std::string s = o.flags()[0];
    // Prefer the long form in usage lines, like "--lock-wait SECONDS".
    for (const auto& f : o.flags())
        if (f.rfind("--", 0) == 0 && o.flags()[0].rfind("--", 0) != 0 && o.flags()[0].size() > 2) s = f;
    if (o.takes_value()) s += " " + arg;
    return o.is_required() ? s : "[" + s + "]";
}

// Left column of the help, where each flag repeats the value, as in "-r REPO, --repo REPO".
// format_help() measures the same text to place the help column.
std::string invocation(const Option& o) {
    if (o.is_positional()) return o.value_name();
    std::string r;
    for (const auto& f : o.flags()) {
        if (!r.empty()) r += ", ";
        r += f;
        if (o.takes_value()) {
            std::string v = o.value_name();
            switch (o.get_nargs().kind) {
                case Nargs::Optional: r += " [" + v + "]"; break;
                case Nargs::ZeroOrMore: r += " [" + v + " ...]"; break;
                case Nargs::OneOrMore: r += " " + v + " [" + v + " ...]"; break;
                case Nargs::Remainder: r += " ..."; break;
                default: r += " " + v;
            }
        }
    }
    return r;
}

// Puts the help at column help_pos, or on the next line when the invocation does not leave two
// blanks before it. With indent 2 and help_pos 24, an invocation of up to 20 characters shares its
// line.
void format_item(std::string& out, const std::string& inv, const std::string& help, size_t indent, size_t help_pos,
                 size_t width) {
    std::string line(indent, ' ');
    line += inv;
    if (help.empty()) {
        out += line + "\n";
        return;
    }
    std::string pad(help_pos, ' ');
    // The help keeps at least 10 columns even if lines then exceed the width: with help_pos 24, a
    // width of 20 wraps at 34.
    size_t help_width_cols = width > help_pos + 10 ? width - help_pos : 10;
    std::string wrapped = wrap_text(help, help_width_cols + help_pos, pad, pad);
    if (line.size() + 2 <= help_pos) {
        // The wrapped text begins with help_pos blanks of its own, which are cut off because the
        // line is already padded to that column.
        line.resize(help_pos, ' ');
        // Put the first wrapped line right after the invocation.
        out += line + wrapped.substr(help_pos);
    } else {
        out += line + "\n" + wrapped;
    }
}

}  // namespace

// Options come before positionals whatever the order of declaration, and the subcommand
// placeholder comes last.
std::vector<std::string> ArgumentParser::usage_items() const {
    std::vector<std::string> items;
    for (const auto& o : options_)
        if (!o->is_positional() && !o->is_help_suppressed()) items.push_back(usage_item(*o));
    for (const auto& o : options_)
        if (o->is_positional() && !o->is_help_suppressed()) items.push_back(usage_item(*o));
    if (subparsers_) items.push_back(subparsers_->metavar + " ...");
    return items;
}

// A head of up to three quarters of the width shares its line with the items; at 78 columns that
// is 58 characters. A longer one stands alone and the items start below it.
std::string ArgumentParser::format_usage() const {
    std::string head = "usage: " + prog + " ";
    size_t width = help_width();
    std::vector<std::string> items = usage_items();
    // Items are never split across lines; continuation lines are indented
    // under the first item (or under "usage:" when the program name is long).
    std::string indent(head.size() <= width * 3 / 4 ? head.size() : 7, ' ');
    std::string out = head.size() <= width * 3 / 4 ? head : "usage: " + prog + "\n" + indent;
    size_t col = head.size() <= width * 3 / 4 ? head.size() : indent.size();
    bool first = true;
    for (const auto& item : items) {
        // An item wider than the line is still placed uncut. Setting first again drops the blank
        // that would otherwise start the new line.
        if (!first && col + 1 + item.size() > width) {
            out += "\n" + indent;
            col = indent.size();
            first = true;
        }
        if (!first) {
            out += " ";
            ++col;
        }
        out += item;
        col += item.size();
        first = false;
    }
    return out + "\n";
}

// The description is copied as written, while group descriptions and help texts are wrapped.
// Subcommands are listed from their recorded name and help, so showing them builds none of their
// parsers.
std::string ArgumentParser::format_help(bool with_epilog) const {
    size_t width = help_width();
    std::string out = format_usage();
    if (!description.empty()) {
        out += "\n" + description;
        if (out.back() != '\n') out += "\n";
    }
    // Column of the help texts: two past the longest invocation, at most 24.
    size_t longest = 0;
    // The sizes include the indent, 2 for arguments and 4 for subcommands. If "-h, --help" is the
    // longest, 10 + 2 + 2 puts the help at column 14. Suppressed options do not widen the column.
    for (const auto& o : options_)
        if (!o->is_help_suppressed()) longest = std::max(longest, invocation(*o).size() + 2);
    if (subparsers_) {
        longest = std::max(longest, subparsers_->metavar.size() + 2);
        for (const auto& c : subparsers_->choices_) longest = std::max(longest, c.name.size() + 4);
    }
    size_t help_pos = std::min<size_t>(longest + 2, 24);

    // The body is built before the title, so a section with no visible entry vanishes together
    // with its heading. wrap_text() already ends its text with a newline, so the added one leaves
    // an empty line after the description.
    auto section = [&](const std::string& title, const std::string& desc, auto pred) {
        std::string body;
        for (const auto& o : options_)
            if (!o->is_help_suppressed() && pred(*o)) format_item(body, invocation(*o), o->expanded_help(prog), 2, help_pos, width);
        if (body.empty()) return;
        out += "\n" + title + ":\n";
        if (!desc.empty()) out += wrap_text(desc, width, "  ", "  ") + "\n";
        out += body;
    };
    // Members of a titled group, positionals included, appear in that group's section and not
    // here.
    section("positional arguments", "", [](const Option& o) { return o.is_positional() && o.group < 0; });
    if (subparsers_) {
        out += "\n" + subparsers_->title + ":\n";
        if (!subparsers_->description.empty()) out += wrap_text(subparsers_->description, width, "  ", "  ") + "\n";
        format_item(out, subparsers_->metavar, "", 2, help_pos, width);
        for (const auto& c : subparsers_->choices_) format_item(out, c.name, c.help, 4, help_pos, width);
    }
    section("options", "", [](const Option& o) { return !o.is_positional() && o.group < 0; });
    for (size_t g = 0; g < groups_.size(); ++g)
        section(groups_[g].title, groups_[g].description,
                [g](const Option& o) { return o.group == static_cast<int>(g); });
    if (with_epilog && !epilog.empty()) {
        // The epilog is reST, rendered only now that a help is shown.
        out += "\n" + process_epilog(epilog).str();
        if (out.back() != '\n') out += "\n";
    }
    return out;
}

// ---------------------------------------------------------------- plain types

ArgType int_type() {
    // The text is checked here because std::stoll stops quietly at the first character it cannot
    // use. Underscores are dropped, so "1_000" gives 1000.
    return ArgType{"int", [](const std::string& s) -> ArgValue {
                       std::string t = s;
                       // Surrounding blanks are accepted, as by Python's int().
                       while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
                       size_t k = 0;
                       while (k < t.size() && std::isspace(static_cast<unsigned char>(t[k]))) ++k;
                       t = t.substr(k);
                       if (t.empty()) throw ValueError("empty");
                       size_t idx = 0;
                       if (t[0] == '+' || t[0] == '-') idx = 1;
                       if (idx >= t.size()) throw ValueError("sign only");
                       for (size_t j = idx; j < t.size(); ++j)
                           if (!std::isdigit(static_cast<unsigned char>(t[j])) && t[j] != '_')
                               throw ValueError("not a number");
                       std::string digits;
                       for (char c : t)
                           if (c != '_') digits.push_back(c);
                       // A number too large for stoll makes it throw std::out_of_range, which
                       // convert() turns into an "invalid int value" error.
                       return ArgValue(static_cast<int64_t>(std::stoll(digits)));
                   }};
}

ArgType float_type() {
    return ArgType{"float", [](const std::string& s) -> ArgValue {
                       // stod also stops at the first unusable character, so the count reveals
                       // trailing text: "1.5x" uses 3 of 4 characters and is refused. Leading
                       // blanks are skipped by stod, but trailing ones are refused.
                       size_t used = 0;
                       double d = std::stod(s, &used);
                       if (used != s.size()) throw ValueError("not a number");
                       return ArgValue(d);
                   }};
}

ArgType str_type() {
    // Gives the same value as an option without a type.
    return ArgType{"str", [](const std::string& s) -> ArgValue { return ArgValue(s); }};
}

}  // namespace vesk::argparse

// The start-up self-test: known-answer and behaviour cases of the cipher
// suites, the integer helpers and the chunkers that run before every command
// (serving included), so that a broken build, a miscompiled component or
// faulty hardware stops the program before it writes any data.
//
// The cases are run by a small test-case runner of our own: a case group is a
// class derived from BaseTestCase whose cases are member functions registered
// by name; every case runs on a fresh object of its group; within a group the
// cases run in ascending byte order of their names (upper-case letters before
// lower-case), the groups in the order they are given.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"

namespace vesk::testsuite {

// ------------------------------------------------------------------ checks

// A check of a case did not hold. what() is the check's report.
class AssertionFailure : public PlainException {
public:
    explicit AssertionFailure(std::string report) : report_(std::move(report)) {}
    const char* what() const noexcept override { return report_.c_str(); }

private:
    std::string report_;
};

// Thrown by a case that cannot run here; the reason is logged as a warning.
class SkipTest : public PlainException {
public:
    explicit SkipTest(std::string reason) : reason_(std::move(reason)) {}
    const char* what() const noexcept override { return reason_.c_str(); }

private:
    std::string reason_;
};

// Short printable forms of the values the checks compare, for reports:
// byte strings as b'...' literals, integers in decimal, lists in brackets.
namespace detail {
std::string demangle(const char* mangled);

template <class T>
std::string show(const T& v);

template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

template <class T>
concept Stringish = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept Listish = !Stringish<T> && requires(const T& t) {
    t.begin();
    t.end();
};

template <class T>
std::string show_one(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "True" : "False";
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else if constexpr (Stringish<T>) {
        std::string_view s = v;
        // A long value is shown by its ends: a 12 MiB chunk must not flood the log.
        if (s.size() > 96)
            return repr_bytes(s.substr(0, 40)) + "..." + repr_bytes(s.substr(s.size() - 16)) + " (" +
                   std::to_string(s.size()) + " bytes)";
        return repr_bytes(s);
    } else if constexpr (Listish<T>) {
        std::string out = "[";
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            out += show(e);
        }
        return out + "]";
    } else if constexpr (is_variant<T>::value) {
        return std::visit([](const auto& x) { return show(x); }, v);
    } else {
        return "<" + demangle(typeid(T).name()) + ">";
    }
}

template <class T>
std::string show(const T& v) {
    return show_one(v);
}
}  // namespace detail

// The base of every case group: the comparison checks. A failed check throws
// AssertionFailure with a report that names the place of the check and the
// values compared.
class BaseTestCase {
public:
    virtual ~BaseTestCase() = default;

    template <class A, class B>
    void assert_equal(const A& first, const B& second, std::string_view msg = {},
                      std::source_location loc = std::source_location::current()) const {
        if (!(first == second)) fail(detail::show(first) + " != " + detail::show(second), msg, loc);
    }
    template <class A, class B>
    void assert_not_equal(const A& first, const B& second, std::string_view msg = {},
                          std::source_location loc = std::source_location::current()) const {
        if (first == second) fail(detail::show(first) + " == " + detail::show(second), msg, loc);
    }
    // `member` in `container` (a list, or a byte string for a substring).
    template <class M, class C>
    void assert_in(const M& member, const C& container, std::string_view msg = {},
                   std::source_location loc = std::source_location::current()) const {
        if (!contains(member, container))
            fail(detail::show(member) + " not found in " + detail::show(container), msg, loc);
    }
    template <class M, class C>
    void assert_not_in(const M& member, const C& container, std::string_view msg = {},
                       std::source_location loc = std::source_location::current()) const {
        if (contains(member, container))
            fail(detail::show(member) + " unexpectedly found in " + detail::show(container), msg, loc);
    }
    // `fn` must throw E (or a class derived from it). Any other exception
    // escapes and makes the case an error, as it should.
    template <class E, class F>
    void assert_raises(F&& fn, std::string_view msg = {},
                       std::source_location loc = std::source_location::current()) const {
        try {
            std::forward<F>(fn)();
        } catch (const E&) {
            return;
        }
        fail(detail::demangle(typeid(E).name()) + " not raised", msg, loc);
    }
    // Fails the case unconditionally.
    [[noreturn]] void fail(std::string_view report, std::string_view msg = {},
                           std::source_location loc = std::source_location::current()) const;
    [[noreturn]] void skip_test(std::string reason) const { throw SkipTest(std::move(reason)); }

private:
    template <class M, class C>
    static bool contains(const M& member, const C& container) {
        if constexpr (detail::Stringish<C>) {
            return std::string_view(container).find(std::string_view(member)) != std::string_view::npos;
        } else {
            for (const auto& e : container)
                if (e == member) return true;
            return false;
        }
    }
};

// ------------------------------------------------------------------ runner

// One registered case: its name ("test_..."), an optional one-line
// description, and the function that runs it on a fresh object of its group.
struct TestCase {
    std::string name;
    std::string description;
    std::function<void()> run;
};

// A case group: its name and its cases (in any order; the loader sorts them).
struct TestGroup {
    std::string name;
    std::vector<TestCase> cases;
};

// A group G from its member functions: {"test_x", &G::test_x}, ... (or
// {"test_x", "what it checks", &G::test_x}).
template <class G>
struct CaseEntry {
    const char* name;
    const char* description;
    void (G::*method)();
    CaseEntry(const char* n, void (G::*m)()) : name(n), description(""), method(m) {}
    CaseEntry(const char* n, const char* d, void (G::*m)()) : name(n), description(d), method(m) {}
};
template <class G>
    requires std::derived_from<G, BaseTestCase>
TestGroup make_group(std::string name, std::initializer_list<CaseEntry<G>> entries) {
    TestGroup g{std::move(name), {}};
    for (const auto& e : entries) {
        auto method = e.method;
        g.cases.push_back({e.name, e.description, [method] {
                               G fixture;
                               (fixture.*method)();
                           }});
    }
    return g;
}

// A case as loaded into a suite: the group it belongs to.
struct LoadedCase {
    std::string group;
    const TestCase* test;
    // The name the log uses: the description where there is one, else
    // "name (group)".
    std::string display_name() const;
};

// The cases of the groups, group by group in the given order, each group's
// cases in ascending byte order of their names.
std::vector<LoadedCase> load_suite(const std::vector<TestGroup>& groups);

// What one run collected: the cases that succeeded, failed (a check did not
// hold), ended in an error (any other exception) or were skipped, each with
// its report or reason.
class SelfTestResult {
public:
    struct Outcome {
        std::string name;    // display_name() of the case
        std::string report;  // failure report, error text or skip reason
    };
    std::vector<std::string> successes;
    std::vector<Outcome> failures, errors, skipped;

    size_t successful_test_count() const { return successes.size(); }
    // True when no case failed or ended in an error (skips do not count).
    bool was_successful() const { return failures.empty() && errors.empty(); }
    // Logs every error and failure at error level ("self-test %s FAILED:\n%s")
    // and every skipped case at warning level ("self-test %s skipped: %s").
    void log_results(const LazyLogger& logger) const;
};

// Runs the loaded cases one after another into a result.
SelfTestResult run_suite(const std::vector<LoadedCase>& suite);

// ------------------------------------------------------------------ running a suite

// Runs `groups`, logs the outcome on `logger` and returns whether the run
// passed: no failure, no error, and exactly `expected_count` successes. On a
// pass, "%d self-tests completed in %.2f seconds" is logged at debug level; on
// a fault, the failures, then (when only the count is wrong) the count-mismatch
// message, then "Self-test failed. ..." at error level.
bool run_selftest(const std::vector<TestGroup>& groups, size_t expected_count, const LazyLogger& logger);

}  // namespace vesk::testsuite

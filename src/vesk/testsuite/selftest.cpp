/*
 * Runs groups of self-test cases and turns their outcome into one pass or fail answer.
 * run_selftest flattens the groups into an ordered suite, runs it, logs what went wrong and then
 * checks the number of successes. Cases report through exceptions: a failed check throws from
 * fail, and run_suite sorts whatever escapes a case into the result's lists. A loaded suite only
 * points into the groups, so these must stay alive and unchanged until the run is over.
 */
#include "vesk/testsuite/selftest.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"

namespace vesk::testsuite {

namespace detail {

std::string demangle(const char* mangled) {
    int status = 0;
    // The demangler allocates the returned text with malloc, so it is copied and then released
    // with free; a name it cannot decode is returned as it came.
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status != 0 || !d) return mangled;
    std::string out(d);
    std::free(d);
    return out;
}

}  // namespace detail

namespace {

// The source file of a check, relative to the tree it was built from.
std::string_view source_name(const char* path) {
    std::string_view p(path);
    // The last "/src/" counts, and the +1 drops its leading slash: "/tmp/src/b/src/vesk/a.cpp"
    // gives "src/vesk/a.cpp".
    auto at = p.rfind("/src/");
    return at == std::string_view::npos ? p : p.substr(at + 1);
}
}  // namespace

void BaseTestCase::fail(std::string_view report, std::string_view msg, std::source_location loc) const {
    std::string text = "File \"" + std::string(source_name(loc.file_name())) + "\", line " +
                       std::to_string(loc.line()) + "\nAssertionError: " + std::string(report);
    if (!msg.empty()) text += " : " + std::string(msg);
    throw AssertionFailure(std::move(text));
}

std::string LoadedCase::display_name() const {
    if (!test->description.empty()) return test->description;
    return test->name + " (" + group + ")";
}

std::vector<LoadedCase> load_suite(const std::vector<TestGroup>& groups) {
    std::vector<LoadedCase> suite;
    for (const auto& g : groups) {
        std::vector<const TestCase*> cases;
        // Sorting pointers leaves the caller's groups untouched; cases of equal name keep their
        // registration order.
        for (const auto& c : g.cases) cases.push_back(&c);
        // std::string compares its chars as unsigned bytes: "test_AE" < "test_bytes_to_int".
        std::stable_sort(cases.begin(), cases.end(),
                         [](const TestCase* a, const TestCase* b) { return a->name < b->name; });
        for (const TestCase* c : cases) suite.push_back({g.name, c});
    }
    return suite;
}

void SelfTestResult::log_results(const LazyLogger& logger) const {
    for (const auto* list : {&errors, &failures})
        for (const auto& o : *list) logger.error("self-test %s FAILED:\n%s", o.name, o.report);
    for (const auto& o : skipped) logger.warning("self-test %s skipped: %s", o.name, o.report);
}

SelfTestResult run_suite(const std::vector<LoadedCase>& suite) {
    SelfTestResult result;
    for (const auto& c : suite) {
        std::string name = c.display_name();
        try {
            c.test->run();
            // When run() throws, this move has not happened yet, so the handlers still have the
            // name.
            result.successes.push_back(std::move(name));
        } catch (const AssertionFailure& e) {
            result.failures.push_back({std::move(name), e.what()});
        } catch (const SkipTest& e) {
            result.skipped.push_back({std::move(name), e.what()});
        } catch (const std::exception& e) {
            // typeid on the reference yields the thrown object's dynamic type, not std::exception.
            result.errors.push_back({std::move(name), detail::demangle(typeid(e).name()) + ": " + e.what()});
        } catch (...) {
            result.errors.push_back({std::move(name), "unknown exception"});
        }
    }
    return result;
}

bool run_selftest(const std::vector<TestGroup>& groups, size_t expected_count, const LazyLogger& logger) {
    const double start = current_clock().monotonic();
    SelfTestResult result = run_suite(load_suite(groups));
    const double elapsed = current_clock().monotonic() - start;
    result.log_results(logger);
    size_t count = result.successful_test_count();
    bool count_ok = count == expected_count;
    // A failed case lowers the count by itself, so the mismatch is reported only when nothing
    // failed.
    if (result.was_successful() && !count_ok)
        logger.error(
            "Self-test count (%d != %d) mismatch; either test discovery is broken, or a test was added without "
            "updating vesk.selftest",
            count, expected_count);
    // Skips alone can fail the run: with 17 expected and one skipped, 16 successes do not match.
    if (!result.was_successful() || !count_ok) {
        logger.error(
            "Self-test failed.\nThis could be a bug in Vesk, the package/distribution you use, your OS, or your "
            "hardware.");
        return false;
    }
    logger.debug("%d self-tests completed in %.2f seconds", count, elapsed);
    return true;
}

}  // namespace vesk::testsuite

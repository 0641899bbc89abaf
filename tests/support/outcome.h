// What a call ended with, as text for table-driven expectations:
//
//   EXPECT_EQ(error_of([&] { repo_objs.parse(id, bad); }), "Chunk ...: ...");
//   EXPECT_EQ(coded_error_of([&] { Manifest::load(repo, ops); }), "26: Repository has no manifest.");
//
// and whether it threw the error a test expects, with a look at that error:
//
//   EXPECT_TRUE(throws<ParseError>([&] { parse(text); },
//                                  [&](const ParseError& e) { EXPECT_EQ(e.line(), 3); })) << text;
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>

#include "vesk/helpers/errors.h"

namespace vesk::testsupport {

// The message of the program's error that f throws; "other: WHAT" for any
// other exception; "no error" when f returns.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const ErrorBase& e) {
        return e.get_message();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no error";
}

// The same with the error's exit code before it: "CODE: MESSAGE".
template <class F>
std::string coded_error_of(F&& f) {
    try {
        f();
    } catch (const ErrorBase& e) {
        return std::to_string(e.exit_code()) + ": " + e.get_message();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no error";
}

// Success when call throws an E, after check has looked at it (its own
// expectations report where they stand); a failure when call returns. Any
// other exception passes through, as it would from the call itself, and fails
// the test as an uncaught one. The caller's EXPECT_TRUE/ASSERT_TRUE gives the
// failure its line and whatever the test streams after it.
template <class E, class F, class Check>
::testing::AssertionResult throws(F&& call, Check&& check) {
    try {
        call();
    } catch (const E& e) {
        check(e);
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the call returned instead of throwing";
}

template <class E, class F>
::testing::AssertionResult throws(F&& call) {
    return throws<E>(std::forward<F>(call), [](const E&) {});
}

}  // namespace vesk::testsupport

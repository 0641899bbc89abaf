// What a call ended with, as text for table-driven expectations:
//
//   EXPECT_EQ(error_of([&] { repo_objs.parse(id, bad); }), "Chunk ...: ...");
//   EXPECT_EQ(coded_error_of([&] { Manifest::load(repo, ops); }), "26: Repository has no manifest.");
#pragma once

#include <exception>
#include <string>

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

}  // namespace vesk::testsupport

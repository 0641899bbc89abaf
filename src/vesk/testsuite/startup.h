// The start-up self-test: the case groups the program runs before every
// command (vesk/testsuite/selftest.h runs them), how many must succeed, and
// what a failure does to the process.
#pragma once

#include <cstddef>
#include <vector>

#include "vesk/logger.h"
#include "vesk/testsuite/selftest.h"

namespace vesk::testsuite {

// The number of cases that must succeed. A different number of successes is
// a failure in itself, so that a case that silently drops out is noticed.
inline constexpr size_t SELFTEST_COUNT = 17;

// The case groups in run order: CryptoTestCase, ChunkerTestCase,
// ChunkerFixedTestCase.
const std::vector<TestGroup>& SELFTEST_CASES();

// The start-up self-test. Returns when every case passed, or at once when
// VESK_SELFTEST is "disabled"; otherwise ends the process immediately with
// exit code 2, after the messages above, without any further error handling
// or exit-code display.
//
// For tests of that failure path only: VESK_TESTONLY_SELFTEST_BREAK set to a
// case name ("test_buzhash") makes that case fail after it ran.
void selftest(const LazyLogger& logger);

}  // namespace vesk::testsuite

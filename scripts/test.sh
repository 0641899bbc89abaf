#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh --sanitize AddressSanitizer + UndefinedBehaviorSanitizer in build-fuzz/
# Further arguments go to ctest (e.g. -L test_vesk for one test program).
# VESK_TEST_E2E=OFF leaves the end-to-end tests (tests/e2e) out of the build;
# VESK_TEST_PROGRAMS="test_vesk;test_veskhash" builds and runs only those
# test programs.
# With CI=true (as .ci/run sets it) every compiler warning is an error.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

BUILD=build
# Optimised without debug information: the quickest build that still runs the
# tests at full speed. The micro-benchmarks are built too, not run (bench/run.sh
# runs them), so that one that no longer compiles fails here.
EXTRA=(-DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=ON -DVESK_TEST_WITHOUT_CLI=OFF)
if [ "${1:-}" = "--sanitize" ]; then
  shift
  # The fuzz build's directory and library (clang-16, see scripts/fuzz.sh):
  # the library is compiled once with ASan, UBSan and libFuzzer's coverage,
  # and the test programs link it as the fuzz targets do. The coverage
  # counters cost the tests little; a second instrumented build of the
  # library would cost as much as the first.
  # The tests are built without the command-line layer there (see
  # tests/CMakeLists.txt); those that run the program run the plain build's.
  BUILD=build-fuzz
  EXTRA=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
         -DVESK_FUZZ=ON -DVESK_SANITIZE=ON -DVESK_BENCH=OFF -DVESK_TESTS=ON -DVESK_TEST_WITHOUT_CLI=ON)
  if [ -x build/vesk ]; then
    EXTRA+=(-DVESK_TEST_PROGRAM="$(pwd)/build/vesk")
  else
    EXTRA+=(-DVESK_TEST_PROGRAM=)
  fi
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
if [ "${CI:-}" = "true" ]; then
  EXTRA+=(-DVESK_WERROR=ON)
else
  EXTRA+=(-DVESK_WERROR=OFF)
fi
EXTRA+=(-DVESK_TEST_E2E="${VESK_TEST_E2E:-ON}" -DVESK_TEST_PROGRAMS="${VESK_TEST_PROGRAMS:-}")
JOBS=$(nproc)
# The build's and the tests' wall and CPU times, where /usr/bin/time is there.
timed() {
  local what=$1
  shift
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "$what: %e s, CPU %U + %S s" "$@"
  else
    "$@"
  fi
}
cmake -S . -B "$BUILD" "${EXTRA[@]}" >/dev/null
# A chosen set of test programs builds those alone, not the whole program.
TARGETS=()
if [ -n "${VESK_TEST_PROGRAMS:-}" ]; then
  IFS=";" read -r -a PROGRAMS <<<"$VESK_TEST_PROGRAMS"
  TARGETS=(--target "${PROGRAMS[@]}")
fi
timed build cmake --build "$BUILD" -j "$JOBS" "${TARGETS[@]}"
cd "$BUILD"
# Two tests per core: most tests spend much of their time waiting for child
# processes, test servers and pauses, so one per core leaves the CPU idle
# about half the time.
timed ctest ctest --output-on-failure -j "$((JOBS * 2))" --timeout 900 "$@"

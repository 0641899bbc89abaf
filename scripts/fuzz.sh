#!/usr/bin/env bash
# Builds the fuzz targets (clang-16, libFuzzer, ASan and UBSan, in
# build-fuzz/), makes their seeds and fuzzes the targets two at a time within
# a total of SECONDS (default 300) of running, shared out evenly: a new target
# shortens the others' turns instead of lengthening the run. Then it prints
# the executions of each. A crashing input is saved under
# tests/fuzz/regressions/<target>/, where the replay test of the normal build
# picks it up; the script then exits non-zero.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#   FUZZ_JOBS=N  targets run at once (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUDGET=${1:-300}
shift || true
JOBS=${FUZZ_JOBS:-2}
BUILD=build-fuzz

./scripts/install-deps.sh
# Configured as scripts/test.sh --sanitize configures it (which builds its test
# programs here, on the same library): whichever runs second finds the
# library built. The test options stay as that run left them.
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVESK_FUZZ=ON -DVESK_SANITIZE=ON -DVESK_BENCH=OFF >/dev/null
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f "fuzz build: %e s, CPU %U + %S s" cmake --build "$BUILD" -j 4 --target vesk_fuzz_all >/dev/null
else
  cmake --build "$BUILD" -j 4 --target vesk_fuzz_all >/dev/null
fi
# The seed repositories are written by the program itself: the plain build's
# (built already in CI), or an instrumented one of the fuzz build's own.
if [ -f build/CMakeCache.txt ]; then
  cmake --build build -j 4 --target vesk_bin >/dev/null
  export VESK="$ROOT/build/vesk"
else
  cmake --build "$BUILD" -j 4 --target vesk_bin >/dev/null
fi

IFS=";" read -r -a ALL <"$BUILD/fuzz-targets.txt" || true
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=("${ALL[@]}")

# Each target's turn: its share of the budget with JOBS running at once, never
# more than the whole budget, never under 5 s (too short to get past the seeds).
SECONDS_EACH=$((BUDGET * JOBS / ${#TARGETS[@]}))
[ "$SECONDS_EACH" -gt "$BUDGET" ] && SECONDS_EACH=$BUDGET
[ "$SECONDS_EACH" -lt 5 ] && SECONDS_EACH=5
echo "fuzzing ${#TARGETS[@]} targets, $JOBS at a time, $SECONDS_EACH s each"

./scripts/fuzz-seeds.sh "$BUILD" "$BUILD/seeds"

LOGS="$BUILD/fuzz-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
# Decoders log what they reject to nowhere; sanitizer reports still show.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1 corpus="$BUILD/corpus/$1" crashes="$ROOT/tests/fuzz/regressions/$1/"
  mkdir -p "$corpus" "$crashes" "$BUILD/seeds/$t"
  local rc=0
  "$BUILD/tests/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes" "$corpus" "$BUILD/seeds/$t" >"$LOGS/$t.log" 2>&1 || rc=$?
  rmdir "$crashes" 2>/dev/null || true
  echo "$rc" >"$LOGS/$t.rc"
}

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
# Stopped from outside: the targets go with the script, which then ends.
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
for t in "${TARGETS[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  run_one "$t" &
  pids+=($!)
done
wait
pids=()

failed=0
printf '%-16s %12s %10s %s\n' target executions exec/s result
for t in "${TARGETS[@]}"; do
  log="$LOGS/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^stat::.*//; s/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  rc=$(cat "$LOGS/$t.rc")
  result=ok
  if [ "$rc" != 0 ]; then
    result="FAILED (exit $rc; input saved in tests/fuzz/regressions/$t/, log $log)"
    failed=1
  fi
  rate=-
  if [ -n "${runs:-}" ] && [ -n "${secs:-}" ] && [ "$secs" -gt 0 ]; then rate=$((runs / secs)); fi
  printf '%-16s %12s %10s %s\n' "$t" "${runs:--}" "$rate" "$result"
done
if [ "$failed" != 0 ]; then
  for t in "${TARGETS[@]}"; do
    if [ "$(cat "$LOGS/$t.rc")" != 0 ]; then
      echo "---- $t" >&2
      grep -m1 -A30 -E '^==[0-9]+==ERROR|runtime error|^fuzz: |deadly signal|uncaught|timeout|out-of-memory' "$LOGS/$t.log" >&2 || tail -30 "$LOGS/$t.log" >&2
    fi
  done
fi
exit "$failed"

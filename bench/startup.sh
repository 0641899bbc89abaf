#!/usr/bin/env bash
# Start-up cost of the program. Every run links its libraries, builds the
# command-line parser and, for every command but --version and the help
# options, runs the self-test before it does anything; a command on a
# repository without a key then opens it without any key derivation, so
# "repo-list" and "repo-info" of such a repository show the whole start-up.
# Epilogs are reST that is rendered only when a help is shown: "vesk help
# create" shows what one rendering adds.
#
#   bench/startup.sh [VESK_BINARY] [RUNS]
#
# Prints one JSON line per command: the median and the mean wall time of
# RUNS runs (default 50) in milliseconds, the median for /bin/true as the
# cost of process start alone, and the median minus that. A last line gives
# the self-test's own time as "--debug" reports it (median, 10 ms steps).
set -euo pipefail

. "$(dirname "$0")/lib.sh"
bench_vesk "${1:-}"
bin=$VESK
runs=${2:-50}
bench_work startup

# A HOME of its own: the repository's security and cache directories go there.
export HOME=$WORK/home
mkdir -p "$HOME"
repo=$WORK/repo
"$bin" -r "$repo" repo-create -e none >/dev/null 2>&1

# Microseconds of each run of CMD, one a line. EPOCHREALTIME (bash 5) reads
# the clock without starting a process, which would cost as much as a run.
run_times() {
  local start end
  for ((i = 0; i < runs; i++)); do
    start=${EPOCHREALTIME/[.,]/}
    "$@" >/dev/null 2>&1 </dev/null || true
    end=${EPOCHREALTIME/[.,]/}
    echo "$((end - start))"
  done
}

# "median mean" in milliseconds of microsecond values, one a line.
stats() {
  sort -n | awk '{ v[NR] = $1; s += $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.3f %.3f\n", m / 1000, s / NR / 1000 }'
}

read -r base _ < <(run_times /bin/true | stats)
for cmd in "--version" "help" "help create" "create --help" "-r $repo repo-list" "-r $repo repo-info"; do
  # shellcheck disable=SC2086
  read -r median mean < <(run_times "$bin" $cmd | stats)
  extra=$(awk -v a="$median" -v b="$base" 'BEGIN { printf "%.3f", a - b }')
  printf '{"bench": "startup", "command": "vesk %s", "runs": %d, "median_ms": %s, "mean_ms": %s, "process_start_ms": %s, "beyond_start_ms": %s}\n' \
    "${cmd//$repo/REPO}" "$runs" "$median" "$mean" "$base" "$extra"
done

selftest_ms=$(for ((i = 0; i < runs; i++)); do
  "$bin" --debug -r "$repo" repo-list 2>&1 >/dev/null </dev/null |
    sed -n 's/^[0-9]* self-tests completed in \([0-9.]*\) seconds$/\1/p'
done | awk '{ printf "%d\n", $1 * 1000000 }' | stats | cut -d' ' -f1)
printf '{"bench": "startup", "command": "self-test", "runs": %d, "median_ms": %s}\n' "$runs" "$selftest_ms"

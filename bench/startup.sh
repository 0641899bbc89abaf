#!/usr/bin/env bash
# Start-up cost of the program: every run builds the whole command-line
# parser (all commands, options and epilogs) before it does anything, so
# "vesk --version" measures that plus process start. Epilogs are reST that is
# rendered only when a help is shown, so "vesk --version" must not pay for
# rendering; "vesk help create" shows what one rendering adds.
#
#   bench/startup.sh [VESK_BINARY] [RUNS]
#
# Prints one JSON line per command: milliseconds per run (mean of RUNS runs),
# and the same for /bin/true as the cost of process start alone.
set -euo pipefail

. "$(dirname "$0")/lib.sh"
bench_vesk "${1:-}"
bin=$VESK
runs=${2:-200}

per_run_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 </dev/null; done
  end=$(date +%s%N)
  echo "scale=3; ($end - $start) / $runs / 1000000" | bc
}

base=$(per_run_ms /bin/true)
for cmd in "--version" "help create" "create --help"; do
  # shellcheck disable=SC2086
  ms=$(per_run_ms "$bin" $cmd)
  extra=$(echo "scale=3; $ms - $base" | bc)
  printf '{"bench": "startup", "command": "vesk %s", "runs": %d, "ms_per_run": %s, "process_start_ms": %s, "beyond_start_ms": %s}\n' \
    "$cmd" "$runs" "$ms" "$base" "$extra"
done

# Shared by the benchmark scripts: source it after `set -euo pipefail`.
#
#   bench_vesk [BINARY]   sets VESK: BINARY, else $VESK_BENCH_BINARY, else the
#                         program built (Release, no tests) in
#                         $VESK_BENCH_BUILD_DIR (default build-release)
#   bench_work NAME       sets WORK to a fresh directory, removed on exit
#                         unless VESK_BENCH_KEEP=1
#   bench_time CMD...     runs CMD (output discarded) and sets BENCH_WALL,
#                         BENCH_CPU (user + system seconds) and BENCH_RSS
#                         (peak resident KiB); CMD's exit code is ignored,
#                         so a run that ends in a warning is still timed
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bench_vesk() {
    VESK=${1:-${VESK_BENCH_BINARY:-}}
    if [ -n "$VESK" ]; then
        [ -x "$VESK" ] || { echo "$0: $VESK is not an executable" >&2; exit 1; }
        return
    fi
    local build=${VESK_BENCH_BUILD_DIR:-build-release}
    case "$build" in /*) ;; *) build=$BENCH_ROOT/$build ;; esac
    cmake -S "$BENCH_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target vesk_bin >/dev/null
    VESK=$build/vesk
}

bench_work() {
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-$1.XXXXXX")
    trap bench_cleanup EXIT
}

bench_cleanup() {
    if [ "${VESK_BENCH_KEEP:-}" = 1 ]; then
        echo "work directory kept: $WORK" >&2
    else
        rm -rf "$WORK"
    fi
}

bench_time() {
    command -v /usr/bin/time >/dev/null || { echo "$0: /usr/bin/time is missing" >&2; exit 1; }
    local out
    out=$(mktemp "${TMPDIR:-/tmp}/vesk-bench-time.XXXXXX")
    /usr/bin/time -f '%e %U %S %M' -o "$out" "$@" >/dev/null 2>&1 </dev/null || true
    local user sys
    # A failing command adds a "Command exited with non-zero status" line first.
    read -r BENCH_WALL user sys BENCH_RSS < <(tail -n 1 "$out")
    rm -f "$out"
    BENCH_CPU=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
}

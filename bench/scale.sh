#!/usr/bin/env bash
# Small-file benchmark: a tree of N small files (about 20 bytes each, each
# with content of its own, 1,000 per directory), then
#
#   create-first      first backup of the tree
#   create-unchanged  the same archive name again, nothing changed
#   list              list of the archive to /dev/null
#
# on a local repository with the default settings. Each step prints one line
# of JSON: wall seconds, user+system CPU seconds, peak resident memory, and
# the wall microseconds and peak kilobytes of memory per file, so that runs
# at different N show how the cost per file grows. The backups also print
# their floor, timed right before them in the same run ("floor", "floor_s"),
# and their wall time as a multiple of it ("ratio"); a table ends the run:
#
#   F_create  create-first      cp -a TREE NEW (every file read and made)
#   F_walk    create-unchanged  one lstat and one llistxattr of every entry
#                               (bench_walk, bench/micro/walk.cpp)
#
#   bench/scale.sh N                     # e.g. 100000, 1000000
#   taskset -c 0 bench/scale.sh N        # the same on one core
#
# Environment: VESK_BENCH_BUILD_DIR (default build-release; an existing
# vesk binary there is rebuilt only when VESK_BENCH_NO_BUILD is not 1),
# VESK_BENCH_SCALE_DIR (where the tree is made, default
# /tmp/vesk-scale/N; a tree made before is reused), VESK_BENCH_KEEP=1 keeps
# the work directory.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
ROOT=$PWD
N=${1:?usage: bench/scale.sh N}
case "$N" in '' | *[!0-9]*) echo "bench/scale.sh: N must be a number of files" >&2; exit 2 ;; esac
[ "$N" -gt 0 ] || { echo "bench/scale.sh: N must be at least 1" >&2; exit 2; }
BUILD_DIR=${VESK_BENCH_BUILD_DIR:-build-release}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
TREE=${VESK_BENCH_SCALE_DIR:-/tmp/vesk-scale/$N}

for tool in /usr/bin/time awk python3 cp; do
    command -v "$tool" >/dev/null || { echo "bench/scale.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
if [ "${VESK_BENCH_NO_BUILD:-}" != 1 ] || [ ! -x "$BUILD_DIR/vesk" ] || [ ! -x "$BUILD_DIR/bench_walk" ]; then
    bench_build "$BUILD_DIR" -DVESK_TESTS=OFF -DVESK_BENCH=ON -- vesk_bin bench_walk
fi
VESK=$BUILD_DIR/vesk
WALK=$BUILD_DIR/bench_walk

# The tree is made once per N and marked complete; an interrupted one is
# made again.
if [ ! -f "$TREE/.done" ]; then
    rm -rf "$TREE"
    python3 - "$TREE" "$N" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
for i in range(n):
    d = os.path.join(root, "d%04d" % (i // 1000))
    if i % 1000 == 0:
        os.mkdir(d)
    with open(os.path.join(d, "f%07d" % i), "w") as f:
        f.write("small file %08d\n" % i)  # 20 bytes, distinct contents
PY
    touch "$TREE/.done"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vesk-scale.XXXXXX")
BENCH_TABLE_FILE=$WORK/table
cleanup() {
    if [ "${VESK_BENCH_KEEP:-}" = 1 ]; then echo "work directory kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

export VESK_REPO=$WORK/repo
export VESK_BASE_DIR=$WORK/base
VESK_PASSPHRASE=$(head -c 32 /dev/urandom | base64)
export VESK_PASSPHRASE
unset VESK_FILES_CACHE_SUFFIX VESK_FILES_CACHE_TTL
"$VESK" repo-create -e repokey-aes-ocb >"$WORK/repo-create.log" 2>&1 || { cat "$WORK/repo-create.log" >&2; exit 1; }

# The files cache does not trust files changed within the last seconds before
# a backup started: wait until the tree's newest change is old enough.
newest=$(find "$TREE" -printf '%C@\n%T@\n' | sort -g | tail -n 1)
# (In awk's printf a ">" would redirect the output: the clamp comes first.)
pause=$(awk -v n="$newest" -v t="$(date +%s.%N)" 'BEGIN { d = n + 4.5 - t; if (d < 0) d = 0; printf "%.2f", d }')
sleep "$pause"

# Metadata in the page cache for every step, as for a tree in daily use.
find "$TREE" -type f -exec cat {} + >/dev/null

# run STEP COMMAND...: one JSON line for the command run under /usr/bin/time.
run() {
    local step=$1 out=${OUT:-$WORK/$1.out}
    shift
    local t0 t1 rc=0
    sync
    t0=$(date +%s.%N)
    /usr/bin/time -v -o "$WORK/$step.time" "$@" >"$out" 2>"$WORK/$step.err" || rc=$?
    t1=$(date +%s.%N)
    if [ "$rc" -ne 0 ]; then
        echo "bench/scale.sh: step $step failed (exit code $rc):" >&2
        tail -n 20 "$WORK/$step.err" >&2
        exit 1
    fi
    local wall
    wall=$(awk -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.3f", t1 - t0 }')
    awk -v step="$step" -v wall="$wall" -v n="$N" -v floor="$(bench_floor_json "$wall")" '
        /User time \(seconds\)/ { cpu += $NF }
        /System time \(seconds\)/ { cpu += $NF }
        /Maximum resident set size/ { rss = $NF }
        END {
            printf "{\"step\": \"%s\", \"files\": %.0f, \"wall_s\": %.3f, \"cpu_s\": %.2f, \"max_rss_mb\": %.1f, ", step, n, wall, cpu, rss / 1024
            printf "\"us_per_file\": %.2f, \"rss_kb_per_file\": %.3f%s}\n", wall * 1e6 / n, rss / n, floor
        }' "$WORK/$step.time"
    bench_table_add "$step" "$wall"
    bench_no_floor
}

json_field() { sed -n "s/^ *\"$1\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}\$/\1/p" "$2" | head -n 1; }

# The copy of the floor goes once the backup is done, so that its removal
# does not cost the backup.
bench_floor F_create cp -a "$TREE" "$WORK/floor-copy"
run create-first "$VESK" create --json scale "$TREE"
rm -rf "$WORK/floor-copy"
ID=$(json_field id "$WORK/create-first.out")
[ -n "$ID" ] || { echo "bench/scale.sh: no archive id in the result of create" >&2; exit 1; }
bench_floor F_walk "$WALK" "$TREE"
run create-unchanged "$VESK" create --json scale "$TREE"
OUT=/dev/null run list "$VESK" list "aid:$ID"
bench_table_print

#!/usr/bin/env bash
# Whole-program benchmark: builds a Release binary, builds the corpus (system
# headers, documentation, binaries, an incompressible blob and a sparse file,
# about 2 GiB), and times the main commands on a local repository with the
# default settings (repokey-aes-ocb, lz4):
#
#   create-first      first backup of the corpus
#   create-unchanged  the same archive name again, nothing changed
#   create-touched    the same archive name again after touching 1% of the files
#   extract           full restore of the first archive into an empty directory
#   extract-sparse    the same with --sparse
#   list              list of the first archive to /dev/null
#   extract-dry-run   extract --dry-run of the first archive (every chunk read,
#                     decrypted and checked, nothing written)
#   check-verify-data check --verify-data of the repository (its three
#                     archives share nearly all objects): compare with
#                     extract-dry-run
#   recreate-rechunk  the first archive cut again into fixed 4 MiB blocks, as a
#                     new archive (every chunk read, every new one stored)
#   extract-deep      restore of a tree 5,000 directories deep (a file at the
#                     bottom), from an archive of its own
#
# With VESK_BENCH_TAR=1, also (optional, for the tar interchange):
#   extract-stdout    every file's content of the first archive to /dev/null
#   export-tar        the first archive as a pax tar stream to /dev/null
#   tar-roundtrip     export-tar to a pipe into import-tar of a new archive
#
# Each step prints one line of JSON: wall seconds, user+system CPU seconds,
# peak resident memory, bytes in (the archive's original size), bytes stored
# (growth of the repository on disk), MB/s of bytes in per wall second, the
# megabytes the step read from the disk (what the page cache did not hold),
# the number of worker threads the program ran with and the load average
# before the step. Steps with a floor, what this machine takes at least for
# the same work, timed right before the step in the same run, also print it
# ("floor", "floor_s") and the step's wall time as a multiple of it
# ("ratio"); a table of them ends the run:
#
#   F_pack   create-first       tar -cf - CORPUS | lz4 -1 > /dev/null
#   F_walk   create-unchanged   one lstat and one llistxattr of every entry
#                               (bench_walk, bench/micro/walk.cpp)
#   F_copy   extract,           cp -a CORPUS NEW on the file system of the
#            extract-sparse     restore
#
#   bench/run.sh [CORPUS_DIR]            # default /tmp/vesk-bench/data
#   taskset -c 0 bench/run.sh            # the same on one core
#
# Environment: VESK_BENCH_BUILD_DIR (default build-release), VESK_BENCH_DATASET
# (the corpus builder, default ../shared/bench/dataset.sh beside the checkout),
# VESK_BENCH_ENCRYPTION (default repokey-aes-ocb), VESK_BENCH_KEEP=1 keeps the
# work directory, VESK_BENCH_VERIFY=1 compares the restored tree with the
# corpus. VESK_BENCH_REMOTE=1 runs bench/remote.sh on the corpus at the end:
# the first backup and the restore through socket://, ssh:// and sftp://,
# each beside the same step on a local repository.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${VESK_BENCH_BUILD_DIR:-build-release}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
DATASET=${VESK_BENCH_DATASET:-$ROOT/../shared/bench/dataset.sh}
ENCRYPTION=${VESK_BENCH_ENCRYPTION:-repokey-aes-ocb}
DATA=${1:-/tmp/vesk-bench/data}
DATA=${DATA%/}

./scripts/install-deps.sh
for tool in /usr/bin/time awk du find tar lz4 cp; do
    command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

bench_build "$BUILD_DIR" -DVESK_TESTS=OFF -DVESK_BENCH=ON -- vesk_bin bench_walk
VESK=$BUILD_DIR/vesk
WALK=$BUILD_DIR/bench_walk

bash "$DATASET" "$DATA" >/dev/null
case "$DATA" in /*) ;; *) DATA=$ROOT/$DATA ;; esac

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench.XXXXXX")
TOUCHED=$WORK/touched.list
BENCH_TABLE_FILE=$WORK/table
cleanup() {
    # Put the touched files' modification times back, so the corpus stays as
    # the builder made it (their change times cannot be put back).
    if [ -s "$TOUCHED" ]; then
        while IFS=' ' read -r t f; do touch -m -d "@$t" -- "$f" 2>/dev/null || true; done <"$TOUCHED"
    fi
    if [ "${VESK_BENCH_KEEP:-}" = 1 ]; then echo "work directory kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# Everything of this run stays in its work directory: repository, keys,
# cache and security records.
export VESK_REPO=$WORK/repo
export VESK_BASE_DIR=$WORK/base
VESK_PASSPHRASE=$(head -c 32 /dev/urandom | base64)
export VESK_PASSPHRASE
unset VESK_FILES_CACHE_SUFFIX VESK_FILES_CACHE_TTL

"$VESK" repo-create -e "$ENCRYPTION" >"$WORK/repo-create.log" 2>&1 || { cat "$WORK/repo-create.log" >&2; exit 1; }

# The files cache does not trust files changed within the last seconds before
# a backup started: wait until the newest change in the corpus is old enough.
wait_until_settled() {
    local newest now
    newest=$(find "$1" -printf '%C@\n%T@\n' | sort -g | tail -n 1)
    now=$(date +%s.%N)
    awk -v n="$newest" -v t="$now" 'BEGIN { d = n + 4.5 - t; if (d > 0) printf "%.2f", d; else print 0 }' |
        { read -r s; [ "$s" = 0 ] || sleep "$s"; }
}

REPO_DIR=$VESK_REPO
repo_bytes() { du -sb "$REPO_DIR" | cut -f1; }

json_field() { sed -n "s/^ *\"$1\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}\$/\1/p" "$2" | head -n 1; }

# run STEP BYTES_IN COMMAND...: runs the command under /usr/bin/time in the
# current directory and prints the step's JSON line, with the floor that
# bench_floor set last (which it then clears). BYTES_IN "-" takes the
# original size from the command's JSON result. The command's standard error
# is kept in $WORK/STEP.err, its output in $WORK/STEP.out (or in $OUT when set).
run() {
    local step=$1 bytes_in=$2 out=${OUT:-$WORK/$1.out}
    shift 2
    local load before after t0 t1 rc=0
    # Dirty pages of the step before are written out now, not during this one.
    sync
    load=$(cut -d' ' -f1 /proc/loadavg)
    before=$(repo_bytes)
    t0=$(date +%s.%N)
    /usr/bin/time -v -o "$WORK/$step.time" "$@" >"$out" 2>"$WORK/$step.err" || rc=$?
    t1=$(date +%s.%N)
    after=$(repo_bytes)
    if [ "$rc" -ne 0 ]; then
        echo "bench/run.sh: step $step failed (exit code $rc):" >&2
        tail -n 20 "$WORK/$step.err" >&2
        exit 1
    fi
    [ "$bytes_in" != - ] || bytes_in=$(json_field original_size "$out")
    local workers
    workers=$(sed -n 's/.*worker pool: \([0-9]*\) threads.*/\1/p' "$WORK/$step.err" | tail -n 1)
    local wall
    wall=$(awk -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.3f", t1 - t0 }')
    awk -v step="$step" -v wall="$wall" -v bin="$bytes_in" -v stored=$((after - before)) \
        -v workers="${workers:-0}" -v load="$load" -v floor="$(bench_floor_json "$wall")" '
        /User time \(seconds\)/ { cpu += $NF }
        /System time \(seconds\)/ { cpu += $NF }
        /Maximum resident set size/ { rss = $NF }
        /File system inputs/ { inputs = $NF }
        END {
            rate = wall > 0 ? bin / wall / 1e6 : 0
            printf "{\"step\": \"%s\", \"wall_s\": %.3f, \"cpu_s\": %.2f, \"max_rss_mb\": %.1f, ", step, wall, cpu, rss / 1024
            # %d of mawk stops at 2^31-1; %.0f prints every byte count exactly.
            printf "\"bytes_in\": %.0f, \"bytes_stored\": %.0f, \"mb_s\": %.1f, \"disk_read_mb\": %.1f, ", bin, stored, rate, inputs * 512 / 1e6
            printf "\"workers\": %d, \"load\": %s%s}\n", workers, load, floor
        }' "$WORK/$step.time"
    bench_table_add "$step" "$wall"
    bench_no_floor
}

DEBUG=(--debug-topic workerpool)
wait_until_settled "$DATA"

# The program measured, not the disk: the corpus is read into the page cache
# before each backup step (a backup drops the cache of the files it read, so
# as not to push other programs' data out of memory). disk_read_mb shows
# what a step still read from the disk.
warm() { find "$DATA" -type f -exec cat {} + >/dev/null; }

warm
bench_floor F_pack sh -c 'tar -cf - "$1" | lz4 -1 >/dev/null' sh "$DATA"
warm
run create-first - "$VESK" "${DEBUG[@]}" create --json bench "$DATA"
FIRST_ID=$(json_field id "$WORK/create-first.out")
ORIGINAL=$(json_field original_size "$WORK/create-first.out")
[ -n "$FIRST_ID" ] && [ -n "$ORIGINAL" ] || { echo "bench/run.sh: no archive id in the result of create" >&2; exit 1; }

bench_floor F_walk "$WALK" "$DATA"
run create-unchanged - "$VESK" "${DEBUG[@]}" create --json bench "$DATA"

# Every hundredth regular file, in a fixed order; their modification times are
# restored at the end.
find "$DATA" -type f ! -name .done -printf '%T@ %p\n' | LC_ALL=C sort -k2 | awk 'NR % 100 == 1' >"$TOUCHED"
while IFS=' ' read -r _ f; do touch -m -- "$f"; done <"$TOUCHED"
warm
run create-touched - "$VESK" "${DEBUG[@]}" create --json bench "$DATA"

# The repository likewise, for the restores. The floor's copy goes only after
# the restore, so that neither creates files where the other just removed
# some (which costs the file system more).
find "$VESK_REPO" -type f -exec cat {} + >/dev/null
copy_floor() { rm -rf "$WORK/floor-copy"; bench_floor F_copy cp -a "$DATA" "$WORK/floor-copy"; }
copy_floor
mkdir "$WORK/restore"
(cd "$WORK/restore" && run extract "$ORIGINAL" "$VESK" "${DEBUG[@]}" extract "aid:$FIRST_ID")
bench_no_floor
if [ "${VESK_BENCH_VERIFY:-}" = 1 ]; then
    # The touched files differ in their times only: contents are compared.
    diff -r --no-dereference "$DATA" "$WORK/restore/${DATA#/}" >&2 || { echo "bench/run.sh: the restored tree differs" >&2; exit 1; }
    echo "restored tree verified" >&2
fi
rm -rf "$WORK/restore" && copy_floor && mkdir "$WORK/restore"
(cd "$WORK/restore" && run extract-sparse "$ORIGINAL" "$VESK" "${DEBUG[@]}" extract --sparse "aid:$FIRST_ID")
bench_no_floor
SPARSE=$(find "$WORK/restore" -name sparse.img -printf '%s %b\n' | head -n 1)
rm -rf "$WORK/restore" "$WORK/floor-copy"

OUT=/dev/null run list "$ORIGINAL" "$VESK" list "aid:$FIRST_ID"

find "$VESK_REPO" -type f -exec cat {} + >/dev/null
run extract-dry-run "$ORIGINAL" "$VESK" "${DEBUG[@]}" extract --dry-run "aid:$FIRST_ID"
run check-verify-data "$ORIGINAL" "$VESK" "${DEBUG[@]}" check --verify-data

# Chunks are read back from the repository (in the page cache, as above), so
# this compares with create-first: the same data through the same pipeline.
find "$VESK_REPO" -type f -exec cat {} + >/dev/null
run recreate-rechunk "$ORIGINAL" "$VESK" "${DEBUG[@]}" recreate --chunker-params fixed,4194304 \
    --target bench-rechunked -a "aid:$FIRST_ID"

# A tree far deeper than paths the kernel takes in one call: the restore
# keeps the directories of the current path open, so each level costs a
# constant number of calls however deep it lies.
DEEP=$WORK/deep
python3 - "$DEEP" 5000 <<'PY'
import os, sys
os.makedirs(sys.argv[1])
os.chdir(sys.argv[1])
for _ in range(int(sys.argv[2])):
    os.mkdir("d")
    os.chdir("d")
with open("bottom", "w") as f:
    f.write("at the bottom\n")
PY
(cd "$DEEP" && "$VESK" create bench-deep d) >"$WORK/create-deep.log" 2>&1 || { cat "$WORK/create-deep.log" >&2; exit 1; }
mkdir "$WORK/restore"
(cd "$WORK/restore" && run extract-deep 0 "$VESK" extract bench-deep)
[ "$(find "$WORK/restore" -name bottom -type f | wc -l)" = 1 ] || { echo "bench/run.sh: the deep tree was not restored" >&2; exit 1; }
rm -rf "$WORK/restore" "$DEEP"

if [ "${VESK_BENCH_TAR:-}" = 1 ]; then
    OUT=/dev/null run extract-stdout "$ORIGINAL" "$VESK" "${DEBUG[@]}" extract --stdout "aid:$FIRST_ID"
    run export-tar "$ORIGINAL" "$VESK" "${DEBUG[@]}" export-tar "aid:$FIRST_ID" /dev/null
    run tar-roundtrip "$ORIGINAL" sh -c '"$1" export-tar "aid:$2" - | "$1" import-tar bench-tar -' sh "$VESK" "$FIRST_ID"
fi

if [ -n "$SPARSE" ]; then
    # Apparent size and 512-byte blocks allocated of the restored sparse file.
    read -r size blocks <<<"$SPARSE"
    echo "{\"step\": \"sparse-file\", \"size\": $size, \"allocated\": $((blocks * 512))}"
fi

bench_table_print

if [ "${VESK_BENCH_REMOTE:-}" = 1 ]; then
    VESK_BENCH_BINARY=$VESK bash bench/remote.sh "$DATA"
fi

#!/usr/bin/env bash
# transfer benchmark: the corpus (../shared/bench/dataset.sh) as one archive
# of a version 1 repository written by the tests' legacy writer (plaintext
# key, legacy lz4 chunks of the default chunker), transferred into a new
# related repository (-e none):
#
#   create-first       create of the corpus into an empty repository, for comparison
#   transfer-never     transfer --from-vesk1 (compressed chunks kept, headers cut)
#   transfer-always    transfer --from-vesk1 --recompress always -C lz4
#   transfer-again     the same transfer once more: every archive present
#
# Each step prints one line of JSON: wall seconds, user+system CPU seconds,
# peak resident memory, the archive's original size and MB/s of it per wall
# second.
#
#   bench/transfer.sh [CORPUS_DIR]      # default /tmp/vesk-bench/data
#
# Environment: VESK_BENCH_BUILD_DIR (default build-bench; configured with
# tests, which the legacy writer belongs to), VESK_BENCH_KEEP=1 keeps the
# work directory.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$BENCH_ROOT"
BUILD_DIR=${VESK_BENCH_BUILD_DIR:-build-bench}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$BENCH_ROOT/$BUILD_DIR ;; esac
CORPUS=${1:-/tmp/vesk-bench/data}

[ -d "$CORPUS" ] || CORPUS=$(bash "$BENCH_ROOT/../shared/bench/dataset.sh" "$CORPUS")
# The legacy writer belongs to the tests: this build has them.
bench_build "$BUILD_DIR" -DVESK_TESTS=ON -DVESK_BENCH=ON -- vesk_bin bench_legacy_source
VESK=$BUILD_DIR/vesk

bench_work transfer
export HOME=$WORK/home TZ=UTC VESK_SELFTEST=disabled VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
mkdir -p "$HOME"

"$BUILD_DIR/bench_legacy_source" "$CORPUS" "$WORK/legacy" 2>/dev/null
SIZE=$(du -sb --apparent-size "$CORPUS" | cut -f1)

# step NAME COMMAND...: one JSON line of its wall time, CPU time and peak RSS.
step() {
    local name=$1
    shift
    bench_time "$@"
    python3 - "$name" "$BENCH_WALL" "$BENCH_CPU" "$BENCH_RSS" "$SIZE" <<'PY'
import json, sys
name, wall, cpu, rss, size = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
print(json.dumps({"step": name, "wall_s": wall, "cpu_s": round(cpu, 2), "peak_rss_kib": rss,
                  "bytes_in": size, "mb_per_s": round(size / 1e6 / wall, 1) if wall > 0 else None}))
PY
}

"$VESK" --repo "$WORK/created" repo-create -e none >/dev/null 2>&1
(cd "$(dirname "$CORPUS")" && step create-first "$VESK" --repo "$WORK/created" create corpus "$(basename "$CORPUS")")
for mode in never always; do
    "$VESK" --repo "$WORK/dest-$mode" repo-create -e none --other-repo "$WORK/legacy" --from-vesk1 >/dev/null 2>&1
    step "transfer-$mode" "$VESK" --repo "$WORK/dest-$mode" transfer --other-repo "$WORK/legacy" --from-vesk1 \
        --recompress "$mode" -C lz4
done
step transfer-again "$VESK" --repo "$WORK/dest-never" transfer --other-repo "$WORK/legacy" --from-vesk1

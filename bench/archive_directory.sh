#!/usr/bin/env bash
# Archive directory benchmark: a repository with many small archives of one
# series (default 10,000, one every six hours), then the commands whose cost
# grows with the number of archives:
#
#   repo-list         the default listing to /dev/null
#   prune-dry-run     prune --dry-run --keep-daily 7 of the series
#   prune-dry-list    the same with --list (every candidate formatted)
#
# Each step prints one line of JSON: the number of archives, wall seconds,
# user+system CPU seconds and peak resident memory.
#
#   bench/archive_directory.sh [ARCHIVES]
#
# Environment: VESK_BENCH_BUILD_DIR (default build-release), VESK_BENCH_BINARY
# (a program already built: nothing is built then), VESK_BENCH_KEEP=1
# keeps the work directory (building the repository is the slow part: about
# 50 ms per archive).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
COUNT=${1:-10000}
bench_vesk
bench_work dir

export HOME=$WORK/home VESK_REPO=$WORK/repo TZ=UTC VESK_SELFTEST=disabled
mkdir -p "$HOME" "$WORK/src"
echo "content" >"$WORK/src/file"
cd "$WORK"
"$VESK" repo-create -e none 2>/dev/null
start=$(date -u -d 2020-01-01T00:00:00 +%s)
for ((i = 0; i < COUNT; i++)); do
    "$VESK" create --timestamp "$(date -u -d "@$((start + i * 21600))" +%Y-%m-%dT%H:%M:%S)" series src
done

step() {
    local name=$1
    shift
    bench_time "$VESK" "$@"
    printf '{"step": "%s", "archives": %d, "wall_s": %s, "cpu_s": %s, "peak_rss_kb": %s}\n' \
        "$name" "$COUNT" "$BENCH_WALL" "$BENCH_CPU" "$BENCH_RSS"
}
step repo-list repo-list
step prune-dry-run prune --dry-run --keep-daily 7 series
step prune-dry-list prune --dry-run --list --keep-daily 7 series

#!/usr/bin/env bash
# mount benchmark: reading through a mounted archive against extract.
#   1. one incompressible file of SIZE_MB MiB (default 256) in an encrypted
#      repository: extract --stdout, then cat of the same file through a
#      foreground mount (lowlevel-async unless VESK_FUSE_IMPL says
#      otherwise); the ratio of their throughputs;
#   2. a tree of ENTRIES small files (default 30,000) in 300 directories:
#      find -ls over the mounted archive (entering the archive reads it).
# Needs root with /dev/fuse and fusermount.
#
# Each step prints one line of JSON: wall seconds, MB/s where it applies,
# and for the mount steps the peak resident memory of the mount process.
#
#   bench/mount.sh [SIZE_MB] [ENTRIES]
#
# Environment: VESK_BENCH_BUILD_DIR (default build-release), VESK_BENCH_BINARY
# (a program already built: nothing is built then), VESK_BENCH_KEEP=1 keeps
# the work directory. The build's FUSE modules must lie next to the program.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
SIZE_MB=${1:-256}
ENTRIES=${2:-30000}
bench_vesk
bench_work mount

export HOME=$WORK/home VESK_REPO=$WORK/repo TZ=UTC VESK_SELFTEST=disabled VESK_PASSPHRASE=bench
export VESK_FUSE_IMPL=${VESK_FUSE_IMPL:-lowlevel-async}
mkdir -p "$HOME" "$WORK/big" "$WORK/tree" "$WORK/mnt"
cd "$WORK"
MOUNT_PID=
cleanup_mount() {
    if grep -q " $WORK/mnt " /proc/self/mounts; then fusermount -u -z "$WORK/mnt" || true; fi
    if [ -n "$MOUNT_PID" ]; then kill "$MOUNT_PID" 2>/dev/null || true; wait "$MOUNT_PID" 2>/dev/null || true; fi
    MOUNT_PID=
}
trap 'cleanup_mount; bench_cleanup' EXIT

now() { date +%s.%N; }
mounted() {
    for _ in $(seq 1 600); do
        grep -q " $WORK/mnt " /proc/self/mounts && return 0
        sleep 0.05
    done
    echo "$0: the mount did not come up" >&2
    exit 1
}
# mount -f in the background with its peak memory measured; the archive
# directory $1 is entered once before timing starts when $2 is "warm".
start_mount() {
    /usr/bin/time -f '%M' -o "$WORK/mount.rss" "$VESK" mount -f "$WORK/mnt" >/dev/null 2>&1 </dev/null &
    MOUNT_PID=$!
    mounted
}
stop_mount() {
    fusermount -u "$WORK/mnt"
    wait "$MOUNT_PID" || true
    MOUNT_PID=
    MOUNT_RSS=$(tail -n 1 "$WORK/mount.rss")
}

"$VESK" repo-create -e repokey-aes-ocb 2>/dev/null
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/big/blob"
"$VESK" create big big
rm -f "$WORK/big/blob"

t0=$(now)
"$VESK" extract --stdout big big/blob >/dev/null
t1=$(now)
extract_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
extract_mbs=$(awk -v s="$extract_s" -v m="$SIZE_MB" 'BEGIN { printf "%.1f", m / s }')
printf '{"step": "extract-stdout", "mib": %d, "wall_s": %s, "mb_per_s": %s}\n' "$SIZE_MB" "$extract_s" "$extract_mbs"

start_mount
ls "$WORK/mnt/big/big" >/dev/null
t0=$(now)
cat "$WORK/mnt/big/big/blob" >/dev/null
t1=$(now)
stop_mount
cat_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
cat_mbs=$(awk -v s="$cat_s" -v m="$SIZE_MB" 'BEGIN { printf "%.1f", m / s }')
ratio=$(awk -v c="$cat_mbs" -v e="$extract_mbs" 'BEGIN { printf "%.2f", c / e }')
printf '{"step": "mount-cat", "binding": "%s", "mib": %d, "wall_s": %s, "mb_per_s": %s, "of_extract": %s, "peak_rss_kb": %s}\n' \
    "$VESK_FUSE_IMPL" "$SIZE_MB" "$cat_s" "$cat_mbs" "$ratio" "$MOUNT_RSS"

python3 - "$WORK/tree" "$ENTRIES" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
for i in range(n):
    d = os.path.join(root, "d%03d" % (i % 300))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(16, 256)))
PY
"$VESK" create tree tree
start_mount
t0=$(now)
lines=$(find "$WORK/mnt/tree" -ls | wc -l)
t1=$(now)
stop_mount
find_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
printf '{"step": "mount-find-ls", "binding": "%s", "entries": %d, "wall_s": %s, "peak_rss_kb": %s}\n' \
    "$VESK_FUSE_IMPL" "$lines" "$find_s" "$MOUNT_RSS"

#!/usr/bin/env bash
# analyze benchmark: a repository with ARCHIVES archives (default 100) of one
# tree of FILES small files (default 30,000) in 300 directories, 1% of the
# files rewritten before each archive; then analyze over the first 10, the
# first half and all of them. analyze keeps two archives' chunks by directory
# at a time, so its peak memory must stay the same as the number of archives
# grows; its time grows with the items read.
#
# Each step prints one line of JSON: the number of archives analysed, wall
# seconds, user+system CPU seconds and peak resident memory.
#
#   bench/analyze.sh [ARCHIVES] [FILES]
#
# Environment: VESK_BENCH_BUILD_DIR (default build-release), VESK_BENCH_BINARY
# (a program already built: nothing is built then), VESK_BENCH_KEEP=1 keeps
# the work directory.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
COUNT=${1:-100}
FILES=${2:-30000}
bench_vesk
bench_work analyze

export HOME=$WORK/home VESK_REPO=$WORK/repo TZ=UTC VESK_SELFTEST=disabled
mkdir -p "$HOME" "$WORK/src"
cd "$WORK"
# FILES files of 1 to 4 KiB in 300 directories.
python3 - "$WORK/src" "$FILES" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
for i in range(n):
    d = os.path.join(root, "d%03d" % (i % 300))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(1024, 4096)))
PY
"$VESK" repo-create -e none 2>/dev/null
start=$(date -u -d 2020-01-01T00:00:00 +%s)
for ((i = 0; i < COUNT; i++)); do
    if [ "$i" -gt 0 ]; then
        python3 - "$WORK/src" "$FILES" "$i" <<'PY'
import os, random, sys
root, n, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
for i in rnd.sample(range(n), max(1, n // 100)):
    with open(os.path.join(root, "d%03d" % (i % 300), "f%05d" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(1024, 4096)))
PY
    fi
    "$VESK" create --timestamp "$(date -u -d "@$((start + i * 3600))" +%Y-%m-%dT%H:%M:%S)" "a$i" src
done

step() {
    local first=$1
    bench_time "$VESK" analyze --first "$first"
    printf '{"step": "analyze", "archives": %d, "files": %d, "wall_s": %s, "cpu_s": %s, "peak_rss_kb": %s}\n' \
        "$first" "$FILES" "$BENCH_WALL" "$BENCH_CPU" "$BENCH_RSS"
}
step 10
step $((COUNT / 2))
step "$COUNT"

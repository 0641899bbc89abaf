#!/usr/bin/env bash
# Remote repositories: the first backup of the corpus without its 1 GiB
# sparse file, its restore, its export as a tar stream and the check of
# every object of the repository, on a repository of each kind, each beside
# the same step on a local repository in the same run:
#
#   create-local, extract-local,    a repository in the file system
#   export-tar-local, verify-local
#   create-socket, ...              socket:// to a vesk serve --socket here
#   create-ssh, ...                 ssh:// through a private sshd on loopback
#   create-sftp, ...                sftp:// through the same sshd
#
# (export-tar writes to /dev/null; verify is check --verify-data.)
#
# (see ../shared/testing.md for the sshd). Each step prints one line of JSON:
# wall seconds, user+system CPU seconds and peak resident memory of the
# client, and the local step as its floor ("floor", "floor_s") with the
# step's wall time as a multiple of it ("ratio"); a table ends the run.
#
# What ssh itself takes to carry the repository's bytes is a floor of its
# own, timed once the local repository is there:
#
#   ssh-down    ssh runs tar of the local repository's objects on the far
#               side and sends the stream here (to /dev/null)
#   ssh-up      tar of the same objects here, through ssh to /dev/null there
#
# The steps over ssh:// and sftp:// also give their wall time as a multiple
# of it ("transfer", "transfer_s", "transfer_ratio"): ssh-up for the first
# backup, ssh-down for the others. A full check reads every object twice
# (once to check the repository, once to verify the archives' data).
#
#   bench/remote.sh [CORPUS_DIR]         # default /tmp/vesk-bench/data
#   taskset -c 0-3 bench/remote.sh       # the same on four cores
#
# Environment: VESK_BENCH_BINARY or VESK_BENCH_BUILD_DIR (see bench/lib.sh),
# VESK_BENCH_TRANSPORTS (the kinds to run besides local, default
# "socket ssh sftp"),
# VESK_BENCH_DATASET (the corpus builder, default ../shared/bench/dataset.sh
# beside the checkout), VESK_BENCH_ENCRYPTION (default repokey-aes-ocb),
# VESK_BENCH_KEEP=1 keeps the work directory.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$BENCH_ROOT"
DATASET=${VESK_BENCH_DATASET:-$BENCH_ROOT/../shared/bench/dataset.sh}
ENCRYPTION=${VESK_BENCH_ENCRYPTION:-repokey-aes-ocb}
DATA=${1:-/tmp/vesk-bench/data}
DATA=${DATA%/}

for tool in /usr/bin/time awk find ssh ssh-keygen /usr/sbin/sshd /usr/lib/openssh/sftp-server; do
    command -v "$tool" >/dev/null || { echo "bench/remote.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
bench_vesk
[ -f "$DATA/.done" ] || bash "$DATASET" "$DATA" >/dev/null
case "$DATA" in /*) ;; *) DATA=$BENCH_ROOT/$DATA ;; esac

bench_work remote
BENCH_TABLE_FILE=$WORK/table
stop_servers() {
    if [ -n "${SERVE_PID:-}" ]; then kill "$SERVE_PID" 2>/dev/null || true; fi
    bench_sshd_stop
    bench_cleanup
}
trap stop_servers EXIT

export VESK_BASE_DIR=$WORK/base
VESK_PASSPHRASE=$(head -c 32 /dev/urandom | base64)
export VESK_PASSPHRASE
unset VESK_FILES_CACHE_SUFFIX VESK_FILES_CACHE_TTL VESK_REPO
# The archived paths have no leading slash; the sparse file stays out.
EXCLUDE=(--exclude "${DATA#/}/sparse.img")

warm() { find "$1" -type f -exec cat {} + >/dev/null; }

# step NAME FLOOR_STEP COMMAND...: times the command in the current directory
# and prints its JSON line; with FLOOR_STEP (not "-") that step's wall time
# is the floor.
declare -A WALL
step() {
    local name=$1 floor=$2
    shift 2
    local load
    sync
    load=$(cut -d' ' -f1 /proc/loadavg)
    bench_time "$@"
    WALL[$name]=$BENCH_WALL
    if [ "$floor" != - ]; then FLOOR=$floor FLOOR_S=${WALL[$floor]}; else bench_no_floor; fi
    local transfer=
    if [ -n "${TRANSFER:-}" ]; then
        transfer=$(awk -v f="$TRANSFER" -v fs="${WALL[$TRANSFER]}" -v w="$BENCH_WALL" \
            'BEGIN { printf ", \"transfer\": \"%s\", \"transfer_s\": %.3f, \"transfer_ratio\": %.2f", f, fs, (fs > 0 ? w / fs : 0) }')
    fi
    awk -v s="$name" -v w="$BENCH_WALL" -v c="$BENCH_CPU" -v r="$BENCH_RSS" -v load="$load" \
        -v floor="$(bench_floor_json "$BENCH_WALL")$transfer" \
        'BEGIN { printf "{\"step\": \"%s\", \"wall_s\": %.3f, \"cpu_s\": %.2f, \"max_rss_mb\": %.1f, \"load\": %s%s}\n", s, w, c, r / 1024, load, floor }'
    bench_table_add "$name" "$BENCH_WALL"
    bench_no_floor
}

# transport NAME LOCATION REPO_DIR [COMMON OPTIONS...]: a new repository at
# REPO_DIR reached through LOCATION, its first backup and a full restore.
transport() {
    local name=$1 location=$2 repo_dir=$3
    shift 3
    local floor_create=- floor_extract=- floor_export=- floor_verify=- id up= down=
    if [ "$name" != local ]; then
        floor_create=create-local floor_extract=extract-local floor_export=export-tar-local floor_verify=verify-local
    fi
    if [ "$name" = ssh ] || [ "$name" = sftp ]; then up=ssh-up down=ssh-down; fi
    VESK_REPO=$location "$VESK" "$@" repo-create -e "$ENCRYPTION" >"$WORK/repo-create-$name.log" 2>&1 ||
        { cat "$WORK/repo-create-$name.log" >&2; exit 1; }
    warm "$DATA"
    TRANSFER=$up VESK_REPO=$location step "create-$name" "$floor_create" "$VESK" "$@" create "${EXCLUDE[@]}" bench "$DATA"
    id=$(VESK_REPO=$location "$VESK" "$@" repo-list --short | tail -n 1)
    [ -n "$id" ] || { echo "bench/remote.sh: no archive made over $name" >&2; exit 1; }
    warm "$repo_dir"
    mkdir "$WORK/restore"
    (cd "$WORK/restore" && TRANSFER=$down VESK_REPO=$location step "extract-$name" "$floor_extract" "$VESK" "$@" extract "aid:$id")
    # Timed in a subshell: the local restore's time, the floor of the others,
    # comes from the table.
    [ "$name" != local ] || WALL[extract-local]=$(awk '$1 == "extract-local" { print $2 }' "$BENCH_TABLE_FILE")
    rm -rf "$WORK/restore"
    warm "$repo_dir"
    TRANSFER=$down VESK_REPO=$location step "export-tar-$name" "$floor_export" "$VESK" "$@" export-tar "aid:$id" /dev/null
    warm "$repo_dir"
    TRANSFER=$down VESK_REPO=$location step "verify-$name" "$floor_verify" "$VESK" "$@" check --verify-data
}

wanted() { [[ " ${VESK_BENCH_TRANSPORTS:-socket ssh sftp} " == *" $1 "* ]]; }

transport local "$WORK/repo-local" "$WORK/repo-local"

if wanted socket; then
    "$VESK" serve --socket "$WORK/vesk.sock" 2>"$WORK/serve.log" &
    SERVE_PID=$!
    for _ in $(seq 100); do [ -S "$WORK/vesk.sock" ] && break; sleep 0.1; done
    transport socket "socket://$WORK/repo-socket" "$WORK/repo-socket" --socket "$WORK/vesk.sock"
    kill "$SERVE_PID"
    wait "$SERVE_PID" 2>/dev/null || true
    SERVE_PID=
fi

if wanted ssh || wanted sftp; then
    bench_sshd "$WORK/sshd"
    # The local repository's objects, the same bytes the far side holds.
    warm "$WORK/repo-local"
    step ssh-down - ssh -F "$WORK/sshd/ssh_config" benchhost "tar -C '$WORK/repo-local' -cf - data"
    step ssh-up - sh -c 'tar -C "$1" -cf - data | ssh -F "$2" benchhost "cat >/dev/null"' sh \
        "$WORK/repo-local" "$WORK/sshd/ssh_config"
    if wanted ssh; then
        VESK_RSH="ssh -F $WORK/sshd/ssh_config" VESK_REMOTE_PATH=$(realpath "$VESK") \
            transport ssh "ssh://benchhost/$WORK/repo-ssh" "$WORK/repo-ssh"
    fi
    if wanted sftp; then HOME=$WORK/sshd/home transport sftp "sftp://benchhost/$WORK/repo-sftp" "$WORK/repo-sftp"; fi
    bench_sshd_stop
fi

bench_table_print

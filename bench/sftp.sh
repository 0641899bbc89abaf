#!/usr/bin/env bash
# A first backup and a full restore over sftp:// to a private sshd on
# loopback (see ../shared/testing.md), beside the same two steps on a local
# repository in the same round, so that the ratio of the two is taken under
# the same load. Each round uses new repositories. One line of JSON per step:
#
#   wall_s, cpu_s         the program (with its ssh) in wall and CPU seconds
#   ssh_cpu_s             of which the ssh client
#   server_cpu_s          the server's side: sshd's session and sftp-server
#   ratio                 wall seconds against the local step of the round
#   load                  the load average before the step
#
#   bench/sftp.sh [CORPUS_DIR] [ROUNDS]   # default /tmp/vesk-bench/data, 3
#
# Environment: as bench/lib.sh (VESK_BENCH_BINARY, VESK_BENCH_BUILD_DIR,
# VESK_BENCH_KEEP); VESK_BENCH_ENCRYPTION (default repokey-aes-ocb).
# Run as root: the server logs in as root.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
DATA=${1:-/tmp/vesk-bench/data}
DATA=${DATA%/}
ROUNDS=${2:-3}
ENCRYPTION=${VESK_BENCH_ENCRYPTION:-repokey-aes-ocb}
[ -d "$DATA" ] || { echo "$0: no corpus at $DATA (../shared/bench/dataset.sh builds one)" >&2; exit 1; }
case "$DATA" in /*) ;; *) DATA=$PWD/$DATA ;; esac
bench_vesk
bench_work sftp

S=$WORK/sshd
stop_sshd() {
    if [ -f "$S/sshd.pid" ]; then kill "$(cat "$S/sshd.pid")" 2>/dev/null || true; fi
    bench_cleanup
}
trap stop_sshd EXIT

mkdir -p "$S" "$WORK/home/.ssh" "$WORK/bin" /run/sshd
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$S/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/home/.ssh/id_ed25519"
cp "$WORK/home/.ssh/id_ed25519.pub" "$S/authorized_keys"
printf '%s\n' "ListenAddress 127.0.0.1" "Port $PORT" "HostKey $S/host_key" "PidFile $S/sshd.pid" \
    "AuthorizedKeysFile $S/authorized_keys" "StrictModes no" "PermitRootLogin prohibit-password" \
    "PasswordAuthentication no" "KbdInteractiveAuthentication no" "UsePAM yes" "UseDNS no" \
    "Subsystem sftp /usr/lib/openssh/sftp-server" >"$S/sshd_config"
/usr/sbin/sshd -f "$S/sshd_config" -E "$S/sshd.log"
# The daemon writes its pid file after it forked, and listens once its log says so.
for _ in $(seq 600); do
    [ -s "$S/sshd.pid" ] && grep -q "Server listening" "$S/sshd.log" 2>/dev/null && break
    sleep 0.1
done
[ -s "$S/sshd.pid" ] || { echo "$0: sshd did not start: $(tail -n 3 "$S/sshd.log")" >&2; exit 1; }
echo "[127.0.0.1]:$PORT $(cut -d' ' -f1,2 "$S/host_key.pub")" >"$WORK/home/.ssh/known_hosts"
printf '%s\n' "Host benchhost" "  HostName 127.0.0.1" "  Port $PORT" "  User root" \
    "  IdentityFile ~/.ssh/id_ed25519" >"$WORK/home/.ssh/config"
SSHD_PID=$(cat "$S/sshd.pid")

# The ssh client's own CPU time: a wrapper first on PATH adds it up.
REAL_SSH=$(command -v ssh)
cat >"$WORK/bin/ssh" <<EOF
#!/bin/sh
exec /usr/bin/time -a -o "$WORK/ssh.times" -f '%U %S' "$REAL_SSH" "\$@"
EOF
chmod +x "$WORK/bin/ssh"

# What the server's sessions used: the listening sshd's reaped children.
server_ticks() { awk '{ print $16 + $17 }' "/proc/$SSHD_PID/stat"; }
sessions_ended() {
    for _ in $(seq 600); do
        [ -z "$(pgrep -P "$SSHD_PID" || true)" ] && return 0
        sleep 0.1
    done
    echo "$0: an sshd session did not end" >&2
    return 1
}
TICK=$(getconf CLK_TCK)

export HOME=$WORK/home VESK_BASE_DIR=$WORK/base PATH=$WORK/bin:$PATH
unset SSH_AUTH_SOCK VESK_FILES_CACHE_SUFFIX VESK_FILES_CACHE_TTL
VESK_PASSPHRASE=$(head -c 32 /dev/urandom | base64)
export VESK_PASSPHRASE
warm() { find "$DATA" -type f -exec cat {} + >/dev/null; }

LOCAL_WALL=0
# step NAME ROUND COMMAND...: runs it, prints its JSON line.
step() {
    local name=$1 round=$2
    shift 2
    sync
    local load ticks0 ticks1 ssh_cpu ratio
    load=$(cut -d' ' -f1 /proc/loadavg)
    : >"$WORK/ssh.times"
    ticks0=$(server_ticks)
    bench_time "$@"
    sessions_ended
    ticks1=$(server_ticks)
    ssh_cpu=$(awk '{ s += $1 + $2 } END { printf "%.2f", s }' "$WORK/ssh.times")
    case "$name" in
        *-local) LOCAL_WALL=$BENCH_WALL; ratio=1 ;;
        *) ratio=$(awk -v a="$BENCH_WALL" -v b="$LOCAL_WALL" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') ;;
    esac
    printf '{"step": "%s", "round": %d, "wall_s": %.2f, "cpu_s": %.2f, "ssh_cpu_s": %s, "server_cpu_s": %.2f, "ratio": %s, "max_rss_mb": %.1f, "load": %s}\n' \
        "$name" "$round" "$BENCH_WALL" "$BENCH_CPU" "$ssh_cpu" "$(awk -v a="$ticks0" -v b="$ticks1" -v t="$TICK" 'BEGIN { print (b - a) / t }')" \
        "$ratio" "$(awk -v k="$BENCH_RSS" 'BEGIN { print k / 1024 }')" "$load"
}

for round in $(seq "$ROUNDS"); do
    LOCAL=$WORK/repo-local-$round
    REMOTE=sftp://benchhost/$WORK/repo-sftp-$round
    "$VESK" --repo "$LOCAL" repo-create -e "$ENCRYPTION" >/dev/null 2>&1
    "$VESK" --repo "$REMOTE" repo-create -e "$ENCRYPTION" >/dev/null 2>&1
    sessions_ended
    warm
    step create-local "$round" "$VESK" --repo "$LOCAL" create bench "$DATA"
    warm
    step create-sftp "$round" "$VESK" --repo "$REMOTE" create bench "$DATA"
    for kind in local sftp; do
        rm -rf "$WORK/restore" && mkdir "$WORK/restore"
        repo=$LOCAL
        [ "$kind" = local ] || repo=$REMOTE
        step "extract-$kind" "$round" sh -c 'cd "$1" && shift && exec "$@"' sh "$WORK/restore" \
            "$VESK" --repo "$repo" extract bench
    done
    if [ "${VESK_BENCH_VERIFY:-}" = 1 ]; then
        diff -r --no-dereference "$DATA" "$WORK/restore/${DATA#/}" >&2 || { echo "$0: the restored tree differs" >&2; exit 1; }
    fi
    rm -rf "$WORK/restore" "$LOCAL" "$WORK/repo-sftp-$round"
done

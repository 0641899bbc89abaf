# Shared by the benchmark scripts: source it after `set -euo pipefail`.
#
#   bench_vesk [BINARY]   sets VESK: BINARY, else $VESK_BENCH_BINARY, else the
#                         program built (Release, no tests) in
#                         $VESK_BENCH_BUILD_DIR (default build-release)
#   bench_build DIR OPTION... -- TARGET...
#                         builds the targets in DIR: a new DIR is configured
#                         as a Release build with the -D options; an existing
#                         one keeps its own settings (a developer's test build
#                         stays one), gets only the options that switch
#                         something on, and must be a Release build
#   bench_work NAME       sets WORK to a fresh directory, removed on exit
#                         unless VESK_BENCH_KEEP=1
#   bench_time CMD...     runs CMD (output discarded) and sets BENCH_WALL,
#                         BENCH_CPU (user + system seconds), BENCH_RSS
#                         (peak resident KiB) and BENCH_RC (its exit code,
#                         128 + N for signal N). A run that ends in a
#                         warning (exit code 1) is timed as any other; one
#                         that failed (2 or more, or a signal) is said on
#                         standard error and noted for bench_table_print
#   bench_floor NAME CMD...
#                         times CMD as bench_time does, as the floor NAME of
#                         the next step: sets FLOOR and FLOOR_S (wall
#                         seconds), which bench_floor_json and the steps'
#                         JSON lines read; bench_no_floor clears them
#   bench_floor_json WALL prints the JSON fields "floor", "floor_s" and
#                         "ratio" (WALL / FLOOR_S) of the floor set, with a
#                         leading comma; nothing without one
#   bench_table_add STEP WALL
#   bench_table_print     collect the steps (in $BENCH_TABLE_FILE, so that a
#                         step timed in a subshell counts too) and print them
#                         as a table with their floors and ratios, then the
#                         commands that failed, if any, and then it fails
#                         (so does the script): figures of a failed run
#                         would pass for a fast one
#   bench_sshd DIR        starts a private sshd on loopback (see
#                         ../shared/testing.md) with its files in DIR, SSH and
#                         SFTP, as host alias "benchhost" of DIR/ssh_config
#                         and of DIR/home/.ssh/config; sets BENCH_SSHD_PID.
#                         bench_sshd_stop stops it
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bench_vesk() {
    VESK=${1:-${VESK_BENCH_BINARY:-}}
    if [ -n "$VESK" ]; then
        [ -x "$VESK" ] || { echo "$0: $VESK is not an executable" >&2; exit 1; }
        return
    fi
    local build=${VESK_BENCH_BUILD_DIR:-build-release}
    case "$build" in /*) ;; *) build=$BENCH_ROOT/$build ;; esac
    bench_build "$build" -DVESK_TESTS=OFF -DVESK_BENCH=OFF -- vesk_bin
    VESK=$build/vesk
}

bench_build() {
    local build=$1 options=() on=() type
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        options+=("$1")
        case "$1" in *=ON) on+=("$1") ;; esac
        shift
    done
    shift
    if [ -f "$build/CMakeCache.txt" ]; then
        type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
        if [ "$type" != Release ]; then
            echo "$0: $build is a ${type:-default} build, not a Release one: give another VESK_BENCH_BUILD_DIR" >&2
            exit 1
        fi
        cmake -S "$BENCH_ROOT" -B "$build" "${on[@]}" >/dev/null
    else
        cmake -S "$BENCH_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
    fi
    cmake --build "$build" -j "$(nproc)" --target "$@" >/dev/null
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
    # A failing command adds a "Command exited with non-zero status N" (or
    # "Command terminated by signal N") line first.
    read -r BENCH_WALL user sys BENCH_RSS < <(tail -n 1 "$out")
    BENCH_RC=$(awk '/^Command exited with non-zero status / { rc = $NF }
        /^Command terminated by signal / { rc = 128 + $NF } END { print rc + 0 }' "$out")
    rm -f "$out"
    if [ "$BENCH_RC" -ge 2 ]; then
        echo "$0: failed with exit code $BENCH_RC: $*" >&2
        if [ -n "${BENCH_TABLE_FILE:-}" ]; then echo "exit code $BENCH_RC: $*" >>"$BENCH_TABLE_FILE.failed"; fi
    fi
    BENCH_CPU=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
}

bench_floor() {
    local name=$1
    shift
    # Dirty pages of what ran before are written out now, not during it.
    sync
    local t0=$EPOCHREALTIME
    bench_time "$@"
    FLOOR=$name
    # Finer than /usr/bin/time's hundredths: a floor may take only a few.
    FLOOR_S=$(awk -v t0="$t0" -v t1="$EPOCHREALTIME" 'BEGIN { printf "%.4f", t1 - t0 }')
}

bench_no_floor() { FLOOR= FLOOR_S=; }

bench_floor_json() {
    [ -n "${FLOOR:-}" ] || return 0
    awk -v f="$FLOOR" -v fs="$FLOOR_S" -v w="$1" \
        'BEGIN { r = fs > 0 ? w / fs : 0; printf ", \"floor\": \"%s\", \"floor_s\": %.3f, \"ratio\": %.2f", f, fs, r }'
}

bench_table_add() {
    echo "$1 $2 ${FLOOR:--} ${FLOOR_S:--}" >>"${BENCH_TABLE_FILE:?}"
}

bench_table_print() {
    [ -s "${BENCH_TABLE_FILE:?}" ] || return 0
    awk '
        BEGIN { printf "%-20s %9s  %-12s %9s %7s\n", "step", "wall_s", "floor", "floor_s", "ratio" }
        {
            ratio = ($4 != "-" && $4 > 0) ? sprintf("%.2f", $2 / $4) : "-"
            printf "%-20s %9.3f  %-12s %9s %7s\n", $1, $2, $3, $4, ratio
        }' "$BENCH_TABLE_FILE"
    if [ -s "$BENCH_TABLE_FILE.failed" ]; then
        echo "failed (their figures above are not those of a run):"
        sed 's/^/  /' "$BENCH_TABLE_FILE.failed"
        return 1
    fi
}

bench_sshd() {
    local dir=$1 port
    mkdir -p "$dir/home/.ssh" /run/sshd
    port=$(awk 'BEGIN { srand(); print 20000 + int(rand() * 20000) }')
    ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$dir/id"
    cp "$dir/id.pub" "$dir/authorized_keys"
    printf '%s\n' "ListenAddress 127.0.0.1" "Port $port" "HostKey $dir/host_key" "PidFile $dir/sshd.pid" \
        "AuthorizedKeysFile $dir/authorized_keys" "StrictModes no" "PermitRootLogin prohibit-password" \
        "PasswordAuthentication no" "KbdInteractiveAuthentication no" "UsePAM yes" "UseDNS no" \
        "Subsystem sftp /usr/lib/openssh/sftp-server" >"$dir/sshd_config"
    /usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log"
    for _ in $(seq 100); do [ -s "$dir/sshd.pid" ] && break; sleep 0.1; done
    BENCH_SSHD_PID=$(cat "$dir/sshd.pid")
    echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$dir/host_key.pub")" >"$dir/known_hosts"
    printf '%s\n' "Host benchhost" "  HostName 127.0.0.1" "  Port $port" "  User root" "  IdentityFile $dir/id" \
        "  IdentitiesOnly yes" "  UserKnownHostsFile $dir/known_hosts" "  StrictHostKeyChecking yes" \
        "  BatchMode yes" >"$dir/ssh_config"
    # The SFTP back end reads the user's own configuration, and ssh the
    # user's own known hosts.
    cp "$dir/ssh_config" "$dir/home/.ssh/config"
    cp "$dir/known_hosts" "$dir/home/.ssh/known_hosts"
}

bench_sshd_stop() {
    if [ -n "${BENCH_SSHD_PID:-}" ]; then kill "$BENCH_SSHD_PID" 2>/dev/null || true; fi
    BENCH_SSHD_PID=
}

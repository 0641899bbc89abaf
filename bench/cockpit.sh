#!/usr/bin/env bash
# What the cockpit costs a busy command: "create --list" of a tree of many
# small files prints one status line per file, which the cockpit reads,
# counts and shows. The same backup runs plainly and under the cockpit (on a
# pseudo-terminal of 120 x 40 made by python3), each into a fresh repository,
# and the wall time until the command ended is compared.
#
#   bench/cockpit.sh [VESK_BINARY] [FILES]     FILES defaults to 100000
#
# Prints one JSON line: seconds plain, seconds under the cockpit, the ratio.
set -euo pipefail

. "$(dirname "$0")/lib.sh"
bench_vesk "${1:-}"
bin=$VESK
files=${2:-100000}

work=$(mktemp -d /tmp/vesk-bench-cockpit-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree"
python3 - "$work/tree" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%06d" % i), "w") as f:
        f.write("%d\n" % i)
PY
export VESK_PASSPHRASE= HOME=$work/home VESK_BASE_DIR=$work/base
mkdir -p "$HOME"

run_plain() {
  "$bin" -r "$work/repo-plain" repo-create -e none >/dev/null 2>&1
  local start end
  start=$(date +%s%N)
  "$bin" -r "$work/repo-plain" create --list plain "$work/tree" >/dev/null 2>&1 || true  # a warning (rc 1) still times the run
  end=$(date +%s%N)
  echo "scale=3; ($end - $start) / 1000000000" | bc
}

# Under the cockpit: the time until the child's last line ("terminating
# with ... status", from --show-rc) reaches the screen; then q ends it.
run_cockpit() {
  "$bin" -r "$work/repo-cockpit" repo-create -e none >/dev/null 2>&1
  python3 - "$bin" "$work/repo-cockpit" "$work/tree" <<'PY'
import fcntl, os, pty, select, struct, sys, termios, time
vesk, repo, tree = sys.argv[1:4]
start = time.time()
pid, fd = pty.fork()
if pid == 0:
    os.environ["TERM"] = "xterm-256color"
    os.execv(vesk, [vesk, "--cockpit", "--show-rc", "-r", repo, "create", "--list", "cockpit", tree])
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
seen, tail = None, b""
while seen is None:
    r, _, _ = select.select([fd], [], [], 600)
    if not r:
        sys.exit("no end seen")
    data = os.read(fd, 1 << 16)
    tail = (tail + data)[-4096:]
    if b"terminating with" in tail:
        seen = time.time()
os.write(fd, b"q")
while True:
    r, _, _ = select.select([fd], [], [], 1)
    try:
        if r and not os.read(fd, 1 << 16):
            break
    except OSError:
        break
os.waitpid(pid, 0)
print("%.3f" % (seen - start))
PY
}

plain=$(run_plain)
cockpit=$(run_cockpit)
ratio=$(echo "scale=3; $cockpit / $plain" | bc)
echo "{\"files\": $files, \"plain_seconds\": $plain, \"cockpit_seconds\": $cockpit, \"ratio\": $ratio}"

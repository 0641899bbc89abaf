#!/usr/bin/env bash
# The main job: installs the dependencies, builds the program, backs up a tree
# (/usr/share/doc) into a new encrypted repository, restores it into a new
# directory and shows that the restored tree equals the original: contents,
# symbolic links (dangling ones included), modes, owners and modification
# times. Exits non-zero when anything differs or any step fails.
#
#   scripts/roundtrip.sh                     # build-release/ and /usr/share/doc
#   VESK_BUILD_DIR=build-rt VESK_ROUNDTRIP_SOURCE=/etc scripts/roundtrip.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${VESK_BUILD_DIR:-build-release}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
SOURCE=${VESK_ROUNDTRIP_SOURCE:-/usr/share/doc}
SOURCE=${SOURCE%/}

./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target vesk_bin
VESK=$BUILD_DIR/vesk
"$VESK" --version

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vesk-roundtrip.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# Everything of this run stays in its own directory: the repository, and the
# keys, cache and security records that would otherwise go below $HOME.
export VESK_REPO=$WORK/repo
export VESK_BASE_DIR=$WORK/base
# A fresh random passphrase for a repository that lives only as long as this
# run; nothing is written to the screen or to a file.
VESK_PASSPHRASE=$(head -c 32 /dev/urandom | base64)
export VESK_PASSPHRASE

echo "== repository $VESK_REPO (repokey-aes-ocb)"
# (its advice on keeping the key safe does not apply to a throw-away repository)
if ! "$VESK" repo-create -e repokey-aes-ocb >"$WORK/repo-create.log" 2>&1; then
    cat "$WORK/repo-create.log" >&2
    exit 1
fi

echo "== backing up $SOURCE"
START=$(date +%s.%N)
"$VESK" create roundtrip "$SOURCE"
MID=$(date +%s.%N)

echo "== restoring into $WORK/restore"
mkdir "$WORK/restore"
(cd "$WORK/restore" && "$VESK" extract roundtrip)
END=$(date +%s.%N)
RESTORED=$WORK/restore/${SOURCE#/}

echo "== comparing"
status=0
if ! diff -r --no-dereference "$SOURCE" "$RESTORED"; then
    echo "contents differ" >&2
    status=1
fi
# Type, mode, owner, modification time (ns) and link target of every entry.
meta() { (cd "$1" && find . -printf '%p %y %m %U %G %T@ %l\n' | LC_ALL=C sort); }
if ! diff <(meta "$SOURCE") <(meta "$RESTORED") >"$WORK/meta.diff"; then
    echo "metadata differs:" >&2
    head -n 40 "$WORK/meta.diff" >&2
    status=1
fi

entries=$(find "$SOURCE" | wc -l)
size=$(du -sh --apparent-size "$SOURCE" | cut -f1)
if [ "$status" -eq 0 ]; then
    printf 'round trip OK: %s entries (%s) of %s; backup %.1f s, restore %.1f s\n' \
        "$entries" "$size" "$SOURCE" "$(awk "BEGIN{print $MID - $START}")" "$(awk "BEGIN{print $END - $MID}")"
else
    echo "round trip FAILED for $SOURCE" >&2
fi
exit "$status"

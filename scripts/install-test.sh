#!/usr/bin/env bash
# CI: the program as users install it. Packs the build in build/ (made by
# scripts/test.sh; nothing is compiled here) as a Debian package, checks the
# package's computed dependencies and its files, unpacks it into a scratch
# root (dpkg -x) and installs the build into a scratch prefix as well
# (cmake --install --prefix), then runs each installed copy: its version, a
# backup and restore of a small tree, each FUSE binding module found from the
# copy's own directory, and a real mount where /dev/fuse is there.
#
#   scripts/install-test.sh                            build/
#   VESK_BUILD_DIR=build-release scripts/install-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VESK_BUILD_DIR:-build}
if [ ! -x "$BUILD_DIR/vesk" ]; then
  echo "no program in $BUILD_DIR: build it first (scripts/test.sh)" >&2
  exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vesk-install.XXXXXX")
MNT=$WORK/mnt
cleanup() {
  if grep -qs " $MNT " /proc/self/mounts; then fusermount -u -z "$MNT" >/dev/null 2>&1 || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "install test FAILED: $*" >&2
  exit 1
}

DEB=$(VESK_BUILD_DIR=$BUILD_DIR ./scripts/package.sh)
echo "== $(basename "$DEB")"
dpkg-deb -f "$DEB" Package Version Architecture Depends Recommends Suggests
# The libraries the program and the modules link, libfuse 3 and 2 among them.
names() { dpkg-deb -f "$DEB" "$1" | tr ',' '\n' | awk '{print $1}'; }
for pkg in libc6 libstdc++6 libssl3 libfuse3-3 libfuse2; do
  names Depends | grep -qxF "$pkg" || fail "Depends lacks $pkg"
done
names Recommends | grep -qxF fuse3 || fail "fuse3 is not recommended"
files=$(dpkg-deb -c "$DEB" | awk '{print $NF}')
for f in ./usr/bin/vesk ./usr/lib/vesk/vesk-fuse-highlevel.so ./usr/lib/vesk/vesk-fuse-lowlevel-async.so \
  ./usr/lib/vesk/vesk-fuse-lowlevel.so ./usr/share/bash-completion/completions/vesk \
  ./usr/share/zsh/vendor-completions/_vesk; do
  grep -qx -- "$f" <<<"$files" || fail "the package lacks $f"
done

dpkg -x "$DEB" "$WORK/root"
cmake --install "$BUILD_DIR" --prefix "$WORK/prefix" --strip >/dev/null

# A tree with a little of everything a round trip can lose.
TREE=$WORK/tree
mkdir -p "$TREE/sub/deeper"
echo hello >"$TREE/hello.txt"
head -c 300000 /dev/urandom >"$TREE/sub/random.bin"
: >"$TREE/empty"
ln -s ../hello.txt "$TREE/sub/link"
ln "$TREE/hello.txt" "$TREE/sub/deeper/hardlink"
chmod 0640 "$TREE/sub/random.bin"

check_copy() {
  local name=$1 prefix=$2
  local vesk=$prefix/bin/vesk modules=$prefix/lib/vesk
  echo "== $name: $vesk"
  for f in "$vesk" "$modules"/vesk-fuse-*.so; do
    file -b "$f" | grep -q ', stripped' || fail "$f is not stripped"
  done
  for f in "$prefix/share/bash-completion/completions/vesk" "$prefix/share/zsh/vendor-completions/_vesk"; do
    [ -s "$f" ] || fail "$f is empty"
  done
  bash -n "$prefix/share/bash-completion/completions/vesk" || fail "the bash completion does not parse"
  zsh -n "$prefix/share/zsh/vendor-completions/_vesk" || fail "the zsh completion does not parse"
  "$vesk" --version

  # Everything of this copy's run stays below $WORK.
  local run=$WORK/$name
  mkdir -p "$run/out"
  export VESK_REPO=$run/repo VESK_BASE_DIR=$run/base
  VESK_PASSPHRASE=$(head -c 24 /dev/urandom | base64)
  export VESK_PASSPHRASE
  "$vesk" repo-create -e repokey-aes-ocb >"$run/repo-create.log" 2>&1 || {
    cat "$run/repo-create.log" >&2
    fail "repo-create"
  }
  (cd "$WORK" && "$vesk" create arch tree) || fail "create"
  (cd "$run/out" && "$vesk" extract arch) || fail "extract"
  diff -r --no-dereference "$TREE" "$run/out/tree" || fail "the restored tree differs"
  [ "$(stat -c %h "$run/out/tree/hello.txt")" = 2 ] || fail "the hard link was not restored"
  [ "$(stat -c %a "$run/out/tree/sub/random.bin")" = 640 ] || fail "a mode was not restored"

  # Each binding's module, from the copy's module directory (none is beside
  # it), with the libfuse it links.
  local binding version
  for binding in highlevel:3 lowlevel-async:3 lowlevel:2; do
    version=${binding#*:}
    binding=${binding%:*}
    VESK_FUSE_IMPL=$binding "$vesk" debug info | grep -q " fuse: $binding $version\." ||
      fail "$binding: no module found ($(VESK_FUSE_IMPL=$binding "$vesk" debug info | grep ' fuse: '))"
  done

  if [ -w /dev/fuse ] && command -v fusermount >/dev/null; then
    mkdir -p "$MNT"
    "$vesk" mount "$MNT" || fail "mount"
    cmp "$MNT/arch/tree/sub/random.bin" "$TREE/sub/random.bin" || fail "the mount shows other contents"
    "$vesk" umount "$MNT" || fail "umount"
    # The daemon ends soon after the unmount and releases the lock.
    local waited=0
    while [ -n "$(ls -A "$VESK_REPO/locks" 2>/dev/null)" ]; do
      [ $waited -lt 200 ] || fail "the mount's daemon did not end"
      sleep 0.1
      waited=$((waited + 1))
    done
    echo "mount and umount OK"
  else
    echo "no /dev/fuse here: the mount is left out"
  fi
  unset VESK_REPO VESK_BASE_DIR VESK_PASSPHRASE
  echo "$name OK"
}

check_copy package "$WORK/root/usr"
check_copy prefix "$WORK/prefix"

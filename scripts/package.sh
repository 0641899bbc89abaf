#!/usr/bin/env bash
# Builds the Debian package of the program, vesk_VERSION_ARCH.deb, and prints
# its path. Its Depends are computed from the libraries the program and its
# FUSE binding modules link (dpkg-shlibdeps); it installs with
#   apt-get install ./vesk_*.deb
#
#   scripts/package.sh                          a Release build in build-release/
#   VESK_BUILD_DIR=build scripts/package.sh     an existing build, as configured
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VESK_BUILD_DIR:-build-release}
./scripts/install-deps.sh
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=OFF >/dev/null
fi
# What the package holds (the modules come with the program); nothing else
# of the build is made.
cmake --build "$BUILD_DIR" -j "$(nproc)" --target vesk_bin vesk_completions >/dev/null
cd "$BUILD_DIR"
rm -f vesk_*.deb
cpack -G DEB >cpack.log 2>&1 || { cat cpack.log >&2; exit 1; }
ls "$PWD"/vesk_*.deb

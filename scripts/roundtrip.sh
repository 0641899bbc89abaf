#!/usr/bin/env bash
# The main job: installs the dependencies, builds the program and shows what it
# can do on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target vesk_bin
VESK=$PWD/build/vesk
"$VESK" --version
"$VESK" || true

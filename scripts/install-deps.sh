#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake make ccache pkg-config
  # libraries
  libmsgpack-cxx-dev libssl-dev libb2-dev libargon2-dev libxxhash-dev
  liblz4-dev libzstd-dev zlib1g-dev liblzma-dev libacl1-dev libpcre2-dev
  nlohmann-json3-dev libcurl4-openssl-dev libfuse3-dev libncurses-dev
  # fuzzing (scripts/fuzz.sh): clang and its libFuzzer runtime
  clang-16 libclang-rt-16-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client rclone fuse3 tmux attr acl
  python3 time util-linux iproute2
)

# Node.js and npm (for the S3 test server) come with the machine here; Debian's
# nodejs package is installed only where no node is on the PATH.
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake make ccache pkg-config
  # the linker of the clang builds
  lld-16
  # the Debian package (scripts/package.sh): cpack finds the programs with
  # file and computes their dependencies with dpkg-shlibdeps
  dpkg-dev file
  # libraries
  libmsgpack-cxx-dev libssl-dev libb2-dev libargon2-dev libxxhash-dev
  liblz4-dev libzstd-dev zlib1g-dev liblzma-dev libacl1-dev libpcre2-dev
  nlohmann-json3-dev libcurl4-openssl-dev libfuse3-dev libncurses-dev
  # the libfuse 2 binding module (coexists with fuse3; only the "fuse" package does not)
  libfuse2 libfuse-dev
  # fuzzing (scripts/fuzz.sh): clang and its libFuzzer runtime
  clang-16 libclang-rt-16-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client rclone fuse3 tmux zsh attr acl
  python3 time util-linux iproute2
  # callgrind_annotate reads the converted execution profiles
  valgrind
  # tar interchange: GNU tar and bsdtar read and write the tests' tars, and
  # the filter programs of export-tar and import-tar
  tar libarchive-tools gzip bzip2 xz-utils lz4 zstd
  # the request signer's test compares with botocore's signer
  python3-botocore
)

# Node.js and npm (for the S3 test server) come with the machine here; Debian's
# nodejs package is installed only where no node is on the PATH.
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

# The S3 test server (npm), once per machine where the tests look for it.
# Guarded: without network the S3 tests skip and everything else still runs.
install_s3rver() {
  local dir=/var/cache/vesk-tests
  [ -f "$dir/node_modules/s3rver/bin/s3rver.js" ] && return 0
  command -v npm >/dev/null 2>&1 || return 0
  mkdir -p "$dir" 2>/dev/null || $SUDO mkdir -p "$dir" || return 0
  (cd "$dir" && timeout 180 ${SUDO} npm install --no-audit --no-fund --loglevel=error --fetch-retries=1 \
    --prefix "$dir" s3rver@3.7.1 >/dev/null 2>&1) ||
    echo "note: the S3 test server (s3rver) could not be installed; the S3 tests will skip" >&2
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  install_s3rver
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_s3rver

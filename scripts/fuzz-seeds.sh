#!/usr/bin/env bash
# Makes the seed inputs of the fuzz targets from what the program writes: a
# small repository without encryption backed up with the built vesk binary
# (objects, manifest, chunk index pieces, files cache, cache config), a
# repository with a passphrase key (its key blob), and the seed writer's own
# records; plus the text formats (pattern files, locations) as written here.
#   scripts/fuzz-seeds.sh BUILD_DIR OUT_DIR
set -euo pipefail
BUILD=$(realpath "$1")
OUT=$(realpath -m "$2")
VESK="$BUILD/vesk"
SEEDS="$BUILD/tests/fuzz/vesk_fuzz_seeds"

WORK=$(mktemp -d /tmp/vesk-fuzz-seeds-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home" VESK_BASE_DIR="$WORK/home" VESK_CACHE_DIR="$WORK/cache"
export VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes VESK_RELOCATED_REPO_ACCESS_IS_OK=yes
export ASAN_OPTIONS=detect_leaks=0
mkdir -p "$HOME"
rm -rf "$OUT"
mkdir -p "$OUT"

"$SEEDS" tree "$WORK/src"
# Files changed just before a backup are left out of the files cache.
find "$WORK/src" -exec touch -h -d '2024-01-02 03:04:05' {} +
cd "$WORK"
# Archives in every compressor's form, and a second backup that finds the
# files in the files cache.
"$VESK" --repo "$WORK/repo" repo-create -e none >/dev/null 2>&1
for c in lz4 zstd,3 zlib,6 lzma,1 auto,zstd obfuscate,3,lz4; do
  "$VESK" --repo "$WORK/repo" create -C "$c" "a-${c//,/-}" src >/dev/null
done
"$VESK" --repo "$WORK/repo" create --comment "a second run" a-lz4 src >/dev/null
VESK_PASSPHRASE=fuzz VESK_TESTONLY_WEAKEN_KDF=1 \
  "$VESK" --repo "$WORK/keyrepo" repo-create -e repokey-aes-ocb >/dev/null 2>&1

"$SEEDS" from-repo "$WORK/repo" "$VESK_CACHE_DIR" "$WORK/keyrepo" "$OUT"

# Text formats: what a user writes.
text() { mkdir -p "$OUT/$1"; printf '%b' "$3" >"$OUT/$1/$2"; }
text patterns roots 'R /home\nR /etc\n- /home/*/.cache\n! /home/*/junk\n+ /home/user/keep\n'
text patterns styles 'P sh\n- **/*.tmp\nP re\n- ^home/[^/]+/\\.(thumbnails|local)$\nP pp\n+ home/user\nP pf\n- etc/shadow\nP fm\n- *.o\n'
text patterns excludes '# an exclude file\n*.pyc\nsh:home/**/node_modules\nre:\\.swp$\n\n  spaced  \n'
text location file '/srv/backups/repo'
text location file-url 'file:///srv/backups/repo::arch'
text location ssh 'ssh://user@host:2222/./repo'
text location ssh-ipv6 'ssh://user@[::1]:22/~/repo'
text location sftp 'sftp://user@host/srv/repo'
text location rclone 'rclone:remote:path/to/repo'
text location s3 's3:profile@https://s3.example.com/bucket/repo'
text location b2 'b2:key:secret@b2/bucket/repo'
text location socket 'socket:///run/vesk/sock'
text location placeholders '/srv/{hostname}/{user}-{now:%Y-%m-%d}/repo'
text ini sections '[repository]\nversion = 3\nid = 00ff\n\tcontinued\n; a comment\n[cache]\nkey: value\n'

for d in "$OUT"/*/; do
  printf '%-16s %4d seeds %8d bytes\n' "$(basename "$d")" "$(find "$d" -type f | wc -l)" \
    "$(find "$d" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')"
done

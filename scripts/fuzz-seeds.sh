#!/usr/bin/env bash
# Makes the seed inputs of the fuzz targets from what the program writes: a
# small repository without encryption backed up with the built vesk binary
# (objects, manifest, chunk index pieces, files cache, cache config), a
# repository with a passphrase key (its key blob), and the seed writer's own
# records; plus the text formats (pattern files, locations) as written here.
#   scripts/fuzz-seeds.sh BUILD_DIR OUT_DIR
#   VESK=PROGRAM  the program that writes the repositories (default BUILD_DIR/vesk)
set -euo pipefail
BUILD=$(realpath "$1")
OUT=$(realpath -m "$2")
VESK=${VESK:-$BUILD/vesk}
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
text s3_list page '<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>bkt</Name><Prefix>repo/ns/</Prefix><KeyCount>2</KeyCount><MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter><IsTruncated>true</IsTruncated><NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken><Contents><Key>repo/ns/a&amp;b</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>&quot;d41d8cd98f00b204e9800998ecf8427e&quot;</ETag><Size>12</Size><StorageClass>STANDARD</StorageClass></Contents><Contents><Key><![CDATA[repo/ns/x.tmp]]></Key><Size>0</Size></Contents><CommonPrefixes><Prefix>repo/ns/d&#x2F;sub/</Prefix></CommonPrefixes><!-- c --></ListBucketResult>\n'
text s3_list last-page '<ListBucketResult><KeyCount>0</KeyCount><IsTruncated>false</IsTruncated><CommonPrefixes><Prefix>repo/ns/00/</Prefix></CommonPrefixes></ListBucketResult>'
text s3_error no-such-key '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message><Key>repo/ns/a</Key><RequestId>4442587FB7D0A2F9</RequestId></Error>'
text s3_error copy-result '<CopyObjectResult><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>"x"</ETag></CopyObjectResult>'
text s3_delete result '<?xml version="1.0" encoding="UTF-8"?>\n<DeleteResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Deleted><Key>repo/a</Key></Deleted><Error><Key>repo/b</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>'
text ini sections '[repository]\nversion = 3\nid = 00ff\n\tcontinued\n; a comment\n[cache]\nkey: value\n'

for d in "$OUT"/*/; do
  printf '%-16s %4d seeds %8d bytes\n' "$(basename "$d")" "$(find "$d" -type f | wc -l)" \
    "$(find "$d" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')"
done

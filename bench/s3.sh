#!/usr/bin/env bash
# The S3 back end against s3rver on a free loopback port: stores and loads of
# 2,000 values of 4 KiB and 64 of 8 MiB (bench/micro/s3_backend.cpp), beside
# curl putting and getting the same values over one connection of its own
# (the server's own speed, without our client). Prints one line of JSON per
# step: requests/s and MB/s.
#
#   bench/s3.sh
#
# Environment: VESK_BENCH_BUILD_DIR (default build-release), VESK_BENCH_JOBS
# (compile jobs, default all cores), VESK_BENCH_S3_BINARY (a bench_s3_backend
# built already: nothing is built), VESK_S3RVER (the
# server's bin/s3rver.js; default where scripts/install-deps.sh puts it).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${VESK_BENCH_BUILD_DIR:-build-release}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
S3RVER=${VESK_S3RVER:-/var/cache/vesk-tests/node_modules/s3rver/bin/s3rver.js}

BENCH=${VESK_BENCH_S3_BINARY:-}
if [ -z "$BENCH" ]; then
  ./scripts/install-deps.sh
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j "${VESK_BENCH_JOBS:-$(nproc)}" --target bench_s3_backend >/dev/null
  BENCH=$BUILD_DIR/bench_s3_backend
fi
[ -f "$S3RVER" ] || { echo "s3rver is not installed at $S3RVER" >&2; exit 1; }

W=$(mktemp -d /tmp/vesk-bench-s3-XXXXXX)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$W"
}
trap cleanup EXIT INT TERM

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$W/data"
NODE_OPTIONS=--openssl-legacy-provider node "$S3RVER" -d "$W/data" -a 127.0.0.1 -p "$PORT" --no-vhost-buckets \
  --silent --configure-bucket bkt </dev/null >"$W/s3rver.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.05
done
ENDPOINT="http://127.0.0.1:$PORT"

# Our client.
VESK_BENCH_S3_URL="s3:S3RVER:S3RVER@$ENDPOINT/bkt/bench" "$BENCH" \
  --benchmark_format=json >"$W/ours.json"
python3 - "$W/ours.json" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        print(json.dumps({"step": b["name"], "error": b.get("error_message")})); continue
    print(json.dumps({"step": b["name"].split("/")[0].replace("BM_", "vesk-"),
                      "requests_per_s": round(b["requests/s"], 1),
                      "mb_per_s": round(b["bytes_per_second"] / 1e6, 1)}))
PY

# curl: the same values, one process and one kept-alive connection per step.
# s3rver checks no signature, so a placeholder authorization does.
HDRS=(-H "x-amz-date: $(date -u +%Y%m%dT%H%M%SZ)" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD"
      -H "Authorization: AWS4-HMAC-SHA256 Credential=S3RVER/20240101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=0")
curl_step() {  # name count size put|get
  local name=$1 count=$2 size=$3 op=$4 cfg="$W/$1.curl"
  : >"$cfg"
  for i in $(seq 0 $((count - 1))); do
    if [ "$op" = put ]; then
      printf 'url = "%s/bkt/curl-%s/%d"\nupload-file = "%s"\n' "$ENDPOINT" "$size" "$i" "$W/value-$size" >>"$cfg"
    else
      printf 'url = "%s/bkt/curl-%s/%d"\noutput = "/dev/null"\n' "$ENDPOINT" "$size" "$i" >>"$cfg"
    fi
  done
  local t0 t1
  t0=$(date +%s.%N)
  curl -sSf -H "Expect:" "${HDRS[@]}" -K "$cfg" >/dev/null
  t1=$(date +%s.%N)
  python3 -c "import json,sys; n,s,d=int(sys.argv[2]),int(sys.argv[3]),float(sys.argv[5])-float(sys.argv[4]); \
print(json.dumps({'step': sys.argv[1], 'requests_per_s': round(n/d,1), 'mb_per_s': round(n*s/d/1e6,1)}))" \
    "$name" "$count" "$size" "$t0" "$t1"
}
head -c 4096 /dev/urandom >"$W/value-4096"
head -c $((8 << 20)) /dev/urandom >"$W/value-$((8 << 20))"
curl_step curl-Put4KiB 2000 4096 put
curl_step curl-Get4KiB 2000 4096 get
curl_step curl-Put8MiB 64 $((8 << 20)) put
curl_step curl-Get8MiB 64 $((8 << 20)) get

#!/usr/bin/env bash
# The control server of a running corvalt-client (mode "go", TLS on the starter port): requests
# per second and the client's CPU time per request for "/health" over HTTP/1.1 and HTTP/2, and
# for the home service's performHandshake over gRPC and Connect (proto), each with 1 and with 50
# connections. h2load drives the load over TLS (ALPN h2, or --h1) from loopback.
#
#   BUILD_DIR=build-bench bench/client/control.sh
# Environment: N (requests of the 50-connection cases, 50000), N1 (of the 1-connection cases,
# 10000), H2LOAD_THREADS (4).
#
# Replies are checked: one call per case first (status, and "grpc-status: 0" for gRPC) gives the
# reply's size; under load every request must be answered 2xx and the DATA bytes h2load received
# must be the requests times that size. A wrong reply makes the script exit 1.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/install.sh"

BUILD_DIR=${BUILD_DIR:-build}
N=${N:-50000} N1=${N1:-10000} T=${H2LOAD_THREADS:-4}
BIN="$BUILD_DIR/bin/corvalt-client"
[[ -x "$BIN" ]] || { echo "no $BIN: build the corvalt-client target first" >&2; exit 1; }
command -v h2load >/dev/null || { echo "h2load is missing (nghttp2-client)" >&2; exit 1; }

client_workdir

client_install "$work"
port=$(free_port)

env -i PATH="$PATH" HOME="$work" CV_ROOT_DIR="$work/root" CV_DATA_DIR="$work/data" \
  CV_EXECUTION_MODE=go CV_STARTER_PORT="$port" CV_HTTP_PORT="$(free_port)" \
  CV_HTTPS_PORT="$(free_port)" CV_IS_HEADLESS=true CV_APP_SERVER_URL=http://127.0.0.1:1 \
  CV_LOGGING_LEVEL=warn "$BIN" >"$work/client.out" 2>&1 &
pid=$!
until curl -sk --max-time 1 "https://127.0.0.1:$port/health" >/dev/null 2>&1; do
  kill -0 "$pid" 2>/dev/null || { echo "corvalt-client ended during start" >&2; cat "$work/client.out" >&2; exit 1; }
  sleep 0.01
done

# SkiffDetails{version: "1.0", serverPort: "50053"} as a Connect body and as one uncompressed
# gRPC message.
printf '\x0a\x031.0\x12\x0550053' > "$work/handshake.bin"
{ printf '\x00\x00\x00\x00\x0c'; cat "$work/handshake.bin"; } > "$work/handshake.grpc"
base="https://127.0.0.1:$port"
handshake="$base/proto.AgentHomeService/performHandshake"
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
wrong=0

# case name, curl arguments of the check call, h2load arguments (without -n, -c, -t)
run_case() {
  local name=$1 check=$2 load=$3
  local headers="$work/check.h" body="$work/check.b"
  # shellcheck disable=SC2086
  curl -sk $check -D "$headers" -o "$body"
  if ! grep -q '^HTTP/[0-9.]* 200' "$headers"; then
    echo "$name: check call answered $(head -1 "$headers")" >&2; wrong=1; return
  fi
  if [[ "$name" == *grpc* ]] && ! grep -qi '^grpc-status: 0' "$headers"; then
    echo "$name: check call without grpc-status 0" >&2; wrong=1; return
  fi
  local size
  size=$(stat -c %s "$body")
  for c in 1 50; do
    local n=$N threads=$T
    [[ $c -eq 1 ]] && n=$N1 && threads=1
    local before after out
    before=$(cpu_ticks "$pid")
    # shellcheck disable=SC2086
    out=$(h2load -n "$n" -c "$c" -t "$threads" $load 2>&1)
    after=$(cpu_ticks "$pid")
    local rps ok data
    rps=$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
    ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' <<<"$out")
    data=$(sed -n 's/^traffic: .*(\([0-9]*\)) data$/\1/p' <<<"$out")
    if [[ "$ok" != "$n" || "$data" != "$((n * size))" ]]; then
      echo "$name c=$c: $ok of $n answered 2xx, $data data bytes (want $((n * size)))" >&2
      wrong=1
    fi
    awk -v name="$name" -v c="$c" -v rps="$rps" -v t=$((after - before)) -v hz="$hz" -v n="$n" \
      'BEGIN { printf "%-22s c=%-3d %10.0f req/s  %7.1f us CPU/request\n", name, c, rps, t / hz / n * 1e6 }'
  done
}

echo "corvalt-client control server, $(nproc) CPUs, build $BUILD_DIR"
run_case health-http1.1 "--http1.1 $base/health" "--h1 $base/health"
run_case health-h2 "--http2 $base/health" "$base/health"
run_case handshake-grpc \
  "--http2 -X POST -H content-type:application/grpc -H te:trailers --data-binary @$work/handshake.grpc $handshake" \
  "-d $work/handshake.grpc -H content-type:application/grpc -H te:trailers $handshake"
run_case handshake-connect \
  "--http2 -X POST -H content-type:application/proto --data-binary @$work/handshake.bin $handshake" \
  "-d $work/handshake.bin -H content-type:application/proto $handshake"
exit $wrong

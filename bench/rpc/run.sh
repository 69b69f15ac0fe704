#!/usr/bin/env bash
# Unary calls per second with p99 latency, and server-stream messages per second, of our RPC
# server against a connect-node server implementing the same procedures. Both are driven by the
# same client (h2load over h2c, Connect protocol, protobuf) with the same load, one after the other.
#
#   bench/rpc/run.sh [build dir]      (default: build; needs corvalt_rpc_bench_server built)
# Environment: UNARY_N (200000), UNARY_C (32 connections), UNARY_M (8 streams per connection),
# STREAM_N (400 streams of 1000 messages), STREAM_C (8), H2LOAD_THREADS (4).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
server_bin="$build/bin/corvalt_rpc_bench_server"
peers="$root/testing/node/rpc-peers"
rpctest_set="$build/foundation/rpc/gen/rpctest.binpb"
UNARY_N=${UNARY_N:-200000} UNARY_C=${UNARY_C:-32} UNARY_M=${UNARY_M:-8}
STREAM_N=${STREAM_N:-400} STREAM_C=${STREAM_C:-8} T=${H2LOAD_THREADS:-4}

for f in "$server_bin" "$rpctest_set"; do
  [ -e "$f" ] || { echo "missing $f (build corvalt_rpc_bench_server first)" >&2; exit 1; }
done
command -v h2load >/dev/null || { echo "h2load is missing (nghttp2-client)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$server_bin" --write-requests="$work"

# Starts a server whose first output line is "listening <port>"; sets $port.
start() {
  local out="$work/$1.out"
  shift
  "$@" >"$out" 2>"$out.err" &
  pids+=($!)
  for _ in $(seq 1 100); do
    if grep -q '^listening ' "$out" 2>/dev/null; then
      port=$(sed -n 's/^listening //p' "$out" | head -1)
      return
    fi
    sleep 0.1
  done
  echo "server did not start: $*" >&2
  cat "$out.err" >&2
  exit 1
}

# p99 of the latencies (microseconds, third column) in an h2load log, in milliseconds.
p99() { sort -n -k3 "$1" | awk '{ v[NR] = $3 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2f", v[i] / 1000 }'; }

unary() {
  local name=$1 url=$2
  h2load -n "$UNARY_N" -c "$UNARY_C" -m "$UNARY_M" -t "$T" -d "$work/ping.bin" \
    -H 'content-type: application/proto' -H 'connect-protocol-version: 1' \
    --log-file="$work/$name.log" "$url/rpctest.TestService/ping" >"$work/$name.h2load"
  local rps ok
  rps=$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' "$work/$name.h2load")
  ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$work/$name.h2load")
  printf '%-12s unary: %10.0f calls/s  p99 %7s ms  (%s of %s answered 2xx)\n' \
    "$name" "$rps" "$(p99 "$work/$name.log")" "$ok" "$UNARY_N"
  eval "${name//-/_}_rps=$rps"
}

stream() {
  local name=$1 url=$2
  h2load -n "$STREAM_N" -c "$STREAM_C" -m 1 -t "$T" -d "$work/count.bin" \
    -H 'content-type: application/connect+proto' -H 'connect-protocol-version: 1' \
    "$url/rpctest.TestService/Count" >"$work/$name.stream"
  local secs ok
  secs=$(sed -n 's/^finished in \([0-9.]*\)\(m\{0,1\}s\),.*/\1 \2/p' "$work/$name.stream" |
    awk '{ print ($2 == "ms") ? $1 / 1000 : $1 }')
  ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$work/$name.stream")
  local mps
  mps=$(awk -v n="$STREAM_N" -v s="$secs" 'BEGIN { printf "%.0f", n * 1000 / s }')
  printf '%-12s stream: %10s messages/s  (%s streams of 1000, %s answered 2xx)\n' \
    "$name" "$mps" "$STREAM_N" "$ok"
  eval "${name//-/_}_mps=$mps"
}

start ours "$server_bin"
ours_url="http://127.0.0.1:$port"
start connect-node node "$peers/connect-server.mjs" --rpctest="$rpctest_set" --h2c=1
node_url="http://127.0.0.1:$port"

echo "RPC benchmark on $(nproc) cores: h2load -c $UNARY_C -m $UNARY_M -t $T, h2c, Connect + protobuf"
# A short warm-up of both (JIT, connection pools).
UNARY_N=5000 unary ours "$ours_url" >/dev/null
UNARY_N=5000 unary connect-node "$node_url" >/dev/null
unary ours "$ours_url"
unary connect-node "$node_url"
stream ours "$ours_url"
stream connect-node "$node_url"
awk -v a="$ours_rps" -v b="$connect_node_rps" -v c="$ours_mps" -v d="$connect_node_mps" \
  'BEGIN { printf "ratio ours/connect-node: unary %.1fx, stream %.1fx\n", a / b, c / d }'

#!/usr/bin/env bash
# Unary calls per second with p99 latency and server CPU time per call, and server-stream
# messages per second, of our RPC server against the gRPC project's C++ server (libgrpc++, gRPC
# framing) and a connect-node server (Connect framing), all implementing the same procedures.
# Every server is driven by the same client (h2load over h2c, protobuf) with the same load, one
# after the other; ours is measured with both framings.
#
#   bench/rpc/run.sh [build dir]      (default: build; a Release build with
#                                      -DCORVALT_BUILD_BENCH=ON and its bench servers built)
# Environment: UNARY_N (200000), UNARY_C (32 connections), UNARY_M (8 streams per connection),
# STREAM_N (400 streams of 1000 messages), STREAM_C (8), H2LOAD_THREADS (4), SETTLE (30: seconds
# after the load before our server's threads and memory are read again; 0 skips it), UNARY1_N
# (20000 calls of the 1-connection case, 1 stream). h2load runs min(H2LOAD_THREADS, connections)
# threads, as it refuses fewer connections than threads.
#
# Replies are checked: before every case one call is sent by check-reply.mjs (node), which checks
# the HTTP status, "grpc-status" (gRPC) or the end-of-stream message (Connect) and the number of
# messages (1 per unary call, 1000 per stream) and gives the reply's size; under load every call
# must be answered 2xx and the DATA bytes h2load received must be the calls times that size (a
# reply ended early by an error status is shorter). A wrong reply makes the script exit 1.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
server_bin="$build/bin/corvalt_rpc_bench_server"
grpc_bin="$build/bin/corvalt_grpc_bench_server"
peers="$root/testing/node/rpc-peers"
rpctest_set="$build/foundation/rpc/gen/rpctest.binpb"
UNARY_N=${UNARY_N:-200000} UNARY_C=${UNARY_C:-32} UNARY_M=${UNARY_M:-8}
STREAM_N=${STREAM_N:-400} STREAM_C=${STREAM_C:-8} T=${H2LOAD_THREADS:-4} SETTLE=${SETTLE:-30}
UNARY1_N=${UNARY1_N:-20000}
checker="$root/bench/rpc/check-reply.mjs"

for f in "$server_bin" "$rpctest_set"; do
  [ -e "$f" ] || { echo "missing $f (build corvalt_rpc_bench_server first)" >&2; exit 1; }
done
command -v h2load >/dev/null || { echo "h2load is missing (nghttp2-client)" >&2; exit 1; }
command -v node >/dev/null || { echo "node is missing (it checks the replies)" >&2; exit 1; }
wrong=0
have_grpc=0
[ -x "$grpc_bin" ] && have_grpc=1
have_node=0
command -v node >/dev/null && [ -d "$root/testing/node/node_modules" ] && have_node=1

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$server_bin" --write-requests="$work"

# Starts a server whose first output line is "listening <port>"; sets $port and $pid.
start() {
  local out="$work/$1.out"
  shift
  "$@" >"$out" 2>"$out.err" &
  pid=$!
  pids+=("$pid")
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

# CPU time (user + system, clock ticks) of a server process, all its threads included.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# p99 of the latencies (microseconds, third column) in an h2load log, in milliseconds.
p99() { sort -n -k3 "$1" | awk '{ v[NR] = $3 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2f", v[i] / 1000 }'; }

# h2load threads: it refuses more threads than connections.
threads_for() { echo $(($1 < T ? $1 : T)); }

# check_load <name> <h2load output> <calls> <bytes per reply>: every call answered 2xx and the
# DATA bytes received those of <calls> correct replies. Sets wrong=1 otherwise.
check_load() {
  local name=$1 out=$2 n=$3 per=$4 bad
  bad=$(awk -v n="$n" -v per="$per" '
    /^requests:/ { done = $6; ok = $8; failed = $10; errored = $12 }
    /^status codes:/ { s2 = $3 }
    /^traffic:/ { for (i = 1; i <= NF; i++) if ($i == "data") { d = $(i - 1); gsub(/[()]/, "", d) } }
    END {
      if (done != n || ok != n || failed != 0 || errored != 0 || s2 != n)
        printf "%s of %s done, %s succeeded, %s failed, %s errored, %s 2xx", done, n, ok, failed, errored, s2
      else if (per == 0)
        printf "no checked reply to compare the %s DATA bytes with", d
      else if (d != n * per)
        printf "%s DATA bytes, expected %d calls of %d bytes = %d", d, n, per, n * per
    }' "$out")
  if [ -n "$bad" ]; then
    echo "$name: wrong replies under load: $bad" >&2
    wrong=1
  fi
}

# reference <name> <url> <framing> <unary|stream> <body> <messages>: one checked call; prints
# the size of its reply, or sets wrong=1 and prints 0.
reference() {
  local size
  if size=$(node "$checker" "$2/rpctest.TestService/$([ "$4" = unary ] && echo ping || echo Count)" \
      "$3" "$4" "$work/$5" "$6"); then
    echo "$size"
  else
    echo "$1: wrong reply to a single call" >&2
    echo 0
  fi
}

# unary <name> <url> <pid> <framing: connect|grpc>; UNARY_N, UNARY_C and UNARY_M set the load.
unary() {
  local name=$1 url=$2 spid=$3 framing=$4
  local body=ping.bin
  local -a hdrs=(-H 'content-type: application/proto' -H 'connect-protocol-version: 1')
  if [ "$framing" = grpc ]; then
    body=ping.grpc.bin
    hdrs=(-H 'content-type: application/grpc' -H 'te: trailers')
  fi
  local per
  per=$(reference "$name" "$url" "$framing" unary "$body" 1)
  [ "$per" -gt 0 ] || wrong=1
  local before after
  before=$(cpu_ticks "$spid")
  h2load -n "$UNARY_N" -c "$UNARY_C" -m "$UNARY_M" -t "$(threads_for "$UNARY_C")" -d "$work/$body" \
    "${hdrs[@]}" --log-file="$work/$name.log" "$url/rpctest.TestService/ping" >"$work/$name.h2load"
  after=$(cpu_ticks "$spid")
  check_load "$name" "$work/$name.h2load" "$UNARY_N" "$per"
  local rps ok cpu
  rps=$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' "$work/$name.h2load")
  ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$work/$name.h2load")
  cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$UNARY_N" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
  printf '%-16s unary: %10.0f calls/s  p99 %7s ms  cpu %6s us/call  (%s of %s answered 2xx; load %s)\n' \
    "$name" "$rps" "$(p99 "$work/$name.log")" "$cpu" "$ok" "$UNARY_N" "$(cut -d' ' -f1 /proc/loadavg)"
  eval "${name//-/_}_rps=$rps ${name//-/_}_cpu=$cpu"
}

# stream <name> <url> <pid> <framing>
stream() {
  local name=$1 url=$2 spid=$3 framing=$4
  local -a hdrs=(-H 'content-type: application/connect+proto' -H 'connect-protocol-version: 1')
  [ "$framing" = grpc ] && hdrs=(-H 'content-type: application/grpc' -H 'te: trailers')
  local per
  per=$(reference "$name" "$url" "$framing" stream count.bin 1000)
  [ "$per" -gt 0 ] || wrong=1
  local before after
  before=$(cpu_ticks "$spid")
  h2load -n "$STREAM_N" -c "$STREAM_C" -m 1 -t "$(threads_for "$STREAM_C")" -d "$work/count.bin" \
    "${hdrs[@]}" "$url/rpctest.TestService/Count" >"$work/$name.stream"
  after=$(cpu_ticks "$spid")
  check_load "$name" "$work/$name.stream" "$STREAM_N" "$per"
  local secs ok mps cpu
  secs=$(sed -n 's/^finished in \([0-9.]*\)\(m\{0,1\}s\),.*/\1 \2/p' "$work/$name.stream" |
    awk '{ print ($2 == "ms") ? $1 / 1000 : $1 }')
  ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$work/$name.stream")
  mps=$(awk -v n="$STREAM_N" -v s="$secs" 'BEGIN { printf "%.0f", n * 1000 / s }')
  cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$STREAM_N" 'BEGIN { printf "%.2f", t / hz * 1e6 / (n * 1000) }')
  printf '%-16s stream: %10s messages/s  cpu %6s us/message  (%s streams of 1000, %s answered 2xx)\n' \
    "$name" "$mps" "$cpu" "$STREAM_N" "$ok"
  eval "${name//-/_}_mps=$mps"
}

start ours "$server_bin"
ours_url="http://127.0.0.1:$port"
ours_pid=$pid
ours_threads0=$(threads_of "$ours_pid")
ours_rss0=$(rss_of "$ours_pid")
if ((have_grpc)); then
  start grpc-cpp "$grpc_bin"
  grpc_url="http://127.0.0.1:$port"
  grpc_pid=$pid
fi
if ((have_node)); then
  start connect-node node "$peers/connect-server.mjs" --rpctest="$rpctest_set" --h2c=1
  node_url="http://127.0.0.1:$port"
  node_pid=$pid
fi

echo "RPC benchmark on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg):" \
  "h2load -c $UNARY_C -m $UNARY_M -t min($T, connections), h2c, protobuf"
# A short warm-up of every server (JIT, connection pools).
UNARY_N=5000 unary ours "$ours_url" "$ours_pid" connect >/dev/null
((have_grpc)) && UNARY_N=5000 unary grpc-cpp "$grpc_url" "$grpc_pid" grpc >/dev/null
((have_node)) && UNARY_N=5000 unary connect-node "$node_url" "$node_pid" connect >/dev/null
unary ours-grpc "$ours_url" "$ours_pid" grpc
if ((have_grpc)); then
  unary grpc-cpp "$grpc_url" "$grpc_pid" grpc
  awk -v a="$ours_grpc_rps" -v b="$grpc_cpp_rps" -v c="$ours_grpc_cpu" -v d="$grpc_cpp_cpu" \
    'BEGIN { printf "ratio ours/grpc-cpp (gRPC unary): calls/s %.2fx, cpu per call %.2fx\n", a / b, c / d }'
fi
# One connection, one call at a time: latency bound rather than throughput bound.
echo "1 connection, 1 stream:"
UNARY_N=$UNARY1_N UNARY_C=1 UNARY_M=1 unary ours-grpc-1 "$ours_url" "$ours_pid" grpc
if ((have_grpc)); then
  UNARY_N=$UNARY1_N UNARY_C=1 UNARY_M=1 unary grpc-cpp-1 "$grpc_url" "$grpc_pid" grpc
  awk -v a="$ours_grpc_1_rps" -v b="$grpc_cpp_1_rps" -v c="$ours_grpc_1_cpu" -v d="$grpc_cpp_1_cpu" \
    'BEGIN { printf "ratio ours/grpc-cpp (gRPC unary, 1 connection): calls/s %.2fx, cpu per call %.2fx\n", a / b, c / d }'
fi
echo "$UNARY_C connections, $UNARY_M streams each:"
unary ours-connect "$ours_url" "$ours_pid" connect
((have_node)) && unary connect-node "$node_url" "$node_pid" connect
stream ours-grpc "$ours_url" "$ours_pid" grpc
((have_grpc)) && stream grpc-cpp "$grpc_url" "$grpc_pid" grpc
stream ours-connect "$ours_url" "$ours_pid" connect
((have_node)) && stream connect-node "$node_url" "$node_pid" connect
if ((have_grpc)); then
  awk -v a="$ours_grpc_mps" -v b="$grpc_cpp_mps" 'BEGIN { printf "ratio ours/grpc-cpp (gRPC stream): %.1fx\n", a / b }'
fi
if ((have_node)); then
  awk -v a="$ours_connect_rps" -v b="$connect_node_rps" -v c="$ours_connect_mps" -v d="$connect_node_mps" \
    'BEGIN { printf "ratio ours/connect-node: unary %.1fx, stream %.1fx\n", a / b, c / d }'
fi

echo "ours right after the load: $(threads_of "$ours_pid") threads, RSS $(rss_of "$ours_pid") kB" \
  "(at start: $ours_threads0 threads, $ours_rss0 kB)"
if [ "$SETTLE" -gt 0 ]; then
  sleep "$SETTLE"
  echo "ours ${SETTLE} s after the load: $(threads_of "$ours_pid") threads, RSS $(rss_of "$ours_pid") kB"
fi
if ((wrong)); then
  echo "rpc benchmark: wrong replies (see above)" >&2
  exit 1
fi

#!/usr/bin/env bash
# Load test of the mock proxy against mitmproxy (mitmdump with mitm_addon.py), both sending every
# request to the same mock backend on loopback. One request per connection, plain HTTP and
# intercepted HTTPS, 1 and 50 clients, bounded request counts. Prints requests per second, p50
# and p99 latency, and each proxy's CPU time per request (from /proc); then the first connection
# to new hosts (a leaf issued each) against a cached host, for our proxy: while its pool of leaf
# keys lasts (goal: p50 under 10 ms and p99 under 50 ms; exit 1 on a miss), then past it.
#
#   bench/mockproxy/run.sh [build dir]   (default: $BUILD_DIR or build, with -DCORVALT_BUILD_BENCH=ON)
# Environment: REQUESTS=2000 (per case), NEW_HOSTS=50 (past the pool).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-${BUILD_DIR:-build}}
requests=${REQUESTS:-2000}
new_hosts=${NEW_HOSTS:-50}
bin="$build/bin/corvalt_mockproxy_bench"
command -v mitmdump >/dev/null || { echo "run.sh: mitmdump is not installed" >&2; exit 1; }
[ -x "$bin" ] || cmake --build "$build" --target corvalt_mockproxy_bench

work=$(mktemp -d)
ours_pid="" mitm_pid="" backend_pid=""
cleanup() {
  for p in $ours_pid $mitm_pid $backend_pid; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_line() {  # file pattern [tries of 50 ms]
  for _ in $(seq 1 "${3:-200}"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "run.sh: no '$2' in $1" >&2; cat "$1" >&2; exit 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

"$bin" serve "$work" >"$work/ours.out" 2>&1 &
ours_pid=$!
# The proxy is announced once its pool of leaf keys is full (a few seconds of key making).
wait_line "$work/ours.out" "proxy=" 2400
ours_port=$(sed -n 's/.*proxy=\([0-9]*\).*/\1/p' "$work/ours.out")
pool=$(sed -n 's/.*pool=\([0-9]*\).*/\1/p' "$work/ours.out")
pool_kib=$(sed -n 's/.*pool_kib=\([0-9]*\).*/\1/p' "$work/ours.out")

"$bin" backend >"$work/backend.out" 2>&1 &
backend_pid=$!
wait_line "$work/backend.out" "backend="
backend_port=$(sed -n 's/backend=\([0-9]*\).*/\1/p' "$work/backend.out")
mitm_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
BENCH_BACKEND_PORT=$backend_port mitmdump -q --listen-host 127.0.0.1 --listen-port "$mitm_port" \
  --set confdir="$work/mitm" --set connection_strategy=lazy --ssl-insecure -s bench/mockproxy/mitm_addon.py >"$work/mitm.out" 2>&1 &
mitm_pid=$!
for _ in $(seq 1 200); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $mitm_port), 1)" 2>/dev/null && break
  sleep 0.1
done

run_case() {  # name pid port mode clients count [unique]
  local before after out
  before=$(cpu_ticks "$2")
  out=$("$bin" load "$3" "$4" "$5" "$6" ${7:-})
  after=$(cpu_ticks "$2")
  printf '%-8s %-6s clients=%-3s %s cpu_ms_per_req=%.3f\n' "$1" "$4" "$5" "$out" \
    "$(echo "($after - $before) * 1000 / $hz / $6" | bc -l)"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in plain https; do
  for clients in 1 50; do
    run_case ours "$ours_pid" "$ours_port" "$mode" "$clients" "$requests"
    run_case mitmproxy "$mitm_pid" "$mitm_port" "$mode" "$clients" "$requests"
  done
done
echo "first connection to new hosts (leaf issued) against a cached host, ours, 1 client:"
# The pool has refilled during the load cases above (each key goes to one certificate only).
first=$(run_case ours "$ours_pid" "$ours_port" https 1 "$pool" unique)
echo "$first   (new hosts while the pool of $pool keys lasts, $pool_kib KiB)"
run_case ours "$ours_pid" "$ours_port" https 1 "$new_hosts" unique
echo "   (new hosts past the pool)"
run_case ours "$ours_pid" "$ours_port" https 1 "$new_hosts"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
p50=$(sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<<"$first")
p99=$(sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p' <<<"$first")
if [ "$(echo "$p50 < 10 && $p99 < 50" | bc -l)" = 1 ]; then
  echo "goal met: first connection to a new host p50 $p50 ms (< 10), p99 $p99 ms (< 50)"
else
  echo "goal missed: first connection to a new host p50 $p50 ms (< 10), p99 $p99 ms (< 50)"
  exit 1
fi

#!/usr/bin/env bash
# Slow clients against the mock proxy: CONNECTIONS connections that each send the start of a
# request head and then one more byte every INTERVAL seconds, for DURATION seconds, against a
# mock proxy with its default settings in a process of its own. Prints that process's threads and
# resident memory at rest, once all connections are open and every 5 s after, with how many
# connections it holds, refused at once and cut later (by the request-head deadline).
#
#   bench/mockproxy/hold.sh [build dir]   (default: $BUILD_DIR or build-bench, configured with
#                                          -DCORVALT_BUILD_BENCH=ON)
# Environment: CONNECTIONS=3000, INTERVAL=5, DURATION=45.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-${BUILD_DIR:-build-bench}}
connections=${CONNECTIONS:-3000}
interval=${INTERVAL:-5}
seconds=${DURATION:-45}
bin="$build/bin/corvalt_mockproxy_hold_bench"
[ -x "$bin" ] || cmake --build "$build" -j 4 --target corvalt_mockproxy_hold_bench

# Both processes hold a descriptor per connection.
need=$((connections + 256))
if [ "$(ulimit -n)" -lt "$need" ]; then
  ulimit -n "$need" || { echo "hold.sh: cannot raise the descriptor limit to $need" >&2; exit 1; }
fi

work=$(mktemp -d)
serve_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$bin" serve >"$work/serve.out" 2>&1 &
serve_pid=$!
for _ in $(seq 1 200); do grep -q "proxy=" "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
grep -q "proxy=" "$work/serve.out" || { echo "hold.sh: the proxy did not start" >&2; cat "$work/serve.out" >&2; exit 1; }
port=$(sed -n 's/.*proxy=\([0-9]*\).*/\1/p' "$work/serve.out")
echo "mock proxy on port $port (pid $serve_pid); $connections connections, a byte every ${interval} s, ${seconds} s"
"$bin" hold "$port" "$serve_pid" "$connections" "$interval" "$seconds"

#!/usr/bin/env bash
# Root's requests through a mock proxy beside another user's crowd: the latency of REQUESTS
# requests of root (GET through the proxy to its mock backend, each on its own connection,
# INTERVAL_MS apart, one at a time), first alone, then while each of N processes of the user
# nobody (uid 65534) holds IDLE idle connections bound to lo to the proxy and makes RATE more a
# second (for each N of CROWDS). Such callers are judged by a reading of the machine's sockets
# (their exact look-up misses a socket bound to a device), root's are found at once: root's
# requests must not wait behind the readings. Prints p50, p90 and max for each case, the ratio
# of each p50 to the p50 alone, and what each crowd made and had closed by the proxy (refused).
# Exits 1 when a p50 beside a crowd is more than MAX_RATIO times the p50 alone, or when a
# request of root failed.
#
# The proxy is corvalt_mockproxy_bench's "serve" (bench/mockproxy: a mock proxy with its default
# settings and intercepting, and its mock backend, in one process). Everything runs in a network
# namespace of its own (only its lo, up), so another user's crowd on the machine's loopback does
# not weigh on anything else running there, nor its sockets on this proxy's readings.
#
#   bench/peer/proxy_beside.sh [build dir]   (default: $BUILD_DIR or build-bench, a Release tree
#                                  with the benchmarks: cmake -S . -B build-bench -G Ninja
#                                  -DCMAKE_BUILD_TYPE=Release -DCORVALT_BUILD_BENCH=ON)
# Environment: REQUESTS (200), INTERVAL_MS (20), IDLE (6000), RATE (20), CROWDS (the numbers of
# crowd processes, one case each: "1 8"), SETTLE_S (seconds between the crowds' last idle
# connection and root's first request, 2), MAX_RATIO (3), JOBS (ninja's jobs, 4), PROXY (the
# corvalt_mockproxy_bench to measure; default the build dir's: another tree's build measures
# that tree's proxy, e.g. PROXY=/work/old/build-bench/bin/corvalt_mockproxy_bench; the crowd and
# the requests are always the build dir's). Needs root (the namespace, the other user).
set -euo pipefail
SELF=$(realpath "$0")
cd "$(dirname "$0")/../.."

BUILD_DIR=${1:-${BUILD_DIR:-build-bench}}
REQUESTS=${REQUESTS:-200} INTERVAL_MS=${INTERVAL_MS:-20} IDLE=${IDLE:-6000} RATE=${RATE:-20}
CROWDS=${CROWDS:-"1 8"} SETTLE_S=${SETTLE_S:-2} MAX_RATIO=${MAX_RATIO:-3}
[ "$(id -u)" = 0 ] || { echo "proxy_beside.sh: needs root (a network namespace, another user)" >&2; exit 2; }

if [ -z "${PROXY_BESIDE_IN_NETNS:-}" ]; then
  targets=(corvalt_peer_proxy_beside)
  [[ -n "${PROXY:-}" ]] || targets+=(corvalt_mockproxy_bench)
  ninja -C "$BUILD_DIR" -j"${JOBS:-4}" "${targets[@]}" >/dev/null
  exec env PROXY_BESIDE_IN_NETNS=1 unshare --net "$SELF" "$@"
fi
ip link set lo up
PROXY=${PROXY:-$BUILD_DIR/bin/corvalt_mockproxy_bench}
BESIDE="$(realpath "$BUILD_DIR/bin/corvalt_peer_proxy_beside")"
OTHER_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# Each crowd holds a descriptor per connection (it raises its soft limit to the hard one).
need=$((IDLE + RATE * 600 + 256))
if (($(ulimit -Hn) < need)) && ! ulimit -Hn "$need" 2>/dev/null; then
  echo "proxy_beside.sh: the crowds need $need open files; the hard limit is $(ulimit -Hn)" >&2
  exit 1
fi

work=$(mktemp -d)
chmod 755 "$work"
proxy_pid=""
crowds=()
cleanup() {
  for p in "${crowds[@]}" $proxy_pid; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

"$PROXY" serve "$work" >"$work/proxy.out" 2>&1 &
proxy_pid=$!
# The proxy is announced once its pool of leaf keys is full (seconds of key making).
for _ in $(seq 1200); do
  grep -q "proxy=" "$work/proxy.out" && break
  kill -0 "$proxy_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "proxy=" "$work/proxy.out" || {
  echo "proxy_beside.sh: the proxy did not start" >&2
  cat "$work/proxy.out" >&2
  exit 1
}
port=$(sed -n 's/.*proxy=\([0-9]*\).*/\1/p' "$work/proxy.out")
cpu_s() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.1f", ($12 + $13) / hz }' \
    "/proc/$proxy_pid/stat"
}

echo "mock proxy $PROXY on 127.0.0.1:$port (pid $proxy_pid), $(nproc) CPUs"
echo "root: $REQUESTS requests, each on its own connection, ${INTERVAL_MS} ms apart;" \
  "each crowd process: $IDLE idle connections of uid 65534 bound to lo, then $RATE more a second"
printf '%-28s %9s %9s %9s %7s %7s %10s  %s\n' case p50_ms p90_ms max_ms failed ratio \
  "proxy_cpu" "load average"

status=0
p50_alone=""
measure() {
  local name=$1 out p50 p90 max failed ratio cpu0
  cpu0=$(cpu_s)
  out=$("$BESIDE" requests "$port" "$REQUESTS" "$INTERVAL_MS")
  p50=$(sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<<"$out")
  p90=$(sed -n 's/.*p90_ms=\([0-9.]*\).*/\1/p' <<<"$out")
  max=$(sed -n 's/.*max_ms=\([0-9.]*\).*/\1/p' <<<"$out")
  failed=$(sed -n 's/.*failed=\([0-9]*\).*/\1/p' <<<"$out")
  [[ -n "$p50_alone" ]] || p50_alone=$p50
  ratio=$(awk -v a="$p50" -v b="$p50_alone" 'BEGIN { printf "%.1f", a / b }')
  printf '%-28s %9s %9s %9s %7s %7s %9ss  %s\n' "$name" "$p50" "$p90" "$max" "$failed" \
    "${ratio}x" "$(awk -v a="$(cpu_s)" -v b="$cpu0" 'BEGIN { printf "%.1f", a - b }')" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  ((failed == 0)) || status=1
  if awk -v r="$ratio" -v max="$MAX_RATIO" 'BEGIN { exit !(r > max) }'; then status=1; fi
}

measure alone
for n in $CROWDS; do
  crowds=()
  for ((i = 0; i < n; i++)); do
    # Each process from an address of its own: the ports of one address would not go round.
    "${OTHER_USER[@]}" "$BESIDE" crowd "$port" "$IDLE" "$RATE" "127.0.0.$((10 + i))" lo \
      >"$work/crowd.$i" 2>&1 &
    crowds+=($!)
  done
  t0=$(date +%s%N)
  for ((i = 0; i < n; i++)); do
    until grep -q '^open' "$work/crowd.$i"; do
      kill -0 "${crowds[$i]}" 2>/dev/null || { cat "$work/crowd.$i" >&2; exit 1; }
      sleep 0.1
    done
  done
  opened_s=$(awk -v ns=$(($(date +%s%N) - t0)) 'BEGIN { printf "%.1f", ns / 1e9 }')
  sleep "$SETTLE_S"
  measure "beside $n crowd process(es)"
  kill -TERM "${crowds[@]}"
  wait "${crowds[@]}" || true
  for ((i = 0; i < n; i++)); do
    echo "    crowd $i: $(tr '\n' ' ' <"$work/crowd.$i")"
  done
  echo "    (the crowds' idle connections were all open after ${opened_s} s)"
  crowds=()
  # The proxy finishes with the crowd's connections before the next case.
  sleep 3
done
kill -0 "$proxy_pid" 2>/dev/null || { echo "the proxy ended" >&2; cat "$work/proxy.out" >&2; exit 1; }
exit "$status"

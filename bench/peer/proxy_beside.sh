#!/usr/bin/env bash
# Root's requests through a mock proxy beside another user's crowd: the latency of REQUESTS
# requests of root (GET through the proxy to its mock backend, each on its own connection,
# INTERVAL_MS apart, one at a time), first alone, then while each of N processes of the user
# nobody (uid 65534) holds IDLE idle connections bound to lo to the proxy and makes RATE more a
# second (for each N of CROWDS), then while such a process opens BURST connections bound to lo
# every BURST_EVERY_MS for BURST_S seconds, each burst closed as the next begins (more callers
# waiting for their judgement than the usual limit of open files holds). Such callers are judged
# by a reading of the machine's sockets (their exact look-up misses a socket bound to a device),
# root's are found at once: root's requests must not wait behind the readings, nor find the
# proxy out of descriptors. Prints p50, p90 and max for each case, how many took over 100 ms, how
# long root's requests took in all, the ratio of each p50 to the p50 alone, and what each crowd
# made and had closed by the proxy (refused). Exits 1 when a p50
# beside a crowd or the bursts is more than MAX_RATIO times the p50 alone, or when a request of
# root failed.
#
# The proxy is corvalt_mockproxy_bench's "serve" (bench/mockproxy: a mock proxy with its default
# settings and intercepting, and its mock backend, in one process), started with the usual soft
# limit of open files (PROXY_FILES); it raises that to the hard one as the client does. Everything
# runs in a network namespace of its own (only its lo, up), so another user's crowd on the
# machine's loopback does not weigh on anything else running there, nor its sockets on this
# proxy's readings.
#
#   bench/peer/proxy_beside.sh [build dir]   (default: $BUILD_DIR or build-bench, a Release tree
#                                  with the benchmarks: cmake -S . -B build-bench -G Ninja
#                                  -DCMAKE_BUILD_TYPE=Release -DCORVALT_BUILD_BENCH=ON)
# Environment: REQUESTS (200), INTERVAL_MS (20), IDLE (6000), RATE (20), CROWDS (the numbers of
# crowd processes, one case each: "1 8"; "" for none), SETTLE_S (seconds between the crowds' last
# idle connection and root's first request, 2), BURST (3000; 0 for no bursts), BURST_EVERY_MS
# (300), BURST_S (12; root's requests begin after the first burst and must end before the
# last), PROXY_FILES (the soft limit of open files the proxy starts with, 1024), PROXY_HARD_FILES
# (its hard limit, default this script's: 1024 measures a proxy that cannot raise its limit),
# MAX_RATIO (3), JOBS (ninja's jobs, 4), PROXY (the corvalt_mockproxy_bench to measure; default
# the build dir's: another tree's build measures that tree's proxy, e.g.
# PROXY=/work/old/build-bench/bin/corvalt_mockproxy_bench; the crowd and the requests are always
# the build dir's). Needs root (the namespace, the other user).
set -euo pipefail
SELF=$(realpath "$0")
cd "$(dirname "$0")/../.."

BUILD_DIR=${1:-${BUILD_DIR:-build-bench}}
REQUESTS=${REQUESTS:-200} INTERVAL_MS=${INTERVAL_MS:-20} IDLE=${IDLE:-6000} RATE=${RATE:-20}
CROWDS=${CROWDS-"1 8"} SETTLE_S=${SETTLE_S:-2} MAX_RATIO=${MAX_RATIO:-3}
BURST=${BURST:-3000} BURST_EVERY_MS=${BURST_EVERY_MS:-300} BURST_S=${BURST_S:-12}
PROXY_FILES=${PROXY_FILES:-1024} PROXY_HARD_FILES=${PROXY_HARD_FILES:-}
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

# Each crowd process holds a descriptor per connection, the bursts' process two bursts' worth at
# most (they raise their soft limit to the hard one).
need=$((2 * BURST + 256))
[[ -z "$CROWDS" ]] || need=$((need > IDLE + RATE * 600 + 256 ? need : IDLE + RATE * 600 + 256))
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

(
  ulimit -Sn "$PROXY_FILES"
  [[ -z "$PROXY_HARD_FILES" ]] || ulimit -Hn "$PROXY_HARD_FILES"
  exec "$PROXY" serve "$work"
) >"$work/proxy.out" 2>&1 &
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
# The namespace's connections dropped at a listener's full accept queue so far (the kernel's
# count): a caller whose handshake is dropped there tries again after a second.
listen_overflows() {
  awk '/^TcpExt:/ { if (!k) { for (i = 1; i <= NF; i++) if ($i == "ListenOverflows") k = i }
                    else print $k }' /proc/net/netstat
}
cpu_s() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.1f", ($12 + $13) / hz }' \
    "/proc/$proxy_pid/stat"
}

echo "mock proxy $PROXY on 127.0.0.1:$port (pid $proxy_pid), $(nproc) CPUs;" \
  "open files: $(awk '/^Max open files/ { print $4, "soft,", $5, "hard" }' "/proc/$proxy_pid/limits")"
echo "root: $REQUESTS requests, each on its own connection, ${INTERVAL_MS} ms apart;" \
  "each crowd process: $IDLE idle connections of uid 65534 bound to lo, then $RATE more a second;" \
  "bursts: $BURST connections of uid 65534 bound to lo every ${BURST_EVERY_MS} ms for ${BURST_S} s"
printf '%-28s %9s %9s %9s %6s %7s %7s %7s %10s  %s\n' case p50_ms p90_ms max_ms slow all_s \
  failed ratio "proxy_cpu" "load average"

status=0
p50_alone=""
measure() {
  local name=$1 out p50 p90 max slow all failed ratio cpu0
  cpu0=$(cpu_s)
  out=$("$BESIDE" requests "$port" "$REQUESTS" "$INTERVAL_MS")
  p50=$(sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<<"$out")
  p90=$(sed -n 's/.*p90_ms=\([0-9.]*\).*/\1/p' <<<"$out")
  max=$(sed -n 's/.*max_ms=\([0-9.]*\).*/\1/p' <<<"$out")
  slow=$(sed -n 's/.*slow=\([0-9]*\).*/\1/p' <<<"$out")
  all=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$out")
  failed=$(sed -n 's/.*failed=\([0-9]*\).*/\1/p' <<<"$out")
  [[ -n "$p50_alone" ]] || p50_alone=$p50
  ratio=$(awk -v a="$p50" -v b="$p50_alone" 'BEGIN { printf "%.1f", a / b }')
  printf '%-28s %9s %9s %9s %6s %7s %7s %7s %9ss  %s\n' "$name" "$p50" "$p90" "$max" "$slow" \
    "$all" "$failed" "${ratio}x" "$(awk -v a="$(cpu_s)" -v b="$cpu0" 'BEGIN { printf "%.1f", a - b }')" \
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
if ((BURST > 0)); then
  overflows0=$(listen_overflows)
  "${OTHER_USER[@]}" "$BESIDE" bursts "$port" "$BURST" "$BURST_EVERY_MS" "$BURST_S" lo \
    >"$work/bursts" 2>&1 &
  crowds=($!)
  until grep -q '^burst 1$' "$work/bursts"; do
    kill -0 "${crowds[0]}" 2>/dev/null || { cat "$work/bursts" >&2; exit 1; }
    sleep 0.05
  done
  measure "beside bursts of $BURST"
  if ! kill -0 "${crowds[0]}" 2>/dev/null; then
    echo "    (root's requests outlasted the bursts: the last of them went alone)"
  fi
  wait "${crowds[@]}" || true
  echo "    $(tail -n 1 "$work/bursts")"
  echo "    (handshakes dropped at the proxy's full accept queue: $(($(listen_overflows) - overflows0)))"
  crowds=()
fi
kill -0 "$proxy_pid" 2>/dev/null || { echo "the proxy ended" >&2; cat "$work/proxy.out" >&2; exit 1; }
exit "$status"

#!/usr/bin/env bash
# What a flood of refused callers does to a running corvalt-client's log (mode "go", logging at
# warn): for DURATION seconds PROCS processes of the user nobody (uid 65534) connect to the agent
# web's plain listener (CV_HTTP_PORT) as fast as they can, each connection sending a request and
# closing at once (corvalt-test-caller --then close, BATCH connections a process, started again
# and again). Prints how many connections were made, and what the client wrote to data/logs
# (agent.log and its rotated backups agent-<time>.log, followed as they are written by
# follow_logs.py) during the flood and in the AFTER_S seconds after it, when the count of the
# last refusals is due: lines, bytes, lines of refusals (one a caller, and counted ones with the
# sum of their counts); and whether the first line of agent.log, written before the flood, is
# still in the log files at the end. Also the client's CPU time over the flood.
#
#   bench/peer/flood.sh [build dir]   (default: $BUILD_DIR or build-bench, a Release tree:
#                                  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release)
# Environment: DURATION (60), PROCS (4), BATCH (1000), AFTER_S (11: refusals are counted over
# 10 s), CLIENT (the corvalt-client to measure; default the build dir's: another tree's build
# measures that tree, e.g. CLIENT=/work/old/build-bench/bin/corvalt-client; the caller is always
# the build dir's). Runs as root: the callers are started as nobody through setpriv.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/client.sh"
cd "$(dirname "$0")/../.."

BUILD_DIR=${1:-${BUILD_DIR:-build-bench}}
DURATION=${DURATION:-60} PROCS=${PROCS:-4} BATCH=${BATCH:-1000} AFTER_S=${AFTER_S:-11}
targets=(corvalt_test_caller)
[[ -n "${CLIENT:-}" ]] || targets+=(corvalt-client)
ninja -C "$BUILD_DIR" -j"${JOBS:-4}" "${targets[@]}" >/dev/null
CLIENT=${CLIENT:-$BUILD_DIR/bin/corvalt-client}
CALLER="$BUILD_DIR/bin/corvalt-test-caller"
FOLLOW="$(pwd)/bench/peer/follow_logs.py"
REQUEST='GET /agent/api/v1/agent/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'

if [[ $(id -u) != 0 ]]; then
  echo "flood.sh: run as root (the callers are started as nobody)" >&2
  exit 1
fi

peer_start_client "$CLIENT"
logs="$work/data/logs"
sleep 1
earlier=$(head -n 1 "$logs/agent.log")
[[ -n "$earlier" ]] || { echo "flood.sh: nothing in agent.log before the flood" >&2; exit 1; }

: >"$work/follow.out"
python3 "$FOLLOW" "$logs" "$work/mark" "$work/stop" >"$work/follow.out" &
follower=$!
until grep -q '^ready' "$work/follow.out"; do sleep 0.05; done

cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat"; }

# One process of the flood: callers one after the other until the end; "made failed" at the end
# (a caller that fails stops at the failed connection, and its connections are not counted).
flood() {
  local n=$1 end=$2 made=0 failed=0 out
  while (($(date +%s%N) < end)); do
    if out=$("${OTHER_USER[@]}" "$CALLER" --send "$REQUEST" --then close --count "$BATCH" \
      "127.0.0.1:$http_port" 2>>"$work/flood.err"); then
      made=$((made + ${out#done }))
    else
      failed=$((failed + 1))
    fi
  done
  echo "$made $failed" >"$work/flood.$n"
}

cpu0=$(cpu_ticks)
t0=$(date +%s%N)
end=$((t0 + DURATION * 1000000000))
floods=()
for ((i = 0; i < PROCS; i++)); do
  flood "$i" "$end" &
  floods+=($!)
done
wait "${floods[@]}"
elapsed_ms=$((($(date +%s%N) - t0) / 1000000))
cpu1=$(cpu_ticks)
touch "$work/mark"
sleep "$AFTER_S"
touch "$work/stop"
wait "$follower"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "corvalt-client ended" >&2
  cat "$work/client.out" >&2
  exit 1
fi

made=0 failed=0
for ((i = 0; i < PROCS; i++)); do
  read -r m f <"$work/flood.$i"
  made=$((made + m)) failed=$((failed + f))
done
survived=no
grep -qxF -- "$earlier" "$logs"/agent*.log && survived=yes
files=$(find "$logs" -maxdepth 1 -name 'agent*.log' | wc -l)
size=$(find "$logs" -maxdepth 1 -name 'agent*.log' -printf '%s\n' |
  awk '{ s += $1 } END { print s + 0 }')

echo "corvalt-client $CLIENT, $(nproc) CPUs; flood of uid 65534 on the agent web plain listener"
echo "connections made: $made in $elapsed_ms ms ($((made * 1000 / elapsed_ms))/s) by $PROCS" \
  "processes of $BATCH; callers failed: $failed"
echo "client CPU over the flood: $(awk -v t=$((cpu1 - cpu0)) -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "%.1f", t / hz }') s"
printf '%-22s %10s %12s %14s %14s %12s\n' "log written" lines bytes "single refusals" \
  "counted lines" "their counts"
row() {
  printf '%-22s %10s %12s %14s %14s %12s\n' "$1" "$2" "$3" "$4" "$5" "$6"
}
read -r _ _ l1 _ b1 _ s1 _ c1 _ n1 < <(grep '^mark' "$work/follow.out")
read -r _ _ l2 _ b2 _ s2 _ c2 _ n2 < <(grep '^stop' "$work/follow.out")
row "during the flood" "$l1" "$b1" "$s1" "$c1" "$n1"
row "in the ${AFTER_S} s after" $((l2 - l1)) $((b2 - b1)) $((s2 - s1)) $((c2 - c1)) $((n2 - n1))
echo "refused callers logged (single + counted): $((s2 + n2)) of $made"
echo "log files at the end: $files, $size bytes"
echo "line written before the flood still in the log: $survived"
echo "  ($earlier)" | cut -c1-160
if [[ -s "$work/flood.err" ]]; then
  echo "caller errors (first 3):"
  sort "$work/flood.err" | uniq -c | sort -rn | head -3
fi

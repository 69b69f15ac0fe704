#!/usr/bin/env bash
# The check of who is calling, as a caller that closes at once costs it: a running
# corvalt-client (mode "go") and CALLERS connections to its agent web listener (plain HTTP on
# 127.0.0.1:CV_HTTP_PORT, behind the local guard) made two ways, callers that send a request and
# read the reply and callers that connect, send and close at once (whose socket is gone when the
# client asks the kernel about it). Prints the client's CPU time per caller for both side by
# side and their ratio, and how many closing callers the client refused as gone. Exits 1 when a
# reading caller gets no reply, or when the closing callers cost more than 1.5 times the
# reading ones.
#
#   bench/peer/run.sh [build dir]     (default: $BUILD_DIR or build-bench, a Release tree:
#                                      cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release)
# Environment: CALLERS (per way, 10000), THREADS (callers at once, 8), ROWS (idle loopback
# connections' rows added to /proc/net/tcp meanwhile, as on a busy machine, 0), MAX_RATIO (1.5),
# CLIENT (the corvalt-client to measure; default the build dir's: another tree's build measures
# that tree, e.g. CLIENT=/work/old/build-bench/bin/corvalt-client).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/client.sh"
cd "$(dirname "$0")/../.."

BUILD_DIR=${1:-${BUILD_DIR:-build-bench}}
CALLERS=${CALLERS:-10000} THREADS=${THREADS:-8} ROWS=${ROWS:-0} MAX_RATIO=${MAX_RATIO:-1.5}
targets=(corvalt_peer_callers)
[[ -n "${CLIENT:-}" ]] || targets+=(corvalt-client)
ninja -C "$BUILD_DIR" -j"${JOBS:-4}" "${targets[@]}" >/dev/null
CLIENT=${CLIENT:-$BUILD_DIR/bin/corvalt-client}

peer_start_client "$CLIENT"
path=/agent/api/v1/agent/status

echo "corvalt-client agent web listener, $(nproc) CPUs, client $CLIENT"
out=$("$BUILD_DIR/bin/corvalt_peer_callers" "$http_port" "$pid" "$CALLERS" "$THREADS" "$ROWS" "$path")
echo "$out"
# The first caller refused as gone is logged with the reason ("the caller's socket is gone"); later
# ones within 10 s only add to the count of a line "refused local callers running as another
# user" with the uid "unknown", which a stop of the client writes at once. The callers run as
# this user, so a caller of unknown user is one whose socket was gone (the count does not give
# the reason; a failed look-up would count too).
kill -TERM "$pid"
wait "$pid" || true
pid=""
gone=$(awk '/"msg":"refused a local caller running as another user"/ && /socket is gone/ { n++ }
  /"msg":"refused local callers running as another user"/ && /"uid":"unknown"/ {
    if (match($0, /"count":[0-9]+/)) n += substr($0, RSTART + 8, RLENGTH - 8)
  }
  END { print n + 0 }' "$work/data/logs"/agent*.log)
echo "closing callers refused as gone: $gone of $((CALLERS + 100)) (100 of them warm-up)"
ratio=$(sed -n 's/^ratio closing\/reading: //p' <<<"$out")
awk -v r="$ratio" -v max="$MAX_RATIO" 'BEGIN { exit !(r <= max) }' || {
  echo "closing callers cost ${ratio}x the reading ones (more than ${MAX_RATIO}x)" >&2
  exit 1
}

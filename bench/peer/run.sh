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
# connections' rows added to /proc/net/tcp meanwhile, as on a busy machine, 0), MAX_RATIO (1.5).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../client/install.sh"
cd "$(dirname "$0")/../.."

BUILD_DIR=${1:-${BUILD_DIR:-build-bench}}
CALLERS=${CALLERS:-10000} THREADS=${THREADS:-8} ROWS=${ROWS:-0} MAX_RATIO=${MAX_RATIO:-1.5}
ninja -C "$BUILD_DIR" -j"${JOBS:-4}" corvalt-client corvalt_peer_callers >/dev/null
BIN="$BUILD_DIR/bin/corvalt-client"

client_workdir

# A client whose web application (CV_APP_SERVER_URL below) is not there.
client_install "$work"
http_port=$(free_port)

env -i PATH="$PATH" HOME="$work" CV_ROOT_DIR="$work/root" CV_DATA_DIR="$work/data" \
  CV_EXECUTION_MODE=go CV_STARTER_PORT="$(free_port)" CV_HTTP_PORT="$http_port" \
  CV_HTTPS_PORT="$(free_port)" CV_IS_HEADLESS=true CV_IS_MOBILE_DISABLED=true \
  CV_APP_SERVER_URL=http://127.0.0.1:1 CV_LOGGING_LEVEL=warn "$BIN" >"$work/client.out" 2>&1 &
pid=$!
path=/agent/api/v1/agent/status
for _ in $(seq 300); do
  curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$http_port$path" && break
  kill -0 "$pid" 2>/dev/null || { echo "corvalt-client ended during start" >&2; cat "$work/client.out" >&2; exit 1; }
  sleep 0.1
done

echo "corvalt-client agent web listener, $(nproc) CPUs, build $BUILD_DIR"
out=$("$BUILD_DIR/bin/corvalt_peer_callers" "$http_port" "$pid" "$CALLERS" "$THREADS" "$ROWS" "$path")
echo "$out"
gone=$(grep -c "refused a local caller.*socket is gone" "$work/data/logs/agent.log" || true)
echo "closing callers refused as gone: $gone of $((CALLERS + 100)) (100 of them warm-up)"
ratio=$(sed -n 's/^ratio closing\/reading: //p' <<<"$out")
awk -v r="$ratio" -v max="$MAX_RATIO" 'BEGIN { exit !(r <= max) }' || {
  echo "closing callers cost ${ratio}x the reading ones (more than ${MAX_RATIO}x)" >&2
  exit 1
}

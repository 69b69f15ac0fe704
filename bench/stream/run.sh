#!/usr/bin/env bash
# Push-to-Dispatch latency of the execution push stream: the fake gateway pushes N environments
# stamped with the wall clock, one every millisecond, over h2c and over TLS; the stream hands them
# to a dispatcher that notes the arrival. Prints p50, p99 and max.
#
#   bench/stream/run.sh [build dir] [pushes]
#
# The build dir must be configured with -DCORVALT_BUILD_BENCH=ON.
set -euo pipefail
BUILD_DIR=${1:-build-bench}
N=${2:-10000}
ninja -C "$BUILD_DIR" -j4 corvalt_stream_latency_bench corvalt_proto_descriptor_set >/dev/null
BIN=$(find "$BUILD_DIR" -name corvalt_stream_latency_bench -type f -perm -u+x | head -1)
for transport in h2c tls; do
  CORVALT_BINARY_DIR=$(cd "$BUILD_DIR" && pwd) "$BIN" "$transport" "$N"
done

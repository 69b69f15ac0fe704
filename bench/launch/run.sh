#!/usr/bin/env bash
# The client's share of a run's launch: the dispatcher and the execution-agent backend start the
# stand-in agent program (testing/fakes/agent), which stamps the time it starts, for RUNS runs one
# after another with a 100 KiB payload (p50, p99, max of Dispatch-to-exec), then BURST runs in
# sequence and BURST at once, one task each (time until all started, side by side, and the
# ratio; threads and descriptors at rest and after the reaps), then the same child started by
# posix_spawn alone, in sequence and at once: the ratio this machine allows any launcher, beside
# the client's. Exits 1 when the burst starts slower than the sequence or the client does not
# come back to its idle threads and descriptors.
#
#   bench/launch/run.sh [build dir] [runs] [burst]
#
# The build dir must be configured with -DCORVALT_BUILD_BENCH=ON.
set -euo pipefail
BUILD_DIR=${1:-build-bench}
ninja -C "$BUILD_DIR" -j4 corvalt_launch_latency_bench corvalt_fake_agent >/dev/null
CORVALT_BINARY_DIR=$(cd "$BUILD_DIR" && pwd) "$BUILD_DIR/bin/corvalt_launch_latency_bench" \
  "${2:-200}" "${3:-50}"

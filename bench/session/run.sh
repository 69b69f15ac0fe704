#!/usr/bin/env bash
# An interactive session's start through corvalt-client: "/session/start" to the "recorder-http"
# announcement listed by "/agent/ports", SESSIONS sessions one after another (p50, p99, max), the
# client's share (until the start is answered) apart from the recorder child's.
#
#   bench/session/run.sh [build dir] [sessions]
#
# The build dir must be configured with -DCORVALT_BUILD_BENCH=ON.
set -euo pipefail
BUILD_DIR=${1:-build-bench}
ninja -C "$BUILD_DIR" -j3 corvalt_session_latency_bench >/dev/null
CORVALT_BINARY_DIR=$(cd "$BUILD_DIR" && pwd) CORVALT_SOURCE_DIR=$(pwd) \
  "$BUILD_DIR/bin/corvalt_session_latency_bench" "${2:-30}"

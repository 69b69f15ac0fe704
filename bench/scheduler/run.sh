#!/usr/bin/env bash
# Builds the benchmark tree's scheduler CPU probe and runs it (not part of CI).
#
#   BUILD_DIR=build-bench bench/scheduler/run.sh [seconds per module, default 60] [browsers]
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build-bench}
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVALT_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$BUILD_DIR" -j"${JOBS:-4}" corvalt_client_scheduler_cpu >/dev/null
exec "$BUILD_DIR/bench/corvalt_client_scheduler_cpu" "${1:-60}" ${2:+"$2"}

#!/usr/bin/env bash
# The client's share of a Java test engine run's launch: the dispatcher and the Java backend start
# the stand-in engine (testing/fakes/testengine) in a real JVM for RUNS runs one after another;
# the engine stamps when main was entered. The same command started directly gives the JVM's own
# start; prints p50 and p99 of both and the difference of the p50s (the client's share).
#
#   bench/javalaunch/run.sh [build dir] [runs]
#
# The build dir must be configured with -DCORVALT_BUILD_BENCH=ON and a JDK installed.
set -euo pipefail
BUILD_DIR=${1:-build-bench}
ninja -C "$BUILD_DIR" -j3 corvalt_javalaunch_bench corvalt_fake_testengine >/dev/null
CORVALT_BINARY_DIR=$(cd "$BUILD_DIR" && pwd) "$BUILD_DIR/bin/corvalt_javalaunch_bench" "${2:-30}"

#!/usr/bin/env bash
# WebDriverAgent's Start to URL for one attached iOS device (the device tool's fake, its runner
# ready at once; the IPA from the fake web application, answered 304 after the first check).
# Prints p50 and p99 of the whole start, of the fake's own time (its commands' run times and
# its forward's start until it listens), of the readiness poll's idle time (forward listening
# to URL) and of the client's own work (the rest).
#
#   bench/wda/run.sh [build dir] [starts]     (default build-bench, 30)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
starts=${2:-30}
bin="$build/bin/corvalt_wda_start_bench"
[ -x "$bin" ] || cmake --build "$build" --target corvalt_wda_start_bench
CORVALT_SOURCE_DIR=$PWD CORVALT_BINARY_DIR=$PWD/$build "$bin" "$starts"

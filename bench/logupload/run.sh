#!/usr/bin/env bash
# One diagnostics bundle from about 200 MB of logs at the 100 MiB cap, and from 2 MB for
# comparison: wall time and peak resident memory (GNU time). The bundle is streamed to disk one
# file at a time, so the peak should not grow with the amount of logs.
#
#   BUILD_DIR=build-bench bench/logupload/run.sh     (configure with -DCORVALT_BUILD_BENCH=ON)
#
# The logs are pseudo-random text (about 3:4 under deflate), so the cap is reached and the rest
# is left out as over budget.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD_DIR:-build}
bin="$build/bin/corvalt_logupload_bench_bundle"
[ -x /usr/bin/time ] || { echo "run.sh: GNU time (/usr/bin/time) is not installed" >&2; exit 1; }
if [ ! -x "$bin" ]; then
  cmake --build "$build" --target corvalt_logupload_bench_bundle
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_logs <data dir> <scale in MB for 200>
make_logs() {
  python3 - "$1" "$2" <<'PY'
import base64, os, sys
data, total_mb = sys.argv[1], int(sys.argv[2])
logs = os.path.join(data, "logs")
scale = total_mb / 200.0
files = [("agent.log", 40)] + [(f"agent-{i}.log", 20) for i in range(1, 5)] + \
        [(f"upgrade-{i}.log", 5) for i in range(1, 3)] + [("appium.log", 20)] + \
        [(f"execution-logs/t1/run-{i}/test-device-result-{i}.log", 2.5) for i in range(20)]
for name, mb in files:
    path = os.path.join(logs, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    left = int(mb * scale * 1_000_000)
    with open(path, "wb") as f:
        while left > 0:
            chunk = base64.b64encode(os.urandom(min(left, 1 << 20) * 3 // 4 + 3))[:min(left, 1 << 20)]
            f.write(chunk)
            left -= len(chunk)
PY
}

for mb in 200 2; do
  data="$work/data-$mb"
  make_logs "$data" "$mb"
  echo "== logs: $(du -sm "$data/logs" | cut -f1) MB, cap 100 MiB"
  /usr/bin/time -f "wall=%es peak_rss=%MKB" "$bin" "$data" 104857600
done

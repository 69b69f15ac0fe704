#!/usr/bin/env bash
# Memory of corvalt-agent (standalone) under large and hostile request bodies: a deeply nested
# body on the run route, then a burst of concurrent large run requests. Prints the answers, the
# peak resident size (VmHWM) after each phase and the resident size once the burst is over.
#
#   bench/agent/large-bodies.sh          CONCURRENT=8 SIZE_MIB=60 DEEP_MIB=8 BUILD_DIR=build
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

build=${BUILD_DIR:-build}
concurrent=${CONCURRENT:-8}
size_mib=${SIZE_MIB:-60}
deep_mib=${DEEP_MIB:-8}
agent="$build/bin/corvalt-agent"
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "large-bodies.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$agent" ] || cmake --build "$build" --target corvalt-agent

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$work" "$size_mib" "$deep_mib" <<'PY'
import sys
work, size, deep = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3]) << 20
head = b'{"envSettings":{"tenantSchema":"t1"},"name":"'
with open(f"{work}/run.json", "wb") as f:
    f.write(head + b"n" * (size - len(head) - 2) + b'"}')
with open(f"{work}/deep.json", "wb") as f:
    f.write(b"[" * (deep // 2) + b"]" * (deep // 2))
PY

mkdir -p "$work/data"
CV_AGENT_MODE=standalone CV_HTTP_PORT=$port CV_DATA_DIR=$work/data \
  CV_BT_AGENT_PATH=$root/testing/fakes/btrunner/runner.mjs \
  CV_API_STEP_SIDECAR_ENTRY=$root/testing/fakes/sidecar/sidecar.mjs \
  "$agent" >"$work/agent.out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/agent/health" && break
  sleep 0.1
done

mib() { awk -v k="$1" '$1 == k":" { printf "%.0f MiB", $2 / 1024 }' "/proc/$pid/status"; }
url="http://127.0.0.1:$port/agent/api/v1/agent/run/env-1"

echo "idle: rss $(mib VmRSS)"
start=$(date +%s.%N)
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  --data-binary "@$work/deep.json" "$url")
end=$(date +%s.%N)
printf 'deep body (%s MiB): %s in %.2f s; peak rss %s\n' "$deep_mib" "$code" \
  "$(echo "$end - $start" | bc)" "$(mib VmHWM)"

for i in $(seq "$concurrent"); do
  curl -s -o /dev/null -D "$work/headers.$i" -w '%{http_code}\n' -H 'Content-Type: application/json' \
    --data-binary "@$work/run.json" "$url" >"$work/code.$i" &
done
wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
echo "burst of $concurrent x $size_mib MiB: $(cat "$work"/code.* | sort | uniq -c | tr '\n' ' ')"
grep -hi '^retry-after' "$work"/headers.* | sort | uniq -c || true
echo "peak rss $(mib VmHWM)"
sleep 2
echo "after the burst: rss $(mib VmRSS)"

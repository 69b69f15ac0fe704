#!/usr/bin/env bash
# Threads of corvalt-agent (standalone) through a burst of connections: idle, at the peak while
# CONNECTIONS clients are connected at once (each sends REQUESTS health requests on its one
# kept-alive connection, all connected before the first request goes out), and 5 s after the
# burst. Every reply must be a 200; exits 1 when a goal is missed, 2 on a wrong reply.
#
#   bench/agent/burst.sh          CONNECTIONS=200 REQUESTS=20 BUILD_DIR=build
#
# Goal: the thread count stays at or under THREADS_GOAL during the burst and after it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

build=${BUILD_DIR:-build}
connections=${CONNECTIONS:-200}
requests=${REQUESTS:-20}
THREADS_GOAL=${THREADS_GOAL:-16}
agent="$build/bin/corvalt-agent"
[ -x "$agent" ] || { echo "no $agent: build the corvalt-agent target first" >&2; exit 1; }

work=$(mktemp -d)
pid=""
sampler=""
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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
sleep 1

threads() { awk '$1 == "Threads:" { print $2 }' "/proc/$pid/status"; }
idle=$(threads)

# The peak: the thread count read every millisecond or so while the burst runs.
(while kill -0 "$pid" 2>/dev/null; do threads; sleep 0.001; done) >"$work/samples" 2>/dev/null &
sampler=$!

python3 - "$port" "$connections" "$requests" >"$work/burst.out" <<'PY'
import socket, sys, threading
port, conns, reqs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(conns)]
go = threading.Barrier(conns)
codes, lock = {}, threading.Lock()
def client(s):
    go.wait()
    f = s.makefile("rb")
    for _ in range(reqs):
        s.sendall(b"GET /agent/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        status = f.readline().split()[1].decode()
        length = 0
        while (line := f.readline()) not in (b"\r\n", b""):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        f.read(length)
        with lock:
            codes[status] = codes.get(status, 0) + 1
    s.close()
ts = [threading.Thread(target=client, args=(s,)) for s in socks]
for t in ts: t.start()
for t in ts: t.join()
print(" ".join(f"{c}:{n}" for c, n in sorted(codes.items())))
PY
kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
sampler=""
peak=$(sort -n "$work/samples" | tail -1)
sleep 5
after=$(threads)
replies=$(cat "$work/burst.out")

echo "corvalt-agent standalone, $connections connections x $requests health requests (load $(cut -d' ' -f1-3 /proc/loadavg)):"
echo "  replies (status:count): $replies"
failed=0
check() {
  local verdict=ok
  [ "$2" -le "$THREADS_GOAL" ] || { verdict=MISSED; failed=1; }
  printf '  threads %-12s %4s (goal <= %s): %s\n' "$1" "$2" "$THREADS_GOAL" "$verdict"
}
printf '  threads %-12s %4s\n' idle "$idle"
check "peak" "$peak"
check "5 s after" "$after"
echo "threads by name 5 s after:"
for t in /proc/"$pid"/task/*; do cat "$t/comm"; done | sort | uniq -c | sort -rn | sed 's/^/  /'
[ "$replies" = "200:$((connections * requests))" ] || { echo "burst.sh: wrong replies" >&2; exit 2; }
if ((failed)); then
  echo "burst.sh: a goal was missed" >&2
  exit 1
fi
echo "burst.sh: all goals met"

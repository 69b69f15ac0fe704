#!/usr/bin/env bash
# corvalt-client in mode "go", registered, with heartbeat, run polling and the execution push
# stream all on against the fake web application and the fake push gateway: resident memory
# after some seconds idle (nothing is pushed or queued).
#
#   BUILD_DIR=build-bench bench/client/idle-push.sh [idle seconds] [interval seconds]
#
# The heartbeat reply sets both the heartbeat and the poll interval (default 1 s, so that the
# idle window sees many ticks). Needs node and the test peers (scripts/install-deps).
set -euo pipefail

BUILD_DIR=${BUILD_DIR:-build}
IDLE=${1:-10}
INTERVAL=${2:-1}
here=$(cd "$(dirname "$0")/../.." && pwd)
BIN="$BUILD_DIR/bin/corvalt-client"
DESC="$BUILD_DIR/proto-models/corvalt.binpb"
[[ -x "$BIN" ]] || { echo "no $BIN: build the corvalt-client target first" >&2; exit 1; }
[[ -f "$DESC" ]] || { echo "no $DESC: build corvalt_proto_descriptor_set first" >&2; exit 1; }

work=$(mktemp -d)
pid=""
fakes=()
cleanup() {
  if [[ -n "$pid" ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  for p in "${fakes[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Each fake announces its ports as JSON on its first output line; a fifo held open keeps the
# gateway (which ends when its stdin closes) alive.
mkfifo "$work/gw.in"
exec 3<>"$work/gw.in"
node "$here/testing/fakes/pushgw/gateway.mjs" --descriptor-set "$DESC" <&3 >"$work/gw.out" 2>&1 &
fakes+=($!)
node "$here/testing/fakes/webapp/server.mjs" </dev/null >"$work/web.out" 2>&1 &
fakes+=($!)
for f in gw web; do
  for ((i = 0; i < 500; i++)); do [[ -s "$work/$f.out" ]] && break; sleep 0.01; done
done
gw_port=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["gateway"])' "$work/gw.out")
web_port=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["http"])' "$work/web.out")

curl -sS -X POST "http://127.0.0.1:$web_port/__admin/client" -d @- >/dev/null <<EOF
{"autoRegisterKeys": ["bench-key"],
 "settings": {"dispatchMode": "push", "pollIntervalSeconds": $INTERVAL,
              "heartbeatIntervalSeconds": $INTERVAL},
 "streaming": {"gatewayUrl": "http://127.0.0.1:$gw_port"}}
EOF

mkdir -p "$work/root/go-agent" "$work/data/certs"
# The client does not start without the execution agent where the install puts it.
printf '#!/bin/sh\nexit 0\n' > "$work/root/go-agent/corvalt-agent"
chmod 755 "$work/root/go-agent/corvalt-agent"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
  -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$work/data/certs/server.key" -out "$work/data/certs/server.crt" 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

env -i PATH="$PATH" HOME="$work" CV_ROOT_DIR="$work/root" CV_DATA_DIR="$work/data" \
  CV_EXECUTION_MODE=go CV_STARTER_PORT="$port" CV_APP_SERVER_URL="http://127.0.0.1:$web_port" \
  CV_AUTO_REGISTRATION_KEY=bench-key "$BIN" >"$work/client.out" 2>&1 &
pid=$!
until curl -sk --max-time 1 "https://127.0.0.1:$port/health" >/dev/null 2>&1; do
  kill -0 "$pid" 2>/dev/null || { echo "corvalt-client ended during start:" >&2; tail -5 "$work/client.out" >&2; exit 1; }
  sleep 0.01
done
sleep "$IDLE"

state=$(curl -sS "http://127.0.0.1:$web_port/__admin/client")
subs=$(curl -sS "http://127.0.0.1:$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["admin"])' "$work/gw.out")/log")
read -r regs beats polls < <(python3 -c 'import json,sys; s=json.loads(sys.argv[1]); print(s["registrations"], len(s["heartbeats"]), s.get("polls", "?"))' "$state")
streams=$(python3 -c 'import json,sys; print(len(json.loads(sys.argv[1])["requests"]))' "$subs")
[[ "$regs" == 1 && "$streams" -ge 1 ]] || { echo "not registered or no stream (registrations $regs, subscriptions $streams)" >&2; exit 1; }
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
printf 'after %d s idle (heartbeat and poll every %d s: %d heartbeats, %s polls, %d stream subscription(s)):\n' \
  "$IDLE" "$INTERVAL" "$beats" "$polls" "$streams"
printf '  RSS %.1f MB (peak %.1f MB), %d threads (goal: RSS under 15 MB)\n' \
  "$(echo "$rss / 1024" | bc -l)" "$(echo "$hwm / 1024" | bc -l)" "$threads"

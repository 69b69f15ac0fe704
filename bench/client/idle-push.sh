#!/usr/bin/env bash
# corvalt-client in mode "go", registered, with heartbeat, run polling and the execution push
# stream all on against the fake web application and the fake push gateway, idle (nothing is
# pushed or queued). Over the idle window it measures the client's CPU time (user + system from
# /proc/<pid>/stat, scaled to CPU-seconds per hour), and at its end the resident memory, the
# anonymous part of it and the threads; then the breakdown: threads by name and the mappings
# holding the most resident memory. Exits 1 when a goal below is missed, 2 on a wrong setup or
# reply (not registered, no stream).
#
#   BUILD_DIR=build-bench bench/client/idle-push.sh [idle seconds] [interval seconds]
#
# CPU is reported twice: over the whole idle window (start-up and the one-off trim of idle pages
# included) and over the steady state, from STEADY_FROM seconds (60) after the client answered
# until the end. The CPU goal is checked on the steady state when the window reaches past
# STEADY_FROM (use e.g. 150 s idle for a 90 s steady window), else on the whole window. /proc
# counts CPU time in clock ticks (1/100 s): one tick over a 90 s window is 0.4 CPU-s per hour, so
# the goal at long intervals (1 CPU-s/h) wants a longer window (e.g. 420 s idle: 0.1 per tick).
#
# The heartbeat reply sets both the heartbeat and the poll interval (default 1 s, so that the
# idle window sees many ticks). Needs node and the test peers (scripts/install-deps).

# Goals (environment overrides them). Anonymous memory must stay at or under the baseline
# recorded before the idle work (3.5-4 MiB). CPU: at 1 s intervals under the Python loop that
# does the same two requests per second (9.2-10.4 CPU-s per hour); at longer intervals 1 s.
RSS_GOAL_MIB=${RSS_GOAL_MIB:-15}
ANON_BASELINE_MIB=${ANON_BASELINE_MIB:-4}
THREADS_GOAL=${THREADS_GOAL:-8}
CPU_GOAL_1S_INTERVAL=${CPU_GOAL_1S_INTERVAL:-9.2}
CPU_GOAL_DEFAULT_INTERVAL=${CPU_GOAL_DEFAULT_INTERVAL:-1}
TOP_MAPPINGS=${TOP_MAPPINGS:-10}
STEADY_FROM=${STEADY_FROM:-60}

set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/install.sh"

BUILD_DIR=${BUILD_DIR:-build}
IDLE=${1:-60}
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
  # CLIENT_LOG=<file> keeps what the client printed.
  if [[ -n "${CLIENT_LOG:-}" && -f "$work/client.out" ]]; then cp "$work/client.out" "$CLIENT_LOG"; fi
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

client_install "$work"
port=$(free_port)

# Ports of their own for the agent web server too, so that runs side by side each serve theirs.
env -i PATH="$PATH" HOME="$work" CV_ROOT_DIR="$work/root" CV_DATA_DIR="$work/data" \
  CV_EXECUTION_MODE=go CV_STARTER_PORT="$port" CV_APP_SERVER_URL="http://127.0.0.1:$web_port" \
  CV_HTTP_PORT="$(free_port)" CV_HTTPS_PORT="$(free_port)" \
  CV_AUTO_REGISTRATION_KEY=bench-key "$BIN" >"$work/client.out" 2>&1 &
pid=$!
until curl -sk --max-time 1 "https://127.0.0.1:$port/health" >/dev/null 2>&1; do
  kill -0 "$pid" 2>/dev/null || { echo "corvalt-client ended during start:" >&2; tail -5 "$work/client.out" >&2; exit 1; }
  sleep 0.01
done

# CPU time (user + system, clock ticks) of the client, all its threads included.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
cpu0=$(cpu_ticks "$pid")
t0=$(date +%s.%N)
steady=0
if ((IDLE > STEADY_FROM)); then
  steady=1
  sleep "$STEADY_FROM"
  kill -0 "$pid" 2>/dev/null || { echo "corvalt-client ended while idle:" >&2; tail -5 "$work/client.out" >&2; exit 2; }
  cpum=$(cpu_ticks "$pid")
  tm=$(date +%s.%N)
  sleep $((IDLE - STEADY_FROM))
else
  sleep "$IDLE"
fi
kill -0 "$pid" 2>/dev/null || { echo "corvalt-client ended while idle:" >&2; tail -5 "$work/client.out" >&2; exit 2; }
cpu1=$(cpu_ticks "$pid")
t1=$(date +%s.%N)

state=$(curl -sS "http://127.0.0.1:$web_port/__admin/client")
subs=$(curl -sS "http://127.0.0.1:$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["admin"])' "$work/gw.out")/log")
# The replies go through standard input: after a long window at 1 s they outgrow an argument.
read -r regs beats polls < <(python3 -c 'import json,sys; s=json.load(sys.stdin); print(s["registrations"], len(s["heartbeats"]), s.get("polls", "?"))' <<<"$state")
streams=$(python3 -c 'import json,sys; print(len(json.load(sys.stdin)["requests"]))' <<<"$subs")
[[ "$regs" == 1 && "$streams" -ge 1 ]] || { echo "not registered or no stream (registrations $regs, subscriptions $streams)" >&2; exit 2; }
kib() { awk -v k="$2" '$1 == k ":" { print $2 }' "/proc/$1/status"; }
rss=$(kib "$pid" VmRSS)
hwm=$(kib "$pid" VmHWM)
anon=$(kib "$pid" RssAnon)
file=$(kib "$pid" RssFile)
threads=$(kib "$pid" Threads)
# cpu_per_hour <ticks before> <ticks after> <time before> <time after>: window s, CPU s, CPU-s/h.
cpu_per_hour() {
  awk -v a="$1" -v b="$2" -v hz="$hz" -v t0="$3" -v t1="$4" \
    'BEGIN { w = t1 - t0; c = (b - a) / hz; printf "%.1f %.2f %.2f\n", w, c, c * 3600 / w }'
}
read -r window cpu_s cpu_h < <(cpu_per_hour "$cpu0" "$cpu1" "$t0" "$t1")
if ((steady)); then
  read -r swindow scpu_s scpu_h < <(cpu_per_hour "$cpum" "$cpu1" "$tm" "$t1")
fi
cpu_goal=$CPU_GOAL_DEFAULT_INTERVAL
[[ "$INTERVAL" == 1 ]] && cpu_goal=$CPU_GOAL_1S_INTERVAL
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

printf 'after %d s idle (heartbeat and poll every %d s: %d heartbeats, %s polls, %d stream subscription(s)); load %s:\n' \
  "$IDLE" "$INTERVAL" "$beats" "$polls" "$streams" "$(cut -d' ' -f1-3 /proc/loadavg)"
failed=0
# check <label> <measured> <goal> <unit>: measured <= goal, else a miss.
check() {
  local verdict=ok
  awk -v m="$2" -v g="$3" 'BEGIN { exit !(m <= g) }' || { verdict=MISSED; failed=1; }
  printf '  %-16s %8s %-8s (goal <= %s%s): %s\n' "$1" "$2" "$4" "$3" "${4:+ $4}" "$verdict"
}
check RSS "$(mib "$rss")" "$RSS_GOAL_MIB" MiB
check "anonymous memory" "$(mib "$anon")" "$ANON_BASELINE_MIB" MiB
check threads "$threads" "$THREADS_GOAL" ""
if ((steady)); then
  check "CPU after ${STEADY_FROM} s" "$scpu_h" "$cpu_goal" CPU-s/h
  printf '  (RSS peak %s MiB, file-backed %s MiB; CPU %s s over the last %s s, %s CPU-s/h a clock tick; whole window %s s over %s s = %s CPU-s/h)\n' \
    "$(mib "$hwm")" "$(mib "$file")" "$scpu_s" "$swindow" \
    "$(awk -v w="$swindow" -v hz="$hz" 'BEGIN { printf "%.2f", 3600 / hz / w }')" \
    "$cpu_s" "$window" "$cpu_h"
else
  check CPU "$cpu_h" "$cpu_goal" CPU-s/h
  printf '  (RSS peak %s MiB, file-backed %s MiB; CPU %s s over %s s, start-up included)\n' \
    "$(mib "$hwm")" "$(mib "$file")" "$cpu_s" "$window"
fi

# Unnamed threads all carry the program's name: where each one sleeps (wchan) tells them apart.
echo "threads by name and where they wait:"
for t in /proc/"$pid"/task/*; do
  printf '%s [%s]\n' "$(cat "$t/comm" 2>/dev/null)" "$(cat "$t/wchan" 2>/dev/null || echo ?)"
done | sort | uniq -c | sort -rn | awk '{ printf "  %3d %s\n", $1, substr($0, index($0, $2)) }'
echo "top $TOP_MAPPINGS mappings by RSS (MiB; anonymous mappings together as [anon]):"
awk '
  $1 ~ /^[0-9a-f]+-[0-9a-f]+$/ { name = (NF >= 6) ? $6 : "[anon]"; next }
  $1 == "Rss:" { rss[name] += $2 }
  END { for (n in rss) if (rss[n] > 0) printf "%d %s\n", rss[n], n }' "/proc/$pid/smaps" |
  sort -rn | head -n "$TOP_MAPPINGS" | awk '{ printf "  %7.2f %s\n", $1 / 1024, $2 }'

if ((failed)); then
  echo "idle-push: a goal was missed" >&2
  exit 1
fi
echo "idle-push: all goals met"

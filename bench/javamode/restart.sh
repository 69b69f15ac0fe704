#!/usr/bin/env bash
# corvalt-client in mode "java": time from a POST to "/restart-self" to the new process's first
# answer of "/health" on the same port, over several restarts. The stand-in Java agent (built
# with the tests when a JDK is installed) holds its JVM up, so every restart also ends a JVM,
# sweeps the orphans and starts a new JVM after the new control server serves.
#
#   BUILD_DIR=build bench/javamode/restart.sh [restarts]
#
# Uses a throwaway certificate (openssl) and a temporary install root and data folder.
set -euo pipefail

BUILD_DIR=${BUILD_DIR:-build}
RESTARTS=${1:-10}
BIN="$BUILD_DIR/bin/corvalt-client"
JAR="$BUILD_DIR/bin/fake-javaagent.jar"
[[ -x "$BIN" ]] || { echo "no $BIN: build the corvalt-client target first" >&2; exit 1; }
[[ -f "$JAR" ]] || { echo "no $JAR: build corvalt_fake_javaagent (needs a JDK)" >&2; exit 1; }
JAVA_HOME_DIR=$(dirname "$(dirname "$(readlink -f "$(command -v java)")")")
source "$(dirname "${BASH_SOURCE[0]}")/../client/install.sh"

work=$(mktemp -d)
cleanup() {
  local pid
  pid=$(cat "$work/data/agent-starter.pid" 2>/dev/null || true)
  if [[ -n "$pid" ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    while [[ -e "/proc/$pid" ]] && [[ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]]; do
      sleep 0.05
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

client_install "$work" no-agent
port=$(free_port)

env -i PATH="$PATH" HOME="$work" CV_ROOT_DIR="$work/root" CV_DATA_DIR="$work/data" \
  CV_EXECUTION_MODE=java CV_AGENT_JAR_PATH="$(readlink -f "$JAR")" CV_JAVA_HOME="$JAVA_HOME_DIR" \
  CV_APP_SERVER_URL=http://127.0.0.1:1 CV_STARTER_PORT="$port" FAKE_JAVA_AGENT_HOLD=1 \
  setsid "$BIN" >"$work/out.txt" 2>&1 &

# Ended: no such process, or a zombie not yet reaped.
gone() { [[ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)" =~ ^(Z|)$ ]]; }
health() { curl -sk --max-time 1 "https://127.0.0.1:$port/health" >/dev/null 2>&1; }
until health; do sleep 0.01; done

times=()
for ((i = 0; i < RESTARTS; i++)); do
  old=$(cat "$work/data/agent-starter.pid")
  # The JVM is up before each restart, as in use.
  until grep -c '"msg":"Java agent started"' "$work/data/logs/agent.log" | grep -qx "$((i + 1))"; do
    sleep 0.01
  done
  t0=$(date +%s%N)
  curl -sk -X POST "https://127.0.0.1:$port/restart-self" >/dev/null
  # The answer comes before the stop: wait for the old process's end, then the new one's answer.
  until gone "$old"; do sleep 0.002; done
  until health; do sleep 0.002; done
  t1=$(date +%s%N)
  times+=($(((t1 - t0) / 1000)))
done

sorted=($(printf '%s\n' "${times[@]}" | sort -n))
n=${#sorted[@]}
sum=0; for t in "${sorted[@]}"; do sum=$((sum + t)); done
printf '/restart-self to /health of the new process (%d restarts): median %.1f ms, min %.1f ms, max %.1f ms, mean %.1f ms\n' \
  "$n" "$(echo "${sorted[$((n / 2))]} / 1000" | bc -l)" "$(echo "${sorted[0]} / 1000" | bc -l)" \
  "$(echo "${sorted[$((n - 1))]} / 1000" | bc -l)" "$(echo "$sum / $n / 1000" | bc -l)"

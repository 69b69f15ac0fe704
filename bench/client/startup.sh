#!/usr/bin/env bash
# corvalt-client in mode "go": time from the start of the process to the first answer of the
# control server's "/health", over several starts, and the resident memory after 10 s idle.
#
#   BUILD_DIR=build-bench bench/client/startup.sh [starts] [idle seconds]
#
# Uses a throwaway certificate (openssl) and a temporary install root and data folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/install.sh"

BUILD_DIR=${BUILD_DIR:-build}
STARTS=${1:-10}
IDLE=${2:-10}
BIN="$BUILD_DIR/bin/corvalt-client"
[[ -x "$BIN" ]] || { echo "no $BIN: build the corvalt-client target first" >&2; exit 1; }

client_workdir

client_install "$work"
port=$(free_port)

start_client() {
  env -i PATH="$PATH" HOME="$work" CV_ROOT_DIR="$work/root" CV_DATA_DIR="$work/data" \
    CV_EXECUTION_MODE=go CV_STARTER_PORT="$port" "$BIN" >/dev/null 2>&1 &
  pid=$!
}

stop_client() {
  kill -TERM "$pid"
  wait "$pid" || { echo "corvalt-client exited with $?" >&2; exit 1; }
  pid=""
}

times=()
for ((i = 0; i < STARTS; i++)); do
  t0=$(date +%s%N)
  start_client
  until curl -sk --max-time 1 "https://127.0.0.1:$port/health" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || { echo "corvalt-client ended during start" >&2; exit 1; }
    sleep 0.002
  done
  t1=$(date +%s%N)
  times+=($(((t1 - t0) / 1000)))
  stop_client
done

sorted=($(printf '%s\n' "${times[@]}" | sort -n))
n=${#sorted[@]}
sum=0; for t in "${sorted[@]}"; do sum=$((sum + t)); done
printf 'start to /health (%d starts): median %.1f ms, min %.1f ms, max %.1f ms, mean %.1f ms\n' \
  "$n" "$(echo "${sorted[$((n / 2))]} / 1000" | bc -l)" "$(echo "${sorted[0]} / 1000" | bc -l)" \
  "$(echo "${sorted[$((n - 1))]} / 1000" | bc -l)" "$(echo "$sum / $n / 1000" | bc -l)"

start_client
until curl -sk --max-time 1 "https://127.0.0.1:$port/health" >/dev/null 2>&1; do sleep 0.01; done
sleep "$IDLE"
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
printf 'after %d s idle: RSS %.1f MB (peak %.1f MB), %d threads (goal: RSS under 15 MB)\n' \
  "$IDLE" "$(echo "$rss / 1024" | bc -l)" "$(echo "$hwm / 1024" | bc -l)" "$threads"
stop_client

#!/usr/bin/env bash
# Run requests of another user (nobody, uid 65534) from an address that vanishes under them: how
# many a root standalone corvalt-agent listening on "::" accepts. For each run root adds an
# address to cv0 (10.9.8.77/32, or fd00:99::77/128), the caller sends a run request
# (POST /agent/api/v1/agent/run/<id>) from it to cv0's own address (10.9.8.9, fd00:99::9) and
# closes (or resets) at once, and root removes the address as soon as the caller is done, after
# which the route to it leaves the machine through cv0, as to a neighbour's. A caller that
# closed is still found (its socket, let go of by its program, is still there): it is this
# machine's and must be refused. A caller that reset leaves no socket at all, which no check can
# find: that is the limit the README gives a figure for.
#
# "Primed": the caller's socket is bound to cv0, and PRIME_MS before it another caller bound to
# cv0 connects and closes, so that a reading of the machine's sockets comes at once for it and
# the run's caller (whose exact look-up misses a socket bound to a device) waits for the next
# one, up to 50 ms later, while root removes the address. After each run the address stays away
# GAP_MS (more than the 50 ms between two readings), so that the run is judged before the next
# run adds it again, and the next primer's reading comes at once. Cases, each over IPv4 and
# IPv6:
#   RUNS        closing callers, primed                                  (none may be accepted)
#   LIMIT_RUNS  closing callers, primed                                  (none may be accepted)
#   LIMIT_RUNS  resetting callers, primed                                (the limit)
#   LIMIT_RUNS  closing, then resetting callers bound to no device, not primed (judged at once)
# The callers are made by one process of the other user for all the runs (vanishing_caller.py)
# and the address is removed by one "ip -batch" as soon as a caller is done: the start of a
# program takes longer than the 50 ms between two readings on a loaded machine. A run counts as
# accepted when the agent's log says "Execution accepted" for its id (the caller is gone before
# the reply). Prints "accepted N of M" per case and family; exits 1 when a closing caller's run
# was accepted.
#
# Runs in a network namespace of its own, made as testing/e2e/local_callers/netns.sh makes its
# link (lo up; veth cv0-cv1 carrying 10.9.8.9/24 and fd00:99::9/64, forwarding on, no duplicate
# address detection): the addresses and the agent go with it. Needs root.
#
#   bench/peer/vanishing.sh [build dir]   (default: $BUILD_DIR or build-bench, a Release tree:
#                                  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release)
# Environment: RUNS (30), LIMIT_RUNS (200; 0 leaves those cases out), GAP_MS (200), PRIME_MS
# (20), PORT (the agent's port in the namespace, 18686), JOBS (ninja's jobs, 4), AGENT (the
# corvalt-agent to measure; default the build dir's, built first: another tree's build measures
# that tree, e.g. AGENT=/work/old/build-bench/bin/corvalt-agent).
set -euo pipefail
SELF=$(realpath "$0")
cd "$(dirname "$0")/../.."

BUILD_DIR=${1:-${BUILD_DIR:-build-bench}}
RUNS=${RUNS:-30} LIMIT_RUNS=${LIMIT_RUNS:-200} PORT=${PORT:-18686} PRIME_MS=${PRIME_MS:-20}
GAP_S=$(awk -v ms="${GAP_MS:-200}" 'BEGIN { printf "%.3f", ms / 1000 }')
[ "$(id -u)" = 0 ] || { echo "vanishing.sh: needs root (a network namespace, another user)" >&2; exit 2; }

if [ -z "${VANISHING_IN_NETNS:-}" ]; then
  [[ -n "${AGENT:-}" ]] || ninja -C "$BUILD_DIR" -j"${JOBS:-4}" corvalt-agent >/dev/null
  exec env VANISHING_IN_NETNS=1 unshare --net "$SELF" "$@"
fi

# The namespace's link, as netns.sh makes it.
ip link set lo up
conf=/proc/sys/net/ipv6/conf
ip link add cv0 type veth peer name cv1
for c in all default cv0 cv1; do
  echo 0 >"$conf/$c/accept_dad"
  echo 1 >"$conf/$c/forwarding"
done
ip link set cv0 up
ip link set cv1 up
ip -6 addr add fd00:99::9/64 dev cv0 nodad
ip addr add 10.9.8.9/24 dev cv0

AGENT=${AGENT:-$BUILD_DIR/bin/corvalt-agent}
HELPER="$(pwd)/bench/peer/vanishing_caller.py"
OTHER_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups)

work=$(mktemp -d)
agent_pid="" callers_pid="" ipfd=""
cleanup() {
  [[ -z "$ipfd" ]] || exec {ipfd}>&-
  if [[ -n "$callers_pid" ]]; then
    kill "$callers_pid" 2>/dev/null && wait "$callers_pid" 2>/dev/null || true
  fi
  if [[ -n "$agent_pid" ]]; then
    kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  fi
  # The addresses go with the namespace; a run cut short may leave one in it until then.
  ip addr del 10.9.8.77/32 dev cv0 2>/dev/null || true
  ip -6 addr del fd00:99::77/128 dev cv0 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/data"
env -i PATH="$PATH" HOME="$work" CV_AGENT_MODE=standalone CV_DATA_DIR="$work/data" \
  CV_ROOT_DIR="$work/root" CV_HTTP_HOST=:: CV_HTTP_PORT="$PORT" \
  CV_APP_SERVER_URL=http://127.0.0.1:9 \
  CV_API_STEP_SIDECAR_ENTRY="$(pwd)/testing/fakes/sidecar/sidecar.mjs" \
  "$AGENT" >"$work/agent.out" 2>&1 &
agent_pid=$!
for _ in $(seq 300); do
  curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$PORT/agent/health" && break
  kill -0 "$agent_pid" 2>/dev/null || { echo "corvalt-agent ended" >&2; cat "$work/agent.out" >&2; exit 1; }
  sleep 0.1
done
curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$PORT/agent/health" || {
  echo "corvalt-agent did not answer within 30 s" >&2
  exit 1
}
log="$work/data/logs/agent.log"

# The other user's callers, made by one process for all the runs (vanishing_caller.py), and
# root's removals of the address, sent to one "ip -batch" as soon as a caller is done.
coproc CALLERS { "${OTHER_USER[@]}" /usr/bin/python3 "$HELPER"; }
callers_pid=$CALLERS_PID
exec {ipfd}> >(exec ip -force -batch - 2>>"$work/ip.err")

body='{"name":"Chrome","envSettings":{"tenantSchema":"t"}}'
next_id=20000
# One case: "<family> <then> <bound|unbound> <primed|unprimed> <runs>"; prints its line.
run_case() {
  local family=$1 then=$2 bound=$3 primed=$4 runs=$5 from plen host first=$next_id
  local failed=0 device=- prime=- answer
  if [[ $family == IPv4 ]]; then
    from=10.9.8.77 plen=/32 host=10.9.8.9
  else
    from=fd00:99::77 plen=/128 host=fd00:99::9
  fi
  [[ $bound == bound ]] && device=cv0
  [[ $primed == primed ]] && prime=$PRIME_MS
  for ((i = 0; i < runs; i++)); do
    local id=$((next_id++))
    local request="POST /agent/api/v1/agent/run/$id HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\n"
    request+="Content-Type: application/json\r\nContent-Length: ${#body}\r\n\r\n$body"
    if [[ $family == IPv4 ]]; then
      ip addr add "$from$plen" dev cv0
    else
      ip -6 addr add "$from$plen" dev cv0 nodad
    fi
    echo "run $then $prime $device $from $host $PORT $request" >&"${CALLERS[1]}"
    read -r -u "${CALLERS[0]}" answer
    echo "address del $from$plen dev cv0" >&"$ipfd"
    if [[ $answer != "done" ]]; then
      failed=$((failed + 1))
      echo "$answer" >>"$work/caller.err"
    fi
    # Gone, and the run judged (a reading comes within 50 ms), before the next run adds it
    # again; the last reading is then older than the 50 ms between two, so that the next
    # primer's comes at once.
    while [[ -n "$(ip -o addr show dev cv0 to "$from$plen")" ]]; do sleep 0.01; done
    sleep "$GAP_S"
  done
  # The last judgements wait for a reading at most; the log is written as runs are accepted.
  sleep 1
  local accepted
  accepted=$(awk -v a="$first" -v b="$next_id" '/"msg":"Execution accepted"/ &&
    match($0, /"environmentResultId":"[0-9]+"/) {
      id = substr($0, RSTART + 23, RLENGTH - 24) + 0
      if (id >= a && id < b) n++
    }
    END { print n + 0 }' "$log")
  printf '%-5s %-6s %-8s %-9s accepted %d of %d' "$family" "$then" "$bound" "$primed" \
    "$accepted" "$runs"
  ((failed == 0)) || printf ' (%d callers could not connect)' "$failed"
  printf '\n'
  if [[ $then == close ]] && ((accepted > 0)); then status=1; fi
}

status=0
echo "corvalt-agent $AGENT on [::]:$PORT (pid $agent_pid), $(nproc) CPUs," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "runs of uid 65534 from an address root added to cv0 and removed once the caller was done"
for family in IPv4 IPv6; do run_case "$family" close bound primed "$RUNS"; done
if ((LIMIT_RUNS > 0)); then
  for then in close reset; do
    for family in IPv4 IPv6; do run_case "$family" "$then" bound primed "$LIMIT_RUNS"; done
  done
  for then in close reset; do
    for family in IPv4 IPv6; do run_case "$family" "$then" unbound unprimed "$LIMIT_RUNS"; done
  done
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
for f in caller ip; do
  if [[ -s "$work/$f.err" ]]; then
    echo "$f errors (first 3):"
    sort "$work/$f.err" | uniq -c | sort -rn | head -3
  fi
done
kill -0 "$agent_pid" 2>/dev/null || { echo "corvalt-agent ended" >&2; cat "$work/agent.out" >&2; exit 1; }
exit "$status"

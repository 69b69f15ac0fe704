#!/usr/bin/env bash
# Run requests of another user (nobody, uid 65534) from an address that vanishes under them, and
# of another machine: how many a root standalone corvalt-agent listening on "::" accepts. For each
# of the other user's runs root adds an address to cv0 (10.9.8.77/32, or fd00:99::77/128), the
# caller sends a run request (POST /agent/api/v1/agent/run/<id>) from it to cv0's own address
# (10.9.8.9, fd00:99::9) and closes or resets at once, and root removes the address as soon as
# the caller is done, after which the route to it leaves the machine through cv0, as to a
# neighbour's. Such a caller is this machine's and another user's: none of these runs may be
# accepted. A caller that closed is still found while its socket, let go of by its program, is
# there (FIN_WAIT1, FIN_WAIT2, TIME_WAIT); one that reset leaves none behind.
#
# How the other user's callers come:
#   primed    the caller's socket is bound to cv0, and PRIME_MS before it another caller bound to
#             cv0 connects and closes, so that a reading of the machine's sockets comes at once
#             for it and the run's caller (whose exact look-up misses a socket bound to a device)
#             waits for the next one, up to 50 ms later, while root removes the address.
#   unprimed  bound to no device: judged at once, at its accept, unless it is gone by then.
#   late      bound to no device, while the agent is stopped (SIGSTOP) from before the address is
#             added until it is removed, as a busy machine accepts late: the agent judges the
#             caller once whatever is left of it is all there is to find. The line gives how many
#             of these runs left a socket at the caller's ends by then.
# After each run the address stays away GAP_MS (more than the 50 ms between two readings), so
# that the run is judged before the next run adds it again, and the next primer's reading comes
# at once.
#
# The TIME_WAIT table full: the other user's filler (vanishing_filler.py) keeps the namespace's
# table full with connections to its own listener on 127.0.0.1, whose accepted ends close first;
# before each run the script waits until the table is full. A socket closed then is dropped by
# the kernel, instead of waiting in FIN_WAIT2 or TIME_WAIT, once the other end has acknowledged
# its FIN, which the agent's side does some 40 ms later (the ACK of a FIN is delayed). A caller
# that closes ("close") and whose address root removes at once never gets that ACK: its socket
# stays in FIN_WAIT1, and is found. One whose address root removes once the kernel has dropped
# its socket ("drop": the caller waits until its exact look-up finds nothing, 2 s at most, before
# it is done; the line gives how many runs' sockets were still there) leaves nothing behind, as a
# reset does. Its primer comes DROP_PRIME_MS before it, so that it closes right after the
# primer's reading and is gone by the next. An unprimed caller is judged at its accept, before it
# closes, and is left out here. TW_BUCKETS sets the namespace's net.ipv4.tcp_max_tw_buckets
# first: the kernel drops a closing socket the same way whatever the limit, and a small table
# fills in a second and keeps the dumps of the machine's sockets as quick as elsewhere (the
# kernel's own limit, 131,072 in a fresh namespace here, takes the filler 7 to 20 s, and each
# dump then walks the lot). A caller needs no full table to be dropped at that ACK: one that sets
# TCP_LINGER2 to -1 first ("linger2", which any user may) skips FIN_WAIT2 whatever the table
# holds; it is measured as "drop" is, with the table as it comes. The kernel drops such a socket
# by a reset, though (it answers that ACK with one): the agent's end is reset before the caller
# is judged, so the "linger2" rows measure the rule on connections reset before their judgement
# (closed unread, whoever called), not the one on callers that closed and vanished.
#
# No SYN kept: a caller that closed and vanished ("drop") is placed by its SYN alone, and where
# the kernel answered it with a cookie there is none. Before each such run the other user floods
# the agent's listener (vanishing_flooder.py, FLOOD connects within FLOOD_S seconds): connects to
# cv0's IPv6 address from random addresses of fd00:98::/64, which no interface holds (any user may
# bind them: IPV6_FREEBIND), routed here through fd00:99::66, a neighbour on cv0's link that does
# not answer. The agent's half-open connections for them resend their SYN-ACKs to nowhere for
# about a minute, and once they fill its queue (its backlog, 4,096) the kernel answers every SYN
# to it with a cookie and keeps none; the listener on "::" has one queue for both families, so
# the IPv4 runs meet the cookies too. (Through a neighbour, not on the link itself: the machine's
# table of neighbours, which every network namespace shares, would take an entry for each
# address, thousands past its limit.) Such callers must be refused, and another machine's callers
# that wait for their reply ("read", after a flood too) must be served; the flood's rows give how
# many of their runs' handshakes (a primed run's primer's too) the kernel completed by a cookie.
# The same again with net.ipv4.tcp_syncookies at 2, which answers every SYN with a cookie,
# without a flood.
#
# Another machine: a network namespace of its own (its callers' process, as root there) behind
# the veth pair cv2 (here: 10.9.7.9/24, fd00:97::9/64) - cv3 (there: 10.9.7.2/24, fd00:97::2/64).
# Its callers send a run to cv2's address and close at once: every one of these runs must be
# accepted (the agent serves other machines on "::"), the TIME_WAIT table full or not.
#
# Cases, each over IPv4 and IPv6, RUNS runs each:
#   close  primed, unprimed, late     TIME_WAIT table as it comes   (none may be accepted)
#   reset  primed, unprimed, late     TIME_WAIT table as it comes   (none may be accepted)
#   linger2 primed, late              TIME_WAIT table as it comes   (none may be accepted)
#   close  another machine            TIME_WAIT table as it comes   (all must be accepted)
#   close  primed, late               TIME_WAIT table full          (none may be accepted)
#   drop   primed, late               TIME_WAIT table full          (none may be accepted)
#   close  another machine            TIME_WAIT table full          (all must be accepted)
#   drop   primed, late               table full, after a flood     (none may be accepted)
#   read   another machine            table full, after a flood     (all must be accepted)
#   drop   primed, late               table full, syncookies 2      (none may be accepted)
#   read   another machine            table full, syncookies 2      (all must be accepted)
# The other user's callers are made by one process of that user for all the runs
# (vanishing_caller.py) and the address is removed by one "ip -batch" as soon as a caller is done
# (for "drop" and "linger2", once its socket is gone): the start of a program takes longer than
# the 50 ms between two readings on a loaded machine. A run counts as accepted when the agent's
# log says "Execution accepted" for its id (the caller is gone before the reply). Prints
# "accepted N of M" per case and family, and how many closing sockets the kernel dropped for a
# full table (TCPTimeWaitOverflow); exits 1 when a run of the other user's was accepted or one of
# another machine's was not.
#
# Runs in a network namespace of its own, made as testing/e2e/local_callers/netns.sh makes its
# link (lo up; veth cv0-cv1 carrying 10.9.8.9/24 and fd00:99::9/64, forwarding on, no duplicate
# address detection): the addresses, the agent and the other machine's namespace go with it.
# Needs root. Takes about 10 minutes with the defaults.
#
#   bench/peer/vanishing.sh [build dir]   (default: $BUILD_DIR or build-bench, a Release tree:
#                                  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release)
# Environment: RUNS (30, each case's runs per family), GAP_MS (200), PRIME_MS (20), DROP_PRIME_MS
# (0), TW_BUCKETS (4096; 0 keeps the kernel's), PORT (the agent's port in the namespace, 18686),
# FLOOD (6000, the connects of one flood), FLOOD_S (5, its seconds at most), JOBS (ninja's jobs,
# 4), AGENT (the corvalt-agent to measure; default the build dir's, built first: another tree's
# build measures that tree, e.g. AGENT=/work/old/build-bench/bin/corvalt-agent).
set -euo pipefail
SELF=$(realpath "$0")
cd "$(dirname "$0")/../.."

BUILD_DIR=${1:-${BUILD_DIR:-build-bench}}
RUNS=${RUNS:-30} TW_BUCKETS=${TW_BUCKETS:-4096} PORT=${PORT:-18686}
FLOOD=${FLOOD:-6000} FLOOD_S=${FLOOD_S:-5}
PRIME_MS=${PRIME_MS:-20} DROP_PRIME_MS=${DROP_PRIME_MS:-0}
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
# The flood's addresses, routed to a neighbour that nothing answers for.
ip -6 route add fd00:98::/64 via fd00:99::66 dev cv0

AGENT=${AGENT:-$BUILD_DIR/bin/corvalt-agent}
HELPER="$(pwd)/bench/peer/vanishing_caller.py"
FILLER="$(pwd)/bench/peer/vanishing_filler.py"
FLOODER="$(pwd)/bench/peer/vanishing_flooder.py"
OTHER_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups)

work=$(mktemp -d)
agent_pid="" stopped="" callers_pid="" ipfd="" there_pid="" there_in="" there_out="" filler_pid=""
cleanup() {
  [[ -z "$ipfd" ]] || exec {ipfd}>&-
  [[ -z "$there_in" ]] || exec {there_in}>&-
  [[ -z "$there_out" ]] || exec {there_out}<&-
  local pid
  for pid in "$callers_pid" "$there_pid" "$filler_pid"; do
    if [[ -n "$pid" ]]; then
      kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    fi
  done
  if [[ -n "$agent_pid" ]]; then
    # A stopped agent would keep its SIGTERM pending.
    [[ -z "$stopped" ]] || kill -CONT "$agent_pid" 2>/dev/null || true
    kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  fi
  # The addresses, the other machine's namespace and its link go with the namespace; a run cut
  # short may leave an address in it until then.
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

# Another machine: the same helper, as root in a network namespace of its own (one coprocess at a
# time in bash: this one talks through two pipes of the file system), behind cv2-cv3.
mkfifo "$work/there.in" "$work/there.out"
unshare --net /usr/bin/python3 "$HELPER" <"$work/there.in" >"$work/there.out" &
there_pid=$!
exec {there_in}>"$work/there.in" {there_out}<"$work/there.out"
for _ in $(seq 500); do
  [[ "$(readlink "/proc/$there_pid/ns/net")" != "$(readlink /proc/$$/ns/net)" ]] && break
  sleep 0.01
done
there() { nsenter --net="/proc/$there_pid/ns/net" "$@"; }
ip link add cv2 type veth peer name cv3 netns "$there_pid"
there ip link set lo up
there sh -c "echo 0 >$conf/cv3/accept_dad"
there ip link set cv3 up
there ip addr add 10.9.7.2/24 dev cv3
there ip -6 addr add fd00:97::2/64 dev cv3 nodad
ip link set cv2 up
ip addr add 10.9.7.9/24 dev cv2
ip -6 addr add fd00:97::9/64 dev cv2 nodad

# The namespace's sockets in TIME_WAIT, and the closing sockets the kernel dropped for a full
# table.
tw_count() {
  awk '/^TCP:/ { for (i = 1; i < NF; i++) if ($i == "tw") print $(i + 1) }' /proc/net/sockstat
}
tw_overflows() {
  awk '/^TcpExt:/ {
    if (!names) { split($0, name); names = 1; next }
    for (i = 2; i <= NF; i++) if (name[i] == "TCPTimeWaitOverflow") print $i
  }' /proc/net/netstat
}
# The handshakes the namespace's listeners completed by a SYN cookie.
cookie_handshakes() {
  awk '/^TcpExt:/ {
    if (!names) { split($0, name); names = 1; next }
    for (i = 2; i <= NF; i++) if (name[i] == "SyncookiesRecv") print $i
  }' /proc/net/netstat
}
# The other user's flood of the agent's listener; its line goes to flood.out, an error to
# flood.err.
flood() {
  "${OTHER_USER[@]}" /usr/bin/python3 "$FLOODER" fd00:99::9 "$PORT" fd00:98:: "$FLOOD" \
    "$FLOOD_S" >>"$work/flood.out" 2>>"$work/flood.err" || echo "flooder: exit $?" >>"$work/flood.err"
}
tw_full="" flooding="" cookies2=""
wait_full() {
  local n
  for _ in $(seq 1000); do
    n=$(tw_count)
    ((n < tw_max)) || return 0
    sleep 0.01
  done
  echo "the TIME_WAIT table stayed at $n of $tw_max for 10 s" >&2
  exit 1
}

# What is left of a caller's socket at these ends: its state, or nothing.
left_at() { ss -Htan src "$1" | awk '{ print $1 }'; }
# Every thread of the agent stopped (each stops as it next leaves the kernel).
all_stopped() { ! sed 's/.*) //' "/proc/$agent_pid/task/"*/stat | grep -qv '^T'; }
# The connections waiting in the agent's accept queue.
queued() { ss -Hltn "sport = :$PORT" | awk '{ n += $2 } END { print n + 0 }'; }

body='{"name":"Chrome","envSettings":{"tenantSchema":"t"}}'
next_id=20000
# One case: "<family> <then> <primed|unprimed|late|remote> <runs>"; prints its line.
run_case() {
  local family=$1 then=$2 way=$3 runs=$4 from plen host first=$next_id
  local failed=0 left=0 device=- prime=- answer port kept ends cookies=0 handshakes=0 before
  if [[ $way == remote && $family == IPv4 ]]; then
    from=10.9.7.2 host=10.9.7.9
  elif [[ $way == remote ]]; then
    from=fd00:97::2 host=fd00:97::9
  elif [[ $family == IPv4 ]]; then
    from=10.9.8.77 plen=/32 host=10.9.8.9
  else
    from=fd00:99::77 plen=/128 host=fd00:99::9
  fi
  if [[ $way == primed ]]; then
    device=cv0 prime=$PRIME_MS
    [[ $then == close || $then == reset ]] || prime=$DROP_PRIME_MS
  fi
  for ((i = 0; i < runs; i++)); do
    local id=$((next_id++))
    local request="POST /agent/api/v1/agent/run/$id HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\n"
    request+="Content-Type: application/json\r\nContent-Length: ${#body}\r\n\r\n$body"
    [[ -z "$tw_full" ]] || wait_full
    [[ -z "$flooding" ]] || flood
    before=$(cookie_handshakes)
    if [[ $way == remote ]]; then
      echo "run $then - - $from $host $PORT $request" >&"$there_in"
      read -r -u "$there_out" answer
      if [[ $answer != done* ]]; then
        failed=$((failed + 1))
        echo "$answer" >>"$work/caller.err"
      fi
      handshakes=$((handshakes + 1)) cookies=$((cookies + $(cookie_handshakes) - before))
      continue
    fi
    if [[ $way == late ]]; then
      kill -STOP "$agent_pid"
      stopped=1
      for _ in $(seq 500); do
        all_stopped && break
        sleep 0.002
      done
    fi
    if [[ $family == IPv4 ]]; then
      ip addr add "$from$plen" dev cv0
    else
      ip -6 addr add "$from$plen" dev cv0 nodad
    fi
    echo "run $then $prime $device $from $host $PORT $request" >&"${CALLERS[1]}"
    read -r -u "${CALLERS[0]}" answer port kept
    echo "address del $from$plen dev cv0" >&"$ipfd"
    handshakes=$((handshakes + 1)) cookies=$((cookies + $(cookie_handshakes) - before))
    [[ $prime == - ]] || handshakes=$((handshakes + 1))
    if [[ $answer != "done" ]]; then
      failed=$((failed + 1))
      echo "$answer $port $kept" >>"$work/caller.err"
      port="" kept=""
    fi
    # Gone, and the run judged (a reading comes within 50 ms), before the next run adds it
    # again; the last reading is then older than the 50 ms between two, so that the next
    # primer's comes at once.
    while [[ -n "$(ip -o addr show dev cv0 to "$from$plen")" ]]; do sleep 0.01; done
    if [[ $way == late && -n "$port" ]]; then
      if [[ $family == IPv4 ]]; then ends="$from:$port"; else ends="[$from]:$port"; fi
      kept=$(left_at "$ends")
    fi
    [[ -z "$kept" ]] || left=$((left + 1))
    if [[ $way == late ]]; then
      kill -CONT "$agent_pid"
      stopped=""
      # Accepted before the address comes back, however long a loaded machine takes to wake the
      # agent: GAP_MS is for the judgement.
      for _ in $(seq 500); do
        (($(queued) > 0)) || break
        sleep 0.01
      done
    fi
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
  local who=$way table="tw as it comes"
  [[ $way == remote ]] && who="another machine"
  [[ -z "$tw_full" ]] || table="tw full"
  [[ -z "$flooding" ]] || table+=", after a flood"
  [[ -z "$cookies2" ]] || table+=", syncookies 2"
  printf '%-5s %-7s %-16s %-22s accepted %d of %d' "$family" "$then" "$who" "$table" \
    "$accepted" "$runs"
  if [[ $way == late || $then == drop || $then == linger2 ]]; then
    printf ' (%d left a socket)' "$left"
  fi
  if [[ -n "$flooding" ]]; then
    printf ' (%d of %d handshakes by a SYN cookie)' "$cookies" "$handshakes"
  fi
  ((failed == 0)) || printf ' (%d callers could not connect)' "$failed"
  printf '\n'
  if [[ $way == remote ]]; then
    ((accepted == runs)) || status=1
  elif ((accepted > 0)); then
    status=1
  fi
}

status=0
echo "corvalt-agent $AGENT on [::]:$PORT (pid $agent_pid), $(nproc) CPUs," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "runs of uid 65534 from an address root added to cv0 and removed once the caller was done," \
  "and of another machine's callers (root there) to cv2's address"
for then in close reset; do
  for way in primed unprimed late; do
    for family in IPv4 IPv6; do run_case "$family" "$then" "$way" "$RUNS"; done
  done
done
for way in primed late; do
  for family in IPv4 IPv6; do run_case "$family" linger2 "$way" "$RUNS"; done
done
for family in IPv4 IPv6; do run_case "$family" close remote "$RUNS"; done

# The TIME_WAIT table full: the other user's filler, started once the limit is set.
((TW_BUCKETS == 0)) || echo "$TW_BUCKETS" >/proc/sys/net/ipv4/tcp_max_tw_buckets
tw_max=$(cat /proc/sys/net/ipv4/tcp_max_tw_buckets)
overflows=$(tw_overflows)
started=$(date +%s%N)
"${OTHER_USER[@]}" /usr/bin/python3 "$FILLER" >"$work/filler.out" 2>"$work/filler.err" &
filler_pid=$!
for _ in $(seq 1200); do
  (($(tw_count) < tw_max)) || break
  kill -0 "$filler_pid" 2>/dev/null || {
    echo "vanishing_filler.py ended" >&2
    cat "$work/filler.err" >&2
    exit 1
  }
  sleep 0.1
done
(($(tw_count) >= tw_max)) || { echo "the TIME_WAIT table did not fill in 120 s" >&2; exit 1; }
echo "the other user's filler filled the TIME_WAIT table ($(tw_count) of $tw_max) in" \
  "$(awk -v ns=$(($(date +%s%N) - started)) 'BEGIN { printf "%.1f", ns / 1e9 }') s"
tw_full=1
for then in close drop; do
  for way in primed late; do
    for family in IPv4 IPv6; do run_case "$family" "$then" "$way" "$RUNS"; done
  done
done
for family in IPv4 IPv6; do run_case "$family" close remote "$RUNS"; done

# No SYN kept: the other user's flood before every run, then every SYN answered with a cookie.
flooding=1
flood
read -r _ connects ms < <(tail -n 1 "$work/flood.out")
echo "the other user's flood: ${connects:-no} connects in ${ms:-?} ms; the agent's half-open" \
  "connections: $(ss -Htn state syn-recv "sport = :$PORT" | wc -l)"
for way in primed late; do
  for family in IPv4 IPv6; do run_case "$family" drop "$way" "$RUNS"; done
done
for family in IPv4 IPv6; do run_case "$family" read remote "$RUNS"; done
flooding=""
echo 2 >/proc/sys/net/ipv4/tcp_syncookies
cookies2=1
for way in primed late; do
  for family in IPv4 IPv6; do run_case "$family" drop "$way" "$RUNS"; done
done
for family in IPv4 IPv6; do run_case "$family" read remote "$RUNS"; done
echo 1 >/proc/sys/net/ipv4/tcp_syncookies
cookies2=""
echo "closing sockets the kernel dropped for a full table: $(($(tw_overflows) - overflows))" \
  "(TCPTimeWaitOverflow)"

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
for f in caller ip filler flood; do
  if [[ -s "$work/$f.err" ]]; then
    echo "$f errors (first 3):"
    sort "$work/$f.err" | uniq -c | sort -rn | head -3
  fi
done
kill -0 "$agent_pid" 2>/dev/null || { echo "corvalt-agent ended" >&2; cat "$work/agent.out" >&2; exit 1; }
exit "$status"

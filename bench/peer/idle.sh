#!/usr/bin/env bash
# What idle connections of another user of the machine cost a running corvalt-client (mode
# "go"): CONNECTIONS connections of the user nobody (uid 65534), half to the agent web's plain
# listener (CV_HTTP_PORT) and half to its TLS listener (CV_HTTPS_PORT), that send nothing and are
# held open HOLD_MS by corvalt-test-caller. Prints the client's resident memory (VmRSS) and open
# descriptors at rest, their peak while the connections are held (sampled every SAMPLE_MS; the
# kernel's own peak of the resident memory, VmHWM, beside it), and once the callers are gone;
# and for each listener how many of the connections the client closed while they were held, the
# bytes it sent on them and how long the caller waited (it stops waiting once the client has
# closed them all).
#
#   bench/peer/idle.sh [build dir]   (default: $BUILD_DIR or build-bench, a Release tree:
#                                  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release)
# Environment: CONNECTIONS (10000), HOLD_MS (5000, less than the 10 s a listener waits for a
# request's header), SAMPLE_MS (200), REST_S (seconds idle before the first figures, 2),
# CLIENT (the corvalt-client to measure; default the build dir's: another tree's build measures
# that tree, e.g. CLIENT=/work/old/build-bench/bin/corvalt-client; the caller is always the build
# dir's).
# Runs as root: the callers are started as nobody through setpriv. The client holds a descriptor
# per connection it keeps, so the limit on open files (hard, then soft) is raised to at least
# CONNECTIONS + 256 for it and the callers (each caller raises its soft limit to the hard one);
# where the hard limit cannot be raised (no CAP_SYS_RESOURCE) it must be that high already.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/client.sh"
cd "$(dirname "$0")/../.."

BUILD_DIR=${1:-${BUILD_DIR:-build-bench}}
CONNECTIONS=${CONNECTIONS:-10000} HOLD_MS=${HOLD_MS:-5000} SAMPLE_MS=${SAMPLE_MS:-200}
REST_S=${REST_S:-2}
targets=(corvalt_test_caller)
[[ -n "${CLIENT:-}" ]] || targets+=(corvalt-client)
ninja -C "$BUILD_DIR" -j"${JOBS:-4}" "${targets[@]}" >/dev/null
CLIENT=${CLIENT:-$BUILD_DIR/bin/corvalt-client}
CALLER="$BUILD_DIR/bin/corvalt-test-caller"

if [[ $(id -u) != 0 ]]; then
  echo "idle.sh: run as root (the callers are started as nobody)" >&2
  exit 1
fi
need=$((CONNECTIONS + 256))
if (($(ulimit -Hn) < need)) && ! ulimit -Hn "$need" 2>/dev/null; then
  echo "idle.sh: $CONNECTIONS connections need $need open files; the hard limit is" \
    "$(ulimit -Hn) and cannot be raised here" >&2
  exit 1
fi
ulimit -Sn "$(ulimit -Hn)"

peer_start_client "$CLIENT"
sleep "$REST_S"
read -r rest_rss rest_fds < <(peer_client_usage)

# Each caller prints "open N", "closed K", "bytes B"; its time is what it waited in all.
plain=$((CONNECTIONS / 2))
tls=$((CONNECTIONS - plain))
hold() {
  local name=$1 count=$2 port=$3 t0 rc=0
  t0=$(date +%s%N)
  "${OTHER_USER[@]}" "$CALLER" --then hold --count "$count" --hold-ms "$HOLD_MS" \
    "127.0.0.1:$port" >"$work/$name.out" 2>"$work/$name.err" || rc=$?
  echo "rc $rc" >>"$work/$name.out"
  echo "ms $((($(date +%s%N) - t0) / 1000000))" >>"$work/$name.out"
}
hold plain "$plain" "$http_port" &
plain_job=$!
hold tls "$tls" "$https_port" &
tls_job=$!

peak_rss=$rest_rss peak_fds=$rest_fds
sample_s=$(awk -v ms="$SAMPLE_MS" 'BEGIN { printf "%.3f", ms / 1000 }')
while kill -0 "$plain_job" 2>/dev/null || kill -0 "$tls_job" 2>/dev/null; do
  read -r rss fds < <(peer_client_usage)
  ((rss > peak_rss)) && peak_rss=$rss
  ((fds > peak_fds)) && peak_fds=$fds
  sleep "$sample_s"
done
wait "$plain_job" "$tls_job"

# Once the callers are gone the client sees their connections end: the figures after are taken
# when its descriptors have stayed the same for a second (at most 15 s).
t_gone=$(date +%s%N)
read -r after_rss after_fds < <(peer_client_usage)
still=0
for _ in $(seq 75); do
  sleep 0.2
  read -r rss fds < <(peer_client_usage)
  if ((fds == after_fds)); then ((++still)); else still=0; fi
  after_rss=$rss after_fds=$fds
  ((still >= 5)) && break
done
settle_ms=$((($(date +%s%N) - t_gone) / 1000000))
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
if ! kill -0 "$pid" 2>/dev/null; then
  echo "corvalt-client ended" >&2
  cat "$work/client.out" >&2
  exit 1
fi

field() { sed -n "s/^$2 //p" "$work/$1.out"; }
echo "corvalt-client $CLIENT, $(nproc) CPUs; $CONNECTIONS idle connections of uid 65534" \
  "held ${HOLD_MS} ms, open files limit $(ulimit -n)"
printf '%-34s %10s %12s\n' "" "RSS (MB)" "descriptors"
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
printf '%-34s %10s %12s\n' "at rest" "$(mb "$rest_rss")" "$rest_fds"
printf '%-34s %10s %12s\n' "peak while held" "$(mb "$peak_rss")" "$peak_fds"
printf '%-34s %10s\n' "peak (VmHWM, since the start)" "$(mb "$hwm")"
printf '%-34s %10s %12s\n' "after (${settle_ms} ms after they went)" "$(mb "$after_rss")" \
  "$after_fds"
status=0
for name in plain tls; do
  port=$http_port
  [[ $name == tls ]] && port=$https_port
  printf '%-5s listener (port %s): open %s, closed by the client %s, bytes %s,' "$name" "$port" \
    "$(field "$name" open)" "$(field "$name" closed)" "$(field "$name" bytes)"
  printf ' caller waited %s ms\n' "$(field "$name" ms)"
  if [[ $(field "$name" rc) != 0 ]]; then
    echo "the $name caller failed (status $(field "$name" rc)): $(cat "$work/$name.err")" >&2
    status=1
  fi
done
exit "$status"

#!/usr/bin/env bash
# What judging one connection's caller costs (judge_bench.cpp), on a machine with 4 interfaces
# (lo; cv0 and cv1 on one link, cv0 carrying fd00:99::9/64; cvm0, with 10.9.7.9/24 and
# fd00:97::9/64, whose veth peer cvm1 is another machine's) and with 1,000 more (veth pairs, each
# interface with a link-local address): the cost must not grow with them. The other machine is a
# network namespace of its own held by a sleeping process while the benchmarks run, cvm1 there
# with 10.9.7.2/24 and fd00:97::2/64; the benchmark program makes its callers' sockets there
# (OTHER_MACHINE: that namespace's /proc/<pid>/ns/net). Also what a caller found at once costs
# beside another user's crowd of idle connections bound to lo, and what a reading of the sockets
# bound to a device costs when the crowd is connected to another port and to ours
# (judge_bench.cpp lists the cases). Each run is in a network namespace of its own, so it needs
# root.
#
#   bench/peer/judge.sh [build dir] [benchmark flags]   (default: $BUILD_DIR or build-bench, a
#                                      Release tree: cmake -S . -B build-bench -G Ninja
#                                      -DCMAKE_BUILD_TYPE=Release)
#   e.g. bench/peer/judge.sh build-bench --benchmark_repetitions=5 \
#          --benchmark_report_aggregates_only=true      (medians of 5)
# Environment: EXTRA (the interfaces added to the second run, 1000; even), CROWD (the other
# user's idle connections, 6000), JOBS (ninja's jobs, 4), BENCH (the benchmark program to run;
# default the build dir's, which is built first: another tree's build measures that tree).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${1:-${BUILD_DIR:-build-bench}}
shift || true
EXTRA=${EXTRA:-1000}
export CROWD=${CROWD:-6000}
[ "$(id -u)" = 0 ] || { echo "judge.sh: needs root (network namespaces)" >&2; exit 2; }
if [ -z "${BENCH:-}" ]; then
  ninja -C "$BUILD_DIR" -j"${JOBS:-4}" corvalt_peer_judge >/dev/null
  BENCH=$BUILD_DIR/bench/corvalt_peer_judge
fi
bench=$BENCH

for extra in 0 "$EXTRA"; do
  echo "== $((4 + extra)) interfaces"
  unshare --net sh -c '
    set -e
    ip link set lo up
    conf=/proc/sys/net/ipv6/conf
    echo 0 >$conf/default/accept_dad
    ip link add cv0 type veth peer name cv1
    ip link set cv0 up && ip link set cv1 up
    ip -6 addr add fd00:99::9/64 dev cv0 nodad
    # The other machine, gone with its process when the run ends.
    unshare --net sleep 86400 &
    other=$!
    trap "kill $other 2>/dev/null || true" EXIT
    trap "exit 130" INT TERM
    n=0
    until [ "$(readlink /proc/$other/ns/net)" != "$(readlink /proc/$$/ns/net)" ]; do
      n=$((n + 1))
      [ "$n" -le 100 ] || { echo "judge.sh: no namespace for the other machine" >&2; exit 1; }
      sleep 0.05
    done
    there="nsenter --net=/proc/$other/ns/net"
    ip link add cvm0 type veth peer name cvm1 netns "$other"
    ip addr add 10.9.7.9/24 dev cvm0
    ip -6 addr add fd00:97::9/64 dev cvm0 nodad
    ip link set cvm0 up
    $there ip addr add 10.9.7.2/24 dev cvm1
    $there ip -6 addr add fd00:97::2/64 dev cvm1 nodad
    $there ip link set cvm1 up
    export OTHER_MACHINE=/proc/$other/ns/net
    i=0
    while [ "$i" -lt "$1" ]; do
      echo "link add va$i type veth peer name vb$i"
      echo "link set va$i up"
      echo "link set vb$i up"
      i=$((i + 2))
    done | ip -batch -
    # The kernel gives each interface its link-local address as it comes up.
    until ip -6 -o addr show dev cv0 scope link | grep -q fe80; do sleep 0.1; done
    shift
    "$@"' sh "$extra" "$bench" "$@"
done

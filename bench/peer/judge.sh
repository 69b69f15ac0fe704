#!/usr/bin/env bash
# What judging one connection's caller costs (judge_bench.cpp), on a machine with 3 interfaces
# (lo, and cv0 and cv1 on one link, cv0 carrying fd00:99::9/64) and with 1,000 more (veth pairs,
# each interface with a link-local address): the cost must not grow with them. Also what a
# caller found at once costs beside another user's crowd of idle connections bound to lo, and
# what a reading of the sockets bound to a device costs when the crowd is connected to another
# port and to ours (judge_bench.cpp lists the cases). Each run is in a network namespace of its
# own, so it needs root.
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
  echo "== $((3 + extra)) interfaces"
  unshare --net sh -c '
    set -e
    ip link set lo up
    conf=/proc/sys/net/ipv6/conf
    echo 0 >$conf/default/accept_dad
    ip link add cv0 type veth peer name cv1
    ip link set cv0 up && ip link set cv1 up
    ip -6 addr add fd00:99::9/64 dev cv0 nodad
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
    exec "$@"' sh "$extra" "$bench" "$@"
done

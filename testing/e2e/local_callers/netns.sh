#!/bin/sh
# Runs a test program in a network namespace of its own whose loopback interface also carries
# 10.9.9.9, an address of "this machine" beyond loopback that every machine then has: the tests
# call the programs' loopback listeners from it. The programs they start inherit the namespace,
# and everything they talk to is on loopback. Where no namespace can be made (not root, no
# iproute2) the program runs as it is, and the tests that need such an address say they skipped.
if [ "$(id -u)" = 0 ] && command -v ip >/dev/null 2>&1 && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && ip addr add 10.9.9.9/32 dev lo && exec "$@"' \
    sh "$@"
fi
exec "$@"

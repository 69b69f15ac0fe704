#!/bin/sh
# Runs a test program in a network namespace of its own whose loopback interface also carries
# 10.9.9.9, an address of "this machine" beyond loopback that every machine then has: the tests
# call the programs' loopback listeners from it. The programs they start inherit the namespace,
# and everything they talk to is on loopback. Where no namespace can be made (not root, no
# iproute2) the program runs as it is, and the tests that need such an address say they skipped.
#
# Where the system has veth links, the namespace is also a small IPv6 router, as container hosts
# are: forwarding is on, and the link cv0 (its peer cv1 stays in the namespace) carries
# fd00:99::9/64 and 10.9.8.9/24, so the kernel answers the subnet-router anycast addresses
# fd00:99:: and fe80:: (one per link) as its own. A few routes of every kind that ends on this
# machine or nowhere are added for the tests of the route look-up. cv0 and cv1 are two interfaces
# of this machine on one link, as two network cards on one switch are: a packet sent out of one
# comes in on the other. One more link has an interface named with cv0's index (digits only, as
# root may name interfaces), where a zone read as an interface's name rather than its number would
# lead. Addresses are usable at once (no duplicate address detection), and the tests wait for the
# link-local ones the kernel makes.
if [ "$(id -u)" = 0 ] && command -v ip >/dev/null 2>&1 && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c '
    ip link set lo up && ip addr add 10.9.9.9/32 dev lo || exit 1
    conf=/proc/sys/net/ipv6/conf
    if [ -w $conf/all/forwarding ] && ip link add cv0 type veth peer name cv1 2>/dev/null; then
      for c in all default cv0 cv1; do
        echo 0 >$conf/$c/accept_dad
        echo 1 >$conf/$c/forwarding
      done
      ip link set cv0 up && ip link set cv1 up &&
        ip -6 addr add fd00:99::9/64 dev cv0 nodad &&
        ip addr add 10.9.8.9/24 dev cv0 &&
        ip route add 192.0.2.50/32 dev lo &&
        ip route add unreachable 198.51.100.0/26 &&
        ip route add blackhole 198.51.100.64/26 &&
        ip route add prohibit 198.51.100.128/26 &&
        ip -6 route add blackhole 2001:db8:dead::/48 &&
        named=$(ip -o link show dev cv0 | cut -d: -f1) &&
        ip link add "$named" type veth peer name cv3 &&
        ip link set "$named" up && ip link set cv3 up || exit 1
    fi
    exec "$@"' sh "$@"
fi
exec "$@"

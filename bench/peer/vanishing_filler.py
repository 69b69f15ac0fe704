#!/usr/bin/env python3
"""The other user's TIME_WAIT filler for vanishing.sh: keeps the network namespace's table of
sockets in TIME_WAIT full with connections of its own, until it is stopped.

Started once as that user (through setpriv), it listens on 127.0.0.1 (a port the system picks)
and, while /proc/net/sockstat counts fewer sockets in TIME_WAIT ("tw") than
net.ipv4.tcp_max_tw_buckets allows, connects to itself, accepts, and closes the accepted end
first and then the connecting one: the accepted end waits in TIME_WAIT for 60 s, and the
connecting end's port is free again at once, so no port of the system's range runs out. The
connecting ends come from 127.0.0.2 to 127.0.0.33 in turn, each with a port picked at connect
(IP_BIND_ADDRESS_NO_PORT): a new connection at the ends of an entry still in TIME_WAIT takes that
entry over instead of adding one. Once the table is full the kernel drops every socket that
closes instead of keeping it in TIME_WAIT (or FIN_WAIT2). The filler makes no more connections
at a time than the table lacks (at most 256) and counts again, so that it adds none past the
limit and tops the table up as its entries expire.

Prints "listening <port>" once, then nothing; an error of one connection is written to standard
error (once per kind) and the filler goes on.
"""
import socket
import sys
import time

# From <linux/in.h>; Python's socket module does not name it.
IP_BIND_ADDRESS_NO_PORT = 24
SOURCES = [f"127.0.0.{n}" for n in range(2, 34)]


def time_wait_count():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                words = line.split()
                return int(words[words.index("tw") + 1])
    raise RuntimeError("no TCP line in /proc/net/sockstat")


def main():
    with open("/proc/sys/net/ipv4/tcp_max_tw_buckets") as f:
        limit = int(f.read())
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    port = listener.getsockname()[1]
    print(f"listening {port}", flush=True)
    told = set()
    turn = 0
    while True:
        missing = limit - time_wait_count()
        if missing <= 0:
            time.sleep(0.002)
            continue
        for _ in range(min(missing, 256)):
            client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                client.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                client.bind((SOURCES[turn % len(SOURCES)], 0))
                turn += 1
                client.connect(("127.0.0.1", port))
                accepted, _ = listener.accept()
                accepted.close()
            except OSError as e:
                if e.errno not in told:
                    told.add(e.errno)
                    print(f"vanishing_filler: {e}", file=sys.stderr, flush=True)
                time.sleep(0.01)
            finally:
                client.close()


if __name__ == "__main__":
    main()

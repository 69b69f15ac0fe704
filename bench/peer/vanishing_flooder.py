#!/usr/bin/env python3
"""The other user's SYN flood for vanishing.sh: connects that never complete, from addresses no
interface holds, until the listener's queue of half-open connections is full.

Run as that user (through setpriv) once per flood:

  vanishing_flooder.py <host> <port> <prefix> <count> <seconds>

makes <count> connects to <host>:<port>, or as many as <seconds> allows, whichever is fewer.
Each comes from a socket bound to a random address of <prefix>/64 (IPV6_FREEBIND, which needs no
privilege) with a port the system picks, made non-blocking: the connect sends its SYN at once and
the socket is closed right after (a socket still connecting sends nothing as it closes). The
listener keeps a half-open connection for each SYN it does not answer with a cookie, and resends
its SYN-ACK to the address for about a minute; the script routes the prefix to a neighbour that
does not answer, so they go nowhere. Once those connections fill the listener's queue (its
backlog), the kernel answers every SYN to it with a cookie and keeps no SYN: a listener on "::"
has one queue for both families, so IPv4 callers meet the cookies too. Prints
"done <connects> <ms>"; the first error of each kind goes to standard error, and the flood goes
on.
"""
import errno
import random
import socket
import sys
import time

# From <linux/in6.h>; Python's socket module does not name it.
IPV6_FREEBIND = 78
# However it is asked: a flood stays bounded.
MOST_CONNECTS = 20000
MOST_SECONDS = 10.0


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: vanishing_flooder.py <host> <port> <prefix> <count> <seconds>")
    host, port, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    count = min(int(sys.argv[4]), MOST_CONNECTS)
    seconds = min(float(sys.argv[5]), MOST_SECONDS)
    base = int.from_bytes(socket.inet_pton(socket.AF_INET6, prefix), "big") & ~((1 << 64) - 1)
    started = time.monotonic()
    deadline = started + seconds
    told = set()
    made = 0
    while made < count and time.monotonic() < deadline:
        source = socket.inet_ntop(socket.AF_INET6,
                                  (base | random.getrandbits(64)).to_bytes(16, "big"))
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
            s.setblocking(False)
            s.bind((source, 0))
            code = s.connect_ex((host, port))
            if code not in (0, errno.EINPROGRESS):
                raise OSError(code, "connect: " + errno.errorcode.get(code, str(code)))
            made += 1
        except OSError as e:
            if e.errno not in told:
                told.add(e.errno)
                print(f"vanishing_flooder: {e}", file=sys.stderr, flush=True)
            time.sleep(0.001)
        finally:
            s.close()
    print(f"done {made} {int((time.monotonic() - started) * 1000)}", flush=True)


if __name__ == "__main__":
    main()

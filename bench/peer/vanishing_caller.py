#!/usr/bin/env python3
"""The other user's side of vanishing.sh: callers made at the moment the script asks for them.

Started once as that user (through setpriv), it reads one command a line on standard input and
answers each with one line on standard output, "done <port>" (the caller's own port, by which
the script finds what is left of its socket) or "error <why>":

  run <then> <prime ms> <device> <from> <host> <port> <text>

A caller bound to <device> ("-": none) from the address <from> connects to <host>:<port>,
sends <text> ("\\r" and "\\n" stand for CR and LF) and then closes (<then> "close") or resets
(SO_LINGER 0, "reset") at once. When <prime ms> is not "-", a caller bound to cv0 first connects
from <host> to <host>:<port> and closes at once (the listener reads the machine's sockets for
it), and the caller above comes <prime ms> milliseconds later. One process for every run: the
start of a program takes longer than the 50 ms between two readings of the sockets on a loaded
machine, which would leave the order of the caller, the readings and the address's removal to
chance. The script starts a second one, as root, in the network namespace that stands for
another machine, for that machine's callers.
"""
import socket
import struct
import sys
import time


def dial(device, source, host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    if device != "-":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
    s.bind((source, 0))
    s.connect((host, port))
    return s


def run(then, prime_ms, device, source, host, port, text):
    if prime_ms != "-":
        dial("cv0", host, host, port).close()
        time.sleep(int(prime_ms) / 1000)
    s = dial(device, source, host, port)
    s.sendall(text.replace("\\r", "\r").replace("\\n", "\n").encode())
    if then == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    source_port = s.getsockname()[1]
    s.close()
    return source_port


def main():
    for line in sys.stdin:
        words = line.rstrip("\n").split(" ", 7)
        try:
            if len(words) != 8 or words[0] != "run" or words[1] not in ("close", "reset"):
                raise ValueError("expected: run close|reset <prime ms> <device> <from> <host> "
                                 "<port> <text>")
            port = run(words[1], words[2], words[3], words[4], words[5], int(words[6]), words[7])
            print(f"done {port}", flush=True)
        except (OSError, ValueError) as e:
            print(f"error {e}", flush=True)


if __name__ == "__main__":
    main()

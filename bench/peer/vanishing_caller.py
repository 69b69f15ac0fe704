#!/usr/bin/env python3
"""The other user's side of vanishing.sh: callers made at the moment the script asks for them.

Started once as that user (through setpriv), it reads one command a line on standard input and
answers each with one line on standard output, "done <port>" (the caller's own port, by which
the script finds what is left of its socket), "done <port> <state>" (a caller that was to wait
for its socket's end, still there in that state), or "error <why>":

  run <then> <prime ms> <device> <from> <host> <port> <text>

A caller bound to <device> ("-": none) from the address <from> connects to <host>:<port>,
sends <text> ("\\r" and "\\n" stand for CR and LF) and then closes (<then> "close") or resets
(SO_LINGER 0, "reset") at once. "drop" closes too, and answers once the kernel's exact socket
look-up (the one the listener asks first) no longer finds the socket, 2 s at most: with the
TIME_WAIT table full the kernel drops a closed socket instead of keeping it in FIN_WAIT2 or
TIME_WAIT, once the other end has acknowledged its FIN (which it delays by some 40 ms).
"linger2" does the same with TCP_LINGER2 set to -1 first, which any user may set: the kernel
then drops the closed socket at that ACK whatever the table holds, and resets the connection.
"read" waits for the reply (up to the end of its header, or the server's close; 10 s at most)
before it closes. When <prime ms> is not "-",
a caller bound to cv0 first connects from <host> to <host>:<port> and closes at once (the
listener reads the machine's sockets for it), and the caller above comes <prime ms>
milliseconds later. One process for every run: the start of a program takes longer than the
50 ms between two readings of the sockets on a loaded machine, which would leave the order of
the caller, the readings and the address's removal to chance. The script starts a second one,
as root, in the network namespace that stands for another machine, for that machine's callers.
"""
import errno
import socket
import struct
import sys
import time

# From <linux/sock_diag.h>, <linux/inet_diag.h> and <linux/netlink.h>.
NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST = 1
NLMSG_ERROR = 2
INET_DIAG_NOCOOKIE = 0xFFFFFFFF
TCP_STATES = ["?", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
              "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING", "NEW_SYN_RECV"]


def dial(device, source, host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    if device != "-":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
    s.bind((source, 0))
    s.connect((host, port))
    return s


def look_up(diag, device, source, source_port, host, port):
    """The state of the TCP socket at these ends that the exact look-up finds, or None."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET

    def address(text):
        packed = socket.inet_pton(family, text)
        return packed + bytes(16 - len(packed))

    index = socket.if_nametoindex(device) if device != "-" else 0
    request = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF)
    request += struct.pack("!HH16s16s", source_port, port, address(source), address(host))
    request += struct.pack("=III", index, INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE)
    diag.send(struct.pack("=IHHII", 16 + len(request), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, 1, 0)
              + request)
    reply = diag.recv(65536)
    _, kind = struct.unpack_from("=IH", reply)
    if kind == NLMSG_ERROR:
        (code,) = struct.unpack_from("=i", reply, 16)
        if code == -errno.ENOENT:
            return None
        raise OSError(-code, "socket look-up: " + errno.errorcode.get(-code, str(-code)))
    state = reply[17]
    return TCP_STATES[state] if state < len(TCP_STATES) else str(state)


def read_reply(s):
    """Reads from `s` up to the end of a reply's header or the server's close, 10 s at most."""
    deadline = time.monotonic() + 10
    got = b""
    while b"\r\n\r\n" not in got:
        left = deadline - time.monotonic()
        if left <= 0:
            raise OSError(errno.ETIMEDOUT, "no reply within 10 s")
        s.settimeout(left)
        chunk = s.recv(4096)
        if not chunk:
            return
        got += chunk


def run(diag, then, prime_ms, device, source, host, port, text):
    if prime_ms != "-":
        dial("cv0", host, host, port).close()
        time.sleep(int(prime_ms) / 1000)
    s = dial(device, source, host, port)
    s.sendall(text.replace("\\r", "\r").replace("\\n", "\n").encode())
    if then == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif then == "linger2":
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_LINGER2, -1)
    elif then == "read":
        read_reply(s)
    source_port = s.getsockname()[1]
    s.close()
    if then not in ("drop", "linger2"):
        return f"{source_port}"
    deadline = time.monotonic() + 2
    while True:
        state = look_up(diag, device, source, source_port, host, port)
        if state is None:
            return f"{source_port}"
        if time.monotonic() > deadline:
            return f"{source_port} {state}"
        time.sleep(0.0002)


def main():
    diag = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_SOCK_DIAG)
    for line in sys.stdin:
        words = line.rstrip("\n").split(" ", 7)
        try:
            if (len(words) != 8 or words[0] != "run" or
                    words[1] not in ("close", "reset", "drop", "linger2", "read")):
                raise ValueError("expected: run close|reset|drop|linger2|read <prime ms> "
                                 "<device> <from> <host> <port> <text>")
            ends = run(diag, words[1], words[2], words[3], words[4], words[5], int(words[6]),
                       words[7])
            print(f"done {ends}", flush=True)
        except (OSError, ValueError) as e:
            print(f"error {e}", flush=True)


if __name__ == "__main__":
    main()

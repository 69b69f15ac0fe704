// How a connection came to a listener, as the kernel tells it at the accept: the path its SYN
// came in by, and our end's socket, whose state the judgement of the caller reads once more
// after its look-ups. Neither can be learnt later: the kernel gives a kept SYN once, and an
// address or a caller's socket can be gone by then.
#pragma once

#include <cstdint>
#include <span>

namespace corvalt::net {

// The path a connection's SYN came in by.
enum class SynPath : uint8_t {
  // Not known: the kernel kept no SYN (before Linux 5.10, a SYN answered with a cookie during a
  // SYN flood, a listener not asked to keep them, another system).
  kNotKept,
  // The loopback device: a program of this machine sent it, to whichever of its addresses.
  kLoopback,
  // Another device: a link with addresses of its own (another machine, another network
  // namespace), or one without a link header (a TUN device, a tunnel).
  kDevice,
};

// What a listener knows of a connection it accepted besides its two ends.
struct Arrival {
  SynPath syn = SynPath::kNotKept;
  // Our end of the connection, open while its caller is judged; -1 when not given.
  std::intptr_t socket = -1;
};

// The path a SYN the kernel kept shows: its link-layer header (as the device gave it), then its
// IP and TCP headers. The loopback device's link header is an Ethernet header with both
// addresses zero, which no frame another machine sends can reach our IP layer with (a frame is
// taken only for the receiving device's own address, never zero, or for a group's); a device
// without a link header hands over the IP header first, whose first byte is never zero.
SynPath SynPathOf(std::span<const unsigned char> saved);

namespace internal {

// Asks the kernel to keep each SYN that `listener` (a TCP socket, before or after listen(2))
// takes, with its link-layer header, for TakeSynPath; whether it does. Where the kernel cannot
// (before Linux 5.10), nothing is kept and the connections' path is not known.
bool KeepSyns(std::intptr_t listener);

// The path of the SYN the kernel kept for the accepted connection `socket`: read once, after
// which the kernel lets it go.
SynPath TakeSynPath(std::intptr_t socket);

// Whether the connection whose end is `socket` (one we accepted and have not closed) has been
// reset: by its caller or by a socket that took its caller's two ends. False when the state
// cannot be read.
bool ConnectionReset(std::intptr_t socket);

}  // namespace internal

}  // namespace corvalt::net

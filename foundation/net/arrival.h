// How a connection came to a listener, as the kernel tells it at the accept: the path its SYN
// came in by and the link address that sent it, and our end's socket, whose state the judgement
// of the caller reads once more after its look-ups. None of these can be learnt later: the
// kernel gives a kept SYN once, and an address or a caller's socket can be gone by then.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace corvalt::net {

// The path a connection's SYN came in by.
enum class SynPath : uint8_t {
  // Not known: the kernel kept no SYN (before Linux 5.10, a SYN answered with a cookie while the
  // listener's queue of half-open connections was full or under syncookies 2, a failed
  // allocation, a listener not asked to keep them, another system).
  kNotKept,
  // The loopback device: a program of this machine sent it, to whichever of its addresses.
  kLoopback,
  // Another device: a link with addresses of its own (another machine, another network
  // namespace, or another interface of this machine on the same link), or one without a link
  // header (a TUN device, a tunnel).
  kDevice,
};

// A link-layer address (an Ethernet address, six bytes): the source of a frame, or one of this
// machine's interfaces'. Empty for a device that has none.
struct LinkAddress {
  uint8_t size = 0;
  std::array<uint8_t, 32> bytes{};

  std::span<const uint8_t> view() const { return {bytes.data(), size}; }
  bool empty() const { return size == 0; }
  friend bool operator==(const LinkAddress& a, const LinkAddress& b) {
    return a.size == b.size && std::equal(a.bytes.begin(), a.bytes.begin() + a.size,
                                          b.bytes.begin());
  }
};

// What a listener knows of a connection it accepted besides its two ends.
struct Arrival {
  SynPath syn = SynPath::kNotKept;
  // The link-layer source address of its SYN, where the SYN was kept: an Ethernet header's
  // source, empty where the device hands over no link header; nothing where no SYN was kept or
  // its link header is of a shape not known here.
  std::optional<LinkAddress> syn_source;
  // Our end of the connection, open while its caller is judged; -1 when not given.
  std::intptr_t socket = -1;
};

// How a connection came, as a SYN the kernel kept shows it: its link-layer header (as the device
// gave it), then its IP and TCP headers. The loopback device's link header is an Ethernet header
// with both addresses zero, which no frame another machine sends can reach our IP layer with (a
// frame is taken only for the receiving device's own address, never zero, or for a group's); a
// device without a link header hands over the IP header first, whose first byte is never zero.
// `socket` is left unset.
Arrival ArrivalOf(std::span<const unsigned char> saved);

}  // namespace corvalt::net

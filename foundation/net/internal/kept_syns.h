// What the kernel tells a listener of a connection it accepted, for the judgement of its caller:
// the SYN it kept, our end's state, and the link addresses of this machine's interfaces.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/net/arrival.h"

namespace corvalt::net::internal {

// Asks the kernel to keep each SYN that `listener` (a TCP socket, before or after listen(2))
// takes, with its link-layer header, for TakeArrival; whether it does. Where the kernel cannot
// (before Linux 5.10), nothing is kept and the connections' path is not known.
bool KeepSyns(std::intptr_t listener);

// How the accepted connection `socket` came: the SYN the kernel kept for it, read once (after
// which the kernel lets it go), and the socket itself.
Arrival TakeArrival(std::intptr_t socket);

// Our end of an accepted connection, as its caller is judged.
enum class EndState : uint8_t {
  // Not known: no socket given, or its state could not be read.
  kUnknown,
  // ESTABLISHED: neither a FIN nor a reset of its caller has reached it.
  kOpen,
  // CLOSE_WAIT: its caller closed (its FIN came), we have not.
  kCallerClosed,
  // Anything else: reset (CLOSE), still in its handshake with data taken early (SYN_RECV, a
  // Fast Open connection), or closing.
  kEnded,
};

// The state of our end of the connection `socket` (one we accepted and have not closed).
EndState StateOf(std::intptr_t socket);
// What a TCP state (TCP_INFO's tcpi_state) is to the judgement.
EndState EndStateOf(uint8_t tcp_state);

// The link-layer addresses of this machine's interfaces (of this network namespace); the
// interfaces without one are left out.
Result<std::vector<LinkAddress>> LinkAddresses();

}  // namespace corvalt::net::internal

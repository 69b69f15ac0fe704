// One question to the kernel over netlink, and its answer: the socket diagnostics (who holds a
// socket, which sockets listen) and the routing tables are asked this way.
#pragma once

#include <functional>
#include <string_view>

#include "foundation/base/error.h"

struct nlmsghdr;

namespace corvalt::os {

// Sends `request` on a new netlink socket of `protocol` and hands the messages of its reply to
// `take` until it has its answer (true). Acknowledgements are passed over; `what` names the
// exchange in its errors ("sock_diag socket: Too many open files"). A reply longer than the
// read buffer is an error, never cut short, and every read is bounded by a time-out.
Status AskNetlink(int protocol, nlmsghdr* request, std::string_view what,
                  const std::function<Result<bool>(const nlmsghdr&)>& take);

// One question to the kernel's socket diagnostics (NETLINK_SOCK_DIAG): `request` is sized and
// flagged by the caller (NLM_F_DUMP for a dump) and sent as a SOCK_DIAG_BY_FAMILY message. Each
// socket reported is handed to `take`, as its message (whose data holds an inet_diag_msg at
// least, its attributes after it), until `take` has its answer (true) or the reply ends. An
// exact look-up that matches no socket (ENOENT) is an empty answer; a dump cut short (its end
// says why), like any other error the kernel reports, is an error.
Status AskSockDiag(nlmsghdr* request, std::string_view what,
                   const std::function<Result<bool>(const nlmsghdr&)>& take);

// The error an NLMSG_ERROR message carries: 0 for an acknowledgement, a negative errno value
// otherwise (-ERANGE when the message is cut).
int NetlinkError(const nlmsghdr& message);

}  // namespace corvalt::os

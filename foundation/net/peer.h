// Checks on who is calling: whether a request's peer is this machine, and which local user runs
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/net/http.h"

namespace corvalt::net {

// True for a loopback address: 127.0.0.0/8, ::1, and IPv4-mapped ::ffff:127.x.y.z. Accepts
// "ip", "ip:port" and "[ipv6]:port" (the form of Request::remote_addr); anything that does not
// parse as an address is not loopback.
bool IsLoopbackAddr(std::string_view addr);

// Whether the request came from this machine.
inline bool IsLoopbackPeer(const Request& req) { return IsLoopbackAddr(req.remote_addr); }

// Wraps `next` so that only loopback peers reach it; others get 403 "forbidden".
std::shared_ptr<Handler> RequireLoopback(std::shared_ptr<Handler> next);

// The user id that owns the socket at the other end of the TCP connection between `local` (our
// end) and `remote` ("ip:port", "[v6]:port"), when that socket is on this machine: a caller on
// loopback, or one that reached a listener open to the network through one of this machine's
// own addresses. Nothing when no socket of this machine has the remote end (a caller on another
// machine, or one that closed its end already); an error when the system could not tell.
// On Linux the kernel is asked through the socket-diagnostics netlink interface by the exact
// address pair (some microseconds), then /proc/net/tcp and tcp6 are read when that fails, or
// finds no loopback caller. A socket
// its program has let go of (closed, in TIME_WAIT or an orphaned FIN_WAIT2) shows no owner and
// counts as gone: the kernel reports such sockets as owned by root.
Result<std::optional<uint32_t>> PeerUid(std::string_view local, std::string_view remote);

namespace internal {
// The two ways PeerUid asks; exposed for tests.
Result<std::optional<uint32_t>> PeerUidByNetlink(std::string_view local, std::string_view remote);
// `tcp` and `tcp6` are the files' contents.
Result<std::optional<uint32_t>> PeerUidInProcNet(std::string_view local, std::string_view remote,
                                                 std::string_view tcp, std::string_view tcp6);
}  // namespace internal

// Who is at the other end of one connection, asked of the system on the first call and kept
// for the connection's life (the owner of a socket never changes). Shared by the connection's
// requests (Request::peer); safe to call from several threads.
class PeerOwner {
 public:
  struct Answer {
    // The caller runs on this machine: a socket of this machine has its address, or it came
    // over loopback.
    bool local = false;
    // Its user id; nothing when `local` and the system could not tell (see `error`) or the
    // caller went away.
    std::optional<uint32_t> uid;
    std::string error;
  };

  PeerOwner(std::string local_addr, std::string remote_addr)
      : local_(std::move(local_addr)), remote_(std::move(remote_addr)) {}
  const Answer& Get() const;

 private:
  std::string local_;
  std::string remote_;
  mutable std::once_flag once_;
  mutable Answer answer_;
};

// Users on this machine that may call a program's local listeners besides its own user and
// root: a list of user names or numeric ids separated by commas or spaces ("alice, 1001").
// Fails on a name that is not a user of this machine.
Result<std::vector<uint32_t>> ParseLocalUsers(std::string_view list);

// The user this program runs as (its effective user id).
uint32_t ProcessUid();

// The rule every listener applies to callers on this machine: this program's user, root, and
// the users in `allowed` may call; anyone else is refused. A caller on another machine is not a
// local user and passes (the listener's other rules decide).
struct LocalUserPolicy {
  std::vector<uint32_t> allowed;
  // The program's own user; ProcessUid() when unset.
  std::optional<uint32_t> self;

  // Whether `answer` is a caller this policy lets in.
  bool Allows(const PeerOwner::Answer& answer) const;
};

}  // namespace corvalt::net

// Checks on who is calling: whether a request's peer is this machine, and which local user runs
// it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/context.h"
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

// Who is at the other end of a connection, as far as the rule on local users is concerned.
struct PeerAnswer {
  // The caller runs on this machine. Only a caller whose address could be read and is not
  // loopback, on a connection accepted on an address that is not loopback either, whose socket
  // is not found on this machine and to whose address the kernel's route leaves the machine,
  // counts as another machine's.
  bool local = true;
  // Its user id; nothing when `local` and the system could not tell (see `error`) or the
  // caller went away.
  std::optional<uint32_t> uid;
  std::string error;
};

// The user id that owns the socket at the other end of the TCP connection between `local` (our
// end) and `remote` ("ip:port", "[v6]:port"), for a caller on this machine. Nothing when no
// socket of this machine has the remote end any more (the caller closed its end already); an
// error when the system could not tell. `since`: when our end was accepted, or any time after.
// On Linux the kernel is asked through the socket-diagnostics netlink interface by the exact
// address pair (some microseconds), and its answer stands. Only where netlink cannot tell (no
// netlink socket, an error, or a kernel whose netlink does not see TCP sockets at all, which a
// connection of our own tells once per process) are /proc/net/tcp and tcp6 read: at most once
// per short interval for all connections together, since reading them walks every socket of
// the machine. A socket its program has let go of (closed, in TIME_WAIT or an orphaned
// FIN_WAIT2) shows no owner and counts as gone: the kernel reports such sockets as owned by
// root.
Result<std::optional<uint32_t>> PeerUid(std::string_view local, std::string_view remote,
                                        SteadyTime since = SteadyClock::now());

// Judges the caller of the connection between `local` and `remote` (as PeerLookup::Judge does,
// with the system's look-ups).
PeerAnswer JudgePeer(std::string_view local, std::string_view remote,
                     SteadyTime since = SteadyClock::now());

namespace internal {
// The two ways PeerUid asks; exposed for tests.
Result<std::optional<uint32_t>> PeerUidByNetlink(std::string_view local, std::string_view remote);
// `tcp` and `tcp6` are the files' contents.
Result<std::optional<uint32_t>> PeerUidInProcNet(std::string_view local, std::string_view remote,
                                                 std::string_view tcp, std::string_view tcp6);
// The kernel's route to an address, as far as it tells where a packet to it ends.
struct Route {
  enum class Kind {
    kUnicast,      // to a gateway or a neighbour, through the route's device
    kLocal,        // an address of this machine's
    kAnycast,      // an anycast address this machine answers (IPv6's subnet-router ones)
    kBroadcast,    // delivered here as well as on the link
    kMulticast,    // likewise
    kUnreachable,  // no route, or one that ends nowhere: unreachable, blackhole, prohibit
    kOther,        // any other type the kernel may give
  };
  Kind kind = Kind::kOther;
  // The device of a unicast route is a loopback one: what is sent on it comes back here.
  bool through_loopback = false;

  // Whether a packet to the address leaves this machine: only on a unicast route through a
  // device that is not loopback. On every other route the address is this machine's, or
  // reaches no other machine.
  bool LeavesThisMachine() const { return kind == Kind::kUnicast && !through_loopback; }
};

// The kernel's route to `addr` ("ip:port", "[v6]:port" or a bare address; a link-local address
// on the link its zone names), asked of the routing table over netlink. A route that ends
// nowhere is an answer (kUnreachable), not an error.
Result<Route> RouteTo(std::string_view addr);

// /proc/net/tcp and tcp6 as read one after the other; an error when neither could be read.
struct ProcNetTables {
  std::string tcp;
  std::string tcp6;
};
Result<ProcNetTables> ReadProcNetTables();
void SleepUntil(SteadyTime when);

// PeerUid with what it keeps between connections: whether netlink sees TCP sockets here, and
// the last reading of the tables. Its ways of asking, its clock and its interval are
// replaceable for tests. Safe to call from several threads.
class PeerLookup {
 public:
  // Asks netlink for the owner of the caller at `remote` on our end `local`.
  using ByNetlink = std::function<Result<std::optional<uint32_t>>(std::string_view local,
                                                                  std::string_view remote)>;

  struct Options {
    ByNetlink by_netlink = PeerUidByNetlink;
    std::function<Result<ProcNetTables>()> read_tables = ReadProcNetTables;
    std::function<Result<Route>(std::string_view addr)> route_to = RouteTo;
    std::function<SteadyTime()> now = [] { return SteadyClock::now(); };
    std::function<void(SteadyTime)> sleep_until = SleepUntil;
    // The least time between two readings of the tables.
    SteadyClock::duration interval = std::chrono::milliseconds(50);
  };

  explicit PeerLookup(Options options) : options_(std::move(options)) {}
  PeerLookup(const PeerLookup&) = delete;
  PeerLookup& operator=(const PeerLookup&) = delete;

  // The owner of a caller on this machine (see PeerUid).
  Result<std::optional<uint32_t>> Uid(std::string_view local, std::string_view remote,
                                      SteadyTime since);

  // Who the caller of the connection between `local` and `remote` is. Its socket is looked up
  // first: one found on this machine is judged by its owner, whatever its address. One not
  // found is another machine's only when its address was read and is not loopback, our end is
  // not loopback, and the kernel's route to its address leaves this machine (a unicast route
  // through a device that is not loopback): a caller from one of the machine's own addresses,
  // or from an anycast or broadcast one it answers, reaches a listener on any of them. Any
  // other caller is this machine's; one that cannot be looked up (the look-up failed, the
  // caller is gone) has no uid, and the reason in `error`: a failure never makes a caller
  // another machine's.
  PeerAnswer Judge(std::string_view local, std::string_view remote, SteadyTime since);

  // Whether a look-up is answered without waiting: false where the tables are read instead of
  // netlink, which may wait for the next reading.
  bool AnswersAtOnce() const { return verdict_.load(std::memory_order_acquire) != kBlind; }

 private:
  struct Tables;
  // Whether netlink sees TCP sockets here: a connection of our own, which certainly exists,
  // is looked up once; false also when that could not be done (asked again next time).
  bool NetlinkSeesTcp();
  // A reading of the tables taken at `since` or later: the last one, or a new one made no
  // sooner than the interval after it, by one caller while the others wait for it.
  std::shared_ptr<const Tables> TablesSince(SteadyTime since);

  const Options options_;
  enum Verdict : int { kUnknown, kSees, kBlind };
  std::atomic<int> verdict_{kUnknown};
  std::mutex probe_mu_;  // one probe at a time
  std::mutex mu_;        // guards tables_ and reading_
  std::condition_variable read_cv_;
  std::shared_ptr<const Tables> tables_;
  bool reading_ = false;
};

// The one PeerUid uses.
PeerLookup& SystemPeerLookup();
}  // namespace internal

// Who is at the other end of one connection: judged as the connection is accepted, or asked of
// the system on the first call and kept for the connection's life (the owner of a socket never
// changes). Shared by the connection's requests (Request::peer); safe to call from several
// threads.
class PeerOwner {
 public:
  using Answer = PeerAnswer;

  // Made as the connection is set up: the caller's socket, if still there, is older.
  PeerOwner(std::string local_addr, std::string remote_addr)
      : local_(std::move(local_addr)),
        remote_(std::move(remote_addr)),
        created_(SteadyClock::now()) {}
  // Judged already (the server judges a connection's caller right after accepting it).
  PeerOwner(std::string local_addr, std::string remote_addr, Answer answer);
  const Answer& Get() const;

 private:
  std::string local_;
  std::string remote_;
  SteadyTime created_;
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
// the users in `allowed` may call; anyone else is refused, and so is a local caller whose user
// could not be told. A caller on another machine (see PeerLookup::Judge) is not a local user
// and passes (the listener's other rules decide).
struct LocalUserPolicy {
  std::vector<uint32_t> allowed;
  // The program's own user; ProcessUid() when unset.
  std::optional<uint32_t> self;

  // Whether `answer` is a caller this policy lets in.
  bool Allows(const PeerOwner::Answer& answer) const;
};

}  // namespace corvalt::net

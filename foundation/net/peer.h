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
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/net/arrival.h"
#include "foundation/net/http.h"
#include "foundation/net/internal/kept_syns.h"
#include "foundation/net/internal/routes.h"
#include "foundation/net/internal/socket_readings.h"
#include "foundation/net/internal/socket_tables.h"
#include "foundation/net/loopback.h"
#include "foundation/net/socket_end.h"

namespace corvalt::net {

namespace internal {
class PeerLookup;
}  // namespace internal

// Whether the request came from this machine.
inline bool IsLoopbackPeer(const Request& req) { return IsLoopbackAddr(req.remote_addr); }

// Wraps `next` so that only loopback peers reach it; others get 403 "forbidden".
std::shared_ptr<Handler> RequireLoopback(std::shared_ptr<Handler> next);

// Who is at the other end of a connection, as far as the rule on local users is concerned.
struct PeerAnswer {
  // The caller runs on this machine. Only a caller whose socket is not found on this machine can
  // count as another machine's, on the terms of PeerLookup::Judge.
  bool local = true;
  // Its user id; nothing when `local` and the system could not tell (see `error`) or the
  // caller went away.
  std::optional<uint32_t> uid;
  std::string error;
  // Whoever called, the connection is closed unread: our end, asked after the look-ups, was
  // neither open nor closed by its caller alone (reset, still in its handshake, closing). Nobody
  // is left to answer, or nobody who completed it; a socket found at its ends since may have
  // taken them over.
  bool close_unread = false;
};

// The user id that owns the socket at the other end of the TCP connection between `local` (our
// end) and `remote`, for a caller on this machine, whatever device its socket is bound to.
// Nothing when no socket of this machine has the remote end any more, or only one its program
// has let go of (closed, in TIME_WAIT or an orphaned FIN_WAIT2: the kernel reports such sockets
// as owned by root); an error when the system could not tell. `since`: when our end was
// accepted, or any time after. On Linux the kernel is asked through the socket-diagnostics
// netlink interface: first for the exact connection on the link it came in on (some
// microseconds), which finds every caller whose socket is bound to no device or to that link's;
// a caller not found there is looked for among the machine's sockets bound to a device and
// connected to our port, read by one dump for all the connections to that port that ask at once
// (at most once per short interval). Only where netlink cannot tell (no netlink socket, an
// error, or a kernel whose netlink does not see TCP sockets at all, which a connection of our
// own tells once per process) are /proc/net/tcp and tcp6 read instead, on the same terms. A
// socket still connecting is never the caller: the caller of an accepted connection has
// completed its handshake.
Result<std::optional<uint32_t>> PeerUid(const SocketEnd& local, const SocketEnd& remote,
                                        SteadyTime since = SteadyClock::now());

// A judgement of a connection's caller begun at once that needs a reading of the machine's
// sockets to end: the connection's ends and what the look-ups made at once found, so that the
// rest goes on from there and asks nothing twice. Finished by FinishJudgement, on a thread that
// may wait.
class PendingJudgement {
 public:
  const SocketEnd& Local() const { return local_; }
  const SocketEnd& Remote() const { return remote_; }

 private:
  friend class internal::PeerLookup;
  SocketEnd local_;
  SocketEnd remote_;
  SteadyTime since_;
  Arrival arrival_;
  // The look-up on the connection's link: asked (and found nothing), failed, or not asked
  // (netlink is known to be blind here).
  std::optional<Result<internal::SocketOwner>> on_link_;
};

// Judges the caller of the connection between `local` and `remote` (as PeerLookup::Judge does,
// with the system's look-ups); an end the system did not give is a caller that cannot be placed.
PeerAnswer JudgePeer(const std::optional<SocketEnd>& local, const std::optional<SocketEnd>& remote,
                     SteadyTime since = SteadyClock::now(), Arrival arrival = {});
// The judgement as far as it can be made without waiting (see PeerLookup::JudgeAtOnce): the
// answer, or what is left to do when it needs a reading of the machine's sockets newer than any
// there is, for FinishJudgement on a thread that may wait. `since`: when our end was accepted;
// `arrival`: how.
std::variant<PeerAnswer, PendingJudgement> JudgePeerAtOnce(const std::optional<SocketEnd>& local,
                                                           const std::optional<SocketEnd>& remote,
                                                           SteadyTime since, Arrival arrival = {});
PeerAnswer FinishJudgement(const PendingJudgement& pending);

namespace internal {

// PeerUid and the judgement with what they keep between connections: whether netlink sees TCP
// sockets here, the last readings of the sockets, and the interfaces that hold our link-local
// addresses. Its ways of asking, its clock and its intervals are replaceable for tests. Safe to
// call from several threads.
class PeerLookup {
 public:
  struct Options {
    std::function<Result<SocketOwner>(const SocketEnd& ours, const SocketEnd& theirs,
                                      uint32_t device)>
        find_socket = FindSocketByNetlink;
    std::function<Result<uint32_t>(const SocketEnd&)> device_holding = DeviceHolding;
    // The sockets bound to a device and connected to the port.
    std::function<Result<std::vector<SocketRow>>(uint16_t port)> read_bound = ReadBoundSockets;
    std::function<Result<std::vector<SocketRow>>()> read_tables = ReadProcNet;
    // Whether netlink sees TCP sockets here: a connection of our own looked up with find_socket.
    std::function<Result<bool>(const Options&)> probe = [](const Options& o) {
      return ProbeOwnConnection(o.find_socket);
    };
    std::function<Result<Route>(const SocketEnd& to, uint32_t device)> route_to = RouteTo;
    // The state of our end of an accepted connection.
    std::function<EndState(std::intptr_t socket)> state = StateOf;
    // The link-layer addresses of this machine's interfaces.
    std::function<Result<std::vector<LinkAddress>>()> link_addresses = LinkAddresses;
    std::function<SteadyTime()> now = [] { return SteadyClock::now(); };
    std::function<void(SteadyTime)> sleep_until = [](SteadyTime t) {
      std::this_thread::sleep_until(t);
    };
    // The least time between two readings of the sockets.
    SteadyClock::duration interval = std::chrono::milliseconds(50);
    // The least time between two probes that could not be made.
    SteadyClock::duration probe_retry = std::chrono::seconds(1);
    // How long a reading of this machine's link addresses serves. Only root changes them, and
    // rarely; a reading costs some milliseconds on a machine with a thousand interfaces.
    SteadyClock::duration links_interval = std::chrono::seconds(1);
  };

  explicit PeerLookup(Options options);
  ~PeerLookup();
  PeerLookup(const PeerLookup&) = delete;
  PeerLookup& operator=(const PeerLookup&) = delete;

  // The owner of a caller on this machine (see PeerUid).
  Result<std::optional<uint32_t>> Uid(const SocketEnd& local, const SocketEnd& remote,
                                      SteadyTime since);

  // Who the caller of the connection between `local` and `remote` is. Its socket is looked up
  // first, on the connection's link and then among the sockets bound to a device: a live one
  // found on this machine is judged by its owner, whatever its address and whatever device it
  // is bound to; one its program has let go of proves the caller is on this machine, which has
  // no owner left to judge it by. Two sockets at the caller's ends with two owners, whichever
  // look-up found them, leave the caller unknown (a caller the exact look-up found is set beside
  // the sockets bound to a device where a reading taken since `since` is at hand; none is made
  // for it).
  //
  // Then our end of the connection (`arrival.socket`) is asked for its state, which nothing the
  // caller does afterwards can take back: a caller's socket on this machine can vanish (reset,
  // or dropped as it closes) only once its FIN or reset has reached our end.
  // - Neither open nor closed by its caller alone (reset, still in its handshake with data taken
  //   early, closing; see EndState): closed unread, whoever called. A socket found at the
  //   caller's ends may have taken them over from the caller, whose request the connection holds.
  // - Open (ESTABLISHED), caller not found: its socket cannot have gone yet. One whose SYN came
  //   through the loopback device is this machine's (its socket is gone after all: a reset lost
  //   on its way); any other is another machine's only where the routes say so (below).
  // - Closed by its caller (CLOSE_WAIT), caller not found: its socket may have gone, and its
  //   address with it, so only what came with its SYN can place it. It is another machine's only
  //   when its SYN was kept, came in through a device, and its link-layer source address is not
  //   one of this machine's interfaces' (two interfaces of this machine on one link send to each
  //   other by the wire), and where the routes say so; otherwise this machine's (no SYN kept:
  //   SYN cookies, an older kernel), failing closed.
  // - Not known (no socket given, its state unreadable): a caller not found is this machine's.
  // Where the routes decide, a caller is another machine's only when neither end is loopback and
  // every route the kernel gives to its address leaves this machine (a unicast route through a
  // device that is not loopback): the route wherever the kernel would send it, on which an
  // address that any interface of this machine holds is local whatever link the connection came
  // in on, and for a link-local caller also the route on its link. A caller from one of the
  // machine's own addresses, or from an anycast or broadcast one it answers, reaches a listener
  // on any of them. Any other caller is this machine's; one that cannot be told (the look-up
  // failed, the caller is gone) has no uid, and the reason in `error`: a failure never makes a
  // caller another machine's.
  PeerAnswer Judge(const SocketEnd& local, const SocketEnd& remote, SteadyTime since,
                   Arrival arrival = {});

  // The judgement as far as it goes without waiting, for a thread that must not wait: the
  // answer when the exact look-up found the caller or a reading made since `since` is there
  // already; otherwise what is left, for Finish. Neither a reading nor the probe of netlink is
  // made here.
  std::variant<PeerAnswer, PendingJudgement> JudgeAtOnce(const SocketEnd& local,
                                                         const SocketEnd& remote, SteadyTime since,
                                                         Arrival arrival = {});
  // The rest of a judgement JudgeAtOnce began; may wait for a reading.
  PeerAnswer Finish(const PendingJudgement& pending);

 private:
  // The judgement's first step, made at once: the exact look-up.
  PendingJudgement Begin(const SocketEnd& local, const SocketEnd& remote, SteadyTime since,
                         Arrival arrival);
  // The caller's socket as far as `pending` found it and a reading, which `wait` says may be
  // waited for; nothing when it would have to wait.
  std::optional<Result<SocketOwner>> Search(const PendingJudgement& pending, bool wait);
  // What the exact look-up found, set beside a reading of the sockets bound to a device that is
  // at hand (taken since the accept), where there is one.
  Result<SocketOwner> BesideReadingAtHand(const PendingJudgement& pending,
                                          const SocketOwner& found);
  // The exact look-up on the link the connection is on.
  Result<SocketOwner> FindOnItsLink(const SocketEnd& ours, const SocketEnd& theirs);
  // The verdict on the caller of `pending`, whose socket was looked for.
  PeerAnswer Verdict(const PendingJudgement& pending, const Result<SocketOwner>& found);
  // Why a caller not found whose caller closed our end cannot be another machine's, going by
  // its SYN; nothing when it can.
  std::optional<std::string> CameFromThisMachine(const Arrival& arrival);
  // This machine's link addresses, read again when the last reading is older than
  // `links_interval`.
  Result<std::vector<LinkAddress>> OurLinkAddresses();
  // Whether netlink sees TCP sockets here (see Options::probe); nothing when that is not known
  // yet and `wait` is false. A probe that could not be made is an error, remembered for
  // probe_retry: the probe is made again no sooner than that after.
  std::optional<Result<bool>> NetlinkSeesTcp(bool wait);
  // The readings of the sockets bound to a device that are connected to `port`.
  std::shared_ptr<SharedReadings> BoundReadings(uint16_t port);

  const Options options_;
  enum NetlinkState : int { kUnknown, kSees, kBlind };
  std::atomic<int> netlink_{kUnknown};
  std::mutex probe_mu_;  // one probe at a time
  struct ProbeFailure {
    SteadyTime at;
    Error why;
  };
  std::optional<ProbeFailure> probe_failed_;  // guarded by probe_mu_
  // The machine's sockets bound to a device by our port (netlink), and all of them (the tables).
  std::mutex bound_mu_;
  std::unordered_map<uint16_t, std::shared_ptr<SharedReadings>> bound_;
  std::unique_ptr<SharedReadings> tables_;
  // The interface that last held each of our link-local addresses: a guess that only narrows
  // the exact look-up, which finds nothing on a wrong one.
  std::mutex devices_mu_;
  std::unordered_map<std::string, uint32_t> devices_;
  // The last reading of our link addresses: a flood of callers that close before they are judged
  // costs a reading per links_interval, not one each.
  std::mutex links_mu_;
  std::optional<std::pair<SteadyTime, Result<std::vector<LinkAddress>>>> links_;
};

// The one PeerUid, the judgements and every listener use: the system's look-ups, or the one a
// test put in its place (peer_lookup_testing.h).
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
  // `arrival`: how the connection came; its socket, when given, is held (a descriptor of its
  // own) until the caller is judged, whose state the judgement reads then, and never closes the
  // connection.
  PeerOwner(std::optional<SocketEnd> local, std::optional<SocketEnd> remote, Arrival arrival = {});
  // Judged already (the server judges a connection's caller right after accepting it).
  PeerOwner(std::optional<SocketEnd> local, std::optional<SocketEnd> remote, Answer answer);
  ~PeerOwner();
  PeerOwner(const PeerOwner&) = delete;
  PeerOwner& operator=(const PeerOwner&) = delete;
  const Answer& Get() const;

 private:
  std::optional<SocketEnd> local_;
  std::optional<SocketEnd> remote_;
  // Its socket: our own descriptor of the connection, -1 once judged.
  mutable Arrival arrival_;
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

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
#include <unordered_map>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/net/http.h"
#include "foundation/net/socket_end.h"

namespace corvalt::net {

// True for a loopback address: 127.0.0.0/8, ::1, and IPv4-mapped ::ffff:127.x.y.z. Accepts
// "ip", "ip:port" and "[ipv6]:port" (the form of Request::remote_addr); anything that does not
// parse as an address is not loopback.
bool IsLoopbackAddr(std::string_view addr);

// True for a host that keeps a listener, or a peer, to this machine: the name "localhost" (in any
// case) or a loopback address as IsLoopbackAddr reads it. "" (every interface) is not.
bool IsLoopbackHost(std::string_view host);

// Whether the request came from this machine.
inline bool IsLoopbackPeer(const Request& req) { return IsLoopbackAddr(req.remote_addr); }

// Wraps `next` so that only loopback peers reach it; others get 403 "forbidden".
std::shared_ptr<Handler> RequireLoopback(std::shared_ptr<Handler> next);

// Who is at the other end of a connection, as far as the rule on local users is concerned.
struct PeerAnswer {
  // The caller runs on this machine. Only a caller on a connection accepted on an address that
  // is not loopback, from an address that is not loopback, whose socket is not found on this
  // machine and to whose address every route the kernel gives leaves the machine, counts as
  // another machine's.
  bool local = true;
  // Its user id; nothing when `local` and the system could not tell (see `error`) or the
  // caller went away.
  std::optional<uint32_t> uid;
  std::string error;
};

// The user id that owns the socket at the other end of the TCP connection between `local` (our
// end) and `remote`, for a caller on this machine, whatever device its socket is bound to.
// Nothing when no socket of this machine has the remote end any more (the caller closed its end
// already); an error when the system could not tell. `since`: when our end was accepted, or any
// time after. On Linux the kernel is asked through the socket-diagnostics netlink interface:
// first for the exact connection on the link it came in on (some microseconds), which finds every
// caller whose socket is bound to no device or to that link's; a caller not found there is
// looked for among the machine's sockets bound to a device, read by one dump for all the
// connections that ask at once (at most once per short interval). Only where netlink cannot tell
// (no netlink socket, an error, or a kernel whose netlink does not see TCP sockets at all, which a
// connection of our own tells once per process) are /proc/net/tcp and tcp6 read instead, on the
// same terms. A socket its program has let go of (closed, in TIME_WAIT or an orphaned FIN_WAIT2)
// shows no owner and counts as gone: the kernel reports such sockets as owned by root.
Result<std::optional<uint32_t>> PeerUid(const SocketEnd& local, const SocketEnd& remote,
                                        SteadyTime since = SteadyClock::now());

// Judges the caller of the connection between `local` and `remote` (as PeerLookup::Judge does,
// with the system's look-ups); an end the system did not give is a caller that cannot be placed.
PeerAnswer JudgePeer(const std::optional<SocketEnd>& local, const std::optional<SocketEnd>& remote,
                     SteadyTime since = SteadyClock::now());
// JudgePeer when it needs no reading of the machine's sockets newer than any there is (see
// PeerLookup::JudgeAtOnce); nothing when it would wait for one. `since`: when our end was
// accepted.
std::optional<PeerAnswer> JudgePeerAtOnce(const std::optional<SocketEnd>& local,
                                          const std::optional<SocketEnd>& remote, SteadyTime since);

namespace internal {

// What a look-up of the caller's socket found.
struct SocketOwner {
  enum class State {
    kAbsent,    // no socket of this machine has the caller's two ends
    kReleased,  // one has, let go of by its program: the caller is gone
    kOwned,     // a live socket, owned by `uid`
  };
  State state = State::kAbsent;
  uint32_t uid = 0;

  static SocketOwner Absent() { return {}; }
  static SocketOwner Released() { return {State::kReleased, 0}; }
  static SocketOwner Owned(uint32_t uid) { return {State::kOwned, uid}; }
  bool Found() const { return state != State::kAbsent; }
  std::optional<uint32_t> Uid() const {
    return state == State::kOwned ? std::optional<uint32_t>(uid) : std::nullopt;
  }
  bool operator==(const SocketOwner&) const = default;
};

// The socket whose local end is `theirs` and whose remote end is `ours`, bound to no device or
// to `device` (0: to none), asked of the kernel by its exact address pair.
Result<SocketOwner> FindSocketByNetlink(const SocketEnd& ours, const SocketEnd& theirs,
                                        uint32_t device);

// One TCP socket of a reading of the machine's sockets: its own two ends and its owner (nothing
// for one its program let go of). Listeners are left out.
struct SocketRow {
  SocketEnd local;
  SocketEnd remote;
  std::optional<uint32_t> owner;
};

// The sockets of one reading by address pair, asked for many connections.
class SocketTable {
 public:
  void Add(const SocketRow& row);
  // The socket whose local end is `theirs` and remote end `ours`. Two sockets with that pair
  // (bound to two devices) and two owners are an error: which one called cannot be told.
  Result<SocketOwner> Find(const SocketEnd& ours, const SocketEnd& theirs) const;
  size_t size() const { return by_pair_.size(); }

 private:
  struct Entry {
    std::optional<uint32_t> owner;
    bool ambiguous = false;
  };
  std::unordered_map<std::string, Entry> by_pair_;
};

// The machine's TCP sockets bound to a device, read over netlink by one dump per family that the
// kernel filters.
Result<std::vector<SocketRow>> ReadBoundSockets();
// The rows of /proc/net/tcp and tcp6 (their contents); lines that do not read are passed over.
std::vector<SocketRow> ParseProcNet(std::string_view tcp, std::string_view tcp6);
// /proc/net/tcp and tcp6 as read one after the other; an error when neither could be read.
Result<std::vector<SocketRow>> ReadProcNet();
void SleepUntil(SteadyTime when);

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

// The kernel's route to the address of `to`, asked of the routing table over netlink: through
// the interface `device`, or wherever the kernel would send it when 0 (an address that any
// interface of this machine holds is then local). A route that ends nowhere is an answer
// (kUnreachable), not an error.
Result<Route> RouteTo(const SocketEnd& to, uint32_t device);

// The interface that holds the address of `end` as one of this machine's (the device of its
// local route); 0 when no interface holds it.
Result<uint32_t> DeviceHolding(const SocketEnd& end);

// PeerUid and the judgement with what they keep between connections: whether netlink sees TCP
// sockets here, the last readings of the sockets, and the interfaces that hold our link-local
// addresses. Its ways of asking, its clock and its interval are replaceable for tests. Safe to
// call from several threads.
class PeerLookup {
 public:
  struct Options {
    std::function<Result<SocketOwner>(const SocketEnd& ours, const SocketEnd& theirs,
                                      uint32_t device)>
        find_socket = FindSocketByNetlink;
    std::function<Result<uint32_t>(const SocketEnd&)> device_holding = DeviceHolding;
    std::function<Result<std::vector<SocketRow>>()> read_bound = ReadBoundSockets;
    std::function<Result<std::vector<SocketRow>>()> read_tables = ReadProcNet;
    std::function<Result<Route>(const SocketEnd& to, uint32_t device)> route_to = RouteTo;
    std::function<SteadyTime()> now = [] { return SteadyClock::now(); };
    std::function<void(SteadyTime)> sleep_until = SleepUntil;
    // The least time between two readings of the sockets.
    SteadyClock::duration interval = std::chrono::milliseconds(50);
  };

  explicit PeerLookup(Options options);
  ~PeerLookup();
  PeerLookup(const PeerLookup&) = delete;
  PeerLookup& operator=(const PeerLookup&) = delete;

  // The owner of a caller on this machine (see PeerUid).
  Result<std::optional<uint32_t>> Uid(const SocketEnd& local, const SocketEnd& remote,
                                      SteadyTime since);

  // Who the caller of the connection between `local` and `remote` is. Its socket is looked up
  // first: one found on this machine is judged by its owner, whatever its address and whatever
  // device it is bound to. One not found is another machine's only when neither end is loopback
  // and every route the kernel gives to its address leaves this machine (a unicast route through
  // a device that is not loopback): the route wherever the kernel would send it, on which an
  // address that any interface of this machine holds is local whatever link the connection came
  // in on, and for a link-local caller also the route on its link. A caller from one of the
  // machine's own addresses, or from an anycast or broadcast one it answers, reaches a listener
  // on any of them. Any other caller is this machine's; one that cannot be looked up (the look-up
  // failed, the caller is gone) has no uid, and the reason in `error`: a failure never makes a
  // caller another machine's.
  PeerAnswer Judge(const SocketEnd& local, const SocketEnd& remote, SteadyTime since);

  // The judgement when it needs no reading of the machine's sockets that is not there yet;
  // nothing when it would wait for one (Judge then waits). For a thread that must not wait.
  std::optional<PeerAnswer> JudgeAtOnce(const SocketEnd& local, const SocketEnd& remote,
                                        SteadyTime since);

 private:
  class Readings;
  // The judgement; nothing when `wait` is false and it would have to wait for a reading.
  std::optional<PeerAnswer> JudgeIf(const SocketEnd& local, const SocketEnd& remote,
                                    SteadyTime since, bool wait);
  // The caller's socket; nothing when `wait` is false and a reading is needed.
  std::optional<Result<SocketOwner>> Find(const SocketEnd& ours, const SocketEnd& theirs,
                                          SteadyTime since, bool wait);
  // The exact look-up on the link the connection is on.
  Result<SocketOwner> FindOnItsLink(const SocketEnd& ours, const SocketEnd& theirs);
  // Whether netlink sees TCP sockets here: a connection of our own, which certainly exists,
  // is looked up once; false also when that could not be done (asked again next time).
  bool NetlinkSeesTcp();

  const Options options_;
  enum Verdict : int { kUnknown, kSees, kBlind };
  std::atomic<int> verdict_{kUnknown};
  std::mutex probe_mu_;  // one probe at a time
  // The machine's sockets bound to a device (netlink), and all of them (the tables).
  std::unique_ptr<Readings> bound_;
  std::unique_ptr<Readings> tables_;
  // The interface that last held each of our link-local addresses: a guess that only narrows
  // the exact look-up, which finds nothing on a wrong one.
  std::mutex devices_mu_;
  std::unordered_map<std::string, uint32_t> devices_;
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
  PeerOwner(std::optional<SocketEnd> local, std::optional<SocketEnd> remote)
      : local_(local), remote_(remote), created_(SteadyClock::now()) {}
  // Judged already (the server judges a connection's caller right after accepting it).
  PeerOwner(std::optional<SocketEnd> local, std::optional<SocketEnd> remote, Answer answer);
  const Answer& Get() const;

 private:
  std::optional<SocketEnd> local_;
  std::optional<SocketEnd> remote_;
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

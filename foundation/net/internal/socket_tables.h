// The machine's TCP sockets as the kernel lists them, asked for the socket at a caller's ends:
// the exact look-up of one connection, the dump of the sockets bound to a device that are
// connected to one of our ports, and the /proc tables where netlink cannot tell.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/net/socket_end.h"

namespace corvalt::net::internal {

// What a look-up of the caller's socket found.
struct SocketOwner {
  enum class State {
    kAbsent,    // no socket of this machine has the caller's two ends
    kReleased,  // one has, let go of by its program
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

// Whether a socket in the TCP state `state` (as the kernel numbers states) can be the caller of
// a connection that a listener accepted: its handshake is over. A listener, a socket still
// connecting (SYN_SENT: the kernel lets a socket bound to no device take the ends of one bound
// to a device) and a listener's half-open connections cannot.
bool CanBeACaller(unsigned state);

// The socket whose local end is `theirs` and whose remote end is `ours`, bound to no device or
// to `device` (0: to none), asked of the kernel by its exact address pair. A socket there that
// cannot be the caller (CanBeACaller) is not counted.
Result<SocketOwner> FindSocketByNetlink(const SocketEnd& ours, const SocketEnd& theirs,
                                        uint32_t device);

// One TCP socket of a reading of the machine's sockets: its own two ends and its owner (nothing
// for one its program let go of). Only sockets that can be a caller are read.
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
  // The socket another look-up found at the caller's ends (`elsewhere`), set beside this table's
  // on the same terms: one here of another owner makes two, and an error.
  Result<SocketOwner> FindBeside(const SocketEnd& ours, const SocketEnd& theirs,
                                 const SocketOwner& elsewhere) const;
  size_t size() const { return by_pair_.size(); }

 private:
  struct Entry {
    std::optional<uint32_t> owner;
    bool ambiguous = false;
  };
  std::unordered_map<std::string, Entry> by_pair_;
};

// The machine's TCP sockets bound to a device and connected to `port` (the port of one of our
// listeners), read over netlink by one dump per family that the kernel filters: sockets bound to
// no device or connected elsewhere cost the reading nothing but the kernel's walk.
Result<std::vector<SocketRow>> ReadBoundSockets(uint16_t port);

// The rows of /proc/net/tcp and tcp6 (their contents); lines that do not read are passed over.
std::vector<SocketRow> ParseProcNet(std::string_view tcp, std::string_view tcp6);
// /proc/net/tcp and tcp6 as read one after the other; an error when either cannot be read (a
// kernel without IPv6 has no tcp6: none of its sockets are IPv6 ones).
Result<std::vector<SocketRow>> ReadProcNet();

// A connection of our own on loopback, which the kernel certainly has, looked up with `find`:
// whether it was found (netlink sees TCP sockets here); an error when no such connection could be
// made or `find` gave no answer.
Result<bool> ProbeOwnConnection(
    const std::function<Result<SocketOwner>(const SocketEnd& ours, const SocketEnd& theirs,
                                            uint32_t device)>& find);

}  // namespace corvalt::net::internal

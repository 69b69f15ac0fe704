// The rule on local users as one listener applies it: each connection's caller is judged once,
// right after the connection is accepted (PeerLookup::Judge), and let in or refused; refusals are
// logged without letting a flood of them push the rest of the log away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/log/log.h"
#include "foundation/net/peer.h"

namespace corvalt::supervise {
class Timer;
}  // namespace corvalt::supervise

namespace corvalt::net {

// The line a refused local caller is written to stderr with when no logger is given: "refused a
// local caller running as user 65534", or "... whose user is unknown: <why>".
std::string ForeignUserMessage(const PeerAnswer& answer);

// Logs a caller refused for its user to `logger` as a warning "refused a local caller running
// as another user" with its uid (or "unknown" and why it is), its address `remote`, the path it
// asked for when a request was read, and the `listener` that refused it.
void WarnForeignUser(const log::Logger& logger, const PeerAnswer& answer, std::string_view remote,
                     std::string_view listener,
                     std::optional<std::string_view> path = std::nullopt);

struct CallerGateOptions {
  // Who on this machine may call besides this program's user and root.
  LocalUserPolicy users;
  // The listener's name in the log ("control server", "mock proxy").
  std::string listener;
  // Where refusals are logged; standard error when unset.
  std::optional<log::Logger> log;
  // Refusals of one user after the first are counted over this long, and logged as one line.
  std::chrono::milliseconds interval = std::chrono::seconds(10);
  // Ends the intervals; the process's shared timer when unset.
  std::shared_ptr<supervise::Timer> timer;
};

// One listener's rule on local users and the record of its refusals. The first refusal of a user
// (the callers whose user is unknown count as one) is logged at once, as WarnForeignUser writes
// it; later ones are counted, and when the interval ends one warning "refused local callers
// running as another user" gives their number, the user, the listener and the last caller's
// address. While refusals go on, each interval ends with such a line; an interval without one
// ends quietly, and the next refusal is logged at once again. So a flood of another user's
// connections writes a line per interval, not a line per connection. Safe to use from several
// threads.
// What a listener does with a connection whose caller was judged.
enum class Admission : uint8_t {
  kServe,
  // Answered 403 (a connection whose request was read already: its request is), recorded.
  kRefuse,
  // Closed with nothing read or written: its connection was reset, or is not one a caller
  // completed and still holds open (see PeerAnswer::close_unread). Not recorded.
  kCloseUnread,
};

class CallerGate {
 public:
  explicit CallerGate(CallerGateOptions options);
  // Logs the counts of the intervals still open.
  ~CallerGate();
  CallerGate(const CallerGate&) = delete;
  CallerGate& operator=(const CallerGate&) = delete;

  // What every listener does with the connection whose caller `answer` describes: the one place
  // that decides. A refused caller is recorded as above, with its address `remote` and, when a
  // request was read, its `path`; a connection to close unread is not (nobody is left to answer,
  // or nobody who completed it).
  Admission Decide(const PeerAnswer& answer, std::string_view remote,
                   std::optional<std::string_view> path = std::nullopt);
  // Whether the caller may use the listener (Decide's kServe), for a listener that has read a
  // request already and answers any other caller 403.
  bool Admit(const PeerAnswer& answer, std::string_view remote,
             std::optional<std::string_view> path = std::nullopt);

  const LocalUserPolicy& users() const;
  const std::string& listener() const;

 private:
  // All of the gate the timer's calls reach; they hold it only while they run.
  struct State;
  const std::shared_ptr<State> state_;
};

// The most callers one listener holds while their judgements wait for a reading of the machine's
// sockets (see PeerLookup::JudgeAtOnce); one more is closed unread. Each holds a descriptor from
// the process's one table, which the listener's own connections (`reserved`: the descriptors
// they take at most, when the listener limits them), the program's other listeners, files,
// pipes and outgoing calls share: a flood of such callers must leave a caller found at once the
// descriptor its accept needs. So a listener takes an eighth of what its soft limit leaves
// after `reserved`: the handful of listeners a program has, all flooded at once, leave at least
// half of the table to the rest. At least 16, so that a tight limit still judges a few callers
// of the program's own that are bound to a device; at most 1,024, which with a reading every
// 50 ms at most judges twenty thousand callers a second. The soft limit is read as
// it is now: call it once the program has raised its limit.
size_t JudgingQueueLimit(uint64_t reserved = 0);

// Refusals of one kind by one listener (at its limit of connections, at its full judging queue)
// told without a line for each: a burst of them is announced as it begins, no more than once per
// `every`, and counted once a caller is let through again (or the listener stops); the
// refusals of a burst that was not announced go into the next count. Not synchronised: its owner
// guards it.
class RefusalBursts {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalBursts(Clock::duration every = std::chrono::seconds(10)) : every_(every) {}

  // One refusal; true when it begins a burst to announce now.
  bool Refused(Clock::time_point now = Clock::now());
  // A caller let through: the number refused since the last count when an announced burst ends
  // here, for its report.
  std::optional<int64_t> LetThrough();
  // The number refused since the last count: what the listener reports as it stops.
  int64_t Take();

 private:
  Clock::duration every_;
  bool refusing_ = false;   // the last caller was refused
  bool announced_ = false;  // this burst was announced: its count is due
  int64_t refused_ = 0;
  Clock::time_point next_announcement_{};
};

}  // namespace corvalt::net

// The device-disconnect coordinator. A device that leaves the device registry gets a grace period
// (a cable reseated, adb restarting): when it comes back within it, its work goes on; when it does
// not, the interactive session on it is closed and then the run on it is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvalt-client/internal/devices/devices.h"
#include "foundation/log/log.h"

namespace corvalt::client::disconnect {

inline constexpr auto kGrace = std::chrono::seconds(5);
inline constexpr char kStopReason[] = "Device disconnected during execution.";

// Stops the run whose reserved device is `udid` with `reason` recorded; its execution UUID, or ""
// when no run holds the device.
class Stopper {
 public:
  virtual ~Stopper() = default;
  virtual std::string StopByDevice(const std::string& udid, const std::string& reason) = 0;
};

// Closes the interactive session on `udid` as an explicit close would; its id, or "".
class Closer {
 public:
  virtual ~Closer() = default;
  virtual std::string CloseByDevice(const std::string& udid) = 0;
};

// A one-shot timer that runs its function on a task of its own.
class Timer {
 public:
  // Waits until the task has ended (a running function completes first).
  virtual ~Timer() = default;
  // Keeps the function from running, unless it has started already; returns at once.
  virtual void Cancel() = 0;
  // Whether the task has ended (fired and returned, or cancelled).
  virtual bool Finished() const = 0;
};
using TimerFactory =
    std::function<std::unique_ptr<Timer>(std::chrono::milliseconds after, std::function<void()>)>;
// Timers on threads of their own.
std::unique_ptr<Timer> NewThreadTimer(std::chrono::milliseconds after, std::function<void()> fn);

class Coordinator {
 public:
  // `stopper` and `closer` may be absent.
  Coordinator(std::shared_ptr<Stopper> stopper, std::shared_ptr<Closer> closer, log::Logger logger,
              std::chrono::milliseconds grace = kGrace, TimerFactory timers = NewThreadTimer);
  // Cancels what is pending and waits for teardowns under way.
  ~Coordinator();

  // The registry's hooks: they only start or stop a timer, so they return at once.
  void OnRemoved(const devices::Device& d);
  void OnAdded(const devices::Device& d);

  // Cancels every pending timer and waits for the teardowns that already started; for the
  // client's orderly stop, so that no teardown runs into stopped modules.
  void CancelAll();
  // The udids whose grace period runs now.
  std::vector<std::string> Pending() const;

 private:
  struct Entry {
    uint64_t generation = 0;
    std::unique_ptr<Timer> timer;
  };
  void Teardown(const std::string& udid, uint64_t generation);
  // Ended timers are joined here, never on their own task nor in a hook.
  std::vector<std::unique_ptr<Timer>> TakeFinishedLocked();

  const std::shared_ptr<Stopper> stopper_;
  const std::shared_ptr<Closer> closer_;
  const log::Logger log_;
  const std::chrono::milliseconds grace_;
  const TimerFactory timers_;

  mutable std::mutex mu_;
  std::map<std::string, Entry> pending_;
  std::vector<std::unique_ptr<Timer>> retired_;  // cancelled or fired, not yet joined
  uint64_t next_generation_ = 0;
  bool stopped_ = false;
};

}  // namespace corvalt::client::disconnect

// The system's look-ups of callers with their readings of the machine's sockets held back until
// the test lets them go: a caller the exact look-up finds is judged at once, as the system finds
// it; one that needs a reading (its socket is bound to a device) waits for as long as the test
// likes, and so holds its descriptor in the listener's judging queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/net/peer.h"

namespace corvalt::net::testing {

class HeldReadings {
 public:
  // Lets go of a reading still held.
  ~HeldReadings() { Release(); }

  // For a PeerLookup that lives no longer than this object.
  internal::PeerLookup::Options Options() {
    internal::PeerLookup::Options o;
    o.read_bound = [this, read = o.read_bound](uint16_t port) {
      Hold();
      return read(port);
    };
    o.read_tables = [this, read = o.read_tables] {
      Hold();
      return read();
    };
    return o;
  }

  // Whether a reading began (and waits for the release) within a minute.
  bool WaitUntilReading() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return reading_; });
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  // A test that never lets go fails on its own checks well within this.
  void Hold() {
    std::unique_lock lock(mu_);
    reading_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::minutes(5), [&] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
  bool released_ = false;
};

}  // namespace corvalt::net::testing

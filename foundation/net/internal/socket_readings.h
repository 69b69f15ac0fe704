// Readings of the machine's sockets shared by the connections that ask at once: a reading taken
// at a connection's accept or later has its caller, if still there, and serves every connection
// accepted before it was taken; readings are made no more often than once per interval.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/net/internal/socket_tables.h"

namespace corvalt::net::internal {

class SharedReadings {
 public:
  struct Reading {
    SteadyTime taken;  // when the reading began: every socket older than that is in it
    Result<SocketTable> table;
  };
  // How readings are paced: the clock, how to wait on it, and the least time between two.
  struct Pace {
    std::function<SteadyTime()> now;
    std::function<void(SteadyTime)> sleep_until;
    SteadyClock::duration interval;
  };

  SharedReadings(std::function<Result<std::vector<SocketRow>>()> read, Pace pace)
      : read_(std::move(read)), pace_(std::move(pace)) {}

  // A reading taken at `since` or later: the last one, or a new one made no sooner than the
  // interval after it, by one caller while the others wait for it. Null when `wait` is false
  // and there is none yet.
  std::shared_ptr<const Reading> Since(SteadyTime since, bool wait);

  // Neither being read nor read since `after`: what it keeps is of no use to a connection
  // accepted after that.
  bool IdleSince(SteadyTime after);

 private:
  const std::function<Result<std::vector<SocketRow>>()> read_;
  const Pace pace_;
  std::mutex mu_;  // guards last_ and reading_
  std::condition_variable read_cv_;
  std::shared_ptr<const Reading> last_;
  bool reading_ = false;
};

}  // namespace corvalt::net::internal

// Stop signals of the process (interrupt, terminate, hang-up) delivered to a callback instead of
// ending the process, so that a program can stop its parts in order.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "foundation/base/error.h"

namespace corvalt::os {

// Makes a write to a pipe or socket whose reader is gone fail with EPIPE instead of ending the
// whole process with SIGPIPE: a console piped into a program that quit, or a peer that went
// away, must only fail that write. Called first thing in main, before any thread starts. Children
// started through Process::Start get the default disposition back.
Status IgnoreBrokenPipe();

class StopSignals {
 public:
  // Receives the signal's name: "interrupt", "terminated" or "hangup".
  using Callback = std::function<void(std::string_view name)>;

  // Takes over SIGINT, SIGTERM and SIGHUP until the returned object is destroyed; the callback
  // runs on a thread of its own, once per signal received. One subscription at a time.
  static Result<std::unique_ptr<StopSignals>> Subscribe(Callback on_signal);

  // Gives the signals back their earlier dispositions.
  virtual ~StopSignals() = default;

 protected:
  StopSignals() = default;
};

}  // namespace corvalt::os

// Stop signals of the process (interrupt, terminate, hang-up) delivered to a callback instead of
// ending the process, so that a program can stop its parts in order.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <stop_token>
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

  // Ends the subscription's own thread and runs the callback on the calling thread instead,
  // until `stop` is requested (the callback may request it): how a program whose main thread
  // has nothing left to do but wait for its stop saves a thread. A signal received meanwhile, or
  // before, is delivered here; one received after the return is not delivered. Once only.
  virtual void WatchHere(std::stop_token stop) = 0;

  // Gives the signals back their earlier dispositions.
  virtual ~StopSignals() = default;

 protected:
  StopSignals() = default;
};

// Holds the stop signals back from the calling thread for a stretch of work that must not be cut
// in the middle (a move of many files before the program's own signal handling exists): a stop
// signal that arrives meanwhile waits until the work looks at it. Meant for the main thread
// before other threads start, since a signal sent to the process goes to any thread that takes it.
class HeldStopSignals {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread.
  HeldStopSignals();
  // Restores the thread's signal mask; a stop signal still pending then acts as it would have.
  ~HeldStopSignals();
  HeldStopSignals(const HeldStopSignals&) = delete;
  HeldStopSignals& operator=(const HeldStopSignals&) = delete;

  // A stop signal arrived and waits.
  bool Pending() const;
  // Takes every waiting stop signal away; the name of the first ("interrupt", "terminated" or
  // "hangup"), or empty when none was waiting.
  std::string_view Take();

 private:
  bool held_ = false;
  sigset_t previous_{};  // the caller's mask
};

}  // namespace corvalt::os

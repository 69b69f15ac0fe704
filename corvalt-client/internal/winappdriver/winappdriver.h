// The module "winappdriver" (mode "both"): WinAppDriver drives the application under test of the
// desktop types "WINDOWS" and "WINDOWS_UFT". There is no resident driver: each run or session
// that needs one gets its own, started on the configured port when that is free (else on one the
// system picks), supervised by a driver daemon, and handed over once it accepts connections,
// together with the function that stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/daemon/daemon.h"
#include "corvalt-client/internal/module/module.h"
#include "foundation/base/backoff.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::client::winappdriver {

inline constexpr auto kHealthStep = std::chrono::milliseconds(250);
inline constexpr auto kHealthWait = std::chrono::seconds(75);
inline constexpr auto kStopBudget = std::chrono::seconds(5);

struct Options {
  // The waits of each driver's daemon.
  daemon::Options daemon;
  // An interruptible wait between two looks at the driver's health: false when `ctx` ended it.
  // Default: ctx.SleepFor.
  Wait wait = SleepWait;
  // The clock of the health deadline. Default: the steady clock.
  std::function<SteadyTime()> now = SteadyClock::now;
};

extern const Error kErrNotInitialized;  // "winappdriver not initialized"

class Module final : public module::Module, public control::WindowsDriver {
 public:
  // The preferred port is `cfg`'s CV_WINAPP_DRIVER_PORT; `cfg` also names the install root.
  Module(const config::Config& cfg, log::Logger logger, Options options = {});

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "winappdriver"; }
  // Makes StartForRun usable; starts nothing.
  Status Start(const Context& ctx) override;
  // Stops nothing: every driver belongs to the run that started it.
  Status Stop(const Context&) override { return Ok(); }

  // Starts a driver for one run and waits (at most 75 s, never beyond `ctx`) until it accepts
  // connections. `ctx` bounds the driver's life too. The release function stops it (a second
  // call does nothing more).
  Result<Started> StartForRun(const Context& ctx) override;

  // <root>/drivers/desktop/windows/winappdriver/WinAppDriver
  static std::string Program(const std::string& root_dir);

 private:
  int ChoosePort() const;
  bool Wait(const Context& ctx, std::chrono::nanoseconds d) const;
  SteadyTime Now() const;

  const int64_t preferred_;
  const Options options_;
  mutable std::mutex mu_;
  const std::string root_dir_;
  const log::Logger log_;
  bool started_ = false;  // under mu_
};

}  // namespace corvalt::client::winappdriver

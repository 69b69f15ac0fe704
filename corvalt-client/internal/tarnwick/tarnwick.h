// The module "tarnwick" (mode "both"): the platform's own Windows desktop driver, used by runs of
// the type "WINDOWS_ADVANCED". It is resident: the first run, session or "/twk/ensure" that asks
// for it starts its driver daemon, whose first start waits for the program to be provisioned and
// its port to be free, on the configured port; it runs until the client stops, which asks it to
// shut down (HTTPS on the loopback address) before killing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

namespace corvalt::client::tarnwick {

inline constexpr int kShutdownPort = 50054;
inline constexpr char kShutdownPath[] = "/api/shutdown";
inline constexpr auto kEnsureWait = std::chrono::seconds(75);
inline constexpr auto kEnsureStep = std::chrono::milliseconds(250);
inline constexpr auto kFirstBootPause = std::chrono::seconds(5);
inline constexpr auto kMaxBootPause = std::chrono::seconds(30);
inline constexpr auto kStopBudget = std::chrono::seconds(10);

struct Options {
  // The waits of the driver's daemon.
  daemon::Options daemon;
  // The wait of Ensure for the driver's health: false when `ctx` ended it. Default: ctx.SleepFor.
  KindWait wait = KindSleepWait;
  // The clock of the residency deadline. Default: the steady clock.
  std::function<SteadyTime()> now = SteadyClock::now;
  // The driver's shutdown endpoint on the loopback address.
  int shutdown_port = kShutdownPort;
};

extern const Error kErrNotInitialized;  // "tarnwick not initialized"
extern const Error kErrStopped;         // "tarnwick stopped"

// Asks the driver to shut down: POST https://<local host>:<port>/api/shutdown, every connection
// going to 127.0.0.1:<port>, the certificate checked for <local host> against the system's roots
// (SSL_CERT_FILE when set). A status outside 200-299 fails with "tarnwick shutdown: status %d".
Status RequestShutdown(const Context& ctx, const std::string& local_host, int port);

class Module final : public module::Module, public control::WindowsDriver {
 public:
  // The port is `cfg`'s CV_TARNWICK_PORT; `cfg` also names the root folder of the program, the
  // starter's port, the local host name of the shutdown request and whether that request is made.
  Module(const config::Config& cfg, log::Logger logger, Options options = {});
  ~Module() override;

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "tarnwick"; }
  // Makes the module usable; launches nothing.
  Status Start(const Context& ctx) override;
  // Stops the driver (shutdown request, then kill).
  Status Stop(const Context& ctx) override;

  // Starts the driver's daemon once and waits (75 s at most, never beyond `ctx`) until the driver
  // is healthy.
  Status Ensure(const Context& ctx);
  // Ensure, then "127.0.0.1" and the port; releasing does nothing, the driver stays resident.
  Result<Started> StartForRun(const Context& ctx) override;

  // <root>/tarnwick/Tarnwick
  static std::string Program(const std::string& root_dir);

 private:
  // The driver's daemon, its first start held until the program and its port are there.
  std::shared_ptr<daemon::Daemon> NewDaemonLocked();
  bool Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) const;
  SteadyTime Now() const;

  const int64_t port_;
  const Options options_;
  mutable std::mutex mu_;
  const std::string root_dir_;
  const int64_t starter_port_;
  const std::string local_host_;
  const log::Logger log_;
  const bool graceful_;
  std::shared_ptr<daemon::Daemon> daemon_;
  std::optional<Context> run_ctx_;
  std::function<void()> cancel_;
};

}  // namespace corvalt::client::tarnwick

// The run poller ("run-scheduler") asks the web application for executions waiting for this
// machine and hands each to the dispatcher; the heartbeat ("heartbeat-scheduler") reports the
// machine's details and applies the settings the web application sends back (intervals, log
// level, push dispatch on or off, log upload, the Skiff companion's latest release). Both run in
// the execution modes "go" and "both", each on a loop task of its own.
//
// When the web application no longer knows the agent, the module that saw it clears the stored
// identity and keeps its loop: ticks are skipped while unregistered and work again as soon as the
// machine registers anew (through the dashboard), without a restart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/dispatch/sink.h"
#include "corvalt-client/internal/lifecycle/progress.h"
#include "corvalt-client/internal/lifecycle/tasks.h"
#include "corvalt-client/internal/module/module.h"
#include "corvalt-client/internal/scheduler/loop.h"
#include "corvalt-client/internal/webapp/webapp.h"

namespace corvalt::client::scheduler {

inline constexpr auto kDefaultPollInterval = std::chrono::seconds(15);
inline constexpr auto kDefaultHeartbeatInterval = std::chrono::seconds(30);
// The range of the intervals the web application sets; a value outside it is clamped with a
// warning (a huge one would overflow the clock, a tiny one would flood the server).
inline constexpr auto kMinServerInterval = std::chrono::seconds(1);
inline constexpr auto kMaxServerInterval = std::chrono::seconds(24 * 60 * 60);

// The execution stream as the heartbeat sees it: switched on exactly while the web application
// asks for push dispatch. Must never block its caller.
class DispatchToggle {
 public:
  virtual ~DispatchToggle() = default;
  virtual void SetEnabled(bool on) = 0;
};

// Both schedulers run in the modes "go" and "both" only.
bool EnabledIn(const config::Config& cfg);

// What the run poller reads besides the dispatcher; any may be absent.
struct RunDeps {
  log::Logger log;
  std::shared_ptr<webapp::Client> web;
  std::shared_ptr<identity::Service> identity;  // cleared when the agent was deleted
  std::shared_ptr<lifecycle::Termination> termination;
};

class RunScheduler final : public module::Module {
 public:
  RunScheduler(std::shared_ptr<dispatch::Sink> dispatcher, RunDeps deps, LoopOptions loop = {});

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "run-scheduler"; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

  // Takes effect from the next wait on; zero and negative durations are ignored.
  void SetPollInterval(std::chrono::nanoseconds d);
  std::chrono::nanoseconds PollInterval() const;

 private:
  void Tick(const Context& ctx);

  const std::shared_ptr<dispatch::Sink> dispatcher_;
  const RunDeps deps_;
  const LoopOptions loop_;
  std::atomic<int64_t> interval_ns_{0};
  // The dispatches a poll handed out; outlives the loop that hands them out.
  lifecycle::TaskGroup dispatches_;
  LoopTask task_;
};

struct HeartbeatOptions {
  LoopOptions loop;
  // Installed-browser detection; default devices::Detect.
  std::function<Result<std::vector<devices::Browser>>(bool container_mode,
                                                      const std::string& root_dir)>
      detect;
  // The machine's host name; default the operating system's ("" when it cannot be read).
  std::function<std::string()> hostname;
  // The operating system's version name; default webapp::HostOSVersion.
  std::function<std::string()> os_version;
  // The legacy data directory; default config::LegacyDataDir.
  std::function<Result<std::string>()> legacy_data_dir;
  // Container mode from the environment; default devices::DockerEnabled.
  std::function<bool()> docker_env;
};

// What the heartbeat reads besides the run poller and the stream; any may be absent but the
// identity.
struct HeartbeatDeps {
  config::Config cfg;
  log::Logger log;
  log::AtomicLevel log_level;  // set from the web application's settings
  std::shared_ptr<webapp::Client> web;
  std::shared_ptr<identity::Service> identity;
  std::shared_ptr<lifecycle::Tracker> progress;
  std::shared_ptr<devices::Registry> devices;
  std::shared_ptr<lifecycle::SkiffRelease> skiff;
  std::shared_ptr<lifecycle::Trigger> trigger;     // a heartbeat at once when it fires
  std::shared_ptr<lifecycle::Trigger> log_upload;  // fired when the settings ask for logs
};

class HeartbeatScheduler final : public module::Module {
 public:
  HeartbeatScheduler(std::shared_ptr<RunScheduler> runs, std::shared_ptr<DispatchToggle> stream,
                     HeartbeatDeps deps, HeartbeatOptions options = {});

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "heartbeat-scheduler"; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

  std::chrono::nanoseconds HeartbeatInterval() const;

 private:
  void Tick(const Context& ctx);
  webapp::AgentDTO BuildAgentDTO(std::vector<devices::Browser> browsers);
  // Looks for the installed browsers (a program that hangs on "--version" costs seconds).
  std::vector<devices::Browser> ScanBrowsers();
  void Apply(const webapp::AgentSettings& s);

  const std::shared_ptr<RunScheduler> runs_;
  const std::shared_ptr<DispatchToggle> stream_;
  const HeartbeatOptions options_;
  std::atomic<int64_t> interval_ns_{0};
  HeartbeatDeps deps_;  // not const: the log level is set through it
  // The browsers the last scan found; the loop task's alone. A heartbeat carries the list of the
  // scan before it, so that looking for browsers never delays the call; only the first waits.
  std::optional<std::vector<devices::Browser>> browsers_;
  LoopTask task_;
};

}  // namespace corvalt::client::scheduler

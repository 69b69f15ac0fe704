// The supervisor of the nuvo browser agent, the provisioned helper whose address interactive
// recorder sessions receive. This build does not start the helper: the supervisor reports it as
// not installed and not healthy, and as provisioning's guard of the asset it only records the
// stop and restart requests that an update of the asset makes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/module/module.h"

namespace corvalt::client::nuvo {

inline constexpr char kAssetName[] = "nuvo-browser-agent";
inline constexpr auto kHealthInterval = std::chrono::seconds(30);

// What provisioning asks of a running program before it replaces its installed files.
class Guard {
 public:
  virtual ~Guard() = default;
  // Stops the program so its files can be replaced; nothing before the supervisor started.
  virtual void StopForInstall(const Context& ctx) = 0;
  // Starts the program again after the install; nothing before the supervisor started.
  virtual void Restart() = 0;
};

class Agent final : public module::Module, public control::NuvoStateProvider, public Guard {
 public:
  explicit Agent(std::chrono::seconds health_interval = kHealthInterval);

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return kAssetName; }
  Status Start(const Context& ctx, const module::Deps& deps) override;
  Status Stop(const Context& ctx) override;

  bool Healthy() const override { return false; }
  bool Installed() const override { return false; }
  std::string URL() const override;
  std::string Version() const override { return {}; }

  void StopForInstall(const Context& ctx) override;
  void Restart() override;

  std::chrono::seconds HealthInterval() const { return health_interval_; }

 private:
  std::chrono::seconds health_interval_;
  std::atomic<bool> started_{false};
  mutable std::mutex mu_;
  std::string base_url_;
  log::Logger log_;
};

std::shared_ptr<Agent> New(std::chrono::seconds health_interval = kHealthInterval);

}  // namespace corvalt::client::nuvo

// The module "ios-tunneld": keeps the device tool's tunnel process running for the life of the
// client, restarting it with a doubling back-off, after stopping a tunnel agent of the tool that
// another process left running on the agent's port.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvalt-client/internal/ios/cli.h"
#include "corvalt-client/internal/ios/listener.h"
#include "corvalt-client/internal/module/module.h"

namespace corvalt::client::ios {

inline constexpr int kTunnelAgentPort = 60105;
inline constexpr auto kAgentConnectTimeout = std::chrono::milliseconds(500);
inline constexpr auto kAgentCheckPause = std::chrono::milliseconds(500);
inline constexpr int kAgentChecks = 20;
inline constexpr auto kStopAgentTimeout = std::chrono::seconds(5);
inline constexpr auto kTunnelHealthyAfter = std::chrono::seconds(1);
inline constexpr auto kTunnelBackoffMin = std::chrono::seconds(2);
inline constexpr auto kTunnelBackoffMax = std::chrono::seconds(30);

class Tunneld final : public module::Module, public std::enable_shared_from_this<Tunneld> {
 public:
  struct Options {
    Wait pause = SleepWait;  // between two checks of a stopping agent
    int agent_port = kTunnelAgentPort;
    // A tunnel process up this long is healthy, and its end starts the back-off over.
    std::chrono::milliseconds healthy_after = kTunnelHealthyAfter;
    // The environment variable SUDO_UID; default: the process's own.
    std::function<std::optional<std::string>()> sudo_uid;
    // Where the tunnel's lives and back-offs run, and the clock of its health; none: the
    // process's shared timer.
    std::shared_ptr<supervise::Timer> timer;
  };

  // `cfg` names the data folder, whose pair records the tunnel uses.
  Tunneld(std::shared_ptr<CLI> cli, const config::Config& cfg, log::Logger logger, Options options);
  ~Tunneld() override;

  std::string Name() const override { return "ios-tunneld"; }
  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  // Starts the tunnel's supervision.
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;
  // A tunnel process has been up for `healthy_after`.
  bool Healthy() const;

  // The command line after the tool's path.
  static std::vector<std::string> TunnelArgs(bool sudo, const std::string& pair_records);

 private:
  Result<std::unique_ptr<os::Process>> Launch(const Context& ctx);
  void OnLine(std::string_view line);
  void StopExistingAgent(const Context& ctx);
  bool AgentRunning(const Context& ctx) const;

  const std::shared_ptr<CLI> cli_;
  Options options_;
  const log::Logger log_;
  const std::string pair_records_;
  std::vector<std::string> args_;  // the tunnel's command line, set by Start
  bool sudo_ = false;
  std::shared_ptr<supervise::Timer> timer_;
  mutable std::mutex mu_;  // guards born_
  // When the living tunnel process started, on the timer's clock; none while none lives.
  std::optional<SteadyTime> born_;
  std::unique_ptr<supervise::Supervisor> sup_;
};

}  // namespace corvalt::client::ios

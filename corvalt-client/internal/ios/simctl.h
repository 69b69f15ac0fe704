// Booted iOS simulators next to real devices: Simctl lists them through "xcrun simctl" and reads
// their model name and screen size; the module "ios-simulator-listener" polls that list and keeps
// the device registry in step. Only a machine with Xcode has them: NewSimctl reports the support
// unavailable elsewhere, and the client then never registers the listener.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/ios/listener.h"
#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "corvalt-client/internal/module/module.h"

namespace corvalt::client::ios {

extern const Error kErrSimctlUnavailable;  // "xcrun simctl unavailable"

inline constexpr auto kSimctlTimeout = std::chrono::seconds(30);
inline constexpr auto kSimPollInterval = std::chrono::seconds(5);

struct BootedDevice {
  std::string udid;
  std::string name;
  std::string state;
  std::string device_type_identifier;
  std::string runtime;  // the runtime key it was listed under
};

class Simctl {
 public:
  // `xcrun`: the program started for every command.
  explicit Simctl(std::string xcrun) : xcrun_(std::move(xcrun)) {}

  // Every listed device whose state is "Booted".
  Result<std::vector<BootedDevice>> ListBooted(const Context& ctx);
  // The model name of a device type, "" when not listed (asked again next time).
  std::string Model(const Context& ctx, const std::string& device_type);
  // Width and height of the simulator's screen, 0 and 0 when not found.
  std::pair<int64_t, int64_t> ScreenSize(const Context& ctx, const std::string& udid);
  // "xcrun simctl <args>", standard output; "xcrun simctl <args>: <cause>" on failure.
  Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args) const;

 private:
  std::string xcrun_;
  // Used only by the polling task.
  std::map<std::string, std::string> models_;
};

// The simulator support of this platform: kErrSimctlUnavailable where Xcode cannot exist.
Result<std::shared_ptr<Simctl>> NewSimctl();

// "com.apple.CoreSimulator.SimRuntime.iOS-17-2" gives "17.2".
std::string OSVersion(std::string_view runtime);
Result<std::vector<BootedDevice>> ParseBootedDevices(std::string_view text);
std::map<std::string, std::string> ParseDeviceTypes(std::string_view text);
std::pair<int64_t, int64_t> ParseScreenSize(std::string_view text);

class SimListener final : public module::Module, public std::enable_shared_from_this<SimListener> {
 public:
  struct Options {
    Wait wait = SleepWait;  // between two polls
  };
  // Without `registry` the simulators go to a registry of the listener's own.
  SimListener(std::shared_ptr<Simctl> simctl, std::shared_ptr<devices::Registry> registry,
              log::Logger logger, Options options);

  std::string Name() const override { return "ios-simulator-listener"; }
  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

 private:
  void Loop(const Context& ctx);
  devices::Device Describe(const Context& ctx, const BootedDevice& b);

  std::shared_ptr<Simctl> simctl_;
  Options options_;
  const log::Logger log_;
  const std::shared_ptr<devices::Registry> registry_;
  lifecycle::BackgroundTask task_;
};

}  // namespace corvalt::client::ios

// The module "ios-device-listener": follows the device tool's "listen" stream for the life of the
// client; every attached device is probed, gets a developer image and is registered (with the
// reason when one of those failed), every detached one is removed again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/ios/cli.h"
#include "corvalt-client/internal/ios/mount.h"
#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "corvalt-client/internal/lifecycle/progress.h"
#include "corvalt-client/internal/module/module.h"

namespace corvalt::client::ios {

inline constexpr auto kListenBackoffMin = std::chrono::seconds(1);
inline constexpr auto kListenBackoffMax = std::chrono::seconds(30);

// What the listener uses of the client.
struct ListenerDeps {
  config::Config cfg;  // the developer-image settings (MountSettingsFor)
  log::Logger log;
  std::shared_ptr<devices::Registry> devices;    // none: a registry of its own
  std::shared_ptr<lifecycle::Tracker> progress;  // the device scan's state; none: not reported
  std::shared_ptr<httpclient::Client> http;      // the developer images' downloads
};

class Listener final : public module::Module, public std::enable_shared_from_this<Listener> {
 public:
  // Makes sure a developer image is mounted; default: MountIfNeeded with the start's settings.
  using MountFn = std::function<Status(const Context& ctx, const std::string& udid)>;
  struct Options {
    MountFn mount;
    // Where the listener's lives and back-offs run; none: the process's shared timer.
    std::shared_ptr<supervise::Timer> timer;
  };

  Listener(std::shared_ptr<CLI> cli, ListenerDeps deps, Options options);
  ~Listener() override;

  std::string Name() const override { return "ios-device-listener"; }
  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  // Starts listening.
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

 private:
  Result<std::unique_ptr<os::Process>> Launch(const Context& ctx);
  // One line of the listen stream.
  void OnLine(std::string_view line);
  void RememberDevice(int64_t id, const std::string& udid);
  void StartAttach(const Context& ctx, const std::string& udid);
  void HandleAttached(const Context& ctx, const std::string& udid, uint64_t generation);
  void HandleDetached(int64_t id);
  // The attach task of this generation is still the current one of its udid; it is forgotten.
  bool TakeCurrent(const std::string& udid, uint64_t generation);

  const std::shared_ptr<CLI> cli_;
  Options options_;
  const log::Logger log_;
  const std::shared_ptr<devices::Registry> registry_;
  const std::shared_ptr<lifecycle::Tracker> progress_;
  const std::shared_ptr<httpclient::Client> http_;
  MountSettings mount_settings_;
  std::once_flag scan_once_;
  // The attach work is bound to this context, which Stop ends.
  Context run_ctx_ = Context::Background();
  std::function<void()> cancel_run_;
  std::unique_ptr<supervise::Supervisor> sup_;

  std::mutex mu_;                     // guards what follows
  os::Process* listening_ = nullptr;  // the living listen process, for ending it early
  std::map<int64_t, std::string> by_device_id_;
  struct Attach {
    uint64_t generation;
    std::function<void()> cancel;
  };
  std::map<std::string, Attach> attaches_;  // attach work in flight by udid
  uint64_t next_generation_ = 0;
  int attach_tasks_ = 0;
  std::condition_variable attach_cv_;

  // Orders the registry writes of attach results against detach removals, so a detach that
  // cancels attach work is never followed by that work's write.
  std::mutex write_mu_;
};

}  // namespace corvalt::client::ios

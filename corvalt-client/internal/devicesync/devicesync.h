// The module "device-syncer": keeps the web application's list of this machine's mobile devices
// in step with the device registry. A device is created when first seen, updated whenever its
// record changes, reported offline when it leaves the registry while online, and every device
// sent as online is reported offline when the client stops. Nothing is persisted: after a
// restart every device is created again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/identity/view.h"
#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "corvalt-client/internal/lifecycle/timer.h"
#include "corvalt-client/internal/module/module.h"
#include "foundation/base/context.h"
#include "foundation/log/log.h"

namespace corvalt::client::webapp {
class Client;
}

namespace corvalt::client::devicesync {

inline constexpr auto kTickInterval = std::chrono::seconds(30);
// The web application keeps at most this many code points of a device's error.
inline constexpr size_t kMaxErrorCodePoints = 250;

// The first `n` code points of `s` (a byte that is not UTF-8 counts as one).
std::string CutCodePoints(std::string_view s, size_t n);

struct Options {
  // The period of the pass that runs whatever the registry does. Default kTickInterval.
  std::chrono::nanoseconds tick = kTickInterval;
  // Called after every pass (tests wait on it), on the task that ran it.
  std::function<void()> after_pass;
  // Where the ticker waits. Default: the process's shared timer thread.
  lifecycle::Timer* timers = nullptr;
};

// Passes run on a task started for them and end with the pass, so an idle syncer holds no
// thread: the ticker waits on the shared timer thread and a registry change asks for a pass.
// Changes while a pass runs leave one more pass, however many they are. A pass with nothing to
// do (no device now, none sent before) ends where it was asked for, without a task.
class Syncer final : public module::Module {
 public:
  // `web` and `identity` may be absent: nothing is reported then.
  Syncer(std::shared_ptr<devices::Registry> registry, log::Logger logger,
         std::shared_ptr<webapp::Client> web, std::shared_ptr<identity::View> identity,
         Options options = {});
  ~Syncer() override;

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "device-syncer"; }
  Status Start(const Context& ctx) override;
  // Ends the loop and reports the known online devices offline. When the loop has not ended by
  // the stop's deadline the reports are skipped (with a warning): the known devices have one
  // user at a time.
  Status Stop(const Context& ctx) override;

  // Asks for a pass as a registry change does.
  void Poke() { Request(); }

 private:
  struct Hook;
  void Request();
  void Tick(SteadyTime at);
  void Work(const Context& ctx);
  void Pass(const Context& ctx);
  Status Create(const Context& ctx, const devices::Device& d);
  Status Update(const Context& ctx, const devices::Device& d);

  const std::shared_ptr<devices::Registry> registry_;
  const Options options_;
  lifecycle::Timer& timers_;
  // What the registry's watcher reaches; cut off when the syncer goes away.
  const std::shared_ptr<Hook> hook_;
  const log::Logger log_;
  const std::shared_ptr<webapp::Client> web_;
  const std::shared_ptr<identity::View> identity_;
  std::mutex mu_;  // guards the fields below and the start of pass_task_
  bool stopped_ = true;
  bool running_ = false;  // a pass task runs
  bool pending_ = false;  // another pass was asked for meanwhile
  lifecycle::Timer::Id tick_ = 0;
  Context run_ctx_ = Context::Background();
  std::function<void()> cancel_;
  // The record last accepted by the web application, per udid. Used by the pass task, and by
  // Stop only once that task has ended.
  std::map<std::string, devices::Device> known_;
  lifecycle::BackgroundTask status_task_;
  lifecycle::BackgroundTask pass_task_;
};

}  // namespace corvalt::client::devicesync

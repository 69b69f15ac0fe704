// Modules and helpers of the module table that this build does not have yet. Each keeps its
// module name, its place in the table and its enablement test, so the start order, the stop
// order and the control server's routes are already those of the finished client; starting one
// runs nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/dispatch/dispatch.h"
#include "corvalt-client/internal/mode/mode.h"
#include "corvalt-client/internal/module/module.h"
#include "corvalt-client/internal/nuvo/nuvo.h"
#include "corvalt-client/internal/provisioning/provisioning.h"
#include "corvalt-client/internal/session/session.h"
#include "corvalt-client/internal/stream/stream.h"
#include "corvalt-client/internal/tarnwick/tarnwick.h"
#include "corvalt-client/internal/winappdriver/winappdriver.h"

namespace corvalt::client::app {

class StandIn : public module::Module {
 public:
  // The test beyond the mode: every module runs only in the modes "go" and "both".
  using EnabledFn = std::function<bool(const config::Config&, mode::Mode)>;
  StandIn(std::string name, EnabledFn enabled, log::Logger logger);

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return name_; }
  // Logs that the module is not built yet.
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

 private:
  std::string name_;
  EnabledFn enabled_;
  const log::Logger log_;
};

bool Always(const config::Config&, mode::Mode);
bool MobileOn(const config::Config& cfg, mode::Mode);
bool BothOnly(const config::Config&, mode::Mode m);

using Tarnwick = tarnwick::Module;

using Provisioning = provisioning::Module;

// The execution push stream; the heartbeat switches it with SetEnabled.
using ExecutionStream = stream::Subscriber;

}  // namespace corvalt::client::app

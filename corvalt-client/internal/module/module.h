// The contract of every long-lived background component of the client (a module), the record
// each receives when it starts, and the registry that starts the enabled modules in registration
// order and stops them in reverse.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "corvalt-client/internal/lifecycle/progress.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/tls.h"

namespace corvalt::net {
class ServerLoop;
}
namespace corvalt::client::httpclient {
class Client;
}
namespace corvalt::client::webapp {
class Client;
}
namespace corvalt::client::identity {
class Service;
}
namespace corvalt::client::devices {
class Registry;
}
namespace corvalt::client::wda {
class WebDriverAgent;
}

namespace corvalt::client::module {

// Handed to every Enabled; nothing reads it yet.
struct Capabilities {};

// Whether a run or an interactive session is in flight, so that provisioning does not replace a
// guarded asset underneath one.
class BusyReporter {
 public:
  virtual ~BusyReporter() = default;
  virtual bool Busy() const = 0;
};

// What every Start receives, by value. Absent components are null.
struct Deps {
  config::Config Config;
  Capabilities Caps;
  log::Logger Log;
  log::AtomicLevel LogLevel;
  std::shared_ptr<httpclient::Client> HTTP;  // the cloud HTTP client
  std::shared_ptr<webapp::Client> Webapp;
  std::shared_ptr<identity::Service> Identity;
  std::shared_ptr<lifecycle::Tracker> Progress;
  std::shared_ptr<devices::Registry> Devices;
  std::shared_ptr<lifecycle::Termination> Termination;
  std::shared_ptr<lifecycle::SkiffRelease> Skiff;
  std::shared_ptr<lifecycle::Trigger> Heartbeat;
  std::shared_ptr<lifecycle::Trigger> LogUpload;
  std::shared_ptr<lifecycle::Trigger> Provision;
  net::TlsConfig ServerCert;  // the web-server certificate with its key
  std::shared_ptr<BusyReporter> Busy;
  std::shared_ptr<wda::WebDriverAgent> WDA;
  // The I/O loop the program's local listeners share (no threads of their own per listener).
  std::shared_ptr<net::ServerLoop> LocalLoop;
};

class Module {
 public:
  virtual ~Module() = default;
  // Whether the module runs in this process; decided from the configuration alone.
  virtual bool Enabled(const config::Config& cfg, const Capabilities& caps) const = 0;
  // A fixed lower-case name with hyphens, for logs and the start error.
  virtual std::string Name() const = 0;
  // Brings the module up and returns; background work is bound to `ctx` (the process's signal
  // context) or to a context derived from it.
  virtual Status Start(const Context& ctx, const Deps& deps) = 0;
  // Brings the module down; `ctx` carries the stop deadline, which may already have passed.
  virtual Status Stop(const Context& ctx) = 0;
};

// Used only by the start-up road's main task, so it has no lock.
class Registry {
 public:
  // Appends to the start order; no test, no duplicate check.
  void Register(std::shared_ptr<Module> module);

  // Starts the enabled modules in registration order. A failed start stops the modules started
  // so far (newest first) and returns "start <name>: <cause>"; later modules are left alone.
  Status StartEnabled(const Context& ctx, const Deps& deps);

  // Stops the started modules newest first. Every one gets its Stop even when the deadline of
  // `ctx` has passed; failures are logged and the others still stop. A second call does nothing.
  void StopAll(const Context& ctx, const log::Logger& logger);

  const std::vector<std::shared_ptr<Module>>& Registered() const { return registered_; }

 private:
  std::vector<std::shared_ptr<Module>> registered_;
  std::vector<std::shared_ptr<Module>> started_;
};

std::unique_ptr<Registry> NewRegistry();

}  // namespace corvalt::client::module

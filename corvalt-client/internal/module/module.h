// The contract of every long-lived background component of the client (a module), and the
// registry that starts the enabled modules in registration order and stops them in reverse.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvalt-client/internal/config/config.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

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

class Module {
 public:
  virtual ~Module() = default;
  // Whether the module runs in this process; decided from the configuration alone.
  virtual bool Enabled(const config::Config& cfg, const Capabilities& caps) const = 0;
  // A fixed lower-case name with hyphens, for logs and the start error.
  virtual std::string Name() const = 0;
  // Brings the module up and returns; background work is bound to `ctx` (the process's signal
  // context) or to a context derived from it. What a module uses of the client it receives at
  // construction.
  virtual Status Start(const Context& ctx) = 0;
  // Brings the module down; `ctx` carries the stop deadline, which may already have passed.
  virtual Status Stop(const Context& ctx) = 0;
};

// Used only by the start-up road's main task, so it has no lock.
class Registry {
 public:
  // Appends to the start order; no test, no duplicate check.
  void Register(std::shared_ptr<Module> module);

  // Starts the modules that `cfg` enables, in registration order. A failed start stops the
  // modules started so far (newest first) and returns "start <name>: <cause>"; later modules
  // are left alone.
  Status StartEnabled(const Context& ctx, const config::Config& cfg, const log::Logger& logger);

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

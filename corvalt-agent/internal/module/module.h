// Long-lived parts of the execution agent and the registry that starts them in order and stops
// them in reverse.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::module {

class Module {
 public:
  virtual ~Module() = default;
  virtual bool Enabled() const = 0;
  virtual std::string Name() const = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop(const Context& ctx) = 0;
};

class Registry {
 public:
  explicit Registry(log::Logger logger) : log_(std::move(logger)) {}

  // Keeps an enabled module for StartAll; a disabled one is only logged, an absent one ignored.
  void Register(std::shared_ptr<Module> module);

  // Starts the modules in registration order. At the first failure the modules started so far
  // are stopped (newest first, with the same context) and the error names the failed module:
  // `starting module "<name>": <cause>`. Later modules are never started.
  Status StartAll(const Context& ctx);

  // Stops the started modules newest first; failures are logged and the others still stop.
  // A second call does nothing.
  void StopAll(const Context& ctx);

 private:
  log::Logger log_;
  std::vector<std::shared_ptr<Module>> mods_;
  std::vector<std::shared_ptr<Module>> started_;
};

}  // namespace corvalt::agent::module

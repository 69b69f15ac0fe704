// The module "api-step-sidecar": keeps the API-step sidecar (a Node.js script) running through the
// shared sidecar supervisor and hands its address to run and session payloads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/module/module.h"
#include "corvalt-client/internal/session/session.h"
#include "foundation/sidecar/sidecar.h"

namespace corvalt::client::apisidecar {

// The supervisor's settings for this client: `CV_BT_NODE_PATH` (else "node") runs
// `CV_API_STEP_SIDECAR_ENTRY` on 127.0.0.1; waits 0.5 s doubling to 15 s; "/health" every 30 s;
// a stop gives the sidecar 5 s after SIGTERM; the supervision runs on the shared timer.
sidecar::SupervisorConfig SupervisorConfigFor(const config::Config& cfg);

class Module final : public module::Module, public session::SidecarProvider {
 public:
  // `cfg` gives the sidecar's program and entry (SupervisorConfigFor); the supervision runs on
  // `timer` (tests give one on a manual clock); none: the shared timer.
  Module(const config::Config& cfg, const log::Logger& logger,
         std::shared_ptr<supervise::Timer> timer = nullptr);
  ~Module() override;

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "api-step-sidecar"; }
  // Starts the supervisor and returns at once; never fails.
  Status Start(const Context& ctx) override;
  // Stops the supervisor and waits for its loop to end.
  Status Stop(const Context& ctx) override;

  // "host:port" of the sidecar while it is known, else "".
  std::string Address() const;
  std::string Addr() const override { return Address(); }

  // A sidecar whose program was missing looks for it again now (provisioning may have put it
  // in place).
  void Recheck();

  // The running supervisor, or null before Start (tests).
  std::shared_ptr<sidecar::SidecarSupervisor> Supervisor() const;

 private:
  const sidecar::SupervisorConfig config_;
  const log::Logger log_;
  mutable std::mutex mu_;
  std::shared_ptr<sidecar::SidecarSupervisor> sup_;
};

}  // namespace corvalt::client::apisidecar

// Start-up checks: named checks that the start-up road runs before any module starts, strictly
// (the first failure ends the start) or as best effort (failures only warn): the starter port is
// free, the data and logs folders take writes, the web application answers, and no
// application-control policy blocks the programs the client launches.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::client::webapp {
class Client;
}

namespace corvalt::client::initcheck {

class Check {
 public:
  virtual ~Check() = default;
  virtual std::string Name() const = 0;
  virtual Status Run(const Context& ctx) const = 0;
};

using Checks = std::vector<std::shared_ptr<const Check>>;

// Runs the checks in order, logging "init-check running" before each; the first failure ends the
// run as "init-check <name> failed: <error>" and the later checks do not run.
Status Run(const Context& ctx, const log::Logger& logger, const Checks& checks);
// Runs every check; each failure is logged at warn "init-check degraded" and the run goes on.
void RunBestEffort(const Context& ctx, const log::Logger& logger, const Checks& checks);

// "ports": each port can be bound, and is released at once. The listener opens on the address
// the control server will bind (`Host`; empty: every interface), so the check answers for that
// server and not for another address.
class PortsInitCheck final : public Check {
 public:
  std::map<std::string, int64_t> Ports;
  std::string Host;

  std::string Name() const override { return "ports"; }
  Status Run(const Context& ctx) const override;
};

// "writable:<Label>": ".write-probe" holding "ok" (0600) can be written in `Dir` and removed.
class DirWritableCheck final : public Check {
 public:
  std::string Label;
  std::string Dir;

  std::string Name() const override { return "writable:" + Label; }
  Status Run(const Context& ctx) const override;
};

// "app-connection": a HEAD of the web application's base URL followed by `Path` gets any reply
// but a 502, 503 or 504 that lasts through the cloud client's repeats; bounded by `Timeout` when
// it is above zero.
class AppConnectionInitCheck final : public Check {
 public:
  std::shared_ptr<const webapp::Client> Webapp;
  std::string Path;
  std::chrono::milliseconds Timeout{0};

  std::string Name() const override { return "app-connection"; }
  Status Run(const Context& ctx) const override;
};

// "application-control": no enforced policy blocks one of `Binaries` (empty entries skipped).
class AppControlCheck final : public Check {
 public:
  std::vector<std::string> Binaries;

  std::string Name() const override { return "application-control"; }
  Status Run(const Context& ctx) const override;
};

}  // namespace corvalt::client::initcheck

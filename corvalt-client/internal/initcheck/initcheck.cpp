#include "corvalt-client/internal/initcheck/initcheck.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "corvalt-client/internal/appcontrol/appcontrol.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/base/strings.h"
#include "foundation/net/server.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::initcheck {

namespace fs = std::filesystem;

Status Run(const Context& ctx, const log::Logger& logger, const Checks& checks) {
  for (const auto& check : checks) {
    const std::string name = check->Name();
    logger.Info("init-check running", log::String("name", name));
    if (auto st = check->Run(ctx); !st) {
      return Fail(Error::Wrap(st.error(), fmt::format("init-check {} failed", name)));
    }
  }
  return Ok();
}

void RunBestEffort(const Context& ctx, const log::Logger& logger, const Checks& checks) {
  for (const auto& check : checks) {
    if (auto st = check->Run(ctx); !st) {
      logger.Warn("init-check degraded", log::String("name", check->Name()), log::Err(st.error()));
    }
  }
}

Status PortsInitCheck::Run(const Context&) const {
  for (const auto& [name, port] : Ports) {
    // Bound and closed at once: a listener without connections leaves nothing behind, so the
    // control server binds the same port right after.
    auto listener = net::Listener::Listen(Host, static_cast<int>(port));
    if (!listener) {
      return Fail(Error::Wrap(listener.error(), fmt::format("{} port {}", name, port)));
    }
  }
  return Ok();
}

Status DirWritableCheck::Run(const Context&) const {
  const fs::path probe = fs::path(Dir) / ".write-probe";
  if (auto st = os::WriteFileAtomic(probe, "ok", fs::perms(0600)); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("{} not writable", Dir)));
  }
  std::error_code ec;
  if (!fs::remove(probe, ec) && ec) {
    return Failf("remove {}: {}", probe.string(), ec.message());
  }
  return Ok();
}

Status AppConnectionInitCheck::Run(const Context& ctx) const {
  if (!Webapp) return Failf("no web-application client");
  if (Timeout.count() > 0) {
    auto bounded = ctx.WithTimeout(Timeout);
    auto st = Webapp->Ping(bounded.ctx, Path);
    bounded.cancel();
    return st;
  }
  return Webapp->Ping(ctx, Path);
}

Status AppControlCheck::Run(const Context& ctx) const {
  auto result = appcontrol::Probe(ctx, {.Binaries = Binaries});
  if (!result) {
    return Fail(Error::Wrap(result.error(), "could not query application-control policy"));
  }
  if (result->Active && !result->Blocked.empty()) {
    return Failf("policy blocks {}; see the agent security-exclusions guide",
                 fmt::join(result->Blocked, ", "));
  }
  return Ok();
}

}  // namespace corvalt::client::initcheck

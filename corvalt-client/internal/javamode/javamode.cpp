#include "corvalt-client/internal/javamode/javamode.h"

#include <filesystem>
#include <system_error>

#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/javamode/launcher.h"
#include "foundation/base/strings.h"

namespace corvalt::client::javamode {

const Error kErrUnavailable = Error::New("java mode is not available in this build");

std::string JarPath(const config::Config& cfg) {
  if (EndsWith(cfg.AgentJarPath, ".jar")) return cfg.AgentJarPath;
  return (std::filesystem::path(cfg.RootDir) / "agent.jar").string();
}

Status Run(const log::Logger& logger, const config::Config& cfg, const net::TlsConfig&) {
  if (auto st = Launcher(cfg, logger).Preflight(); !st) return st;
  // The host is prepared exactly as the start-up road of the other modes does it.
  datadir::Layout layout = datadir::Resolve(cfg.DataDir);
  if (auto st = layout.EnsureExists(); !st) return Fail(Error::Wrap(st.error(), "data dir"));
  datadir::Setup(cfg.RootDir, cfg.DataDir, cfg.AgentVersion, logger);
  auto pid_file = datadir::CreatePidFile(layout.AgentStarterPidFile, logger);
  if (!pid_file) return Fail(pid_file.error());
  datadir::DeletePidFile(layout.AgentStarterPidFile, logger);
  return Fail(kErrUnavailable);
}

}  // namespace corvalt::client::javamode

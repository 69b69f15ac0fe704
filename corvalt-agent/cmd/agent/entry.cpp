#include "corvalt-agent/cmd/agent/entry.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "corvalt-agent/internal/app/app.h"
#include "corvalt-agent/pkg/observability/logging/logging.h"
#include "foundation/os/descriptors.h"
#include "foundation/os/private_paths.h"
#include "foundation/os/process.h"

namespace corvalt::agent {

log::Logger InitializeLogger(const config::Config& cfg) {
  return logging::InitializeLogger({.verbose = cfg.Verbose,
                                    .logging_level = cfg.LoggingLevel,
                                    .data_dir = cfg.DataDir});
}

int Main(const std::vector<std::string>& args) {
  auto cfg = config::Load(config::BuiltinFiles(), args);
  if (!cfg) {
    if (const auto* exit = cfg.error().As<config::ExitRequest>()) return exit->code;
    std::fputs(fmt::format("Fatal: {}\n", cfg.error().Message()).c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }

  // The data folder and the files the run's settings and secrets come from must be ours alone
  // before anything is read from (or logged into) them: another user of the machine who could
  // change them could change what runs.
  if (!cfg->DataDir.empty()) {
    std::vector<std::filesystem::path> read;
    for (const std::string* file :
         {&cfg->PayloadPath, &cfg->MetadataPath, &cfg->TLSCertPath, &cfg->TLSKeyPath}) {
      if (!file->empty()) read.push_back(std::filesystem::absolute(*file));
    }
    const auto refuse = [](const Error& error) {
      std::fputs(fmt::format("Fatal: {}\n", error.Message()).c_str(), stderr);
      std::fflush(stderr);
      return 1;
    };
    bool found = false;
    if (auto st = os::CheckPrivatePaths(cfg->DataDir, read, ::geteuid(), &found); !st) {
      return refuse(st.error());
    }
    // That look let a data folder that was not there yet pass. The folder and its logs folder are
    // made here and judged as they are once they exist, and then the files are judged again: a
    // folder another user made or renamed into place meanwhile is refused before it is used. (A
    // folder that was there was judged whole, and since then only its owner can change it.)
    // A logs folder that is a link of ours or root's (moved to another disk) is followed, and the
    // folder where it leads is judged as the data folder is; a link of anyone else's is refused.
    // A folder that cannot be made (a file in its place, no permission) is left to the logger,
    // which then logs to the console alone.
    constexpr auto kFolderMode = std::filesystem::perms(0755);
    Status made = Ok();
    if (auto data = os::MakePrivateFolder(cfg->DataDir, kFolderMode); !data) {
      made = Fail(data.error());
    } else if (auto logs = data->MakeFolder("logs", kFolderMode); !logs) {
      made = Fail(logs.error());
    }
    if (!made && made.error().Is(os::kErrUnsafeDataFolder)) return refuse(made.error());
    if (!found) {
      if (auto st = os::CheckPrivatePaths(cfg->DataDir, read); !st) return refuse(st.error());
    }
  }

  log::Logger logger = InitializeLogger(*cfg);
  config::Paths paths = config::PathsFrom(*cfg);
  // Before any listener opens: the queues of their callers are sized by the limit in force.
  if (auto files = os::RaiseDescriptorLimit(); files) {
    logger.Info("Limit of open files", log::Uint("soft", files->soft),
                log::Uint("hard", files->hard));
  } else {
    logger.Warn("Could not raise the limit of open files; listeners are sized by the one in force",
                log::Err(files.error()));
  }
  // Every mode starts BT Runners. A runner's descendant that detached into a session of its own
  // outlives the runner's group: as subreaper the agent adopts it and ends it once the runners
  // have stopped, instead of leaving it to init for ever.
  if (auto st = os::BecomeSubreaper(); !st) {
    logger.Warn("Could not become subreaper; processes BT Runner detaches may outlive it",
                log::Err(st.error()));
  }

  auto application = app::New(*cfg, paths, logger);
  if (!application) {
    logger.Fatal("Failed to initialize application", log::Err(application.error()));
  }
  if (auto st = (*application)->Run(); !st) {
    logger.Fatal("Application failed", log::Err(st.error()));
  }
  (void)logger.Sync();
  return 0;
}

}  // namespace corvalt::agent

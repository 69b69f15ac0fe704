// The execution agent's application: New builds it for the configured mode, Run runs that mode
// until it ends. The standalone mode is a long-running service: its registry starts the API-step
// sidecar and then the plain HTTP server, and a stop signal or a service failure stops them in
// reverse order under one 30 s deadline.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvalt-agent/internal/apiexecutor/apiexecutor.h"
#include "corvalt-agent/internal/callback/callback.h"
#include "corvalt-agent/internal/config/config.h"
#include "corvalt-agent/internal/handler/handler.h"
#include "corvalt-agent/internal/module/module.h"
#include "corvalt-agent/internal/server/server.h"
#include "corvalt-agent/internal/subtree/subtree.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::webapp {
class Client;
}
namespace corvalt::agent::btrunner {
class Converter;
}
namespace corvalt::agent::planhook {
class Registry;
}
namespace corvalt::agent::engine {
class TestEngine;
}

namespace corvalt::agent::app {

// The orderly stop of the standalone mode must end within this time.
inline constexpr auto kShutdownTimeout = std::chrono::seconds(30);

// What the engine runs with, shared by the standalone and executor modes.
struct Deps {
  std::shared_ptr<webapp::Client> webappClient;
  // Shared by every run of the process; the engine keeps a reference to it.
  std::shared_ptr<btrunner::Converter> converter;
  // Runs accepted environments.
  std::shared_ptr<handler::Executor> testEngine;
  // The same engine as its own type, for what only the executor mode hands it (the debug
  // bridge); absent when a test replaced the engine.
  std::shared_ptr<engine::TestEngine> engine;
  // Where the BT Runner reaches this process's HTTP routes.
  std::string agentBaseURL;
  // The running test cases by runner worktree: the test engine fills it, the runner callbacks
  // read it (one instance for both).
  std::shared_ptr<subtree::Registry> subtreeRegistry;
  // The runs whose post-plan hook is in flight: the test engine registers them, the JUnit
  // report route reads them.
  std::shared_ptr<planhook::Registry> planHookRegistry;
  log::Logger callbackLogger;
};

// The standalone mode's runs: each accepted environment runs on the engine under the mode's root
// context, so that the orderly stop cancels it, and is counted, so that the stop waits for its end
// reporting.
class OwnedRuns final : public handler::Executor {
 public:
  OwnedRuns(std::shared_ptr<handler::Executor> engine, Context root);
  void Execute(const Context& ctx, const handler::ExecutionContext& ec,
               const std::string& environment_result_id,
               const models::EnvironmentEntity& entity) override;
  // Waits until no run is left or `ctx` ends; true when none is left.
  bool Wait(const Context& ctx);

 private:
  std::shared_ptr<handler::Executor> engine_;
  Context root_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
};

// Replacements for parts that New would otherwise build (tests use them).
struct Overrides {
  std::shared_ptr<handler::Executor> testEngine;
};

class App {
 public:
  ~App();
  // Runs the configured mode; ok after an orderly end, else the mode's error.
  Status Run();

 private:
  friend Result<std::unique_ptr<App>> New(const config::Config&, const config::Paths&, log::Logger,
                                          Overrides);
  App(config::Config config, config::Paths paths, log::Logger logger);

  Status InitStandaloneMode(const Overrides& overrides);
  // Starts the modules, then waits for a stop signal or a service failure and stops them.
  Status RunServeMode();
  // Runs the one dispatched environment of the payload file (app_executor.cpp).
  Status RunExecutorMode();
  // The recording session's back end until a stop signal (app_recorder.cpp).
  Status RunRecorderMode();
  void Shutdown();

  config::Config config_;
  config::Paths paths_;
  log::Logger logger_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  // The runs' final reporting after a stop; a second stop signal cancels it.
  Context::WithCancelResult final_reports_ = Context::Background().WithCancel();
  std::unique_ptr<module::Registry> registry_;
  std::shared_ptr<server::ErrorChannel> errChan_;
  // Standalone runs: the engine wrapped so that the orderly stop can cancel and wait for them.
  std::shared_ptr<OwnedRuns> ownedRuns_;
};

Result<std::unique_ptr<App>> New(const config::Config& config, const config::Paths& paths,
                                 log::Logger logger, Overrides overrides = {});

// The sidecar's settings from the configuration (node, entry script, host, back-off, health).
apiexecutor::SupervisorConfig SidecarConfig(const config::Config& config);

// The web-application client, the engine and the agent's base URL.
Deps BuildDeps(const config::Config& config, const log::Logger& logger,
               const std::string& app_server_url, int64_t http_port,
               const config::Paths* paths = nullptr);

// The HTTP surface with its callback routes; `run_executor` and `api_executor` are absent in the
// executor mode. `listen_host` is the configured listen address of the standalone service (see
// handler::Handler::SetListenHost); the executor's callback listener has none.
Result<std::shared_ptr<net::Handler>> BuildHandler(
    const Deps& deps, const log::Logger& logger, const std::string& mode,
    std::shared_ptr<handler::Executor> run_executor,
    std::shared_ptr<apiexecutor::Executor> api_executor,
    std::optional<std::string> listen_host = std::nullopt, std::vector<uint32_t> local_users = {});

// Every runner callback, each with its handler.
callback::BTRunnerCallbacks BuildBTRunnerCallbacks(const Deps& deps);

}  // namespace corvalt::agent::app

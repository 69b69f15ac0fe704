/*
 * Wires the engine, the runner callbacks, the sidecar and the HTTP server together, and drives the
 * standalone mode from start to stop. New builds that mode through InitStandaloneMode without
 * starting anything; Run then enters RunServeMode, which starts the modules, blocks until a signal
 * or a service error, and calls Shutdown. A run request passes from the HTTP handler through
 * OwnedRuns to the engine, and the runner's callbacks find their run through registries that
 * BuildDeps shares between the engine and the routes. Two contexts govern the stop: ctx_ cancels
 * the runs, while final_reports_ lets their end reporting go on until a second signal.
 */
#include "corvalt-agent/internal/app/app.h"

#include <mutex>

#include "corvalt-agent/internal/autoheal/autoheal.h"
#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/engine/engine.h"
#include "corvalt-agent/internal/engine/runner/environment/environment.h"
#include "corvalt-agent/internal/engine/runner/suite/suite.h"
#include "corvalt-agent/internal/mailbox/mailbox.h"
#include "corvalt-agent/internal/planhook/planhook.h"
#include "corvalt-agent/internal/platformproxy/platformproxy.h"
#include "corvalt-agent/internal/subtree/stepgroups.h"
#include "corvalt-agent/internal/testdata/testdata.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/pkg/observability/logging/logging.h"
#include "foundation/base/strings.h"
#include "foundation/net/open_helpers.h"
#include "foundation/net/peer.h"
#include "foundation/os/signals.h"
#include "foundation/supervise/timer.h"

namespace corvalt::agent::app {

namespace {

// What "rebuild with" is followed by in the refusal of the orchestrator mode: no build of this
// system has that mode, so the text names none and points at the modes there are.
constexpr std::string_view kOrchestratorBuildOption =
    "the orchestrator included, which no corvalt build offers (CV_AGENT_MODE takes standalone, "
    "executor or recorder)";

// Fits the supervisor to the module interface, so that the registry starts and stops it. The
// supervisor is shared with the API-step client, which asks it for the sidecar's address.
class APISidecarModule final : public module::Module {
 public:
  explicit APISidecarModule(std::shared_ptr<apiexecutor::SidecarSupervisor> sup)
      : sup_(std::move(sup)) {}
  bool Enabled() const override { return true; }
  std::string Name() const override { return "api-step-sidecar"; }
  // A sidecar that cannot run is restarted by its supervisor; it never fails the start.
  Status Start(const Context& ctx) override {
    sup_->Start(ctx);
    return Ok();
  }
  Status Stop(const Context&) override {
    sup_->Stop();
    return Ok();
  }

 private:
  std::shared_ptr<apiexecutor::SidecarSupervisor> sup_;
};

// Start returns ok even if the port turns out to be taken, so a successful StartAll does not prove
// that the server is listening. RunServeMode learns of the failure by waiting on the same channel.
class HTTPServerModule final : public module::Module {
 public:
  HTTPServerModule(std::shared_ptr<server::HTTPServer> srv,
                   std::shared_ptr<server::ErrorChannel> errors)
      : srv_(std::move(srv)), errors_(std::move(errors)) {}
  bool Enabled() const override { return true; }
  std::string Name() const override { return "http-server"; }
  // A failure to bind or serve arrives on the error channel.
  Status Start(const Context&) override {
    srv_->Start(errors_);
    return Ok();
  }
  Status Stop(const Context&) override {
    srv_->Stop();
    return Ok();
  }

 private:
  std::shared_ptr<server::HTTPServer> srv_;
  std::shared_ptr<server::ErrorChannel> errors_;
};

}  // namespace

// Fills in defaults for what the configuration leaves empty. RunOn is left unset here;
// InitStandaloneMode adds the timer before it builds the supervisor.
apiexecutor::SupervisorConfig SidecarConfig(const config::Config& c) {
  apiexecutor::SupervisorConfig s;
  s.NodePath = c.APIStepNode.empty() ? "node" : c.APIStepNode;
  // A configured entry wins over RootDir, and the fixed path is used when both are empty. With no
  // entry and RootDir "/opt/agent" the result is "/opt/agent/api-step-sidecar/dist/main.js".
  if (!c.APIStepSidecarEntry.empty()) {
    s.EntryPath = c.APIStepSidecarEntry;
  } else if (!c.RootDir.empty()) {
    // Forward slashes on every platform, as the installer lays the sidecar out.
    s.EntryPath = c.RootDir + "/api-step-sidecar/dist/main.js";
  } else {
    s.EntryPath = "/app/api-step-sidecar/dist/main.js";
  }
  s.Host = c.APIStepHost.empty() ? "127.0.0.1" : c.APIStepHost;
  s.InitialBackoff = std::chrono::milliseconds(500);
  s.MaxBackoff = std::chrono::seconds(15);
  s.HealthCheckInterval = std::chrono::seconds(30);
  s.StopGracePeriod = std::chrono::seconds(5);
  // Node reads NODE_OPTIONS at its start; this flag has OpenSSL 3 load its legacy provider,
  // without which older algorithms are refused.
  s.RuntimeEnv = {"NODE_OPTIONS=--openssl-legacy-provider"};
  return s;
}

// `paths` may be null; the add-on cache and video directories then keep the defaults of their
// config types. Both registries are created here once and handed to the engine as well as kept in
// Deps, because the callback routes must look into the same instances that the engine fills.
Deps BuildDeps(const config::Config& c, const log::Logger& logger,
               const std::string& app_server_url, int64_t http_port, const config::Paths* paths) {
  Deps d;
  d.webappClient = webapp::Client::New(app_server_url, c.AgentVersion, c.AgentType, logger);
  d.agentBaseURL = fmt::format("http://localhost:{}", http_port);
  d.subtreeRegistry = std::make_shared<subtree::Registry>();
  d.planHookRegistry = std::make_shared<planhook::Registry>();
  d.converter = std::make_shared<btrunner::Converter>(logger.Named("zelta-converter"));

  shared::BTRunnerConfig bt;
  bt.NodePath = c.BTNodePath.empty() ? "node" : c.BTNodePath;
  bt.BTAgentPath = c.BTAgentPath;
  bt.ExpectedBTVersion = c.BTAgentExpectedVersion;
  bt.LogLevel = c.LoggingLevel;
  // Zero and negative sizes become 1: 0 gives 1, -5 gives 1, 25 stays 25.
  bt.StepResultBatchSize = c.StepResultBatchSize > 0 ? static_cast<int>(c.StepResultBatchSize) : 1;
  if (paths != nullptr) bt.AddonCacheDir = paths->AddonCacheDir();
  bt.RootDir = c.RootDir;
  video::Config vc;
  vc.root_dir = c.RootDir;
  if (paths != nullptr) vc.videos_dir = paths->VideosDir();
  vc.recorder_type = c.VideoRecorderType;
  vc.host_headless = c.IsHeadless;
  vc.host_docker = c.IsDocker;
  // The engine keeps a reference to the converter: the engine's owner keeps both.
  auto engine = std::shared_ptr<engine::TestEngine>(
      new engine::TestEngine(d.webappClient, *d.converter, bt, d.agentBaseURL, vc,
                             d.subtreeRegistry, d.planHookRegistry, logger),
      [converter = d.converter](engine::TestEngine* e) { delete e; });
  // A new Runner is built on the stack for each call, so what it holds ends with that environment
  // and is not carried into the next.
  engine->SetEnvironmentRunner([](shared::RunContext& rc, const shared::BTRunnerConfig& cfg,
                                  const btrunner::Converter& converter,
                                  const log::Logger& runner_logger) -> Status {
    environment::Runner runner(rc, cfg, converter, runner_logger);
    return runner.Run();
  });
  engine->SetRunSuiteAsAfterSuite(
      [](shared::RunContext& rc, const models::TestSuiteEntity& s, const log::Logger& l) {
        return suite::RunAfterSuiteEntity(rc, s, l);
      });
  // Both members point to one object at this stage. InitStandaloneMode later puts a wrapper in
  // testEngine, while engine keeps the concrete type for calls such as SetFinalReportContext.
  d.testEngine = engine;
  d.engine = engine;
  d.callbackLogger = logger;
  return d;
}

// A registry missing from Deps leaves the placeholders of its routes in place, so no handler is
// built around a null registry.
callback::BTRunnerCallbacks BuildBTRunnerCallbacks(const Deps& deps) {
  // Each member is replaced by its real handler as the runner callbacks join the build; until
  // then its route answers 501 naming it.
  auto callbacks = callback::Placeholders();
  if (deps.subtreeRegistry) {
    callbacks.ResolveAddon =
        subtree::ResolveAddonHandler(deps.subtreeRegistry, deps.callbackLogger);
    callbacks.LoadSubtree = subtree::Handler(deps.subtreeRegistry, deps.callbackLogger);
    autoheal::InstallHandlers(callbacks, deps.subtreeRegistry, deps.callbackLogger);
    callbacks.MailboxProxy = mailbox::NewHandler(deps.subtreeRegistry, deps.callbackLogger);
    callbacks.PlatformProxy = platformproxy::NewHandler(deps.subtreeRegistry, deps.callbackLogger);
    callbacks.UpdateTestData = testdata::Handler(deps.subtreeRegistry, deps.callbackLogger);
  }
  if (deps.planHookRegistry) {
    callbacks.PlanHookJunit = planhook::JunitHandler(deps.planHookRegistry, deps.callbackLogger);
  }
  return callbacks;
}

// `listen_host` tells "none" from "empty": without a value SetListenHost is not called, while an
// empty string is a configured host and is passed on.
Result<std::shared_ptr<net::Handler>> BuildHandler(
    const Deps& deps, const log::Logger& logger, const std::string& mode,
    std::shared_ptr<handler::Executor> run_executor,
    std::shared_ptr<apiexecutor::Executor> api_executor, std::optional<std::string> listen_host,
    std::vector<uint32_t> local_users) {
  auto h = handler::Handler::New(logger, std::move(run_executor), std::move(api_executor),
                                 BuildBTRunnerCallbacks(deps));
  h->SetMode(mode);
  h->SetLocalUsers(std::move(local_users));
  if (listen_host) h->SetListenHost(std::move(*listen_host));
  return h->Routes();
}

OwnedRuns::OwnedRuns(std::shared_ptr<handler::Executor> engine, Context root)
    : engine_(std::move(engine)), root_(std::move(root)) {}

// Blocks until the engine returns, and counts the run for all of that time. The caller's context
// lends its values but not its cancellation, so a request that ends does not end the run it began.
void OwnedRuns::Execute(const Context& ctx, const handler::ExecutionContext& ec,
                        const std::string& environment_result_id,
                        const models::EnvironmentEntity& entity) {
  {
    // Counted before the engine is entered, so that Wait cannot report zero while this run is
    // under way.
    std::lock_guard lock(mu_);
    ++active_;
  }
  // The request's values travel on; the mode's root context decides when the run is cancelled.
  auto run = root_.WithValues(ctx.Values()).WithCancel();
  engine_->Execute(run.ctx, ec, environment_result_id, entity);
  // Ends the run's own context once the engine is back, so that nothing derived from it outlives
  // the run.
  run.cancel();
  {
    std::lock_guard lock(mu_);
    --active_;
  }
  // The count changed under the lock, so a waiter cannot miss it; notifying after the unlock
  // spares the woken thread from blocking on mu_ at once.
  cv_.notify_all();
}

// The end of `ctx` does not signal cv_, so the wait wakes every 50 ms to look at it. The result
// comes from the count and not from the context: if the last run ends just as the deadline passes,
// the answer is still true.
bool OwnedRuns::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  while (active_ > 0 && !ctx.Done()) {
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return active_ == 0;
}

App::App(config::Config config, config::Paths paths, log::Logger logger)
    : config_(std::move(config)), paths_(std::move(paths)), logger_(std::move(logger)) {}

// cancel_ is empty until a mode sets it, and calling an empty std::function throws.
App::~App() {
  if (cancel_) cancel_();
}

Result<std::unique_ptr<App>> New(const config::Config& config, const config::Paths& paths,
                                 log::Logger logger, Overrides overrides) {
  // Built with a plain new because the constructor is private: New is a friend, std::make_unique
  // is not.
  std::unique_ptr<App> app(new App(config, paths, std::move(logger)));
  // `logger` has been moved into the app, so everything below logs through the app's copy.
  const auto& log = app->logger_;
  const std::string& mode = config.AgentMode;
  log.Info("Starting agent", log::String("mode", mode),
           log::String("version", config.AgentVersion));
  // Nothing is built here for the executor or the recorder, so registry_, errChan_ and ownedRuns_
  // are still null when Run enters those modes.
  if (mode == config::AgentMode::kExecutor) {
    log.Info("Initializing executor mode", log::String("payloadPath", config.PayloadPath),
             log::String("metadataPath", config.MetadataPath));
  } else if (mode == config::AgentMode::kRecorder) {
    log.Info("Initializing recorder mode", log::String("sessionId", config.SessionID));
  } else if (mode == config::AgentMode::kStandalone) {
    if (auto st = app->InitStandaloneMode(overrides); !st) {
      return Fail(Error::Wrap(st.error(), "initializing standalone mode"));
    }
  } else if (mode == config::AgentMode::kOrchestrator) {
    auto refused =
        Error::New(fmt::format("orchestrator mode is not available in this build; rebuild with {}",
                               kOrchestratorBuildOption));
    return Fail(Error::Wrap(refused, "initializing orchestrator mode"));
  } else {
    return Failf("unknown agent mode: {}", Quote(mode));
  }
  return app;
}

// Builds and registers the parts but starts none of them. If it fails, New drops the app, whose
// destructor cancels the root context created here.
Status App::InitStandaloneMode(const Overrides& overrides) {
  auto root = Context::Background().WithCancel();
  ctx_ = root.ctx;
  cancel_ = root.cancel;
  registry_ = std::make_unique<module::Registry>(logger_);
  errChan_ = std::make_shared<server::ErrorChannel>(2);

  Deps deps = BuildDeps(config_, logger_, config_.AppServerURL, config_.HTTPPort, &paths_);
  // The end reporting gets a context apart from ctx_, since the orderly stop cancels ctx_ first
  // and would otherwise cut the reports off. An engine from the overrides does not receive it.
  if (deps.engine) deps.engine->SetFinalReportContext(final_reports_.ctx);
  if (overrides.testEngine) deps.testEngine = overrides.testEngine;
  // Wrapped after the override is applied, so that a replaced engine is counted and cancelled as
  // well. BuildHandler gets the wrapper, which puts every run accepted over HTTP under it.
  ownedRuns_ = std::make_shared<OwnedRuns>(deps.testEngine, ctx_);
  deps.testEngine = ownedRuns_;

  auto sidecar_cfg = SidecarConfig(config_);
  // The agent has no shared timer: the sidecar's lives and back-offs run on one of its own, which
  // ends with the supervisor, so a stopped agent keeps no thread.
  sidecar_cfg.RunOn = std::make_shared<supervise::Timer>();
  auto supervisor = std::make_shared<apiexecutor::SidecarSupervisor>(
      sidecar_cfg, logger_.Named("sidecar-supervisor"));
  logger_.Info("API-step sidecar configured", log::String("entry", sidecar_cfg.EntryPath),
               log::String("node", sidecar_cfg.NodePath), log::String("host", sidecar_cfg.Host));
  // The address is asked for through a function because the supervisor has not started yet and has
  // none to give at this point. The captured pointer keeps the supervisor alive as long as the
  // client holds the function.
  auto api_executor =
      apiexecutor::NewSidecarClient([supervisor] { return supervisor->Address(); }, logger_);
  // Registered ahead of the HTTP server, so that the sidecar's start is under way before run
  // requests can come in, and the server stops before the sidecar it relies on.
  registry_->Register(std::make_shared<APISidecarModule>(supervisor));

  auto routes =
      BuildHandler(deps, logger_, std::string(config::AgentMode::kStandalone), deps.testEngine,
                   api_executor, config_.HTTPHost, config_.AllowedLocalUsers);
  if (!routes) return Fail(routes.error());

  auto http =
      std::make_shared<server::HTTPServer>(config_.HTTPHost, static_cast<int>(config_.HTTPPort),
                                           *routes, std::nullopt, logger_.Named("http"));
  // This is a warning and not a refusal: the server is still registered below. An empty host is
  // logged as "*".
  if (!net::IsLoopbackHost(config_.HTTPHost)) {
    logger_.Warn("HTTP server accepts run requests from the network",
                 log::String("host", config_.HTTPHost.empty() ? "*" : config_.HTTPHost),
                 log::Int("port", config_.HTTPPort));
  }
  registry_->Register(std::make_shared<HTTPServerModule>(http, errChan_));

  logger_.Debug("All components initialized", log::String("appServerURL", config_.AppServerURL),
                log::String("btAgentPath", config_.BTAgentPath),
                log::Int("httpPort", config_.HTTPPort));
  return Ok();
}

Status App::Run() {
  const std::string& mode = config_.AgentMode;
  // Who on this machine the local servers answer: a caller running as another user is refused.
  std::vector<std::string> allowed;
  for (uint32_t uid : config_.AllowedLocalUsers) allowed.push_back(std::to_string(uid));
  logger_.Info(
      "Local servers answer callers running as this user, root and the allowed local users",
      log::Uint("uid", net::ProcessUid()), log::Strings("allowed_local_users", allowed));
  // The sidecar is named just for the standalone mode, where InitStandaloneMode registers it.
  if (mode == config::AgentMode::kExecutor || mode == config::AgentMode::kRecorder) {
    net::WarnOpenHelpersUnderRoot(logger_, net::ProcessUid(), {"BT Runner"});
  } else {
    net::WarnOpenHelpersUnderRoot(logger_, net::ProcessUid(), {"BT Runner", "API-step sidecar"});
  }
  if (mode == config::AgentMode::kExecutor) return RunExecutorMode();
  if (mode == config::AgentMode::kRecorder) return RunRecorderMode();
  // What is left is the standalone mode, as New returns no app for the orchestrator or an unknown
  // mode.
  return RunServeMode();
}

Status App::RunServeMode() {
  if (!registry_) return Failf("standalone mode was not initialized");
  // Subscribed before anything starts, so that a stop signal during the start is not lost and
  // never ends the process half-way.
  std::mutex mu;
  std::string signal_name;
  int signals = 0;
  auto signalled = Context::Background().WithCancel();
  // The callback uses mu, signals, signal_name and signalled by reference. They are declared
  // before the subscription and so are destroyed after it; keep that order.
  auto subscription = os::StopSignals::Subscribe([&](std::string_view name) {
    {
      std::lock_guard lock(mu);
      // The first signal makes the count 1, stores its name and wakes the wait below. The second
      // makes it 2 and cancels the final reporting, leaving the stored name alone.
      if (++signals > 1) {
        // A second signal during the orderly stop: the runs stop waiting for their end
        // reporting at once.
        logger_.Warn("Received second shutdown signal, abandoning final reporting",
                     log::String("signal", name));
        final_reports_.cancel();
        return;
      }
      signal_name = name;
    }
    // Called with the lock released and the name already stored, because the thread it wakes takes
    // the same lock to read that name.
    signalled.cancel();
  });
  if (!subscription) return Fail(Error::Wrap(subscription.error(), "starting services"));

  if (auto st = registry_->StartAll(ctx_); !st) {
    return Fail(Error::Wrap(st.error(), "starting services"));
  }
  logging::PrintRunningMessage(static_cast<int>(config_.HTTPPort), config_.AgentVersion, logger_);

  // Blocks until a service reports an error or the first signal cancels the context; no value
  // means the signal. A port in use shows up here, after the running message, because the server
  // module's Start does not report it.
  auto service_error = errChan_->Receive(signalled.ctx);
  if (service_error) {
    logger_.Error("Service error", log::Err(*service_error));
  } else {
    std::lock_guard lock(mu);
    logger_.Info("Received shutdown signal", log::String("signal", signal_name));
  }
  Shutdown();
  // A service that failed (a port in use) is a failed run, not a normal end.
  if (service_error) return Fail(Error::Wrap(*service_error, "service failed"));
  return Ok();
}

// The order matters: the runs are cancelled, then waited for while the HTTP server is still up to
// answer their runner callbacks, and the modules stop last. One deadline covers both steps: if the
// runs take 12 of the 30 seconds, 18 are left for the modules.
void App::Shutdown() {
  logger_.Info("Initiating graceful shutdown...");
  if (cancel_) cancel_();
  auto stop = Context::Background().WithTimeout(kShutdownTimeout);
  // The runs were cancelled with the root context; their end reporting finishes before the
  // process goes.
  if (ownedRuns_ && !ownedRuns_->Wait(stop.ctx)) {
    logger_.Warn("Runs still active at the shutdown deadline");
  }
  // Reached even when the wait above gave up; the context has then ended already, and the modules
  // are stopped with no time left on it.
  registry_->StopAll(stop.ctx);
  stop.cancel();
  logger_.Info("Graceful shutdown completed");
}

}  // namespace corvalt::agent::app

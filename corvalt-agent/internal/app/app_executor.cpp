// The executor mode: one dispatched environment from the payload file, run in the foreground
// with the runner's callback routes served beside it.
#include <atomic>
#include <iostream>
#include <optional>

#include "corvalt-agent/internal/app/announce.h"
#include "corvalt-agent/internal/app/app.h"
#include "corvalt-agent/internal/app/executor.h"
#include "corvalt-agent/internal/app/payload.h"
#include "corvalt-agent/internal/debugger/bridge.h"
#include "corvalt-agent/internal/debugger/cloud/control.h"
#include "corvalt-agent/internal/debugger/cloud/lease.h"
#include "corvalt-agent/internal/debugger/cloud/publisher.h"
#include "corvalt-agent/internal/debugger/cloud/transport.h"
#include "corvalt-agent/internal/debugger/server.h"
#include "corvalt-agent/internal/engine/engine.h"
#include "foundation/json/nlohmann.h"
#include "foundation/os/file.h"
#include "foundation/os/signals.h"

namespace corvalt::agent::app {

namespace {

// Metadata from outside: a bound on what is read and parsed.
constexpr size_t kMaxMetadataBytes = 1 << 20;

std::string LowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool IsDebugRun(const models::EnvironmentEntity& entity) {
  return entity.run_in_web_debug.value_or(false) || entity.run_in_mobile_debug.value_or(false);
}

struct LocalDebugger {
  std::shared_ptr<debugger::Bridge> bridge;
  std::unique_ptr<debugger::Server> server;
  int Port() const { return server ? server->Port() : 0; }
};

// The local debugger of a debug run: none for other runs or without a certificate; a server
// that fails to start only costs the run its debugging.
LocalDebugger StartDebugger(const config::Config& c, const models::EnvironmentEntity& entity,
                            const std::string& app_server_url, const Deps& deps,
                            std::function<void()> stop_run, const log::Logger& logger) {
  if (!IsDebugRun(entity) || c.TLSCertPath.empty()) return {};
  auto bridge = debugger::NewBridge(logger, debugger::BuildLaunch(entity, app_server_url));
  debugger::ServerConfig sc;
  sc.CertPath = c.TLSCertPath;
  sc.KeyPath = c.TLSKeyPath;
  sc.EventHandler = debugger::NewEventService(bridge);
  sc.NotificationHandler = debugger::NewNotificationService(bridge);
  sc.RecorderHandler = debugger::NewRecorderControl(logger.Named("recorder-control"), bridge);
  sc.Bridge = bridge;
  sc.StopRun = std::move(stop_run);
  sc.Logger = logger;
  sc.AllowedOrigins = c.AllowedOrigins;
  sc.AllowedLocalUsers = c.AllowedLocalUsers;
  auto srv = debugger::Start(std::move(sc));
  if (!srv) {
    logger.Warn("debugger server start failed (best-effort)", log::Err(srv.error()));
    bridge->Close();
    return {};
  }
  if (deps.engine) deps.engine->SetDebugBridge(bridge);
  return {std::move(bridge), std::move(*srv)};
}

// The cloud debug transport of a run that no local debugger page can reach: notifications go to
// the session's Redis streams, commands come from its control stream, and a lease holds the
// session's keys while the run lasts.
struct CloudDebugger {
  std::shared_ptr<redis::Client> client;
  std::shared_ptr<debugger::cloud::RedisPublisher> publisher;
  std::shared_ptr<debugger::Bridge> bridge;
  std::unique_ptr<debugger::cloud::Lease> lease;
  std::unique_ptr<debugger::cloud::BridgeControl<debugger::Bridge>> control;
  std::unique_ptr<debugger::cloud::ControlConsumer> consumer;

  // No command reaches the bridge after it closed, and the publisher drains before the lease
  // deletes the keys that the drain writes to.
  void Cleanup() {
    if (consumer) consumer->Stop();
    if (bridge) bridge->Close();
    if (publisher) publisher->Close();
    if (lease) lease->Stop();
    if (client) client->Close();
  }
};

// Nothing (and no bridge) unless the cloud debugger and Redis are on for a debug run that the
// client agent did not launch here; a transport that cannot be reached costs the run only its
// debugging.
std::unique_ptr<CloudDebugger> StartCloudDebugSurfaces(const config::Config& c, const Context& ctx,
                                                       const models::EnvironmentEntity& entity,
                                                       const std::string& app_server_url,
                                                       const Deps& deps,
                                                       const log::Logger& logger) {
  const bool debug_run = IsDebugRun(entity);
  if (!c.CloudDebuggerEnabled || !c.Redis.Enabled || !debug_run || c.LocalExecution) {
    logger.Info("cloud debug transport not started; running non-debug",
                log::Bool("cloudDebuggerEnabled", c.CloudDebuggerEnabled),
                log::Bool("redisEnabled", c.Redis.Enabled), log::Bool("isDebugRun", debug_run),
                log::Bool("localExecution", c.LocalExecution));
    return nullptr;
  }
  const std::string session_key = DeriveSessionKey(entity);
  if (session_key.empty()) {
    logger.Warn("cloud debug: cannot derive session key; skipping cloud transport");
    return nullptr;
  }
  auto client = debugger::cloud::NewClient(&c.Redis, logger);
  if (auto st = debugger::cloud::Ping(ctx, client.get()); !st) {
    logger.Warn("cloud debug: redis transport unusable; running non-debug", log::Err(st.error()));
    if (client) client->Close();
    return nullptr;
  }
  auto d = std::make_unique<CloudDebugger>();
  d->client = std::move(client);
  d->publisher =
      debugger::cloud::NewRedisPublisher(ctx, d->client, session_key, c.Redis.StreamMaxLen, logger);
  auto launch = debugger::BuildLaunch(entity, app_server_url);
  launch.set_iscloudflag(true);
  d->bridge = debugger::NewBridge(
      logger, std::move(launch),
      {debugger::WithPublisher(
          std::make_shared<debugger::cloud::PublisherAs<debugger::EventPublisher>>(d->publisher))});
  d->lease = std::make_unique<debugger::cloud::Lease>(d->client, session_key, c.PodName, logger);
  d->lease->Start(ctx);
  d->control = std::make_unique<debugger::cloud::BridgeControl<debugger::Bridge>>(d->bridge);
  d->consumer = std::make_unique<debugger::cloud::ControlConsumer>(d->client, session_key,
                                                                   d->control.get(), logger);
  d->consumer->Start(ctx);
  d->publisher->PublishLaunch(d->bridge->Launch());
  if (deps.engine) deps.engine->SetDebugBridge(d->bridge);
  logger.Info("cloud debug surfaces started", log::String("sessionKey", session_key));
  return d;
}

}  // namespace

Result<ExecutorMetadata> ReadExecutorMetadata(const std::string& path) {
  auto text = os::ReadFile(path, kMaxMetadataBytes);
  if (!text) return Fail(Error::Wrap(text.error(), fmt::format("reading file {}", path)));
  auto doc = nlohmann::json::parse(*text, nullptr, false, true);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(Error::Wrap(Error::New("invalid JSON object"), "parsing metadata JSON"));
  }
  ExecutorMetadata m;
  for (const auto& [key, value] : doc.items()) {
    const std::string k = LowerASCII(key);
    std::string* field = nullptr;
    if (k == "tenantschema") field = &m.TenantSchema;
    if (k == "authtoken") field = &m.AuthToken;
    if (k == "appserverurl") field = &m.AppServerURL;
    if (k == "requestid") field = &m.RequestID;
    if (k == "originrequestid") field = &m.OriginRequestID;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      return Fail(Error::Wrap(Error::New(fmt::format("{} must be a string", key)),
                              "parsing metadata JSON"));
    }
    *field = value.get<std::string>();
  }
  if (m.TenantSchema.empty()) return Failf("tenantSchema is required in metadata");
  return m;
}

Result<ExecutorMetadata> ResolveMetadata(const config::Config& c,
                                         const models::EnvironmentEntity& entity) {
  if (c.LocalExecution) {
    ExecutorMetadata m;
    m.TenantSchema = c.TenantSchema;
    m.AuthToken = entity.env_settings ? entity.env_settings->jwt_api_key : "";
    m.AppServerURL = c.AppServerURL;
    m.RequestID = c.TraceRequestID;
    m.OriginRequestID = c.TraceOriginRequestID;
    return m;
  }
  auto m = ReadExecutorMetadata(c.MetadataPath);
  if (!m) return Fail(Error::Wrap(m.error(), "reading metadata"));
  return m;
}

std::string DeriveSessionKey(const models::EnvironmentEntity& entity) {
  if (!entity.env_settings || entity.env_settings->tenant_id.empty() || !entity.execution_run_id) {
    return "";
  }
  return fmt::format("{}#{}", entity.env_settings->tenant_id, *entity.execution_run_id);
}

Result<net::Listener> BindCallbackListener(const config::Config& c) {
  // Loopback only: the runner is a child on this machine and the callback routes refuse every
  // other peer anyway.
  auto l = net::Listener::Listen("127.0.0.1", c.LocalExecution ? 0 : static_cast<int>(c.HTTPPort));
  if (!l) return Fail(Error::Wrap(l.error(), "binding callback server"));
  return l;
}

Status App::RunExecutorMode() {
  auto root = Context::Background().WithCancel();
  ctx_ = root.ctx;
  cancel_ = root.cancel;
  // Cancelled as the very last step, whatever happens.
  struct CancelLast {
    std::function<void()> cancel;
    ~CancelLast() { cancel(); }
  } cancel_last{root.cancel};

  // The first signal stops the run, which still reports its end under a short deadline; a
  // second one abandons that wait.
  auto signals = std::make_shared<std::atomic<int>>(0);
  auto subscription =
      os::StopSignals::Subscribe([log = logger_, cancel = root.cancel,
                                  abandon = final_reports_.cancel, signals](std::string_view name) {
        if (signals->fetch_add(1) == 0) {
          log.Info("Received shutdown signal", log::String("signal", name));
          cancel();
          return;
        }
        log.Warn("Received second shutdown signal, abandoning final reporting",
                 log::String("signal", name));
        abandon();
      });
  if (!subscription) return Fail(Error::Wrap(subscription.error(), "subscribing to stop signals"));

  auto entity = ReadEnvironmentEntity(config_.PayloadPath);
  if (!entity) return Fail(Error::Wrap(entity.error(), "reading payload"));
  auto meta = ResolveMetadata(config_, *entity);
  if (!meta) return Fail(Error::Wrap(meta.error(), "resolving metadata"));

  const std::string env_result_id = entity->environment_result_id
                                        ? std::to_string(*entity->environment_result_id)
                                        : std::string("unknown");
  const std::string app_server_url =
      !meta->AppServerURL.empty() ? meta->AppServerURL : config_.AppServerURL;
  logger_.Info("Executor payload + metadata loaded", log::String("envResultId", env_result_id),
               log::String("name", entity->name), log::String("tenantSchema", meta->TenantSchema),
               log::String("appServerURL", app_server_url),
               log::Bool("local", config_.LocalExecution));

  auto listener = BindCallbackListener(config_);
  if (!listener) return Fail(listener.error());
  const int port = listener->Port();

  Deps deps = BuildDeps(config_, logger_, app_server_url, port, &paths_);
  if (deps.engine) deps.engine->SetFinalReportContext(final_reports_.ctx);
  auto routes = BuildHandler(deps, logger_, std::string(config::AgentMode::kExecutor), nullptr,
                             nullptr, std::nullopt, config_.AllowedLocalUsers);
  if (!routes) return Fail(routes.error());

  // Debug surfaces. A local run announces its debugger to the client agent that started it and
  // then says it is up, with or without a debugger; other runs may debug through Redis.
  LocalDebugger dbg;
  std::unique_ptr<CloudDebugger> cloud_dbg;
  // Clean-up of whichever surfaces started; a guard, so that it runs once, at the way out.
  struct DebugCleanup {
    LocalDebugger* d;
    std::unique_ptr<CloudDebugger>* cloud;
    void Run() {
      if (d->bridge) d->bridge->Close();
      if (d->server) d->server->Stop();
      if (*cloud) (*cloud)->Cleanup();
      d->bridge.reset();
      d->server.reset();
      cloud->reset();
    }
    ~DebugCleanup() { Run(); }
  } debug_cleanup{&dbg, &cloud_dbg};
  if (config_.LocalExecution) {
    dbg = StartDebugger(config_, *entity, app_server_url, deps, root.cancel, logger_);
    if (dbg.Port() > 0) {
      AnnounceOptions announce;
      announce.ca_file = config_.StarterCAFile;
      if (auto st = AnnounceToStarter(ctx_, config_.StarterCallbackURL, config_.ExecUUID,
                                      dbg.Port(), announce);
          !st) {
        logger_.Warn("starter callback failed (best-effort)", log::Err(st.error()));
      }
    }
    WriteReady(std::cerr);
  } else {
    cloud_dbg = StartCloudDebugSurfaces(config_, ctx_, *entity, app_server_url, deps, logger_);
  }

  auto http = std::make_shared<server::HTTPServer>("", port, *routes, std::move(*listener),
                                                   logger_.Named("http"));
  // Nothing reads it: a callback server that fails while serving does not stop the run.
  auto errors = std::make_shared<server::ErrorChannel>(1);
  http->Start(errors);
  logger_.Info("Executor callback server started", log::Int("port", port));

  logger_.Info("Starting execution", log::String("envResultId", env_result_id),
               log::String("tenantSchema", meta->TenantSchema));
  handler::ExecutionContext ec;
  ec.RequestID = meta->RequestID;
  ec.OriginRequestID = meta->OriginRequestID;
  ec.TenantSchema = meta->TenantSchema;
  deps.testEngine->Execute(ctx_, ec, env_result_id, *entity);
  logger_.Info("Executor completed", log::String("envResultId", env_result_id));

  http->Stop();
  debug_cleanup.Run();
  subscription->reset();
  return Ok();
}

}  // namespace corvalt::agent::app

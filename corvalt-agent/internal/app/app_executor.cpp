// The executor mode: one dispatched environment from the payload file, run in the foreground
// with the runner's callback routes served beside it.
#include <iostream>

#include <nlohmann/json.hpp>

#include "corvalt-agent/internal/app/announce.h"
#include "corvalt-agent/internal/app/app.h"
#include "corvalt-agent/internal/app/executor.h"
#include "corvalt-agent/internal/app/payload.h"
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

  auto subscription =
      os::StopSignals::Subscribe([log = logger_, cancel = root.cancel](std::string_view name) {
        log.Info("Received shutdown signal", log::String("signal", name));
        cancel();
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
  auto routes =
      BuildHandler(deps, logger_, std::string(config::AgentMode::kExecutor), nullptr, nullptr);
  if (!routes) return Fail(routes.error());

  // Debug surfaces: the debugger server and the cloud transport are not part of this build; a
  // local run still tells its starter that it is up.
  if (config_.LocalExecution) {
    WriteReady(std::cerr);
  } else {
    const bool debug_run =
        entity->run_in_web_debug.value_or(false) || entity->run_in_mobile_debug.value_or(false);
    logger_.Info("cloud debug transport not started; running non-debug",
                 log::Bool("cloudDebuggerEnabled", config_.CloudDebuggerEnabled),
                 log::Bool("redisEnabled", config_.Redis.Enabled),
                 log::Bool("isDebugRun", debug_run),
                 log::Bool("localExecution", config_.LocalExecution));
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
  subscription->reset();
  return Ok();
}

}  // namespace corvalt::agent::app

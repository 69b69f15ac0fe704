#include "corvalt-agent/internal/app/app_recorder.h"

#include <iostream>
#include <mutex>

#include "corvalt-agent/internal/app/announce.h"
#include "corvalt-agent/internal/app/app.h"
#include "corvalt-agent/internal/app/payload.h"
#include "corvalt-agent/internal/btrunner/process.h"
#include "corvalt-agent/internal/recorder/recorder.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/os/signals.h"

namespace corvalt::agent::app {

Result<std::shared_ptr<const models::EnvironmentEntity>> LoadRecorderPayload(config::Config& c) {
  std::shared_ptr<const models::EnvironmentEntity> payload;
  if (!c.PayloadPath.empty()) {
    auto entity = ReadEnvironmentEntity(c.PayloadPath);
    if (!entity) return Fail(Error::Wrap(entity.error(), "reading recorder payload"));
    payload = std::make_shared<const models::EnvironmentEntity>(std::move(*entity));
    // Values given in the environment win; the payload only fills gaps.
    if (payload->env_settings) {
      if (c.AppiumURL.empty()) c.AppiumURL = payload->env_settings->appium_url;
      if (c.WebappJWT.empty()) c.WebappJWT = payload->env_settings->jwt_api_key;
    }
    if (payload->driver_session_request && c.AgentUUID.empty()) {
      c.AgentUUID = payload->driver_session_request->agent_uuid;
    }
  }
  if (c.AppiumURL.empty()) {
    return Failf(
        "recorder mode requires an Appium URL (CV_APPIUM_URL or payload envSettings.appiumUrl)");
  }
  return payload;
}

Status App::RunRecorderMode() {
  auto root = Context::Background().WithCancel();
  ctx_ = root.ctx;
  cancel_ = root.cancel;

  // Subscribed first: a stop signal during the start must not end the process with the runner
  // (in a process group of its own) left behind. A signal cancels the root context, which ends
  // a start still waiting for the runner, or the wait below.
  std::mutex mu;
  std::string signal_name;
  auto subscription =
      os::StopSignals::Subscribe([&mu, &signal_name, cancel = root.cancel](std::string_view name) {
        {
          std::lock_guard lock(mu);
          if (signal_name.empty()) signal_name = name;
        }
        cancel();
      });
  if (!subscription) {
    cancel_();
    return Fail(Error::Wrap(subscription.error(), "subscribing to stop signals"));
  }

  auto payload = LoadRecorderPayload(config_);
  if (!payload) {
    cancel_();
    return Fail(payload.error());
  }

  btrunner::ProcessConfig runner_cfg;
  runner_cfg.NodePath = config_.BTNodePath;
  runner_cfg.BTAgentPath = config_.BTAgentPath;
  runner_cfg.ExpectedVersion = config_.BTAgentExpectedVersion;
  runner_cfg.LogLevel = config_.LoggingLevel;
  auto runner = btrunner::Spawn(ctx_, logger_, runner_cfg);
  if (!runner) {
    cancel_();
    return Fail(Error::Wrap(runner.error(), "spawning bt-agent"));
  }

  recorder::Deps deps;
  deps.NodeHTTPPort = (*runner)->HTTPPort();
  deps.AppiumURL = config_.AppiumURL;
  deps.Webapp =
      webapp::Client::New(config_.AppServerURL, config_.AgentVersion, config_.AgentType, logger_);
  deps.WebappJWT = config_.WebappJWT;
  deps.AgentUUID = config_.AgentUUID;
  deps.Payload = *payload;
  deps.Log = logger_;
  deps.AllowedOrigins = config_.AllowedOrigins;
  deps.AllowedLocalUsers = config_.AllowedLocalUsers;
  auto front = recorder::Server::Start(config_.TLSCertPath, config_.TLSKeyPath, std::move(deps));
  if (!front) {
    if (auto st = (*runner)->Stop(); !st) logger_.Error("Stopping BT Runner", log::Err(st.error()));
    cancel_();
    return Fail(Error::Wrap(front.error(), "starting recorder front"));
  }

  AnnounceOptions announce;
  announce.ca_file = config_.StarterCAFile;
  if (auto st = AnnounceEndpoints(ctx_, config_.StarterCallbackURL, config_.SessionID,
                                  {{std::string(kRecorderEndpoint), (*front)->Port()}}, announce);
      !st) {
    logger_.Warn("starter announce failed (best-effort)", log::Err(st.error()));
  }
  WriteReady(std::cerr);
  logger_.Info("Recorder session ready", log::String("sessionId", config_.SessionID),
               log::Int("recorderPort", (*front)->Port()),
               log::Int("childHttpPort", (*runner)->HTTPPort()));

  while (!ctx_.Done()) ctx_.SleepFor(std::chrono::hours(24));
  {
    std::lock_guard lock(mu);
    if (!signal_name.empty()) {
      logger_.Info("Received shutdown signal", log::String("signal", signal_name));
    } else {
      logger_.Info("Context done");
    }
  }

  // The front first: no page action may reach a runner that is going away.
  (*front)->Stop();
  if (auto st = (*runner)->Stop(); !st) logger_.Error("Stopping BT Runner", log::Err(st.error()));
  cancel_();
  return Ok();
}

}  // namespace corvalt::agent::app

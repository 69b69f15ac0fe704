#include "corvalt-agent/internal/upload/accessibility.h"

#include <utility>

#include <fmt/format.h>

#include "corvalt-agent/internal/btrunner/client.h"
#include "foundation/json/json.h"
#include "foundation/net/client.h"
#include "foundation/net/loopback.h"
#include "foundation/rpc/wire.h"

namespace corvalt::agent::upload {
namespace {

class BTRunnerA11yClient final : public A11yRunnerClient {
 public:
  explicit BTRunnerA11yClient(const btrunner::Client& bt) : bt_(bt) {}
  Result<btagent::GetArtifactResponse> GetArtifact(
      const Context& ctx, const btagent::GetArtifactRequest& request) const override {
    return bt_.GetArtifact(ctx, request);
  }
  Result<btagent::GetDeviceCapabilitiesResponse> GetDeviceCapabilities(
      const Context& ctx, std::string_view session_id) const override {
    return bt_.GetDeviceCapabilities(ctx, session_id);
  }

 private:
  const btrunner::Client& bt_;
};

class WebappRaw final : public WebappRawClient {
 public:
  explicit WebappRaw(std::shared_ptr<const webapp::Client> client) : client_(std::move(client)) {}
  Result<webapp::Response> Post(const Context& ctx, std::string_view url, std::string_view token,
                                std::string_view body) const override {
    return client_->Post(ctx, url, token, body);
  }
  Result<webapp::Response> PutRaw(const Context& ctx, std::string_view url,
                                  std::string_view content_type, std::string body) const override {
    return client_->PutRaw(ctx, url, content_type, std::move(body));
  }

 private:
  std::shared_ptr<const webapp::Client> client_;
};

std::string StepNodeName(int64_t step_id) { return fmt::format("Step_n{}", step_id); }

}  // namespace

std::shared_ptr<A11yRunnerClient> NewBTRunnerA11yClient(const btrunner::Client& bt) {
  return std::make_shared<BTRunnerA11yClient>(bt);
}

std::shared_ptr<WebappRawClient> NewWebappRawClient(std::shared_ptr<const webapp::Client> client) {
  return std::make_shared<WebappRaw>(std::move(client));
}

bool SecureOrLoopbackURL(std::string_view url) {
  auto lower_prefix = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (lower_prefix("https://")) return url.size() > 8;
  if (!lower_prefix("http://")) return false;
  std::string_view rest = url.substr(7);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return net::IsLoopbackHost(host);
}

std::string EncodeIngestRequest(std::string_view platform_name, std::string_view page_source_url,
                                const A11yDeviceInfo& d, std::string_view image_url,
                                std::string_view result_upload_url, std::string_view callback_url,
                                const models::StringMap& metadata,
                                std::string_view submission_base_url) {
  json::Writer w;
  auto omit_empty = [&](std::string_view key, std::string_view value) {
    if (!value.empty()) w.Member(key, value);
  };
  w.BeginObject();
  omit_empty("platformName", platform_name);
  omit_empty("pageSourceUrl", page_source_url);
  w.Key("deviceInfo").BeginObject();
  omit_empty("deviceName", d.DeviceName);
  omit_empty("packageName", d.PackageName);
  omit_empty("bundleId", d.BundleID);
  omit_empty("deviceWidth", d.DeviceWidth);
  omit_empty("deviceHeight", d.DeviceHeight);
  if (d.ScreenDensity != 0) w.Member("screenDensity", d.ScreenDensity);
  w.EndObject();
  omit_empty("imageUrl", image_url);
  omit_empty("resultUploadUrl", result_upload_url);
  w.Key("callbackInfo").BeginObject();
  omit_empty("callbackUrl", callback_url);
  if (!metadata.empty()) {
    w.Key("metadata").SortedObject(metadata, [](json::Writer& wr, const std::string& v) {
      wr.String(v);
    });
  }
  w.EndObject();
  omit_empty("accessibilitySubmissionBaseUrl", submission_base_url);
  w.EndObject();
  return w.Finish().value();
}

AccessibilityCapture::AccessibilityCapture(AccessibilityConfig config, const log::Logger& logger)
    : config_(std::move(config)), logger_(logger) {}

Context::WithCancelResult AccessibilityCapture::TaskContext(const Context& stream_ctx) {
  return Context::Background().WithValues(stream_ctx.Values()).WithTimeout(kA11yCaptureTimeout);
}

bool AccessibilityCapture::ShouldRun(const A11yStep* step, int64_t step_id,
                                     std::string_view result_status) const {
  const bool entity_nil = step == nullptr;
  const bool details_nil = entity_nil || !step->AccessibilityDetails;
  const bool enabled_nil = entity_nil || !step->AccessibilityEnabled;
  const bool enabled = !enabled_nil && *step->AccessibilityEnabled;
  const bool env_nil = !config_.IsAccessibilityTestEnabled;
  const bool env_value = !env_nil && *config_.IsAccessibilityTestEnabled;
  const bool key_empty = config_.AccessibilityApiKey.empty();
  const bool webapp_nil = config_.WebappClient == nullptr;
  const bool pass = !details_nil && enabled && env_value && !key_empty && !webapp_nil;
  logger_.Debug("a11y: gate decision", log::Int("stepId", step_id),
                log::Bool("entityNil", entity_nil), log::Bool("detailsNil", details_nil),
                log::Bool("enabledPtrNil", enabled_nil), log::Bool("enabledPtrValue", enabled),
                log::Bool("envFlagNil", env_nil), log::Bool("envFlagValue", env_value),
                log::Bool("apiKeyEmpty", key_empty), log::Bool("webappNil", webapp_nil),
                log::String("resultStatus", result_status), log::Bool("pass", pass));
  return pass;
}

const AccessibilityCapture::DeviceCaps& AccessibilityCapture::ResolveDeviceCaps(
    const Context& ctx) {
  // Later captures wait here for the first lookup and then reuse it for the whole test case.
  std::call_once(device_caps_once_, [&] {
    DeviceCaps caps;
    caps.platform = "WEB";
    auto reply = config_.BTClient->GetDeviceCapabilities(ctx, config_.SessionID);
    if (!reply) {
      logger_.Warn("a11y: GetDeviceCapabilities RPC failed; falling back to WEB + empty deviceInfo",
                   log::String("sessionId", config_.SessionID), log::Err(reply.error()));
    } else if (!reply->has_capabilities()) {
      logger_.Debug("a11y: GetDeviceCapabilities returned empty (web session)",
                    log::String("sessionId", config_.SessionID));
    } else {
      const auto& c = reply->capabilities();
      if (!c.platform_name().empty()) caps.platform = c.platform_name();
      if (c.has_device_name()) caps.info.DeviceName = c.device_name();
      if (c.has_package_name()) caps.info.PackageName = c.package_name();
      if (c.has_bundle_id()) caps.info.BundleID = c.bundle_id();
      if (c.has_device_width()) caps.info.DeviceWidth = c.device_width();
      if (c.has_device_height()) caps.info.DeviceHeight = c.device_height();
      if (c.has_screen_density()) caps.info.ScreenDensity = c.screen_density();
      logger_.Info("a11y: device capabilities cached", log::String("sessionId", config_.SessionID),
                   log::String("platform", caps.platform),
                   log::String("deviceName", caps.info.DeviceName),
                   log::String("packageName", caps.info.PackageName),
                   log::String("bundleId", caps.info.BundleID),
                   log::String("deviceWidth", caps.info.DeviceWidth),
                   log::String("deviceHeight", caps.info.DeviceHeight),
                   log::Int("screenDensity", caps.info.ScreenDensity));
    }
    device_caps_ = std::move(caps);
  });
  return device_caps_;
}

Result<std::string> AccessibilityCapture::FetchArtifactBytes(
    const Context& ctx, int64_t step_id, btagent::ArtifactContentType type,
    std::optional<int32_t> execution_index) const {
  btagent::GetArtifactRequest req;
  req.set_session_id(config_.SessionID);
  req.set_step_id(StepNodeName(step_id));
  req.set_artifact_type(type);
  req.set_position(btagent::SCREENSHOT_POSITION_AFTER);
  if (execution_index) req.set_execution_index(*execution_index);
  auto reply = config_.BTClient->GetArtifact(ctx, req);
  if (!reply) return Fail(Error::Wrap(reply.error(), "get artifact"));
  if (!reply->has_data()) return Failf("artifact has no data");
  auto bytes = rpc::Base64Decode(reply->base64_data());
  if (!bytes) return Fail(Error::Wrap(bytes.error(), "decode base64"));
  return std::move(*bytes);
}

bool AccessibilityCapture::FetchAndUploadArtifacts(const Context& ctx, const A11yStep& step,
                                                   int64_t step_id,
                                                   std::optional<int32_t> execution_index) const {
  const auto& details = *step.AccessibilityDetails;
  auto dom = FetchArtifactBytes(ctx, step_id, btagent::ARTIFACT_CONTENT_TYPE_ACCESSIBILITY_DOM,
                                execution_index);
  if (!dom) {
    logger_.Warn("a11y: DOM fetch failed", log::Int("stepId", step_id), log::Err(dom.error()));
    return false;
  }
  auto shot =
      FetchArtifactBytes(ctx, step_id, btagent::ARTIFACT_CONTENT_TYPE_SCREENSHOT, execution_index);
  if (!shot) {
    logger_.Warn("a11y: screenshot fetch failed", log::Int("stepId", step_id),
                 log::Err(shot.error()));
    return false;
  }
  // A PUT that could not be sent ends the capture; a rejected one is logged and the submission
  // still goes out, so the service can report what it lacks.
  auto put = [&](std::string_view url, std::string_view content_type, std::string body,
                 const char* failed_msg, const char* rejected_msg) {
    auto resp = config_.WebappClient->PutRaw(ctx, url, content_type, std::move(body));
    if (!resp) {
      logger_.Warn(failed_msg, log::Int("stepId", step_id), log::Err(resp.error()));
      return false;
    }
    if (!resp->IsSuccess()) {
      logger_.Warn(rejected_msg, log::Int("stepId", step_id),
                   log::Int("status", resp->status_code));
    }
    return true;
  };
  if (!put(details.page_source_pre_signed_upload_url, "text/html", std::move(*dom),
           "a11y: DOM PUT failed", "a11y: DOM PUT non-2xx")) {
    return false;
  }
  return put(details.screenshot_presigned_upload_url, "image/jpeg", std::move(*shot),
             "a11y: screenshot PUT failed", "a11y: screenshot PUT non-2xx");
}

models::StringMap AccessibilityCapture::BuildCallbackMetadata(const A11yStep& step,
                                                              const DeviceCaps& caps) const {
  models::StringMap md;
  const auto& details = *step.AccessibilityDetails;
  if (details.callback_info) md = details.callback_info->metadata;
  md["Authorization"] = "Bearer " + config_.AccessibilityApiKey;
  md["Content-Type"] = "application/json";
  md["testStepId"] = std::to_string(step.ID);
  if (!step.Action.empty()) md["testStepAction"] = step.Action;
  if (step.StepNumber && !step.StepNumber->empty()) {
    md["stepNumber"] = *step.StepNumber;
  } else if (step.Index) {
    md["stepNumber"] = std::to_string(*step.Index);
  }
  if (!config_.TestCaseName.empty()) md["testCaseName"] = config_.TestCaseName;
  if (caps.platform == "WEB") {
    std::string page_url = config_.PageURLForStep ? config_.PageURLForStep(step.ID) : "";
    if (!page_url.empty()) {
      logger_.Debug("a11y: stamped pageUrl in metadata", log::Int("stepId", step.ID),
                    log::String("pageUrl", page_url));
      md["pageUrl"] = std::move(page_url);
    } else {
      logger_.Debug("a11y: WEB step with no pageUrl recorded", log::Int("stepId", step.ID));
    }
  }
  return md;
}

void AccessibilityCapture::PostEnqueue(const Context& ctx, const A11yStep& step, int64_t step_id,
                                       const DeviceCaps& caps, models::StringMap metadata) const {
  const auto& details = *step.AccessibilityDetails;
  const std::string callback_url =
      details.callback_info ? details.callback_info->callback_url : std::string();
  const std::string body =
      EncodeIngestRequest(caps.platform, details.page_source_pre_signed_download_url, caps.info,
                          details.screenshot_presigned_download_url, details.result_presigned_url,
                          callback_url, metadata, details.accessibility_submission_base_url);
  logger_.Debug("a11y: submission body summary", log::Int("stepId", step_id),
                log::String("platformName", caps.platform),
                log::String("deviceName", caps.info.DeviceName),
                log::String("packageName", caps.info.PackageName),
                log::String("bundleId", caps.info.BundleID),
                log::String("deviceWidth", caps.info.DeviceWidth),
                log::String("deviceHeight", caps.info.DeviceHeight),
                log::Int("screenDensity", caps.info.ScreenDensity),
                log::Bool("hasPageUrl", metadata.contains("pageUrl")));
  const std::string url = details.accessibility_submission_base_url + "/api/accessibility/enqueue";
  // The submission carries the run's key: never in the clear to a remote host.
  if (!SecureOrLoopbackURL(url)) {
    logger_.Warn("a11y: enqueue POST refused: submission address is not https",
                 log::Int("stepId", step_id), log::String("url", net::RedactURL(url)));
    return;
  }
  auto resp = config_.WebappClient->Post(ctx, url, config_.AccessibilityApiKey, body);
  if (!resp) {
    logger_.Warn("a11y: enqueue POST failed", log::Int("stepId", step_id), log::Err(resp.error()));
    return;
  }
  if (resp->status_code == 200 || resp->status_code == 202) {
    logger_.Info("a11y: enqueue POST done", log::Int("stepId", step_id),
                 log::Int("status", resp->status_code), log::String("platform", caps.platform));
  } else {
    logger_.Warn("a11y: enqueue POST non-2xx", log::Int("stepId", step_id),
                 log::Int("status", resp->status_code), log::String("platform", caps.platform));
  }
}

void AccessibilityCapture::Submit(const Context& ctx, const A11yStep& step, int64_t step_id,
                                  std::optional<int32_t> execution_index) {
  if (!step.AccessibilityDetails || !config_.BTClient || !config_.WebappClient) return;
  const DeviceCaps& caps = ResolveDeviceCaps(ctx);
  if (!FetchAndUploadArtifacts(ctx, step, step_id, execution_index)) return;
  PostEnqueue(ctx, step, step_id, caps, BuildCallbackMetadata(step, caps));
}

}  // namespace corvalt::agent::upload

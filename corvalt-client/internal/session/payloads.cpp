#include "corvalt-client/internal/session/payloads.h"

#include <filesystem>

#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/identity/identity.h"
#include "foundation/json/nlohmann.h"

#include "foundation/json/json.h"

namespace corvalt::client::session {

namespace fs = std::filesystem;

namespace {

std::string LabType(const StartSpec& spec) {
  return spec.ExecutionLab.empty() ? std::string("Hybrid") : spec.ExecutionLab;
}

}  // namespace

std::string DriverSessionRequest(std::string_view token, std::string_view agent_uuid,
                                 const StartSpec& spec) {
  json::Writer w;
  w.BeginObject()
      .Member("platform", spec.Platform)
      .Member("applicationType", spec.ApplicationType)
      .Member("uniqueId", spec.DeviceUUID)
      .Member("executionLabType", LabType(spec))
      .Member("jwtApiKey", token)
      .Member("agentUUID", agent_uuid);
  if (spec.MobileSessionID != 0) w.Member("mobileSessionId", spec.MobileSessionID);
  w.EndObject();
  return w.Buffer();
}

std::string DeviceUDIDFromCaps(std::string_view settings) {
  auto doc = json::Parse(settings);
  if (!doc || !doc->is_object()) return {};
  auto caps = doc->find("webDriverCapabilities");
  if (caps == doc->end() || caps->is_null()) return {};
  if (!caps->is_array()) return {};
  // The capabilities are read as a list of {capabilityName, capabilityValue}; a list that does
  // not read as one names no device.
  for (const auto& c : *caps) {
    if (!c.is_object()) return {};
    auto name = c.find("capabilityName");
    if (name != c.end() && !name->is_string() && !name->is_null()) return {};
  }
  for (const auto& c : *caps) {
    auto name = c.find("capabilityName");
    if (name == c.end() || !name->is_string() || *name != "appium:options") continue;
    auto value = c.find("capabilityValue");
    if (value == c.end() || !value->is_object()) continue;  // a text, even of JSON, is no object
    auto udid = value->find("udid");
    if (udid == value->end() || udid->is_null()) return {};
    if (!udid->is_string()) continue;  // does not read as the options object
    return udid->get<std::string>();
  }
  return {};
}

std::string InjectAppiumServerURL(std::string_view settings, std::string_view appium_url) {
  auto members = json::SplitObject(settings);  // JSON null gives no members
  if (!members) return std::string(settings);
  bool replaced = false;
  for (auto& m : *members) {
    if (m.key != "webDriverServerUrl") continue;
    m.value = json::Writer().String(appium_url).Buffer();
    replaced = true;
  }
  if (!replaced) {
    members->push_back({"webDriverServerUrl", json::Writer().String(appium_url).Buffer()});
  }
  auto out = json::MarshalRawMap(*members);
  return out ? *out : std::string(settings);
}

PayloadBuilder::PayloadBuilder(config::Config cfg, std::shared_ptr<SharedResources> shared,
                               std::shared_ptr<webapp::Client> web,
                               std::shared_ptr<identity::Service> identity)
    : cfg_(std::move(cfg)),
      shared_(std::move(shared)),
      web_(std::move(web)),
      identity_(std::move(identity)),
      dir_((fs::path(datadir::Resolve(cfg_.DataDir).TempDir) / "sessions").string()) {}

std::string PayloadBuilder::PathFor(const std::string& session_id) const {
  return (fs::path(dir_) / (session_id + ".json")).string();
}

Result<ResolvedDevice> PayloadBuilder::ResolveDeviceAndCaps(const Context& ctx,
                                                            const StartSpec& spec) const {
  const std::string token = identity_ ? identity_->JWT() : "";
  const std::string uuid = identity_ ? identity_->UUID() : "";
  const std::string request = DriverSessionRequest(token, uuid, spec);
  auto [fetch_ctx, cancel] = ctx.WithTimeout(kSettingsTimeout);
  auto settings = web_->FetchWebDriverSettings(fetch_ctx, request, token);
  cancel();
  if (!settings) return Fail(Error::Wrap(settings.error(), "fetch webdriver settings"));
  ResolvedDevice out;
  out.udid = spec.DeviceUUID.empty() ? DeviceUDIDFromCaps(*settings) : spec.DeviceUUID;
  out.settings = std::move(*settings);
  return out;
}

Result<std::string> PayloadBuilder::Build(const std::string& session_id, int64_t number,
                                          const std::string& settings,
                                          const StartSpec& spec) const {
  const std::string token = identity_ ? identity_->JWT() : "";
  const std::string uuid = identity_ ? identity_->UUID() : "";
  const std::string request = DriverSessionRequest(token, uuid, spec);

  // The helpers outlive this request: they are stopped when the session closes.
  auto block = shared_->SessionShared(Context::Background(), session_id, spec.DeviceUUID,
                                      spec.Platform, spec.ApplicationType, spec.WdaDetails);
  if (!block) return Fail(block.error());

  std::string driver_settings = settings;
  if (!block->AppiumURL.empty() && !driver_settings.empty()) {
    driver_settings = InjectAppiumServerURL(driver_settings, block->AppiumURL);
  }

  json::Writer w;
  w.BeginObject()
      .Member("environmentResultId", number)
      .Member("applicationType", spec.ApplicationType)
      .Member("executionLabType", LabType(spec))
      .Member("runInWebDebug", false)
      .Member("runInMobileDebug", false);
  w.Key("envSettings")
      .BeginObject()
      .Member("os", spec.Platform)
      .Member("appiumUrl", block->AppiumURL)
      .Member("deviceUniqueId", spec.DeviceUUID)
      .Member("jwtApiKey", token)
      .Member("serverUrl", cfg_.AppServerURL)
      .Member("externalAgentType", "SELENIUM")
      .EndObject();
  w.Key("executionSettings")
      .BeginObject()
      .Member("stepTimeOut", 30)
      .Member("pageTimeOut", 30)
      .Member("enforceTimeOut", false)
      .Member("retrySessionCreation", false)
      .Member("retrySessionCreationTimeout", 0)
      .EndObject();
  w.Key("driverSessionRequest").Raw(request);
  w.Key("webDriverSettings").Raw(driver_settings);
  w.EndObject();
  auto envelope = w.Finish();
  if (!envelope) return Fail(Error::Wrap(envelope.error(), "marshal session env"));

  const std::string raw = payload::InjectSharedResources(*envelope, *block);

  std::error_code ec;
  if (fs::create_directories(dir_, ec) && !ec) fs::permissions(dir_, fs::perms(0755), ec);
  if (ec) return Failf("create session payload dir: mkdir {}: {}", dir_, ec.message());
  const std::string path = PathFor(session_id);
  if (auto st = payload::WriteRaw(path, raw); !st) {
    return Fail(Error::Wrap(st.error(), "write session payload"));
  }
  return path;
}

}  // namespace corvalt::client::session

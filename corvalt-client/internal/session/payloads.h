// The session payload: a small envelope in the shape of an execution payload that tells a
// session's child which platform, device and Appium server to use, which credentials to call the
// web application with, and which driver settings the web application chose for the session.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "corvalt-client/internal/session/session.h"

namespace corvalt::client::identity {
class Service;
}

namespace corvalt::client::session {

// How long the web application has to answer the driver-settings request.
inline constexpr auto kSettingsTimeout = std::chrono::seconds(30);

// The body of the driver-settings request and the envelope's `driverSessionRequest`: platform,
// applicationType, uniqueId (the spec's device), executionLabType ("Hybrid" when empty),
// jwtApiKey, agentUUID and mobileSessionId (left out when 0), in that order.
std::string DriverSessionRequest(std::string_view token, std::string_view agent_uuid,
                                 const StartSpec& spec);

// The `udid` of the first "appium:options" capability whose value is a JSON object; "" when the
// settings name none (a text value is skipped, even one that holds JSON).
std::string DeviceUDIDFromCaps(std::string_view settings);

// The settings with `webDriverServerUrl` set (keys then in ascending byte order); settings that
// are no JSON object stay as they are, JSON null becomes an object of that one member.
std::string InjectAppiumServerURL(std::string_view settings, std::string_view appium_url);

struct ResolvedDevice {
  std::string udid;      // as requested, else from the settings; may be empty
  std::string settings;  // the web application's reply, raw
};

class PayloadBuilder {
 public:
  PayloadBuilder(config::Config cfg, std::shared_ptr<SharedResources> shared,
                 std::shared_ptr<webapp::Client> web, std::shared_ptr<identity::Service> identity);

  // Fetches the session's driver settings and resolves its device from them when the request
  // named none. "fetch webdriver settings: ..." when the request fails.
  Result<ResolvedDevice> ResolveDeviceAndCaps(const Context& ctx, const StartSpec& spec) const;

  // Starts the session's helpers (through the shared resources), writes the payload file and
  // returns its path. `spec` carries the resolved device.
  Result<std::string> Build(const std::string& session_id, int64_t number,
                            const std::string& settings, const StartSpec& spec) const;

  // "<data>/temp/sessions/<id>.json".
  std::string PathFor(const std::string& session_id) const;

 private:
  const config::Config cfg_;
  const std::shared_ptr<SharedResources> shared_;
  const std::shared_ptr<webapp::Client> web_;
  const std::shared_ptr<identity::Service> identity_;
  const std::string dir_;
};

}  // namespace corvalt::client::session

// Session configuration of a run's runner sessions, built from the execution payload: the
// browser configuration (web) or the Appium configuration (mobile), the environment's test
// data, and for cloud-lab runs the build and session names that label each lab session with its
// run (written into the vendors' capability blocks and into a browser WebSocket endpoint's
// query).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/map.h>

#include "btagent/BTAgentSessionService.pb.h"
#include "corvalt-agent/internal/models/models.h"

namespace corvalt::agent::btrunner {

using CapabilityMap = google::protobuf::Map<std::string, std::string>;

// Web sessions only; none for the mobile platform or without web-driver settings.
std::optional<btagent::BrowserConfig> BuildBrowserConfig(
    const models::WebDriverSettingsDTO* settings, const models::EnvironmentEntity* env,
    btagent::Platform platform);

// Mobile sessions with a web-driver server only.
std::optional<btagent::AppiumConfig> BuildAppiumConfig(const models::WebDriverSettingsDTO* settings,
                                                       const models::EnvironmentEntity* env,
                                                       btagent::Platform platform);

std::optional<btagent::EnvironmentTestData> BuildEnvironmentTestData(
    const models::EnvironmentTestDataEntity* entity);

struct SessionNames {
  std::string build_name;
  std::string session_name;
};

// The names for a session of a cloud-lab run, none for other runs. Result ids of 0 or less are
// left out of the session name.
std::optional<SessionNames> SessionNamesFor(const models::EnvironmentEntity* env,
                                            int64_t suite_result_id, int64_t test_case_result_id);

// "[Playwright][<CV_STACK_NAME or dev>] <tenant id>".
std::string BuildSessionBuildName(std::string_view tenant_id);
// "[Playwright][<runBy>][P-<run>][D-<env result>][S-<suite>][T-<case>] <execution name>".
std::string BuildSessionName(const models::EnvironmentEntity* env, int64_t suite_result_id,
                             int64_t test_case_result_id);

// Writes the names into a capability map (values are JSON texts): "cv:buildName" and
// "cv:sessionName", and the name members of the vendors' option objects that are present.
void InjectSessionCapabilities(CapabilityMap* capabilities, std::string_view build_name,
                               std::string_view session_name);

// Writes the names into every JSON-object value of the endpoint's query, as the lab vendor
// named by the endpoint's host expects them; an endpoint without such a value comes back
// unchanged byte for byte.
std::string UpdateWsEndpointSessionName(std::string_view endpoint, std::string_view build_name,
                                        std::string_view session_name);

}  // namespace corvalt::agent::btrunner

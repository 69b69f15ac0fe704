#include "corvalt-agent/internal/btrunner/session_config.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::agent::btrunner {

namespace {

using json = nlohmann::json;

// The lab vendors whose WebSocket endpoints carry the capabilities in their query; matched
// against the endpoint's lower-cased host.
constexpr std::string_view kBrowserStackDomain = "browserstack.com";
constexpr std::string_view kLambdaTestDomain = "lambdatest.com";

// Vendors reached over CDP instead of a Playwright WebSocket.
constexpr std::array<std::string_view, 1> kCdpVendors = {"sl"};

constexpr std::array<std::string_view, 4> kLabTypes = {"BrowserStack", "LambdaTest", "SauceLabs",
                                                       "CorvaltLab"};

enum class Provider { kNone, kBrowserStack, kLambdaTest };

// Name -> raw JSON text of the value, from the settings' capability items. Items that are not
// objects or have no name are skipped; a later item replaces an earlier one of the same name.
std::map<std::string, std::string> ReadCapabilities(const models::WebDriverSettingsDTO& settings) {
  std::map<std::string, std::string> out;
  for (const auto& item : settings.web_driver_capabilities) {
    auto members = corvalt::json::SplitObject(item);
    if (!members) continue;
    std::optional<std::string> name;
    std::string value;
    bool bad = false;
    for (const auto& m : *members) {
      // Member names match without regard to case, as a struct decoder matches them.
      std::string key = ToLower(m.key);
      if (key == "capabilityname") {
        auto parsed = corvalt::json::Parse(m.value);
        if (parsed && parsed->is_string()) {
          name = parsed->get<std::string>();
        } else if (!parsed || !parsed->is_null()) {
          bad = true;
        }
      } else if (key == "capabilityvalue") {
        value = m.value;
      }
    }
    if (bad || !name || name->empty()) continue;
    out[*name] = value;
  }
  return out;
}

// The JSON string held by a raw capability value, or nullopt when it is not one.
std::optional<std::string> JsonText(const std::map<std::string, std::string>& caps,
                                    const std::string& name) {
  auto it = caps.find(name);
  if (it == caps.end() || it->second.empty()) return std::nullopt;
  auto parsed = corvalt::json::Parse(it->second);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

// Positive seconds from the payload as the runner's 32-bit milliseconds, the largest past them;
// compared before multiplying, which would overflow for the payload's largest counts.
int32_t Millis(int64_t seconds) {
  if (seconds > INT32_MAX / 1000) return INT32_MAX;
  return static_cast<int32_t>(seconds * 1000);
}

std::string Quoted(std::string_view s) {
  std::string out;
  corvalt::json::AppendString(out, s);
  return out;
}

// Go's encoding of a decoded JSON value: objects with sorted keys, compact.
std::string Compact(const json& value) {
  corvalt::json::Writer w;
  w.Value(value);
  auto text = w.Finish();
  return text ? *text : value.dump();
}

bool SetIfObject(json& obj, const char* member, const char* key, std::string_view value) {
  auto it = obj.find(member);
  if (it == obj.end() || !it->is_object()) return false;
  (*it)[key] = std::string(value);
  return true;
}

// Writes the names into one capability object of an endpoint's query.
void RewriteCapabilities(json& obj, Provider provider, std::string_view build,
                         std::string_view session) {
  obj["cv:buildName"] = std::string(build);
  obj["cv:sessionName"] = std::string(session);
  switch (provider) {
    case Provider::kBrowserStack:
      obj["buildName"] = std::string(build);
      obj["sessionName"] = std::string(session);
      break;
    case Provider::kLambdaTest: {
      auto& lt = obj["LT:Options"];
      if (!lt.is_object()) lt = json::object();
      lt["build"] = std::string(build);
      lt["name"] = std::string(session);
      break;
    }
    case Provider::kNone:
      for (const char* key : {"buildName", "build"}) {
        if (obj.contains(key)) obj[key] = std::string(build);
      }
      for (const char* key : {"sessionName", "name"}) {
        if (obj.contains(key)) obj[key] = std::string(session);
      }
      SetIfObject(obj, "bstack:options", "buildName", build);
      SetIfObject(obj, "bstack:options", "sessionName", session);
      for (const char* vendor : {"sauce:options", "LT:Options"}) {
        SetIfObject(obj, vendor, "build", build);
        SetIfObject(obj, vendor, "name", session);
      }
      break;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a space, "%XX" a byte; a broken escape makes the pair unreadable.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The parts of an endpoint URL that the rewrite needs. Only what a URL parser would refuse
// outright is refused here: control characters, a missing scheme name, a port that is not a
// number.
struct EndpointParts {
  std::string_view before_query;  // scheme, authority and path, as given
  std::string_view query;         // without "?"
  std::string_view fragment;      // with "#", or empty
  bool has_query = false;
  std::string host;  // lower case, without user info and port
};

std::optional<EndpointParts> SplitEndpoint(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (url.empty() || url.front() == ':') return std::nullopt;
  EndpointParts parts;
  auto hash = url.find('#');
  std::string_view rest = url.substr(0, hash);
  if (hash != std::string_view::npos) parts.fragment = url.substr(hash);
  auto q = rest.find('?');
  parts.before_query = rest.substr(0, q);
  if (q != std::string_view::npos) {
    parts.has_query = true;
    parts.query = rest.substr(q + 1);
  }
  auto scheme_end = parts.before_query.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view authority = parts.before_query.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
      auto close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      port = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!port.empty() && port.front() != ':') return std::nullopt;
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (!port.empty() && port.substr(1).find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    parts.host = ToLower(host);
  }
  return parts;
}

}  // namespace

std::optional<btagent::BrowserConfig> BuildBrowserConfig(
    const models::WebDriverSettingsDTO* settings, const models::EnvironmentEntity* env,
    btagent::Platform platform) {
  if (platform == btagent::PLATFORM_MOBILE || settings == nullptr) return std::nullopt;
  btagent::BrowserConfig cfg;
  auto caps = ReadCapabilities(*settings);
  for (const auto& [name, value] : caps) (*cfg.mutable_capabilities())[name] = value;

  const std::string& ws = settings->ws_endpoint;
  cfg.set_provider_type(ws.empty() ? btagent::BROWSER_PROVIDER_TYPE_LOCAL
                                   : btagent::BROWSER_PROVIDER_TYPE_REMOTE);
  cfg.set_ws_endpoint(ws);
  if (!ws.empty()) {
    auto reuse = JsonText(caps, "cv:reuseSessionId");
    auto vendor = JsonText(caps, "cv:vendor");
    bool cdp_vendor =
        vendor && std::find(kCdpVendors.begin(), kCdpVendors.end(), *vendor) != kCdpVendors.end();
    if ((reuse && !reuse->empty()) || cdp_vendor) {
      cfg.set_provider_type(btagent::BROWSER_PROVIDER_TYPE_CDP);
      cfg.set_cdp_endpoint(ws);
      cfg.clear_ws_endpoint();
    }
  }
  cfg.set_browser_type(settings->playwright_browser_type);
  if (!settings->playwright_channel.empty()) cfg.set_channel(settings->playwright_channel);
  if (env != nullptr) {
    if (env->shared_resources && env->shared_resources->browser &&
        !env->shared_resources->browser->binary.empty()) {
      // A browser the client agent provided replaces whatever channel the settings name.
      cfg.set_executable_path(env->shared_resources->browser->binary);
      cfg.clear_channel();
    }
    if (env->is_headless) cfg.set_headless(*env->is_headless);
    if (const auto& es = env->execution_settings) {
      if (es->page_time_out.value_or(0) > 0) {
        cfg.set_navigation_timeout_ms(Millis(*es->page_time_out));
      }
      if (es->step_time_out.value_or(0) > 0) cfg.set_step_timeout_ms(Millis(*es->step_time_out));
      if (es->enforce_time_out) cfg.set_enforce_timeout(*es->enforce_time_out);
    }
  }
  for (const auto& [k, v] : settings->extra_http_headers) {
    (*cfg.mutable_extra_http_headers())[k] = v;
  }
  return cfg;
}

std::optional<btagent::AppiumConfig> BuildAppiumConfig(const models::WebDriverSettingsDTO* settings,
                                                       const models::EnvironmentEntity* env,
                                                       btagent::Platform platform) {
  if (platform != btagent::PLATFORM_MOBILE || settings == nullptr ||
      settings->web_driver_server_url.empty()) {
    return std::nullopt;
  }
  std::string app_type = env != nullptr ? env->application_type : "";
  if (env != nullptr && app_type == "Unified" && !env->resolved_app_type.empty()) {
    app_type = env->resolved_app_type;
  }
  const bool ios = app_type == "IOSWeb" || app_type == "IOSHybrid" || app_type == "IOSNative";

  btagent::AppiumConfig cfg;
  cfg.set_server_url(settings->web_driver_server_url);
  auto& caps = *cfg.mutable_capabilities();
  for (const auto& [name, value] : ReadCapabilities(*settings)) caps[name] = value;
  caps["platformName"] = ios ? "iOS" : "Android";
  caps["appium:automationName"] = ios ? "XCUITest" : "UiAutomator2";
  if (ios && env != nullptr && env->shared_resources && env->shared_resources->ios &&
      env->shared_resources->ios->wda_port > 0) {
    int64_t port = env->shared_resources->ios->wda_port;
    caps["appium:webDriverAgentUrl"] = fmt::format("http://127.0.0.1:{}", port);
    caps["appium:wdaLocalPort"] = std::to_string(port);
  }
  if (env != nullptr && env->execution_settings) {
    const auto& es = *env->execution_settings;
    if (es.step_time_out.value_or(0) > 0) cfg.set_step_timeout_ms(Millis(*es.step_time_out));
    if (es.enforce_time_out) cfg.set_enforce_timeout(*es.enforce_time_out);
  }
  return cfg;
}

std::optional<btagent::EnvironmentTestData> BuildEnvironmentTestData(
    const models::EnvironmentTestDataEntity* entity) {
  if (entity == nullptr) return std::nullopt;
  btagent::EnvironmentTestData data;
  data.set_environment_profile_name(entity->environment_profile_name);
  for (const auto& v : entity->variables) {
    auto* out = data.add_variables();
    out->set_key(v.key);
    out->set_value(v.value);
    if (v.is_encrypted) out->set_is_encrypted(*v.is_encrypted);
  }
  return data;
}

std::optional<SessionNames> SessionNamesFor(const models::EnvironmentEntity* env,
                                            int64_t suite_result_id, int64_t test_case_result_id) {
  if (env == nullptr ||
      std::find(kLabTypes.begin(), kLabTypes.end(), env->execution_lab_type) == kLabTypes.end()) {
    return std::nullopt;
  }
  std::string tenant = env->env_settings ? env->env_settings->tenant_id : "";
  return SessionNames{BuildSessionBuildName(tenant),
                      BuildSessionName(env, suite_result_id, test_case_result_id)};
}

std::string BuildSessionBuildName(std::string_view tenant_id) {
  const char* stack = std::getenv("CV_STACK_NAME");
  std::string_view stack_name = stack != nullptr && *stack != 0 ? stack : "dev";
  return fmt::format("[Playwright][{}] {}", stack_name, tenant_id);
}

std::string BuildSessionName(const models::EnvironmentEntity* env, int64_t suite_result_id,
                             int64_t test_case_result_id) {
  if (env == nullptr || !env->env_settings) return "[Playwright]";
  const auto& s = *env->env_settings;
  std::string out =
      fmt::format("[Playwright][{}][P-{}][D-{}]", s.run_by, s.execution_run_id.value_or(0),
                  env->environment_result_id.value_or(0));
  if (suite_result_id > 0) out += fmt::format("[S-{}]", suite_result_id);
  if (test_case_result_id > 0) out += fmt::format("[T-{}]", test_case_result_id);
  return out + " " + s.execution_name;
}

void InjectSessionCapabilities(CapabilityMap* capabilities, std::string_view build_name,
                               std::string_view session_name) {
  if (capabilities == nullptr) return;
  auto& caps = *capabilities;
  caps["cv:buildName"] = Quoted(build_name);
  caps["cv:sessionName"] = Quoted(session_name);
  struct Target {
    const char* capability;
    const char* member;
    bool build;
  };
  static constexpr Target kTargets[] = {
      {"bstack:options", "buildName", true}, {"bstack:options", "sessionName", false},
      {"sauce:options", "build", true},      {"sauce:options", "name", false},
      {"LT:Options", "build", true},         {"LT:Options", "name", false},
  };
  for (const auto& t : kTargets) {
    auto it = caps.find(t.capability);
    if (it == caps.end() || it->second.empty()) continue;
    auto parsed = corvalt::json::Parse(it->second);
    if (!parsed || !parsed->is_object()) continue;
    json& obj = *parsed;
    obj[t.member] = std::string(t.build ? build_name : session_name);
    it->second = Compact(obj);
  }
}

std::string UpdateWsEndpointSessionName(std::string_view endpoint, std::string_view build_name,
                                        std::string_view session_name) {
  if (endpoint.empty()) return std::string(endpoint);
  auto parts = SplitEndpoint(endpoint);
  if (!parts || !parts->has_query) return std::string(endpoint);
  Provider provider = Provider::kNone;
  if (parts->host.find(kBrowserStackDomain) != std::string::npos) {
    provider = Provider::kBrowserStack;
  } else if (parts->host.find(kLambdaTestDomain) != std::string::npos) {
    provider = Provider::kLambdaTest;
  }

  // Parameters by name, each with its values in order, as a query parser yields them.
  std::map<std::string, std::vector<std::string>> params;
  std::string_view query = parts->query;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    params[*key].push_back(std::move(*value));
  }

  bool rewritten = false;
  for (auto& [name, values] : params) {
    for (auto& value : values) {
      auto parsed = corvalt::json::Parse(value);
      if (!parsed || !parsed->is_object() || parsed->empty()) continue;
      json& obj = *parsed;
      RewriteCapabilities(obj, provider, build_name, session_name);
      value = Compact(obj);
      rewritten = true;
    }
  }
  if (!rewritten) return std::string(endpoint);

  std::string encoded;
  for (const auto& [name, values] : params) {
    for (const auto& value : values) {
      if (!encoded.empty()) encoded += '&';
      encoded += webapp::QueryEscape(name) + "=" + webapp::QueryEscape(value);
    }
  }
  return std::string(parts->before_query) + "?" + encoded + std::string(parts->fragment);
}

}  // namespace corvalt::agent::btrunner

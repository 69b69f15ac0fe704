/*
 * Answers the requests under "/agent/": the dashboard page, the redirect to the web application's
 * registration page, the JSON status calls, the registration callback, the WebDriverAgent hard
 * reset and the static files. NewRoutes fills in missing host callbacks, moves the dependencies
 * into one shared constant object and binds each handler to it, so the handlers are plain
 * functions without state of their own. GuardOptions builds the settings of the guard that stands
 * before these routes; the two handlers that change state rely on its Origin check and add a
 * caller check. Where corsutil::Allow opens a handler, a true result ends the request with 204.
 */
#include "corvalt-client/internal/agentweb/routes.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "corvalt-client/internal/corsutil/corsutil.h"
#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/wda/webdriveragent.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"
#include "foundation/net/peer.h"
#include "foundation/net/router.h"

namespace corvalt::client::agentweb {
namespace {

constexpr std::string_view kNotFound = "404 page not found";
// Serves both as the route's pattern and as the length RegistrationCallback cuts from the path, so
// the two must stay the same text.
constexpr std::string_view kCallbackPrefix = "/agent/api/v1/";
// Shared by the route table and by GuardOptions, which derives the guard's JSON route from it; a
// changed path then reaches both.
constexpr std::string_view kHardResetPattern =
    "POST /agent/api/sessions/hard_reset_suite_session/{suiteId}";
// An environment is a few KiB; a body far past that is not one.
constexpr size_t kMaxEnvironmentBytes = 1 << 20;
// Values from callers are cut to this length in log entries.
constexpr size_t kMaxLoggedValue = 128;

// Counts bytes, not characters: 128 bytes come back unchanged, 129 become the first 128 plus
// "...".
std::string Cut(std::string_view value) {
  if (value.size() <= kMaxLoggedValue) return std::string(value);
  return std::string(value.substr(0, kMaxLoggedValue)) + "...";
}

// Finishes the text before it touches the response, so an encoding failure can still be answered
// with 500. Once the status is out, a failed write can only be logged.
void WriteJSONValue(const RouteDeps& d, net::ResponseWriter& w, int status, json::Writer& jw) {
  auto text = jw.Finish();
  if (!text) {
    d.log.Debug("encode response failed", log::Err(text.error()));
    w.WriteHeader(500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (auto st = w.Write(*text + "\n"); !st) {
    d.log.Debug("encode response failed", log::Err(st.error()));
  }
}

void WriteBool(const RouteDeps& d, net::ResponseWriter& w, bool value) {
  json::Writer jw;
  jw.Bool(value);
  WriteJSONValue(d, w, 200, jw);
}

// The registration callback and the hard reset change state: a page must be one of the web
// application's (the guard checked any Origin), and a program without a page must run on this
// machine.
bool CallerMayChangeState(const net::Request& req) {
  // An empty Origin names no page: the guard let it through as none, so it counts as none here.
  return !req.headers.GetOr("Origin").empty() || net::IsLoopbackPeer(req);
}

bool Registered(const RouteDeps& d) { return d.identity && d.identity->IsRegistered(); }

void Dashboard(const RouteDeps& d, net::Request& req, net::ResponseWriter& w) {
  // The pattern "/agent/" also brings in deeper paths; one such as "/agent/nope" ends here with
  // 404 instead of showing the dashboard.
  if (req.path != "/agent/" && req.path != "/agent") return net::WriteError(w, kNotFound, 404);
  DashboardModel m;
  m.Registered = Registered(d);
  m.ServerURL = d.cfg.AppServerURL;
  m.HostName = d.hostname();
  m.OSType = identity::HostOS();
  m.IPAddress = d.local_address();
  m.Port = d.cfg.HTTPPort;
  m.HTTPSPort = d.cfg.HTTPSPort;
  m.AgentVersion = d.cfg.AgentVersion;
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  // The template is used without a null check because NewRoutes refuses to build routes without
  // one.
  if (auto st = w.Write(d.dashboard->Render(m.Values())); !st) {
    d.log.Error("render dashboard failed", log::Err(st.error()));
  }
}

void RegisterRedirect(const RouteDeps& d, net::Request&, net::ResponseWriter& w) {
  // Trailing slashes go first, so a base ending in "//" still yields a single slash before "ui".
  // An empty base gives a location that starts with "/ui" and stays on the agent's own host.
  std::string base = d.cfg.AppServerURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Keys in sorted order.
  std::string location = fmt::format(
      "{}/ui/agents/new?agentHttpPort={}&agentHttpsPort={}&debuggerPort={}&hostName={}&ip={}", base,
      d.cfg.HTTPPort, d.cfg.HTTPSPort, d.cfg.DebuggerPort, QueryEscape(d.hostname()),
      QueryEscape(d.local_address()));
  w.Header().Set("Location", location);
  w.WriteHeader(302);
}

// Checks run from path to method, caller, token and identity, and nothing changes until all have
// passed. An unknown path is therefore 404 whatever its method.
void RegistrationCallback(const RouteDeps& d, net::Request& req, net::ResponseWriter& w) {
  if (corsutil::Allow(w, req, d.web_app_domain)) return w.WriteHeader(204);
  // "/agent/api/v1/<id>/register" with an id of one segment.
  std::string_view rest = std::string_view(req.path).substr(kCallbackPrefix.size());
  constexpr std::string_view kSuffix = "/register";
  // "/agent/api/v1/abc/register" leaves "abc/register" and the id "abc". "a/b/register" is refused
  // for the slash in "a/b", and "/register" for its empty id.
  if (!EndsWith(rest, kSuffix)) return net::WriteError(w, kNotFound, 404);
  std::string id(rest.substr(0, rest.size() - kSuffix.size()));
  if (id.empty() || id.find('/') != std::string::npos) {
    return net::WriteError(w, kNotFound, 404);
  }
  if (req.method != "PUT") return w.WriteHeader(405);
  if (!CallerMayChangeState(req)) return net::WriteError(w, "forbidden", 403);
  std::string token = req.QueryValue("jwtApiKey").value_or("");
  // A missing token and an empty one are treated alike.
  if (token.empty()) return net::WriteError(w, "missing uuid or jwtApiKey", 400);
  if (!d.identity) {
    d.log.Error("registration callback failed", log::String("uuid", Cut(id)),
                log::String("error", "no identity"));
    return net::WriteError(w, "registration failed", 500);
  }
  if (auto st = d.identity->Register(id, token); !st) {
    d.log.Error("registration callback failed", log::String("uuid", Cut(id)), log::Err(st.error()));
    return net::WriteError(w, "registration failed", 500);
  }
  d.log.Info("agent registered via dashboard", log::String("uuid", Cut(id)));
  // Both calls come only after Register succeeded. Each is tested first because calling an empty
  // std::function throws.
  if (d.fire_heartbeat) d.fire_heartbeat();
  if (d.fire_provision) d.fire_provision();
  w.WriteHeader(202);
}

// Without an identity service the answer is still complete: "isRegistered" is false and "uniqueId"
// is empty.
void SystemInfo(const RouteDeps& d, net::Request& req, net::ResponseWriter& w) {
  if (corsutil::Allow(w, req, d.web_app_domain)) return w.WriteHeader(204);
  json::Writer jw;
  jw.BeginObject()
      .Member("hostName", d.hostname())
      .Member("os", webapp::kHostOS)
      .Member("osVersion", webapp::HostOSVersion())
      .Member("ipAddress", d.local_address())
      .Member("agentVersion", d.cfg.AgentVersion)
      .Member("isRegistered", Registered(d))
      .Member("uniqueId", d.identity ? d.identity->UUID() : std::string())
      .Key("system")
      .BeginObject()
      .Member("agentHttpPort", d.cfg.HTTPPort)
      .Member("agentHttpsPort", d.cfg.HTTPSPort)
      .Member("agentDebuggerPort", d.cfg.DebuggerPort)
      .Member("skiffServerPort", d.cfg.SkiffServerPort)
      .EndObject()
      .EndObject();
  WriteJSONValue(d, w, 200, jw);
}

void CheckAppConnection(const RouteDeps& d, net::Request& req, net::ResponseWriter& w) {
  if (corsutil::Allow(w, req, d.web_app_domain)) return w.WriteHeader(204);
  // The status is 200 whether or not the web application answers; the body, true or false, holds
  // the result. An absent client counts as no connection.
  WriteBool(d, w, d.web && d.web->Ping(req.ctx, "/").has_value());
}

void RegistrationState(const RouteDeps& d, net::Request& req, net::ResponseWriter& w) {
  if (corsutil::Allow(w, req, d.web_app_domain)) return w.WriteHeader(204);
  WriteBool(d, w, Registered(d));
}

// Replies 202 both after a restart and when there is nothing to restart; callers tell them apart
// by the member "reset". Only a failed restart is a 500.
void HardReset(const RouteDeps& d, net::Request& req, net::ResponseWriter& w) {
  if (!CallerMayChangeState(req)) return net::WriteError(w, "forbidden", 403);
  std::string suite = Cut(req.PathValue("suiteId"));
  auto invalid = [&](const Error& err) {
    d.log.Warn("hard reset: undecodable environment", log::String("suite_id", suite),
               log::Err(err));
    net::WriteError(w, "invalid environment payload", 400);
  };
  auto body = req.body->ReadAll(kMaxEnvironmentBytes);
  // Only the size error becomes 413; other read failures share the 400 of an undecodable
  // environment.
  if (!body && body.error().Is(net::kErrBodyTooLarge)) {
    return net::WriteError(w, "request body too large", 413);
  }
  if (!body) return invalid(body.error());
  auto env = webapp::DecodeEnvironment(*body);
  if (!env) return invalid(env.error());
  // Refers into env, which therefore has to stay alive and unchanged to the end of the handler.
  const std::string& udid = env->AgentDeviceUUID;
  bool resettable = false;
  // The order matters: absent services and an empty udid are ruled out before the registry is
  // asked. Only a registered iOS device that is no emulator passes.
  if (d.wda && !udid.empty() && d.devices) {
    auto device = d.devices->Get(udid);
    resettable = device && device->OSName == "IOS" && !device->IsEmulator;
  }
  if (!resettable) {
    // Here the udid can be any text from the body, so it is cut for the log. Past this branch it
    // has matched a registered device and is logged whole.
    d.log.Info("hard reset: nothing to reset for this device", log::String("suite_id", suite),
               log::String("udid", Cut(udid)));
    json::Writer jw;
    jw.BeginObject().Member("agentDeviceUuid", udid).Member("reset", false).EndObject();
    return WriteJSONValue(d, w, 202, jw);
  }
  d.log.Info("hard reset: restarting WebDriverAgent", log::String("suite_id", suite),
             log::String("udid", udid));
  auto url = d.wda->Restart(req.ctx, udid, env->IosWdaDetails.value_or(devices::IosWdaDetails{}));
  if (!url) {
    d.log.Error("hard reset: WebDriverAgent restart failed", log::String("suite_id", suite),
                log::String("udid", udid), log::Err(url.error()));
    return net::WriteError(w, "wda restart failed", 500);
  }
  d.log.Info("hard reset: WebDriverAgent restarted", log::String("suite_id", suite),
             log::String("udid", udid), log::String("wda_url", *url));
  int mjpeg = d.wda->MjpegPortFor(udid);
  json::Writer jw;
  jw.BeginObject().Member("agentDeviceUuid", udid);
  // An empty URL and a port of 0 are left out rather than sent, so a reader of this reply must
  // treat both members as optional.
  if (!url->empty()) jw.Member("wdaUrl", *url);
  if (mjpeg != 0) jw.Member("mjpegPort", mjpeg);
  jw.Member("reset", true).EndObject();
  WriteJSONValue(d, w, 202, jw);
}

void Static(const RouteDeps&, net::Request& req, net::ResponseWriter& w) {
  constexpr std::string_view kPrefix = "/agent/static/";
  std::string_view name = std::string_view(req.path).substr(kPrefix.size());
  const std::string_view* file = StaticFile(name);
  if (!file) return net::WriteError(w, kNotFound, 404);
  // Everything but ".svg" goes out as a plain byte stream, and "nosniff" stops browsers from
  // guessing better. A style sheet or script added to the static files needs its own type here
  // before a page can use it.
  std::string_view type = EndsWith(name, ".svg") ? "image/svg+xml" : "application/octet-stream";
  w.Header().Set("Content-Type", std::string(type));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  // HEAD gets the same headers as GET but no body.
  if (req.method != "HEAD") (void)w.Write(*file);
}

}  // namespace

// Works byte by byte: "a b+c" becomes "a+b%2Bc", and a "ü" in UTF-8 becomes "%C3%BC". The unsigned
// char keeps bytes above 127 from turning negative, which std::isalnum does not allow.
std::string QueryEscape(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::shared_ptr<net::Handler>> NewRoutes(RouteDeps deps) {
  if (!deps.dashboard) return Fail(Error::New("agent web: no dashboard template"));
  // With these defaults the handlers can call both functions untested. The two fire_ callbacks get
  // none and are tested where they are called.
  if (!deps.hostname) deps.hostname = [] { return std::string(); };
  if (!deps.local_address) deps.local_address = [] { return std::string(); };
  auto d = std::make_shared<const RouteDeps>(std::move(deps));
  auto mux = std::make_shared<net::ServeMux>();
  using Fn = void (*)(const RouteDeps&, net::Request&, net::ResponseWriter&);
  // Only the hard reset's pattern names a method; RegistrationCallback tests for PUT itself.
  const std::pair<std::string_view, Fn> table[] = {
      {"/agent/", Dashboard},
      {"/agent/register", RegisterRedirect},
      {kHardResetPattern, HardReset},
      {"/agent/api/v1/agent/system_info", SystemInfo},
      {"/agent/api/v1/agent/check_app_connection", CheckAppConnection},
      {"/agent/api/v1/agent/status", RegistrationState},
      {kCallbackPrefix, RegistrationCallback},
      {"/agent/static/", Static},
  };
  for (const auto& [pattern, fn] : table) {
    // Each handler holds a share of the dependencies, so they live as long as the mux does. One
    // refused pattern fails the whole build, and no half-filled mux is handed out.
    auto st = mux->HandleFunc(
        pattern, [d, fn = fn](net::Request& req, net::ResponseWriter& w) { fn(*d, req, w); });
    if (!st) return Fail(st.error());
  }
  return std::shared_ptr<net::Handler>(mux);
}

net::LocalGuardOptions GuardOptions(const std::string& web_app_domain,
                                    std::vector<std::string> local_hosts, bool any_address) {
  net::LocalGuardOptions g;
  // The domain is copied into the function, since the guard can outlive the caller's string.
  g.allowed_origin = [domain = web_app_domain](std::string_view origin) {
    return corsutil::AllowedOrigin(origin, domain);
  };
  // Another page's preflight gets a bare 204 without cross-origin headers: the browser then
  // refuses the page's real request itself.
  g.answer_foreign_preflight = true;
  g.local_hosts = std::move(local_hosts);
  g.any_address = any_address;
  // The pattern is a fixed literal; the tests catch a malformed one.
  if (auto json = net::JSONRoutes({std::string(kHardResetPattern)}))
    g.json_route = std::move(*json);
  return g;
}

}  // namespace corvalt::client::agentweb

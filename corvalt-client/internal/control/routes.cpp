// The control server's route table and the handlers behind it.
#include <charconv>
#include <fstream>
#include <thread>
#include <utility>

#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/control/home.h"
#include "corvalt-client/internal/corsutil/corsutil.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"
#include "foundation/net/peer.h"

namespace corvalt::client::control {
namespace {

constexpr char kMethodNotAllowed[] = "method not allowed";
// Every request body of these routes is a small JSON object.
constexpr size_t kMaxBody = 64 * 1024;
// A properties line longer than this ends the reading; what was read before it counts.
constexpr size_t kMaxPropertiesLine = 64 * 1024;

void MustHandle(net::ServeMux& mux, std::string_view pattern, net::HandlerFunc fn,
                const log::Logger& log) {
  // The patterns are fixed literals and Mount runs once; a refusal is a programming error that
  // the tests catch, so it is only logged.
  if (auto st = mux.HandleFunc(pattern, std::move(fn)); !st) {
    log.Error("control route not installed", log::String("route", std::string(pattern)),
              log::Err(st.error()));
  }
}

// Bare status: no body beyond the server's own headers.
void WriteStatus(net::ResponseWriter& w, int status) { w.WriteHeader(status); }

void WriteJSONValue(net::ResponseWriter& w, json::Writer& jw) {
  WriteJSON(w, 200, jw.Finish().value_or("null"));
}

// Routes that change this machine's state and are meant for local programs only (the upgrade
// manager, the Java-mode tooling, scripts): a browser page on any site can reach loopback, so a
// request that carries an Origin is refused, and so is a caller on another machine when the
// server listens beyond loopback.
bool LocalProgramOnly(const net::Request& req, net::ResponseWriter& w) {
  if (corsutil::HasOrigin(req)) {
    net::WriteError(w, "cross-origin requests are not allowed", 403);
    return false;
  }
  if (!net::IsLoopbackPeer(req)) {
    net::WriteError(w, "forbidden", 403);
    return false;
  }
  return true;
}

// State-changing routes that the web application's pages may call: any other page is refused
// (a simple POST needs no preflight, so the browser would deliver it).
bool ForeignOriginRefused(const net::Request& req, net::ResponseWriter& w,
                          const std::string& domain) {
  auto origin = req.headers.Get("Origin");
  if (origin && !corsutil::AllowedOrigin(*origin, domain)) {
    net::WriteError(w, "origin not allowed", 403);
    return true;
  }
  return false;
}

// The body as one JSON object; nothing when it is too large (`too_large` then tells the caller
// to say so), unreadable or not an object.
std::optional<nlohmann::json> ReadObject(net::Request& req, bool& too_large) {
  auto body = req.body ? req.body->ReadAll(kMaxBody) : Result<std::string>(std::string());
  too_large = !body && body.error().Is(net::kErrBodyTooLarge);
  if (!body) return std::nullopt;
  auto doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

// A body past the limit is named as such, not taken for a request that lacks its members.
void WriteBodyTooLarge(net::ResponseWriter& w) { WriteJSONError(w, 413, "request body too large"); }

// Reads an optional member of the given kind; false when it is present with another type.
bool Text(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool Flag(const nlohmann::json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
bool Integer(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  auto v = json::ReadInt(*it);
  if (!v) return false;
  out = *v;
  return true;
}

// Each route holds a copy of just the dependencies it reads.
struct InfoRoute {
  config::Config cfg;
  std::string hostname;
  std::shared_ptr<AppiumURLProvider> appium;
  std::shared_ptr<NuvoStateProvider> nuvo;
};
struct PortsRoute {
  std::string web_app_domain;
  config::Config cfg;
  bool java_ports = false;
  std::shared_ptr<executors::Executors> executors;
};
struct StatusRoute {
  std::shared_ptr<identity::Service> identity;
  std::shared_ptr<executors::Executors> executors;
  std::shared_ptr<ActiveCounter> active;
  std::shared_ptr<lifecycle::Tracker> progress;
};
struct UpgradeStatusRoute {
  std::shared_ptr<identity::Service> identity;
  std::shared_ptr<StatusReporter> reporter;
  log::Logger log;
};
struct TerminationRoute {
  std::shared_ptr<lifecycle::Termination> termination;
  log::Logger log;
};
struct TarnwickRoute {
  std::shared_ptr<WindowsDriver> tarnwick;
  log::Logger log;
};
struct SessionRoute {
  std::string web_app_domain;
  std::shared_ptr<SessionHost> host;
};
struct MockRoute {
  std::string web_app_domain;
  std::shared_ptr<MockProxyControl> proxy;
  log::Logger log;
};
struct RestartRoute {
  std::function<void()> restart;
  log::Logger log;
};
struct JavaRoute {
  std::shared_ptr<JavaController> java;
  log::Logger log;
  bool start = false;  // "/start-java-agent", else "/stop-java-agent"
};
struct BrowsersRoute {
  bool docker = false;
  std::string root_dir;
};
struct DevicesRoute {
  std::shared_ptr<devices::Registry> devices;
};

void WriteExecRow(json::Writer& jw, const executors::ExecutorState& e) {
  jw.BeginObject().Member("exec_uuid", e.ExecUUID);
  if (e.PID != 0) jw.Member("pid", e.PID);
  if (e.Endpoints && !e.Endpoints->empty()) {
    jw.Key("endpoints").SortedObject(*e.Endpoints, [](json::Writer& v, int64_t port) {
      v.Int(port);
    });
  }
  jw.EndObject();
}

void HandleInfo(const InfoRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (req.method != "GET") return net::WriteError(w, kMethodNotAllowed, 405);
  const auto& c = r.cfg;
  std::string nuvo_url = r.nuvo ? r.nuvo->URL() : c.NuvoBrowserBaseURL;
  json::Writer jw;
  jw.BeginObject()
      .Member("version", c.AgentVersion)
      .Member("executionMode", c.ExecutionMode)
      .Member("os", identity::HostOS())
      .Member("arch", identity::HostArch())
      .Member("hostname", r.hostname)
      .Member("rootDir", c.RootDir)
      .Member("mobileEnabled", !c.IsMobileDisabled)
      .Member("headless", c.IsHeadless)
      .Member("docker", c.IsDocker)
      .Member("appiumUrl", r.appium ? r.appium->URL() : std::string())
      .Member("adbPath", c.ADBPath)
      .Member("btAgentPath", c.BTAgentPath)
      .Member("zeltaCliPath", c.BTZeltaCLIPath)
      .Member("nodeBinPath", c.BTNodePath)
      .Member("nuvoUrl", nuvo_url)
      .Member("nuvoInstalled", r.nuvo && r.nuvo->Installed())
      .Member("nuvoVersion", r.nuvo ? r.nuvo->Version() : std::string())
      .Member("nuvoHealthy", r.nuvo && r.nuvo->Healthy())
      .EndObject();
  WriteJSONValue(w, jw);
}

void HandlePorts(const PortsRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (corsutil::Allow(w, req, r.web_app_domain)) return WriteStatus(w, 204);
  JavaAgentPorts p;
  std::vector<executors::ExecutorState> rows;
  if (r.java_ports) {
    p = ReadJavaAgentPorts(r.cfg.DataDir);
  } else {
    p = {r.cfg.DebuggerPort, r.cfg.DebuggerHTTPSPort, r.cfg.HTTPPort, r.cfg.HTTPSPort,
         r.cfg.SkiffServerPort};
    if (r.executors) rows = r.executors->All();
  }
  json::Writer jw;
  jw.BeginObject()
      .Member("debugger_port", p.DebuggerPort)
      .Member("debugger_https_port", p.DebuggerHTTPSPort)
      .Member("http_port", p.HTTPPort)
      .Member("https_port", p.HTTPSPort)
      .Member("skiff_server_port", p.SkiffServerPort)
      .Member("mode", r.cfg.ExecutionMode);
  bool any = false;
  for (const auto& row : rows) {
    if (!row.Endpoints) continue;
    for (const auto& [kind, port] : *row.Endpoints) {
      if (!any) jw.Key("sessions").BeginArray();
      any = true;
      jw.BeginObject()
          .Member("session_id", row.ExecUUID)
          .Member("kind", kind)
          .Member("port", port)
          .EndObject();
    }
  }
  if (any) jw.EndArray();
  jw.EndObject();
  WriteJSONValue(w, jw);
}

void HandleStatus(const StatusRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (req.method != "GET") return net::WriteError(w, kMethodNotAllowed, 405);
  std::vector<executors::ExecutorState> rows;
  if (r.executors) rows = r.executors->All();
  // Only debug runs and sessions announce themselves: a cloud run is known by its child alone.
  const bool running = !rows.empty() || (r.active && r.active->ActiveCount() > 0);
  json::Writer jw;
  jw.BeginObject()
      .Member("active", r.identity->IsActive())
      .Member("agent_uuid", r.identity->UUID())
      .Member("has_active_run", running)
      .Key("executors")
      .BeginArray();
  for (const auto& row : rows) WriteExecRow(jw, row);
  jw.EndArray().Key("startup");
  (r.progress ? r.progress->Snapshot() : lifecycle::Tracker().Snapshot()).WriteJson(jw);
  jw.EndObject();
  WriteJSONValue(w, jw);
}

// The upgrade manager's status reports, relayed to the web application with our identity.
void HandleUpgradeStatus(const UpgradeStatusRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (req.method != "POST") return WriteJSONError(w, 405, kMethodNotAllowed);
  // The body is read before any answer: an HTTP/2 client whose request body is still being sent
  // when the reply ends can see the stream torn down instead of the reply.
  bool too_large = false;
  auto doc = ReadObject(req, too_large);
  if (!LocalProgramOnly(req, w)) return;
  if (too_large) return WriteBodyTooLarge(w);
  UpgradeStatusUpdate update;
  if (!doc || !Text(*doc, "status", update.status) || !Text(*doc, "message", update.message) ||
      update.status.empty()) {
    return WriteJSONError(w, 400, "status is required");
  }
  if (!r.identity->IsRegistered()) return WriteJSONError(w, 409, "agent is not registered");
  if (auto st =
          r.reporter->ReportUpgradeStatus(req.ctx, r.identity->UUID(), r.identity->JWT(), update);
      !st) {
    r.log.Error("relay upgrade status failed", log::String("status", update.status),
                log::Err(st.error()));
    return WriteJSONError(w, 502, "webapp rejected the upgrade status");
  }
  r.log.Info("upgrade status reported", log::String("status", update.status),
             log::String("message", update.message));
  WriteStatus(w, 202);
}

void HandleTermination(const TerminationRoute& r, net::Request& req, net::ResponseWriter& w) {
  // The drain mark stops the machine taking work; only local programs set it.
  if (!LocalProgramOnly(req, w)) return;
  if (req.method == "POST") {
    r.termination->Mark();
    r.log.Info("agent marked for termination; draining in-flight runs");
    return WriteStatus(w, 200);
  }
  if (req.method == "DELETE") {
    r.termination->Unmark();
    r.log.Info("termination mark cleared; resuming normal operation");
    return WriteStatus(w, 200);
  }
  net::WriteError(w, kMethodNotAllowed, 405);
}

void HandleTWK(const TarnwickRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (req.method != "POST") return WriteJSONError(w, 405, "POST required");
  if (!LocalProgramOnly(req, w)) return;
  auto started = r.tarnwick->StartForRun(req.ctx);
  if (!started) {
    r.log.Warn("twk ensure failed", log::Err(started.error()));
    return WriteJSONError(w, 502, started.error().Message());
  }
  json::Writer jw;
  jw.BeginObject().Member("host", started->host).Member("port", started->port).EndObject();
  WriteJSONValue(w, jw);
}

void HandleSessionStart(const SessionRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (corsutil::Allow(w, req, r.web_app_domain)) return WriteStatus(w, 204);
  if (req.method != "POST") return net::WriteError(w, kMethodNotAllowed, 405);
  bool too_large = false;
  auto doc = ReadObject(req, too_large);
  if (ForeignOriginRefused(req, w, r.web_app_domain)) return;
  if (too_large) return WriteBodyTooLarge(w);
  constexpr char kInvalid[] = R"({"error":"invalid request body"})";
  if (!doc) return net::WriteError(w, kInvalid, 400);
  SessionOpenRequest open;
  const auto& j = *doc;
  if (!Text(j, "deviceUuid", open.DeviceUUID) || !Text(j, "kind", open.Kind) ||
      !Text(j, "platform", open.Platform) || !Text(j, "applicationType", open.ApplicationType) ||
      !Integer(j, "mobileSessionId", open.MobileSessionID) ||
      !Text(j, "executionLab", open.ExecutionLab)) {
    return net::WriteError(w, kInvalid, 400);
  }
  if (auto it = j.find("iosWdaDetails"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return net::WriteError(w, kInvalid, 400);
    devices::IosWdaDetails wda;
    if (!Text(*it, "wdaPresignedUrl", wda.WdaPresignedURL) ||
        !Text(*it, "xcTestRemoteUrl", wda.XcTestRemoteURL) ||
        !Text(*it, "xcTestRunFileUrl", wda.XcTestRunFileURL) ||
        !Text(*it, "integrationAppUrl", wda.IntegrationAppURL)) {
      return net::WriteError(w, kInvalid, 400);
    }
    open.WdaDetails = std::move(wda);
  }
  open.Runtime = req.QueryValue("runtime").value_or("");
  auto session = r.host->Open(req.ctx, open);
  if (!session) {
    if (session.error().Is(devices::kErrDeviceBusy)) {
      return net::WriteError(w, R"({"error":"device busy"})", 409);
    }
    if (session.error().Is(kErrRuntimeUnavailable)) {
      return net::WriteError(w, R"({"error":"requested runtime not available"})", 400);
    }
    if (session.error().Is(kErrTooManySessions)) {
      return net::WriteError(w, R"({"error":"too many open sessions"})", 503);
    }
    return WriteJSONError(w, 500, session.error().Message());
  }
  json::Writer jw;
  session->WriteJson(jw);
  WriteJSONValue(w, jw);
}

void HandleSessionStop(const SessionRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (corsutil::Allow(w, req, r.web_app_domain)) return WriteStatus(w, 204);
  if (req.method != "POST") return net::WriteError(w, kMethodNotAllowed, 405);
  bool too_large = false;
  auto doc = ReadObject(req, too_large);
  if (ForeignOriginRefused(req, w, r.web_app_domain)) return;
  if (too_large) return WriteBodyTooLarge(w);
  std::string id;
  if (!doc || !Text(*doc, "id", id) || id.empty()) {
    return net::WriteError(w, R"({"error":"id required"})", 400);
  }
  r.host->Close(id);
  WriteStatus(w, 200);
}

void HandleMockStart(const MockRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (req.method != "POST") return net::WriteError(w, kMethodNotAllowed, 405);
  bool too_large = false;
  auto doc = ReadObject(req, too_large);
  if (ForeignOriginRefused(req, w, r.web_app_domain)) return;
  if (too_large) return WriteBodyTooLarge(w);
  constexpr char kInvalid[] = R"({"error":"invalid request body"})";
  if (!doc) return net::WriteError(w, kInvalid, 400);
  MockProxyStartOptions opts;
  if (auto it = doc->find("mock_server_headers"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return net::WriteError(w, kInvalid, 400);
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return net::WriteError(w, kInvalid, 400);
      opts.MockServerHeaders[name] = value.get<std::string>();
    }
  }
  if (!Flag(*doc, "fallback_enabled", opts.FallbackEnabled) ||
      !Flag(*doc, "mitm_enabled", opts.MITMEnabled)) {
    return net::WriteError(w, kInvalid, 400);
  }
  if (auto it = opts.MockServerHeaders.find("X-CV-Mock-Endpoint");
      it == opts.MockServerHeaders.end() || it->second.empty()) {
    return net::WriteError(w, R"({"error":"X-CV-Mock-Endpoint required in mock_server_headers"})",
                           400);
  }
  auto port = r.proxy->StartProxy(req.ctx, opts);
  if (!port) {
    r.log.Warn("mock proxy start failed", log::Err(port.error()));
    return net::WriteError(w, R"({"error":"failed to start proxy"})", 500);
  }
  json::Writer jw;
  jw.BeginObject()
      .Member("port", *port)
      .Member("proxy_address", "localhost:" + std::to_string(*port))
      .EndObject();
  WriteJSONValue(w, jw);
}

void HandleMockStop(const MockRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (req.method != "POST") return net::WriteError(w, kMethodNotAllowed, 405);
  bool too_large = false;
  auto doc = ReadObject(req, too_large);
  if (ForeignOriginRefused(req, w, r.web_app_domain)) return;
  if (too_large) return WriteBodyTooLarge(w);
  int64_t port = 0;
  if (!doc || !Integer(*doc, "port", port) || port == 0) {
    return net::WriteError(w, R"({"error":"port required"})", 400);
  }
  if (auto st = r.proxy->StopProxy(port); !st && st.error().Is(kErrProxyNotRunning)) {
    return net::WriteError(w, R"({"error":"no proxy running on that port"})", 404);
  }
  WriteStatus(w, 200);
}

// A decimal integer at the start of `text` (an optional sign, then digits); the rest is ignored.
std::optional<int64_t> LeadingInteger(std::string_view text) {
  int64_t v = 0;
  const char* first = text.data();
  if (!text.empty() && text.front() == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || ptr == first) return std::nullopt;
  return v;
}

void HandleMockStatus(const MockRoute& r, net::Request& req, net::ResponseWriter& w) {
  std::string port_text = req.QueryValue("port").value_or("");
  json::Writer jw;
  if (port_text.empty()) {
    jw.BeginArray();
    for (const auto& s : r.proxy->StatusAll()) s.WriteJson(jw);
    jw.EndArray();
    return WriteJSONValue(w, jw);
  }
  auto port = LeadingInteger(port_text);
  if (!port) return net::WriteError(w, R"({"error":"invalid port"})", 400);
  r.proxy->StatusOf(*port).WriteJson(jw);
  WriteJSONValue(w, jw);
}

void HandleMockInstallCA(const MockRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (req.method != "POST") return net::WriteError(w, kMethodNotAllowed, 405);
  if (!LocalProgramOnly(req, w)) return;
  auto path = r.proxy->InstallCA();
  if (!path) return WriteJSONError(w, 500, path.error().Message());
  json::Writer jw;
  jw.BeginObject().Member("cert_path", *path).Member("installed", true).EndObject();
  WriteJSONValue(w, jw);
}

void HandleJava(const JavaRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (req.method != "POST") return net::WriteError(w, kMethodNotAllowed, 405);
  if (!LocalProgramOnly(req, w)) return;
  if (r.start) {
    r.log.Info("start-java-agent requested");
    if (r.java) r.java->StartJava();
    return WriteStatus(w, 202);
  }
  r.log.Info("stop-java-agent requested");
  if (r.java) r.java->StopJava();
  WriteStatus(w, 200);
}

void HandleRestart(const RestartRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (req.method != "POST") return net::WriteError(w, kMethodNotAllowed, 405);
  if (!LocalProgramOnly(req, w)) return;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("restarting");
  (void)w.Flush();
  // The restart stops this server: it runs on its own task so that the answer goes out first.
  std::thread([restart = r.restart, log = r.log] {
    try {
      restart();
    } catch (const std::exception& e) {
      log.Error("restart failed", log::String("error", e.what()));
    }
  }).detach();
}

void HandleBrowsers(const BrowsersRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (req.method != "GET") return net::WriteError(w, kMethodNotAllowed, 405);
  auto list = devices::LocalList(devices::DockerEnabled() || r.docker, r.root_dir);
  if (!list) return WriteJSONError(w, 500, list.error().Message());
  json::Writer jw;
  jw.BeginObject().Key("browsers").BeginArray();
  for (const auto& b : *list) b.WriteJson(jw);
  jw.EndArray().EndObject();
  WriteJSONValue(w, jw);
}

void HandleDevices(const DevicesRoute& r, net::Request& req, net::ResponseWriter& w) {
  if (req.method != "GET") return net::WriteError(w, kMethodNotAllowed, 405);
  json::Writer jw;
  jw.BeginObject().Key("devices").BeginArray();
  for (const auto& dev : r.devices->Snapshot()) dev.WriteJson(jw);
  jw.EndArray().EndObject();
  WriteJSONValue(w, jw);
}

}  // namespace

const Error kErrRuntimeUnavailable = Error::New("requested session runtime not available");
const Error kErrTooManySessions = Error::New("too many open sessions");
const Error kErrProxyNotRunning = Error::New("no proxy running on that port");

void SessionInfo::WriteJson(json::Writer& w) const {
  w.BeginObject().Member("id", ID);
  if (!DeviceUUID.empty()) w.Member("deviceUuid", DeviceUUID);
  w.Member("kind", Kind);
  if (!Runtime.empty()) w.Member("runtime", Runtime);
  w.Member("startedAt", StartedAt).EndObject();
}

void MockProxyStatus::WriteJson(json::Writer& w) const {
  w.BeginObject().Member("running", Running).Member("port", Port);
  if (!MockServerHeaders.empty()) {
    w.Key("mock_server_headers")
        .SortedObject(MockServerHeaders,
                      [](json::Writer& v, const std::string& value) { v.String(value); });
  }
  w.Member("mitm_enabled", MITMEnabled)
      .Member("active_connections", ActiveConnections)
      .Member("total_connections", TotalConnections)
      .Member("error_count", ErrorCount)
      .EndObject();
}

JavaAgentPorts ReadJavaAgentPorts(const std::string& data_dir) {
  JavaAgentPorts ports;
  std::ifstream in(std::filesystem::path(data_dir) / "config" / "agent.properties",
                   std::ios::binary);
  if (!in) return ports;
  std::map<std::string, std::string, std::less<>> props;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxPropertiesLine) break;
    std::string_view t = TrimSpace(line);
    if (t.empty() || t.front() == '#' || t.front() == '!') continue;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    props[std::string(TrimSpace(t.substr(0, eq)))] = std::string(TrimSpace(t.substr(eq + 1)));
  }
  auto port = [&](std::string_view key, int64_t& out) {
    auto it = props.find(key);
    if (it == props.end()) return;
    int64_t v = 0;
    const std::string& s = it->second;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number that is no port leaves the default, as a missing key does.
    if (ec == std::errc() && ptr == s.data() + s.size() && !s.empty() && v >= 1 && v <= 65535) {
      out = v;
    }
  };
  port("agent.debugger.port", ports.DebuggerPort);
  port("agent.debugger.https.port", ports.DebuggerHTTPSPort);
  port("agent.http.port", ports.HTTPPort);
  port("agent.https.port", ports.HTTPSPort);
  port("agent.skiffServerPort", ports.SkiffServerPort);
  return ports;
}

void Mount(Server& server, const Deps& deps) {
  server.SetWebAppDomain(deps.WebAppDomain);
  net::ServeMux& mux = server.Mux();
  const log::Logger& log = deps.Log;
  // Every handler holds its own copy of the dependencies it reads, `r`.
  auto route = [&](std::string_view pattern, auto r, auto fn) {
    MustHandle(
        mux, pattern,
        [r = std::move(r), fn](net::Request& req, net::ResponseWriter& w) { fn(r, req, w); }, log);
  };
  const SessionRoute sessions{deps.WebAppDomain, deps.SessionHost};
  const MockRoute mocks{deps.WebAppDomain, deps.MockProxy, deps.Log};

  MustHandle(
      mux, "/health",
      [](net::Request&, net::ResponseWriter& w) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write(R"({"status":"ok"})");
      },
      log);
  route("/info", InfoRoute{deps.Cfg, deps.Hostname, deps.AppiumURL, deps.Nuvo}, HandleInfo);
  route("/agent/ports", PortsRoute{deps.WebAppDomain, deps.Cfg, deps.JavaPorts, deps.Executors},
        HandlePorts);
  route("/start-java-agent", JavaRoute{deps.JavaControl, deps.Log, true}, HandleJava);
  route("/stop-java-agent", JavaRoute{deps.JavaControl, deps.Log, false}, HandleJava);
  if (deps.Identity) {
    route("/status", StatusRoute{deps.Identity, deps.Executors, deps.ActiveCounter, deps.Progress},
          HandleStatus);
    auto [prefix, home] = HomeHandler(deps);
    if (auto st = mux.Handle(prefix, std::move(home)); !st) {
      log.Error("control route not installed", log::String("route", prefix), log::Err(st.error()));
    }
  }
  if (deps.ExecutorCallback) {
    MustHandle(
        mux, "/internal/executor/announce",
        [cb = deps.ExecutorCallback](net::Request& req, net::ResponseWriter& w) {
          cb->Serve(req, w);
        },
        log);
  }
  if (deps.MockProxy) {
    route("/mock-proxy/start", mocks, HandleMockStart);
    route("/mock-proxy/stop", mocks, HandleMockStop);
    route("/mock-proxy/status", mocks, HandleMockStatus);
    route("/mock-proxy/install-ca-cert", mocks, HandleMockInstallCA);
  }
  if (deps.Termination) {
    route("/can-stop", deps.ActiveCounter,
          [](const std::shared_ptr<ActiveCounter>& active, net::Request& req,
             net::ResponseWriter& w) {
            if (req.method != "GET") return net::WriteError(w, kMethodNotAllowed, 405);
            if (active && active->ActiveCount() > 0) {
              return net::WriteError(w, "executions in flight", 409);
            }
            WriteStatus(w, 200);
          });
    route("/agent/termination", TerminationRoute{deps.Termination, deps.Log}, HandleTermination);
  }
  if (deps.UpgradeStatus && deps.Identity) {
    route("/agent/upgrade-status", UpgradeStatusRoute{deps.Identity, deps.UpgradeStatus, deps.Log},
          HandleUpgradeStatus);
  }
  if (deps.TWKEnsure) route("/twk/ensure", TarnwickRoute{deps.TWKEnsure, deps.Log}, HandleTWK);
  if (deps.SessionHost) {
    route("/session/start", sessions, HandleSessionStart);
    route("/session/stop", sessions, HandleSessionStop);
    route("/session/list", sessions,
          [](const SessionRoute& r, net::Request& req, net::ResponseWriter& w) {
            if (req.method != "GET") return net::WriteError(w, kMethodNotAllowed, 405);
            json::Writer jw;
            jw.BeginArray();
            for (const auto& s : r.host->List()) s.WriteJson(jw);
            jw.EndArray();
            WriteJSONValue(w, jw);
          });
  }
  if (deps.OnRestart) route("/restart-self", RestartRoute{deps.OnRestart, deps.Log}, HandleRestart);
  if (deps.DeviceRegistry) route("/devices", DevicesRoute{deps.DeviceRegistry}, HandleDevices);
  route("/browsers", BrowsersRoute{deps.Cfg.IsDocker, deps.Cfg.RootDir}, HandleBrowsers);
}

}  // namespace corvalt::client::control

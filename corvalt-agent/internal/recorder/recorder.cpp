#include "corvalt-agent/internal/recorder/recorder.h"

#include <fmt/format.h>

#include "corvalt-agent/internal/btrunner/session_config.h"
#include "corvalt-agent/internal/corsutil/corsutil.h"
#include "corvalt-agent/internal/server/server.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/proxy.h"
#include "foundation/net/router.h"
#include "foundation/net/server.h"
#include "foundation/net/tls.h"

namespace corvalt::agent::recorder {

namespace {

// The runner's replies to the open are small JSON objects; anything larger is cut for the error.
constexpr size_t kMaxRunnerReply = 1 << 20;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A decoded path made sendable again: each segment escaped, the slashes kept.
std::string EscapePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out += webapp::PathEscape(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// {"serverUrl": ..., "capabilities": {...}} with the capabilities in key order.
std::string DeviceSessionBody(const btagent::AppiumConfig& cfg) {
  json::Writer w;
  w.BeginObject().Member("serverUrl", cfg.server_url()).Key("capabilities");
  w.SortedObject(cfg.capabilities(),
                 [](json::Writer& out, const std::string& value) { out.String(value); });
  w.EndObject();
  return w.Finish().value_or("");
}

struct NodeDeviceSession {
  std::string session_id;
  std::string appium_session_id;
};

Result<NodeDeviceSession> DecodeNodeDeviceSession(std::string_view body) {
  NodeDeviceSession out;
  try {
    auto parsed = json::Parse(body);
    if (!parsed) return Fail(parsed.error());
    const nlohmann::json& j = *parsed;
    if (j.is_null()) return out;
    if (!j.is_object()) return Failf("reply is not a JSON object");
    for (auto [key, field] : {std::pair{"sessionId", &out.session_id},
                              std::pair{"appiumSessionId", &out.appium_session_id}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) return Failf("member {} is not a string", Quote(key));
      *field = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Failf("{}", e.what());
  }
  return out;
}

}  // namespace

SessionActionPath SplitSessionActionPath(std::string_view below_prefix) {
  size_t slash = below_prefix.find('/');
  if (slash == std::string_view::npos) return {std::string(below_prefix), std::nullopt};
  return {std::string(below_prefix.substr(0, slash)), std::string(below_prefix.substr(slash + 1))};
}

std::optional<std::string> RewriteMobileAIBody(std::string_view body, std::string_view session_id) {
  std::string_view text = TrimSpace(body);
  // "null" splits into no members, but it is not an object the runner could read a session from.
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto members = json::SplitObject(text);
  if (!members) return std::nullopt;
  std::string quoted;
  json::AppendString(quoted, session_id);
  bool replaced = false;
  for (auto& m : *members) {
    if (m.key == "sessionId") {
      m.value = quoted;
      replaced = true;
    }
  }
  if (!replaced) members->push_back({"sessionId", quoted});
  auto out = json::MarshalRawMap(*members);
  if (!out) return std::nullopt;
  return *out;
}

Handlers::Handlers(Deps deps)
    : deps_(std::move(deps)),
      node_base_(fmt::format("http://127.0.0.1:{}", deps_.NodeHTTPPort)),
      log_(deps_.Log.Named("recorder")) {
  net::ClientOptions co;
  co.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRunnerCallTimeout);
  client_ = std::make_shared<net::Client>(co);

  net::ReverseProxyOptions po;
  po.on_error = [log = log_](const net::Request& req, const Error& err) {
    log.Warn("recorder proxy upstream error", log::String("path", req.path), log::Err(err));
  };
  // The base is a literal loopback URL, so the proxy always accepts it.
  proxy_ = net::NewReverseProxy(node_base_, std::move(po)).value();
}

Handlers::~Handlers() = default;

std::string Handlers::AppiumSessionID() const {
  std::lock_guard lock(sid_mu_);
  return auto_opened_appium_sid_;
}

std::shared_ptr<net::Handler> Handlers::Routes() {
  auto mux = std::make_shared<net::ServeMux>();
  // Both patterns are fixed and distinct; registration cannot fail.
  (void)mux->Handle(
      kSessionActionsPrefix,
      corsutil::Wrap(net::MakeHandler([this](net::Request& r, net::ResponseWriter& w) {
                       ServeSessionAction(r, w);
                     }),
                     {corsutil::WithExtraOrigins(deps_.AllowedOrigins)}));
  (void)mux->Handle(
      kMobileAIPrefix,
      corsutil::Wrap(net::MakeHandler(
                         [this](net::Request& r, net::ResponseWriter& w) { ServeMobileAI(r, w); }),
                     {corsutil::WithExtraOrigins(deps_.AllowedOrigins)}));
  return corsutil::NormalizeBase(mux);
}

Status Handlers::OpenDeviceSession(const Context& ctx) {
  const models::EnvironmentEntity* payload = deps_.Payload.get();
  models::WebDriverSettingsDTO settings;
  if (payload != nullptr && payload->web_driver_settings) settings = *payload->web_driver_settings;
  settings.web_driver_server_url = deps_.AppiumURL;
  auto cfg = btrunner::BuildAppiumConfig(&settings, payload, btagent::PLATFORM_MOBILE);
  if (!cfg) return Failf("could not build appium capabilities");
  // The session lives as long as the recording: Appium must not end it between the user's
  // actions, and the app under inspection starts fresh.
  (*cfg->mutable_capabilities())["appium:newCommandTimeout"] = "0";
  (*cfg->mutable_capabilities())["appium:forceAppLaunch"] = "true";

  net::ClientRequest req;
  req.method = "POST";
  req.url = node_base_ + "/v1/device-sessions";
  req.headers.Set("Content-Type", "application/json");
  req.body = net::RequestBody::Bytes(DeviceSessionBody(*cfg));
  auto resp = client_->DoBuffered(ctx, std::move(req), kMaxRunnerReply);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Failf("child device-session status {}: {}", resp->status, resp->body);
  }
  auto session = DecodeNodeDeviceSession(resp->body);
  if (!session) return Fail(Error::Wrap(session.error(), "decode child device-session"));
  if (session->appium_session_id.empty()) return Failf("child returned empty appium session id");

  int64_t inspection_id = payload != nullptr ? payload->mobile_inspection_id.value_or(0) : 0;
  {
    std::lock_guard lock(sid_mu_);
    auto_opened_appium_sid_ = session->appium_session_id;
  }
  mobile_session_id_.store(inspection_id);
  ReportInspection(inspection_id, "STARTED", session->appium_session_id);
  return Ok();
}

void Handlers::ServeSessionAction(net::Request& req, net::ResponseWriter& w) {
  auto parts = SplitSessionActionPath(
      std::string_view(req.path).substr(std::min(req.path.size(), kSessionActionsPrefix.size())));
  if (parts.id.empty()) {
    net::WriteError(w, "missing session id", 404);
    return;
  }
  if (!parts.rest && req.method == "DELETE") {
    CloseSession(req, w, parts.id);
    return;
  }
  std::string sid = AppiumSessionID();
  if (!sid.empty() && sid != parts.id) {
    std::string path = std::string(kSessionActionsPrefix) + sid;
    if (parts.rest) path += "/" + *parts.rest;
    req.raw_path = EscapePath(path);
    req.path = std::move(path);
    req.target = req.raw_query.empty() ? req.raw_path : req.raw_path + "?" + req.raw_query;
  }
  proxy_->Serve(req, w);
}

void Handlers::CloseSession(net::Request& req, net::ResponseWriter& w, const std::string& path_id) {
  std::string sid = AppiumSessionID();
  const std::string& id = sid.empty() ? path_id : sid;
  net::ClientRequest out;
  out.method = "DELETE";
  out.url = fmt::format("{}/v1/device-sessions/{}", node_base_, webapp::PathEscape(id));
  auto resp = client_->Do(req.ctx, std::move(out));
  if (!resp) {
    net::WriteError(w, "upstream error: " + resp.error().Message(), 502);
    return;
  }
  // The session stays "opened" here: later actions are still sent to it.
  ReportInspection(mobile_session_id_.load(), "FINISHED", id);
  w.WriteHeader(resp->status);
}

void Handlers::ServeMobileAI(net::Request& req, net::ResponseWriter& w) {
  std::string sid = AppiumSessionID();
  std::unique_ptr<net::StringBodyReader> replaced;
  if (!sid.empty() && req.method == "POST" && req.body != nullptr) {
    auto body = req.body->ReadAll(kMaxMobileAIBody);
    if (!body) {
      if (body.error().Is(net::kErrBodyTooLarge)) {
        net::WriteError(w, "request body too large", 413);
      } else {
        // Part of the body is gone; forwarding the rest would hand the runner a broken request.
        net::WriteError(w, "reading request body: " + body.error().Message(), 400);
      }
      return;
    }
    std::string data = std::move(*body);
    if (auto rewritten = RewriteMobileAIBody(data, sid)) data = std::move(*rewritten);
    req.content_length = static_cast<int64_t>(data.size());
    req.headers.Set("Content-Length", std::to_string(data.size()));
    replaced = std::make_unique<net::StringBodyReader>(std::move(data));
    req.body = replaced.get();
  }
  proxy_->Serve(req, w);
}

void Handlers::ReportInspection(int64_t inspection_id, std::string_view status,
                                const std::string& session_id) {
  if (inspection_id == 0 || deps_.AgentUUID.empty() || deps_.WebappJWT.empty() || !deps_.Webapp) {
    return;
  }
  webapp::MobileInspectionUpdateRequest u;
  u.id = inspection_id;
  u.status = std::string(status);
  u.started_at = NowMillis();
  u.last_active_at = u.started_at;
  u.root_session_id = session_id;
  u.session_id = session_id;
  u.agent_hostname = deps_.Webapp->Hostname();
  // Not the caller's context: a page that goes away right after closing its session must not
  // cancel the report of it.
  auto st = deps_.Webapp->UpdateMobileInspectionSession(Context::Background(), deps_.WebappJWT,
                                                        deps_.AgentUUID, inspection_id, u);
  if (!st) {
    log_.Warn("mobile inspection update failed", log::String("status", status),
              log::Err(st.error()));
  }
}

Result<std::unique_ptr<Server>> Server::Start(const std::string& cert_path,
                                              const std::string& key_path, Deps deps) {
  std::unique_ptr<Server> s(new Server());
  s->log_ = deps.Log.Named("recorder");
  auto tls = net::LoadTlsConfig(cert_path, key_path);
  if (!tls) return Fail(Error::Wrap(tls.error(), "load recorder tls cert"));

  const int node_port = deps.NodeHTTPPort;
  const bool auto_open = deps.Payload && deps.Payload->web_driver_settings.has_value();
  std::vector<std::string> allowed_origins = deps.AllowedOrigins;
  std::vector<uint32_t> local_users = deps.AllowedLocalUsers;
  s->handlers_ = std::make_shared<Handlers>(std::move(deps));

  net::ServerOptions so;
  // Pages reach the front under the names of its certificate. Both routes forward their bodies
  // to the runner as received: neither is held to JSON.
  so.handler = corsutil::Guard(
      s->handlers_->Routes(), std::move(allowed_origins), net::CertificateDNSNames(tls->cert_pem),
      {}, corsutil::LocalCallers{.log = s->log_, .allowed = local_users, .listener = "recorder"});
  so.address = "127.0.0.1";
  so.port = 0;
  so.tls = std::move(*tls);
  auto reported = std::make_shared<std::atomic<bool>>(false);
  so.error_log = [log = s->log_, stopping = s->stopping_, reported](std::string_view msg) {
    log.Debug("recorder server", log::String("detail", msg));
    // A listener that can no longer accept ends the front's serving: nothing reaches the runner
    // any more, which the session's log must say once.
    if (auto cause = server::LostListener(msg);
        cause && !stopping->load() && !reported->exchange(true)) {
      log.Error("recorder server stopped unexpectedly", log::Err(Error::New("accept: " + *cause)));
    }
  };
  auto http = std::make_unique<net::Server>(std::move(so));
  if (auto st = http->Listen(); !st) return Fail(Error::Wrap(st.error(), "recorder listen"));
  if (auto st = http->Start(); !st) return Fail(Error::Wrap(st.error(), "recorder listen"));
  s->http_ = std::move(http);
  s->port_ = s->http_->Port();
  s->log_.Info("recorder front listening", log::Int("port", s->port_),
               log::Int("nodeHttpPort", node_port));

  if (auto_open) {
    if (auto st = s->handlers_->OpenDeviceSession(Context::Background()); !st) {
      s->log_.Warn("recorder auto-open failed; first action will surface it", log::Err(st.error()));
    } else {
      s->log_.Info("recorder auto-opened device session",
                   log::String("appiumSessionId", s->handlers_->AppiumSessionID()));
    }
  }
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  std::call_once(stopped_, [this] {
    if (!http_) return;
    stopping_->store(true);
    if (auto st = http_->Shutdown(kStopTimeout); !st) {
      log_.Warn("recorder server graceful shutdown failed, forcing close", log::Err(st.error()));
      http_->Close();
    }
    log_.Info("recorder front stopped", log::Int("port", port_));
  });
}

}  // namespace corvalt::agent::recorder

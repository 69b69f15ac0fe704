#include "corvalt-agent/internal/debugger/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "agent/DebuggerEventService.rpc.h"
#include "agent/DebuggerNotificationService.rpc.h"
#include "agent/RecorderControlService.rpc.h"
#include "corvalt-agent/internal/btrunner/client.h"
#include "corvalt-agent/internal/corsutil/corsutil.h"
#include "corvalt-agent/internal/httpx/httpx.h"
#include "corvalt-agent/internal/proxyutil/proxyutil.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"
#include "foundation/net/client.h"
#include "foundation/net/guard.h"
#include "foundation/net/router.h"
#include "foundation/net/server.h"
#include "foundation/net/tls.h"

namespace corvalt::agent::debugger {

namespace {

constexpr std::string_view kDevicePrefix = "/agent/api/v1/device_sessions/";
constexpr std::string_view kActionsPrefix = "/agent/api/v2/session_actions/";
constexpr size_t kMaxDebugPointsBody = 1 << 20;
// A case has far fewer steps; a longer list is refused before any work.
constexpr size_t kMaxDebugPoints = 10000;

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void WriteOK(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  (void)w.Write("OK");
}

void WriteJSONError(net::ResponseWriter& w, int status, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = message;
  httpx::WriteJSON(w, status, body);
}

// Routes that stop or drive the run: only POST and PUT, so that a page cannot drive the run by
// making the browser fetch a URL (an image, a link), which sends no preflight.
bool RequireDrivingMethod(net::ResponseWriter& w, const net::Request& req) {
  if (req.method == "POST" || req.method == "PUT") return true;
  w.Header().Set("Allow", "POST, PUT");
  net::WriteError(w, "method not allowed", 405);
  return false;
}

// ---- Connect services --------------------------------------------------------------------

class EventService final : public proto::UnimplementedDebuggerEventServiceHandler {
 public:
  explicit EventService(std::shared_ptr<Bridge> b) : b_(std::move(b)) {}
  using R = Result<proto::DebuggerEventResponse>;
  using Call = rpc::ServerCall;

  R HandleDebuggerLaunchAction(Call& c, const google::protobuf::Empty&) override {
    return b_->HandleDebuggerLaunchAction(c.ctx());
  }
  R HandleResumeAction(Call& c, const proto::ResumeEventRequest& r) override {
    return b_->HandleResumeAction(c.ctx(), r);
  }
  R HandleResumeRemoveDebugPointAction(Call& c, const google::protobuf::Empty&) override {
    return b_->HandleResumeRemoveDebugPointAction(c.ctx());
  }
  R HandleSkipOverAction(Call& c, const proto::SkipOverRequest& r) override {
    return b_->HandleSkipOverAction(c.ctx(), r);
  }
  R HandleStepOverAction(Call& c, const proto::StepOverRequest& r) override {
    return b_->HandleStepOverAction(c.ctx(), r);
  }
  R HandleElementSearchAction(Call& c, const proto::ElementSearchRequest& r) override {
    return b_->HandleElementSearchAction(c.ctx(), r);
  }
  R HandleInsertDebugPointAction(Call& c, const proto::InsertDebugPointRequest& r) override {
    return b_->HandleInsertDebugPointAction(c.ctx(), r);
  }
  R HandleRunTillDebugPointAction(Call& c, const proto::RunTillDebugPointRequest& r) override {
    return b_->HandleRunTillDebugPointAction(c.ctx(), r);
  }
  R HandleRunThisStepAction(Call& c, const google::protobuf::Empty&) override {
    return b_->HandleRunThisStepAction(c.ctx());
  }
  R HandleRerunAction(Call& c, const google::protobuf::Empty&) override {
    return b_->HandleRerunAction(c.ctx());
  }
  R HandleDetachAction(Call& c, const proto::DetachEventRequest& r) override {
    return b_->HandleDetachAction(c.ctx(), r);
  }
  R HandleRestartSession(Call& c, const google::protobuf::Empty&) override {
    return b_->HandleRestartSession(c.ctx());
  }
  R HandleOnDemandPauseAction(Call& c, const google::protobuf::Empty&) override {
    return b_->HandleOnDemandPauseAction(c.ctx());
  }
  R HandleRunFromHereAction(Call& c, const proto::RunFromHereRequest& r) override {
    return b_->HandleRunFromHereAction(c.ctx(), r);
  }
  // handleApplyAiResultAction stays unimplemented.

 private:
  std::shared_ptr<Bridge> b_;
};

class NotificationService final : public proto::DebuggerNotificationServiceHandler {
 public:
  explicit NotificationService(std::shared_ptr<Bridge> b) : b_(std::move(b)) {}

  Result<proto::DebuggerLaunchNotification> StartSession(rpc::ServerCall&,
                                                         const google::protobuf::Empty&) override {
    b_->Logger().Info("skiff started debug session");
    return b_->Launch();
  }
  Status GetTestStepLiveResults(
      rpc::ServerCall& c, const google::protobuf::Empty&,
      rpc::ServerStream<proto::TestStepStatusNotificationDTO>& s) override {
    return b_->StreamSteps(c.ctx(), [&](const auto& n) { return s.Send(n); });
  }
  Status GetTestCaseLiveResults(
      rpc::ServerCall& c, const google::protobuf::Empty&,
      rpc::ServerStream<proto::TestCaseResultNotificationDTO>& s) override {
    return b_->StreamCases(c.ctx(), [&](const auto& n) { return s.Send(n); });
  }
  Status HandleElementSearch(rpc::ServerCall& c, const google::protobuf::Empty&,
                             rpc::ServerStream<proto::ElementSearchNotificationDTO>& s) override {
    return b_->StreamElements(c.ctx(), [&](const auto& n) { return s.Send(n); });
  }

 private:
  std::shared_ptr<Bridge> b_;
};

class RecorderControl final : public proto::RecorderControlServiceHandler {
 public:
  RecorderControl(const log::Logger& logger, std::shared_ptr<Bridge> b)
      : log_(logger.Named("recorder-control")), b_(std::move(b)) {}

  Result<proto::ForwardRecorderActionResponse> ForwardRecorderAction(
      rpc::ServerCall&, const proto::ForwardRecorderActionRequest& req) override {
    auto [bt, session] = b_->DebugTarget();
    std::string result = !bt || session.empty() ? "no_active_session" : "bundle_not_loaded";
    log_.Debug("forward recorder action", log::String("action", req.action()),
               log::String("result", result));
    proto::ForwardRecorderActionResponse out;
    out.set_success(false);
    out.set_error(result);
    return out;
  }

  Result<proto::RequestScreenshotResponse> RequestScreenshot(
      rpc::ServerCall& c, const proto::RequestScreenshotRequest& req) override {
    proto::RequestScreenshotResponse out;
    auto [bt, session] = b_->DebugTarget();
    if (!bt || session.empty()) {
      out.set_success(false);
      out.set_error("no_active_session");
      return out;
    }
    auto shot = bt->GetLiveScreenshot(c.ctx(), session);
    if (!shot) {
      log_.Warn("live screenshot failed", log::String("retrievalId", req.screenshotretrievalid()),
                log::Err(shot.error()));
      out.set_success(false);
      out.set_error(shot.error().Message());
      return out;
    }
    out.set_success(true);
    out.set_base64data(*shot);  // the runner already sends Base64 text
    return out;
  }

 private:
  log::Logger log_;
  std::shared_ptr<Bridge> b_;
};

// ---- REST routes -------------------------------------------------------------------------

// A reverse proxy to the runner's HTTP API, built for each request from the port in force.
std::shared_ptr<net::Handler> BTHTTPProxy(const Bridge& b, std::string warning,
                                          const log::Logger& logger,
                                          std::shared_ptr<net::Client> client) {
  int port = b.BTHTTPPort();
  if (port == 0) return nullptr;
  auto p = proxyutil::NewReverseProxy("http://127.0.0.1:" + std::to_string(port),
                                      std::move(warning), logger, std::move(client));
  return p ? *p : nullptr;
}

std::shared_ptr<net::Client> ProxyClient() {
  net::ClientOptions co;
  co.follow_redirects = false;
  return std::make_shared<net::Client>(co);
}

class DeviceSessions final : public net::Handler {
 public:
  DeviceSessions(std::shared_ptr<Bridge> b, std::function<void()> stop_run,
                 const log::Logger& logger)
      : b_(std::move(b)),
        stop_run_(std::move(stop_run)),
        log_(logger.Named("device-sessions")),
        client_(ProxyClient()) {}

  void Serve(net::Request& req, net::ResponseWriter& w) override {
    std::string_view rest = req.path;
    if (StartsWith(rest, kDevicePrefix)) rest.remove_prefix(kDevicePrefix.size());
    using A = btagent::DebugControlRequest;
    const Context& ctx = req.ctx;
    if (StartsWith(rest, "resume_execution")) {
      if (RequireDrivingMethod(w, req)) Command(w, b_->ControlAction(ctx, A::ACTION_RESUME));
    } else if (rest == "pause_execution") {
      if (RequireDrivingMethod(w, req)) {
        Command(w, b_->ControlAction(ctx, A::ACTION_ON_DEMAND_PAUSE));
      }
    } else if (StartsWith(rest, "step_over")) {
      if (RequireDrivingMethod(w, req)) Command(w, b_->ControlAction(ctx, A::ACTION_STEP_OVER));
    } else if (StartsWith(rest, "skip_over")) {
      if (RequireDrivingMethod(w, req)) Command(w, b_->HandleSkipOverAction(ctx, {}));
    } else if (rest == "restart_execution") {
      if (RequireDrivingMethod(w, req)) Command(w, b_->HandleRestartSession(ctx));
    } else if (rest == "debugpoints" && req.method == "PUT") {
      SyncDebugPoints(req, w);
    } else if (StartsWith(rest, "stop_execution/")) {
      if (!RequireDrivingMethod(w, req)) return;
      log_.Info("stop_execution received; canceling run");
      WriteOK(w);
      (void)w.Flush();
      b_->Close();
      if (stop_run_) stop_run_();
    } else if (StartsWith(rest, "capture_page_context")) {
      CapturePageContext(req, w);
    } else {
      log_.Debug("device_sessions stub", log::String("path", req.path),
                 log::String("method", req.method));
      httpx::WriteJSON(w, 200, nlohmann::ordered_json::object());
    }
  }

 private:
  // A command the bridge reports as failed (no session, runner refusal) is still "OK": the
  // REST form has no way to carry the reply, and the clients follow the notifications.
  static void Command(net::ResponseWriter& w, const proto::DebuggerEventResponse&) { WriteOK(w); }

  void SyncDebugPoints(net::Request& req, net::ResponseWriter& w) {
    auto text = httpx::ReadFirstJSONValue(req, kMaxDebugPointsBody);
    if (!text) {
      net::WriteError(w, text.error().Message(), 400);
      return;
    }
    std::vector<int64_t> wanted;
    try {
      auto j = nlohmann::json::parse(*text);
      if (!j.is_object())
        throw nlohmann::json::type_error::create(302, "body is not an object", nullptr);
      if (auto it = j.find("debugPoints"); it != j.end() && !it->is_null()) {
        if (it->is_array() && it->size() > kMaxDebugPoints) {
          net::WriteError(w, fmt::format("too many debug points (at most {})", kMaxDebugPoints),
                          413);
          return;
        }
        // Step ids: a fraction or a number past int64 is refused, never rounded or wrapped.
        auto ids = json::ReadIntArray(*it);
        if (!ids) {
          net::WriteError(w, "debugPoints: " + ids.error().Message(), 400);
          return;
        }
        wanted = std::move(*ids);
      }
    } catch (const std::exception& e) {
      net::WriteError(w, e.what(), 400);
      return;
    }
    // Failed toggles are logged and rolled back by the bridge; the route still answers "OK".
    b_->SyncDebugPoints(req.ctx, wanted);
    WriteOK(w);
  }

  void CapturePageContext(net::Request& req, net::ResponseWriter& w) {
    auto [bt, session] = b_->DebugTarget();
    if (session.empty()) {
      WriteJSONError(w, 404, "No active browser session found. Please ensure the test is running.");
      return;
    }
    auto proxy = BTHTTPProxy(*b_, "page-context proxy upstream error", log_, client_);
    if (!proxy) {
      WriteJSONError(w, 503, "page context surface not ready");
      return;
    }
    req.path = "/v1/page-context/" + session;
    req.raw_path = req.path;
    proxy->Serve(req, w);
  }

  std::shared_ptr<Bridge> b_;
  std::function<void()> stop_run_;
  log::Logger log_;
  std::shared_ptr<net::Client> client_;
};

// "%XX" sequences decoded; a malformed one is kept as it is.
std::string PercentDecoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One path segment with everything but the unreserved characters escaped.
std::string PercentEncodedSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

class SessionActions final : public net::Handler {
 public:
  SessionActions(std::shared_ptr<Bridge> b, const log::Logger& logger)
      : b_(std::move(b)), log_(logger.Named("session-actions")), client_(ProxyClient()) {}

  void Serve(net::Request& req, net::ResponseWriter& w) override {
    // The path goes on escaped exactly as it came: decoding it here would turn "%3F" into a
    // query and "%2E%2E" into a step up on the runner's side. Only the session segment is
    // swapped for the driver's.
    std::string_view rest = req.raw_path.empty() ? std::string_view(req.path) : req.raw_path;
    if (StartsWith(rest, kActionsPrefix)) rest.remove_prefix(kActionsPrefix.size());
    auto slash = rest.find('/');
    std::string_view raw_session = rest.substr(0, slash);
    if (raw_session.empty()) {
      net::WriteError(w, "missing session id", 404);
      return;
    }
    auto [url, appium] = b_->AppiumTarget();
    if (appium.empty()) {
      net::WriteError(w, "driver session not ready", 503);
      return;
    }
    if (PercentDecoded(raw_session) != appium) {
      std::string tail = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
      req.raw_path = std::string(kActionsPrefix) + PercentEncodedSegment(appium) + tail;
      req.path = std::string(kActionsPrefix) + appium + PercentDecoded(tail);
    }
    auto proxy = BTHTTPProxy(*b_, "device REST proxy upstream error", log_, client_);
    if (!proxy) {
      net::WriteError(w, "device surface not ready", 503);
      return;
    }
    proxy->Serve(req, w);
  }

 private:
  std::shared_ptr<Bridge> b_;
  log::Logger log_;
  std::shared_ptr<net::Client> client_;
};

}  // namespace

std::shared_ptr<proto::DebuggerEventServiceHandler> NewEventService(std::shared_ptr<Bridge> b) {
  return std::make_shared<EventService>(std::move(b));
}

std::shared_ptr<proto::DebuggerNotificationServiceHandler> NewNotificationService(
    std::shared_ptr<Bridge> b) {
  return std::make_shared<NotificationService>(std::move(b));
}

std::shared_ptr<proto::RecorderControlServiceHandler> NewRecorderControl(
    const log::Logger& logger, std::shared_ptr<Bridge> b) {
  return std::make_shared<RecorderControl>(logger, std::move(b));
}

std::shared_ptr<net::Handler> NewDeviceSessions(std::shared_ptr<Bridge> b,
                                                std::function<void()> stop_run,
                                                const log::Logger& logger) {
  return std::make_shared<DeviceSessions>(std::move(b), std::move(stop_run), logger);
}

std::shared_ptr<net::Handler> NewSessionActions(std::shared_ptr<Bridge> b,
                                                const log::Logger& logger) {
  return std::make_shared<SessionActions>(std::move(b), logger);
}

// ---- Server ------------------------------------------------------------------------------

Result<std::unique_ptr<Server>> Start(ServerConfig cfg) {
  auto log = cfg.Logger.Named("debugger");
  auto tls = net::LoadTlsConfig(cfg.CertPath, cfg.KeyPath);
  if (!tls) return Fail(Error::Wrap(tls.error(), "load debugger tls cert"));
  if (auto st = net::ValidateTlsConfig(*tls); !st) {
    return Fail(Error::Wrap(st.error(), "load debugger tls cert"));
  }
  auto lis = net::Listener::Listen("127.0.0.1", 0);
  if (!lis) return Fail(Error::Wrap(lis.error(), "debugger listen"));

  auto mux = std::make_shared<net::ServeMux>();
  std::string event_path, notification_path;
  auto mount = [&](std::pair<std::string, std::shared_ptr<net::Handler>> h) -> Status {
    return mux->Handle(h.first, h.second);
  };
  if (cfg.EventHandler) {
    auto h = proto::NewDebuggerEventServiceHandler(cfg.EventHandler);
    event_path = h.first;
    if (auto st = mount(std::move(h)); !st) return Fail(st.error());
  }
  if (cfg.NotificationHandler) {
    auto h = proto::NewDebuggerNotificationServiceHandler(cfg.NotificationHandler);
    notification_path = h.first;
    if (auto st = mount(std::move(h)); !st) return Fail(st.error());
  }
  if (cfg.RecorderHandler) {
    if (auto st = mount(proto::NewRecorderControlServiceHandler(cfg.RecorderHandler)); !st) {
      return Fail(st.error());
    }
  }
  if (cfg.Bridge) {
    if (auto st = mux->Handle(std::string(kActionsPrefix), NewSessionActions(cfg.Bridge, log));
        !st) {
      return Fail(st.error());
    }
    if (auto st = mux->Handle(std::string(kDevicePrefix),
                              NewDeviceSessions(cfg.Bridge, cfg.StopRun, log));
        !st) {
      return Fail(st.error());
    }
  }
  // The debug-point synchronisation is the one REST route with a body; the RPC routes check
  // their own content types.
  auto json_routes = net::JSONRoutes(
      {"PUT /agent/api/v1/device_sessions/debugpoints", "PUT /api/v1/device_sessions/debugpoints"});
  if (!json_routes) return Fail(json_routes.error());
  auto handler = corsutil::Guard(
      corsutil::Wrap(
          corsutil::NormalizeBase(mux),
          {corsutil::WithExposeHeaders("Grpc-Status, Grpc-Message, Grpc-Status-Details-Bin"),
           corsutil::WithExtraOrigins(cfg.AllowedOrigins)}),
      cfg.AllowedOrigins, net::CertificateDNSNames(tls->cert_pem), std::move(*json_routes),
      corsutil::LocalCallers{
          .log = log, .allowed = cfg.AllowedLocalUsers, .listener = "debugger server"});

  net::ServerOptions so;
  so.handler = handler;
  so.listener = std::move(*lis);
  so.tls = std::move(*tls);
  so.error_log = [log](std::string_view msg) {
    log.Debug("debugger server", log::String("error", msg));
  };
  auto srv = std::unique_ptr<Server>(new Server());
  srv->log_ = log;
  srv->http_ = std::make_unique<net::Server>(std::move(so));
  if (auto st = srv->http_->Start(); !st) {
    log.Error("debugger server stopped unexpectedly", log::Err(st.error()));
    return Fail(Error::Wrap(st.error(), "debugger listen"));
  }
  srv->port_ = srv->http_->Port();
  log.Info("debugger gRPC server listening", log::Int("port", srv->port_),
           log::String("event_path", event_path),
           log::String("notification_path", notification_path));
  return srv;
}

void Server::Stop() {
  if (!http_) return;
  if (auto st = http_->Shutdown(std::chrono::seconds(5)); !st) {
    log_.Warn("debugger server graceful shutdown failed, forcing close", log::Err(st.error()));
    http_->Close();
  }
  http_.reset();
  log_.Info("debugger gRPC server stopped", log::Int("port", port_));
}

Server::~Server() { Stop(); }

}  // namespace corvalt::agent::debugger

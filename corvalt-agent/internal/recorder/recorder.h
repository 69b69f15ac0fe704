// The recording front: the loopback HTTPS server behind which a recording session's BT Runner
// sits. The platform's recorder pages call it from the browser with session actions and mobile
// AI requests; the front makes those refer to the device session that it opened itself when it
// started (the pages know only their own session ids) and forwards them to the runner's plain
// HTTP API. It also reports the mobile inspection to the web application as started when the
// device session opens and as finished when the page closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvalt-agent/internal/models/models.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/http.h"

namespace corvalt::net {
class Client;
class Server;
}  // namespace corvalt::net

namespace corvalt::agent::webapp {
class Client;
}

namespace corvalt::agent::recorder {

inline constexpr std::string_view kSessionActionsPrefix = "/agent/api/v2/session_actions/";
inline constexpr std::string_view kMobileAIPrefix = "/agent/api/v1/mobile_ai/";

// Calls of the front to the runner (open, close) end within this time.
inline constexpr auto kRunnerCallTimeout = std::chrono::seconds(180);
// Graceful stop of the front, then the remaining connections are closed.
inline constexpr auto kStopTimeout = std::chrono::seconds(5);
// Mobile AI bodies are read whole to put the session id in; larger ones are refused (413).
inline constexpr size_t kMaxMobileAIBody = 64 << 20;

struct Deps {
  int NodeHTTPPort = 0;  // the runner's plain HTTP port
  std::string AppiumURL;
  std::shared_ptr<webapp::Client> Webapp;
  std::string WebappJWT;  // the session's bearer token; never logged
  std::string AgentUUID;
  // The session payload (may be absent): its webDriverSettings and mobileInspectionId.
  std::shared_ptr<const models::EnvironmentEntity> Payload;
  log::Logger Log;
  // Exact origins of pages allowed besides the web application's (CV_ALLOWED_ORIGINS).
  std::vector<std::string> AllowedOrigins;
  // Users of this machine besides the agent's own and root that may call the front
  // (CV_ALLOWED_LOCAL_USERS).
  std::vector<uint32_t> AllowedLocalUsers;
};

// The request handling of the front, without a listener (the server below wraps it; tests
// drive it directly).
class Handlers {
 public:
  explicit Handlers(Deps deps);
  ~Handlers();

  // The routes behind path normalisation and the cross-origin wrapper (the server puts the
  // loopback guard in front: Host and Origin).
  std::shared_ptr<net::Handler> Routes();

  // Opens the device session in the runner from the payload's webDriverSettings and reports
  // the inspection "STARTED". Errors: "could not build appium capabilities", the transport
  // error, "decode child device-session: ...", "child returned empty appium session id",
  // "child device-session status <code>: <body>".
  Status OpenDeviceSession(const Context& ctx);

  // The Appium session id the front opened ("" before).
  std::string AppiumSessionID() const;

 private:
  void ServeSessionAction(net::Request& req, net::ResponseWriter& w);
  void ServeMobileAI(net::Request& req, net::ResponseWriter& w);
  void CloseSession(net::Request& req, net::ResponseWriter& w, const std::string& path_id);
  void ReportInspection(int64_t inspection_id, std::string_view status,
                        const std::string& session_id);

  Deps deps_;
  std::string node_base_;
  log::Logger log_;
  std::shared_ptr<net::Client> client_;  // the front's own calls to the runner
  std::shared_ptr<net::Handler> proxy_;
  std::atomic<int64_t> mobile_session_id_{0};
  // Written once by the open; read by every request.
  mutable std::mutex sid_mu_;
  std::string auto_opened_appium_sid_;
};

class Server {
 public:
  // Loads the PEM key pair ("load recorder tls cert: ..."), listens with TLS on 127.0.0.1 at a
  // port the system chooses ("recorder listen: ..."), serves, and when the payload has
  // webDriverSettings opens the device session before returning (a failure there is only
  // logged: the front keeps serving, without rewriting).
  static Result<std::unique_ptr<Server>> Start(const std::string& cert_path,
                                               const std::string& key_path, Deps deps);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  Handlers& handlers() { return *handlers_; }

  // Graceful within kStopTimeout, then forced. Safe to call more than once.
  void Stop();

 private:
  Server() = default;
  log::Logger log_;
  std::shared_ptr<Handlers> handlers_;
  std::unique_ptr<net::Server> http_;
  int port_ = 0;
  std::once_flag stopped_;
  // Set before a deliberate stop, so that only another end of serving counts as unexpected.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

// Splits the path below the session-actions prefix into the session id and the rest ("abc/click"
// -> {"abc", "click"}; "abc" -> {"abc", nullopt}; "abc/" -> {"abc", ""}).
struct SessionActionPath {
  std::string id;
  std::optional<std::string> rest;
};
SessionActionPath SplitSessionActionPath(std::string_view below_prefix);

// Sets "sessionId" of a JSON object text to `session_id` and writes the object with its keys
// sorted; nullopt when the text is not a JSON object.
std::optional<std::string> RewriteMobileAIBody(std::string_view body, std::string_view session_id);

}  // namespace corvalt::agent::recorder

// The local debugger server of a debug run launched by the client agent: HTTPS on 127.0.0.1 at
// a port the system chooses (ALPN h2 and http/1.1), serving on one port the Connect, gRPC and
// gRPC-Web forms of DebuggerEventService, DebuggerNotificationService and
// RecorderControlService, the device-session REST routes and the session-action proxy to the
// BT Runner's HTTP API. Browser pages of the web application reach it across origins; pages of
// any other origin, requests naming another host and non-JSON debug-point bodies are refused.
//
// Executor mode starts it for a local debug run:
//   auto bridge = debugger::NewBridge(logger, debugger::BuildLaunch(env, server_url));
//   auto srv = debugger::Start({.CertPath = cfg.tls_cert, .KeyPath = cfg.tls_key,
//       .EventHandler = debugger::NewEventService(bridge),
//       .NotificationHandler = debugger::NewNotificationService(bridge),
//       .RecorderHandler = debugger::NewRecorderControl(logger, bridge),
//       .Bridge = bridge, .StopRun = cancel_run, .Logger = logger});
//   ... announce (*srv)->Port() ..., run ..., bridge->Close(); (*srv)->Stop();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvalt-agent/internal/debugger/bridge.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/http.h"

// The generated service handlers are only passed around here; their headers (and the
// notification schema behind them) stay with the sources that implement or call them.
namespace proto {
class DebuggerEventServiceHandler;
class DebuggerNotificationServiceHandler;
class RecorderControlServiceHandler;
}  // namespace proto

namespace corvalt::net {
class Server;
}

namespace corvalt::agent::debugger {

struct ServerConfig {
  std::string CertPath;
  std::string KeyPath;
  std::shared_ptr<proto::DebuggerEventServiceHandler> EventHandler;
  std::shared_ptr<proto::DebuggerNotificationServiceHandler> NotificationHandler;
  std::shared_ptr<proto::RecorderControlServiceHandler> RecorderHandler;
  // The bridge behind the REST routes; without one they are not mounted.
  std::shared_ptr<debugger::Bridge> Bridge;
  // Cancels the whole run.
  std::function<void()> StopRun;
  log::Logger Logger;
  // Exact origins of pages allowed besides the web application's (CV_ALLOWED_ORIGINS).
  std::vector<std::string> AllowedOrigins;
  // Users of this machine besides the agent's own and root that may call
  // (CV_ALLOWED_LOCAL_USERS).
  std::vector<uint32_t> AllowedLocalUsers;
};

class Server {
 public:
  ~Server();
  int Port() const { return port_; }
  // Orderly stop: requests in flight get up to 5 s, then the rest is closed. Idempotent.
  void Stop();

 private:
  friend Result<std::unique_ptr<Server>> Start(ServerConfig cfg);
  Server() = default;
  log::Logger log_;
  std::unique_ptr<net::Server> http_;
  int port_ = 0;
};

// Starts serving on its own threads; "load debugger tls cert: ..." or "debugger listen: ...".
Result<std::unique_ptr<Server>> Start(ServerConfig cfg);

// The bridge as the two Connect services.
std::shared_ptr<proto::DebuggerEventServiceHandler> NewEventService(std::shared_ptr<Bridge> b);
std::shared_ptr<proto::DebuggerNotificationServiceHandler> NewNotificationService(
    std::shared_ptr<Bridge> b);
// Recorder actions and live screenshots of the session that the bridge targets.
std::shared_ptr<proto::RecorderControlServiceHandler> NewRecorderControl(const log::Logger& logger,
                                                                         std::shared_ptr<Bridge> b);

// The REST routes, also usable without a listener (tests, other fronts).
std::shared_ptr<net::Handler> NewDeviceSessions(std::shared_ptr<Bridge> b,
                                                std::function<void()> stop_run,
                                                const log::Logger& logger);
std::shared_ptr<net::Handler> NewSessionActions(std::shared_ptr<Bridge> b,
                                                const log::Logger& logger);

}  // namespace corvalt::agent::debugger

// The control server on the starter port: the TLS API (HTTP/2 and HTTP/1.1 by ALPN) that the web
// application's pages, the Skiff desktop companion, the upgrade manager and the execution agents
// call. The owner builds it, mounts the routes its dependencies allow, binds, serves on a task
// of its own and shuts it down gracefully.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/corsutil/corsutil.h"
#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/executors/executors.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "corvalt-client/internal/lifecycle/progress.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/json/json.h"
#include "foundation/log/log.h"
#include "foundation/net/http.h"
#include "foundation/net/router.h"
#include "foundation/net/server.h"
#include "foundation/net/tls.h"

namespace corvalt::net {
class Server;
}
namespace corvalt::client::control {

// The number of running execution children (the dispatcher).
class ActiveCounter {
 public:
  virtual ~ActiveCounter() = default;
  virtual int ActiveCount() const = 0;
};

class AppiumURLProvider {
 public:
  virtual ~AppiumURLProvider() = default;
  virtual std::string URL() const = 0;
};

struct UpgradeStatusUpdate {
  std::string status;
  std::string message;
};

class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual Status ReportUpgradeStatus(const Context& ctx, const std::string& uuid,
                                     const std::string& token,
                                     const UpgradeStatusUpdate& update) = 0;
};

// A Windows desktop driver (WinAppDriver, Tarnwick) started on demand for a run or a session, and
// by "/twk/ensure" (mode "both").
class WindowsDriver {
 public:
  virtual ~WindowsDriver() = default;
  struct Started {
    std::string host;
    int port = 0;
    // Stops what the start started, if anything (a resident driver stays).
    std::function<void()> release;
    // "http://<host>:<port>"
    std::string URL() const { return "http://" + host + ":" + std::to_string(port); }
  };
  // Waits, never beyond `ctx`, until the driver accepts connections.
  virtual Result<Started> StartForRun(const Context& ctx) = 0;
};

class JavaController {
 public:
  virtual ~JavaController() = default;
  virtual void StartJava() = 0;
  virtual void StopJava() = 0;
};

class NuvoStateProvider {
 public:
  virtual ~NuvoStateProvider() = default;
  virtual bool Healthy() const = 0;
  virtual bool Installed() const = 0;
  virtual std::string URL() const = 0;
  virtual std::string Version() const = 0;
};

// What "/session/start" asks the session host for.
struct SessionOpenRequest {
  std::string DeviceUUID;
  std::string Kind;
  std::string Platform;
  std::string ApplicationType;
  int64_t MobileSessionID = 0;
  std::string ExecutionLab;
  std::string Runtime;  // the query parameter "runtime"; empty when absent
  std::optional<devices::IosWdaDetails> WdaDetails;
};

// One open interactive session as the routes show it.
struct SessionInfo {
  std::string ID;
  std::string DeviceUUID;
  std::string Kind;
  std::string Runtime;
  std::string StartedAt;
  // "id", "deviceUuid" (when not empty), "kind", "runtime" (when not empty), "startedAt"
  void WriteJson(json::Writer& w) const;
};

// "requested session runtime not available": the session host has no spawner for the asked
// runtime.
extern const Error kErrRuntimeUnavailable;

// "too many open sessions": as many sessions as the client allows are open or being opened.
extern const Error kErrTooManySessions;

// The interactive sessions behind "/session/*". Open fails with devices::kErrDeviceBusy when the
// device is reserved or another session holds it, with kErrRuntimeUnavailable for a runtime it
// cannot start and with kErrTooManySessions when the bound on open sessions is reached.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual Result<SessionInfo> Open(const Context& ctx, const SessionOpenRequest& req) = 0;
  virtual void Close(const std::string& id) = 0;  // an unknown id changes nothing
  virtual std::vector<SessionInfo> List() const = 0;
};

struct MockProxyStartOptions {
  std::map<std::string, std::string> MockServerHeaders;
  bool FallbackEnabled = false;
  bool MITMEnabled = false;
};

// The state of one mock proxy; the manager masks the mock token before it hands this out.
struct MockProxyStatus {
  bool Running = false;
  int64_t Port = 0;
  std::map<std::string, std::string> MockServerHeaders;  // left out of the JSON when empty
  bool MITMEnabled = false;
  int64_t ActiveConnections = 0;
  int64_t TotalConnections = 0;
  int64_t ErrorCount = 0;
  void WriteJson(json::Writer& w) const;
};

// "no proxy running on that port" (compared by identity).
extern const Error kErrProxyNotRunning;

// The mock-proxy manager behind "/mock-proxy/*".
class MockProxyControl {
 public:
  virtual ~MockProxyControl() = default;
  virtual Result<int> StartProxy(const Context& ctx, const MockProxyStartOptions& opts) = 0;
  virtual Status StopProxy(int64_t port) = 0;  // kErrProxyNotRunning when nothing runs there
  virtual MockProxyStatus StatusOf(int64_t port) const = 0;  // all zero when nothing runs there
  virtual std::vector<MockProxyStatus> StatusAll() const = 0;
  virtual Result<std::string> InstallCA() = 0;  // the path of the installed certificate file
};

// What Mount reads; an absent member switches its routes off.
struct Deps {
  std::shared_ptr<identity::Service> Identity;
  std::shared_ptr<executors::Executors> Executors;
  std::shared_ptr<lifecycle::Tracker> Progress;
  config::Config Cfg;
  std::string Hostname;
  std::string CertPEM;
  std::string KeyPEM;  // secret: never logged
  std::shared_ptr<net::Handler> ExecutorCallback;
  std::shared_ptr<lifecycle::Termination> Termination;
  std::shared_ptr<control::ActiveCounter> ActiveCounter;
  std::shared_ptr<StatusReporter> UpgradeStatus;
  std::shared_ptr<lifecycle::SkiffRelease> Skiff;
  std::shared_ptr<control::SessionHost> SessionHost;
  std::shared_ptr<MockProxyControl> MockProxy;
  std::shared_ptr<WindowsDriver> TWKEnsure;
  std::function<void()> OnRestart;
  // Opens the registration page in the machine's browser (the agent web server's); the home
  // service calls it.
  std::function<void()> OpenRegistrationPage;
  std::shared_ptr<JavaController> JavaControl;
  bool JavaPorts = false;
  log::Logger Log;
  std::shared_ptr<devices::Registry> DeviceRegistry;
  std::shared_ptr<AppiumURLProvider> AppiumURL;
  std::shared_ptr<NuvoStateProvider> Nuvo;
  // The web application's domain for the cross-origin policy; tests use their own.
  std::string WebAppDomain = std::string(corsutil::kWebAppDomain);
};

// Every caller of the control server is on this machine, so it listens on loopback unless the
// configuration names another address.
struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  // Names besides the loopback ones and the certificate's under which callers reach the server
  // (the machine's host name). Requests naming another host are refused (DNS rebinding).
  std::vector<std::string> local_hosts;
  net::TlsConfig tls;  // exactly one certificate, the web-server certificate
  // Users of this machine besides the program's own and root that may call (user ids).
  std::vector<uint32_t> allowed_local_users;
  // Slow or stalled clients must not hold connections open for ever.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // The callers are a few local programs and pages: one thread drives their connections (each
  // request still runs on a worker of its own).
  int io_threads = 1;
  // Loops shared with the program's other local listeners instead (io_threads is then unused).
  std::shared_ptr<net::ServerLoop> loop;
};

extern const Error kErrServeBeforeBind;  // "server: Serve called before Bind"

class Server {
 public:
  Server(log::Logger logger, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener and logs "control server listening" with addr, and a warning when the
  // host is not loopback; "bind <addr>: <cause>".
  Status Bind();
  // Serves until the graceful shutdown (then success); kErrServeBeforeBind without a listener.
  Status Serve();
  // Serving as Serve, on the server's own threads, and returns at once (no thread of the
  // caller's waits for the end); kErrServeBeforeBind without a listener.
  Status Start();
  // Graceful shutdown: stops accepting and waits for open requests until the deadline of `ctx`,
  // failing with the deadline error when requests are still open then.
  Status Stop(const Context& ctx);
  // The listener's address once bound, else the configured one.
  std::string Addr() const;
  int Port() const;

  net::ServeMux& Mux() { return *mux_; }
  // The web application's domain whose https pages may call the server (default: the built-in
  // one); set by Mount from its dependencies, before Bind.
  void SetWebAppDomain(std::string domain) { web_app_domain_ = std::move(domain); }

 private:
  log::Logger log_;
  ServerOptions options_;
  std::string web_app_domain_ = std::string(corsutil::kWebAppDomain);
  std::shared_ptr<net::ServeMux> mux_;
  mutable std::mutex mu_;  // guards http_ between Bind, Serve and Stop
  std::shared_ptr<net::Server> http_;
  std::string bound_addr_;
  int bound_port_ = 0;
};

// Installs the routes that `deps` allows, in their fixed order. Called once, before Bind.
void Mount(Server& server, const Deps& deps);

// Reply forms shared by every route.
void WriteJSON(net::ResponseWriter& w, int status, std::string_view json_value);
void WriteJSONError(net::ResponseWriter& w, int status, std::string_view message);

// The five ports of the Java agent from "<data dir>/config/agent.properties", with their defaults
// where the file or a key is missing or not a port number (1 to 65535).
struct JavaAgentPorts {
  int64_t DebuggerPort = 18329;
  int64_t DebuggerHTTPSPort = 18330;
  int64_t HTTPPort = 8383;
  int64_t HTTPSPort = 8484;
  int64_t SkiffServerPort = 50053;
};
JavaAgentPorts ReadJavaAgentPorts(const std::string& data_dir);

}  // namespace corvalt::client::control

// The agent web server, the client's module "agent-web": the registration and status page of
// this machine and the small API that the web application's pages call on it (system
// information, reachability of the web application, registration state, the registration
// callback that stores the machine's identity, the hard reset of an iOS device's WebDriverAgent).
// One route table is served on two listeners: plain HTTP on loopback at CV_HTTP_PORT and HTTPS
// (HTTP/2 and HTTP/1.1) with the web-server certificate at CV_HTTPS_PORT, bound like the control
// server. A listener that cannot bind is logged and stays down; the module still starts.
//
// Web pages reach loopback too, so both listeners sit behind the local guard: a Host that names
// this machine, no Origin or the web application's (https) origin, JSON for the hard reset. The
// two routes that change state (the registration callback, the hard reset) also need an allowed
// Origin or a caller on this machine, and the callback's token is never logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/agentweb/routes.h"
#include "corvalt-client/internal/corsutil/corsutil.h"
#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "corvalt-client/internal/module/module.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/http.h"
#include "foundation/net/tls.h"

namespace corvalt::net {
class Server;
class ServerLoop;
}

namespace corvalt::client::agentweb {

inline constexpr char kModuleName[] = "agent-web";
inline constexpr char kHTTPServerName[] = "agent-web-http";
inline constexpr char kHTTPSServerName[] = "agent-web-https";
// The address towards which the local address is read (nothing is sent there).
inline constexpr std::string_view kLocalAddressTarget = "8.8.8.8:80";

// How the registration page is opened in the desktop's browser.
struct OpenerOptions {
  // The program given the address as its only argument (no shell); looked up on PATH.
  std::string program = "xdg-open";
  // Environment lookup for the desktop session (DISPLAY, WAYLAND_DISPLAY); the process
  // environment by default.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// "https://<agent local host name>:<CV_HTTPS_PORT>/agent/".
std::string RegistrationURL(const config::Config& cfg);

// Opens RegistrationURL in the desktop's browser without waiting for it: never for a headless,
// container or terminal start (CV_IS_HEADLESS, CV_IS_DOCKER, CV_IS_TERMINAL_AGENT) nor without a
// graphical session (no DISPLAY and no WAYLAND_DISPLAY). Logs "opened registration page" (url),
// "could not open registration page" (url, error) or "registration page not opened" (url,
// reason); `logger` may be null, then nothing is logged.
void OpenRegistrationPage(const log::Logger* logger, const config::Config& cfg,
                          const OpenerOptions& options = {});

struct Options {
  // The plain listener's address.
  std::string http_host = "127.0.0.1";
  // The secure listener's address; empty: CV_STARTER_HOST, as the control server binds.
  std::string https_host;
  // Where the local address is read towards ("ip:port").
  std::string local_address_target = std::string(kLocalAddressTarget);
  // The machine's host name; the system's by default.
  std::function<std::string()> hostname;
  // The web application's domain whose https pages may call the server.
  std::string web_app_domain = std::string(corsutil::kWebAppDomain);
  OpenerOptions opener;
  // Slow or stalled clients must not hold connections open for ever; no write time-out.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
};

// What the module reads: what its routes read, and more; any component may be absent.
struct ModuleDeps : Services {
  std::shared_ptr<lifecycle::Trigger> heartbeat;  // fired by the registration callback
  std::shared_ptr<lifecycle::Trigger> provision;
  net::TlsConfig server_cert;  // the secure listener's certificate with its key
  // The I/O loop both listeners share.
  std::shared_ptr<net::ServerLoop> local_loop;
};

class Module final : public module::Module {
 public:
  explicit Module(ModuleDeps deps, Options options = {});
  ~Module() override;

  // In the modes "go" and "both".
  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return kModuleName; }
  // Fails only when the embedded page does not parse; listeners that cannot bind are logged.
  Status Start(const Context& ctx) override;
  // Shuts both listeners down gracefully within the deadline of `ctx`; never fails.
  Status Stop(const Context& ctx) override;

  // The bound ports; 0 for a listener that is down.
  int HTTPPort() const;
  int HTTPSPort() const;

  // The route table with its guard, as each listener serves it (after Start).
  std::shared_ptr<net::Handler> Handler() const;

 private:
  struct Routes;
  std::shared_ptr<net::Server> Listen(const std::string& name, const std::string& host,
                                      int64_t port, bool tls);

  const ModuleDeps deps_;
  Options options_;
  mutable std::mutex mu_;
  std::shared_ptr<net::Handler> handler_;
  std::shared_ptr<net::Server> http_;
  std::shared_ptr<net::Server> https_;
};

std::shared_ptr<Module> New(ModuleDeps deps, Options options = {});

}  // namespace corvalt::client::agentweb

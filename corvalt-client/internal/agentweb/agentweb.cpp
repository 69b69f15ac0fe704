/*
 * Runs two web servers over one shared handler and opens the registration page for a desktop that
 * is not yet registered. Start builds the routes, stores them under the mutex, then calls Listen
 * once for plain HTTP and once for TLS; Listen wraps the stored handler in the local guard and
 * returns null when it fails. Stop shuts the servers down but keeps the pointers; the destructor
 * takes the pointers and closes the servers. The mutex covers the handler and both server pointers
 * and is not held while a server starts, shuts down or closes.
 */
#include "corvalt-client/internal/agentweb/agentweb.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "corvalt-client/internal/agentweb/routes.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "corvalt-client/internal/mode/mode.h"
#include "foundation/net/dial.h"
#include "foundation/net/guard.h"
#include "foundation/net/peer.h"
#include "foundation/net/server.h"
#include "foundation/os/host.h"
#include "foundation/os/process.h"

namespace corvalt::client::agentweb {
namespace {

// An unset variable gives nullopt, a set but empty one an empty string. The value is copied, so a
// later change of the environment does not reach it.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string RegistrationURL(const config::Config& cfg) {
  std::string host =
      cfg.AgentLocalHost.empty() ? std::string(config::kDefaultAgentLocalHost) : cfg.AgentLocalHost;
  return fmt::format("https://{}:{}/agent/", host, cfg.HTTPSPort);
}

void OpenRegistrationPage(const log::Logger* logger, const config::Config& cfg,
                          const OpenerOptions& options) {
  const std::string url = RegistrationURL(cfg);
  auto getenv = options.getenv ? options.getenv : ProcessEnv;
  // Unset and empty count the same: DISPLAY="" without WAYLAND_DISPLAY is no graphical session.
  auto has = [&](const char* name) { return !getenv(name).value_or("").empty(); };
  // The first match wins: a start that is both headless and in a container logs "headless". An
  // empty reason means the page is opened.
  std::string reason;
  if (cfg.IsHeadless) {
    reason = "headless";
  } else if (cfg.IsDocker) {
    reason = "container";
  } else if (cfg.IsTerminalAgent) {
    reason = "terminal";
  } else if (!has("DISPLAY") && !has("WAYLAND_DISPLAY")) {
    reason = "no graphical session";
  }
  if (!reason.empty()) {
    if (logger) {
      logger->Info("registration page not opened", log::String("url", url),
                   log::String("reason", reason));
    }
    return;
  }
  // The address is the one argument: no shell ever reads it.
  os::ProcessOptions po;
  po.program = options.program;
  po.args = {url};
  po.stdout_mode = os::Stdio::kNull;
  po.stderr_mode = os::Stdio::kNull;
  auto pid = os::StartDetached(std::move(po));
  if (!logger) return;
  if (pid) {
    logger->Info("opened registration page", log::String("url", url));
  } else {
    logger->Warn("could not open registration page", log::String("url", url),
                 log::Err(pid.error()));
  }
}

Module::Module(ModuleDeps deps, Options options)
    : deps_(std::move(deps)), options_(std::move(options)) {}

Module::~Module() {
  // The pointers are moved out under the lock and closed after it is released, so a thread that
  // needs the mutex does not wait for the close.
  std::shared_ptr<net::Server> http, https;
  {
    std::lock_guard lock(mu_);
    http = std::move(http_);
    https = std::move(https_);
  }
  if (http) http->Close();
  if (https) https->Close();
}

bool Module::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  // A mode that does not parse leaves the module disabled.
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon();
}

std::shared_ptr<net::Server> Module::Listen(const std::string& name, const std::string& host,
                                            int64_t port, bool tls) {
  // Lets each failure below log and return the null server in one expression.
  auto stopped = [&](const Error& err) {
    deps_.log.Error("agent web server stopped", log::String("server", name), log::Err(err));
    return nullptr;
  };
  // Checked before the cast to int, which could turn an oversized port into a valid one:
  // 4294967376 would become 80. Port 0 passes.
  if (port < 0 || port > 65535) {
    return stopped(Error::New(fmt::format("invalid port {}", port)));
  }
  auto listener = net::Listener::Listen(host, static_cast<int>(port));
  if (!listener) return stopped(listener.error());
  // Read now for the log line at the end, because the listener is moved into the server options
  // before that.
  std::string addr = listener->Addr();

  // The names under which this listener is reached: the agent's local host name, the machine's
  // host name, the listen address and, over TLS, the certificate's names. A listener opened
  // beyond loopback is also reached by any address of the machine.
  std::vector<std::string> local_hosts = {deps_.cfg.AgentLocalHost, options_.hostname(), host};
  if (tls) {
    for (auto& n : net::CertificateDNSNames(deps_.server_cert.cert_pem)) local_hosts.push_back(n);
  }
  bool any_address = !net::IsLoopbackHost(host);

  net::ServerOptions so;
  {
    // Covers the read of handler_. Start must have set it before this point.
    std::lock_guard lock(mu_);
    auto guard = GuardOptions(options_.web_app_domain, std::move(local_hosts), any_address);
    // Adds the user check to the guard options, so it has to come before they are moved into
    // GuardLocal.
    net::HoldToLocalUsers(guard, deps_.log, deps_.cfg.AllowedLocalUsers, name);
    so.handler = net::GuardLocal(handler_, std::move(guard));
  }
  so.listener = std::move(*listener);
  if (tls) so.tls = deps_.server_cert;
  so.h2c = false;
  so.read_header_timeout = options_.read_header_timeout;
  so.read_timeout = options_.read_timeout;
  so.idle_timeout = options_.idle_timeout;
  so.io_threads = 1;
  so.loop = deps_.local_loop;
  // Failed handshakes and the like concern one connection only.
  so.error_log = [log = deps_.log, name](std::string_view text) {
    log.Debug("agent web server", log::String("server", name),
              log::String("error", std::string(text)));
  };
  auto server = std::make_shared<net::Server>(std::move(so));
  if (auto st = server->Start(); !st) return stopped(st.error());
  deps_.log.Info("agent web listening", log::String("server", name), log::String("addr", addr));
  return server;
}

Status Module::Start(const Context&) {
  auto page = Dashboard();
  if (!page) return Fail(page.error());
  // Filled in before the routes and the listeners, which both use it; Listen calls it without a
  // check, and calling an empty std::function throws.
  if (!options_.hostname) {
    options_.hostname = [] { return os::Hostname().value_or(""); };
  }
  RouteDeps rd;
  // Copies just the Services part of the dependencies; the triggers follow as functions, and the
  // certificate stays here.
  static_cast<Services&>(rd) = deps_;
  // Without a trigger the function stays empty. The lambda keeps its own reference to the trigger.
  if (auto t = deps_.heartbeat) rd.fire_heartbeat = [t] { t->Fire(); };
  if (auto t = deps_.provision) rd.fire_provision = [t] { t->Fire(); };
  rd.hostname = options_.hostname;
  rd.local_address = [target = options_.local_address_target] {
    return net::LocalAddressToward(target).value_or("");
  };
  rd.web_app_domain = options_.web_app_domain;
  rd.dashboard = *page;
  auto routes = NewRoutes(std::move(rd));
  if (!routes) return Fail(routes.error());
  {
    std::lock_guard lock(mu_);
    handler_ = std::move(*routes);
  }

  std::string https_host = options_.https_host;
  if (https_host.empty()) {
    https_host = deps_.cfg.StarterHost.empty() ? std::string(config::kDefaultStarterHost)
                                               : deps_.cfg.StarterHost;
  }
  // Both calls stand outside a lock because Listen takes the same mutex, which is not recursive.
  auto http = Listen(kHTTPServerName, options_.http_host, deps_.cfg.HTTPPort, false);
  auto https = Listen(kHTTPSServerName, https_host, deps_.cfg.HTTPSPort, true);
  {
    std::lock_guard lock(mu_);
    http_ = std::move(http);
    https_ = std::move(https);
  }

  // OpenRegistrationPage tests the three flags too, but would log "registration page not opened";
  // tested here, such starts log nothing. A missing identity counts as unregistered.
  if (!deps_.cfg.IsHeadless && !deps_.cfg.IsDocker && !deps_.cfg.IsTerminalAgent &&
      !(deps_.identity && deps_.identity->IsRegistered())) {
    OpenRegistrationPage(&deps_.log, deps_.cfg, options_.opener);
  }
  return Ok();
}

Status Module::Stop(const Context& ctx) {
  std::shared_ptr<net::Server> http, https;
  {
    std::lock_guard lock(mu_);
    http = http_;
    https = https_;
  }
  // One point in time for both servers: with 5 seconds left and 4 spent on the plain one, the
  // secure one has 1. Without a deadline the wait has no limit.
  SteadyTime deadline = ctx.Deadline().value_or(SteadyTime::max());
  for (const auto& server : {http, https}) {
    if (server) (void)server->Shutdown(deadline);
  }
  return Ok();
}

int Module::HTTPPort() const {
  std::lock_guard lock(mu_);
  return http_ ? http_->Port() : 0;
}

int Module::HTTPSPort() const {
  std::lock_guard lock(mu_);
  return https_ ? https_->Port() : 0;
}

std::shared_ptr<net::Handler> Module::Handler() const {
  std::lock_guard lock(mu_);
  return handler_;
}

std::shared_ptr<Module> New(ModuleDeps deps, Options options) {
  return std::make_shared<Module>(std::move(deps), std::move(options));
}

}  // namespace corvalt::client::agentweb

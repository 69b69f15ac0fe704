#include "corvalt-client/internal/control/control.h"

#include <utility>

#include "foundation/json/json.h"
#include "foundation/net/cors.h"
#include "foundation/net/guard.h"
#include "foundation/net/peer.h"
#include "foundation/net/server.h"

namespace corvalt::client::control {
namespace {

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Web pages reach loopback too: the server answers only requests that name this machine (the
// loopback names, the certificate's names, the machine's host name, the listen address; any IP
// address once the configuration opened it to the network), that come from no page or one of
// the web application's, and that send JSON to the JSON routes. A caller on this machine must
// run as this program's user, root or an allowed user: the routes that stop runs, install the
// interception authority or hand out tokens trust nothing else of a local caller.
net::LocalGuardOptions Guard(const ServerOptions& o, const std::string& web_app_domain,
                             const log::Logger& log) {
  net::LocalGuardOptions g;
  net::HoldToLocalUsers(g, log, o.allowed_local_users, "control server");
  net::OriginPolicy policy{.domains = {web_app_domain}};
  g.allowed_origin = [policy = std::move(policy)](std::string_view origin) {
    return policy.Allows(origin);
  };
  // A preflight of another page gets its bare 204 without cross-origin headers, so the browser
  // itself refuses the page's real request; the routes never see it.
  g.answer_foreign_preflight = true;
  g.local_hosts = o.local_hosts;
  g.local_hosts.push_back(o.host);
  for (auto& name : net::CertificateDNSNames(o.tls.cert_pem)) g.local_hosts.push_back(name);
  g.any_address = !net::IsLoopbackHost(o.host);
  // Routes whose bodies are JSON: other content types, which a page can send without a
  // preflight, are refused. The patterns are fixed literals; the tests catch a malformed one.
  if (auto json =
          net::JSONRoutes({"POST /agent/upgrade-status", "POST /internal/executor/announce"})) {
    g.json_route = std::move(*json);
  }
  return g;
}

}  // namespace

const Error kErrServeBeforeBind = Error::New("server: Serve called before Bind");

void WriteJSON(net::ResponseWriter& w, int status, std::string_view json_value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body(json_value);
  body += '\n';
  (void)w.Write(body);
}

void WriteJSONError(net::ResponseWriter& w, int status, std::string_view message) {
  json::Writer jw;
  jw.BeginObject().Member("error", message).EndObject();
  WriteJSON(w, status, jw.Finish().value_or("{}"));
}

Server::Server(log::Logger logger, ServerOptions options)
    : log_(std::move(logger)),
      options_(std::move(options)),
      mux_(std::make_shared<net::ServeMux>()) {}

Server::~Server() = default;

Status Server::Bind() {
  std::string addr = HostPort(options_.host, options_.port);
  auto listener = net::Listener::Listen(options_.host, options_.port);
  if (!listener) return Fail(Error::Wrap(listener.error(), "bind " + addr));
  std::string bound = listener->Addr();
  int port = listener->Port();
  net::ServerOptions opts;
  opts.handler = net::GuardLocal(mux_, Guard(options_, web_app_domain_, log_));
  opts.listener = std::move(*listener);
  opts.tls = options_.tls;
  opts.h2c = false;
  opts.read_header_timeout = options_.read_header_timeout;
  opts.read_timeout = options_.read_timeout;
  opts.idle_timeout = options_.idle_timeout;
  opts.io_threads = options_.io_threads;
  opts.loop = options_.loop;
  // Failed handshakes and the like concern one connection only: they go to the debug log.
  opts.error_log = [log = log_](std::string_view text) {
    log.Debug("control server", log::String("error", std::string(text)));
  };
  auto server = std::make_shared<net::Server>(std::move(opts));
  if (auto st = server->Listen(); !st) return Fail(Error::Wrap(st.error(), "bind " + addr));
  {
    std::lock_guard lock(mu_);
    http_ = std::move(server);
    bound_addr_ = bound;
    bound_port_ = port;
  }
  log_.Info("control server listening", log::String("addr", bound));
  if (!net::IsLoopbackHost(options_.host)) {
    log_.Warn(
        "control server listens beyond this machine: callers of other machines are judged by the "
        "routes' rules",
        log::String("host", options_.host));
  }
  return Ok();
}

Status Server::Serve() {
  std::shared_ptr<net::Server> server;
  {
    std::lock_guard lock(mu_);
    server = http_;
  }
  if (!server) return Fail(kErrServeBeforeBind);
  auto st = server->Serve();
  if (!st && st.error().Is(net::kErrServerClosed)) return Ok();
  return st;
}

Status Server::Start() {
  std::shared_ptr<net::Server> server;
  {
    std::lock_guard lock(mu_);
    server = http_;
  }
  if (!server) return Fail(kErrServeBeforeBind);
  return server->Start();
}

Status Server::Stop(const Context& ctx) {
  std::shared_ptr<net::Server> server;
  {
    std::lock_guard lock(mu_);
    server = http_;
  }
  if (!server) return Ok();
  // Without a deadline the shutdown waits for the open requests as long as they take.
  SteadyTime deadline = ctx.Deadline().value_or(SteadyTime::max());
  return server->Shutdown(deadline);
}

std::string Server::Addr() const {
  std::lock_guard lock(mu_);
  if (!bound_addr_.empty()) return bound_addr_;
  return HostPort(options_.host, options_.port);
}

int Server::Port() const {
  std::lock_guard lock(mu_);
  return bound_port_;
}

}  // namespace corvalt::client::control

#include "corvalt-client/internal/control/control.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/json/json.h"
#include "foundation/net/cors.h"
#include "foundation/net/guard.h"
#include "foundation/net/peer.h"
#include "foundation/net/server.h"

namespace corvalt::client::control {
namespace {

constexpr char kMethodNotAllowed[] = "method not allowed";
// A status report is a small JSON object.
constexpr size_t kMaxUpgradeStatusBody = 64 * 1024;

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void MustHandle(net::ServeMux& mux, std::string_view pattern, net::HandlerFunc fn,
                const log::Logger& log) {
  // The patterns are fixed literals and Mount runs once; a refusal is a programming error that
  // the tests catch, so it is only logged.
  if (auto st = mux.HandleFunc(pattern, std::move(fn)); !st) {
    log.Error("control route not installed", log::String("route", std::string(pattern)),
              log::Err(st.error()));
  }
}

// Web pages reach loopback too: the server answers only requests that name this machine (the
// loopback names, the certificate's names, the machine's host name, the listen address; any IP
// address once the configuration opened it to the network), that come from no page or one of
// the web application's, and that send JSON to the JSON routes.
net::LocalGuardOptions Guard(const ServerOptions& o) {
  net::LocalGuardOptions g;
  g.allowed_origin = [policy = net::OriginPolicy{.domains = {std::string(kWebAppDomain)}}](
                         std::string_view origin) { return policy.Allows(origin); };
  g.local_hosts = o.local_hosts;
  g.local_hosts.push_back(o.host);
  for (auto& name : net::CertificateDNSNames(o.tls.cert_pem)) g.local_hosts.push_back(name);
  g.any_address = !net::EqualFold(o.host, "localhost") && !net::IsLoopbackAddr(o.host);
  // Routes whose bodies are JSON: other content types, which a page can send without a
  // preflight, are refused. The patterns are fixed literals; the tests catch a malformed one.
  if (auto json =
          net::JSONRoutes({"POST /agent/upgrade-status", "POST /internal/executor/announce"})) {
    g.json_route = std::move(*json);
  }
  return g;
}

// Bare status: no body beyond the server's own headers.
void WriteStatus(net::ResponseWriter& w, int status) { w.WriteHeader(status); }

void HandleHealth(net::Request&, net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(R"({"status":"ok"})");
}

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

// The upgrade manager's status reports, relayed to the web application with our identity.
void HandleUpgradeStatus(const identity::Service& identity, StatusReporter& reporter,
                         net::Request& req, net::ResponseWriter& w) {
  if (req.method != "POST") return net::WriteError(w, kMethodNotAllowed, 405);
  // The body is read before any answer: an HTTP/2 client whose request body is still being sent
  // when the reply ends can see the stream torn down instead of the reply.
  auto body = req.body->ReadAll(kMaxUpgradeStatusBody);
  // Only the upgrade manager, a local program, reports; a browser page on any site could reach
  // loopback and would relay under our identity, so a request carrying an Origin is refused.
  if (req.headers.Has("Origin")) {
    return net::WriteError(w, "cross-origin requests are not allowed", 403);
  }
  if (!body) return net::WriteError(w, "invalid request body", 400);
  auto doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return net::WriteError(w, "invalid request body", 400);
  UpgradeStatusUpdate update;
  if (auto it = doc.find("status"); it != doc.end() && it->is_string()) update.status = *it;
  if (auto it = doc.find("message"); it != doc.end() && it->is_string()) update.message = *it;
  if (update.status.empty()) return net::WriteError(w, "status is required", 400);
  if (!identity.IsRegistered()) return net::WriteError(w, "agent is not registered", 409);
  if (!reporter.ReportUpgradeStatus(req.ctx, identity.UUID(), identity.JWT(), update)) {
    return net::WriteError(w, "webapp rejected the upgrade status", 502);
  }
  WriteStatus(w, 202);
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
  opts.handler = net::GuardLocal(mux_, Guard(options_));
  opts.listener = std::move(*listener);
  opts.tls = options_.tls;
  opts.h2c = false;
  opts.read_header_timeout = options_.read_header_timeout;
  opts.read_timeout = options_.read_timeout;
  opts.idle_timeout = options_.idle_timeout;
  opts.io_threads = options_.io_threads;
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

void Mount(Server& server, const Deps& deps) {
  net::ServeMux& mux = server.Mux();
  log::Logger log = deps.Log;

  MustHandle(mux, "/health", HandleHealth, log);

  MustHandle(
      mux, "/start-java-agent",
      [log, java = deps.JavaControl](net::Request&, net::ResponseWriter& w) {
        log.Info("start-java-agent requested");
        if (java) java->StartJava();
        WriteStatus(w, 202);
      },
      log);
  MustHandle(
      mux, "/stop-java-agent",
      [log, java = deps.JavaControl](net::Request&, net::ResponseWriter& w) {
        log.Info("stop-java-agent requested");
        if (java) java->StopJava();
        WriteStatus(w, 200);
      },
      log);

  if (deps.Identity) {
    MustHandle(
        mux, "/status",
        [identity = deps.Identity, registry = deps.Executors, progress = deps.Progress](
            net::Request& req, net::ResponseWriter& w) {
          if (req.method != "GET") return net::WriteError(w, kMethodNotAllowed, 405);
          std::vector<executors::ExecutorState> rows;
          if (registry) rows = registry->All();
          json::Writer jw;
          jw.BeginObject()
              .Member("active", identity->IsActive())
              .Member("agent_uuid", identity->UUID())
              .Member("has_active_run", !rows.empty())
              .Key("executors")
              .BeginArray();
          for (const auto& row : rows) WriteExecRow(jw, row);
          jw.EndArray().Key("startup");
          (progress ? progress->Snapshot() : lifecycle::Tracker().Snapshot()).WriteJson(jw);
          jw.EndObject();
          WriteJSON(w, 200, jw.Finish().value_or("{}"));
        },
        log);
  }

  if (deps.ExecutorCallback) {
    MustHandle(
        mux, "/internal/executor/announce",
        [cb = deps.ExecutorCallback](net::Request& req, net::ResponseWriter& w) {
          cb->Serve(req, w);
        },
        log);
  }

  if (deps.Termination) {
    MustHandle(
        mux, "/can-stop",
        [counter = deps.ActiveCounter](net::Request& req, net::ResponseWriter& w) {
          if (req.method != "GET") return net::WriteError(w, kMethodNotAllowed, 405);
          if (counter && counter->ActiveCount() > 0) {
            return net::WriteError(w, "executions in flight", 409);
          }
          WriteStatus(w, 200);
        },
        log);
    MustHandle(
        mux, "/agent/termination",
        [log, term = deps.Termination](net::Request& req, net::ResponseWriter& w) {
          // The drain mark stops the machine taking work; only local programs (the
          // upgrade manager, scripts) set it. A browser page on any site could reach
          // loopback, so a request that carries an Origin is refused.
          if (req.headers.Has("Origin")) {
            return net::WriteError(w, "cross-origin requests are not allowed", 403);
          }
          if (req.method == "POST") {
            term->Mark();
            log.Info("agent marked for termination; draining in-flight runs");
            return WriteStatus(w, 200);
          }
          if (req.method == "DELETE") {
            term->Unmark();
            log.Info("termination mark cleared; resuming normal operation");
            return WriteStatus(w, 200);
          }
          net::WriteError(w, kMethodNotAllowed, 405);
        },
        log);
  }

  if (deps.UpgradeStatus && deps.Identity) {
    MustHandle(
        mux, "/agent/upgrade-status",
        [identity = deps.Identity, reporter = deps.UpgradeStatus](net::Request& req,
                                                                  net::ResponseWriter& w) {
          HandleUpgradeStatus(*identity, *reporter, req, w);
        },
        log);
  }
}

}  // namespace corvalt::client::control

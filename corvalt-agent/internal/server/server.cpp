#include "corvalt-agent/internal/server/server.h"

#include <cerrno>
#include <system_error>

namespace corvalt::agent::server {

bool ErrorChannel::Send(Error err) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(err));
  }
  cv_.notify_all();
  return true;
}

std::optional<Error> ErrorChannel::Receive(const Context& ctx) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return !queue_.empty(); };
  // The stop token follows cancellation only; a deadline is waited for explicitly.
  bool got = ctx.Deadline() ? cv_.wait_until(lock, ctx.StopToken(), *ctx.Deadline(), ready)
                            : cv_.wait(lock, ctx.StopToken(), ready);
  if (!got) return std::nullopt;
  Error err = queue_.front();
  queue_.pop_front();
  return err;
}

// The server retries every failed accept, as running out of descriptors and the like pass.
// These mean the listening socket itself is gone or no longer listening: retrying never mends
// them, and a service that silently stopped accepting must not look healthy.
std::optional<std::string> LostListener(std::string_view report) {
  constexpr std::string_view kAcceptError = "http: Accept error: ";
  if (!report.starts_with(kAcceptError)) return std::nullopt;
  report.remove_prefix(kAcceptError.size());
  report = report.substr(0, report.find("; retrying"));
  for (int code : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP}) {
    if (report == std::generic_category().message(code)) return std::string(report);
  }
  return std::nullopt;
}

namespace {

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

HTTPServer::HTTPServer(std::string host, int port, std::shared_ptr<net::Handler> handler,
                       std::optional<net::Listener> listener, log::Logger logger)
    : host_(std::move(host)),
      port_(port),
      handler_(std::move(handler)),
      listener_(std::move(listener)),
      log_(std::move(logger)) {}

HTTPServer::~HTTPServer() = default;

void HTTPServer::Start(const std::shared_ptr<ErrorChannel>& errors) {
  net::ServerOptions opts;
  opts.handler = handler_;
  std::string address;
  if (listener_) {
    address = listener_->Addr();
    opts.listener = std::move(listener_);
    listener_.reset();
  } else {
    opts.address = host_;
    opts.port = port_;
    address = HostPort(host_, port_);
  }
  opts.read_header_timeout = kReadTimeout;
  opts.read_timeout = kReadTimeout;
  opts.idle_timeout = kIdleTimeout;
  // A local service: two loops carry its connections (a handler that waits hands its loop on),
  // so a burst of clients costs few threads beyond the ones already there.
  opts.io_threads = 2;
  auto reported = std::make_shared<std::atomic<bool>>(false);
  opts.error_log = [log = log_, errors, reported](std::string_view text) {
    log.Warn("HTTP server", log::String("error", std::string(text)));
    if (!errors) return;
    if (auto cause = LostListener(text); cause && !reported->exchange(true)) {
      errors->Send(Error::Wrap(Error::New("accept: " + *cause), "HTTP server error"));
    }
  };
  server_ = std::make_unique<net::Server>(std::move(opts));
  log_.Info("HTTP server starting", log::String("address", address));
  if (auto st = server_->Start(); !st) {
    if (errors) errors->Send(Error::Wrap(st.error(), "HTTP server error"));
    return;
  }
  serving_ = true;
}

void HTTPServer::Stop() {
  if (!server_) return;
  log_.Info("Stopping HTTP server");
  auto st = server_->Shutdown(kShutdownTimeout);
  if (!st && serving_) {
    log_.Error("HTTP server shutdown error", log::Err(st.error()));
  } else {
    log_.Info("HTTP server stopped");
  }
  serving_ = false;
}

int HTTPServer::Port() const { return serving_ ? server_->Port() : 0; }

}  // namespace corvalt::agent::server

#include "corvalt-agent/internal/server/server.h"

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
  if (!cv_.wait(lock, ctx.StopToken(), [this] { return !queue_.empty(); })) return std::nullopt;
  Error err = queue_.front();
  queue_.pop_front();
  return err;
}

HTTPServer::HTTPServer(int port, std::shared_ptr<net::Handler> handler,
                       std::optional<net::Listener> listener, log::Logger logger)
    : port_(port),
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
    // Every interface: run requests come from other machines.
    opts.address = "";
    opts.port = port_;
    address = fmt::format(":{}", port_);
  }
  opts.read_header_timeout = kReadTimeout;
  opts.read_timeout = kReadTimeout;
  opts.idle_timeout = kIdleTimeout;
  opts.error_log = [log = log_](std::string_view text) {
    log.Warn("HTTP server", log::String("error", std::string(text)));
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

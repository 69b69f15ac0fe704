#include "corvalt-client/internal/tarnwick/tarnwick.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "corvalt-client/internal/mode/mode.h"
#include "foundation/base/backoff.h"
#include "foundation/net/client.h"
#include "foundation/net/server.h"

namespace corvalt::client::tarnwick {

namespace fs = std::filesystem;

const Error kErrNotInitialized = Error::New("tarnwick not initialized");
const Error kErrStopped = Error::New("tarnwick stopped");

Status RequestShutdown(const Context& ctx, const std::string& local_host, int port) {
  net::ClientOptions o;
  // The request's context bounds it; the client has no time-out of its own.
  o.follow_redirects = false;
  // Only the loopback driver may be reached, whatever the name resolves to.
  o.connect_to = {fmt::format("::127.0.0.1:{}", port)};
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    o.ca_file = file;
  }
  net::Client client(o);
  auto resp =
      client.Do(ctx, {.method = "POST",
                      .url = fmt::format("https://{}:{}{}", local_host, port, kShutdownPath),
                      .proxy = std::string()});
  if (!resp) return Fail(resp.error());
  (void)resp->ReadBody(64 << 10);
  if (resp->status < 200 || resp->status > 299) {
    return Failf("tarnwick shutdown: status {}", resp->status);
  }
  return Ok();
}

Module::Module(const config::Config& cfg, log::Logger logger, Options options)
    : port_(cfg.TarnwickPort),
      options_(std::move(options)),
      root_dir_(cfg.RootDir),
      starter_port_(cfg.StarterPort),
      local_host_(cfg.AgentLocalHost),
      log_(std::move(logger)),
      graceful_(cfg.TWKGracefulShutdown) {}

Module::~Module() { Stop(Context::Background()); }

bool Module::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->RoutesJava();
}

std::string Module::Program(const std::string& root_dir) {
  return (fs::path(root_dir) / "tarnwick" / "Tarnwick").string();
}

bool Module::Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) const {
  return options_.wait(ctx, d, kind);
}

SteadyTime Module::Now() const { return options_.now(); }

Status Module::Start(const Context&) {
  std::lock_guard lock(mu_);
  // The driver outlives every request and run that asks for it: its context is the module's.
  auto [run, cancel] = Context::Background().WithCancel();
  run_ctx_ = run;
  cancel_ = cancel;
  return Ok();
}

Status Module::Ensure(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!run_ctx_) return Fail(kErrNotInitialized);
    if (run_ctx_->Done()) return Fail(kErrStopped);
    if (!daemon_) {
      log_.Info("tarnwick demand-start requested", log::Int("port", port_));
      daemon_ = NewDaemonLocked();
      daemon_->Start(*run_ctx_);
    }
  }
  const auto until = Now() + kEnsureWait;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (daemon_ && daemon_->Healthy()) return Ok();
    }
    if (Now() >= until) return Fail(kErrDeadlineExceeded);
    if (!Wait(ctx, kEnsureStep, WaitKind::kEnsure)) return Fail(ctx.Err().value_or(kErrCanceled));
  }
}

Result<control::WindowsDriver::Started> Module::StartForRun(const Context& ctx) {
  const std::string addr = fmt::format("127.0.0.1:{}", port_);
  if (auto st = Ensure(ctx); !st) {
    return Fail(Error::Wrap(st.error(), "tarnwick not reachable at " + addr));
  }
  log_.Info("tarnwick reachable", log::String("addr", addr));
  return Started{.host = "127.0.0.1", .port = static_cast<int>(port_), .release = [] {}};
}

std::shared_ptr<daemon::Daemon> Module::NewDaemonLocked() {
  const std::string bin = Program(root_dir_);
  auto d = std::make_shared<daemon::Daemon>(
      "tarnwick", bin, std::vector<std::string>{"--port", std::to_string(port_)},
      daemon::TCPProbe(static_cast<int>(port_)), log_, options_.daemon);
  // The first start waits for the program to be provisioned and its port to be free, looking
  // again after a pause that grows; the daemon's own back-off is for a driver that ended.
  d->SetPrecondition(
      [this, bin, logger = log_, booted = false](std::chrono::nanoseconds pause) mutable {
        if (booted) return true;
        std::error_code ec;
        if (!fs::exists(bin, ec)) {
          logger.Debug("tarnwick exe not provisioned yet; retrying", log::String("bin", bin),
                       log::Duration("backoff", pause));
          return false;
        }
        if (port_ > 0 && port_ <= 65535 &&
            net::Listener::Listen("127.0.0.1", static_cast<int>(port_))) {
          // Free: ours to take. A driver already on the port (one an earlier client left) is
          // never adopted: it is not ours to stop.
          logger.Info("launching tarnwick", log::Int("port", port_), log::String("bin", bin));
          booted = true;
          return true;
        }
        logger.Warn("tarnwick port busy; retrying until it frees", log::Int("port", port_),
                    log::Duration("backoff", pause));
        return false;
      },
      Backoff(kFirstBootPause, kMaxBootPause));
  if (graceful_) {
    d->SetGracefulStop([host = local_host_, port = options_.shutdown_port](const Context& ctx) {
      return RequestShutdown(ctx, host, port);
    });
  }
  d->SetEnv({fmt::format("CV_AGENT_GRPC_URL=https://{}:{}", local_host_, starter_port_)});
  return d;
}

Status Module::Stop(const Context&) {
  std::shared_ptr<daemon::Daemon> d;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    d = std::move(daemon_);
    daemon_.reset();
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  // The driver is asked to shut down while its run still lasts.
  if (d) {
    auto [stop_ctx, stop_cancel] = Context::Background().WithTimeout(kStopBudget);
    d->Stop(stop_ctx);
    stop_cancel();
  }
  if (cancel) cancel();
  return Ok();
}

}  // namespace corvalt::client::tarnwick

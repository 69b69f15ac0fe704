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

Module::Module(int64_t port, Options options) : port_(port), options_(std::move(options)) {}

Module::~Module() {
  Stop(Context::Background());
  if (boot_.joinable()) boot_.join();
}

bool Module::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->RoutesJava();
}

std::string Module::Program(const std::string& root_dir) {
  return (fs::path(root_dir) / "tarnwick" / "Tarnwick").string();
}

bool Module::Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) const {
  if (options_.wait) return options_.wait(ctx, d, kind);
  return ctx.SleepFor(d);
}

SteadyTime Module::Now() const { return options_.now ? options_.now() : SteadyClock::now(); }

Status Module::Start(const Context&, const module::Deps& deps) {
  std::lock_guard lock(mu_);
  root_dir_ = deps.Config.RootDir;
  starter_port_ = deps.Config.StarterPort;
  local_host_ = deps.Config.AgentLocalHost;
  graceful_ = deps.Config.TWKGracefulShutdown;
  log_ = deps.Log;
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
    if (!started_) {
      started_ = true;
      auto [done, close_done] = Context::Background().WithCancel();
      done_ = done;
      log_.Info("tarnwick demand-start requested", log::Int("port", port_));
      boot_ = std::thread([this, run = *run_ctx_, close_done = close_done] {
        BootLoop(run);
        close_done();
      });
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
  log::Logger logger;
  {
    std::lock_guard lock(mu_);
    logger = log_;
  }
  logger.Info("tarnwick reachable", log::String("addr", addr));
  return Started{.host = "127.0.0.1", .port = static_cast<int>(port_), .release = [] {}};
}

void Module::BootLoop(const Context& ctx) {
  std::string bin;
  log::Logger logger;
  {
    std::lock_guard lock(mu_);
    bin = Program(root_dir_);
    logger = log_;
  }
  Backoff pause(kFirstBootPause, kMaxBootPause);
  while (!ctx.Done()) {
    std::error_code ec;
    if (!fs::exists(bin, ec)) {
      logger.Debug("tarnwick exe not provisioned yet; retrying", log::String("bin", bin),
                   log::Duration("backoff", pause.Peek()));
    } else if (port_ > 0 && port_ <= 65535 &&
               net::Listener::Listen("127.0.0.1", static_cast<int>(port_))) {
      // Free: ours to take. A driver already on the port (one an earlier client left) is never
      // adopted: it is not ours to stop.
      Launch();
      return;
    } else {
      logger.Warn("tarnwick port busy; retrying until it frees", log::Int("port", port_),
                  log::Duration("backoff", pause.Peek()));
    }
    if (!Wait(ctx, pause.Next(), WaitKind::kBackoff)) return;
  }
}

void Module::Launch() {
  std::lock_guard lock(mu_);
  if (!run_ctx_ || run_ctx_->Done()) return;
  const std::string bin = Program(root_dir_);
  log_.Info("launching tarnwick", log::Int("port", port_), log::String("bin", bin));
  auto d = std::make_shared<daemon::Daemon>(
      "tarnwick", bin, std::vector<std::string>{"--port", std::to_string(port_)},
      daemon::TCPProbe(static_cast<int>(port_)), log_, options_.daemon);
  if (graceful_) {
    d->SetGracefulStop([host = local_host_, port = options_.shutdown_port](const Context& ctx) {
      return RequestShutdown(ctx, host, port);
    });
  }
  d->SetEnv({fmt::format("CV_AGENT_GRPC_URL=https://{}:{}", local_host_, starter_port_)});
  daemon_ = d;
  d->Start(*run_ctx_);
}

Status Module::Stop(const Context& ctx) {
  std::shared_ptr<daemon::Daemon> d;
  std::function<void()> cancel;
  Context done = Context::Background();
  bool started;
  {
    std::lock_guard lock(mu_);
    d = std::move(daemon_);
    daemon_.reset();
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    done = done_;
    started = started_;
  }
  if (d) {
    auto [stop_ctx, stop_cancel] = Context::Background().WithTimeout(kStopBudget);
    d->Stop(stop_ctx);
    stop_cancel();
  }
  if (cancel) cancel();
  if (started) {
    auto [wait, end_wait] = ctx.WithCancel();
    auto on_done = done.OnCancel(end_wait);
    while (!wait.Done()) wait.SleepFor(std::chrono::hours(1));
    end_wait();
  }
  return Ok();
}

}  // namespace corvalt::client::tarnwick

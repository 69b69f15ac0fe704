#include "corvalt-client/internal/winappdriver/winappdriver.h"

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "corvalt-client/internal/mode/mode.h"
#include "foundation/net/server.h"

namespace corvalt::client::winappdriver {

namespace fs = std::filesystem;

const Error kErrNotInitialized = Error::New("winappdriver not initialized");

namespace {

void StopWithBudget(daemon::Daemon& d) {
  auto [ctx, cancel] = Context::Background().WithTimeout(kStopBudget);
  d.Stop(ctx);
  cancel();
}

}  // namespace

Module::Module(const config::Config& cfg, log::Logger logger, Options options)
    : preferred_(cfg.WinAppDriverPort),
      options_(std::move(options)),
      root_dir_(cfg.RootDir),
      log_(std::move(logger)) {}

bool Module::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->RoutesJava();
}

Status Module::Start(const Context&) {
  std::lock_guard lock(mu_);
  started_ = true;
  return Ok();
}

std::string Module::Program(const std::string& root_dir) {
  return (fs::path(root_dir) / "drivers" / "desktop" / "windows" / "winappdriver" / "WinAppDriver")
      .string();
}

bool Module::Wait(const Context& ctx, std::chrono::nanoseconds d) const {
  return options_.wait(ctx, d);
}

SteadyTime Module::Now() const { return options_.now(); }

int Module::ChoosePort() const {
  if (preferred_ > 0 && preferred_ <= 65535) {
    if (auto l = net::Listener::Listen("127.0.0.1", static_cast<int>(preferred_))) {
      return static_cast<int>(preferred_);
    }
  }
  if (auto l = net::Listener::Listen("127.0.0.1", 0)) return l->Port();
  return static_cast<int>(preferred_);
}

Result<control::WindowsDriver::Started> Module::StartForRun(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!started_) return Fail(kErrNotInitialized);
  }
  const log::Logger& logger = log_;
  const std::string& root = root_dir_;
  const int port = ChoosePort();
  if (port != preferred_) {
    logger.Info("winappdriver preferred port busy; using fallback",
                log::Int("preferred", preferred_), log::Int("port", port));
  }
  const std::string bin = Program(root);
  logger.Info("launching winappdriver", log::Int("port", port), log::String("bin", bin));
  auto d = std::make_shared<daemon::Daemon>(
      "winappdriver", bin, std::vector<std::string>{"127.0.0.1", std::to_string(port)},
      daemon::TCPProbe(port), logger, options_.daemon);
  d->Start(ctx);

  const std::string addr = fmt::format("127.0.0.1:{}", port);
  logger.Info("checking winappdriver reachability", log::String("addr", addr));
  std::optional<Error> end;
  for (const auto until = Now() + kHealthWait; !d->Healthy();) {
    if (Now() >= until) {
      end = kErrDeadlineExceeded;
      break;
    }
    if (!Wait(ctx, kHealthStep)) {
      end = ctx.Err().value_or(kErrCanceled);
      break;
    }
  }
  if (end) {
    StopWithBudget(*d);
    return Fail(Error::Wrap(*end, fmt::format("winappdriver not reachable at {}", addr)));
  }
  Started started{.host = "127.0.0.1", .port = port, .release = [d] { StopWithBudget(*d); }};
  logger.Info("winappdriver reachable", log::String("url", started.URL()));
  return started;
}

}  // namespace corvalt::client::winappdriver

#include "corvalt-client/internal/javamode/javamode.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <system_error>

#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/javamode/launcher.h"
#include "corvalt-client/internal/javamode/orphans.h"
#include "corvalt-client/internal/mockproxy/manager.h"
#include "foundation/base/strings.h"
#include "foundation/os/file.h"
#include "foundation/os/host.h"
#include "foundation/os/process.h"
#include "foundation/os/signals.h"

extern char** environ;

namespace corvalt::client::javamode {

namespace fs = std::filesystem;

std::string JarPath(const config::Config& cfg) {
  if (EndsWith(cfg.AgentJarPath, ".jar")) return cfg.AgentJarPath;
  return (fs::path(cfg.RootDir) / "agent.jar").string();
}

namespace {

struct Control {
  std::unique_ptr<control::Server> server;
  std::shared_ptr<mockproxy::Manager> mock_proxy;
};

// The reduced control server: health, information, the Java agent's ports and commands, mock
// proxies, the self-restart and the browsers; nothing of the modes that run modules.
Result<Control> ServeControl(const log::Logger& logger, std::function<void()> on_restart,
                             std::shared_ptr<control::JavaController> jvm,
                             const config::Config& cfg, const net::TlsConfig& cert) {
  Control c;
  // Loopback unless the configuration names another address.
  std::string host = cfg.StarterHost.empty() ? std::string("127.0.0.1") : cfg.StarterHost;
  c.server = std::make_unique<control::Server>(
      logger, control::ServerOptions{.host = host,
                                     .port = static_cast<int>(cfg.StarterPort),
                                     .local_hosts = {os::Hostname().value_or("")},
                                     .tls = {.cert_pem = cert.cert_pem, .key_pem = cert.key_pem},
                                     .allowed_local_users = cfg.AllowedLocalUsers});
  // This mode's own manager, never registered as a module.
  c.mock_proxy = std::make_shared<mockproxy::Manager>();
  c.mock_proxy->Configure(logger, cfg.DataDir, cfg.MockProxyPort, cfg.MockProxyAutoInstallCert,
                          cfg.AllowedLocalUsers, cfg.MockProxyMaxConnections);
  control::Deps deps;
  deps.Cfg = cfg;
  deps.MockProxy = c.mock_proxy;
  deps.OnRestart = std::move(on_restart);
  deps.JavaControl = std::move(jvm);
  deps.JavaPorts = true;
  deps.Log = logger;
  control::Mount(*c.server, deps);
  if (auto st = c.server->Bind(); !st) {
    return Fail(Error::Wrap(st.error(), "start control server"));
  }
  if (auto st = c.server->Start(); !st) {
    return Fail(Error::Wrap(st.error(), "start control server"));
  }
  return c;
}

}  // namespace

Status Run(const log::Logger& logger, const config::Config& cfg, const net::TlsConfig& cert) {
  return Run(logger, cfg, cert, RunOptions{});
}

Status Run(const log::Logger& logger, const config::Config& cfg, const net::TlsConfig& cert,
           const RunOptions& options) {
  Launcher launcher(cfg, logger);
  if (auto st = launcher.Preflight(); !st) return st;

  auto [run_ctx, cancel] = options.stop.WithCancel();
  std::unique_ptr<os::StopSignals> signals;
  if (options.catch_signals) {
    auto sub = os::StopSignals::Subscribe([cancel, logger](std::string_view name) {
      logger.Info("shutdown signal received", log::String("signal", std::string(name)));
      cancel();
    });
    if (!sub) {
      cancel();
      return Fail(Error::Wrap(sub.error(), "catch stop signals"));
    }
    signals = std::move(*sub);
  }
  // The restart request may come on its own task while this ends: it holds what it touches.
  auto restart = std::make_shared<std::atomic<bool>>(false);
  auto on_restart = [restart, cancel] {
    restart->store(true);
    cancel();
  };
  auto ctrl = std::make_shared<CommandChannel>();
  auto jvm = std::make_shared<JVMController>(ctrl, logger);

  auto control = ServeControl(logger, on_restart, jvm, cfg, cert);
  if (!control) {
    cancel();
    return Fail(control.error());
  }
  if (options.on_serving) options.on_serving(control->server->Port());

  std::unique_ptr<OrphanReaper> reaper;
  if (options.subreaper) {
    if (auto st = BecomeSubreaper(); !st) {
      logger.Warn("orphaned automation processes will not be swept", log::Err(st.error()));
    } else {
      reaper = std::make_unique<OrphanReaper>(run_ctx);
    }
  }

  const Status launched = launcher.Launch(run_ctx, *ctrl, [&](SupervisorOptions& o) {
    if (reaper) o.on_end = [logger] { (void)CleanupOrphans(logger); };
    if (options.tune) options.tune(o);
  });
  // A Launch that failed early has not closed the channel: commands are answered at once now.
  ctrl->Close();
  cancel();
  reaper.reset();

  control->mock_proxy->StopAll();
  auto [stop_ctx, stop_cancel] = Context::Background().WithTimeout(options.shutdown_timeout);
  if (auto st = control->server->Stop(stop_ctx); !st) {
    logger.Warn("control server shutdown", log::Err(st.error()));
  }
  stop_cancel();
  signals.reset();

  if (!launched) return launched;
  if (restart->load()) {
    logger.Info("restarting agent");
    return options.reexec ? options.reexec() : ReexecSelf();
  }
  return Ok();
}

Status ReexecSelf() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("find program: {}", ec.message());
  auto cmdline = os::ReadFile("/proc/self/cmdline", 1 << 20);
  if (!cmdline) return Fail(Error::Wrap(cmdline.error(), "read arguments"));
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline->size();) {
    size_t end = cmdline->find('\0', at);
    if (end == std::string::npos) end = cmdline->size();
    args.emplace_back(cmdline->substr(at, end - at));
    at = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  fs::path dir = fs::current_path(ec);
  if (ec) return Failf("find working folder: {}", ec.message());
  os::ProcessOptions opts;
  opts.program = exe.string();
  opts.args = std::move(args);
  // The same environment, our own secrets included: it is this program again.
  opts.clear_env = true;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) opts.env.emplace_back(*e);
  opts.dir = dir.string();
  auto started = os::StartDetached(std::move(opts));
  if (!started) return Fail(started.error());
  return Ok();
}

}  // namespace corvalt::client::javamode

#include "corvalt-client/internal/app/app.h"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <iostream>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/javamode/javamode.h"
#include "corvalt-client/internal/logging/logging.h"
#include "corvalt-client/internal/upgrade/upgrade.h"
#include "foundation/net/client.h"
#include "foundation/net/peer.h"
#include "foundation/os/file.h"
#include "foundation/os/host.h"
#include "foundation/os/signals.h"

namespace corvalt::client::app {
namespace {

// Every request of the shared cloud client gives up after this long.
constexpr auto kCloudCallTimeout = std::chrono::seconds(30);
// PEM files of a certificate chain and its key are a few kilobytes.
constexpr size_t kMaxCertFileBytes = 1 << 20;

// Blocks until `ctx` is cancelled.
void WaitCancelled(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx.StopToken(), [] { return false; });
}

}  // namespace

App::App(config::Config cfg, log::Logger logger, log::AtomicLevel level, Options options)
    : cfg_(std::move(cfg)),
      log_(std::move(logger)),
      level_(std::move(level)),
      options_(std::move(options)) {
  // Run checks the mode and refuses a bad one; until then the table's tests read the parsed
  // mode when there is one.
  if (auto m = mode::Parse(cfg_.ExecutionMode)) mode_ = *m;
  auto [ctx, cancel] = Context::Background().WithCancel();
  signal_ctx_ = ctx;
  cancel_signal_ctx_ = cancel;
}

App::~App() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void App::RequestStop() { cancel_signal_ctx_(); }

void App::SafeGo(std::string name, std::function<void()> fn) {
  std::jthread task([log = log_, name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log.Error("background task crashed", log::String("task", name),
                log::String("panic", std::string(e.what())));
    } catch (...) {
      log.Error("background task crashed", log::String("task", name),
                log::String("panic", "unknown exception"));
    }
  });
  std::lock_guard lock(tasks_mu_);
  tasks_.push_back(std::move(task));
}

int App::ControlPort() const { return server_ ? server_->Port() : 0; }

void App::SetServerCert(net::TlsConfig cert) { server_cert_ = std::move(cert); }

Status App::Run() {
  auto parsed = mode::Parse(cfg_.ExecutionMode);
  if (!parsed) return Fail(parsed.error());
  mode_ = *parsed;
  log_.Info("starting agent", log::String("mode", std::string(mode_.String())));
  WarnUnknownArgs();
  NewHTTPClient();
  // The web-application client has its own cloud HTTP client (repeats, status errors) until the
  // start-up road builds the shared one with the egress-proxy selection.
  web_ = webapp::New(cfg_.AppServerURL,
                     std::make_shared<httpclient::Client>(httpclient::Options{
                         .timeout = kCloudCallTimeout, .headers = {.user_agent = "CorvaltAgent"}}));
  CalibrateProxy();
  if (server_cert_.cert_pem.empty()) {
    if (auto st = ResolveServerCert(); !st) return st;
  }
  if (mode_.JavaOnlyMode()) return javamode::Run(log_, cfg_, server_cert_);
  return RunLifecycle();
}

void App::WarnUnknownArgs() {
  if (cfg_.UnknownArgs.empty()) return;
  log_.Warn("ignoring unrecognized arguments; a newer launcher or a typo",
            log::Strings("flags", cfg_.UnknownArgs));
}

// The shared cloud client. The retries, the identifying headers and the download cache come with
// the cloud HTTP client; until then a plain client with the per-call time-out stands in.
void App::NewHTTPClient() {
  http_ = std::make_shared<net::Client>(
      net::ClientOptions{.timeout = kCloudCallTimeout, .user_agent = "CorvaltAgent"});
}

// The first choice of egress proxy; nothing to choose until the proxy selection exists.
void App::CalibrateProxy() {}

// The web-server certificate from its cache in the data directory. Fetching one from the web
// application (and renewing one close to its end) comes with the cloud link; until then a
// missing or unusable cache ends the start.
Status App::ResolveServerCert() {
  datadir::Layout layout = datadir::Resolve(cfg_.DataDir);
  auto fail = [](const Error& cause) { return Fail(Error::Wrap(cause, "fetch web-server cert")); };
  std::string cert_path = (std::filesystem::path(layout.CertsDir) / "server.crt").string();
  std::string key_path = (std::filesystem::path(layout.CertsDir) / "server.key").string();
  auto cert = os::ReadFile(cert_path, kMaxCertFileBytes);
  if (!cert) return fail(cert.error());
  auto key = os::ReadFile(key_path, kMaxCertFileBytes);
  if (!key) return fail(key.error());
  net::TlsConfig tls{.cert_pem = std::move(*cert), .key_pem = std::move(*key)};
  if (auto st = net::ValidateTlsConfig(tls); !st) {
    log_.Debug("cached cert unreadable; refetching", log::Err(st.error()));
    return fail(st.error());
  }
  log_.Info("using cached web-server certificate");
  server_cert_ = std::move(tls);
  return Ok();
}

Status App::RunLifecycle() {
  std::unique_ptr<os::StopSignals> signals;
  if (options_.catch_signals) {
    auto sub = os::StopSignals::Subscribe([this](std::string_view) { RequestStop(); });
    if (!sub) return Fail(Error::Wrap(sub.error(), "catch stop signals"));
    signals = std::move(*sub);
  }
  if (auto st = Initialize(signal_ctx_); !st) return st;
  if (auto st = Serve(); !st) {
    (void)Shutdown();
    return st;
  }
  LogStartupComplete();
  // The egress-proxy recalibration loop ("proxy-selfcorrect") comes with the proxy selection.
  WaitCancelled(signal_ctx_);
  log_.Info("shutdown signal received");
  auto st = Shutdown();
  signals.reset();
  return st;
}

Status App::Initialize(const Context& ctx) {
  InitRuntimeState();
  if (auto st = PrepareHost(); !st) return st;
  ConnectCloud(ctx);
  if (auto st = config::PersistArgs(cfg_); !st) {
    log_.Warn("could not persist arguments to args.yml", log::Err(st.error()));
  }
  return StartModules(ctx);
}

void App::InitRuntimeState() {
  progress_ = std::make_shared<lifecycle::Tracker>();
  executors_ = executors::NewExecutors();
  termination_ = lifecycle::NewTermination();
  skiff_ = lifecycle::NewSkiffRelease();
  heartbeat_ = lifecycle::NewTrigger();
  provision_ = lifecycle::NewTrigger();
  log_upload_ = lifecycle::NewTrigger();
  progress_->SetState(lifecycle::kAndroidDeviceScan, lifecycle::kSkipped);
  progress_->SetState(lifecycle::kIOSDeviceScan, lifecycle::kSkipped);
}

// The start-up checks (starter port, writable folders, application control) come with the
// start-up checks of the client core; a busy starter port is then reported by the control
// server's bind instead.
Status App::PrepareHost() {
  layout_ = datadir::Resolve(cfg_.DataDir);
  if (auto st = layout_.EnsureExists(); !st) return Fail(Error::Wrap(st.error(), "data dir"));
  datadir::Setup(cfg_.RootDir, cfg_.DataDir, cfg_.AgentVersion, log_);
  return datadir::CreatePidFile(layout_.AgentStarterPidFile, log_);
}

void App::ConnectCloud(const Context& ctx) {
  identity_ = identity::New();
  if (auto st = identity_->Bootstrap(ctx); !st) {
    log_.Warn("identity bootstrap degraded; continuing unregistered", log::Err(st.error()));
  }
}

module::Deps App::BuildDeps() const {
  module::Deps deps;
  deps.Config = cfg_;
  deps.Log = log_;
  deps.LogLevel = level_;
  deps.HTTP = http_;
  deps.Webapp = web_;
  deps.Identity = identity_;
  deps.Progress = progress_;
  deps.Devices = devices_;
  deps.Termination = termination_;
  deps.Skiff = skiff_;
  deps.Heartbeat = heartbeat_;
  deps.LogUpload = log_upload_;
  deps.Provision = provision_;
  deps.ServerCert = server_cert_;
  deps.Busy = NewBusyReporter(dispatcher_, session_host_);
  deps.WdaResetter = wda_resetter_;
  return deps;
}

Status App::StartModules(const Context& ctx) {
  registry_ = module::NewRegistry();
  RegisterModules();
  for (const auto& m : options_.extra_modules) registry_->Register(m);
  if (auto st = registry_->StartEnabled(ctx, BuildDeps()); !st) {
    datadir::DeletePidFile(layout_.AgentStarterPidFile, log_);
    return st;
  }
  return Ok();
}

control::Deps App::ControlDeps() const {
  control::Deps d;
  d.Identity = identity_;
  d.Executors = executors_;
  d.Progress = progress_;
  d.Cfg = cfg_;
  d.Hostname = os::Hostname().value_or("");
  d.CertPEM = server_cert_.cert_pem;
  d.KeyPEM = server_cert_.key_pem;
  if (dispatcher_) {
    d.ExecutorCallback = dispatcher_->Callback();
    d.ActiveCounter = dispatcher_;
  }
  d.Termination = termination_;
  d.UpgradeStatus = upgrade::NewStatusRelay(web_);
  d.Skiff = skiff_;
  d.SessionHost = session_host_;
  if (mode_.RoutesJava()) d.TWKEnsure = twk_;
  d.Log = log_;
  d.DeviceRegistry = devices_;
  if (MobileOn()) d.AppiumURL = appium_srv_;
  if (nuvo_ && nuvo_->Enabled(cfg_, {})) d.Nuvo = nuvo_;
  return d;
}

Status App::Serve() {
  std::string host = cfg_.StarterHost.empty() ? std::string("127.0.0.1") : cfg_.StarterHost;
  if (!net::IsLoopbackAddr(host)) {
    log_.Warn("control server listens beyond this machine; every caller is local",
              log::String("host", host));
  }
  server_ = std::make_unique<control::Server>(
      log_, control::ServerOptions{
                .host = host,
                .port = static_cast<int>(cfg_.StarterPort),
                .tls = {.cert_pem = server_cert_.cert_pem, .key_pem = server_cert_.key_pem}});
  control::Mount(*server_, ControlDeps());
  if (auto st = server_->Bind(); !st) {
    return Fail(Error::Wrap(st.error(), "start control server"));
  }
  progress_->SetState(lifecycle::kGRPCStartup, lifecycle::kCompleted);
  control::Server* server = server_.get();
  SafeGo("control-server", [server, log = log_] {
    if (auto st = server->Serve(); !st) log.Error("control server failed", log::Err(st.error()));
  });
  return Ok();
}

void App::LogStartupComplete() {
  const std::string rule(60, '=');
  log_.Info(rule);
  log_.Info("Corvalt agent started successfully");
  log_.Info("version " + cfg_.AgentVersion);
  log_.Info(rule);
}

Status App::Shutdown() {
  auto [ctx, cancel] = Context::Background().WithTimeout(options_.stop_timeout);
  if (server_) {
    if (auto st = server_->Stop(ctx); !st) {
      log_.Warn("control server shutdown", log::Err(st.error()));
    }
  }
  if (registry_) registry_->StopAll(ctx, log_);
  datadir::DeletePidFile(layout_.AgentStarterPidFile, log_);
  cancel();
  return Ok();
}

std::shared_ptr<module::BusyReporter> NewBusyReporter(
    std::shared_ptr<dispatch::Dispatcher> dispatcher, std::shared_ptr<session::Host> sessions) {
  struct Reporter final : module::BusyReporter {
    std::shared_ptr<dispatch::Dispatcher> dispatcher;
    std::shared_ptr<session::Host> sessions;
    bool Busy() const override {
      return (dispatcher && dispatcher->ActiveCount() > 0) ||
             (sessions && !sessions->List().empty());
    }
  };
  auto r = std::make_shared<Reporter>();
  r->dispatcher = std::move(dispatcher);
  r->sessions = std::move(sessions);
  return r;
}

int Main(const std::vector<std::string>& args) {
  // The legacy data-directory move comes with the client core's later steps.
  auto cfg = config::LoadFrom(args);
  if (!cfg) {
    std::cerr << "agent: load config: " << cfg.error().Message() << std::endl;
    return 1;
  }
  datadir::Layout layout = datadir::Resolve(cfg->DataDir);
  auto logging = logging::New(cfg->LoggingLevel,
                              (std::filesystem::path(layout.LogsDir) / "agent.log").string());
  Status st;
  {
    App app(*cfg, logging.logger, logging.level);
    st = app.Run();
  }
  (void)logging.logger.Sync();
  if (!st) {
    std::cerr << "agent: " << st.error().Message() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace corvalt::client::app

#include "corvalt-client/internal/app/app.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>

#include "corvalt-client/internal/agentweb/agentweb.h"
#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/initcheck/initcheck.h"
#include "corvalt-client/internal/javamode/javamode.h"
#include "corvalt-client/internal/logging/logging.h"
#include "corvalt-client/internal/migrate/migrate.h"
#include "corvalt-client/internal/mockproxy/manager.h"
#include "corvalt-client/internal/upgrade/upgrade.h"
#include "corvalt-client/internal/webapp/servercert.h"
#include "foundation/net/client.h"
#include "foundation/net/open_helpers.h"
#include "foundation/net/peer.h"
#include "foundation/os/descriptors.h"
#include "foundation/os/host.h"
#include "foundation/os/memory.h"
#include "foundation/os/procinfo.h"
#include "foundation/os/signals.h"

namespace corvalt::client::app {
namespace {

// Every request of the shared cloud client gives up after this long.

// When the start's code and data are given back (see LogStartupComplete): after the first
// heartbeats, polls and provisioning checks.
constexpr auto kIdlePagesAfterStart = std::chrono::seconds(30);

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
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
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
  LogLocalCallers();
  WarnUnknownArgs();
  NewHTTPClient();
  web_ = webapp::New(cfg_.AppServerURL, http_);
  CalibrateProxy();
  if (server_cert_.cert_pem.empty()) {
    if (auto st = ResolveServerCert(); !st) return st;
  }
  if (mode_.JavaOnlyMode()) return javamode::Run(log_, cfg_, server_cert_);
  return RunLifecycle();
}

// Who on this machine the local servers answer: a caller running as another user is refused,
// and the log says which users the configuration let in besides.
void App::LogLocalCallers() {
  std::vector<std::string> uids;
  for (uint32_t uid : cfg_.AllowedLocalUsers) uids.push_back(std::to_string(uid));
  log_.Info("local servers answer callers running as this user, root and the allowed local users",
            log::Uint("uid", net::ProcessUid()), log::Strings("allowed_local_users", uids));
  net::WarnOpenHelpersUnderRoot(log_, net::ProcessUid(), {"API-step sidecar", "BT Runner"});
}

void App::WarnUnknownArgs() {
  if (cfg_.UnknownArgs.empty()) return;
  log_.Warn("ignoring unrecognized arguments; a newer launcher or a typo",
            log::Strings("flags", cfg_.UnknownArgs));
}

// The one cloud HTTP client of the process (repeats, identifying headers, download cache), whose
// requests take their proxy from the egress selector.
void App::NewHTTPClient() {
  http_stack_ = egress::NewHTTPClient(cfg_);
  http_ = http_stack_.client;
}

// The first choice of egress path (with self-correction only); the start goes on either way.
void App::CalibrateProxy() {
  egress::CalibrateProxy(signal_ctx_, http_stack_,
                         egress::ReachOf(cfg_.AppServerURL, http_stack_.tls), log_);
}

// The web-server certificate: from its cache in the data directory while it stays valid for
// more than a week, else from the web application. Without one the client does not start.
Status App::ResolveServerCert() {
  auto bundle = webapp::ResolveServerCert(Context::Background(), *web_, cfg_.DataDir, log_);
  if (!bundle) return Fail(bundle.error());
  server_cert_ =
      net::TlsConfig{.cert_pem = std::move(bundle->CertPEM), .key_pem = std::move(bundle->KeyPEM)};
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
  StartProxySelfCorrect();
  // The start is over: from here the main thread, which only waits for the stop, watches the
  // signals itself, and the subscription's own thread ends.
  if (signals) {
    signals->WatchHere(signal_ctx_.StopToken());
  } else {
    WaitCancelled(signal_ctx_);
  }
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

Status App::PrepareHost() {
  layout_ = datadir::Resolve(cfg_.DataDir);
  if (auto st = layout_.EnsureExists(); !st) return Fail(Error::Wrap(st.error(), "data dir"));
  datadir::Setup(cfg_.RootDir, cfg_.DataDir, cfg_.AgentVersion, log_);
  auto pid_file = datadir::CreatePidFile(layout_.AgentStarterPidFile, log_);
  if (!pid_file) return Fail(pid_file.error());
  pid_file_ = std::move(*pid_file);
  // Runs of an earlier process ended with it (even when it was killed): their payloads, which
  // hold their tokens, go now that no other instance can be using the folder.
  if (size_t stale = layout_.RemoveStalePayloads(); stale > 0) {
    log_.Info("removed payloads of runs of an earlier start",
              log::Int("count", static_cast<int64_t>(stale)));
  }

  // The starter port is tried on the address the control server binds.
  auto ports = std::make_shared<initcheck::PortsInitCheck>();
  ports->Ports = {{"starter", cfg_.StarterPort}};
  ports->Host =
      cfg_.StarterHost.empty() ? std::string(config::kDefaultStarterHost) : cfg_.StarterHost;
  auto data = std::make_shared<initcheck::DirWritableCheck>();
  data->Label = "data-dir";
  data->Dir = layout_.Root;
  auto logs = std::make_shared<initcheck::DirWritableCheck>();
  logs->Label = "logs";
  logs->Dir = layout_.LogsDir;
  if (auto st = initcheck::Run(signal_ctx_, log_, {ports, data, logs}); !st) {
    ReleasePidFile();
    return st;
  }
  auto appcontrol = std::make_shared<initcheck::AppControlCheck>();
  appcontrol->Binaries = SpawnableImages();
  initcheck::RunBestEffort(signal_ctx_, log_, {appcontrol});
  return Ok();
}

// The programs the client starts: itself, the execution agent, Java and Node.js. Empty entries
// stay in the list; the probe skips them.
std::vector<std::string> App::SpawnableImages() const {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) self.clear();
  std::string java;
  if (!cfg_.JavaHome.empty()) {
    java = (std::filesystem::path(cfg_.JavaHome) / "bin" / "java").string();
  }
  return {self, cfg_.GoAgentBinaryPath, java, cfg_.BTNodePath};
}

void App::ConnectCloud(const Context& ctx) {
  auto reach = std::make_shared<initcheck::AppConnectionInitCheck>();
  reach->Webapp = web_;
  // Moved in whole: GCC 12 takes assigning a literal to a fresh member string here for an
  // overlapping copy (-Wrestrict) in optimised builds, which it is not.
  reach->Path = std::string("/");
  reach->Timeout = std::chrono::seconds(cfg_.InitCheckTimeoutSeconds);
  initcheck::RunBestEffort(ctx, log_, {reach});

  identity_ = identity::New(log_, web_, cfg_);
  if (auto st = identity_->Bootstrap(ctx); !st) {
    log_.Warn("identity bootstrap degraded; continuing unregistered", log::Err(st.error()));
  }
}

Status App::StartModules(const Context& ctx) {
  registry_ = module::NewRegistry();
  RegisterModules();
  for (const auto& m : options_.extra_modules) registry_->Register(m);
  if (auto st = registry_->StartEnabled(ctx, cfg_, log_); !st) {
    ReleasePidFile();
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
  d.MockProxy = mock_proxy_;
  if (mode_.RoutesJava()) d.TWKEnsure = twk_;
  d.OpenRegistrationPage = [log = log_, cfg = cfg_] { agentweb::OpenRegistrationPage(&log, cfg); };
  d.Log = log_;
  d.DeviceRegistry = devices_;
  if (MobileOn()) d.AppiumURL = appium_srv_;
  if (nuvo_ && nuvo_->Enabled(cfg_, {})) d.Nuvo = nuvo_;
  if (session_host_ && session_host_->Enabled(cfg_, {})) d.SessionHost = session_host_;
  return d;
}

Status App::Serve() {
  std::string host = cfg_.StarterHost.empty() ? std::string("127.0.0.1") : cfg_.StarterHost;
  server_ = std::make_unique<control::Server>(
      log_, control::ServerOptions{
                .host = host,
                .port = static_cast<int>(cfg_.StarterPort),
                .local_hosts = {os::Hostname().value_or("")},
                .tls = {.cert_pem = server_cert_.cert_pem, .key_pem = server_cert_.key_pem},
                .allowed_local_users = cfg_.AllowedLocalUsers,
                .loop = local_loop_});
  control::Mount(*server_, ControlDeps());
  if (auto st = server_->Bind(); !st) {
    return Fail(Error::Wrap(st.error(), "start control server"));
  }
  if (auto st = server_->Start(); !st) {
    return Fail(Error::Wrap(st.error(), "start control server"));
  }
  progress_->SetState(lifecycle::kGRPCStartup, lifecycle::kCompleted);
  return Ok();
}

// The egress self-correction loop: recalibrates after repeated transport failures. Only with
// self-correction; the java mode never gets here.
void App::StartProxySelfCorrect() {
  if (!http_stack_.self_correct || !http_stack_.selector) return;
  auto loop = std::make_shared<egress::ProxyRecalLoop>(
      http_stack_.selector, egress::ReachOf(cfg_.AppServerURL, http_stack_.tls), log_);
  // A step per queued request, on the shared timer: no thread waits for transport failures.
  // The first look takes a request queued before the listener was there.
  auto queued = lifecycle::NewTrigger();
  http_stack_.selector->SetRecalListener([queued] { queued->Fire(); });
  recal_loop_.Start(
      signal_ctx_,
      [loop](const Context& ctx) -> std::optional<lifecycle::TimerLoop::Duration> {
        while (loop->StepIfQueued(ctx)) {
        }
        return lifecycle::TimerLoop::kForever;
      },
      lifecycle::TimerLoop::Duration::zero(), queued);
}

void App::LogStartupComplete() {
  const std::string rule(60, '=');
  log_.Info(rule);
  log_.Info("Corvalt agent started successfully");
  log_.Info("version " + cfg_.AgentVersion);
  log_.Info(rule);
  // Much of the code and data the start ran (configuration, registration, module starts, the
  // first provisioning round) is not touched again while the client idles: once the first
  // rounds are over it goes back to the page cache instead of staying resident.
  lifecycle::SharedTimer()->After(kIdlePagesAfterStart, [] { os::ReleaseIdlePages(); });
}

Status App::Shutdown() {
  auto [ctx, cancel] = Context::Background().WithTimeout(options_.stop_timeout);
  if (server_) {
    if (auto st = server_->Stop(ctx); !st) {
      log_.Warn("control server shutdown", log::Err(st.error()));
    }
  }
  // No disconnect teardown runs into the modules stopping now.
  if (coordinator_) coordinator_->CancelAll();
  if (registry_) registry_->StopAll(ctx, log_);
  // Last: while the file is there, no second instance starts beside the tasks still ending.
  ReleasePidFile();
  cancel();
  return Ok();
}

void App::ReleasePidFile() {
  datadir::DeletePidFile(layout_.AgentStarterPidFile, log_);
  pid_file_ = os::LockedFile();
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

int Main(const std::vector<std::string>& args, const config::LoadOptions& load) {
  // Before the configuration: a move (or the pin to the folder holding the identity) changes
  // which data directory it resolves. A stop signal during the move ends the process here.
  const migrate::EntryOutcome moved = migrate::MigrateDataDir(args, {.load = load});
  if (moved.stop) return 0;
  auto cfg = config::LoadFrom(args, load);
  if (!cfg) {
    std::cerr << "agent: load config: " << cfg.error().Message() << std::endl;
    return 1;
  }
  // The configuration's look let a data folder that was not there yet pass. Before anything is
  // logged into it or read from it (the certificate, the identity), the folder and the folders
  // in it are made and judged as they are now, and what settings and secrets are read from is
  // judged again: a folder another user made or renamed into place meanwhile is refused.
  datadir::Layout layout = datadir::Resolve(cfg->DataDir);
  if (auto st = layout.EnsureExists(); !st) {
    std::cerr << "agent: data dir: " << st.error().Message() << std::endl;
    return 1;
  }
  if (auto st = config::CheckDataDir(cfg->DataDir); !st) {
    std::cerr << "agent: data dir: " << st.error().Message() << std::endl;
    return 1;
  }
  auto logging = logging::New(cfg->LoggingLevel,
                              (std::filesystem::path(layout.LogsDir) / "agent.log").string());
  // Before any listener opens: the queues of their callers are sized by the limit in force.
  if (auto files = os::RaiseDescriptorLimit(); files) {
    logging.logger.Info("limit of open files", log::Uint("soft", files->soft),
                        log::Uint("hard", files->hard));
  } else {
    logging.logger.Warn(
        "could not raise the limit of open files; listeners are sized by the one in force",
        log::Err(files.error()));
  }
  if (moved.deferred) {
    logging.logger.Warn("data dir move deferred", log::String("reason", moved.deferred->Reason),
                        log::String("data", moved.deferred->DataAt),
                        log::String("action", moved.deferred->Advice));
  }
  auto app = std::make_unique<App>(*cfg, logging.logger, logging.level);
  const Status st = app->Run();
  const int code = st ? 0 : 1;
  if (!st) std::cerr << "agent: " << st.error().Message() << std::endl;
  if (lifecycle::TasksPastTheirStop() > 0) {
    // A task that ignored its stop's deadline is not waited for: the process ends now, with
    // everything that task uses still in place, and the pid file was the last thing to go.
    logging.logger.Warn("background tasks still running at exit; not waiting for them",
                        log::Int("tasks", lifecycle::TasksPastTheirStop()));
    (void)logging.logger.Sync();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  app.reset();
  // With the modules gone, what they left on the shared timer (a helper's kill after its grace,
  // a last step) ends, and its threads are joined: none may still run while the process's
  // statics are torn down after main.
  auto [stop_ctx, stop_cancel] = Context::Background().WithTimeout(kStopTimeout);
  const bool timer_ended = lifecycle::SharedTimer()->Stop(stop_ctx);
  stop_cancel();
  if (!timer_ended) {
    logging.logger.Warn("timer work still running at exit; not waiting for it");
    (void)logging.logger.Sync();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  // One: only this thread is left to run the exit.
  logging.logger.Debug("agent stopped",
                       log::Int("threads", os::ProcessThreads(::getpid()).value_or(-1)));
  (void)logging.logger.Sync();
  return code;
}

}  // namespace corvalt::client::app

// The module table: which modules the client runs, in which order they start, and how the
// components several modules share are created and handed to each other.
#include "corvalt-client/internal/agentweb/agentweb.h"
#include "corvalt-client/internal/android/android.h"
#include "corvalt-client/internal/apisidecar/apisidecar.h"
#include "corvalt-client/internal/app/app.h"
#include "corvalt-client/internal/cleanup/cleanup.h"
#include "corvalt-client/internal/devicesync/devicesync.h"
#include "corvalt-client/internal/dispatch/goexec/goexec.h"
#include "corvalt-client/internal/dispatch/javaexec/javaexec.h"
#include "corvalt-client/internal/ios/listener.h"
#include "corvalt-client/internal/ios/simctl.h"
#include "corvalt-client/internal/ios/tunneld.h"
#include "corvalt-client/internal/logupload/logupload.h"
#include "corvalt-client/internal/mockproxy/manager.h"
#include "corvalt-client/internal/notify/notify.h"
#include "corvalt-client/internal/session/spawn/spawn.h"
#include "corvalt-client/internal/upgrade/upgrade.h"
#include "corvalt-client/internal/wda/supervisor.h"

namespace corvalt::client::app {

namespace {

// The execution stream as the heartbeat switches it.
template <typename Stream>
class StreamToggle final : public scheduler::DispatchToggle {
 public:
  explicit StreamToggle(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  void SetEnabled(bool on) override { s_->SetEnabled(on); }

 private:
  std::shared_ptr<Stream> s_;
};

// The dispatcher and the session host as the disconnect coordinator reaches them. Weak: the
// device registry holds the coordinator through its hooks, and the session host reaches the
// registry through the shared resources.
class RunStopper final : public disconnect::Stopper {
 public:
  explicit RunStopper(std::weak_ptr<dispatch::Dispatcher> d) : d_(std::move(d)) {}
  std::string StopByDevice(const std::string& udid, const std::string& reason) override {
    auto d = d_.lock();
    return d ? d->StopByDevice(udid, reason) : "";
  }

 private:
  std::weak_ptr<dispatch::Dispatcher> d_;
};

class SessionCloser final : public disconnect::Closer {
 public:
  explicit SessionCloser(std::weak_ptr<session::Host> h) : h_(std::move(h)) {}
  std::string CloseByDevice(const std::string& udid) override {
    auto h = h_.lock();
    return h ? h->CloseByDevice(udid) : "";
  }

 private:
  std::weak_ptr<session::Host> h_;
};

}  // namespace

bool App::MobileOn() const { return mode_.StarterOwnsCommon() && !cfg_.IsMobileDisabled; }

void App::RegisterModules() {
  if (!registry_) registry_ = module::NewRegistry();
  auto resources = RegisterDispatch();
  RegisterMobile(resources);
  RegisterAPISidecar(resources);
  RegisterMockProxy();
  RegisterWindows(resources);
  RegisterDashboard();
  RegisterSessions(resources);
  RegisterDeviceDisconnect();
  RegisterNuvoAgent();
  RegisterProvisioning();
  RegisterUpgrade();
  RegisterCleanup();
  RegisterDiagnostics();
  RegisterRunScheduler();
  RegisterExecutionStream();
  RegisterHeartbeat();
}

std::shared_ptr<session::SharedResources> App::RegisterDispatch() {
  devices_ = devices::NewRegistry();
  reservations_ = devices::NewReservations();
  if (!executors_) executors_ = executors::NewExecutors();
  resources_ = session::NewResources(devices_, cfg_, datadir::Resolve(cfg_.DataDir).TempDir);
  resources_->SetDebuggerCert(server_cert_.cert_pem, server_cert_.key_pem);
  // corvalt-agent per run; the Java test engine per run in mode "both".
  auto go_backend = std::make_shared<dispatch::goexec::Backend>(http_stack_.selector, resources_);
  std::shared_ptr<dispatch::goexec::Backend> java_backend;
  if (mode_.RoutesJava()) {
    java_backend = dispatch::javaexec::NewBackend(http_stack_.selector, resources_);
  }
  dispatcher_ = std::make_shared<dispatch::Dispatcher>(
      reservations_, go_backend, java_backend, executors_,
      dispatch::Services{
          .Config = cfg_, .Log = log_, .HTTP = http_, .Webapp = web_, .Identity = identity_});
  // Announcements are taken only from the children the run backends started (and, once they
  // exist, the session spawners).
  run_children_ = std::make_shared<session::spawn::AnyChildLookup>(
      std::vector<std::shared_ptr<const executors::ChildLookup>>{go_backend, java_backend});
  dispatcher_->SetChildLookup(run_children_);
  std::weak_ptr<dispatch::Dispatcher> weak = dispatcher_;
  executors_->SetOnEvict([weak](const std::string& id) {
    if (auto d = weak.lock()) d->StopExecutor(id);
  });
  registry_->Register(dispatcher_);
  return resources_;
}

void App::RegisterMobile(const std::shared_ptr<session::SharedResources>& resources) {
  if (!MobileOn()) return;
  notifier_ = notify::New(cfg_, log_);
  devices_->OnDeviceAdded([n = notifier_](const devices::Device& d) { n->DeviceConnected(d); });
  devices_->OnDeviceRemoved(
      [n = notifier_](const devices::Device& d) { n->DeviceDisconnected(d); });

  appium_srv_ =
      std::make_shared<appium::Server>(cfg_.RootDir, cfg_.DataDir, cfg_.DelegateSSL, log_);
  registry_->Register(appium_srv_);

  if (auto bridge = android::NewBridge(cfg_.RootDir, cfg_.ADBPath); !bridge) {
    log_.Info("android support disabled", log::Err(bridge.error()));
  } else {
    registry_->Register(std::make_shared<android::Listener>(*bridge, devices_, log_, progress_));
  }

  if (auto cli = ios::NewCLI(cfg_.RootDir); !cli) {
    log_.Info("ios support disabled", log::Err(cli.error()));
  } else {
    auto supervisor = std::make_shared<wda::WdaSupervisor>(
        wda::SupervisorOptions{.cli = *cli,
                               .ports = std::make_shared<wda::PortMgr>(cfg_.DataDir),
                               .http = http_stack_.client,
                               .data_dir = cfg_.DataDir,
                               .mount = ios::MountSettingsFor(cfg_),
                               .marks = std::make_shared<wda::WdaMarks>(cfg_.DataDir),
                               .log = log_});
    wda_ = supervisor;
    registry_->Register(std::make_shared<ios::Tunneld>(*cli, cfg_, log_, ios::Tunneld::Options{}));
    registry_->Register(std::make_shared<ios::Listener>(
        *cli,
        ios::ListenerDeps{
            .cfg = cfg_, .log = log_, .devices = devices_, .progress = progress_, .http = http_},
        ios::Listener::Options{}));
  }

  // Simulators exist only where Xcode does; this platform reports the support unavailable.
  if (auto simctl = ios::NewSimctl(); !simctl) {
    log_.Info("ios simulator support disabled", log::Err(simctl.error()));
  } else {
    registry_->Register(
        std::make_shared<ios::SimListener>(*simctl, devices_, log_, ios::SimListener::Options{}));
  }

  registry_->Register(std::make_shared<devicesync::Syncer>(devices_, log_, web_, identity_));
  resources->SetMobile(appium_srv_, wda_);
}

void App::RegisterAPISidecar(const std::shared_ptr<session::SharedResources>& resources) {
  api_sidecar_ = std::make_shared<apisidecar::Module>(cfg_, log_);
  registry_->Register(api_sidecar_);
  resources->SetSidecar(api_sidecar_);
}

void App::RegisterMockProxy() {
  mock_proxy_ = std::make_shared<mockproxy::Manager>(cfg_, log_);
  registry_->Register(mock_proxy_);
}

void App::RegisterWindows(const std::shared_ptr<session::SharedResources>& resources) {
  auto wad = std::make_shared<winappdriver::Module>(cfg_, log_);
  twk_ = std::make_shared<Tarnwick>(cfg_, log_);
  registry_->Register(wad);
  registry_->Register(twk_);
  if (mode_.RoutesJava()) resources->SetWindows(wad, twk_);
}

void App::RegisterDashboard() {
  agentweb::ModuleDeps deps;
  deps.cfg = cfg_;
  deps.log = log_;
  deps.web = web_;
  deps.identity = identity_;
  deps.devices = devices_;
  deps.wda = wda_;
  deps.heartbeat = heartbeat_;
  deps.provision = provision_;
  deps.server_cert = server_cert_;
  deps.local_loop = local_loop_;
  registry_->Register(agentweb::New(std::move(deps)));
}

void App::RegisterSessions(const std::shared_ptr<session::SharedResources>& resources) {
  session_host_ = std::make_shared<session::Host>(
      reservations_,
      session::HostDeps{.cfg = cfg_, .log = log_, .web = web_, .identity = identity_});
  session_host_->SetSharedResources(resources);
  // The session spawners: corvalt-agent in recorder mode always, the Java test engine in mode
  // "both" with its jar. An ended session's announcement is cleared from the registry.
  auto go = std::make_shared<session::spawn::GoSpawner>(log_, resources, cfg_);
  std::shared_ptr<session::spawn::JavaSpawner> java;
  if (mode_.RoutesJava() && !cfg_.JavaExecutorJar.empty()) {
    java = std::make_shared<session::spawn::JavaSpawner>(log_, resources, cfg_);
  }
  std::weak_ptr<executors::Executors> weak = executors_;
  auto clear = [weak](const std::string& id) {
    if (auto e = weak.lock()) e->Clear(id);
  };
  go->SetCompletionHandler(clear);
  if (java) java->SetCompletionHandler(clear);
  // A session's child announces its recording front under the session id.
  dispatcher_->SetChildLookup(std::make_shared<session::spawn::AnyChildLookup>(
      std::vector<std::shared_ptr<const executors::ChildLookup>>{run_children_, go, java}));
  session_host_->SetSpawners(go, java);
  registry_->Register(session_host_);
}

void App::RegisterDeviceDisconnect() {
  if (!MobileOn()) return;
  // Attached after the notifications, so for every device event the desktop notification comes
  // first and the coordinator second.
  coordinator_ = std::make_shared<disconnect::Coordinator>(
      std::make_shared<RunStopper>(dispatcher_), std::make_shared<SessionCloser>(session_host_),
      log_, disconnect::kGrace);
  devices_->OnDeviceAdded([c = coordinator_](const devices::Device& d) { c->OnAdded(d); });
  devices_->OnDeviceRemoved([c = coordinator_](const devices::Device& d) { c->OnRemoved(d); });
}

void App::RegisterNuvoAgent() {
  nuvo_ = nuvo::New(cfg_, log_, nuvo::kHealthInterval);
  registry_->Register(nuvo_);
}

void App::RegisterProvisioning() {
  provisioning_ = std::make_shared<Provisioning>(
      provisioning::ModuleDeps{.cfg = cfg_,
                               .log = log_,
                               .web = web_,
                               .identity = identity_,
                               .busy = NewBusyReporter(dispatcher_, session_host_),
                               .trigger = provision_});
  // The guard is set even when the nuvo module is disabled: an update of the asset must still
  // go through its supervisor.
  if (nuvo_) provisioning_->SetGuard(nuvo::kAssetName, nuvo_);
  // Helpers reported missing look again after each cycle, rather than only at their long
  // interval.
  provisioning_->OnCycleEnd([appium = appium_srv_, sidecar = api_sidecar_] {
    if (appium) appium->Recheck();
    if (sidecar) sidecar->Recheck();
  });
  registry_->Register(provisioning_);
}

void App::RegisterUpgrade() {
  registry_->Register(std::make_shared<upgrade::Checker>(upgrade::CheckerDeps{
      .cfg = cfg_, .log = log_, .web = web_, .identity = identity_, .termination = termination_}));
}

void App::RegisterCleanup() { registry_->Register(cleanup::New(cfg_, log_)); }

void App::RegisterDiagnostics() {
  registry_->Register(logupload::NewModule(logupload::ModuleDeps{
      .cfg = cfg_, .log = log_, .web = web_, .identity = identity_, .trigger = log_upload_}));
}

void App::RegisterRunScheduler() {
  run_scheduler_ = std::make_shared<scheduler::RunScheduler>(
      dispatcher_, scheduler::RunDeps{log_, web_, identity_, termination_});
  registry_->Register(run_scheduler_);
}

void App::RegisterExecutionStream() {
  execution_stream_ = std::make_shared<ExecutionStream>(
      dispatcher_,
      stream::StreamDeps{
          .log = log_, .web = web_, .identity = identity_, .app_server_url = cfg_.AppServerURL});
  registry_->Register(execution_stream_);
}

void App::RegisterHeartbeat() {
  registry_->Register(std::make_shared<scheduler::HeartbeatScheduler>(
      run_scheduler_, std::make_shared<StreamToggle<ExecutionStream>>(execution_stream_),
      scheduler::HeartbeatDeps{.cfg = cfg_,
                               .log = log_,
                               .log_level = level_,
                               .web = web_,
                               .identity = identity_,
                               .progress = progress_,
                               .devices = devices_,
                               .skiff = skiff_,
                               .trigger = heartbeat_,
                               .log_upload = log_upload_}));
}

}  // namespace corvalt::client::app

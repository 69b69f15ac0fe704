// The application object of corvalt-client: the road on which the client starts (configuration
// checks, shared clients, web-server certificate, host preparation, identity, modules, control
// server) and the orderly stop under one deadline that an interrupt or terminate signal starts.
// In the mode "java" the road hands the process to the Java-mode runner after the common steps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvalt-client/internal/apisidecar/apisidecar.h"
#include "corvalt-client/internal/app/standins.h"
#include "corvalt-client/internal/appium/appium.h"
#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/disconnect/disconnect.h"
#include "corvalt-client/internal/dispatch/dispatch.h"
#include "corvalt-client/internal/egress/startup.h"
#include "corvalt-client/internal/executors/executors.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "corvalt-client/internal/lifecycle/progress.h"
#include "corvalt-client/internal/lifecycle/timer.h"
#include "corvalt-client/internal/mode/mode.h"
#include "corvalt-client/internal/module/module.h"
#include "corvalt-client/internal/nuvo/nuvo.h"
#include "corvalt-client/internal/scheduler/scheduler.h"
#include "corvalt-client/internal/session/session.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/base/context.h"
#include "foundation/log/log.h"
#include "foundation/net/tls.h"

namespace corvalt::net {
class Client;
}
namespace corvalt::client::notify {
class Manager;
}
namespace corvalt::client::mockproxy {
class Manager;
}

namespace corvalt::client::app {

inline constexpr auto kStopTimeout = std::chrono::seconds(30);

struct Options {
  // The one deadline of the orderly stop.
  std::chrono::milliseconds stop_timeout = kStopTimeout;
  // Catch the interrupt, terminate and hang-up signals (tests stop the app with RequestStop).
  bool catch_signals = true;
  // Modules registered after the module table (tests: a module that is slow to stop).
  std::vector<std::shared_ptr<module::Module>> extra_modules;
};

class App {
 public:
  App(config::Config cfg, log::Logger logger, log::AtomicLevel level, Options options = {});
  // Joins the tasks started with SafeGo.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The common steps, then the Java-mode runner or the life of the modes "go" and "both".
  Status Run();

  // What an interrupt or terminate signal does: cancels the signal context, once.
  void RequestStop();

  // Runs `fn` on a task of its own behind a crash guard: a crash is logged with the task's name
  // and the crash value under "panic"; the process and the other tasks go on.
  void SafeGo(std::string name, std::function<void()> fn);

  // The module table: registers the client's modules in start order and wires the components
  // they share. Runs once, on the main task, before any module starts.
  void RegisterModules();
  // The control server's dependencies as the modes "go" and "both" fill them.
  control::Deps ControlDeps() const;

  // For tests and the start-up road's own steps.
  module::Registry* Registry() const { return registry_.get(); }
  const std::shared_ptr<lifecycle::Tracker>& Progress() const { return progress_; }
  const std::shared_ptr<devices::Registry>& Devices() const { return devices_; }
  const std::shared_ptr<executors::Executors>& Executors() const { return executors_; }
  const std::shared_ptr<dispatch::Dispatcher>& Dispatcher() const { return dispatcher_; }
  const std::shared_ptr<session::SharedResources>& Resources() const { return resources_; }
  const std::shared_ptr<session::Host>& SessionHost() const { return session_host_; }
  const std::shared_ptr<Provisioning>& Provisioner() const { return provisioning_; }
  const std::shared_ptr<Tarnwick>& Twk() const { return twk_; }
  const std::shared_ptr<wda::WebDriverAgent>& WDAForTest() const { return wda_; }
  // The control server's port once bound (tests listen on port 0).
  int ControlPort() const;
  // Sets the web-server certificate (the start-up road resolves it itself).
  void SetServerCert(net::TlsConfig cert);

 private:
  Status RunLifecycle();
  Status Initialize(const Context& ctx);
  void InitRuntimeState();
  Status PrepareHost();
  std::vector<std::string> SpawnableImages() const;
  void ConnectCloud(const Context& ctx);
  Status StartModules(const Context& ctx);
  Status Serve();
  void LogStartupComplete();
  Status Shutdown();
  void ReleasePidFile();
  Status ResolveServerCert();
  void NewHTTPClient();
  void CalibrateProxy();
  void StartProxySelfCorrect();
  void LogLocalCallers();
  void WarnUnknownArgs();

  // The module table's registration steps, in order.
  std::shared_ptr<session::SharedResources> RegisterDispatch();
  void RegisterMobile(const std::shared_ptr<session::SharedResources>& resources);
  void RegisterAPISidecar(const std::shared_ptr<session::SharedResources>& resources);
  void RegisterMockProxy();
  void RegisterWindows(const std::shared_ptr<session::SharedResources>& resources);
  void RegisterDashboard();
  void RegisterSessions(const std::shared_ptr<session::SharedResources>& resources);
  void RegisterDeviceDisconnect();
  void RegisterNuvoAgent();
  void RegisterProvisioning();
  void RegisterUpgrade();
  void RegisterCleanup();
  void RegisterDiagnostics();
  void RegisterRunScheduler();
  void RegisterExecutionStream();
  void RegisterHeartbeat();
  bool MobileOn() const;

  config::Config cfg_;
  log::Logger log_;
  log::AtomicLevel level_;
  Options options_;
  mode::Mode mode_;
  datadir::Layout layout_;
  egress::HTTPStack http_stack_;  // the shared cloud client and its egress-proxy selector
  std::shared_ptr<httpclient::Client> http_;
  std::shared_ptr<webapp::Client> web_;
  std::shared_ptr<devices::Registry> devices_;
  std::shared_ptr<identity::Service> identity_;
  std::shared_ptr<dispatch::Dispatcher> dispatcher_;
  std::shared_ptr<mockproxy::Manager> mock_proxy_;
  std::shared_ptr<executors::Executors> executors_;
  std::shared_ptr<lifecycle::Tracker> progress_;
  std::shared_ptr<lifecycle::Termination> termination_;
  std::shared_ptr<lifecycle::SkiffRelease> skiff_;
  std::shared_ptr<lifecycle::Trigger> heartbeat_;
  std::shared_ptr<lifecycle::Trigger> provision_;
  std::shared_ptr<lifecycle::Trigger> log_upload_;
  std::shared_ptr<devices::Reservations> reservations_;
  std::shared_ptr<session::Host> session_host_;
  std::shared_ptr<appium::Server> appium_srv_;
  std::shared_ptr<apisidecar::Module> api_sidecar_;
  std::shared_ptr<wda::WebDriverAgent> wda_;
  std::shared_ptr<nuvo::Agent> nuvo_;
  std::shared_ptr<Tarnwick> twk_;
  // The loop of the local listeners (control server, agent web server); before them, so it
  // outlives them.
  std::shared_ptr<net::ServerLoop> local_loop_ = net::ServerLoop::New(1, "local-http");
  std::unique_ptr<module::Registry> registry_;
  std::unique_ptr<control::Server> server_;
  os::LockedFile pid_file_;     // the single-instance lock, given up after the pid file is removed
  net::TlsConfig server_cert_;  // serverCertPEM and serverKeyPEM: the key is never logged

  std::shared_ptr<session::SharedResources> resources_;
  std::shared_ptr<notify::Manager> notifier_;
  std::shared_ptr<disconnect::Coordinator> coordinator_;
  std::shared_ptr<const executors::ChildLookup> run_children_;
  std::shared_ptr<Provisioning> provisioning_;
  std::shared_ptr<scheduler::RunScheduler> run_scheduler_;
  std::shared_ptr<ExecutionStream> execution_stream_;

  Context signal_ctx_ = Context::Background();
  std::function<void()> cancel_signal_ctx_;
  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
  // The egress self-correction on the shared timer; first to go (cancels and waits).
  lifecycle::TimerLoop recal_loop_;
};

// Busy while the dispatcher has a running execution child or the session host lists an open
// session; either may be absent.
std::shared_ptr<module::BusyReporter> NewBusyReporter(
    std::shared_ptr<dispatch::Dispatcher> dispatcher, std::shared_ptr<session::Host> sessions);

// The process entry after the platform set-up: configuration, data folder, logger, App, exit
// status. Writes "agent: <error>" to standard error and returns 1 on failure. `load` is how the
// configuration is resolved (tests: its environment, and what happens right after the data
// folder's first look).
int Main(const std::vector<std::string>& args, const config::LoadOptions& load = {});

}  // namespace corvalt::client::app

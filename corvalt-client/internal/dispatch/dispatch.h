// The dispatcher: the entry of every dispatched execution on this machine. It drops duplicates,
// chooses the execution backend, reserves the execution's device and hands the run over; it
// counts running children for the can-stop route and the busy reporter, stops runs on request,
// and serves the announcement route of execution agents.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/dispatch/execlog/execlog.h"
#include "corvalt-client/internal/dispatch/sink.h"
#include "corvalt-client/internal/executors/executors.h"
#include "corvalt-client/internal/module/module.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/net/http.h"

namespace corvalt::client::httpclient {
class Client;
}
namespace corvalt::client::identity {
class Service;
}

namespace corvalt::client::dispatch {

// A dispatched execution and the trace headers it came with, as the web application client
// decodes them: both the run poller and the push stream hand them over unchanged, so every field
// the launch needs (run id, tenant, WebDriverAgent details, raw JSON) reaches the backend.
using Environment = webapp::Environment;
using TraceHeaders = webapp::TraceHeaders;

enum class Runtime { kGo = 0, kJava = 1 };
std::string RuntimeString(Runtime r);

struct Inputs {
  std::string EnvRuntime;
  bool HasCustomFns = false;
  bool HasWinAppDriver = false;
  Runtime DefaultRuntime = Runtime::kGo;
};

struct Decision {
  dispatch::Runtime Runtime = dispatch::Runtime::kGo;
  std::string Reason;  // "winappdriver", "custom-functions", "environment", "default"
};

Inputs Detect(std::string_view raw);
Decision Decide(const Inputs& in);

// What the dispatcher and its run backends use of the client's services; absent ones are null.
struct Services {
  config::Config Config;
  log::Logger Log;
  std::shared_ptr<httpclient::Client> HTTP;  // the cloud HTTP client
  std::shared_ptr<webapp::Client> Webapp;
  std::shared_ptr<identity::Service> Identity;
};

// An execution backend as the dispatcher drives it.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string Name() const = 0;
  // Readies the backend with what it uses of the client's services; fails when it cannot run
  // at all (its program is missing).
  virtual Status Start(const Services& services) = 0;
  // The execution-log uploader (or none), handed over before Start.
  virtual void SetLogUploader(std::shared_ptr<execlog::Uploader> uploader) = 0;
  // The handler hears of the end of every run whose Run succeeded, once. A run that failed to
  // start is reported by Run's error alone: the dispatcher counts the runs of one execution, and
  // a second report would end the count of another run of it that still goes on.
  virtual void SetCompletionHandler(std::function<void(const std::string& exec_uuid)> fn) = 0;
  // Returns once the child has started, or with the reason it could not.
  virtual Status Run(const Context& ctx, const Environment& env, const TraceHeaders& trace,
                     const std::string& exec_uuid) = 0;
  virtual int ActiveCount() const = 0;
  virtual void StopExecutor(const std::string& exec_uuid) = 0;
  virtual void StopExecutorWithReason(const std::string& exec_uuid, const std::string& reason) = 0;
  // Stops every child; may wait, within the context's deadline, for what their ends report.
  virtual void Stop(const Context& ctx) = 0;
};

// Stands for a backend that this build cannot run: every Run fails with
// "<what> is not available in this build" and nothing is ever active.
std::shared_ptr<Backend> UnavailableBackend(std::string what);

inline constexpr auto kDedupTTL = std::chrono::seconds(300);
// How long the dispatcher's stop gives the execution-log uploads.
inline constexpr auto kDrainTimeout = std::chrono::seconds(30);

class Dispatcher final : public module::Module, public control::ActiveCounter, public Sink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Dispatcher(std::shared_ptr<devices::Reservations> reservations,
             std::shared_ptr<Backend> go_backend, std::shared_ptr<Backend> java_backend,
             std::shared_ptr<executors::ExecutorSink> sink, Services services = {},
             Clock clock = {});
  // The backends may outlive the dispatcher: their completions no longer reach it.
  ~Dispatcher() override;

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "dispatcher"; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

  // Starts one execution or drops it as a duplicate (success either way).
  Status Dispatch(const Context& ctx, const Environment& env, const TraceHeaders& trace) override;
  int ActiveCount() const override;
  void StopExecutor(const std::string& exec_uuid);
  // The execution holding the device, stopped with the reason; "" when none holds it.
  std::string StopByDevice(const std::string& udid, const std::string& reason);
  // The announcement handler for "/internal/executor/announce". It accepts announcements only
  // from the children that `children` (set before Callback is taken) knows; without one it
  // refuses every announcement.
  std::shared_ptr<net::Handler> Callback() const;
  void SetChildLookup(std::shared_ptr<const executors::ChildLookup> children);

 private:
  bool Claim(const std::string& id);
  void Release(const std::string& id);
  void OnRunComplete(const std::string& exec_uuid);
  const log::Logger& Log() const { return services_.Log; }

  std::shared_ptr<devices::Reservations> reservations_;
  std::shared_ptr<Backend> go_backend_;
  std::shared_ptr<Backend> java_backend_;  // written only by Start, before any dispatch
  std::shared_ptr<executors::ExecutorSink> sink_;
  std::shared_ptr<execlog::Uploader> exec_logs_;  // written only by Start
  const Services services_;
  Clock clock_;
  Runtime default_runtime_ = Runtime::kGo;

  mutable std::mutex children_mu_;
  std::shared_ptr<const executors::ChildLookup> children_;  // guarded by children_mu_

  // The runs of each execution UUID that have not completed, and the devices they hold: one
  // execution may be dispatched twice (a second delivery after the dedup window), and its
  // device is released only when the last of its runs completes.
  struct Runs {
    int count = 0;
    std::set<std::string> devices;
  };
  std::mutex runs_mu_;
  std::map<std::string, Runs> runs_;

  std::mutex dedup_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;
};

// The announcement handler alone, over a logger, a sink and the lookup of our own children (an
// announcement whose exec_uuid and pid it does not know is refused 403 "forbidden"; without a
// lookup every announcement is).
std::shared_ptr<net::Handler> NewCallbackHandler(
    log::Logger logger, std::shared_ptr<executors::ExecutorSink> sink,
    std::shared_ptr<const executors::ChildLookup> children);

}  // namespace corvalt::client::dispatch

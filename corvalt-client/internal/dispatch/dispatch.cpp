#include "corvalt-client/internal/dispatch/dispatch.h"

#include "corvalt-client/internal/mode/mode.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"
#include "foundation/net/peer.h"

namespace corvalt::client::dispatch {
namespace {

class Unavailable final : public Backend {
 public:
  explicit Unavailable(std::string what) : what_(std::move(what)) {}
  std::string Name() const override { return what_; }
  Status Start(const Services&) override { return Ok(); }
  void SetLogUploader(std::shared_ptr<execlog::Uploader>) override {}
  void SetCompletionHandler(std::function<void(const std::string&)>) override {}
  Status Run(const Context&, const Environment&, const TraceHeaders&, const std::string&) override {
    return Failf("{} is not available in this build", what_);
  }
  int ActiveCount() const override { return 0; }
  void StopExecutor(const std::string&) override {}
  void StopExecutorWithReason(const std::string&, const std::string&) override {}
  void Stop(const Context&) override {}

 private:
  std::string what_;
};

// Announcements are a few dozen bytes; anything far larger is not one.
constexpr size_t kMaxAnnouncementBytes = 64 * 1024;

class CallbackHandler final : public net::Handler {
 public:
  CallbackHandler(log::Logger logger, std::shared_ptr<executors::ExecutorSink> sink,
                  std::shared_ptr<const executors::ChildLookup> children)
      : log_(std::move(logger)), sink_(std::move(sink)), children_(std::move(children)) {}

  void Serve(net::Request& req, net::ResponseWriter& w) override {
    if (req.method != "POST") return net::WriteError(w, "method not allowed", 405);
    if (!net::IsLoopbackPeer(req)) {
      log_.Warn("rejected non-loopback callback", log::String("remote", req.remote_addr));
      // The small body is read first, so an HTTP/2 caller still sending it gets the answer
      // rather than a reset stream.
      if (req.body && req.content_length != 0) (void)req.body->ReadAll(kMaxAnnouncementBytes);
      return net::WriteError(w, "forbidden", 403);
    }
    auto body = req.body->ReadAll(kMaxAnnouncementBytes);
    if (!body) return net::WriteError(w, "bad request", 400);
    auto parsed = json::Parse(*body);
    if (!parsed || !parsed->is_object()) return net::WriteError(w, "bad request", 400);
    const nlohmann::json& j = *parsed;
    int64_t pid = 0;
    int64_t grpc_port = 0;
    std::string exec_uuid;
    executors::EndpointMap endpoints;
    auto integer = [](const nlohmann::json& v, int64_t& out, json::IntBounds bounds = {}) {
      if (v.is_null()) return true;
      auto n = json::ReadInt(v, bounds);
      if (!n) return false;
      out = *n;
      return true;
    };
    const json::IntBounds port_bounds{.min = 0, .max = 65535};
    if (j.contains("pid") && !integer(j["pid"], pid)) return net::WriteError(w, "bad request", 400);
    if (j.contains("grpc_port") && !integer(j["grpc_port"], grpc_port, port_bounds)) {
      return net::WriteError(w, "bad request", 400);
    }
    if (j.contains("exec_uuid") && !j["exec_uuid"].is_null()) {
      if (!j["exec_uuid"].is_string()) return net::WriteError(w, "bad request", 400);
      exec_uuid = j["exec_uuid"].get<std::string>();
    }
    if (j.contains("endpoints") && !j["endpoints"].is_null()) {
      if (!j["endpoints"].is_object()) return net::WriteError(w, "bad request", 400);
      for (const auto& [kind, port] : j["endpoints"].items()) {
        int64_t p = 0;
        if (!integer(port, p, port_bounds)) return net::WriteError(w, "bad request", 400);
        endpoints[kind] = p;
      }
    }
    if (exec_uuid.empty() || pid == 0) return net::WriteError(w, "missing fields", 400);
    // Any local process can reach this route; only a child we started may put its endpoints
    // into the registry (a debugger announcement evicts, and so stops, another run).
    if (!children_ || !children_->IsOwnChild(exec_uuid, pid)) {
      log_.Warn("rejected announcement from an unknown process",
                log::String("exec_uuid", exec_uuid), log::Int("pid", pid));
      return net::WriteError(w, "forbidden", 403);
    }
    if (auto it = endpoints.find(executors::kDebuggerGRPC);
        grpc_port > 0 && (it == endpoints.end() || it->second == 0)) {
      endpoints[executors::kDebuggerGRPC] = grpc_port;
    }
    std::string endpoints_json;
    {
      json::Writer jw;
      jw.SortedObject(endpoints, [](json::Writer& v, int64_t port) { v.Int(port); });
      endpoints_json = jw.Finish().value_or("{}");
    }
    if (sink_) sink_->Announce(exec_uuid, pid, std::move(endpoints));
    log_.Info("executor announced", log::String("exec_uuid", exec_uuid), log::Int("pid", pid),
              log::Raw("endpoints", endpoints_json));
    w.WriteHeader(204);
  }

 private:
  log::Logger log_;
  std::shared_ptr<executors::ExecutorSink> sink_;
  std::shared_ptr<const executors::ChildLookup> children_;
};

bool Contains(std::string_view raw, std::string_view needle) {
  return raw.find(needle) != std::string_view::npos;
}

}  // namespace

std::string RuntimeString(Runtime r) {
  switch (r) {
    case Runtime::kGo:
      return "go";
    case Runtime::kJava:
      return "java";
  }
  return "unknown(" + std::to_string(static_cast<int>(r)) + ")";
}

Inputs Detect(std::string_view raw) {
  Inputs in;
  if (raw.empty()) return in;
  in.HasCustomFns = Contains(raw, "\"customFunctionId\"") ||
                    Contains(raw, "\"customFunctionName\"") || Contains(raw, "\"customFunction\":");
  // Only two top-level strings decide the route: the members are split as views of the text
  // (the document is still checked whole), so a large payload is not copied into a tree here.
  auto members = json::SplitObjectViews(raw);
  if (!members) return in;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    std::optional<std::string_view> value;
    for (const auto& m : *members) {
      if (m.key == key) value = m.value;
    }
    if (!value || *value == "null") return std::string();
    if (json::RawTypeName(*value) != "string") return std::nullopt;
    auto decoded = json::DecodeString(*value);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  };
  auto app_type = text("applicationType");
  auto runtime = text("runtime");
  if (!app_type || !runtime) return in;  // a value of the wrong type fails the decoding
  in.EnvRuntime = *runtime;
  in.HasWinAppDriver =
      *app_type == "WINDOWS" || *app_type == "WINDOWS_UFT" || *app_type == "WINDOWS_ADVANCED";
  return in;
}

Decision Decide(const Inputs& in) {
  if (in.HasWinAppDriver) return {Runtime::kJava, "winappdriver"};
  if (in.HasCustomFns) return {Runtime::kJava, "custom-functions"};
  if (in.EnvRuntime == "go") return {Runtime::kGo, "environment"};
  if (in.EnvRuntime == "java") return {Runtime::kJava, "environment"};
  return {in.DefaultRuntime, "default"};
}

std::shared_ptr<Backend> UnavailableBackend(std::string what) {
  return std::make_shared<Unavailable>(std::move(what));
}

std::shared_ptr<net::Handler> NewCallbackHandler(
    log::Logger logger, std::shared_ptr<executors::ExecutorSink> sink,
    std::shared_ptr<const executors::ChildLookup> children) {
  return std::make_shared<CallbackHandler>(std::move(logger), std::move(sink), std::move(children));
}

Dispatcher::Dispatcher(std::shared_ptr<devices::Reservations> reservations,
                       std::shared_ptr<Backend> go_backend, std::shared_ptr<Backend> java_backend,
                       std::shared_ptr<executors::ExecutorSink> sink, Services services,
                       Clock clock)
    : reservations_(std::move(reservations)),
      go_backend_(std::move(go_backend)),
      java_backend_(std::move(java_backend)),
      sink_(std::move(sink)),
      services_(std::move(services)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {
  for (const auto& b : {go_backend_, java_backend_}) {
    if (b) b->SetCompletionHandler([this](const std::string& id) { OnRunComplete(id); });
  }
}

Dispatcher::~Dispatcher() {
  for (const auto& b : {go_backend_, java_backend_}) {
    if (b) b->SetCompletionHandler(nullptr);
  }
}

bool Dispatcher::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  if (!m || !m->StarterOwnsCommon()) return false;
  return (go_backend_ && !cfg.GoAgentBinaryPath.empty()) ||
         (java_backend_ && !cfg.JavaExecutorJar.empty());
}

Status Dispatcher::Start(const Context&) {
  const Services& s = services_;
  if (s.Config.ExecLogUpload && s.Webapp && s.HTTP) {
    exec_logs_ = execlog::New(execlog::UploaderDeps{
        .web = s.Webapp, .http = s.HTTP, .identity = s.Identity, .log = s.Log});
  }
  if (go_backend_) {
    go_backend_->SetLogUploader(exec_logs_);
    if (auto st = go_backend_->Start(s); !st) return st;
  }
  if (java_backend_) {
    java_backend_->SetLogUploader(exec_logs_);
    if (auto st = java_backend_->Start(s); !st) {
      s.Log.Warn("java executor unavailable; java-routed runs will fail", log::Err(st.error()));
      java_backend_.reset();
    }
  }
  default_runtime_ = java_backend_ ? Runtime::kJava : Runtime::kGo;
  return Ok();
}

Status Dispatcher::Stop(const Context& ctx) {
  if (java_backend_) java_backend_->Stop(ctx);
  if (go_backend_) go_backend_->Stop(ctx);
  if (exec_logs_) {
    auto [drain_ctx, cancel] = ctx.WithTimeout(kDrainTimeout);
    exec_logs_->Drain(drain_ctx);
    cancel();
  }
  return Ok();
}

bool Dispatcher::Claim(const std::string& id) {
  std::lock_guard lock(dedup_mu_);
  auto now = clock_();
  for (auto it = seen_.begin(); it != seen_.end();) {
    it = (it->second < now - kDedupTTL) ? seen_.erase(it) : std::next(it);
  }
  return seen_.emplace(id, now).second;
}

void Dispatcher::Release(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lock(dedup_mu_);
  seen_.erase(id);
}

Status Dispatcher::Dispatch(const Context& ctx, const Environment& env, const TraceHeaders& trace) {
  std::string exec_uuid = std::to_string(env.EnvironmentResultID);
  log::Logger log = Log();
  if (!env.DedupID.empty() && !Claim(env.DedupID)) {
    log.Info("duplicate execution, skipped", log::String("exec_uuid", exec_uuid),
             log::String("dedup_id", env.DedupID));
    return Ok();
  }
  Inputs in = Detect(env.Raw);
  if (!env.Runtime.empty()) in.EnvRuntime = env.Runtime;
  in.DefaultRuntime = default_runtime_;
  Decision d = Decide(in);
  log.Info("dispatch route", log::String("exec_uuid", exec_uuid),
           log::String("runtime", RuntimeString(d.Runtime)), log::String("reason", d.Reason));
  if (!env.AgentDeviceUUID.empty() && reservations_) {
    if (auto st = reservations_->Reserve(env.AgentDeviceUUID, exec_uuid); !st) {
      Release(env.DedupID);
      return Fail(Error::Wrap(st.error(), "reserve device " + env.AgentDeviceUUID));
    }
  }
  {
    std::lock_guard lock(runs_mu_);
    Runs& runs = runs_[exec_uuid];
    ++runs.count;
    if (!env.AgentDeviceUUID.empty() && reservations_) runs.devices.insert(env.AgentDeviceUUID);
  }
  Status st;
  if (d.Runtime == Runtime::kGo) {
    st = go_backend_ ? go_backend_->Run(ctx, env, trace, exec_uuid)
                     : Failf("go backend not configured (exec_uuid={})", exec_uuid);
  } else {
    st = java_backend_ ? java_backend_->Run(ctx, env, trace, exec_uuid)
                       : Failf(
                             "java-routed work item but the Java executor is not configured "
                             "in this mode (exec_uuid={})",
                             exec_uuid);
  }
  if (!st) {
    // The one report of this run's end: the backend reports only runs that started.
    OnRunComplete(exec_uuid);
    Release(env.DedupID);
    return st;
  }
  return Ok();
}

void Dispatcher::OnRunComplete(const std::string& exec_uuid) {
  std::set<std::string> devices;
  {
    std::lock_guard lock(runs_mu_);
    auto it = runs_.find(exec_uuid);
    if (it != runs_.end()) {
      if (--it->second.count > 0) return;  // another run of the execution still goes on
      devices = std::move(it->second.devices);
      runs_.erase(it);
    }
  }
  // The devices are free before the end is announced: whoever learns of the end may at once
  // dispatch the next run onto the same device.
  if (reservations_) {
    for (const auto& udid : devices) reservations_->Release(udid, exec_uuid);
  }
  if (sink_) sink_->Clear(exec_uuid);
}

int Dispatcher::ActiveCount() const {
  int n = 0;
  if (go_backend_) n += go_backend_->ActiveCount();
  if (java_backend_) n += java_backend_->ActiveCount();
  return n;
}

void Dispatcher::StopExecutor(const std::string& exec_uuid) {
  if (go_backend_) go_backend_->StopExecutor(exec_uuid);
  if (java_backend_) java_backend_->StopExecutor(exec_uuid);
}

std::string Dispatcher::StopByDevice(const std::string& udid, const std::string& reason) {
  std::string exec_uuid;
  {
    std::lock_guard lock(runs_mu_);
    for (const auto& [id, runs] : runs_) {
      if (runs.devices.count(udid) != 0) {
        exec_uuid = id;
        break;
      }
    }
  }
  if (exec_uuid.empty()) return {};
  if (go_backend_) go_backend_->StopExecutorWithReason(exec_uuid, reason);
  if (java_backend_) java_backend_->StopExecutorWithReason(exec_uuid, reason);
  return exec_uuid;
}

void Dispatcher::SetChildLookup(std::shared_ptr<const executors::ChildLookup> children) {
  std::lock_guard lock(children_mu_);
  children_ = std::move(children);
}

std::shared_ptr<net::Handler> Dispatcher::Callback() const {
  std::shared_ptr<const executors::ChildLookup> children;
  {
    std::lock_guard lock(children_mu_);
    children = children_;
  }
  return NewCallbackHandler(Log(), sink_, std::move(children));
}

}  // namespace corvalt::client::dispatch

#include "corvalt-client/internal/dispatch/goexec/goexec.h"

#include <filesystem>

#include <fmt/format.h>

#include "corvalt-client/internal/appcontrol/appcontrol.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/payload/payload.h"

namespace corvalt::client::dispatch::goexec {

namespace fs = std::filesystem;

std::vector<std::string> LaunchEnv(const LaunchInputs& in) {
  std::vector<std::string> env = in.config_env;
  env.push_back("CV_AGENT_MODE=executor");
  env.push_back("CV_PAYLOAD_PATH=" + in.payload_path);
  env.push_back("CV_LOCAL_EXECUTION=true");
  env.push_back("CV_STARTER_CALLBACK=" + in.callback_url);
  env.push_back("CV_EXEC_UUID=" + in.exec_uuid);
  // The trace's tenant schema only, never the environment's tenant id; empty when none came.
  env.push_back("CV_TENANT_SCHEMA=" + in.trace.TenantSchema);
  env.push_back("CV_TRACE_REQUEST_ID=" + in.trace.RequestID);
  env.push_back("CV_TRACE_ORIGIN_REQUEST_ID=" + in.trace.OriginRequestID);
  env.push_back("ANDROID_HOME=" + (fs::path(in.root_dir) / "android").string());
  env.insert(env.end(), in.proxy_env.begin(), in.proxy_env.end());
  env.insert(env.end(), in.debugger_env.begin(), in.debugger_env.end());
  return env;
}

std::string CallbackURL(const config::Config& cfg) {
  return fmt::format("https://{}:{}{}", cfg.AgentLocalHost, cfg.StarterPort, kAnnouncePath);
}

Result<std::shared_ptr<proc::Child>> LaunchChild(const os::ProcessOptions& opts,
                                                 const std::shared_ptr<proc::ChildLog>& log,
                                                 const SpawnFunc& spawn,
                                                 std::chrono::milliseconds stop_grace,
                                                 const std::string& what) {
  auto out = [log](std::string_view chunk) { log->Write(chunk); };
  Result<std::shared_ptr<proc::Child>> started;
  if (spawn) {
    started = spawn(opts, out);
  } else if (auto child = proc::ProcessChild::Start(opts, stop_grace, out)) {
    started = std::shared_ptr<proc::Child>(std::move(*child));
  } else {
    started = Fail(child.error());
  }
  if (!started) {
    log->Close();
    return Fail(Error::Wrap(appcontrol::Wrap(started.error(), opts.program), "spawn " + what));
  }
  return started;
}

Backend::Backend(std::shared_ptr<egress::Selector> proxy_sel,
                 std::shared_ptr<session::SharedResources> shared, Options options)
    : proxy_sel_(std::move(proxy_sel)), shared_(std::move(shared)), options_(std::move(options)) {}

Backend::~Backend() {
  tracker_.SignalAll();
  std::vector<std::shared_ptr<ReaperTask>> reapers;
  {
    std::lock_guard lock(mu_);
    reapers = std::move(reapers_);
  }
  for (auto& r : reapers) {
    if (r->thread.joinable()) r->thread.join();
  }
}

void Backend::SetLogUploader(std::shared_ptr<execlog::Uploader> uploader) {
  std::lock_guard lock(mu_);
  exec_logs_ = std::move(uploader);
}

void Backend::SetCompletionHandler(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  on_complete_ = std::move(fn);
}

void Backend::Complete(const std::string& exec_uuid) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_complete_;
  }
  if (fn) fn(exec_uuid);
}

Status Backend::Start(const Services& services) {
  cfg_ = services.Config;
  log_ = services.Log;
  identity_ = services.Identity;
  failer_ = result::WebFailer(services.Webapp);
  layout_ = datadir::Resolve(cfg_.DataDir);
  if (options_.flavor.program) {
    auto program = options_.flavor.program(cfg_);
    if (!program) return Fail(program.error());
    binary_ = std::move(*program);
  } else {
    binary_ = cfg_.GoAgentBinaryPath;
    std::error_code ec;
    if (!fs::exists(binary_, ec)) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return Failf("go-agent binary not found at \"{}\": stat {}: {}", binary_, binary_,
                   ec.message());
    }
  }
  callback_url_ = CallbackURL(cfg_);
  return Ok();
}

std::string Backend::AgentToken() const { return identity_ ? identity_->JWT() : ""; }

void Backend::JoinFinishedReapers() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    std::erase_if(reapers_, [&](const std::shared_ptr<ReaperTask>& t) {
      // A thread not handed over yet is joined by a later call.
      if (!t->done.load() || !t->thread.joinable()) return false;
      finished.push_back(std::move(t->thread));
      return true;
    });
  }
  for (auto& t : finished) t.join();
}

Status Backend::Run(const Context& ctx, const Environment& env, const TraceHeaders& trace,
                    const std::string& exec_uuid) {
  JoinFinishedReapers();
  const Flavor& flavor = options_.flavor;
  const std::string run_key = proc::NewRunKey(exec_uuid);
  const std::string payload_path =
      (fs::path(layout_.PendingExecutionsDir) / (run_key + ".json")).string();

  std::function<void()> cleanup = [] {};
  if (shared_) {
    auto prepared = shared_->PreparePayload(ctx, env, payload_path, flavor.for_agent);
    if (!prepared) {
      if (flavor.backstop_failed_preparation && flavor.backstop_failed_preparation(env)) {
        result::PostExecutorFailure(failer_.get(), AgentToken(), exec_uuid, prepared.error(), log_);
      }
      return Fail(prepared.error());
    }
    if (prepared->Cleanup) cleanup = std::move(prepared->Cleanup);
  } else {
    // Without the shared resources the payload goes to the child as dispatched.
    std::error_code ec;
    fs::create_directories(layout_.PendingExecutionsDir, ec);
    if (auto st = payload::WriteRaw(payload_path, env.Raw); !st) {
      return Fail(Error::Wrap(st.error(), "write payload"));
    }
  }

  const bool debug = session::IsDebugRun(env.Raw);
  LaunchInputs in{
      .config_env = config::Env(cfg_),
      .payload_path = payload_path,
      .callback_url = callback_url_,
      .exec_uuid = exec_uuid,
      .trace = trace,
      .root_dir = cfg_.RootDir,
  };
  if (proxy_sel_) {
    in.strategy = proxy_sel_->Active();
    in.proxy_env = egress::ProxyEnvFor(*in.strategy, cfg_.NonProxyHosts);
  }
  if (debug && shared_) {
    if (auto dbg = shared_->DebuggerEnv(); dbg) {
      in.debugger_env = std::move(*dbg);
    } else {
      log_.Warn("debugger cert provisioning failed; run will be non-debuggable",
                log::String("exec_uuid", exec_uuid), log::Err(dbg.error()));
    }
  }
  os::ProcessOptions opts;
  opts.program = binary_;
  opts.stdin_mode = os::Stdio::kNull;
  if (flavor.command) {
    flavor.command(cfg_, in, opts);
  } else {
    opts.env = LaunchEnv(in);
  }

  const std::string log_path =
      layout_.ExecutionLogFile(env.TenantID(trace), std::to_string(env.ExecutionRunID), exec_uuid);
  // A log of its own for every launch: another run of the same execution may still be writing
  // the first name, or its upload may not have read it yet.
  proc::ChildLogOptions log_options = options_.child_log;
  log_options.fresh_file = true;
  auto [child_log, log_st] =
      proc::NewChildLogAt(log_, log_path, exec_uuid, flavor.label, std::move(log_options));
  if (!log_st) {
    log_.Warn("could not open executor log file; output not captured",
              log::String("exec_uuid", exec_uuid), log::Err(log_st.error()));
  }
  std::shared_ptr<proc::ChildLog> clog = std::move(child_log);

  auto started = LaunchChild(opts, clog, options_.spawn, options_.stop_grace, flavor.what);
  if (!started) {
    std::error_code ec;
    fs::remove(payload_path, ec);
    cleanup();
    return Fail(started.error());
  }
  std::shared_ptr<proc::Child> child = std::move(*started);
  tracker_.Add(run_key, exec_uuid, child);
  log_.Info(flavor.what + " spawned", log::String("exec_uuid", exec_uuid),
            log::String("env_name", env.Name), log::Int("pid", child->Pid()),
            log::String("log_file", clog->Path()));

  Reap r{exec_uuid, run_key, std::move(cleanup), child, clog, debug, payload_path};
  // The reaper's entry is made under the lock, its thread outside it: a thread takes a while to
  // start on a loaded machine, and the other launches must not queue behind it.
  auto task = std::make_shared<ReaperTask>();
  {
    std::lock_guard lock(mu_);
    ++reaping_;
    reapers_.push_back(task);
  }
  std::thread thread([this, r = std::move(r), task]() mutable {
    Reaper(std::move(r));
    task->done.store(true);
  });
  {
    std::lock_guard lock(mu_);
    task->thread = std::move(thread);
  }
  return Ok();
}

void Backend::Reaper(Reap r) {
  auto status = r.child->Wait();
  tracker_.Remove(r.run_key);
  r.cleanup();
  r.log->Close();
  std::shared_ptr<execlog::Uploader> uploader;
  {
    std::lock_guard lock(mu_);
    uploader = exec_logs_;
  }
  if (uploader && cfg_.ExecLogUpload) uploader->Enqueue({r.exec_uuid, r.log->Path()});

  const fs::path archived =
      fs::path(layout_.CompletedExecutionsDir) / fs::path(r.payload_path).filename();
  std::error_code ec;
  fs::create_directories(layout_.CompletedExecutionsDir, ec);
  fs::rename(r.payload_path, archived, ec);
  if (ec) {
    log_.Warn("could not archive payload", log::String("exec_uuid", r.exec_uuid),
              log::String("error", fmt::format("rename {} {}: {}", r.payload_path,
                                               archived.string(), ec.message())));
  }

  const std::string reason = tracker_.Reason(r.exec_uuid);
  std::optional<Error> failure;
  if (!status) {
    failure = status.error();
  } else if (!status->Success()) {
    failure = Error::New(status->String());
  }
  // A child stopped for a recorded reason ended because of it, whatever status it chose.
  const bool aborted = !reason.empty() && r.child->Stopped();
  if (failure || aborted) {
    const std::string error_text = failure ? failure->Message() : status->String();
    log_.Warn(options_.flavor.what + " exited with error", log::String("exec_uuid", r.exec_uuid),
              log::String("error", error_text), log::String("log_file", r.log->Path()));
    for (const auto& line : r.log->Tail(kTailLines)) {
      log_.Warn(options_.flavor.what + " output (tail)", log::String("exec_uuid", r.exec_uuid),
                log::String("line", line));
    }
    if (!reason.empty()) {
      result::PostAbort(failer_.get(), AgentToken(), r.exec_uuid, reason, log_);
    } else {
      result::PostExecutorFailure(failer_.get(), AgentToken(), r.exec_uuid, failure, log_);
    }
  } else {
    log_.Info(options_.flavor.what + " exited cleanly", log::String("exec_uuid", r.exec_uuid),
              log::String("log_file", r.log->Path()));
    if (r.debug) result::PostDebugStop(failer_.get(), AgentToken(), r.exec_uuid, log_);
  }
  Complete(r.exec_uuid);
  std::lock_guard lock(mu_);
  --reaping_;
  reaped_cv_.notify_all();
}

void Backend::Stop(const Context& ctx) {
  tracker_.SignalAll();
  std::unique_lock lock(mu_);
  while (reaping_ > 0 && !ctx.Done()) {
    auto step = std::chrono::milliseconds(100);
    if (auto left = ctx.Remaining()) {
      step = std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(*left) +
                                std::chrono::milliseconds(1));
    }
    reaped_cv_.wait_for(lock, step);
  }
}

}  // namespace corvalt::client::dispatch::goexec

#include "corvalt-client/internal/session/spawn/spawn.h"

#include <filesystem>
#include <sstream>

#include "corvalt-client/internal/datadir/datadir.h"
#include "foundation/os/host.h"

namespace corvalt::client::session::spawn {

namespace fs = std::filesystem;
namespace proc = dispatch::proc;

namespace {

// The white-space separated words; no quoting is recognised.
std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

std::vector<std::string> JVMArgs(const config::Config& cfg) {
  auto args = Words(cfg.JavaExecutorJVMArgs);
  for (auto& w : Words(cfg.AdditionalJVMArgs)) args.push_back(std::move(w));
  return args;
}

std::string JavaBin(const config::Config& cfg) {
  if (cfg.JavaHome.empty()) return "java";
  return (fs::path(cfg.JavaHome) / "bin" / "java").string();
}

// The session's own entries, common to both engines after their first ones.
void AppendSessionEntries(std::vector<std::string>& env, const std::string& payload_path,
                          const std::string& callback_url, const std::string& session_id,
                          const std::vector<std::string>& debugger_env) {
  env.push_back("CV_PAYLOAD_PATH=" + payload_path);
  env.push_back("CV_LOCAL_EXECUTION=true");
  env.push_back("CV_STARTER_CALLBACK=" + callback_url);
  env.push_back("CV_SESSION_ID=" + session_id);
  env.insert(env.end(), debugger_env.begin(), debugger_env.end());
}

}  // namespace

std::vector<std::string> GoSessionEnv(const config::Config& cfg, const std::string& payload_path,
                                      const std::string& callback_url,
                                      const std::string& session_id,
                                      const std::vector<std::string>& debugger_env) {
  std::vector<std::string> env = config::Env(cfg);
  env.push_back("CV_AGENT_MODE=recorder");
  AppendSessionEntries(env, payload_path, callback_url, session_id, debugger_env);
  return env;
}

std::vector<std::string> JavaSessionEnv(const config::Config& cfg, const std::string& hostname,
                                        const std::string& payload_path,
                                        const std::string& callback_url,
                                        const std::string& session_id,
                                        const std::vector<std::string>& debugger_env) {
  std::vector<std::string> env = config::Env(cfg);
  env.push_back("CV_TEST_ENGINE_MODE=session");
  env.push_back("CV_AGENT_MODE=recorder");
  env.push_back("CV_LOCALHOST_NAME=" + hostname);
  AppendSessionEntries(env, payload_path, callback_url, session_id, debugger_env);
  return env;
}

ChildSpawner::ChildSpawner(log::Logger logger, std::shared_ptr<SharedResources> shared,
                           config::Config cfg, std::string kind, Options options)
    : log_(std::move(logger)),
      shared_(std::move(shared)),
      cfg_(std::move(cfg)),
      kind_(std::move(kind)),
      options_(std::move(options)),
      callback_url_(dispatch::goexec::CallbackURL(cfg_)) {}

ChildSpawner::~ChildSpawner() {
  std::vector<std::shared_ptr<proc::Child>> running;
  std::vector<ReaperTask> reapers;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : procs_) running.push_back(t.child);
    procs_.clear();
    reapers = std::move(reapers_);
  }
  for (auto& c : running) c->Stop();
  for (auto& r : reapers) {
    if (r.thread.joinable()) r.thread.join();
  }
}

void ChildSpawner::SetCompletionHandler(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  on_reap_ = std::move(fn);
}

int ChildSpawner::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(procs_.size());
}

bool ChildSpawner::IsOwnChild(const std::string& session_id, int64_t pid) const {
  std::lock_guard lock(mu_);
  auto it = procs_.find(session_id);
  return it != procs_.end() && it->second.child->Pid() == pid;
}

void ChildSpawner::Stop(const std::string& session_id) {
  std::shared_ptr<proc::Child> child;
  {
    std::lock_guard lock(mu_);
    auto it = procs_.find(session_id);
    if (it == procs_.end()) return;
    child = std::move(it->second.child);
    procs_.erase(it);
  }
  child->Stop();
}

Result<std::vector<std::string>> ChildSpawner::DebuggerEnv() const {
  if (!shared_) return Failf("provision session cert: no starter cert configured");
  auto env = shared_->DebuggerEnv();
  if (!env) return Fail(Error::Wrap(env.error(), "provision session cert"));
  return env;
}

void ChildSpawner::JoinFinishedReapers() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = reapers_.begin(); it != reapers_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = reapers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

Status ChildSpawner::Launch(const std::string& session_id, os::ProcessOptions opts) {
  JoinFinishedReapers();
  const std::string label = kind_ == "java" ? kJavaLabel : kGoLabel;
  auto [child_log, log_st] = proc::NewChildLog(
      log_, datadir::Resolve(cfg_.DataDir).ExecutionLogsDir, session_id, label, options_.child_log);
  if (!log_st) {
    log_.Warn("could not open session log file; output not captured",
              log::String("session_id", session_id), log::Err(log_st.error()));
  }
  std::shared_ptr<proc::ChildLog> clog = std::move(child_log);
  const std::string log_file = log_st ? clog->Path() : "";

  auto started = dispatch::goexec::LaunchChild(opts, clog, options_.spawn, options_.stop_grace,
                                               kind_ + " session executor");
  if (!started) return Fail(started.error());
  std::shared_ptr<proc::Child> child = std::move(*started);
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    procs_[session_id] = Tracked{child};
    reapers_.push_back(
        {std::thread([this, session_id, child, clog, has = log_st.has_value(), done] {
           Reaper(session_id, child, clog, has);
           done->store(true);
         }),
         done});
  }
  log_.Info(kind_ + " session executor spawned", log::String("session_id", session_id),
            log::Int("pid", child->Pid()), log::String("log_file", log_file));
  return Ok();
}

void ChildSpawner::Reaper(std::string session_id, std::shared_ptr<proc::Child> child,
                          std::shared_ptr<proc::ChildLog> clog, bool has_file) {
  auto status = child->Wait();
  std::function<void(const std::string&)> on_reap;
  {
    std::lock_guard lock(mu_);
    // A later child of the same session may have taken the entry.
    auto it = procs_.find(session_id);
    if (it != procs_.end() && it->second.child == child) procs_.erase(it);
    on_reap = on_reap_;
  }
  clog->Close();
  if (on_reap) on_reap(session_id);
  const std::string log_file = has_file ? clog->Path() : "";
  if (!status || !status->Success()) {
    const std::string error = status ? status->String() : status.error().Message();
    log_.Warn("session executor exited with error", log::String("session_id", session_id),
              log::String("error", error), log::String("log_file", log_file));
    if (has_file) {
      for (const auto& line : clog->Tail(dispatch::goexec::kTailLines)) {
        log_.Warn("session executor output (tail)", log::String("session_id", session_id),
                  log::String("line", line));
      }
    }
  } else {
    log_.Info("session executor exited", log::String("session_id", session_id),
              log::String("log_file", log_file));
  }
}

GoSpawner::GoSpawner(log::Logger logger, std::shared_ptr<SharedResources> shared,
                     config::Config cfg, Options options)
    : ChildSpawner(std::move(logger), std::move(shared), cfg, "go", std::move(options)),
      binary_(cfg.GoAgentBinaryPath) {}

Status GoSpawner::Spawn(const std::string& session_id, const std::string& payload_path) {
  auto debugger = DebuggerEnv();
  if (!debugger) return Fail(debugger.error());
  os::ProcessOptions opts;
  opts.program = binary_;
  opts.env = GoSessionEnv(cfg_, payload_path, callback_url_, session_id, *debugger);
  opts.stdin_mode = os::Stdio::kNull;
  return Launch(session_id, std::move(opts));
}

JavaSpawner::JavaSpawner(log::Logger logger, std::shared_ptr<SharedResources> shared,
                         config::Config cfg, Options options)
    : ChildSpawner(std::move(logger), std::move(shared), cfg, "java", std::move(options)),
      java_bin_(spawn::JavaBin(cfg)),
      jar_path_(cfg.JavaExecutorJar),
      lib_dir_((fs::path(cfg.RootDir) / "lib").string()),
      jvm_args_(spawn::JVMArgs(cfg)) {}

Status JavaSpawner::Spawn(const std::string& session_id, const std::string& payload_path) {
  auto debugger = DebuggerEnv();
  if (!debugger) return Fail(debugger.error());
  std::string hostname;
  if (auto h = options_.hostname ? options_.hostname() : os::Hostname()) hostname = *h;
  os::ProcessOptions opts;
  opts.program = java_bin_;
  opts.args = jvm_args_;
  opts.args.push_back("-cp");
  opts.args.push_back(jar_path_ + ":" + (fs::path(lib_dir_) / "*").string());
  opts.args.push_back(kJavaMainClass);
  opts.dir = cfg_.RootDir;
  opts.env = JavaSessionEnv(cfg_, hostname, payload_path, callback_url_, session_id, *debugger);
  opts.stdin_mode = os::Stdio::kNull;
  return Launch(session_id, std::move(opts));
}

}  // namespace corvalt::client::session::spawn

#include "corvalt-client/internal/ios/tunneld.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/ios/decode.h"
#include "corvalt-client/internal/mode/mode.h"
#include "foundation/base/backoff.h"
#include "foundation/base/strings.h"
#include "foundation/net/dial.h"

namespace corvalt::client::ios {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxLoggedTunnelLine = 4096;
constexpr auto kOutputGrace = std::chrono::seconds(2);

std::string CutTunnelLine(std::string_view s) {
  return std::string(s.substr(0, std::min(s.size(), kMaxLoggedTunnelLine)));
}

std::optional<std::string> ProcessSudoUID() {
  const char* v = std::getenv("SUDO_UID");
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Tunneld::Tunneld(std::shared_ptr<CLI> cli, Options options)
    : cli_(std::move(cli)), options_(std::move(options)) {
  if (!options_.wait) options_.wait = SleepWait;
  if (!options_.pause) options_.pause = SleepWait;
  if (!options_.healthy_wait) options_.healthy_wait = SleepWait;
  if (!options_.sudo_uid) options_.sudo_uid = ProcessSudoUID;
}

Tunneld::~Tunneld() = default;

bool Tunneld::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && !cfg.IsMobileDisabled;
}

Status Tunneld::Start(const Context& ctx, const module::Deps& deps) {
  log_ = deps.Log;
  data_dir_ = deps.Config.DataDir;
  auto self = shared_from_this();
  task_.Start(ctx, [self](const Context& task_ctx) { self->Supervise(task_ctx); });
  return Ok();
}

Status Tunneld::Stop(const Context& ctx) {
  task_.Stop(ctx);
  return Ok();
}

std::vector<std::string> Tunneld::TunnelArgs(bool sudo, const std::string& pair_records) {
  std::vector<std::string> args{"tunnel", "start"};
  if (!sudo) args.push_back("--userspace");
  args.insert(args.end(), {"--pair-record-path", pair_records, "-v"});
  return args;
}

bool Tunneld::AgentRunning(const Context& ctx) const {
  return net::DialTCP(ctx, fmt::format("127.0.0.1:{}", options_.agent_port), kAgentConnectTimeout)
      .has_value();
}

void Tunneld::StopExistingAgent(const Context& ctx) {
  if (!AgentRunning(ctx)) return;
  log_.Info("a go-ios tunnel agent is already running; stopping it",
            log::Int("port", options_.agent_port));
  auto r = cli_->RunCombined(ctx, kStopAgentTimeout, {"tunnel", "stopagent"});
  if (!r.status) {
    log_.Debug("ios tunnel stopagent", log::Err(r.status.error()),
               log::String("output", CutTunnelLine(TrimSpace(r.output))));
  }
  bool stopped = false;
  bool abandoned = false;
  for (int i = 0; i < kAgentChecks && !stopped; ++i) {
    if (!AgentRunning(ctx)) {
      stopped = true;
      break;
    }
    if (!options_.pause(ctx, kAgentCheckPause)) {
      abandoned = true;
      break;
    }
  }
  if (!stopped && !abandoned) stopped = !AgentRunning(ctx);
  if (!stopped) {
    log_.Warn("go-ios tunnel agent is still running; starting anyway",
              log::Int("port", options_.agent_port));
  }
}

void Tunneld::Drain(Running& run) {
  os::LineReader lines(run.Output(), kMaxTunnelLine);
  for (;;) {
    auto next = lines.Next();
    if (!next || !*next) break;
    const std::string& line = **next;
    std::string level;
    if (auto obj = DecodeObject(line); obj && StringField(*obj, "level", level)) {
      if (level == "error" || level == "fatal" || level == "panic") {
        log_.Error("ios tunnel", log::String("line", CutTunnelLine(line)));
        continue;
      }
    }
    log_.Debug("ios tunnel output", log::String("line", CutTunnelLine(line)));
  }
  run.Output().Close();
}

void Tunneld::Supervise(const Context& ctx) {
  const std::string pair_records = datadir::Resolve(data_dir_).IOSPairRecordsDir;
  std::error_code ec;
  if (fs::create_directories(pair_records, ec)) fs::permissions(pair_records, fs::perms(0755), ec);
  const auto sudo_uid = options_.sudo_uid();
  const bool sudo = sudo_uid && !sudo_uid->empty();
  const auto args = TunnelArgs(sudo, pair_records);
  Backoff backoff(kTunnelBackoffMin, kTunnelBackoffMax);
  for (;;) {
    StopExistingAgent(ctx);
    log_.Info("ios tunnel starting", log::Strings("args", args), log::Bool("sudo", sudo));
    auto run = cli_->Stream(ctx, args);
    if (!run) {
      if (!ctx.Done()) log_.Warn("ios tunnel failed to start", log::Err(run.error()));
    } else {
      Running& r = **run;
      std::mutex mu;
      std::condition_variable cv;
      bool exited = false;
      bool drained = false;
      bool up_long_enough = false;
      std::thread drain([&] {
        Drain(r);
        std::lock_guard lock(mu);
        drained = true;
        cv.notify_all();
      });
      std::thread waiter([&] {
        (void)r.Wait();
        std::lock_guard lock(mu);
        exited = true;
        cv.notify_all();
      });
      auto life = ctx.WithCancel();
      std::thread timer([&] {
        if (!options_.healthy_wait(life.ctx, options_.healthy_after)) return;
        std::lock_guard lock(mu);
        up_long_enough = true;
        cv.notify_all();
      });
      // The stop wakes the waits below; the tool itself is killed through the context.
      auto wake = ctx.OnCancel([&] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return exited || up_long_enough || ctx.Done(); });
        if (up_long_enough && !ctx.Done()) {
          healthy_.store(true);
          cv.wait(lock, [&] { return exited || ctx.Done(); });
          backoff.Reset();
        }
        // Output of an ended tunnel may still arrive briefly from something that left its
        // group with the pipe; then the reading is cut off.
        cv.wait(lock, [&] { return exited; });
        if (!cv.wait_for(lock, kOutputGrace, [&] { return drained; })) r.Output().Cancel();
      }
      life.cancel();
      timer.join();
      waiter.join();
      drain.join();
      wake.reset();
      healthy_.store(false);
    }
    if (ctx.Done()) return;
    log_.Warn("ios tunnel exited; restarting", log::Duration("backoff", backoff.Peek()));
    if (!options_.wait(ctx, backoff.Next())) return;
  }
}

}  // namespace corvalt::client::ios

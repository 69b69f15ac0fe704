#include "corvalt-client/internal/ios/tunneld.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/ios/decode.h"
#include "corvalt-client/internal/mode/mode.h"
#include "foundation/base/strings.h"
#include "foundation/net/dial.h"

namespace corvalt::client::ios {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxLoggedTunnelLine = 4096;

std::string CutTunnelLine(std::string_view s) {
  return std::string(s.substr(0, std::min(s.size(), kMaxLoggedTunnelLine)));
}

std::optional<std::string> ProcessSudoUID() {
  const char* v = std::getenv("SUDO_UID");
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Tunneld::Tunneld(std::shared_ptr<CLI> cli, const config::Config& cfg, log::Logger logger,
                 Options options)
    : cli_(std::move(cli)),
      options_(std::move(options)),
      log_(std::move(logger)),
      pair_records_(datadir::Resolve(cfg.DataDir).IOSPairRecordsDir) {
  if (!options_.pause) options_.pause = SleepWait;
  if (!options_.sudo_uid) options_.sudo_uid = ProcessSudoUID;
  timer_ = options_.timer ? options_.timer : supervise::SharedTimer();
}

Tunneld::~Tunneld() {
  if (sup_) sup_->Stop();
}

bool Tunneld::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && !cfg.IsMobileDisabled;
}

Status Tunneld::Start(const Context& ctx) {
  const std::string& pair_records = pair_records_;
  std::error_code ec;
  if (fs::create_directories(pair_records, ec)) fs::permissions(pair_records, fs::perms(0755), ec);
  const auto sudo_uid = options_.sudo_uid();
  sudo_ = sudo_uid && !sudo_uid->empty();
  args_ = TunnelArgs(sudo_, pair_records);

  supervise::Program p =
      ToolProgram("ios tunnel", log_, Backoff(kTunnelBackoffMin, kTunnelBackoffMax),
                  [this](const Context& ctx) { return Launch(ctx); });
  p.on_line = [this](supervise::Stream, std::string_view line, size_t) { OnLine(line); };
  p.on_down = [this] {
    // A tunnel that was up long enough showed the trouble is over.
    if (Healthy()) sup_->ResetBackoff();
    std::lock_guard lock(mu_);
    born_.reset();
  };
  p.timer = timer_;
  sup_ = std::make_unique<supervise::Supervisor>(std::move(p), log_);
  sup_->Start(ctx);
  return Ok();
}

Status Tunneld::Stop(const Context&) {
  if (sup_) sup_->Stop();
  return Ok();
}

bool Tunneld::Healthy() const {
  std::lock_guard lock(mu_);
  return born_ && timer_->Now() - *born_ >= options_.healthy_after;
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

Result<std::unique_ptr<os::Process>> Tunneld::Launch(const Context& ctx) {
  StopExistingAgent(ctx);
  log_.Info("ios tunnel starting", log::Strings("args", args_), log::Bool("sudo", sudo_));
  auto started = cli_->StartLong(ctx, args_);
  if (started) {
    std::lock_guard lock(mu_);
    born_ = timer_->Now();
  }
  return started;
}

void Tunneld::OnLine(std::string_view line) {
  std::string level;
  if (auto obj = DecodeObject(line); obj && StringField(*obj, "level", level)) {
    if (level == "error" || level == "fatal" || level == "panic") {
      log_.Error("ios tunnel", log::String("line", CutTunnelLine(line)));
      return;
    }
  }
  log_.Debug("ios tunnel output", log::String("line", CutTunnelLine(line)));
}

}  // namespace corvalt::client::ios

/*
 * Runs a sidecar as a program of the shared supervisor, which calls back here through the
 * functions that ProgramFor() sets. Launch() looks the runtime up and starts the child. The first
 * line of the child's stdout puts the port in port_, from which Address() makes the address that
 * ProbeHealth() asks; on_down clears it again. runtime_missing_ carries the result of the look-up
 * from Launch() to hold_off, which picks the wait before the next try.
 */
#include "foundation/base/strings.h"
#include "foundation/net/client.h"
#include "foundation/os/process.h"
#include "foundation/sidecar/sidecar.h"

namespace corvalt::sidecar {

namespace {

using std::chrono::milliseconds;

constexpr auto kFirstHealthCheck = milliseconds(500);
constexpr auto kHealthTimeout = std::chrono::seconds(2);
// The status alone tells the health; the body is read to its end only so that the connection
// can serve the next check, and one past this much costs the connection instead.
constexpr size_t kHealthBodyDrain = 1 << 20;

}  // namespace

// sup_ is built last, since ProgramFor() reads cfg_, and logger has by then been moved into log_.
SidecarSupervisor::SidecarSupervisor(SupervisorConfig cfg, log::Logger logger)
    : cfg_(std::move(cfg)),
      log_(std::move(logger)),
      http_(std::make_unique<net::Client>(net::ClientOptions{
          .max_idle_transfers = 2,
          .version = net::HttpVersion::kHttp1,
      })),
      sup_(ProgramFor(), log_) {}

// Waits for the supervision to end while the members its callbacks use still exist.
SidecarSupervisor::~SidecarSupervisor() { sup_.Stop(); }

supervise::Program SidecarSupervisor::ProgramFor() {
  supervise::Program p;
  p.name = "sidecar";
  p.launch = [this](const Context&) { return Launch(); };
  p.on_line = [this](supervise::Stream stream, std::string_view line, size_t index) {
    OnLine(stream, line, index);
  };
  p.on_read_error = [this](supervise::Stream stream, const Error& err) {
    if (stream == supervise::Stream::kStdout) {
      log_.Debug("sidecar stdout scanner closed", log::Err(err));
    } else {
      log_.Debug("sidecar log scanner closed", log::String("stream", "stderr"), log::Err(err));
    }
  };
  p.probe = [this](const Context& ctx, os::Process&, std::string* error) {
    return ProbeHealth(ctx, error);
  };
  p.first_probe = kFirstHealthCheck;
  p.probe_every = cfg_.HealthCheckInterval;
  p.on_ready = [this](bool healthy, const std::string& error) {
    if (healthy) {
      log_.Info("sidecar healthy");
    } else if (!error.empty()) {
      log_.Warn("sidecar unhealthy", log::String("error", error));
    } else {
      log_.Warn("sidecar unhealthy");
    }
  };
  // The port belonged to the child that has ended; if kept, Address() would go on giving it until
  // the next child announces its own.
  p.on_down = [this] { port_.store(0); };
  p.on_restart = [this](const Status& end, milliseconds backoff, int64_t restarts) {
    if (end) return;
    log_.Warn("sidecar exited unexpectedly; will restart", log::Err(end.error()),
              log::Duration("backoff", backoff), log::Int("restartCount", restarts));
  };
  p.hold_off = [this]() -> std::optional<milliseconds> {
    if (runtime_missing_.load()) return cfg_.MissingRecheck;
    return std::nullopt;
  };
  p.backoff = Backoff(cfg_.InitialBackoff, cfg_.MaxBackoff);
  p.stop_grace = cfg_.StopGracePeriod;
  p.timer = cfg_.RunOn;
  return p;
}

std::string SidecarSupervisor::Address() const {
  int port = port_.load();
  if (port == 0) return "";
  return fmt::format("{}:{}", cfg_.Host.empty() ? "127.0.0.1" : cfg_.Host, port);
}

Result<std::unique_ptr<os::Process>> SidecarSupervisor::Launch() {
  os::ProcessOptions opts;
  opts.program = cfg_.NodePath.empty() ? "node" : cfg_.NodePath;
  opts.args = {cfg_.EntryPath};
  opts.env = cfg_.RuntimeEnv;
  if (!cfg_.Host.empty()) opts.env.push_back("BT_API_STEP_HOST=" + cfg_.Host);
  opts.env.insert(opts.env.end(), cfg_.Env.begin(), cfg_.Env.end());
  opts.stdout_mode = os::Stdio::kPipe;
  opts.stderr_mode = os::Stdio::kPipe;

  // A runtime that is not installed is found missing by a look-up, without starting anything,
  // and said once: until it is installed, each later look finds the same.
  if (auto found = os::CheckProgram(opts.program); !found) {
    runtime_missing_.store(true);
    Error err = cfg_.WrapStartError ? cfg_.WrapStartError(found.error()) : found.error();
    if (!missing_said_) {
      missing_said_ = true;
      log_.Error("failed to spawn sidecar", log::String("entry", cfg_.EntryPath), log::Err(err));
      log_.Warn("sidecar runtime not installed; looking for it again later", log::Err(err),
                log::Duration("interval", cfg_.MissingRecheck));
    }
    // The error goes back on the unlogged looks too, so the supervisor's state still tells why
    // nothing runs.
    return Fail(err);
  }
  // The exchange reads and clears the flag in one step, so the find is logged once; clearing
  // missing_said_ lets a later loss be logged again.
  if (runtime_missing_.exchange(false)) {
    missing_said_ = false;
    log_.Info("sidecar runtime found", log::String("program", opts.program));
  }
  // A program that was found can still fail to start. runtime_missing_ is false by now, so such a
  // failure is logged each time and followed by the usual back-off.
  auto started = os::Process::Start(opts);
  if (!started) {
    Error err = cfg_.WrapStartError ? cfg_.WrapStartError(started.error()) : started.error();
    log_.Error("failed to spawn sidecar", log::String("entry", cfg_.EntryPath), log::Err(err));
    return Fail(err);
  }
  log_.Info("sidecar spawned", log::Int("pid", (*started)->Pid()),
            log::String("entry", cfg_.EntryPath));
  return started;
}

void SidecarSupervisor::OnLine(supervise::Stream stream, std::string_view line, size_t index) {
  if (stream == supervise::Stream::kStderr) {
    log_.Info("sidecar", log::String("stream", "stderr"), log::String("line", std::string(line)));
    return;
  }
  if (index == 0) {
    // Only the first line may announce the port; a later one is just output.
    if (auto port = ParseListeningLine(line)) {
      port_.store(*port);
      log_.Info("sidecar listening", log::Int("port", *port));
      return;
    }
    // port_ stays 0, so Address() is empty and any health check fails while this child lives. The
    // line is then logged below as plain output too.
    log_.Warn("sidecar first stdout line was not a listening event",
              log::String("line", std::string(line)));
  }
  log_.Info("sidecar", log::String("stream", "stdout"), log::String("line", std::string(line)));
}

bool SidecarSupervisor::ProbeHealth(const Context& ctx, std::string* error) {
  std::string addr = Address();
  // No port yet: unhealthy without a text, which on_ready logs without an error field.
  if (addr.empty()) return false;
  net::ClientRequest req;
  req.method = "GET";
  req.url = "http://" + addr + "/health";
  req.timeout = kHealthTimeout;
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) {
    *error = resp.error().Message();
    return false;
  }
  char buf[16384];
  // The total is tested before each read, so at most 1 MiB plus one buffer of 16384 bytes is read.
  // A failed read only ends the loop, as the status is already known.
  for (size_t read = 0; read <= kHealthBodyDrain;) {
    auto n = resp->Body().Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    read += *n;
  }
  if (resp->status != 200) *error = fmt::format("/health answered {}", resp->status);
  return resp->status == 200;
}

}  // namespace corvalt::sidecar

#include "corvalt-client/internal/ios/cli.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "corvalt-client/internal/ios/decode.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/os/run.h"

namespace corvalt::client::ios {

namespace fs = std::filesystem;

const Error kErrCLINotFound = Error::New("go-ios binary not found");

namespace {

bool IsExecutableFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::string JoinArgs(const std::vector<std::string>& args) {
  return fmt::format("{}", fmt::join(args, " "));
}

RunOutcome RunProgram(const Context& ctx, std::chrono::milliseconds timeout,
                      os::ProcessOptions opts, Capture capture) {
  opts.stderr_mode = capture == Capture::kCombined ? os::Stdio::kStdout : os::Stdio::kNull;
  os::RunOutput out;
  // Cut output is no reply: past the bound the program is stopped and the run fails.
  const Status st = os::RunWithLimit(
      ctx, {.process = std::move(opts), .limit = timeout, .max_output = kMaxRunOutput}, out);
  // A tool stopped for its time or by the caller fails with how it ended ("signal: killed").
  const bool stopped = !st && out.status.signal != 0 &&
                       (st.error().Is(kErrDeadlineExceeded) || st.error().Is(kErrCanceled));
  if (!st && !stopped) return {std::move(out.out), st};
  if (!out.status.Success()) return {std::move(out.out), Fail(Error::New(out.status.String()))};
  return {std::move(out.out), Ok()};
}

Running::~Running() {
  on_cancel_.reset();
  // The destructor of the process kills and reaps what is left.
}

Result<os::ExitStatus> Running::Wait() {
  for (;;) {
    auto ended = process_->WaitExitedFor(std::chrono::hours(1));
    if (!ended) return Fail(ended.error());
    if (*ended) break;
  }
  // Members of the group that the program left behind go with it (they would hold the pipe).
  (void)process_->KillGroup();
  return process_->Wait();
}

void Running::Kill() {
  (void)process_->Kill();
  process_->Stdout()->Cancel();
}

Result<std::string> CLI::Run(const Context& ctx, const std::vector<std::string>& args) const {
  return RunWithTimeout(ctx, kRunTimeout, args);
}

Result<std::string> CLI::RunWithTimeout(const Context& ctx, std::chrono::milliseconds timeout,
                                        const std::vector<std::string>& args) const {
  auto r = RunProgram(ctx, timeout, {.program = binary_, .args = args}, Capture::kStdout);
  if (!r.status) return Fail(Error::Wrap(r.status.error(), "ios " + JoinArgs(args)));
  return std::move(r.output);
}

RunOutcome CLI::RunCombined(const Context& ctx, std::chrono::milliseconds timeout,
                            const std::vector<std::string>& args) const {
  return RunProgram(ctx, timeout, {.program = binary_, .args = args}, Capture::kCombined);
}

Result<std::unique_ptr<os::Process>> CLI::StartLong(const Context& ctx,
                                                    const std::vector<std::string>& args) const {
  auto fail = [&](const Error& cause) {
    return Fail(Error::Wrap(cause, "start ios " + JoinArgs(args)));
  };
  if (auto st = ctx.Check(); !st) return fail(st.error());
  // Both outputs share one pipe; the child's copy of its writing end is all there is once the
  // program runs, so the reader sees the end of the stream when the program is gone.
  auto started = os::Process::Start({.program = binary_,
                                     .args = args,
                                     .stdin_mode = os::Stdio::kNull,
                                     .stdout_mode = os::Stdio::kPipe,
                                     .stderr_mode = os::Stdio::kStdout});
  if (!started) return fail(started.error());
  return started;
}

Result<std::unique_ptr<Running>> CLI::Stream(const Context& ctx,
                                             const std::vector<std::string>& args) const {
  auto started = StartLong(ctx, args);
  if (!started) return Fail(started.error());
  std::unique_ptr<Running> r(new Running(std::move(*started)));
  Running* raw = r.get();
  r->on_cancel_ = ctx.OnCancel([raw] { raw->Kill(); });
  return r;
}

supervise::Program ToolProgram(
    std::string what, log::Logger logger, Backoff backoff,
    std::function<Result<std::unique_ptr<os::Process>>(const Context& ctx)> start) {
  supervise::Program p;
  p.name = what;
  p.launch = [what, logger, start = std::move(start)](const Context& ctx) {
    auto started = start(ctx);
    if (!started && !ctx.Done()) {
      logger.Warn(what + " failed to start", log::Err(started.error()));
    }
    return started;
  };
  p.on_restart = [what, logger](const Status&, std::chrono::milliseconds backoff, int64_t) {
    logger.Warn(what + " exited; restarting", log::Duration("backoff", backoff));
  };
  p.backoff = backoff;
  return p;
}

Result<std::shared_ptr<CLI>> NewCLI(const std::string& root_dir) {
  const fs::path binary = fs::path(root_dir) / "ios" / "ios";
  if (!IsExecutableFile(binary)) {
    return Fail(Error::WrapWithMessage(
        kErrCLINotFound, fmt::format("{} at {}", kErrCLINotFound.Message(), binary.string())));
  }
  const fs::path mounter = fs::path(root_dir) / "ios" / "libimobiledevice" / "ideviceimagemounter";
  return std::make_shared<CLI>(binary.string(), IsFile(mounter) ? mounter.string() : "");
}

ProbeResult Probe(const Context& ctx, const CLI& cli, const std::string& udid) {
  ProbeResult r;
  devices::Device& d = r.device;
  d.UniqueID = udid;
  d.OSName = "IOS";
  d.IsOnline = true;
  d.IsInitialised = true;
  auto info = cli.RunWithTimeout(ctx, kInfoTimeout, {"--udid", udid, "info"});
  if (!info) {
    r.status = Fail(Error::Wrap(info.error(), "info"));
    return r;
  }
  auto obj = DecodeObject(*info);
  if (!obj) {
    r.status = Fail(Error::Wrap(obj.error(), "decode info"));
    return r;
  }
  std::string name, model, version, abi;
  for (auto [key, dst] :
       {std::pair{"DeviceName", &name}, std::pair{"ProductType", &model},
        std::pair{"ProductVersion", &version}, std::pair{"CPUArchitecture", &abi}}) {
    if (auto st = StringField(*obj, key, *dst); !st) {
      r.status = Fail(Error::Wrap(st.error(), "decode info"));
      return r;
    }
  }
  d.Name = name;
  d.ProductModel = model;
  d.OSVersion = version;
  d.ABI = abi;
  // The screen size is a nicety: without it the device is still usable.
  auto display = cli.RunWithTimeout(ctx, kInfoTimeout, {"--udid", udid, "info", "display"});
  if (display) {
    if (auto o = DecodeObject(*display)) {
      int64_t w = 0, h = 0;
      if (IntField(*o, "width", w) && IntField(*o, "height", h)) {
        d.ScreenWidth = w;
        d.ScreenHeight = h;
      }
    }
  }
  r.status = Ok();
  return r;
}

}  // namespace corvalt::client::ios

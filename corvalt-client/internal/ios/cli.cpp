#include "corvalt-client/internal/ios/cli.h"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "corvalt-client/internal/ios/decode.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::client::ios {

namespace fs = std::filesystem;

const Error kErrCLINotFound = Error::New("go-ios binary not found");

namespace {

// How long output may still arrive after the program ended, from something that left its group
// with the pipe, before the reading is cut off.
constexpr auto kOutputDrain = std::chrono::seconds(2);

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
  opts.stdin_mode = os::Stdio::kNull;
  opts.stdout_mode = os::Stdio::kPipe;
  opts.stderr_mode = capture == Capture::kCombined ? os::Stdio::kStdout : os::Stdio::kNull;
  if (auto st = ctx.Check(); !st) return {"", st};
  auto started = os::Process::Start(opts);
  if (!started) return {"", Fail(started.error())};
  os::Process& p = **started;
  auto run = ctx.WithTimeout(timeout);
  std::string out;
  std::promise<void> read_done;
  auto read_future = read_done.get_future();
  std::optional<Error> too_large;
  std::thread reader([&] {
    // Cut output is no reply: past the bound the program is stopped and the run fails.
    if (auto st = os::ReadOutput(*p.Stdout(), kMaxRunOutput, out);
        !st && st.error().Is(os::kErrOutputTooLarge)) {
      too_large = st.error();
      (void)p.Kill();
    }
    read_done.set_value();
  });
  // A cancelled caller ends the program at once, not at the next look at the clock.
  auto on_cancel = run.ctx.OnCancel([&p] { (void)p.Kill(); });
  Status wait_status;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        run.ctx.Remaining().value_or(SteadyClock::duration::zero()));
    auto ended = p.WaitExitedFor(left);
    if (!ended) {
      wait_status = Fail(ended.error());
      break;
    }
    if (*ended || run.ctx.Done()) break;
  }
  // Whatever the program left running in its group goes too (and a program past its time now),
  // so the pipe closes.
  (void)p.KillGroup();
  if (read_future.wait_for(kOutputDrain) != std::future_status::ready) p.Stdout()->Cancel();
  reader.join();
  on_cancel.reset();
  run.cancel();
  if (too_large) return {std::move(out), Fail(*too_large)};
  if (!wait_status) return {std::move(out), wait_status};
  auto status = p.Wait();
  if (!status) return {std::move(out), Fail(status.error())};
  if (!status->Success()) return {std::move(out), Fail(Error::New(status->String()))};
  return {std::move(out), Ok()};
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

Result<std::unique_ptr<Running>> CLI::Stream(const Context& ctx,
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
  std::unique_ptr<Running> r(new Running(std::move(*started)));
  Running* raw = r.get();
  r->on_cancel_ = ctx.OnCancel([raw] { raw->Kill(); });
  return r;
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

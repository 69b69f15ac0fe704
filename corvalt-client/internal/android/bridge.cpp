#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "corvalt-client/internal/android/android.h"
#include "foundation/base/strings.h"
#include "foundation/os/process.h"
#include "foundation/os/run.h"

namespace corvalt::client::android {

const Error kErrAdbNotFound = Error::New("adb binary not found");

namespace {

namespace fs = std::filesystem;

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

struct Package {
  std::string_view browser;
  std::vector<std::string_view> packages;
};

const std::vector<Package>& BrowserTable() {
  static const std::vector<Package> table = {
      {"Chrome", {"com.android.chrome"}},
      {"Firefox", {"org.mozilla.fenix", "org.mozilla.firefox"}},
  };
  return table;
}

}  // namespace

Result<std::shared_ptr<Bridge>> NewBridge(const std::string& root_dir,
                                          const std::string& configured_path) {
  std::string program = configured_path;
  if (program.empty()) {
    program = (fs::path(root_dir) / "android" / "platform-tools" / "adb").string();
  }
  // The bridge runs the very file checked here, by its absolute path: a bare name is never
  // searched for again (and never in the working folder).
  const std::string found = os::LookPath(program);
  if (found.empty()) {
    return Fail(
        Error::WrapWithMessage(kErrAdbNotFound, kErrAdbNotFound.Message() + " at " + program));
  }
  return std::make_shared<Bridge>(found);
}

Result<std::string> Bridge::Run(const Context& ctx, std::chrono::milliseconds limit,
                                const std::vector<std::string>& args) const {
  auto fail = [&](const Error& cause) { return Fail(Error::Wrap(cause, "adb " + Join(args))); };
  // Cut output is no answer: past the bound adb is stopped and the command fails.
  os::RunOutput out;
  if (auto st = os::RunWithLimit(
          ctx,
          {.process = {.program = program_, .args = args, .stderr_mode = os::Stdio::kNull},
           .limit = limit,
           .max_output = kMaxOutput},
          out);
      !st) {
    return fail(st.error());
  }
  if (!out.status.Success()) return fail(Error::New(out.status.String()));
  return std::move(out.out);
}

Status Bridge::StartServer(const Context& ctx) const {
  auto out = Run(ctx, kStartServerTimeout, {"start-server"});
  if (!out) return Fail(out.error());
  return Ok();
}

Result<std::vector<DeviceEntry>> Bridge::Devices(const Context& ctx) const {
  auto out = Run(ctx, kCommandTimeout, {"devices"});
  if (!out) return Fail(out.error());
  return ParseDevices(*out);
}

Result<std::string> Bridge::GetProp(const Context& ctx, const std::string& udid,
                                    const std::string& property) const {
  auto out = Run(ctx, kCommandTimeout, {"-s", udid, "shell", "getprop", property});
  if (!out) return Fail(out.error());
  return std::string(TrimSpace(*out));
}

Result<ScreenSize> Bridge::ScreenSizeOf(const Context& ctx, const std::string& udid) const {
  auto out = Run(ctx, kCommandTimeout, {"-s", udid, "shell", "wm", "size"});
  if (!out) return Fail(out.error());
  return ParseScreenSize(*out);
}

std::vector<devices::Browser> Bridge::Browsers(const Context& ctx, const std::string& udid) const {
  std::vector<devices::Browser> list;
  for (const auto& row : BrowserTable()) {
    for (auto package : row.packages) {
      auto out = Run(ctx, kCommandTimeout,
                     {"-s", udid, "shell", "dumpsys", "package", std::string(package)});
      if (!out) continue;
      std::string version = ParseVersionName(*out);
      if (version.empty()) continue;
      list.push_back({.Name = std::string(row.browser),
                      .Version = version,
                      .Arch = 64,
                      .MajorVersion = devices::MajorVersion(version)});
      break;
    }
  }
  return list;
}

}  // namespace corvalt::client::android

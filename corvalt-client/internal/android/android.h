// Android devices and emulators through the Android Debug Bridge: the adb `Bridge` runs adb
// commands directly (never through a shell) with fixed time limits and turns their output into
// values; the module "android-device-listener" polls adb's device list, describes new and changed
// devices and keeps the device registry in step with what adb lists.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "corvalt-client/internal/lifecycle/progress.h"
#include "corvalt-client/internal/lifecycle/timer.h"
#include "corvalt-client/internal/module/module.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::client::android {

extern const Error kErrAdbNotFound;  // "adb binary not found"

inline constexpr auto kStartServerTimeout = std::chrono::seconds(60);
inline constexpr auto kCommandTimeout = std::chrono::seconds(5);
inline constexpr auto kPollInterval = std::chrono::seconds(3);
// The most adb output a command may write (a package dump is large, but not this large); more
// stops adb and fails the command with os::kErrOutputTooLarge.
inline constexpr size_t kMaxOutput = 8 << 20;

// The state word adb prints for a device ("device", "offline", "unauthorized", ...).
using DeviceState = std::string;
inline constexpr std::string_view kStateDevice = "device";

struct DeviceEntry {
  std::string UDID;
  DeviceState State;
  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

struct ScreenSize {
  int64_t Width = 0;
  int64_t Height = 0;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

class Bridge {
 public:
  // `program` is kept as given: a path or a bare command name.
  explicit Bridge(std::string program) : program_(std::move(program)) {}
  const std::string& Program() const { return program_; }

  Status StartServer(const Context& ctx) const;
  Result<std::vector<DeviceEntry>> Devices(const Context& ctx) const;
  // The property's value with surrounding white space removed.
  Result<std::string> GetProp(const Context& ctx, const std::string& udid,
                              const std::string& property) const;
  Result<ScreenSize> ScreenSizeOf(const Context& ctx, const std::string& udid) const;
  // Chrome, then Firefox, each when one of its packages reports a version; failures are passed
  // over.
  std::vector<devices::Browser> Browsers(const Context& ctx, const std::string& udid) const;

  // Runs adb with `args` and returns its standard output. adb is killed when `limit` passes or
  // `ctx` ends. A failed start, a non-zero exit or a kill is "adb <args>: <cause>".
  Result<std::string> Run(const Context& ctx, std::chrono::milliseconds limit,
                          const std::vector<std::string>& args) const;

 private:
  std::string program_;
};

// The configured path when not empty, else the install root's android/platform-tools/adb. It
// must resolve to an executable program: a value with a folder separator names the file itself,
// a bare name is searched on PATH. "adb binary not found at <path>" otherwise.
Result<std::shared_ptr<Bridge>> NewBridge(const std::string& root_dir,
                                          const std::string& configured_path);

// Parsers of adb's output.
std::vector<DeviceEntry> ParseDevices(std::string_view out);
std::string ParseVersionName(std::string_view out);
// The last usable "size:" line wins, so an override size beats the physical size.
Result<ScreenSize> ParseScreenSize(std::string_view out);

// Letters and decimal digits of any script lower-cased, every other character "_".
std::string CleanNamePart(std::string_view s);
// A physical device's name: cleaned manufacturer (left out when empty or when the cleaned model
// begins with it), cleaned model and the udid, joined by "-".
std::string PhysicalName(std::string_view manufacturer, std::string_view model,
                         std::string_view udid);
// "none", or "Name=version" entries joined by ",".
std::string BrowserSummary(const std::vector<devices::Browser>& list);

// The registry record of a device that adb lists with `state`; an online device is described
// through its properties, browsers and screen size.
devices::Device Describe(const Context& ctx, const Bridge& bridge, const std::string& udid,
                         const DeviceState& state);

struct ListenerOptions {
  // The timer the pauses between polls wait on. Default: the process's shared timer.
  std::shared_ptr<lifecycle::Timer> timer;
};

// Each poll runs on a task of its own that ends with it; the pause between polls waits on the
// timer thread, so the listener holds no thread while it waits.
class Listener final : public module::Module {
 public:
  // `progress` (the start-up tracker's device-scan task) may be absent.
  Listener(std::shared_ptr<Bridge> bridge, std::shared_ptr<devices::Registry> registry,
           log::Logger logger, std::shared_ptr<lifecycle::Tracker> progress,
           ListenerOptions options = {});
  ~Listener() override;

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "android-device-listener"; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

  // One poll: the device list, and on success the diff against the previous poll. False when the
  // list could not be read. Used by the poll task; benchmarks call it directly.
  bool Poll(const Context& ctx);

 private:
  struct Hook;
  void Launch();
  void Step(const Context& ctx);
  void Diff(const Context& ctx, const std::map<std::string, DeviceState>& current);

  const std::shared_ptr<Bridge> bridge_;
  const std::shared_ptr<devices::Registry> registry_;
  const ListenerOptions options_;
  const log::Logger log_;
  const std::shared_ptr<lifecycle::Tracker> progress_;
  std::once_flag scan_reported_;
  // Used by the poll tasks only, one after another (or by a caller of Poll while none runs).
  std::map<std::string, DeviceState> previous_;
  bool server_started_ = false;
  std::mutex mu_;  // guards the fields below and the start of task_
  bool stopped_ = true;
  Context run_ctx_ = Context::Background();
  std::function<void()> cancel_;
  lifecycle::Timer::Id timer_ = 0;
  const std::shared_ptr<Hook> hook_;
  lifecycle::BackgroundTask task_;
};

}  // namespace corvalt::client::android

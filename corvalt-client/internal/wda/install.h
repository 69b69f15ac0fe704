// Making sure an iOS device holds the WebDriverAgent runner build the platform offers for a run:
// the IPA is fetched through the cloud HTTP client's validating cache at every check, and
// installed only when the device lacks the runner app or the download's validator differs from
// the device's mark. A failed fetch is survived when a marked build is on the device.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corvalt-client/internal/wda/marks.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::client::httpclient {
class Client;
}
namespace corvalt::client::ios {
class CLI;
}

namespace corvalt::client::wda {

// The runner app, also its test runner.
inline constexpr std::string_view kRunnerBundle = "com.facebook.WebDriverAgentRunner.xctrunner";
// What the app listing must contain for the runner app to count as present.
inline constexpr std::string_view kRunnerPresence = "com.facebook.WebDriverAgentRunner";

inline constexpr auto kAppsListTimeout = std::chrono::seconds(10);
inline constexpr auto kInstallTimeout = std::chrono::seconds(300);
inline constexpr auto kUninstallTimeout = std::chrono::seconds(300);
// An IPA beyond this is not a runner build.
inline constexpr uint64_t kMaxIpaBytes = uint64_t{2} << 30;

struct WdaInstallRequest {
  const ios::CLI* CLI = nullptr;
  const httpclient::Client* HTTP = nullptr;
  WdaMarks* Marks = nullptr;
  log::Logger Log;
  std::string DataDir;
  std::string UDID;
  std::string PresignedURL;
};

Status EnsureWdaInstalled(const Context& ctx, const WdaInstallRequest& req);
// Uninstalls the runner app and forgets the device's mark (failures only warned), then
// EnsureWdaInstalled.
Status ReinstallWda(const Context& ctx, const WdaInstallRequest& req);

// Whether the device lists the runner app (a failed listing counts as absent).
bool RunnerAppPresent(const Context& ctx, const ios::CLI& cli, const std::string& udid);

// The IPA comes only over https; plain http only to this machine (test servers).
Status CheckIpaURL(std::string_view url);

}  // namespace corvalt::client::wda

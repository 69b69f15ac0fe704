// Keeps WebDriverAgent running on attached iOS devices while a run or an interactive session
// needs it: installs the runner app when needed, waits for the device's tunnel, starts the
// runner through the device tool, forwards a stable loopback host port to the runner's port
// 8100 and a fresh one to its screen broadcast (9100), and hands out "http://127.0.0.1:<port>"
// once the runner answers "/status". A failed launch is retried once after a hard reset, a
// developer-image re-mount when none is mounted, and a reinstall.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/ios/mount.h"
#include "corvalt-client/internal/module/module.h"
#include "corvalt-client/internal/session/session.h"
#include "corvalt-client/internal/wda/install.h"
#include "corvalt-client/internal/wda/marks.h"
#include "corvalt-client/internal/wda/ports.h"
#include "corvalt-client/internal/wda/webdriveragent.h"
#include "foundation/base/backoff.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/os/process.h"

namespace corvalt::client::httpclient {
class Client;
class Prober;
}  // namespace corvalt::client::httpclient
namespace corvalt::client::ios {
class CLI;
}

namespace corvalt::client::wda {

inline constexpr int kRunnerDevicePort = 8100;
inline constexpr int kMjpegDevicePort = 9100;
inline constexpr std::string_view kXcTestConfig = "WebDriverAgentRunner.xctest";
inline constexpr auto kTunnelPoll = std::chrono::milliseconds(500);
inline constexpr auto kTunnelListTimeout = std::chrono::seconds(5);
inline constexpr auto kTunnelWait = std::chrono::seconds(30);
inline constexpr auto kReadyPoll = std::chrono::seconds(1);
inline constexpr auto kReadyProbeTimeout = std::chrono::seconds(2);
inline constexpr auto kReadyWait = std::chrono::seconds(90);
inline constexpr auto kKillTimeout = std::chrono::seconds(10);
inline constexpr auto kPsTimeout = std::chrono::seconds(5);
// How long Stop waits for a session's processes; past it the session task still reaps them.
inline constexpr auto kStopWait = std::chrono::seconds(10);
// Child output lines are read up to this length.
inline constexpr size_t kMaxChildLine = 1 << 20;

// The supervisor's time: now, and an interruptible wait (false when the context ended first).
// Tests replace both so that the tunnel and readiness polls need no real waiting.
struct Clock {
  std::function<SteadyTime()> now;
  Wait wait;
  static Clock Real();
};

struct SupervisorOptions {
  std::shared_ptr<const ios::CLI> cli;
  std::shared_ptr<PortMgr> ports;
  std::shared_ptr<const httpclient::Client> http;
  std::string data_dir;
  // How a developer image is mounted again in a recovery (ios::MountSettingsFor); its `http`
  // and data folder are the ones above.
  ios::MountSettings mount;
  std::shared_ptr<WdaMarks> marks;
  log::Logger log;
  Clock clock = Clock::Real();
};

class WdaSupervisor final : public WebDriverAgent {
 public:
  explicit WdaSupervisor(SupervisorOptions options);
  // Ends every session and waits for the session tasks.
  ~WdaSupervisor() override;
  WdaSupervisor(const WdaSupervisor&) = delete;
  WdaSupervisor& operator=(const WdaSupervisor&) = delete;

  // The running (or starting) session's URL at once; else install check, tunnel wait, port and
  // launch, with one retry after recovery.
  Result<std::string> Start(const Context& ctx, const std::string& udid,
                            const devices::IosWdaDetails& details) override;
  // The same with details that may be absent ("wda details missing in payload").
  Result<std::string> StartWith(const Context& ctx, const std::string& udid,
                                const devices::IosWdaDetails* details);
  // Without download or install: the runner app must be on the device. One launch.
  Result<std::string> StartInstalled(const Context& ctx, const std::string& udid) override;
  int MjpegPortFor(const std::string& udid) override;
  void Stop(const std::string& udid) override;
  // Stop, then the runner app is killed on the device; never fails.
  void HardReset(const Context& ctx, const std::string& udid);
  // Hard reset and a new launch that outlives the caller's context.
  Result<std::string> Restart(const Context& ctx, const std::string& udid,
                              const devices::IosWdaDetails& details) override;
  void StopAll();
  // "http://127.0.0.1:<host port>" of the device's session, or "".
  std::string URL(const std::string& udid);

 private:
  struct Session;

  WdaInstallRequest InstallRequest(const std::string& udid, const std::string& url) const;
  Status WaitForTunnel(const Context& ctx, const std::string& udid);
  Result<std::string> Launch(const Context& ctx, const std::string& udid, int host_port);
  void Run(const std::shared_ptr<Session>& s, const Context& session_ctx);
  Status WaitReady(const Context& ctx, const Session& s);
  void Recover(const Context& ctx, const std::string& udid, const devices::IosWdaDetails* details);
  void StopSession(const std::shared_ptr<Session>& s);
  void Drain(const std::string& stream, const std::string& udid, os::PipeReader& pipe) const;
  void ReapTasks(bool all);

  const SupervisorOptions o_;
  std::unique_ptr<httpclient::Prober> prober_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // Session tasks, joined once they have finished (and all at destruction).
  std::mutex tasks_mu_;
  std::vector<std::pair<std::shared_ptr<Session>, std::thread>> tasks_;
};

}  // namespace corvalt::client::wda

// WebDriverAgent on attached iOS devices as runs, interactive sessions and the agent web server's
// hard reset use it (the supervisor in supervisor.h is the one implementation).
#pragma once

#include <string>

#include "corvalt-client/internal/devices/devices.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"

namespace corvalt::client::wda {

// A started WebDriverAgent lives until Stop or until the context it was started with ends.
class WebDriverAgent {
 public:
  virtual ~WebDriverAgent() = default;
  // The loopback port forwarded to the device's screen broadcast; 0 when none.
  virtual int MjpegPortFor(const std::string& udid) = 0;
  // Installs (from the details' links) and starts WebDriverAgent; returns its loopback URL.
  virtual Result<std::string> Start(const Context& ctx, const std::string& udid,
                                    const devices::IosWdaDetails& details) = 0;
  // Starts the WebDriverAgent already installed on the device.
  virtual Result<std::string> StartInstalled(const Context& ctx, const std::string& udid) = 0;
  // A hard reset and a new launch that outlives the caller's context.
  virtual Result<std::string> Restart(const Context& ctx, const std::string& udid,
                                      const devices::IosWdaDetails& details) = 0;
  virtual void Stop(const std::string& udid) = 0;
};

}  // namespace corvalt::client::wda

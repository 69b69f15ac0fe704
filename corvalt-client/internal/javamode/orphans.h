// Automation programs the Java agent leaves behind. Only the Java agent's process group is ended
// with it; a program of its tree that left the group (a server that daemonizes, such as adb) is
// orphaned. In mode "java" the client is the subreaper of its descendants: such orphans become
// its children, it reaps them when they end, and when the supervision ends it ends the adopted
// ones that are automation programs. Nothing is ever looked up or ended by name machine-wide:
// a program of the same name that the client's tree did not start is left alone.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/os/process.h"

namespace corvalt::client::javamode {

// The executables' names of the automation programs that the sweep ends.
inline constexpr std::array<std::string_view, 6> kOrphanImages = {
    "appium", "adb", "ios", "WinAppDriver", "Tarnwick", "nuvo-browser-agent"};

using os::BecomeSubreaper;
using os::ExecutableName;

// Reaps the adopted children that end, once a `period`, on a thread of its own until `ctx`
// ends (and then once more).
class OrphanReaper {
 public:
  OrphanReaper(const Context& ctx, std::chrono::milliseconds period = std::chrono::seconds(1));
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

 private:
  std::thread thread_;
};

// Ends every adopted child whose executable is one of kOrphanImages: SIGTERM to its process
// group when it leads one (else to it alone), SIGKILL after `grace` to what is left, then reaps
// them. Logs "cleaning up orphaned automation processes" first. Returns the ids ended.
std::vector<int> CleanupOrphans(const log::Logger& logger,
                                std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace corvalt::client::javamode

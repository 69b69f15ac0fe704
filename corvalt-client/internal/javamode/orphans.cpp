/*
 * Runs a thread that reaps ended adopted children once a period, and a one-time sweep that ends
 * the adopted children whose executable name is in a fixed list.
 */
#include "corvalt-client/internal/javamode/orphans.h"

#include <algorithm>

namespace corvalt::client::javamode {

OrphanReaper::OrphanReaper(const Context& ctx, std::chrono::milliseconds period)
    : thread_([ctx, period] {
        for (;;) {
          const bool go_on = ctx.SleepFor(period);
          (void)os::ReapEndedAdoptedChildren();
          // Checked only after the reap, so the sleep that the end of the context cuts short is
          // still followed by one pass.
          if (!go_on) return;
        }
      }) {}

OrphanReaper::~OrphanReaper() {
  // Nothing is cancelled here: the join waits until the constructor's context has ended.
  if (thread_.joinable()) thread_.join();
}

std::vector<int> CleanupOrphans(const log::Logger& logger, std::chrono::milliseconds grace) {
  logger.Info("cleaning up orphaned automation processes");
  return os::EndAdoptedChildren(grace, [&](int pid) {
    const std::string image = ExecutableName(pid);
    if (std::find(kOrphanImages.begin(), kOrphanImages.end(), image) == kOrphanImages.end()) {
      return false;
    }
    logger.Info("ending orphaned automation process", log::Int("pid", pid),
                log::String("image", image));
    return true;
  });
}

}  // namespace corvalt::client::javamode

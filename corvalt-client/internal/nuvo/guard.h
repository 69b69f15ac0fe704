// What provisioning asks of the nuvo browser agent's supervisor around an update of the asset.
// Kept apart from the supervisor so that provisioning, which the supervisor itself uses for the
// asset's paths, depends only on this.
#pragma once

#include "foundation/base/context.h"

namespace corvalt::client::nuvo {

inline constexpr char kAssetName[] = "nuvo-browser-agent";

// What provisioning asks of a running program before it replaces its installed files.
class Guard {
 public:
  virtual ~Guard() = default;
  // Stops the program so its files can be replaced; nothing before the supervisor started.
  virtual void StopForInstall(const Context& ctx) = 0;
  // Starts the program again after the install; nothing before the supervisor started.
  virtual void Restart() = 0;
};

}  // namespace corvalt::client::nuvo

/*
 * Tells the operator of a program running as root which of its helpers any local user can call,
 * and how to move to a dedicated user.
 */
#include "foundation/net/open_helpers.h"

#include <string>

#include "foundation/log/log.h"

namespace corvalt::net {

void WarnOpenHelpersUnderRoot(const log::Logger& logger, uint32_t uid,
                              const std::vector<std::string_view>& helpers) {
  // The caller supplies the uid, so the root case can be exercised by a process that is not root.
  if (uid != 0) return;
  std::vector<std::string> names(helpers.begin(), helpers.end());
  logger.Warn(
      "running as root: the helper programs answer every local user on loopback without a "
      "credential, and act as root for them",
      log::Strings("helpers", names),
      log::String("fix",
                  "run this program as a dedicated user: create one (useradd --system corvalt), "
                  "give it the install root and the data folder (chown -R corvalt <folder>), "
                  "start the program as that user, and name the desktop user whose browser "
                  "calls the local servers in CV_ALLOWED_LOCAL_USERS"));
}

}  // namespace corvalt::net

// Callers that run as another user of this machine, for the tests of the local listeners'
// user check. The tests run as root and start the caller through setpriv.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/base/error.h"

namespace corvalt::testing {

// The user the other-user callers run as.
inline constexpr uint32_t kNobodyUid = 65534;

// Why callers cannot be started as another user here (not root, no setpriv, no curl); empty
// when they can. Tests skip with this reason.
std::string OtherUserUnavailable();

struct CurlReply {
  int status = 0;  // 0: no HTTP answer (connection refused or reset)
  std::string body;
};

// Runs curl as user `uid` (group nogroup, no supplementary groups) with `args` after the
// options that print the body and then the status code. "-k" is up to the caller.
Result<CurlReply> CurlAsUser(uint32_t uid, std::vector<std::string> args);

}  // namespace corvalt::testing

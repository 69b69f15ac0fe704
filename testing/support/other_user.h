// Callers that run as another user of this machine, for the tests of the local listeners'
// user check. The tests run as root and start the caller through setpriv.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/error.h"
#include "testing/support/run_program.h"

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

// Runs the build tree's corvalt-test-caller (testing/caller: connects, sends, then reads, closes,
// resets or holds) as user `uid` with `args`, and waits for its end.
Result<ProgramOutput> CallerAsUser(uint32_t uid, std::vector<std::string> args,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Starts that caller as user `uid` with `args` without waiting: for the callers that hold their
// connections while the test looks at the server.
Result<std::unique_ptr<os::Process>> StartCallerAsUser(uint32_t uid, std::vector<std::string> args);

// Starts that caller as user `uid` holding `count` connections to `address` ("host:port"), made
// with the options `args` ("--device", "lo"), and returns once all of them are made; they are
// held, sending nothing, until the process returned goes (or ten minutes have passed).
Result<std::unique_ptr<os::Process>> HoldCallersAsUser(uint32_t uid, int count,
                                                       std::vector<std::string> args,
                                                       const std::string& address);

// An address of this machine beyond loopback that a socket can bind and connect from to this
// machine itself (one of its interfaces' IPv4 addresses), if there is one.
std::optional<std::string> OwnAddressBeyondLoopback();

// The link-local IPv6 address of the interface `name` ("fe80::...", without a zone), once the
// kernel has given it one.
std::optional<std::string> LinkLocalAddressOf(const std::string& name);

}  // namespace corvalt::testing

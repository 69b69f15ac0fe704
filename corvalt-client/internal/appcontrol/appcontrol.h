// Application control: a start that the system refuses (no right to run the program, or a policy
// that blocks it) becomes one recognisable error naming the program, and the machine's policy can
// be asked in advance which programs it blocks. Every launcher of a child program passes its
// start error through Wrap.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"

namespace corvalt::client::appcontrol {

// First in every error Wrap makes, so callers test for it with Is().
extern const Error ErrBlocked;  // "blocked by application control policy"

// Where users read how to exclude the agent's programs from such policies.
inline constexpr std::string_view kSecurityExclusionsURL =
    "https://docs.corvalt.io/docs/agent/security-exclusions";

// A start error refused for lack of rights becomes "<ErrBlocked>: <path> is not permitted by
// policy, see <guide>: <start error>"; any other error comes back unchanged.
Error Wrap(const Error& err, std::string_view path);
// As above; no error stays no error.
Status Wrap(const Status& err, std::string_view path);

struct ProbeRequest {
  std::vector<std::string> Binaries;
  std::string User;  // empty: "Everyone"
};

struct ProbeResult {
  std::vector<std::string> Blocked;  // in request order
  bool Active = false;               // whether a policy is enforced at all
};

// Which of the programs the effective policy blocks. This platform enforces no such policy of
// its own (a program's execute permission is checked when it starts): the result is inactive
// and no program is tested.
Result<ProbeResult> Probe(const Context& ctx, const ProbeRequest& req);

}  // namespace corvalt::client::appcontrol

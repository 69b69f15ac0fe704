#include "corvalt-client/internal/appcontrol/appcontrol.h"

#include <fmt/format.h>

#include "foundation/os/process.h"

namespace corvalt::client::appcontrol {

const Error ErrBlocked = Error::New("blocked by application control policy");

Error Wrap(const Error& err, std::string_view path) {
  // The process layer reports EACCES and EPERM from the start as access denied; a missing
  // program or any other failure is none of the policy's doing.
  if (!err.Is(os::kErrAccessDenied)) return err;
  return Error::WrapWithMessage(
      ErrBlocked, fmt::format("{}: {} is not permitted by policy, see {}: {}", ErrBlocked.Message(),
                              path, kSecurityExclusionsURL, err.Message()));
}

Status Wrap(const Status& err, std::string_view path) {
  if (err) return Ok();
  return Fail(Wrap(err.error(), path));
}

Result<ProbeResult> Probe(const Context&, const ProbeRequest&) { return ProbeResult{}; }

}  // namespace corvalt::client::appcontrol

// The upload of a finished test case's healing outcome: a summary of every healed step to
// presigned storage, the successfully healed elements marked as healed, and, for runs of an
// application version, one document per healed element to its own presigned address, from which
// the platform can offer the healed locator later. Side work: every failure is logged, none is
// returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/json/nlohmann.h"
#include "foundation/log/log.h"

namespace corvalt::agent::webapp {
class Client;
}

namespace corvalt::agent::autoheal {

struct UploadInput {
  // {"autoHealMetadata": ..., "stepResult": ...} per step result with resolved healing, in the
  // streamer's order. The metadata objects are stamped with the result id in place.
  std::vector<nlohmann::json> entries;
  int64_t application_version_id = 0;  // 0 when the run has none
  int64_t test_case_result_id = 0;
  std::string test_case_result;  // the result text handed over by the caller
  std::shared_ptr<const webapp::Client> webapp_client;
  std::string base_url;
  std::string token;  // never logged
  log::Logger logger;
};

// Runs the three uploads one after another, each whatever the outcome of the one before, under
// one 60 s budget started here (within `ctx`).
void UploadAutoHealResults(const Context& ctx, UploadInput& input);

}  // namespace corvalt::agent::autoheal

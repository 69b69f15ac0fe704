#include "corvalt-agent/internal/stepresult/env.h"

#include "corvalt-agent/pkg/util/util.h"

namespace corvalt::agent::stepresult {

Env Env::System() {
  return Env{[] { return util::GenerateUUID(); }, [] { return std::chrono::system_clock::now(); }};
}

}  // namespace corvalt::agent::stepresult

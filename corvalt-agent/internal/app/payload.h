// The payload file that corvalt-client writes for a run or a recording session: one
// EnvironmentEntity as JSON.
#pragma once

#include <string>

#include "corvalt-agent/internal/models/models.h"
#include "foundation/base/error.h"

namespace corvalt::agent::app {

// Reads and decodes the file. Errors: "reading file <path>: ..." when it cannot be read,
// "parsing environment entity JSON: ..." when it is not a valid payload.
Result<models::EnvironmentEntity> ReadEnvironmentEntity(const std::string& path);

}  // namespace corvalt::agent::app

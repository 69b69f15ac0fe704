// The executor mode's inputs: the run's metadata (from the configuration for a local run, from
// the metadata file otherwise), the callback listener and the cloud debug session key.
#pragma once

#include <string>

#include "corvalt-agent/internal/config/config.h"
#include "corvalt-agent/internal/models/models.h"
#include "foundation/base/error.h"
#include "foundation/net/server.h"

namespace corvalt::agent::app {

struct ExecutorMetadata {
  std::string TenantSchema;
  std::string AuthToken;  // read, not used by the mode; never logged
  std::string AppServerURL;
  std::string RequestID;
  std::string OriginRequestID;
};

// Keys matched without regard to case; others ignored. Errors: "reading file <path>: ...",
// "parsing metadata JSON: ...", "tenantSchema is required in metadata".
Result<ExecutorMetadata> ReadExecutorMetadata(const std::string& path);
// Local runs from the configuration; other runs from the metadata file ("reading metadata: ...").
Result<ExecutorMetadata> ResolveMetadata(const config::Config& c,
                                         const models::EnvironmentEntity& entity);
// "<tenant_id>#<executionRunId>", empty when either is missing.
std::string DeriveSessionKey(const models::EnvironmentEntity& entity);
// A system-chosen port for a local run, the configured HTTP port otherwise.
Result<net::Listener> BindCallbackListener(const config::Config& c);

}  // namespace corvalt::agent::app

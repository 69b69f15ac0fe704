// API steps (REST calls a test makes) run in the API-step sidecar, an outside Node.js program.
// SidecarSupervisor (foundation/sidecar) keeps one sidecar child running;
// SidecarClient sends one step at a time to the sidecar's "/run-step" route.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/sidecar/sidecar.h"

namespace corvalt::net {
class Client;
}

namespace corvalt::agent::apiexecutor {

// The sidecar cannot be reached: no address known yet, nobody listening, or it answered 503.
extern const Error ErrNotConfigured;  // "api-executor not configured"

// One API step. Both members are raw JSON; an empty one is sent as null.
struct Envelope {
  std::string apiStepEntity;
  std::string executionSettings;
};

// The sidecar's reply. The raw members are empty when absent.
struct Result {
  std::string result;  // e.g. "SUCCESS", "FAILURE"
  std::string message;
  std::string apiStepResultDTO;
  std::string headerRuntimeData;
  std::string bodyRuntimeData;
};

// What a run gives back: a result, an error, or both (a decoded reply with a failure status).
struct RunOutcome {
  std::optional<Result> result;
  std::optional<Error> error;
};

// How the engine core runs an API step.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual RunOutcome Run(const Context& ctx, const Envelope& envelope) = 0;
};

// The supervisor is the one both programs use.
using sidecar::ParseListeningLine;
using sidecar::SidecarSupervisor;
using sidecar::SupervisorConfig;

// Returns the sidecar's "host:port", "" while unknown.
using AddressFunc = std::function<std::string()>;

class SidecarClient final : public Executor {
 public:
  SidecarClient(AddressFunc addr, log::Logger logger);
  ~SidecarClient() override;

  RunOutcome Run(const Context& ctx, const Envelope& envelope) override;

 private:
  AddressFunc addr_;
  std::unique_ptr<net::Client> http_;
  log::Logger log_;
};

// The client with a connection pool of 4 idle connections dropped after 90 s, and a limit of
// 150 s on every call. Asks `addr` at each call, so it follows the sidecar across restarts.
std::shared_ptr<SidecarClient> NewSidecarClient(AddressFunc addr, const log::Logger& logger);

}  // namespace corvalt::agent::apiexecutor

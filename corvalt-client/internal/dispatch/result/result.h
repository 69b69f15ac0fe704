// Back-stop results: the final result the client posts for a run whose child ended without one
// (or for a debug run that ended), so that the platform never waits for a run that is gone.
// Posted with the machine's agent token only; an unregistered client posts nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::client::webapp {
class Client;
}

namespace corvalt::client::dispatch::result {

// Ends an environment result with FAILURE or STOPPED.
class Failer {
 public:
  virtual ~Failer() = default;
  virtual Status FailEnvironmentResult(const Context& ctx, int64_t id, std::string_view token,
                                       std::string_view message) = 0;
  virtual Status StopEnvironmentResult(const Context& ctx, int64_t id, std::string_view token,
                                       std::string_view message) = 0;
};

// The web-application client as a Failer.
std::shared_ptr<Failer> WebFailer(std::shared_ptr<webapp::Client> web);

// Each post has a deadline of its own, not the caller's: it completes while the client stops.
inline constexpr auto kPostTimeout = std::chrono::seconds(30);

inline constexpr std::string_view kExitedWithoutResult = "executor exited without posting a result";
inline constexpr std::string_view kDebugStopped = "Debug session stopped.";

// FAILURE "executor exited without posting a result" (": " and the cause when there is one).
void PostExecutorFailure(Failer* failer, std::string_view token, const std::string& exec_uuid,
                         const std::optional<Error>& cause, const log::Logger& logger);
// FAILURE with the given message (the run's stop reason).
void PostAbort(Failer* failer, std::string_view token, const std::string& exec_uuid,
               std::string_view message, const log::Logger& logger);
// STOPPED "Debug session stopped.".
void PostDebugStop(Failer* failer, std::string_view token, const std::string& exec_uuid,
                   const log::Logger& logger);

}  // namespace corvalt::client::dispatch::result

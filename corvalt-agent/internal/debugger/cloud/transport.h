// The cloud debug transport: for a debug run that no local debugger page can reach, the live
// notifications go into Redis streams of the debug session, debugger commands come from the
// session's control stream, and a lease keeps the session's keys alive while the run lasts. The
// key names and entry formats are the contract with the platform's debugger backend.
//
// This file: the client made from the configuration, its health check and the session's keys.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvalt-agent/internal/config/config.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/redis/client.h"

namespace corvalt::agent::debugger::cloud {

// Names of the session's keys, and the channels of the notification streams.
inline constexpr std::string_view kLaunch = "launch";
inline constexpr std::string_view kSteps = "steps";
inline constexpr std::string_view kCases = "cases";
inline constexpr std::string_view kElements = "elements";
inline constexpr std::string_view kControl = "control";
inline constexpr std::string_view kOwner = "owner";

// "debug:sess:<session key>:<name>".
std::string SessionKeyName(std::string_view session_key, std::string_view name);
// The five stream keys in the order launch, steps, cases, elements, control.
std::vector<std::string> SessionStreamKeys(std::string_view session_key);

// The client for the `redis` settings, or nullptr when they are absent, disabled or name no host
// (logged "cloud debug: redis disabled; no cloud transport"). A password with TLS off towards a
// host that is not loopback is warned about once: it would cross the network in the clear.
// `ca_pem` replaces the system's trusted roots (empty: the system's).
std::shared_ptr<redis::Client> NewClient(const config::RedisConfig* settings,
                                         const log::Logger& logger, std::string ca_pem = {});

// PING with a 2 s limit: "redis client not configured" without a client, else "redis ping: %w".
Status Ping(const Context& ctx, redis::Client* client);

extern const Error kErrNotConfigured;  // "redis client not configured"

}  // namespace corvalt::agent::debugger::cloud

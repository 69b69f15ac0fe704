#include "corvalt-agent/internal/debugger/cloud/transport.h"

#include <fmt/format.h>

#include <chrono>

#include "foundation/net/loopback.h"

namespace corvalt::agent::debugger::cloud {

const Error kErrNotConfigured = Error::New("redis client not configured");

std::string SessionKeyName(std::string_view session_key, std::string_view name) {
  return fmt::format("{}:sess:{}:{}", "debug", session_key, name);
}

std::vector<std::string> SessionStreamKeys(std::string_view session_key) {
  std::vector<std::string> keys;
  for (auto name : {kLaunch, kSteps, kCases, kElements, kControl}) {
    keys.push_back(SessionKeyName(session_key, name));
  }
  return keys;
}

std::shared_ptr<redis::Client> NewClient(const config::RedisConfig* settings,
                                         const log::Logger& logger, std::string ca_pem) {
  if (settings == nullptr || !settings->Enabled || settings->Host.empty()) {
    logger.Info("cloud debug: redis disabled; no cloud transport");
    return nullptr;
  }
  if (!settings->Password.empty() && !settings->SSL && !net::IsLoopbackHost(settings->Host)) {
    logger.Warn("cloud debug: redis password is sent without TLS",
                log::String("host", settings->Host));
  }
  redis::Options o;
  o.host = settings->Host;
  o.port = static_cast<int>(settings->Port);
  o.password = settings->Password;
  o.tls = settings->SSL;
  o.ca_pem = std::move(ca_pem);
  return std::make_shared<redis::Client>(std::move(o));
}

Status Ping(const Context& ctx, redis::Client* client) {
  if (client == nullptr) return Fail(kErrNotConfigured);
  auto limited = ctx.WithTimeout(std::chrono::seconds(2));
  auto st = client->Ping(limited.ctx);
  limited.cancel();
  if (!st) return Fail(Error::Wrap(st.error(), "redis ping"));
  return Ok();
}

}  // namespace corvalt::agent::debugger::cloud

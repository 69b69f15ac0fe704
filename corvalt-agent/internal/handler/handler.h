// The execution agent's plain-HTTP surface: health and can-stop, run requests and API steps of
// the standalone service, and the BT Runner callback routes, all behind an interceptor that
// gives every request a fresh request id and carries the caller's trace ids in its context.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvalt-agent/internal/apiexecutor/apiexecutor.h"
#include "corvalt-agent/internal/callback/callback.h"
#include "corvalt-agent/internal/httpx/httpx.h"
#include "corvalt-agent/internal/models/models.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/http.h"
#include "foundation/os/memory.h"

namespace corvalt::agent::handler {

// The ids a run carries for the web application's request tracing.
struct ExecutionContext {
  std::string RequestID;
  std::string OriginRequestID;
  std::string TenantSchema;
};

// Runs one accepted environment to its end (the test engine).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Execute(const Context& ctx, const ExecutionContext& ec,
                       const std::string& environment_result_id,
                       const models::EnvironmentEntity& entity) = 0;
};

// A child of `ctx` carrying the three ids.
Context NewContextWithExecution(const Context& ctx, std::string request_id,
                                std::string origin_request_id, std::string tenant_schema);
// The ids carried by `ctx`; empty strings where none were set.
ExecutionContext ExecutionContextFromContext(const Context& ctx);

// Limits of the bodies read from callers.
inline constexpr size_t kMaxRunBody = 64 << 20;
inline constexpr size_t kMaxAPIStepBody = 16 << 20;
// The memory all run and API-step bodies being read and decoded may take at once: two of the
// largest runs. Past it a request is answered 503 with "Retry-After".
inline constexpr size_t kBodyBudget = 128 << 20;
// How long an API step may take.
inline constexpr auto kAPIStepTimeout = std::chrono::seconds(120);

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // Mode "standalone"; the host name is read from the system (empty when it gives none).
  static std::shared_ptr<Handler> New(log::Logger logger, std::shared_ptr<Executor> engine,
                                      std::shared_ptr<apiexecutor::Executor> api_executor,
                                      callback::BTRunnerCallbacks callbacks);

  void SetMode(std::string mode) { mode_ = std::move(mode); }
  // The address the listener was configured with (CV_HTTP_HOST); before Routes(). Requests must
  // name this machine as their Host: a loopback name or address, the machine's host name, this
  // address, and, when it opens the listener to the network ("" or "0.0.0.0" included), any IP
  // address. Unset: loopback names and the host name only.
  void SetListenHost(std::string host) { listen_host_ = std::move(host); }
  // Users of this machine besides the agent's own and root whose programs may call
  // (CV_ALLOWED_LOCAL_USERS); before Routes().
  void SetLocalUsers(std::vector<uint32_t> uids) { local_users_ = std::move(uids); }
  // Replaces the budget of request bodies held at once (kBodyBudget); before Routes().
  void SetBodyBudget(size_t bytes) { bodies_ = std::make_shared<httpx::BodyBudget>(bytes); }
  // Replaces how free heap goes back to the system after a large request body
  // (os::ReleaseFreeMemory); before Routes().
  void SetMemoryRelease(std::function<void()> fn) { release_memory_ = std::move(fn); }
  const std::string& Mode() const { return mode_; }

  // A fresh router wrapped in the request interceptor: "/agent/health" always; in mode
  // "executor" the callback routes only, otherwise the run routes and then the callback routes.
  // In front of it all the guard against web pages (net::GuardLocal): a Host that does not name
  // this machine gets 421, any Origin 403 (no browser page calls these routes), and a body other
  // than "application/json" on a JSON route 415.
  Result<std::shared_ptr<net::Handler>> Routes();

  void Health(net::Request& req, net::ResponseWriter& w);
  void CanStop(net::Request& req, net::ResponseWriter& w);
  void RunEnvironment(net::Request& req, net::ResponseWriter& w);
  void RunAPIStep(net::Request& req, net::ResponseWriter& w);

  // Runs accepted and not yet returned.
  int32_t ActiveExecutions() const { return active_->load(); }

 private:
  Handler(log::Logger logger, std::shared_ptr<Executor> engine,
          std::shared_ptr<apiexecutor::Executor> api_executor,
          callback::BTRunnerCallbacks callbacks, std::string hostname);

  log::Logger log_;
  std::string hostname_;
  // Shared with the run threads, which may outlive the handler.
  std::shared_ptr<std::atomic<int32_t>> active_;
  std::shared_ptr<Executor> engine_;
  callback::BTRunnerCallbacks callbacks_;
  std::shared_ptr<apiexecutor::Executor> api_executor_;
  std::string mode_ = "standalone";
  std::optional<std::string> listen_host_;
  std::vector<uint32_t> local_users_;
  std::shared_ptr<httpx::BodyBudget> bodies_ = std::make_shared<httpx::BodyBudget>(kBodyBudget);
  std::function<void()> release_memory_ = os::ReleaseFreeMemory;
};

// The preview execution settings sent with an API step, built from the entity's mock data and
// Salesforce metadata; "{}" when it has neither. Fails when those members have the wrong type.
Result<std::string> BuildExecutionSettings(std::string_view api_step_entity);

}  // namespace corvalt::agent::handler

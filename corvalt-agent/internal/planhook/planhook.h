// The post-plan hook: an add-on bundle that a test plan names to run once after the whole run
// (to publish results to a CI/CD system, say). The agent that finishes the last environment of a
// run asks the web application for the hook, fetches its bundle through the add-on cache, gathers
// its inputs and has the BT Runner invoke it; the outcome goes back to the web application.
//
// While the hook runs, the runner may fetch the run's JUnit report through a loopback URL of
// this agent: the Registry remembers, per run id, the web-application client and token of the
// hook in flight, and JunitHandler serves "/agent/junit-report/<run id>" from it.
//
// The Registry is one per process, shared by the test engine (through HookInputs) and the
// callback server; its lock is held for one map operation only. RunPlanHook runs on the
// environment runner's task and blocks it until the outcome has been posted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "btagent/BTAgentSessionService.pb.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/http.h"

namespace corvalt::agent::btrunner {
class Runtime;
}
namespace corvalt::agent::result {
class Reporter;
}
namespace corvalt::agent::webapp {
class Client;
}

namespace corvalt::agent::planhook {

inline constexpr std::string_view kJunitRoutePrefix = "/agent/junit-report/";

class Registry {
 public:
  struct Entry {
    std::shared_ptr<const webapp::Client> client;
    std::string token;  // never logged
  };

  // Stores or replaces the entry of `run_id`.
  void Register(int64_t run_id, std::shared_ptr<const webapp::Client> client, std::string token);
  void Deregister(int64_t run_id);
  std::optional<Entry> Lookup(int64_t run_id) const;

 private:
  mutable std::mutex mu_;
  std::map<int64_t, Entry> entries_;
};

// The handler of "/agent/junit-report/" and every path below it: relays the web application's
// JUnit report of a run whose hook is in flight. Only GET is served (the runner's fetch); the
// callback server admits loopback peers only.
net::HandlerFunc JunitHandler(std::shared_ptr<Registry> registry, const log::Logger& logger);

// The run's result as the web application reports it.
struct PlanRunResult {
  int64_t id = 0;
  std::string start_time;  // raw JSON; empty when absent
  std::string end_time;    // raw JSON; empty when absent
  std::optional<int64_t> duration;
  std::string result;
  std::optional<int64_t> re_run_parent_id;
};

// A time member as text: an integer is epoch milliseconds written as RFC 3339 in the local zone
// (whole seconds), a text stays as it is, anything else (null, a fraction, an object) is "".
std::string TimestampString(
    std::string_view raw,
    const std::function<std::chrono::seconds(std::chrono::system_clock::time_point)>& zone_offset =
        {});

btagent::RunResultProto ToProto(const PlanRunResult& r, int64_t run_id,
                                int64_t environment_result_id);

struct HookRunOptions {
  // The wait before the last-environment check is asked again; false when `ctx` ended it.
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> wait;
  std::chrono::milliseconds recheck_delay = std::chrono::seconds(10);
  // The hook call may take long (it publishes results elsewhere), but not forever: a runner that
  // never answers must not hold the end of the environment.
  std::chrono::milliseconds invoke_budget = std::chrono::minutes(30);
};

// What the hook run takes of the environment run; the environment runner fills it from its run
// context. A hook runs only with a runtime, a web-application client and the three ids.
struct HookInputs {
  Context ctx = Context::Background();
  // The environment's BT Runner runtime: its add-on cache, session and runner process.
  btrunner::Runtime* runtime = nullptr;
  std::optional<int64_t> environment_result_id;
  std::optional<int64_t> execution_run_id;
  std::optional<int64_t> test_plan_hook_id;
  std::shared_ptr<const webapp::Client> webapp_client;
  std::string auth_token;  // the run's bearer token: never logged
  // Asked whether this environment is the run's last one.
  std::shared_ptr<const result::Reporter> reporter;
  // The JUnit route's registry and the agent's base URL: without both, the runner gets no
  // JUnit URL.
  std::shared_ptr<Registry> junit_registry;
  std::string agent_base_url;
};

// Runs the post-plan hook of the run, when it has one and this is its last environment.
// `metadata` is the environment runner's execution metadata. Every outcome is logged; nothing is
// returned.
void RunPlanHook(const HookInputs& in, std::optional<btagent::ExecutionMetadata> metadata,
                 const log::Logger& runner_logger, HookRunOptions options = {});

}  // namespace corvalt::agent::planhook

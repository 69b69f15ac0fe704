// Which test case a BT Runner callback belongs to. Every runner callback names the worktree path
// of the runner session that is executing; the registry maps that path to a Context with what a
// callback needs of the running test case. One registry per process: the test-case runner
// registers a case before the runner executes it, the owner of the runner session unregisters
// the path when it destroys the session, and the callback handlers look it up per request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvalt-agent/internal/btaddon/btaddon.h"
#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/stepresult/entity.h"
#include "corvalt-agent/internal/stepresult/record.h"
#include "corvalt-agent/internal/stepresult/registry.h"
#include "foundation/log/log.h"
#include "foundation/net/http.h"

namespace corvalt::agent::btaddon {
class Downloader;
}
namespace corvalt::agent::btrunner {
class Client;
class Converter;
}  // namespace corvalt::agent::btrunner
namespace corvalt::agent::webapp {
class Client;
}

namespace corvalt::agent::subtree {

// The step-result streamer of the running case as the callbacks see it.
class StepResultAccessor {
 public:
  virtual ~StepResultAccessor() = default;
  virtual std::vector<std::string> GetCompletedStepActions(int count) const = 0;
  virtual std::shared_ptr<const stepresult::StepEntityLite> LookupStepEntity(
      int64_t step_id, const std::string& tree_id) const = 0;
  virtual void MarkFailedStepLocatorFired(int64_t step_id) = 0;
  virtual void PushAutoHealPending(int64_t step_id, int64_t element_id,
                                   std::string_view locator_type,
                                   std::string_view locator_value) = 0;
  struct FailedStepLocator {
    std::string step_result_uuid;
    int64_t run_id = 0;
    int64_t test_case_result_id = 0;
    bool found = false;
  };
  virtual FailedStepLocator ResolveFailedStepLocatorContext(int64_t step_id) const = 0;
  virtual void SetReusedElementFieldDefs(int64_t step_id, stepresult::RawMap defs) = 0;
  virtual bool WasFailedStepLocatorFired(int64_t step_id) const = 0;
};

// The lock of a case's step-group bookkeeping. Pre-population writes the step maps on the case's
// task while the runner may already ask for further groups on the callback server's tasks, so
// the maps are only touched under Maps(); and a load of this case waits for the previous one to
// end (Turn()), so that two loads never pick the same unclaimed host step. The turn is a flag,
// not a held mutex: a load calls the web application and the runner while it has its turn.
// A copy of its Context gets a fresh, unlocked guard.
class StepGroupGuard {
 public:
  StepGroupGuard() = default;
  StepGroupGuard(const StepGroupGuard&) {}
  StepGroupGuard& operator=(const StepGroupGuard&) { return *this; }

  std::unique_lock<std::mutex> Maps() const { return std::unique_lock(mu_); }

  class Turn {
   public:
    explicit Turn(const StepGroupGuard& g);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    const StepGroupGuard& g_;
  };

 private:
  mutable std::mutex mu_;
  mutable std::mutex turn_mu_;
  mutable std::condition_variable turn_cv_;
  mutable bool loading_ = false;
};

// Everything a callback needs about one running test case. Written by the test-case runner
// before the runner executes the case, then only read, except the step-group maps, which belong
// to pre-population and the step-group loader: StepGroupStepMap and StepGroupAllHostSteps under
// StepGroups.Maps(), StepGroupInfos under its own lock. The context holds the runner handles it
// uses: a load may still be waiting on the web application when the session owner unregisters
// the path and closes the runtime, and its later calls to the runner must fail, not crash.
struct Context {
  std::string AuthToken;  // the run's bearer token: never logged
  std::shared_ptr<const webapp::Client> WebappClient;
  std::string WebappBaseURL;
  std::shared_ptr<const btrunner::Converter> Converter;
  std::shared_ptr<const btrunner::Client> BTClient;  // absent without a runner process
  btaddon::Manifest AddonsManifestMap;
  std::shared_ptr<btaddon::Downloader> AddonDownloader;  // may be absent
  int64_t TestCaseResultID = 0;
  int64_t RootTestCaseResultID = 0;
  int64_t EnvRunID = 0;
  int64_t ExecutionRunID = 0;
  std::string SessionID;
  std::string TenantID;
  std::map<int64_t, int64_t> StepGroupStepMap;
  std::map<int64_t, std::vector<int64_t>> StepGroupAllHostSteps;
  std::shared_ptr<stepresult::StepGroupInfoMap> StepGroupInfos;
  std::string ApplicationType;
  std::string ResolvedAppType;
  int64_t ApplicationVersionID = 0;
  std::optional<models::ExecutionSettingEntity> ExecutionSettings;
  std::shared_ptr<StepResultAccessor> Streamer;  // absent until attached, or for no streamer
  std::function<void(const std::vector<int64_t>&)> OnChildDebugPoints;  // debug runs only
  log::Logger Logger;
  StepGroupGuard StepGroups;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Replaces any context stored under the path; an empty path is never stored.
  void Register(const std::string& worktree_path, std::shared_ptr<Context> context);
  void Unregister(const std::string& worktree_path);
  std::shared_ptr<Context> Lookup(const std::string& worktree_path) const;
  std::vector<std::string> Keys() const;

  // The context of the path, or nullptr after answering 400 "worktreePath query param is
  // required" (empty path) or 404 "no active execution for worktree".
  std::shared_ptr<Context> RequireContext(net::ResponseWriter& w,
                                          const std::string& worktree_path) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Context>> entries_;
};

struct ResolveAddonOptions {
  // Budget of one bundle download, independent of the runner's request.
  std::chrono::milliseconds fetch_budget = std::chrono::minutes(30);
};

// The handler of "/agent/resolve-addon": downloads (or finds in the cache) the add-on bundle a
// running case asks for and answers its local entry path.
net::HandlerFunc ResolveAddonHandler(std::shared_ptr<const Registry> registry,
                                     const log::Logger& logger, ResolveAddonOptions options = {});

}  // namespace corvalt::agent::subtree

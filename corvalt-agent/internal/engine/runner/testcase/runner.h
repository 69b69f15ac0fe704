// The test-case runner: carries one test case of an environment run from start to end. It
// decides whether the case may run, loads its current definition from the web application,
// reserves its mailbox and phone number, opens a BT Runner session where the test-case level owns
// sessions, converts the case and has the runner execute it while a step-result streamer turns
// the runner's events into result pages, turns the outcome into the case result, closes the
// session, posts the result and frees what it reserved.
//
// One Runner per test-case run, made by the suite, data-driven or after-test runner, which sets
// the public members and calls Run once. It runs on the environment's task and has no lock: the
// run's status and restart flag are atomic, the runner callbacks reach the case only through
// the subtree registry and the streamer's own hooks.
//
//   testcase::Runner r(rc);
//   r.testCase = tc; r.suite = &suite; r.logger = testcase::CaseScopedLogger(rc, tc);
//   result::TestCaseResult res = r.Run();
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "corvalt-agent/internal/engine/runner/shared/run_context.h"
#include "corvalt-agent/internal/engine/runner/testcase/outcome.h"
#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/result/records.h"
#include "corvalt-agent/internal/stepresult/env.h"
#include "corvalt-agent/internal/stepresult/registry.h"
#include "corvalt-agent/internal/subtree/subtree.h"
#include "foundation/log/log.h"

namespace corvalt::agent::streamer {
class Streamer;
}

namespace corvalt::agent::testcase {

class Runner;

// What the runner hands over for the upload of the case's healing outcome.
struct AutoHealUpload {
  std::vector<nlohmann::json> entries;  // {"autoHealMetadata": ..., "stepResult": ...}
  int64_t application_version_id = 0;
  int64_t test_case_result_id = 0;
  std::string test_case_result;  // the case's final result text
  std::shared_ptr<const webapp::Client> webapp_client;
  std::string base_url;
  std::string token;  // never logged
  log::Logger logger;
};

// Work of the neighbouring runner parts at fixed points of a case; an absent member does
// nothing. The suite, data-driven and after-test runners, visual testing, the debugger and the
// runner callbacks fill them in.
struct Extensions {
  // The after-test case of the case, in its still open session; may turn the result.
  std::function<void(Runner&, result::TestCaseResult&)> run_after_test;
  // Visual testing whose verdict counts (trigger and wait), before the post.
  std::function<void(Runner&, result::TestCaseResult&)> visual_considered;
  // The per-case after-suite, before the post.
  std::function<void(Runner&, result::TestCaseResult&)> run_after_suite_per_case;
  // Visual testing whose verdict does not count (trigger only), after the post.
  std::function<void(Runner&, result::TestCaseResult&)> visual_not_considered;
  // Debug wiring before the execution (with the case's result, which a debug reload refreshes);
  // returns the clean-up action.
  std::function<std::function<void()>(Runner&, result::TestCaseResult&)> start_debug_session;
  // Step groups of the case known before it runs (after the subtree registration); without it
  // the groups whose files the conversion placed are pre-populated.
  std::function<void(Runner&, const std::shared_ptr<subtree::Context>&, const std::string&)>
      prepopulate_step_groups;
  // Upload of the healing outcome; synchronous, bounded by the callee.
  std::function<void(const Context&, const AutoHealUpload&)> upload_auto_heal;
  // Debug runs: the case record for the debugger clients, before each post.
  std::function<void(const result::TestCaseResult&)> publish_case_result;
  // Live results of a debug run.
  std::function<void(const std::vector<stepresult::TestCaseStepResult>&)> on_results_changed;
};

class Runner;
// Debug runs: fills the debug members of the runner's extensions that its creator left empty
// (debug_session.cpp).
void InstallDebugHooks(Runner& r);
// Debug runs: whether the runner session has more work after this case (it is the prerequisite
// of another case of its suite, or an iteration followed by another one in this run).
bool HasFollowingWorkInRun(const models::TestCaseEntity& tc, const models::TestSuiteEntity* suite);
// Visual testing: fills the two visual members that its creator left empty (visual_hooks.cpp).
void InstallVisualHooks(Runner& r);

// The run's logger with the case's name and result id.
log::Logger CaseScopedLogger(const shared::RunContext& rc, const models::TestCaseEntity& tc);

class Runner {
 public:
  explicit Runner(shared::RunContext& rc);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The case's result, posted unless an internal error stopped the runner.
  result::TestCaseResult Run();

  // Set by the creator before Run.
  shared::RunContext& rc;
  models::TestCaseEntity testCase;
  const models::TestSuiteEntity* suite = nullptr;
  bool skipOnSuitePreReq = false;
  bool skipOnCasePreReq = false;
  std::string hostCaseResult;       // after-test runners only
  std::string hostIterationResult;  // after-test runners only
  log::Logger logger;
  Extensions ext;
  // Row identities and clock of the step results; the system's when unset (tests fix them).
  stepresult::Env streamerEnv;

  // State of the case, readable by the extensions.
  std::shared_ptr<stepresult::StepGroupInfoMap> stepGroupInfos;
  std::set<int64_t> platformSkippedStepIDs;
  std::shared_ptr<streamer::Streamer> streamer;  // after the execution: answers queries
  std::array<uint8_t, 32> convertedPayloadHash{};
  std::string convertedPayloadMasked;
  std::optional<int64_t> assignedMailboxID;
  std::optional<int64_t> assignedPhoneNumberID;

  // Steps of the case that other parts call again (debug reloads).
  Result<std::string> ConvertToZelta();
  Result<std::string> BuildConverterPayload();
  void UnregisterSubtreeContext(const std::string& worktree_path);
  // Debug resume: loads the case again and, when its definition changed, reconverts it and
  // moves the subtree context and the streamer to the new steps (debug_session.cpp).
  Result<bool> ReloadTestCaseForResume(result::TestCaseResult& r);
  // Up to retries + 1 attempts, none while a debug restart is under way.
  void PostResult(const result::TestCaseResult& r, int retries);

  // Session rules of the test-case level: whether this case opens a session of its own (the run
  // not being stopped), and whether it ends the current one after its work.
  bool SessionDue() const;
  bool ShouldEndSessionNow() const;

 private:
  void Execute(result::TestCaseResult& r);
  void AfterExecute(result::TestCaseResult& r);
  Status LoadTestCase(result::TestCaseResult& r);
  Status AssignMailboxAndPhone();
  void ReleaseMailboxAndPhone();
  Status StartSession();
  bool CanCreateSessionOnDDLevel() const;
  bool CanCreateSessionOnTestCaseLevel() const;
  Status EndSession();
  void RunTestSteps(result::TestCaseResult& r);
  void RegisterSubtreeContext();
  std::shared_ptr<streamer::Streamer> CreateStreamer();
  // What the runner may take for this case's conversion and execution.
  std::chrono::milliseconds ExecutionBudgetOfCase() const;
  void DrainStreamer();
  void AbandonStreamer();
  Status CaptureLabSession(const btagent::ExecuteSessionResponse* reply);
  void ProcessAutoHealResults(result::TestCaseResult& r);
  Status PutReservation(std::string_view what, std::string url, int64_t id,
                        std::string_view status);
};

}  // namespace corvalt::agent::testcase

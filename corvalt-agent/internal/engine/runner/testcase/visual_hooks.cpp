// Visual testing at the test-case runner's two fixed points: where the verdict counts, trigger
// and wait before the result is posted; where it does not, trigger only, after the post.
#include "corvalt-agent/internal/engine/runner/testcase/runner.h"
#include "corvalt-agent/internal/engine/streamer/streamer.h"
#include "corvalt-agent/internal/engine/visual/visual.h"

namespace corvalt::agent::testcase {
namespace {

// A case abandoned by a debug restart uploaded no final document: its rows are not compared.
bool TakesPart(const Runner& r) {
  return !r.testCase.is_step_group.value_or(false) && !r.testCase.is_after_test.value_or(false) &&
         !r.rc.IsRestartRequested();
}

visual::Service TriggerVisualTest(Runner& r, const result::TestCaseResult& res) {
  auto& rc = r.rc;
  visual::Service svc(visual::NewReporter(rc.Reporter), r.logger.Named("visual-testing"));
  // The streamer has been drained: its rows no longer change.
  std::vector<stepresult::TestCaseStepResult> rows;
  if (r.streamer) rows = r.streamer->AllResults();
  const int64_t run_id = rc.Environment->execution_run_id.value_or(0);
  auto req = visual::BuildRequest(r.testCase, res.ID, run_id, rows, r.logger);
  svc.Trigger(rc.Ctx, rc.AuthToken, res.ID, req);
  return svc;
}

}  // namespace

void InstallVisualHooks(Runner& r) {
  if (!r.ext.visual_considered) {
    r.ext.visual_considered = [](Runner& runner, result::TestCaseResult& res) {
      if (!TakesPart(runner) || !res.ConsiderVisualTestResult) return;
      auto svc = TriggerVisualTest(runner, res);
      const auto& es = runner.rc.Environment->execution_settings;
      const int64_t minutes = es ? es->visual_test_result_time_out.value_or(0) : 0;
      svc.WaitUntilComplete(runner.rc.Ctx, runner.rc.AuthToken, res, minutes);
    };
  }
  if (!r.ext.visual_not_considered) {
    r.ext.visual_not_considered = [](Runner& runner, result::TestCaseResult& res) {
      if (!TakesPart(runner) || res.ConsiderVisualTestResult) return;
      TriggerVisualTest(runner, res);
    };
  }
}

}  // namespace corvalt::agent::testcase

/*
 * Turns the step rows of a finished test case into one JSON request for screenshot comparison,
 * sends it, and polls for a verdict that can overturn the case result. BuildRequest selects the
 * rows and resolves their loop context; Trigger encodes and sends what it returned, and does
 * nothing for an empty optional. WaitUntilComplete is independent of Trigger: it does not know
 * whether a request went out, so the caller decides whether waiting makes sense. The final state
 * reaches the caller's result through ApplyFinalState alone. Service sees the web application only
 * through the Reporter interface, and time only through the hooks in ServiceOptions.
 */
#include "corvalt-agent/internal/engine/visual/visual.h"

#include <map>

#include <fmt/format.h>

#include "corvalt-agent/internal/result/reporter.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"

namespace corvalt::agent::visual {
namespace {

using stepresult::TestCaseStepResult;

// Adapts the run's result reporter to the two calls Service needs, which lets tests put a scripted
// reporter in its place. Arguments and errors pass through unchanged.
class ResultReporter final : public Reporter {
 public:
  explicit ResultReporter(std::shared_ptr<const result::Reporter> r) : r_(std::move(r)) {}
  Result<std::string> FetchVisualTestState(const Context& ctx, std::string_view token,
                                           int64_t id) const override {
    return r_->FetchVisualTestState(ctx, token, id);
  }
  Status TriggerVisualTesting(const Context& ctx, std::string_view token, int64_t id,
                              std::string_view body) const override {
    return r_->TriggerVisualTesting(ctx, token, id, body);
  }

 private:
  std::shared_ptr<const result::Reporter> r_;
};

// Header rows count as loops too, so a step hanging below either kind of row finds its context
// there.
bool IsLoopRow(std::string_view type) {
  using T = stepresult::Type;
  return type == T::kForLoop || type == T::kWhileLoop || type == T::kForLoopHeader ||
         type == T::kWhileLoopHeader;
}

// An empty id means the loop names no usable profile; it is then left out of the request, not
// replaced by the case's own id.
struct LoopContext {
  std::string iteration_name;
  std::optional<int64_t> test_data_id;
};

// testDataProfileId of the loop's conditions, when they are an object that has it.
std::optional<int64_t> ProfileIDOf(const std::string& conditions) {
  if (conditions.empty()) return std::nullopt;
  // With exceptions switched off, malformed text yields a discarded value. Text such as "[1]"
  // parses but is no object, so both checks are needed.
  auto v = nlohmann::json::parse(conditions, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto id = json::ReadIntMember(v, "testDataProfileId");
  if (!id) return std::nullopt;
  return *id;
}

// The nearest loop row above `row` (the row itself is not looked at).
std::optional<LoopContext> ParentLoop(
    const TestCaseStepResult& row,
    const std::map<std::string_view, const TestCaseStepResult*>& index) {
  std::string_view parent = row.parent_result_uuid;
  // Every step of the walk moves to another row of the index; the bound only guards against a
  // document whose parent links form a cycle.
  for (size_t hops = 0; !parent.empty() && hops <= index.size(); ++hops) {
    auto it = index.find(parent);
    // A parent that is not among the rows ends the walk like a missing loop, and the caller falls
    // back to the case's data set.
    if (it == index.end()) return std::nullopt;
    const TestCaseStepResult& p = *it->second;
    // The nearest loop wins outright: outer loops are not consulted, even when this one has
    // neither a name nor an id.
    if (IsLoopRow(p.result_type)) {
      LoopContext c;
      const stepresult::ForLoopMetadata* fl =
          p.metadata && p.metadata->for_loop ? &*p.metadata->for_loop : nullptr;
      if (fl != nullptr && !fl->iteration.empty()) {
        c.iteration_name = fl->iteration;
      } else {
        c.iteration_name = p.test_data_set_name;
      }
      if (fl != nullptr) c.test_data_id = ProfileIDOf(fl->for_loop_conditions);
      return c;
    }
    parent = p.parent_result_uuid;
  }
  return std::nullopt;
}

bool Eligible(const TestCaseStepResult& row) {
  // The order matters, as each optional is tested before it is dereferenced. An absent visual flag
  // counts as false.
  return !row.screenshot_name.empty() && row.metadata && row.metadata->test_step &&
         row.metadata->test_step->visual_enabled.value_or(false);
}

}  // namespace

std::shared_ptr<Reporter> NewReporter(std::shared_ptr<const result::Reporter> reporter) {
  return std::make_shared<ResultReporter>(std::move(reporter));
}

Result<std::string> EncodeRequest(const Request& request) {
  // Members are written in call order, and a test compares the body as an exact string, so moving
  // a call changes the wire form.
  json::Writer w;
  w.BeginObject().Key("stepResults").BeginArray();
  for (const auto& s : request.step_results) {
    w.BeginObject();
    w.Member("uuid", s.uuid).Member("stepId", s.step_id);
    if (!s.step_hierarchy.empty()) w.Member("stepHierarchy", s.step_hierarchy);
    if (!s.action.empty()) w.Member("action", s.action);
    if (!s.result.empty()) w.Member("result", s.result);
    // Optionals are tested for presence, so a held 0 is still written; envRunId below is a plain
    // integer, where 0 itself means absent.
    if (s.step_group_host_case_result_id) {
      w.Member("stepGroupHostCaseResultId", *s.step_group_host_case_result_id);
    }
    w.Member("testCaseResultId", s.test_case_result_id).Member("runId", s.run_id);
    if (s.env_run_id != 0) w.Member("envRunId", s.env_run_id);
    w.Member("screenshotName", s.screenshot_name);
    if (!s.parent_loop_iteration_name.empty()) {
      w.Member("parentLoopIterationName", s.parent_loop_iteration_name);
    }
    if (s.parent_loop_test_data_id) w.Member("parentLoopTestDataId", *s.parent_loop_test_data_id);
    if (s.view_port_rect) {
      const auto& v = *s.view_port_rect;
      w.Key("viewPortRect")
          .BeginObject()
          .Member("left", v.left)
          .Member("top", v.top)
          .Member("width", v.width)
          .Member("height", v.height)
          .EndObject();
    }
    w.Member("imagePath", s.image_path);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Finish();
}

std::optional<Request> BuildRequest(const models::TestCaseEntity& test_case,
                                    int64_t test_case_result_id, int64_t run_id,
                                    const std::vector<TestCaseStepResult>& rows,
                                    const log::Logger& logger) {
  if (rows.empty()) return std::nullopt;
  std::map<std::string_view, const TestCaseStepResult*> index;  // views of the rows' uuids
  for (const auto& row : rows) {
    // All rows are indexed before any is judged, because a parent may be ineligible itself or come
    // later in the list. For a duplicate uuid, emplace keeps the first row.
    if (!row.uuid.empty()) index.emplace(row.uuid, &row);
  }
  Request req;
  for (const auto& row : rows) {
    if (!Eligible(row)) continue;
    const auto& step = *row.metadata->test_step;
    StepResult s;
    s.uuid = row.uuid;
    s.step_id = row.GetStepID();
    s.step_hierarchy = row.step_number;
    s.action = step.action;
    s.result = row.result;
    s.step_group_host_case_result_id = row.step_group_host_case_result_id;
    s.test_case_result_id = test_case_result_id;
    s.run_id = run_id;
    s.env_run_id = row.env_run_id.value_or(0);
    s.screenshot_name = row.screenshot_name;
    // Name and id are taken as a pair from one source. A loop "Iteration 1" without a profile
    // sends no id, even if the case has test data id 4.
    if (auto loop = ParentLoop(row, index)) {
      s.parent_loop_iteration_name = std::move(loop->iteration_name);
      s.parent_loop_test_data_id = loop->test_data_id;
    } else {
      s.parent_loop_iteration_name = test_case.test_data_set_name;
      s.parent_loop_test_data_id = test_case.test_data_id;
    }
    if (const auto& vp = row.metadata->view_port_rect) {
      s.view_port_rect = ViewPort{vp->left, vp->top, vp->width, vp->height};
    }
    // Only the path follows the host case. With case result 500, host 321 and "g.png" it is
    // /executions/321/g.png, while testCaseResultId stays 500; without a host it is
    // /executions/500/g.png.
    const int64_t owner = row.step_group_host_case_result_id.value_or(test_case_result_id);
    s.image_path = fmt::format("/executions/{}/{}", owner, row.screenshot_name);
    req.step_results.push_back(std::move(s));
  }
  if (req.step_results.empty()) {
    logger.Debug("No visual-eligible steps; skipping trigger",
                 log::Int("testCaseResultId", test_case_result_id),
                 log::Int("totalSteps", static_cast<int64_t>(rows.size())));
    return std::nullopt;
  }
  return req;
}

Service::Service(std::shared_ptr<const Reporter> reporter, const log::Logger& logger,
                 ServiceOptions options)
    : reporter_(std::move(reporter)), logger_(logger), options_(std::move(options)) {
  // Only hooks left empty are filled in, so a caller can inject a clock, a sleep or both.
  if (!options_.wait) {
    options_.wait = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };
  }
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

void Service::Trigger(const Context& ctx, std::string_view token, int64_t test_case_result_id,
                      const std::optional<Request>& request) const {
  if (!request) return;
  auto body = EncodeRequest(*request);
  // An encoding error is folded into the same status as a failed call, so one branch below logs
  // both and nothing is sent without a body.
  Status st = body ? Ok() : Fail(body.error());
  if (st) {
    auto call = ctx.WithTimeout(options_.call_budget);
    st = reporter_->TriggerVisualTesting(call.ctx, token, test_case_result_id, *body);
    call.cancel();
  }
  if (!st) {
    logger_.Warn("Failed to trigger visual testing",
                 log::Int("testCaseResultId", test_case_result_id), log::Err(st.error()));
    return;
  }
  logger_.Info("Visual testing triggered", log::Int("testCaseResultId", test_case_result_id),
               log::Int("eligibleSteps", static_cast<int64_t>(request->step_results.size())));
}

void Service::WaitUntilComplete(const Context& ctx, std::string_view token,
                                result::TestCaseResult& result, int64_t timeout_minutes) const {
  if (timeout_minutes <= 0) {
    logger_.Warn("Visual test timeout not configured; skipping wait",
                 log::Int("testCaseResultId", result.ID));
    return;
  }
  // The minutes come from the payload: a count past the longest wait means no practical limit,
  // and must not overflow into a deadline that has already passed.
  const auto deadline = DeadlineAfter(options_.now(), std::chrono::minutes(timeout_minutes));
  for (;;) {
    // A failed fetch leaves this default in place, so it goes through the same deadline check and
    // pause as a comparison still running.
    std::string state = "RUNNING";
    {
      auto call = ctx.WithTimeout(options_.call_budget);
      auto fetched = reporter_->FetchVisualTestState(call.ctx, token, result.ID);
      call.cancel();
      if (fetched) {
        // The run's own context is tested here, not the call's: a call that used up its budget is
        // retried, whereas an ended run returns without a warning.
        state = std::move(*fetched);
      } else if (ctx.Done()) {
        return;
      } else {
        logger_.Warn("Visual test state fetch failed; will retry",
                     log::Int("testCaseResultId", result.ID), log::Err(fetched.error()));
      }
    }
    // Any state other than these three pending ones is final, including one this code does not
    // know.
    if (!state.empty() && state != "RUNNING" && state != "NOT_EXECUTED") {
      ApplyFinalState(result, state, logger_);
      return;
    }
    // Checked after the state, so a verdict fetched past the deadline still counts. The comparison
    // is strict: exactly at the deadline, another round follows.
    if (options_.now() > deadline) {
      logger_.Warn("Visual test wait timed out", log::Int("testCaseResultId", result.ID),
                   log::Int("timeoutMinutes", timeout_minutes));
      return;
    }
    if (!options_.wait(ctx, options_.poll_interval)) return;
  }
}

void ApplyFinalState(result::TestCaseResult& result, std::string_view state,
                     const log::Logger& logger) {
  // The verdict is recorded even when it does not count. A success never lifts a failed case, and
  // a counting failure replaces the message of a case that had already failed.
  result.ConsolidatedVisualResult = std::string(state);
  if (state == "FAILURE" && result.ConsiderVisualTestResult) {
    result.Result = "FAILURE";
    result.Message = std::string(kVisualFailureMessage);
    logger.Info("Visual difference identified; overriding test case result to FAILURE",
                log::Int("testCaseResultId", result.ID));
  }
}

}  // namespace corvalt::agent::visual

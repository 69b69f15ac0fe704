/*
 * Pins down the parts of the conversion that can be tested on plain values, with no runner:
 * masking and hashing, the payload text, host results, step-group maps, the heal count and the
 * time budget. Steps go in as JSON text, the form the functions under test take, and each test
 * calls them directly and compares the full result. Masking and hashing are checked together
 * because the debug resume compares the hash of the masked payload to decide whether to reconvert.
 * The payload is compared as exact text, so key order and escaping are part of the contract.
 */
#include "corvalt-agent/internal/engine/runner/testcase/convert.h"
#include "foundation/base/duration.h"
#include "foundation/json/nlohmann.h"

#include <gtest/gtest.h>

namespace corvalt::agent::testcase {
namespace {

TEST(Mask, PresignedURLsParametersAndImageNames) {
  struct Case {
    std::string in, want;
  };
  // A signed URL is replaced whole, so its path and the unrelated x=1 go too, while an unsigned
  // URL keeps its query. A signing parameter outside a URL loses its name and value up to the next
  // ampersand, which leaves z=1 in place.
  const std::vector<Case> cases = {
      {R"({"u":"https://s3.example/a.png?X-Amz-Signature=abc&x=1"})",
       R"({"u":"presigned-url-masked"})"},
      {R"({"u":"https://cdn.example/a.png?v=1"})", R"({"u":"https://cdn.example/a.png?v=1"})"},
      {R"({"q":"X-Amz-Credential=abc/def&z=1"})", R"({"q":"X-Amz-masked&z=1"})"},
      {R"({"i":"0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b.jpeg"})", R"({"i":"masked.img"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskConverterPayload(c.in), c.want) << c.in;
}

TEST(Mask, TwoLoadsWithFreshURLsHashAlike) {
  const std::string a =
      R"({"s":"https://b/x?X-Amz-Date=1&X-Amz-Signature=aa","img":"11111111-2222-3333-4444-555555555555.png"})";
  const std::string b =
      R"({"s":"https://b/x?X-Amz-Date=2&X-Amz-Signature=bb","img":"66666666-2222-3333-4444-555555555555.png"})";
  EXPECT_EQ(MaskConverterPayload(a), MaskConverterPayload(b));
  EXPECT_EQ(Sha256(MaskConverterPayload(a)), Sha256(MaskConverterPayload(b)));
}

TEST(Payload, KeysInLexicalOrderWithNullsAndHostResults) {
  models::TestCaseEntity tc;
  tc.id = 7;
  tc.test_case_name = "Login <admin>";
  tc.mail_box_id = 3;
  // The profile arrives as text and must come out as an object with its own key order, b before a;
  // only the whitespace goes. The same holds for the step below, so lexical order covers just the
  // keys the payload itself writes.
  tc.test_data_profile_entity = R"({"b": 1, "a": 2})";
  models::ExecutionSettingEntity settings;
  settings.recovery_action = "Run_Next_Step";
  settings.on_step_pre_requisite_fail = "Abort";
  // The empty iteration result has to drop its key from the payload, whereas absent ids such as
  // phoneNumberId are written as null.
  HostResults host{.case_result = "FAILURE", .iteration_result = "", .suite_result = "SUCCESS"};
  auto p = BuildConverterPayload(tc, {R"({"id":1, "a":2})"}, &settings, host);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(
      *p, R"({"executionSettings":{"recoveryAction":"Run_Next_Step"},"hostCaseResult":"FAILURE",)"
          R"("hostSuiteResult":"SUCCESS","id":7,"mailBoxId":3,"name":"Login \u003cadmin\u003e",)"
          R"("phoneNumberId":null,"steps":[{"id":1,"a":2}],"testDataId":null,"testDataIndex":null,)"
          R"("testDataProfileEntity":{"b":1,"a":2},"testDataSetName":""})");
  // With no settings the executionSettings key is missing altogether, and a case without an id is
  // written with id 0.
  auto none = BuildConverterPayload(models::TestCaseEntity{}, {}, nullptr, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(
      *none,
      R"({"id":0,"mailBoxId":null,"name":"","phoneNumberId":null,"steps":[],)"
      R"("testDataId":null,"testDataIndex":null,"testDataProfileEntity":null,"testDataSetName":""})");
}

TEST(HostResultsTest, Precedence) {
  models::TestSuiteEntity suite;
  suite.after_suite_host_suite_result = "SUCCESS";
  suite.last_test_case_result_in_suite = "FAILURE";
  // No case result is passed in and the suite has no host case result yet, so the last case's
  // FAILURE is used.
  auto h = ResolveHostResults("", "STOPPED", &suite);
  EXPECT_EQ(h.case_result, "FAILURE");
  EXPECT_EQ(h.iteration_result, "STOPPED");
  EXPECT_EQ(h.suite_result, "SUCCESS");
  suite.after_suite_host_case_result = "NOT_EXECUTED";
  suite.last_test_case_result_in_suite.clear();
  // The suite result is now NOT_EXECUTED although the suite still holds SUCCESS as its host suite
  // result.
  h = ResolveHostResults("", "", &suite);
  EXPECT_EQ(h.case_result, "NOT_EXECUTED");
  EXPECT_EQ(h.suite_result, "NOT_EXECUTED");
  h = ResolveHostResults("SUCCESS", "", nullptr);
  EXPECT_EQ(h.case_result, "SUCCESS");
  EXPECT_EQ(h.suite_result, "");
}

TEST(StepGroups, FirstAndAllHostsDepthFirst) {
  // The visiting order is 1, 2, 3, 4. Group 50 is therefore hosted first by step 1 and again by 3,
  // group 60 first by the nested step 2 and then by 4. A null child list counts as no children.
  auto maps = BuildStepGroupMap({
      R"({"id":1,"stepGroupId":50,"testCaseSteps":[{"id":2,"stepGroupId":60}],
          "iterationChildSteps":[{"id":3,"stepGroupId":50}]})",
      R"({"id":4,"stepGroupId":60,"testCaseSteps":null})",
  });
  EXPECT_EQ(maps.first_host, (std::map<int64_t, int64_t>{{50, 1}, {60, 2}}));
  EXPECT_EQ(maps.all_hosts[50], (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(maps.all_hosts[60], (std::vector<int64_t>{2, 4}));
  // A level that does not decode is skipped as a whole.
  auto bad = BuildStepGroupMap({R"({"id":1,"stepGroupId":5})", R"({"id":"x"})"});
  EXPECT_TRUE(bad.first_host.empty());
}

TEST(AutoHeal, CountsSuccessfulHeals) {
  // The bare string covers metadata that is not an object: it is passed over without an error.
  std::vector<nlohmann::json> metas = {nlohmann::json{{"status", "SUCCESS"}},
                                       nlohmann::json{{"status", "FAILED"}}, nlohmann::json("x"),
                                       nlohmann::json{{"status", "SUCCESS"}}};
  EXPECT_EQ(CountHealedElements(metas), 2);
}

TEST(Budget, StepsIncludingNestedTimesTheStepTimeOut) {
  using std::chrono::milliseconds;
  const std::vector<std::string> steps = {R"({"id":1,"testCaseSteps":[{"id":2},{"id":3}]})",
                                          R"({"id":4})"};
  EXPECT_EQ(ExecutionBudget(steps, 2, milliseconds(60000), milliseconds(500)),
            milliseconds(500 + 4 * 2000));
  EXPECT_EQ(ExecutionBudget(steps, std::nullopt, milliseconds(100), milliseconds(0)),
            milliseconds(400));
  // An empty step list is budgeted as one step, and a time-out of 0 falls back to the default,
  // which gives 1 * 100 ms.
  EXPECT_EQ(ExecutionBudget({}, 0, milliseconds(100), milliseconds(0)), milliseconds(100));
}

// The step time-out comes from the payload in seconds: a budget it would take past the longest
// wait is that wait, never a product or sum that overflowed (into a negative budget, which
// failed the case at once).
TEST(Budget, HugeStepTimeOutsStopAtTheLongestWait) {
  using std::chrono::milliseconds;
  const milliseconds longest = std::chrono::duration_cast<milliseconds>(kMaxWait);
  const std::vector<std::string> steps = {R"({"id":1,"testCaseSteps":[{"id":2},{"id":3}]})",
                                          R"({"id":4})"};
  struct Case {
    const char* name;
    int64_t step_seconds;
    milliseconds want;
  };
  // With four steps, longest / 4000 seconds each already fills the longest wait, and the 500 ms
  // allowance goes past it. One second less per step frees 4000 ms, of which the allowance takes
  // 500, hence the 3500. These two rows need the longest wait to be a multiple of 4000 ms.
  // INT64_MAX / 1000 still fits once turned into milliseconds and would overflow only when
  // multiplied by the steps.
  const Case cases[] = {
      {"the most seconds", INT64_MAX, longest},
      {"the most seconds in milliseconds", INT64_MAX / 1000, longest},
      {"a quarter of the longest wait per step, and the allowance", longest.count() / 4000,
       longest},
      {"a second less per step", longest.count() / 4000 - 1, longest - milliseconds(3500)},
      {"a century per step", 100LL * 365 * 24 * 3600, longest},
      {"a day per step", 24 * 3600, milliseconds(500 + 4 * 86'400'000LL)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExecutionBudget(steps, c.step_seconds, milliseconds(60000), milliseconds(500)),
              c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace corvalt::agent::testcase

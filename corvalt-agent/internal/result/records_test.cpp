#include "corvalt-agent/internal/result/records.h"

#include <gtest/gtest.h>

namespace corvalt::agent::result {
namespace {

TEST(TestCaseResultJSON, ZeroRecordWritesNullsAndLeavesOutOptionalMembers) {
  auto text = Encode(TestCaseResult{});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"id":0,"testCaseId":0,"testCaseName":"","groupResultId":null,"groupId":0,)"
            R"("executionResultId":0,"envRunId":0,"parentId":null,"message":"","errorCode":null,)"
            R"("startTime":null,"endTime":null,"duration":null,"isStepGroup":null,)"
            R"("dataDriven":null,"isReRun":null,"isAdHocRun":null,"testDataId":null,)"
            R"("testDataSetName":"","stepResultsUploadCompleted":null,)"
            R"("stepResultsPagesCount":null,"testCaseResultMetric":null})");
}

TEST(TestCaseResultJSON, FullRecordKeepsDeclarationOrder) {
  TestCaseResult r;
  r.ID = 7;
  r.TestCaseID = 11;
  r.TestCaseName = "Login <admin> & co";
  r.GroupResultID = 21;
  r.GroupID = 3;
  r.ExecutionResultID = 100;
  r.EnvRunID = 200;
  r.ParentID = 6;
  r.Result = "FAILURE";
  r.Status = "STATUS_COMPLETED";
  r.Message = "Test case execution failed";
  r.ErrorCode = 1130000;
  r.StartTime = 1700000000000;
  r.EndTime = 1700000001500;
  r.Duration = 1500;
  r.IsStepGroup = false;
  r.DataDriven = true;
  r.IsReRun = false;
  r.IsAdHocRun = true;
  r.TestDataID = 44;
  r.TestDataSetName = "set-1";
  r.UpdateAction = "DEFAULT";
  r.StepResultsUploadCompleted = true;
  r.StepResultsPagesCount = 2;
  r.TestCaseResultMetric = TestCaseResultMetric{.AutoHealedCount = 2};
  r.HostResult = "SUCCESS";
  r.AfterSuiteHostSuiteResult = "SUCCESS";
  r.AfterSuiteHostCaseResult = "FAILURE";
  r.LastCaseResultInSuite = "SUCCESS";
  r.IsAfterSuiteFailed = true;
  r.TestCaseStepResults = {R"({"uuid": "u-1", "result": "SUCCESS"})"};
  TestCaseResult child;
  child.ID = 8;
  r.TestCaseResults = {child};
  r.TestPlanResultSession = TestPlanResultSessionEntity{.ExecutionRunID = 100, .SessionID = "s"};
  r.PreRequisiteRunType = "ONLY_FAILURE";
  r.ConsiderVisualTestResult = true;
  r.ConsolidatedVisualResult = "SUCCESS";

  auto text = Encode(r);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(
      *text,
      R"({"id":7,"testCaseId":11,"testCaseName":"Login \u003cadmin\u003e \u0026 co",)"
      R"("groupResultId":21,"groupId":3,"executionResultId":100,"envRunId":200,"parentId":6,)"
      R"("result":"FAILURE","status":"STATUS_COMPLETED","message":"Test case execution failed",)"
      R"("errorCode":1130000,"startTime":1700000000000,"endTime":1700000001500,"duration":1500,)"
      R"("isStepGroup":false,"dataDriven":true,"isReRun":false,"isAdHocRun":true,"testDataId":44,)"
      R"("testDataSetName":"set-1","updateAction":"DEFAULT","stepResultsUploadCompleted":true,)"
      R"("stepResultsPagesCount":2,"testCaseResultMetric":{"totalCount":0,"passedCount":0,)"
      R"("failedCount":0,"stoppedCount":0,"notExecutedCount":0,"queuedCount":0,)"
      R"("skippedCount":0,"runningCount":0,"autoHealedCount":2},"hostResult":"SUCCESS",)"
      R"("afterSuiteHostSuiteResult":"SUCCESS","afterSuiteHostCaseResult":"FAILURE",)"
      R"("lastCaseResultInSuite":"SUCCESS","isAfterSuiteFailed":true,)"
      R"("testCaseStepResults":[{"uuid":"u-1","result":"SUCCESS"}],)"
      R"("testCaseResults":[{"id":8,"testCaseId":0,"testCaseName":"","groupResultId":null,)"
      R"("groupId":0,"executionResultId":0,"envRunId":0,"parentId":null,"message":"",)"
      R"("errorCode":null,"startTime":null,"endTime":null,"duration":null,"isStepGroup":null,)"
      R"("dataDriven":null,"isReRun":null,"isAdHocRun":null,"testDataId":null,)"
      R"("testDataSetName":"","stepResultsUploadCompleted":null,"stepResultsPagesCount":null,)"
      R"("testCaseResultMetric":null}],)"
      R"("testPlanResultSession":{"executionRunId":100,"environmentRunId":0,"resultEntityId":0,)"
      R"("resultEntityType":"","sessionId":"s","platformDeviceId":null,"deviceName":"",)"
      R"("sessionCreatedOn":null,"sessionCompletedOn":null,"deviceAllocatedOn":null,)"
      R"("isExecutedOnBackupDevice":null,"platformAssetsEndpointUrl":"",)"
      R"("failedBeforeStepsExecution":false},)"
      R"("preRequisiteRunType":"ONLY_FAILURE","considerVisualTestResult":true,)"
      R"("consolidatedVisualResult":"SUCCESS"})");
}

TEST(TestCaseResultJSON, InvalidRawStepResultFailsTheEncoding) {
  TestCaseResult r;
  r.TestCaseStepResults = {"{not json"};
  EXPECT_FALSE(Encode(r));
}

TEST(TestPlanResultSessionJSON, NotExecutedEndOfAnEnvironment) {
  TestPlanResultSessionEntity s;
  s.ExecutionRunID = 10;
  s.EnvironmentRunID = 20;
  s.ResultEntityID = 20;
  s.ResultEntityType = "ENVIRONMENT_RESULT";
  s.PlatformDeviceID = 5;
  s.DeviceName = "Pixel 7";
  s.SessionCreatedOn = 1000;
  s.SessionCompletedOn = 2000;
  s.DeviceAllocatedOn = 1000;
  s.IsExecutedOnBackupDevice = false;
  s.FailedBeforeStepsExecution = true;
  s.Result = "NOT_EXECUTED";
  s.Message = "could not prepare";
  s.MetaData = {{"zeta", R"( [1, 2] )"}, {"alpha", "1.50"}};
  auto text = Encode(s);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"({"executionRunId":10,"environmentRunId":20,"resultEntityId":20,)"
                   R"("resultEntityType":"ENVIRONMENT_RESULT","sessionId":"","platformDeviceId":5,)"
                   R"("deviceName":"Pixel 7","sessionCreatedOn":1000,"sessionCompletedOn":2000,)"
                   R"("deviceAllocatedOn":1000,"isExecutedOnBackupDevice":false,)"
                   R"("platformAssetsEndpointUrl":"","failedBeforeStepsExecution":true,)"
                   R"("result":"NOT_EXECUTED","message":"could not prepare",)"
                   R"("metaData":{"alpha":1.50,"zeta":[1,2]}})");
}

TEST(StepGroupResultEntityJSON, DataDrivenCreationCarriesOnlyTheResultID) {
  StepGroupResultEntity e;
  e.TestCaseResultID = 9;
  auto text = Encode(e);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"stepId":0,"testCaseResultId":9,"parentTestDataId":null,"testDataSetName":"",)"
            R"("stepGroupStepResultUuid":"","sessionId":""})");

  auto nested = std::make_shared<StepGroupResultEntity>();
  nested->ID = 3;
  e.AfterTestCaseResultEntity = nested;
  e.ParentTestDataID = 4;
  EXPECT_EQ(Encode(e).value(),
            R"({"stepId":0,"testCaseResultId":9,"parentTestDataId":4,"testDataSetName":"",)"
            R"("stepGroupStepResultUuid":"","sessionId":"","afterTestCaseResultEntity":{"id":3,)"
            R"("stepId":0,"testCaseResultId":0,"parentTestDataId":null,"testDataSetName":"",)"
            R"("stepGroupStepResultUuid":"","sessionId":""}})");
}

TEST(TestCaseResultDecode, ReadsMembersAndKeepsRawStepResults) {
  auto r = DecodeTestCaseResult(
      R"({"id": 42, "result": "STOPPED", "groupResultId": null, "parentId": 3,)"
      R"( "errorCode": 500, "isStepGroup": true, "message": "a\u003cb",)"
      R"( "unknownKey": {"x": 1}, "testCaseResultMetric": {"autoHealedCount": 4},)"
      R"( "testCaseStepResults": [ {"n": 1.0} , {"uuid":"x"} ],)"
      R"( "testCaseResults": [{"id": 43, "result": "SUCCESS"}],)"
      R"( "testPlanResultSession": {"sessionId": "s1", "metaData": {"k": 1e3}}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ID, 42);
  EXPECT_EQ(r->Result, "STOPPED");
  EXPECT_FALSE(r->GroupResultID.has_value());
  EXPECT_EQ(r->ParentID, 3);
  EXPECT_EQ(r->ErrorCode, 500);
  EXPECT_EQ(r->IsStepGroup, true);
  EXPECT_EQ(r->Message, "a<b");
  ASSERT_TRUE(r->TestCaseResultMetric);
  EXPECT_EQ(r->TestCaseResultMetric->AutoHealedCount, 4);
  ASSERT_EQ(r->TestCaseStepResults.size(), 2u);
  EXPECT_EQ(r->TestCaseStepResults[0], R"({"n": 1.0})");
  ASSERT_EQ(r->TestCaseResults.size(), 1u);
  EXPECT_EQ(r->TestCaseResults[0].ID, 43);
  ASSERT_TRUE(r->TestPlanResultSession);
  EXPECT_EQ(r->TestPlanResultSession->SessionID, "s1");
  ASSERT_EQ(r->TestPlanResultSession->MetaData.size(), 1u);
  EXPECT_EQ(r->TestPlanResultSession->MetaData[0].second, "1e3");
}

TEST(TestCaseResultDecode, WrongTypesFailNamingTheMember) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"id": "7"})", "json: cannot unmarshal string into field id of type int64"},
      {R"({"id": 1.5})", "json: cannot unmarshal number 1.5 into field id of type int64"},
      {R"({"result": 1})", "json: cannot unmarshal number 1 into field result of type string"},
      {R"({"isReRun": "yes"})", "json: cannot unmarshal string into field isReRun of type bool"},
      {R"({"testCaseResults": {}})",
       "json: cannot unmarshal object into field testCaseResults of type array"},
  };
  for (const auto& c : cases) {
    auto r = DecodeTestCaseResult(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_FALSE(DecodeTestCaseResult("[1]"));
  EXPECT_FALSE(DecodeTestCaseResult("{"));
  EXPECT_TRUE(DecodeTestCaseResult(" null "));
}

TEST(TestCaseResultDecode, DeepNestingIsRefused) {
  std::string doc;
  for (int i = 0; i < 100; ++i) doc += R"({"testCaseResults":[)";
  doc += "{}";
  for (int i = 0; i < 100; ++i) doc += "]}";
  EXPECT_FALSE(DecodeTestCaseResult(doc));
}

TEST(ResultRanking, WorstWinsAndLaterWinsOnEqualWeight) {
  struct Case {
    const char* current;
    const char* next;
    const char* want;
  } cases[] = {
      {"FAILURE", "NOT_EXECUTED", "NOT_EXECUTED"},
      {"STOPPED", "FAILURE", "STOPPED"},
      {"SUCCESS", "SOMETHING_ELSE", "SOMETHING_ELSE"},
      {"SOMETHING_ELSE", "SUCCESS", "SUCCESS"},
      {"SUCCESS", "", ""},
      {"RUNNING", "PAUSED", "RUNNING"},
      {"QUEUED", "STOPPED", "STOPPED"},
      {"NOT_EXECUTED", "QUEUED", "QUEUED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaxResult(c.current, c.next), c.want) << c.current << " vs " << c.next;
  }
  EXPECT_EQ(ResultRank("SUCCESS"), 0);
  EXPECT_EQ(ResultRank("FAILURE"), 1);
  EXPECT_EQ(ResultRank("NOT_EXECUTED"), 3);
  EXPECT_EQ(ResultRank("QUEUED"), 5);
  EXPECT_EQ(ResultRank("STOPPED"), 6);
  EXPECT_EQ(ResultRank("PAUSED"), 7);
  EXPECT_EQ(ResultRank("RUNNING"), 9);
  EXPECT_EQ(ResultRank("success"), 0);
}

}  // namespace
}  // namespace corvalt::agent::result

// The upload of a finished case's healing outcome against the fake web application and its
// presigned storage.
#include "corvalt-agent/internal/autoheal/upload.h"

#include <gtest/gtest.h>

#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"
#include "testing/support/captured_log.h"

namespace corvalt::agent::autoheal {
namespace {

using fakes::FakeRoute;
using fakes::FakeWebApp;
using nlohmann::json;

const std::string kSummaryURL = "/api/agents/auto-heal/test-case-result-presigned-url/1001";
const std::string kMark = "/api/agents/auto-heal/mark-as-healed";
const std::string kElementURLs = "/api/agents/auto-heal/element-presigned-urls/9";

json Entry(json healed_element, std::string status = "SUCCESS", int step = 1) {
  return {{"autoHealMetadata",
           {{"stepResultUuid", fmt::format("uuid-{}", step)},
            {"status", status},
            {"healedElements", {{"ui-identifier", std::move(healed_element)}}}}},
          {"stepResult", {{"id", step}}}};
}

class AutoHealUploadTest : public fakes::FakeWebAppSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(web_, nullptr);
    ASSERT_TRUE(web_->Reset());
    in_.application_version_id = 9;
    in_.test_case_result_id = 1001;
    in_.test_case_result = "SUCCESS";
    in_.webapp_client = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger,
                                            webapp::ClientOptions{.hostname = "pc"});
    in_.base_url = web_->URL();
    in_.token = "run-token";
    in_.logger = log_.logger;
    ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "POST", .path = kMark, .json = "{}"}));
  }

  std::vector<fakes::RecordedRequest> Calls(const std::string& path) {
    std::vector<fakes::RecordedRequest> out;
    auto log = web_->Requests();
    EXPECT_TRUE(log);
    if (!log) return out;
    for (auto& r : *log) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  corvalt::testing::CapturedLog log_;
  UploadInput in_;
};

TEST_F(AutoHealUploadTest, SummaryMarkAndHealedElementDocuments) {
  // The summary address comes as a JSON string with a line feed.
  ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "GET",
                                       .path = kSummaryURL,
                                       .body = "\"" + web_->URL() + "/storage/summary.json\"\n"}));
  ASSERT_TRUE(web_->AddRoute(
      FakeRoute{.method = "POST",
                .path = kElementURLs,
                .json = json{{"42", web_->URL() + "/storage/el-42.json?sig=1"}}.dump()}));
  in_.entries = {
      // Learned: not marked, but uploaded (as not learned).
      Entry({{"elementId", 42},
             {"healType", "AI_HEAL"},
             {"actionType", "click"},
             {"originalLocatorValue", "//old"},
             {"originalLocatorType", "xpath"},
             {"healedLocatorValue", "#new"},
             {"healedLocatorType", "css"},
             {"appType", "AndroidNative"},
             {"source", "AI"},
             {"healDuration", 1500},
             {"backupIterations", 2.5},
             {"anchoredBy", json::array({{{"id", 1}}})},
             {"isTmpPrimary", true},
             {"isLearned", true},
             {"status", "SUCCESS"}},
            "SUCCESS", 1),
      Entry({{"elementId", 50}, {"status", "FAILED"}}, "FAILED", 2),
      // Generation heals are marked, never uploaded per element.
      Entry({{"elementId", 43.9},
             {"healType", "GEN_AI_AUTOHEAL"},
             {"appType", "Web"},
             {"status", "SUCCESS"},
             {"testCaseResultId", 5}},
            "SUCCESS", 3),
      // The same element again: listed once, with the first step's details.
      Entry({{"elementId", 42}, {"healType", "OTHER"}, {"status", "SUCCESS"}}, "SUCCESS", 4),
      // An id as text keeps the element out.
      Entry({{"elementId", "44"}, {"status", "SUCCESS"}}, "SUCCESS", 5),
  };
  UploadAutoHealResults(Context::Background(), in_);

  // 1. The summary, with the result id stamped where it was missing.
  auto stored = web_->StoredObject("summary.json");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->has_value());
  auto summary = json::parse(**stored);
  EXPECT_EQ(summary["successCount"], 4);
  EXPECT_EQ(summary["failureCount"], 1);
  EXPECT_EQ(summary["totalCount"], 5);
  EXPECT_EQ(summary["runType"], "normal");
  EXPECT_EQ(summary["testCaseResult"], "SUCCESS");
  EXPECT_EQ(summary["healedAfterStepResults"], json::array());
  ASSERT_EQ(summary["healedStepResults"].size(), 5u);
  const auto& first = summary["healedStepResults"][0];
  EXPECT_EQ(first["stepResult"], json({{"id", 1}}));
  EXPECT_EQ(first["stepResultUuid"], "uuid-1");
  EXPECT_EQ(first["healedElements"]["ui-identifier"]["testCaseResultId"], 1001);
  EXPECT_EQ(summary["healedStepResults"][2]["healedElements"]["ui-identifier"]["testCaseResultId"],
            5);
  EXPECT_TRUE((**stored).starts_with(R"({"failureCount":1,"healedAfterStepResults":[],)"));
  auto summary_put = Calls("/storage/summary.json");
  ASSERT_EQ(summary_put.size(), 1u);
  EXPECT_EQ(summary_put[0].headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(summary_put[0].headers.Has("Authorization"));

  // 2. Mark as healed: successful, not learned. Element 42 counts from step 4: its learned heal
  // of step 1 was not taken.
  auto mark = Calls(kMark);
  ASSERT_EQ(mark.size(), 1u);
  EXPECT_EQ(mark[0].body, R"({"testCaseResultId":1001,"elementIds":[43,42],"appType":"Web"})");
  EXPECT_EQ(mark[0].headers.Get("Authorization"), "Bearer run-token");

  // 3. Per-element documents, except generation heals.
  auto urls = Calls(kElementURLs);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0].query, "appType=AndroidNative");
  EXPECT_EQ(urls[0].body, "[42]");
  auto doc = web_->StoredObject("el-42.json");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->has_value());
  EXPECT_EQ(**doc,
            R"({"actionType":"click","anchoredBy":[{"id":1}],"backupIterations":2.5,)"
            R"("elementId":42,"healDuration":1500,"healType":"AI_HEAL","healedLocatorType":"css",)"
            R"("healedLocatorValue":"#new","isLearned":false,"isTmpPrimary":true,)"
            R"("originalLocatorType":"xpath","originalLocatorValue":"//old","source":"AI",)"
            R"("status":"SUCCESS","testCaseResultId":1001})");
  EXPECT_EQ(log_.Count("Uploaded auto-heal saved locators"), 1u);
}

TEST_F(AutoHealUploadTest, OnlyFailedHealsStillMarkNothing) {
  ASSERT_TRUE(web_->AddRoute(
      FakeRoute{.method = "GET", .path = kSummaryURL, .body = web_->URL() + "/storage/s.json"}));
  in_.entries = {Entry({{"elementId", 42}, {"status", "FAILED"}}, "FAILED")};
  UploadAutoHealResults(Context::Background(), in_);
  auto mark = Calls(kMark);
  ASSERT_EQ(mark.size(), 1u);
  EXPECT_EQ(mark[0].body, R"({"testCaseResultId":1001,"elementIds":[]})");
  EXPECT_TRUE(Calls(kElementURLs).empty());
  auto stored = web_->StoredObject("s.json");
  ASSERT_TRUE(stored && stored->has_value());
}

TEST_F(AutoHealUploadTest, FailuresAreLoggedAndTheNextStepCarriesOn) {
  // No summary address; the per-element address of one element is missing and the other's
  // storage refuses it.
  ASSERT_TRUE(
      web_->AddRoute(FakeRoute{.method = "GET", .path = kSummaryURL, .status = 500, .json = "{}"}));
  ASSERT_TRUE(web_->AddRoute(
      FakeRoute{.method = "POST",
                .path = kElementURLs,
                .json = json{{"42", web_->URL() + "/storage/el-42.json"}, {"43", ""}}.dump()}));
  ASSERT_TRUE(
      web_->AddRoute(FakeRoute{.method = "PUT", .path = "/storage/el-42.json", .status = 403}));
  in_.entries = {Entry({{"elementId", 42}, {"status", "SUCCESS"}}),
                 Entry({{"elementId", 43}, {"status", "SUCCESS"}}, "SUCCESS", 2)};
  UploadAutoHealResults(Context::Background(), in_);
  EXPECT_EQ(log_.Count("Webapp returned non-success for auto-heal summary presigned URL"), 1u);
  EXPECT_EQ(Calls(kMark).size(), 1u);
  EXPECT_EQ(log_.Count("No presigned URL for element"), 1u);
  auto failed = log_.Entries("Failed to upload healed element");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "S3 returned status 403");
  EXPECT_EQ(log_.Count("Uploaded auto-heal saved locators"), 0u);

  // A run without an application version asks for no element addresses.
  ASSERT_TRUE(web_->ClearRequests());
  in_.application_version_id = 0;
  UploadAutoHealResults(Context::Background(), in_);
  EXPECT_TRUE(Calls(kElementURLs).empty());
  EXPECT_EQ(Calls(kMark).size(), 1u);
}

}  // namespace
}  // namespace corvalt::agent::autoheal

#include "corvalt-agent/internal/upload/upload.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "btagent/BTAgentSessionService.pb.h"
#include "corvalt-agent/internal/btrunner/process.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "corvalt-agent/internal/result/reporter.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "foundation/rpc/wire.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::agent::upload {
namespace {

using fakes::FakeRoute;
using fakes::FakeWebApp;
using fakes::RecordedRequest;

constexpr std::string_view kToken = "run-token";

// Records {"n":0}, {"n":1}, ...
std::vector<std::string> NumberedRecords(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(R"({"n":)" + std::to_string(i) + "}");
  return out;
}

std::string ArrayOf(const std::vector<std::string>& records, size_t first, size_t count) {
  std::string out = "[";
  for (size_t i = first; i < first + count; ++i) {
    if (i > first) out += ',';
    out += records[i];
  }
  return out + "]";
}

// The fake web application for the whole suite; the real client and reporter in front of it.
class UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fake = FakeWebApp::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = fake->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    ASSERT_TRUE(fake_->Reset());
    client_ = webapp::Client::New(fake_->URL(), "1.0.0", "HYBRID", log_.logger,
                                  webapp::ClientOptions{.hostname = "pc"});
    reporter_ = result::Reporter::New(client_, "t", log_.logger);
  }

  void Route(FakeRoute route) { ASSERT_TRUE(fake_->AddRoute(route)); }

  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path_prefix) {
    auto log = fake_->Requests();
    EXPECT_TRUE(log) << log.error().Message();
    std::vector<RecordedRequest> out;
    if (!log) return out;
    for (auto& r : *log) {
      if (r.method == method && r.path.starts_with(path_prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<RecordedRequest> Mints() {
    return Requests("GET", "/api/agents/test_step_results/page_upload_presigned_url");
  }
  std::vector<RecordedRequest> StoragePuts() { return Requests("PUT", "/storage/"); }

  // The gunzipped text of a stored page, or "" when missing.
  std::string StoredPage(int64_t test_case_result_id, int page) {
    auto obj = fake_->StoredObject("step-results/" + std::to_string(test_case_result_id) +
                                   "/page-" + std::to_string(page) + ".json.gz");
    EXPECT_TRUE(obj) << obj.error().Message();
    if (!obj || !*obj) return "";
    auto text = rpc::GzipDecompress(**obj, 64 << 20);
    EXPECT_TRUE(text) << text.error().Message();
    return text ? *text : "";
  }

  static FakeWebApp* fake_;
  agent::btrunner::testutil::TestLog log_;
  std::shared_ptr<webapp::Client> client_;
  std::shared_ptr<result::Reporter> reporter_;
  Context ctx_ = Context::Background();
  std::atomic<int64_t> now_{1'700'000'000};
};

FakeWebApp* UploadTest::fake_ = nullptr;

TEST_F(UploadTest, ResultPagesHoldAHundredRecordsEachAndGunzipToTheArray) {
  ResultUploader uploader(reporter_, log_.logger,
                          {.now_epoch_seconds = [this] { return now_.load(); }});
  struct Case {
    int records;
    int pages;
  } cases[] = {{0, 0}, {1, 1}, {100, 1}, {101, 2}, {250, 3}};
  int64_t result_id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    ASSERT_TRUE(fake_->ClearRequests());
    const auto records = NumberedRecords(c.records);
    auto out = uploader.Upload(ctx_, kToken, 5, ++result_id, EncodedRecords(records));
    ASSERT_TRUE(out.status) << out.status.error().Message();
    EXPECT_EQ(out.pages, c.pages);
    EXPECT_EQ(Mints().size(), static_cast<size_t>(c.pages));
    EXPECT_EQ(StoragePuts().size(), static_cast<size_t>(c.pages));
    for (int p = 0; p < c.pages; ++p) {
      const size_t first = static_cast<size_t>(p) * 100;
      EXPECT_EQ(StoredPage(result_id, p),
                ArrayOf(records, first, std::min<size_t>(100, records.size() - first)));
    }
  }
}

TEST_F(UploadTest, PagePutCarriesOnlyTheGzipContentType) {
  ResultUploader uploader(reporter_, log_.logger);
  const auto records = NumberedRecords(101);
  ASSERT_TRUE(uploader.Upload(ctx_, kToken, 5, 9, EncodedRecords(records)).status);
  auto mints = Mints();
  ASSERT_EQ(mints.size(), 2u);
  EXPECT_EQ(mints[0].query, "pageNumber=0&runId=5&testCaseResultId=9");
  EXPECT_EQ(mints[1].query, "pageNumber=1&runId=5&testCaseResultId=9");
  EXPECT_EQ(mints[0].headers.GetOr("Authorization"), "Bearer run-token");
  auto puts = StoragePuts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].path, "/storage/step-results/9/page-0.json.gz");
  EXPECT_EQ(puts[0].headers.GetOr("Content-Type"), "application/gzip");
  EXPECT_FALSE(puts[0].headers.Has("Authorization"));
  EXPECT_FALSE(puts[0].headers.Has("X-Agent-Version"));
  EXPECT_EQ(StoredPage(9, 1), R"([{"n":100}])");
}

TEST_F(UploadTest, PageURLsAreCachedPerPageAndResultUntilTheyExpire) {
  // Minted URLs expire at a fixed second; the clock is the test's.
  Route({.method = "GET",
         .path = "/api/agents/test_step_results/page_upload_presigned_url",
         .json = R"({"url":")" + fake_->URL() + R"(/storage/fixed?sig=1","expiryEpoch":1000})"});
  now_ = 999;
  ResultUploader uploader(reporter_, log_.logger,
                          {.now_epoch_seconds = [this] { return now_.load(); }});
  const auto records = NumberedRecords(3);

  ASSERT_TRUE(uploader.Upload(ctx_, kToken, 5, 9, EncodedRecords(records)).status);
  EXPECT_EQ(Mints().size(), 1u);
  now_ = 1000;  // the second of expiry still uses the URL
  ASSERT_TRUE(uploader.Upload(ctx_, kToken, 6, 9, EncodedRecords(records)).status);
  EXPECT_EQ(Mints().size(), 1u);  // the run id is not part of the key
  // The same page number of another result has its own entry.
  ASSERT_TRUE(uploader.Upload(ctx_, kToken, 5, 10, EncodedRecords(records)).status);
  EXPECT_EQ(Mints().size(), 2u);
  now_ = 1001;  // expired: minted again and cached again
  ASSERT_TRUE(uploader.Upload(ctx_, kToken, 5, 9, EncodedRecords(records)).status);
  EXPECT_EQ(Mints().size(), 3u);
  Route({.method = "GET",
         .path = "/api/agents/test_step_results/page_upload_presigned_url",
         .json = R"({"url":")" + fake_->URL() + R"(/storage/fixed?sig=2","expiryEpoch":5000})"});
  ASSERT_TRUE(uploader.Upload(ctx_, kToken, 5, 9, EncodedRecords(records)).status);
  EXPECT_EQ(Mints().size(), 4u);
  ASSERT_TRUE(uploader.Upload(ctx_, kToken, 5, 9, EncodedRecords(records)).status);
  EXPECT_EQ(Mints().size(), 4u);
  auto puts = StoragePuts();
  ASSERT_EQ(puts.size(), 6u);
  EXPECT_EQ(puts[5].query, "sig=2");
}

TEST_F(UploadTest, ReusedURLIsTheOneMintedFirst) {
  ResultUploader uploader(reporter_, log_.logger);
  const auto records = NumberedRecords(150);
  ASSERT_TRUE(uploader.Upload(ctx_, kToken, 5, 9, EncodedRecords(records)).status);
  ASSERT_TRUE(uploader.Upload(ctx_, kToken, 5, 9, EncodedRecords(records)).status);
  EXPECT_EQ(Mints().size(), 2u);
  auto puts = StoragePuts();
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts[0].target, puts[2].target);
  EXPECT_EQ(puts[1].target, puts[3].target);
  EXPECT_NE(puts[0].target, puts[1].target);
}

TEST_F(UploadTest, UploadTasksShareOneUploaderAtOnce) {
  ResultUploader uploader(reporter_, log_.logger);
  const auto records = NumberedRecords(250);
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto out = uploader.Upload(ctx_, kToken, 5, 9, EncodedRecords(records));
        if (!out.status || out.pages != 3) ++failures;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(StoragePuts().size(), 36u);
  // Tasks that miss together may both mint; after that every page's URL is reused.
  EXPECT_LE(Mints().size(), 12u);
  EXPECT_EQ(StoredPage(9, 2), ArrayOf(records, 200, 50));
}

TEST_F(UploadTest, AFailedPageIsNotRetriedAndTheNextPageStillGoesOut) {
  Route({.method = "PUT", .path = "/storage/step-results/9/page-0.json.gz", .status = 500});
  ResultUploader uploader(reporter_, log_.logger);
  const auto records = NumberedRecords(101);
  auto out = uploader.Upload(ctx_, kToken, 5, 9, EncodedRecords(records));
  EXPECT_EQ(out.pages, 2);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(), "PUT to S3 for page 0: status 500");
  auto puts = StoragePuts();
  ASSERT_EQ(puts.size(), 2u);  // one try for page 0, then page 1
  EXPECT_EQ(puts[0].path, "/storage/step-results/9/page-0.json.gz");
  EXPECT_EQ(puts[1].path, "/storage/step-results/9/page-1.json.gz");
  EXPECT_EQ(StoredPage(9, 1), R"([{"n":100}])");
  auto warned = log_.Entries("Failed to upload step result page");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["pageNum"], 0);
  EXPECT_EQ(warned[0]["error"], "PUT to S3 for page 0: status 500");

  // The rejected URL stays cached: the next batch writes to it again without minting.
  ASSERT_TRUE(fake_->ClearRoutes());
  ASSERT_TRUE(uploader.Upload(ctx_, kToken, 5, 9, EncodedRecords(records)).status);
  EXPECT_EQ(Mints().size(), 2u);
}

TEST_F(UploadTest, MintingAndEncodingFailuresNameThePage) {
  Route({.method = "GET",
         .path = "/api/agents/test_step_results/page_upload_presigned_url",
         .status = 500,
         .times = 1});
  ResultUploader uploader(reporter_, log_.logger);
  auto records = NumberedRecords(101);
  auto out = uploader.Upload(ctx_, kToken, 5, 9, EncodedRecords(records));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(
      out.status.error().Message(),
      "fetching presigned URL for page 0: fetching step result page presigned URL: status 500");
  EXPECT_EQ(StoragePuts().size(), 1u);  // page 1 only

  auto failing = Records(records, [](const std::string& r, std::string& text) -> Status {
    if (r == R"({"n":100})") return Failf("bad record");
    text += r;
    return Ok();
  });
  out = uploader.Upload(ctx_, kToken, 5, 9, failing);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(), "marshaling step results page 1: bad record");
  EXPECT_EQ(out.pages, 2);
}

// Screenshots and page sources come from the fake BT Runner, started once for the suite.
class ArtifactUploadTest : public UploadTest {
 protected:
  static void SetUpTestSuite() {
    UploadTest::SetUpTestSuite();
    auto b64 = [](std::string_view s) { return rpc::Base64Encode(s); };
    nlohmann::json scenario = {
        {"artifacts",
         {
             {{"stepId", "Step_n1"},
              {"artifactType", 1},
              {"position", 2},
              {"base64Data", b64("JPEG-1")}},
             {{"stepId", "Step_n2"},
              {"artifactType", 1},
              {"position", 3},
              {"base64Data", b64("JPEG-2")}},
             {{"stepId", "Step_n4"}, {"artifactType", 1}, {"base64Data", "%%%not base64"}},
             {{"stepId", "Step_n5"},
              {"artifactType", 1},
              {"executionIndex", 2},
              {"datasetIndex", 1},
              {"base64Data", b64("JPEG-5")}},
             {{"stepId", "Step_n1"},
              {"artifactType", 2},
              {"position", 3},
              {"text", "<html>1</html>"}},
             {{"stepId", "Step_n2"},
              {"artifactType", 2},
              {"position", 3},
              {"text", "<x/>"},
              {"mimeType", "application/xml"}},
             {{"stepId", "Step_n4"}, {"artifactType", 2}, {"base64Data", "%%%"}},
         }},
    };
    auto fake = fakes::FakeBTRunner::Prepare(scenario.dump());
    ASSERT_TRUE(fake) << fake.error().Message();
    runner_fake_ = fake->release();
    auto proc = agent::btrunner::Spawn(Context::Background(), log::Logger(),
                                       agent::btrunner::testutil::FakeConfig(*runner_fake_));
    ASSERT_TRUE(proc) << proc.error().Message();
    process_ = proc->release();
  }
  static void TearDownTestSuite() {
    if (process_ != nullptr) (void)process_->Stop();
    delete process_;
    delete runner_fake_;
    process_ = nullptr;
    runner_fake_ = nullptr;
    UploadTest::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_NE(process_, nullptr);
    UploadTest::SetUp();
    Route({.method = "POST", .path = "/api/agents/locator_tree/failed_step_locator_tree"});
    fetcher_ = NewBTRunnerFetcher(process_->RunnerClient());
  }
  std::vector<nlohmann::json> ArtifactCalls() {
    auto calls = runner_fake_->RpcCalls("GetArtifact");
    EXPECT_TRUE(calls);
    return calls ? *calls : std::vector<nlohmann::json>{};
  }
  std::string Stored(std::string_view key) {
    auto obj = fake_->StoredObject(key);
    return obj && *obj ? **obj : "<missing>";
  }

  static fakes::FakeBTRunner* runner_fake_;
  static agent::btrunner::Process* process_;
  std::shared_ptr<ScreenshotFetcher> fetcher_;
};

fakes::FakeBTRunner* ArtifactUploadTest::runner_fake_ = nullptr;
agent::btrunner::Process* ArtifactUploadTest::process_ = nullptr;

TEST_F(ArtifactUploadTest, ScreenshotsGoToMintedOrCarriedURLs) {
  ScreenshotUploader uploader(fetcher_, reporter_, log_.logger);
  const std::string carried = fake_->URL() + "/storage/carried/shot.jpg?sig=abc";
  std::vector<ScreenshotRef> refs = {
      {.StepID = "Step_n1", .StepUUID = "uuid-1", .Position = "AFTER"},
      {.StepID = "Step_n2", .StepUUID = "uuid-2", .Position = "on_error", .UploadURL = carried},
      {.StepID = "Step_n3", .StepUUID = "uuid-3", .Position = "after"},  // runner has none
      {.StepID = "Step_n5",
       .StepUUID = "uuid-5",
       .Position = "sideways",
       .DatasetIndex = 1,
       .ExecutionIndex = 2,
       .SourceTreeID = "stepgroup-1",
       .OverrideTestCaseResultID = 77},
  };
  auto out = uploader.Upload(ctx_, kToken, "sess-1", 9, refs);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(out.missing_step_uuids, std::vector<std::string>{"uuid-3"});

  EXPECT_EQ(Stored("t/executions/9/uuid-1.jpg"), "JPEG-1");
  EXPECT_EQ(Stored("carried/shot.jpg"), "JPEG-2");
  // A step group's screenshot is stored under the step group's result.
  EXPECT_EQ(Stored("t/executions/77/uuid-5.jpg"), "JPEG-5");
  auto mints = Requests("POST", "/api/agents/presigned-url");
  ASSERT_EQ(mints.size(), 2u);
  EXPECT_EQ(mints[0].body, R"([{"path":"t/executions/9/uuid-1.jpg"}])");
  EXPECT_EQ(mints[1].body, R"([{"path":"t/executions/77/uuid-5.jpg"}])");
  for (const auto& put : StoragePuts()) {
    EXPECT_EQ(put.headers.GetOr("Content-Type"), "image/jpeg");
    EXPECT_FALSE(put.headers.Has("Authorization"));
  }

  auto calls = ArtifactCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0]["request"]["sessionId"], "sess-1");
  EXPECT_EQ(calls[0]["request"]["stepId"], "Step_n1");
  EXPECT_EQ(calls[0]["request"]["artifactType"], "ARTIFACT_CONTENT_TYPE_SCREENSHOT");
  EXPECT_EQ(calls[0]["request"]["position"], "SCREENSHOT_POSITION_AFTER");
  EXPECT_EQ(calls[1]["request"]["position"], "SCREENSHOT_POSITION_ON_ERROR");
  EXPECT_EQ(calls[3]["request"].value("position", "SCREENSHOT_POSITION_UNSPECIFIED"),
            "SCREENSHOT_POSITION_UNSPECIFIED");
  EXPECT_EQ(calls[3]["request"]["datasetIndex"], 1);
  EXPECT_EQ(calls[3]["request"]["executionIndex"], 2);
  EXPECT_EQ(log_.Count("Failed to upload screenshot"), 0u);
}

TEST_F(ArtifactUploadTest, AFailedScreenshotIsReportedAndTheRestStillGoOut) {
  Route({.method = "PUT", .path = "/storage/t/executions/9/uuid-2.jpg", .status = 403});
  ScreenshotUploader uploader(fetcher_, reporter_, log_.logger);
  std::vector<ScreenshotRef> refs = {
      {.StepID = "Step_n4", .StepUUID = "uuid-4", .Position = "before"},  // bad base64
      {.StepID = "Step_n2", .StepUUID = "uuid-2", .Position = "on_error"},
      {.StepID = "Step_n1", .StepUUID = "uuid-1", .Position = "after"},
  };
  auto out = uploader.Upload(ctx_, kToken, "sess-1", 9, refs);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().Message().starts_with("decoding base64 screenshot: "))
      << out.status.error().Message();
  EXPECT_TRUE(out.missing_step_uuids.empty());
  EXPECT_EQ(Stored("t/executions/9/uuid-1.jpg"), "JPEG-1");
  EXPECT_EQ(Requests("PUT", "/storage/t/executions/9/uuid-2.jpg").size(), 1u);
  auto warned = log_.Entries("Failed to upload screenshot");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[1]["error"], "PUT screenshot to S3: status 403");
  EXPECT_EQ(warned[1]["stepId"], "Step_n2");
}

TEST_F(ArtifactUploadTest, PageSourcesPostTheLocatorTreeAndStoreUnderTheTestCase) {
  PageSourceUploader uploader(fetcher_, reporter_, log_.logger);
  std::vector<PageSourceRef> refs = {
      {.StepID = "Step_n1",
       .StepUUID = "u1",
       .SourceTreeID = "stepgroup-1",
       .OverrideTestCaseResultID = 77,
       .StepIDNum = 1},
      {.StepID = "Step_n2", .StepUUID = "u2", .StepIDNum = 2},
      {.StepID = "Step_n3", .StepUUID = "u3", .StepIDNum = 3},  // no page source: success
  };
  ASSERT_TRUE(uploader.Upload(ctx_, kToken, "sess-1", 100, 9, refs));

  auto trees = Requests("POST", "/api/agents/locator_tree/failed_step_locator_tree");
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_EQ(trees[0].body,
            R"({"stepResultUuid":"u1","runId":100,"testCaseResultId":77,)"
            R"("pageSource":"\u003chtml\u003e1\u003c/html\u003e","isLearnedElement":false})");
  EXPECT_EQ(trees[0].headers.GetOr("Authorization"), "Bearer run-token");
  EXPECT_EQ(trees[1].body, R"({"stepResultUuid":"u2","runId":100,"testCaseResultId":9,)"
                           R"("pageSource":"\u003cx/\u003e","isLearnedElement":false})");
  // The page source itself always lands under the test case's result.
  EXPECT_EQ(Stored("t/executions/9/u1.html"), "<html>1</html>");
  EXPECT_EQ(Stored("t/executions/9/u2.html"), "<x/>");
  auto puts = StoragePuts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].headers.GetOr("Content-Type"), "text/html");
  EXPECT_EQ(puts[1].headers.GetOr("Content-Type"), "application/xml");

  auto calls = ArtifactCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["request"]["artifactType"], "ARTIFACT_CONTENT_TYPE_PAGE_SOURCE");
  EXPECT_EQ(calls.back()["request"]["position"], "SCREENSHOT_POSITION_ON_ERROR");
}

TEST_F(ArtifactUploadTest, PageSourceWithoutRunIdOrWithAFailedTreeIsStillStored) {
  PageSourceUploader uploader(fetcher_, reporter_, log_.logger);
  const std::string carried = fake_->URL() + "/storage/carried/u1.html?sig=1";
  ASSERT_TRUE(uploader.Upload(ctx_, kToken, "sess-1", 0, 9,
                              {{.StepID = "Step_n1", .StepUUID = "u1", .UploadURL = carried}}));
  EXPECT_TRUE(Requests("POST", "/api/agents/locator_tree/").empty());
  EXPECT_EQ(Stored("carried/u1.html"), "<html>1</html>");
  EXPECT_EQ(log_.Count("No run id; skipping failed-step locator tree upload"), 1u);

  Route({.method = "POST",
         .path = "/api/agents/locator_tree/failed_step_locator_tree",
         .status = 500});
  ASSERT_TRUE(
      uploader.Upload(ctx_, kToken, "sess-1", 100, 9, {{.StepID = "Step_n2", .StepUUID = "u2"}}));
  EXPECT_EQ(Stored("t/executions/9/u2.html"), "<x/>");
  auto warned = log_.Entries("Failed to upload failed-step locator tree (non-fatal)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "post failed-step locator tree: status 500");
}

TEST_F(ArtifactUploadTest, PageSourceFailuresAreReportedAfterEveryReference) {
  Route({.method = "PUT", .path = "/storage/t/executions/9/u1.html", .status = 500});
  PageSourceUploader uploader(fetcher_, reporter_, log_.logger);
  auto st = uploader.Upload(ctx_, kToken, "sess-1", 0, 9,
                            {{.StepID = "Step_n1", .StepUUID = "u1"},
                             {.StepID = "Step_n4", .StepUUID = "u4"},
                             {.StepID = "Step_n2", .StepUUID = "u2"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "PUT page source to S3: status 500");
  EXPECT_EQ(Stored("t/executions/9/u2.html"), "<x/>");
  auto warned = log_.Entries("Failed to upload page source");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_TRUE(warned[1]["error"].get<std::string>().starts_with("decoding base64 page source: "));
}

TEST(ScreenshotPosition, ReadWithoutRegardToCase) {
  struct Case {
    const char* text;
    btagent::ScreenshotPosition want;
  } cases[] = {
      {"before", btagent::SCREENSHOT_POSITION_BEFORE},
      {"AFTER", btagent::SCREENSHOT_POSITION_AFTER},
      {"On_Error", btagent::SCREENSHOT_POSITION_ON_ERROR},
      {"", btagent::SCREENSHOT_POSITION_UNSPECIFIED},
      {"onerror", btagent::SCREENSHOT_POSITION_UNSPECIFIED},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseScreenshotPosition(c.text), c.want) << c.text;
}

TEST(RelatedFieldsJSON, EmptyMembersAreLeftOut) {
  auto text = EncodeRelatedFieldsRequest({{.UUID = "u"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"relatedFieldsEntities":[{"uuid":"u"}]})");
  EXPECT_EQ(EncodeRelatedFieldsRequest({}).value(), R"({"relatedFieldsEntities":[]})");
  EXPECT_FALSE(EncodeRelatedFieldsRequest({{.UUID = "u", .APIStepResult = "{"}}));
}

}  // namespace
}  // namespace corvalt::agent::upload

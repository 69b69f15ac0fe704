#include "corvalt-agent/internal/webapp/client.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/json/nlohmann.h"
#include "foundation/log/log.h"
#include "foundation/os/host.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/temp_dir.h"

namespace corvalt::agent::webapp {
namespace {

using fakes::FakeRoute;
using fakes::FakeWebApp;
using fakes::RecordedRequest;

constexpr std::string_view kToken = "run-token-secret";

class ClientTest : public ::testing::Test {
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
    client_ = NewClient({});
  }

  std::shared_ptr<Client> NewClient(ClientOptions options) {
    if (!options.hostname) options.hostname = "tester-pc";
    log::Logger logger(log::LoggerOptions{
        .outputs = {{log::NewJsonEncoder(), logs_, log::AtomicLevel(log::Level::kDebug)}}});
    return Client::New(fake_->URL(), "1.4.2", "HYBRID", logger, std::move(options));
  }

  void Route(FakeRoute route) { ASSERT_TRUE(fake_->AddRoute(route)); }

  std::vector<RecordedRequest> Requests() {
    auto log = fake_->Requests();
    EXPECT_TRUE(log) << log.error().Message();
    return log ? std::move(*log) : std::vector<RecordedRequest>{};
  }

  RecordedRequest OnlyRequest() {
    auto log = Requests();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? RecordedRequest{} : log.front();
  }

  // The header names a request carried, in order, without the transport's own.
  static std::vector<std::string> AgentHeaderNames(const RecordedRequest& r) {
    std::vector<std::string> names;
    for (const auto& f : r.headers) {
      if (net::EqualFold(f.name, "Host") || net::EqualFold(f.name, "Accept-Encoding") ||
          net::EqualFold(f.name, "Content-Length") || net::EqualFold(f.name, "Expect") ||
          (net::EqualFold(f.name, "Accept") && f.value == "*/*")) {
        continue;
      }
      names.push_back(f.name);
    }
    return names;
  }

  // The logged entries with that message, as parsed JSON.
  std::vector<nlohmann::json> LogEntries(std::string_view msg) {
    std::vector<nlohmann::json> out;
    for (const auto& line : logs_->Lines()) {
      auto entry = nlohmann::json::parse(line);
      if (entry.value("msg", "") == msg) out.push_back(entry);
    }
    return out;
  }

  static FakeWebApp* fake_;
  std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<Client> client_;
};

FakeWebApp* ClientTest::fake_ = nullptr;

TEST_F(ClientTest, HeaderSetInOrderWithTraceIdsFromTheContext) {
  Route({.method = "POST", .path = "/api/agents/test_step_results", .json = "{}"});
  Context ctx = Context::Background().WithValues(
      {.request_id = "a1b2c3d4e5f60718", .origin_request_id = "origin-9", .tenant_schema = "t1"});
  auto resp = client_->Post(ctx, TestStepResultsURL(client_->BaseURL()), kToken,
                            R"( { "b" : [1, 2.50] , "a":"<x>" } )");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);

  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(AgentHeaderNames(r),
            (std::vector<std::string>{"Content-Type", "Authorization", "X-Agent-Version",
                                      "X-Agent-Type", "X-Agent-Hostname", "User-Agent",
                                      "X-Request-Id", "X-Origin-Request-Id"}));
  EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(r.headers.GetOr("Authorization"), "Bearer run-token-secret");
  EXPECT_EQ(r.headers.GetOr("X-Agent-Version"), "1.4.2");
  EXPECT_EQ(r.headers.GetOr("X-Agent-Type"), "HYBRID");
  EXPECT_EQ(r.headers.GetOr("X-Agent-Hostname"), "tester-pc");
  EXPECT_EQ(r.headers.GetOr("User-Agent"), "Corvalt Agent/HYBRID 1.4.2");
  EXPECT_EQ(r.headers.GetOr("X-Request-Id"), "a1b2c3d4e5f60718");
  EXPECT_EQ(r.headers.GetOr("X-Origin-Request-Id"), "origin-9");
  EXPECT_FALSE(r.headers.Has("X-Tenant-Schema"));
  // The body goes compacted, number text kept, HTML characters escaped as Go does.
  EXPECT_EQ(r.body, R"({"b":[1,2.50],"a":"\u003cx\u003e"})");
}

TEST_F(ClientTest, EmptyTokenAndPlainContextSendNeitherCredentialNorTraceIds) {
  Route({.method = "GET", .path = "/api/agents/presigned-url/analytics", .json = "{}"});
  auto resp =
      client_->Get(Context::Background(), AnalyticsPresignedURLsURL(client_->BaseURL()), "");
  ASSERT_TRUE(resp) << resp.error().Message();
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.method, "GET");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(AgentHeaderNames(r),
            (std::vector<std::string>{"Content-Type", "X-Agent-Version", "X-Agent-Type",
                                      "X-Agent-Hostname", "User-Agent"}));
}

TEST_F(ClientTest, AgentHeadersAreSentEvenWhenEmpty) {
  auto client = NewClient({.hostname = ""});
  Route({.path = "/api/agents/presigned-url", .json = "{}"});
  ASSERT_TRUE(client->Post(Context::Background(), PresignedURL(client->BaseURL()), kToken));
  RecordedRequest r = OnlyRequest();
  EXPECT_TRUE(r.headers.Has("X-Agent-Hostname"));
  EXPECT_EQ(r.headers.GetOr("X-Agent-Hostname", "missing"), "");

  // Without an override the system's host name is sent.
  EXPECT_EQ(Client::New("http://x", "1", "CLOUD", log::Logger())->Hostname(),
            os::Hostname().value_or(""));
}

TEST_F(ClientTest, RepliesOfAnyStatusAreResponsesDecodedWhateverTheStatus) {
  Route({.path = "/api/agents/test_case/5",
         .status = 404,
         .json = R"({"id": 5, "message": "not here", "errorCode": 404})"});
  models::TestCaseEntity tc;
  auto resp = client_->Get(Context::Background(), TestCaseDetailsURL(client_->BaseURL(), 5, {}),
                           kToken, Into(tc));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 404);
  EXPECT_FALSE(resp->IsSuccess());
  EXPECT_EQ(tc.message, "not here");
  EXPECT_EQ(tc.error_code, 404);

  Route({.path = "/api/agents/test_case/6",
         .status = 502,
         .body = "<html><body>Bad gateway</body></html>",
         .headers = {{"Content-Type", "text/html"}}});
  auto bad = client_->Get(Context::Background(), TestCaseDetailsURL(client_->BaseURL(), 6, {}),
                          kToken, Into(tc));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("decoding response: ", 0), 0u) << bad.error().Message();
  const auto* undecoded = bad.error().As<UndecodedResponse>();
  ASSERT_NE(undecoded, nullptr);
  EXPECT_EQ(undecoded->response.status_code, 502);
  EXPECT_EQ(undecoded->response.body, "<html><body>Bad gateway</body></html>");
  auto warn = LogEntries("Failed to decode response body");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["statusCode"], 502);

  // Without a result record nothing is decoded, and an empty body is never decoded.
  Route({.path = "/api/agents/test_case/7", .status = 500, .body = "not json"});
  auto plain =
      client_->Get(Context::Background(), TestCaseDetailsURL(client_->BaseURL(), 7, {}), kToken);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "not json");
  Route({.path = "/api/agents/test_case/8", .status = 204});
  auto empty = client_->Get(Context::Background(), TestCaseDetailsURL(client_->BaseURL(), 8, {}),
                            kToken, Into(tc));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status_code, 204);

  bool last = false;
  Route({.path = "/api/agents/environment_results/3/is_last_completed", .json = "true"});
  ASSERT_TRUE(client_->Get(Context::Background(), LastEnvironmentCheckURL(client_->BaseURL(), 3),
                           kToken, IntoBool(last)));
  EXPECT_TRUE(last);
}

TEST_F(ClientTest, ErrorRepliesAreLoggedCutTo500Bytes) {
  const std::string body(600, 'e');
  Route({.path = "/api/agents/test_step_results", .status = 500, .body = body});
  Route({.path = "/api/agents/presigned-url", .status = 400, .body = "short"});
  ASSERT_TRUE(client_->Post(Context::Background(), TestStepResultsURL(client_->BaseURL()), kToken));
  ASSERT_TRUE(client_->Post(Context::Background(), PresignedURL(client_->BaseURL()), kToken));

  auto entries = LogEntries("HTTP error response");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["level"], "warn");
  EXPECT_EQ(entries[0]["method"], "POST");
  EXPECT_EQ(entries[0]["statusCode"], 500);
  EXPECT_EQ(entries[0]["url"], client_->BaseURL() + "/api/agents/test_step_results");
  EXPECT_EQ(entries[0]["body"], std::string(500, 'e') + "...");
  EXPECT_EQ(entries[1]["body"], "short");
  EXPECT_EQ(LogEntries("HTTP request").size(), 2u);
  // Neither the token nor any header reaches the log.
  EXPECT_EQ(logs_->Text().find(kToken), std::string::npos);
}

TEST_F(ClientTest, TransportFailuresAreErrorsAndNothingIsRetried) {
  Route({.path = "/api/agents/presigned-url", .close = true});
  auto dropped = client_->Post(Context::Background(), PresignedURL(client_->BaseURL()), kToken);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().Message().rfind(
                "executing request POST " + client_->BaseURL() + "/api/agents/presigned-url: ", 0),
            0u)
      << dropped.error().Message();
  EXPECT_EQ(Requests().size(), 1u);

  ASSERT_TRUE(fake_->Reset());
  auto quick = NewClient({.timeout = std::chrono::milliseconds(300)});
  Route({.path = "/api/agents/presigned-url", .delay_ms = 60000});
  auto slow = quick->Post(Context::Background(), PresignedURL(quick->BaseURL()), kToken);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(kErrDeadlineExceeded)) << slow.error().Message();
  EXPECT_EQ(Requests().size(), 1u);

  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto cancelled = client_->Post(ctx, PresignedURL(client_->BaseURL()), kToken);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(kErrCanceled)) << cancelled.error().Message();

  auto refused = Client::New("http://127.0.0.1:1", "1", "CLOUD", log::Logger())
                     ->Get(Context::Background(), "http://127.0.0.1:1/api/agents/x", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(net::kErrConnectionRefused)) << refused.error().Message();
}

TEST_F(ClientTest, BadInputFailsBeforeAnythingIsSent) {
  auto bad_body =
      client_->Post(Context::Background(), PresignedURL(client_->BaseURL()), kToken, R"({"a": )");
  ASSERT_FALSE(bad_body);
  EXPECT_EQ(bad_body.error().Message().rfind("marshaling request body: ", 0), 0u);
  auto bad_url = client_->Get(Context::Background(), "not a url", kToken);
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().Message().rfind("creating request: ", 0), 0u);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ClientTest, OversizedReplyIsRefused) {
  auto small = NewClient({.max_reply_body = 1024});
  Route({.path = "/api/agents/presigned-url", .body = std::string(4096, 'x')});
  auto resp = small->Post(Context::Background(), PresignedURL(small->BaseURL()), kToken);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message().rfind("reading response body: ", 0), 0u)
      << resp.error().Message();
}

TEST_F(ClientTest, GetXMLAsksForXMLAfterTheAgentHeaders) {
  Route({.path = "/api/agents/junit_reports/11",
         .body = "<testsuites/>",
         .headers = {{"Content-Type", "application/xml"}}});
  auto resp =
      client_->GetXML(Context::Background(), JunitReportURL(client_->BaseURL(), 11), kToken);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "<testsuites/>");
  RecordedRequest r = OnlyRequest();
  auto names = AgentHeaderNames(r);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "Accept");
  EXPECT_EQ(r.headers.GetOr("Accept"), "application/xml");
  EXPECT_EQ(r.headers.GetOr("Authorization"), "Bearer run-token-secret");
}

TEST_F(ClientTest, PostBodyKeepsAgentHeadersWithItsOwnContentType) {
  Route({.method = "POST", .path = "/api/agents/auto-heal/replace-element", .json = R"({"ok":1})"});
  const std::string form =
      "--b1\r\nContent-Disposition: form-data; name=\"elementId\"\r\n\r\n5\r\n--b1--\r\n";
  nlohmann::json reply;
  auto resp = client_->PostBody(Context::Background(), ReplaceElementURL(client_->BaseURL()),
                                kToken, "multipart/form-data; boundary=b1",
                                net::RequestBody::Bytes(form), IntoJSON(reply));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(reply["ok"], 1);
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.headers.GetOr("Content-Type"), "multipart/form-data; boundary=b1");
  EXPECT_EQ(r.headers.GetOr("Authorization"), "Bearer run-token-secret");
  EXPECT_EQ(r.headers.GetOr("X-Agent-Type"), "HYBRID");
  EXPECT_EQ(r.body, form);
}

TEST_F(ClientTest, PresignedUploadsCarryOnlyTheContentType) {
  const std::string url = fake_->URL() + "/storage/tcr/7/page-1.json?X-Amz-Signature=s3cr3t";
  auto raw = client_->PutRaw(Context::Background(), url, "application/json", R"({"steps":[]})");
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->status_code, 200);

  const corvalt::testing::TempDir dir("corvalt-webapp-upload");
  const auto path = dir / "upload.bin";
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(path, std::ios::binary) << content;
  auto file = client_->PutFile(Context::Background(),
                               fake_->URL() + "/storage/video/run.mp4?X-Amz-Signature=s3cr3t",
                               "video/mp4", path);
  std::filesystem::remove(path);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->status_code, 200);

  auto log = Requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(AgentHeaderNames(r), std::vector<std::string>{"Content-Type"}) << r.path;
  }
  EXPECT_EQ(log[0].headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(log[1].headers.GetOr("Content-Type"), "video/mp4");
  EXPECT_EQ(log[1].headers.GetOr("Content-Length"), "300000");
  EXPECT_EQ(fake_->StoredObject("tcr/7/page-1.json").value(),
            std::optional<std::string>(R"({"steps":[]})"));
  EXPECT_EQ(fake_->StoredObject("video/run.mp4").value(), std::optional<std::string>(content));
  // Logs show where uploads went, never the signature in the query.
  EXPECT_NE(logs_->Text().find("/storage/video/run.mp4"), std::string::npos);
  EXPECT_EQ(logs_->Text().find("s3cr3t"), std::string::npos);
}

TEST_F(ClientTest, UploadFailuresNameTheirStep) {
  auto missing = client_->PutFile(Context::Background(), fake_->URL() + "/storage/x?sig=s3cr3t",
                                  "video/mp4", "/nonexistent/dir/video.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("opening upload file: ", 0), 0u)
      << missing.error().Message();

  Route({.method = "PUT", .path = "/storage/x", .close = true});
  auto dropped = client_->PutRaw(Context::Background(), fake_->URL() + "/storage/x?sig=s3cr3t",
                                 "text/plain", "data");
  ASSERT_FALSE(dropped);
  // The error names the address without its signature, so callers may log it.
  EXPECT_EQ(dropped.error().Message().find("s3cr3t"), std::string::npos)
      << dropped.error().Message();
  EXPECT_NE(dropped.error().Message().find("/storage/x"), std::string::npos);
}

TEST(UploadTimeoutTest, GrowsWithTheSize) {
  auto client = Client::New("http://x", "1", "CLOUD", log::Logger(), {.hostname = "h"});
  using std::chrono::milliseconds;
  EXPECT_EQ(client->UploadTimeout(0), milliseconds(120000));
  EXPECT_EQ(client->UploadTimeout(256 * 1024), milliseconds(121000));
  // A 1 GiB video gets 120 s plus 4096 s at the minimum rate of 256 KiB/s.
  EXPECT_EQ(client->UploadTimeout(int64_t{1} << 30), milliseconds(120000 + 4096000));
}

TEST_F(ClientTest, EscapedValuesArriveAsOnePathSegment) {
  Route({.method = "PUT", .path = "/api/agents/mail_box_alias/", .match = "prefix"});
  Route({.method = "POST", .path = "/api/agents/backup-locators/", .match = "prefix"});
  ASSERT_TRUE(client_->Put(Context::Background(),
                           MailboxAliasReleaseURL(client_->BaseURL(), "qa/team+1@mail.test"),
                           kToken));
  ASSERT_TRUE(client_->Post(Context::Background(),
                            BackupLocatorsURL(client_->BaseURL(), 5, "Web Application"), kToken));
  auto log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/api/agents/mail_box_alias/qa%2Fteam+1@mail.test");
  EXPECT_EQ(log[1].target,
            "/api/agents/backup-locators/5?framework=playwright&appType=Web+Application");
}

TEST_F(ClientTest, TypedOperations) {
  // Debug points: an empty list is [], and a status outside 2xx is an error.
  Route({.method = "PUT",
         .path = "/api/agents/test_case_results/update_debug_points",
         .status = 500});
  auto points = client_->UpdateDebugPoints(Context::Background(), kToken, 77, {});
  ASSERT_FALSE(points);
  EXPECT_EQ(points.error().Message(), "update debug points: status 500");
  // Locator tier results: only 2xx is success.
  Route({.method = "POST",
         .path = "/api/agents/backup-locators/execution-results",
         .status = 500,
         .times = 1});
  LocatorTierResultsRequest tiers{
      .test_case_result_id = 77,
      .elements = {{.element_id = 5, .primary_status = "FAILED", .rule_id = 3},
                   {.element_id = 6, .primary_status = "PASSED"}}};
  auto failed = client_->PostLocatorTierResults(Context::Background(), kToken, tiers);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "post locator tier results: status 500");
  Route({.method = "POST", .path = "/api/agents/backup-locators/execution-results"});
  EXPECT_TRUE(client_->PostLocatorTierResults(Context::Background(), kToken, tiers));

  Route({.method = "POST",
         .path = "/api/agents/locator_tree/failed_step_locator_tree",
         .status = 422});
  auto tree = client_->PostFailedStepLocatorTree(
      Context::Background(), kToken,
      {.step_result_uuid = "u-1", .run_id = 9, .test_case_result_id = 77, .page_source = "<a/>"});
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().Message(), "post failed-step locator tree: status 422");

  Route({.method = "PUT", .path = "/api/agents/agent-1/mobile_inspections/42", .status = 404});
  EXPECT_TRUE(client_->UpdateMobileInspectionSession(Context::Background(), kToken, "agent-1", 42,
                                                     {.id = 42,
                                                      .status = "STARTED",
                                                      .started_at = 1718000000000,
                                                      .last_active_at = 1718000000001,
                                                      .session_id = "appium-s1",
                                                      .agent_hostname = "tester-pc"}));

  auto log = Requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].body, R"({"id":77,"debugPoints":[]})");
  EXPECT_EQ(
      log[1].body,
      R"({"testCaseResultId":77,"elements":[{"elementId":5,"primaryStatus":"FAILED","ruleId":3},)"
      R"({"elementId":6,"primaryStatus":"PASSED"}]})");
  EXPECT_EQ(
      log[3].body,
      R"({"stepResultUuid":"u-1","runId":9,"testCaseResultId":77,"pageSource":"\u003ca/\u003e",)"
      R"("isLearnedElement":false})");
  EXPECT_EQ(log[4].body,
            R"({"id":42,"status":"STARTED","startedAt":1718000000000,"lastActiveAt":1718000000001,)"
            R"("rootSessionId":null,"sessionId":"appium-s1","agentHostname":"tester-pc"})");
  for (const auto& r : log) EXPECT_EQ(r.headers.GetOr("Authorization"), "Bearer run-token-secret");

  // With no reply at all the operation fails with its own context.
  auto refused = Client::New("http://127.0.0.1:1", "1", "CLOUD", log::Logger())
                     ->UpdateDebugPoints(Context::Background(), kToken, 1, {2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("update debug points: executing request PUT ", 0), 0u);
}

TEST(EncodeTest, FailedStepLocatorTreeOmissions) {
  FailedStepLocatorTreeRequest r{.step_result_uuid = "u",
                                 .run_id = 1,
                                 .test_case_result_id = 2,
                                 .is_learned_element = true,
                                 .element_id = 0,
                                 .app_type = "IOSNative",
                                 .is_agent_healed = true,
                                 .healed_locator_type = "xpath",
                                 .healed_locator_value = "//a",
                                 .host_chain_bundle_storage_key = "k"};
  EXPECT_EQ(
      Encode(r),
      R"({"stepResultUuid":"u","runId":1,"testCaseResultId":2,"pageSource":"",)"
      R"("isLearnedElement":true,"elementId":0,"appType":"IOSNative","isAgentHealed":true,)"
      R"("healedLocatorType":"xpath","healedLocatorValue":"//a","hostChainBundleStorageKey":"k"})");
  MobileInspectionUpdateRequest m{.id = 1, .root_session_id = ""};
  EXPECT_EQ(
      Encode(m),
      R"({"id":1,"status":"","startedAt":0,"lastActiveAt":0,"rootSessionId":"","sessionId":"",)"
      R"("agentHostname":""})");
  EXPECT_EQ(EncodeDebugPoints(3, {4, 5}), R"({"id":3,"debugPoints":[4,5]})");
}

}  // namespace
}  // namespace corvalt::agent::webapp

// The locator callbacks through the agent's HTTP surface against the fake web application.
#include <gtest/gtest.h>

#include "corvalt-agent/internal/autoheal/autoheal.h"
#include "corvalt-agent/internal/callback/callback_surface_test.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/multipart.h"

namespace corvalt::agent::autoheal {
namespace {

using callback::testing::kQuery;
using fakes::FakeRoute;
using nlohmann::json;

// Records what the callbacks did to the running case's step results.
class RecordingStreamer final : public subtree::StepResultAccessor {
 public:
  // Tests seed this table by step id; ResolveFailedStepLocatorContext answers from it, so a step
  // id left out stands for a step with no running result.
  std::map<int64_t, FailedStepLocator> running;
  // Step ids in call order, with repeats kept, so a test can tell one mark from two.
  std::vector<int64_t> fired;
  std::vector<std::string> pending;
  // A second call for the same step replaces the first one's definitions.
  std::map<int64_t, stepresult::RawMap> reused;

  // This and LookupStepEntity give fixed empty answers, so no test here can rest on completed
  // actions or step entities.
  std::vector<std::string> GetCompletedStepActions(int) const override { return {}; }
  std::shared_ptr<const stepresult::StepEntityLite> LookupStepEntity(
      int64_t, const std::string&) const override {
    return nullptr;
  }
  void MarkFailedStepLocatorFired(int64_t step_id) override { fired.push_back(step_id); }
  void PushAutoHealPending(int64_t step_id, int64_t element_id, std::string_view type,
                           std::string_view value) override {
    // One flat text per call keeps the comparison short: step 7, element 42, type css and value
    // #old give "7/42/css=#old".
    pending.push_back(fmt::format("{}/{}/{}={}", step_id, element_id, type, value));
  }
  FailedStepLocator ResolveFailedStepLocatorContext(int64_t step_id) const override {
    // The method is const, so it looks up with find; an unknown step gets a default-built context
    // and the table stays unchanged.
    auto it = running.find(step_id);
    return it == running.end() ? FailedStepLocator{} : it->second;
  }
  void SetReusedElementFieldDefs(int64_t step_id, stepresult::RawMap defs) override {
    reused[step_id] = std::move(defs);
  }
  // Reports each step as not yet fired, even after MarkFailedStepLocatorFired; tests check the
  // `fired` list instead.
  bool WasFailedStepLocatorFired(int64_t) const override { return false; }
};

// Puts the real locator handlers behind the agent's HTTP surface, with the recorder in the run's
// context. Tests add routes for the web application, send a request as the runner would, then
// check the answer, the calls that went out and what the recorder holds.
class LocatorCallbackTest : public callback::testing::CallbackSurfaceTest {
 protected:
  void SetUp() override {
    // The base set-up has to go first, since the lines below work with the context, registry and
    // log that come from the base class.
    CallbackSurfaceTest::SetUp();
    streamer_ = std::make_shared<RecordingStreamer>();
    // Step 7 is the one step with a running result. Its uuid-7, 77 and 1001 come back in the
    // expected bodies below, while step 8 is used as the unknown step.
    streamer_->running[7] = {"uuid-7", 77, 1001, true};
    // The context and the test share one recorder through the shared pointer, so what a handler
    // writes can be read from the test body.
    Edit([this](subtree::Context& c) { c.Streamer = streamer_; });
    auto callbacks = callback::Placeholders();
    // Handlers replace placeholders in the table before Start takes it by move; a handler
    // installed into `callbacks` afterwards would not be served.
    InstallHandlers(callbacks, registry_, log_.logger);
    Start(std::move(callbacks));
  }
  std::shared_ptr<RecordingStreamer> streamer_;
};

// Paths on the web application's side, not the agent's. The 42 is the element id, the same one the
// runner puts in the agent path.
const std::string kBackup = "/api/agents/backup-locators/42";
// The 9 is the application version id, which also shows up as applicationVersionId=9 in other
// tests; the 42 is the element id.
const std::string kSaved = "/api/agents/auto-heal/auto-healed-element/9/42";

TEST_F(LocatorCallbackTest, BackupLocatorsMergeTheSavedLocator) {
  ASSERT_TRUE(web_->AddRoute(
      FakeRoute{.method = "GET",
                .path = kBackup,
                .json = R"({"zeta":1,"locators":[{"v":"#a"}],"savedLocator":"old"})"}));
  ASSERT_TRUE(web_->AddRoute(FakeRoute{
      .method = "GET",
      .path = kSaved,
      .json = R"({"healedLocatorType":"CSS_SELECTOR","healedLocatorValue":"#b","source":"AI",)"
              R"("anchoredBy":[{"id":1}],"isTmpPrimary":false,"extra":true})"}));
  // The exact hasHealedElement=true makes the handler do a second read, of kSaved, besides the
  // read of kBackup.
  auto got =
      Send("GET", "/agent/backup-locators/42" + kQuery + "&appType=Web+App&hasHealedElement=true");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "application/json");
  // The merged object is written anew with its top members in ascending order, so "zeta" moves
  // from first to last. The fetched locator replaces "old", CSS_SELECTOR becomes csspath, and both
  // the false isTmpPrimary and the unknown "extra" are left out.
  EXPECT_EQ(got.body,
            R"({"locators":[{"v":"#a"}],"savedLocator":{"healedLocatorType":"csspath",)"
            R"("healedLocatorValue":"#b","anchoredBy":[{"id":1}],"source":"AI"},"zeta":1})");
  auto backup = Calls(kBackup);
  ASSERT_EQ(backup.size(), 1u);
  // The hasHealedElement flag is meant for the agent and does not travel on; "Web App" stays
  // encoded with a plus sign.
  EXPECT_EQ(backup[0].query, "framework=playwright&appType=Web+App");
  EXPECT_EQ(backup[0].headers.Get("Authorization"), "Bearer run-token");
  auto saved = Calls(kSaved);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].query, "appType=Web+App");
}

TEST_F(LocatorCallbackTest, BackupLocatorsWithoutSavedLocator) {
  // The odd spaces are there on purpose: a body that was parsed and written again would come back
  // as [{"v":"#a"}] and fail the comparison.
  const std::string backup_body = R"([ {"v": "#a"} ])";
  ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "GET", .path = kBackup, .json = backup_body}));
  ASSERT_TRUE(web_->AddRoute(
      FakeRoute{.method = "GET",
                .path = kSaved,
                .json = R"({"healedLocatorType":"TEXT","healedLocatorValue":"x"})"}));
  // Only the exact "true" asks for the saved locator.
  for (const char* flag : {"True", "1"}) {
    auto got = Send("GET", "/agent/backup-locators/42" + kQuery + "&hasHealedElement=" + flag);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, backup_body);  // byte for byte
  }
  // Proves that the flag alone stopped the read, since a route for kSaved is in place and would
  // have answered.
  EXPECT_TRUE(Calls(kSaved).empty());
  // A list keeps its form even when a saved locator was found.
  auto got = Send("GET", "/agent/backup-locators/42" + kQuery + "&hasHealedElement=true");
  EXPECT_EQ(got.body, backup_body);
  // Exactly one line, from the last request; the two requests with another flag value never got as
  // far as a merge.
  EXPECT_EQ(log_.Count("Failed to parse backup locators for saved locator merge"), 1u);
  // No application version: no saved-locator read.
  Edit([](subtree::Context& c) { c.ApplicationVersionID = 0; });
  // Forgets the earlier requests so that the total at the end counts just the one that follows.
  ASSERT_TRUE(web_->ClearRequests());
  got = Send("GET", "/agent/backup-locators/-42" + kQuery + "&hasHealedElement=true");
  // A negative id goes on; the fake has no route for it, and its 404 comes back as 502.
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(Calls("/api/agents/backup-locators/-42").size(), 1u);
  // The flag was "true", yet the backup read is the only request: a zero version id switches off
  // the saved-locator read.
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(LocatorCallbackTest, BackupLocatorsErrors) {
  // Zero, a word, an extra path segment and a missing id are all refused, and with the same text.
  // Zero is refused although a negative id is let through.
  for (const char* path : {"/agent/backup-locators/0", "/agent/backup-locators/abc",
                           "/agent/backup-locators/5/x", "/agent/backup-locators/"}) {
    auto got = Send("GET", path + kQuery);
    EXPECT_EQ(got.status, 400) << path;
    EXPECT_EQ(got.body, "invalid elementId\n") << path;
  }
  EXPECT_EQ(Send("POST", "/agent/backup-locators/42" + kQuery).status, 405);
  ASSERT_TRUE(web_->AddRoute(
      FakeRoute{.method = "GET", .path = kBackup, .status = 404, .json = R"({"error":"gone"})"}));
  auto got = Send("GET", "/agent/backup-locators/42" + kQuery);
  // An error status from the web application turns into 502, but its body and content type reach
  // the runner unchanged.
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.content_type, "application/json");
  EXPECT_EQ(got.body, R"({"error":"gone"})");
  // Here no answer comes at all, unlike the 404 above. That case gives 500 with the agent's own
  // text instead of a passed-on body.
  Edit([](subtree::Context& c) { c.WebappBaseURL = DeadURL(); });
  got = Send("GET", "/agent/backup-locators/42" + kQuery);
  EXPECT_EQ(got.status, 500);
  // Only the agent's prefix and the cause are compared, because the text between them comes from
  // the network layer and may vary.
  EXPECT_TRUE(got.body.starts_with("fetching backup locators: ")) << got.body;
  EXPECT_NE(got.body.find("connection refused"), std::string::npos) << got.body;
}

TEST_F(LocatorCallbackTest, HealScreenshotContext) {
  // The application type of the run, not the appType of the request, is what adds unified=true to
  // the query checked below.
  Edit([](subtree::Context& c) { c.ApplicationType = "Unified"; });
  ASSERT_TRUE(web_->AddRoute(FakeRoute{
      .method = "GET",
      .path = "/api/agents/auto-heal/context/42",
      .json =
          R"({"recorderScreenshots":{"elementScreenshotPresignedUrl":"https://s/p.png",)"
          R"("croppedElementScreenshotPresignedUrl":""},"unifiedElementContext":{)"
          R"("primaryLocators":[{"appType":"IOSNative","locatorType":"xpath","value":"//a"}],)"
          R"("screenshots":[{"appType":"AndroidNative","pageScreenshotUrl":"https://s/and.png"},)"
          R"({"appType":"IOSNative","pageScreenshotUrl":"https://s/ios.png"}]}})"}));
  // The cropped screenshot URL is empty, so the answer takes its recorderPageScreenshot from the
  // element screenshot, p.png.
  auto got = Send("GET", "/agent/heal-screenshot-context/42" + kQuery + "&appType=AndroidNative");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "application/json");
  // The Android element has its own page screenshot: only the iOS locators are offered.
  EXPECT_EQ(
      got.body,
      R"({"otherPlatformContext":{"appType":"IOSNative","locators":[{"appType":"IOSNative",)"
      R"("locatorType":"xpath","value":"//a"}]},"recorderPageScreenshot":"https://s/p.png"})");
  auto calls = Calls("/api/agents/auto-heal/context/42");
  ASSERT_EQ(calls.size(), 1u);
  // The runner's appType is used to choose from the context and is not sent on; the version id is
  // added by the agent.
  EXPECT_EQ(calls[0].query, "applicationVersionId=9&unified=true");

  // A failed read answers the empty object.
  ASSERT_TRUE(web_->AddRoute(
      FakeRoute{.path = "/api/agents/auto-heal/context/43", .status = 500, .json = "{}"}));
  // The runner gets a plain 200 here, so the log line checked below is the only trace of the
  // failed read.
  got = Send("GET", "/agent/heal-screenshot-context/43" + kQuery);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{}");
  EXPECT_EQ(log_.Count("heal-screenshot-context: webapp fetch failed"), 1u);
}

TEST_F(LocatorCallbackTest, LearnedLocator) {
  const std::string path = "/api/agents/auto-heal/learned-locator";
  ASSERT_TRUE(web_->AddRoute(
      FakeRoute{.method = "POST",
                .path = path,
                .json = R"({"reused":true,"fieldDefinitionDetails":{"fd":{"id":3}}})"}));
  auto got = PostJSON("/agent/learned-locator" + kQuery,
                      R"({"elementId":42,"testStepId":7,"appType":"Web","locatorType":"css",)"
                      R"("locatorValue":"#x"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"reused":true,"fieldDefinitionDetails":{"fd":{"id":3}}})");
  auto calls = Calls(path);
  ASSERT_EQ(calls.size(), 1u);
  // The body is written again with members in ascending order, which is why appType comes before
  // elementId although the runner sent elementId first.
  EXPECT_EQ(calls[0].body,
            R"({"appType":"Web","elementId":42,"locatorType":"css","locatorValue":"#x",)"
            R"("testStepId":7})");
  // The count has to be checked before the next line, because operator[] there would create an
  // empty entry for a missing step.
  ASSERT_EQ(streamer_->reused.count(7), 1u);
  // Each definition is kept as raw JSON text under its key, not as a parsed value.
  EXPECT_EQ(streamer_->reused[7].at("fd"), R"({"id":3})");

  // A web-application failure with a JSON body: the runner still gets 200 with that body.
  ASSERT_TRUE(web_->AddRoute(
      FakeRoute{.method = "POST", .path = path, .status = 500, .json = R"({"error":"db"})"}));
  // testStepId and locatorType are left out here and the request is still accepted, so neither is
  // required.
  got = PostJSON("/agent/learned-locator" + kQuery,
                 R"({"elementId":42,"appType":"Web","locatorValue":"#x"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"error":"db"})");
  // A body that is no JSON: logged, 200 without a body.
  ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "POST", .path = path, .body = "<html>"}));
  got = PostJSON("/agent/learned-locator" + kQuery,
                 R"({"elementId":42,"appType":"Web","locatorValue":"#x"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  // One line for two failures: the 500 with a JSON body was passed on without this message, and
  // only the body that does not parse is logged.
  EXPECT_EQ(log_.Count("Failed to persist learned locator (non-fatal)"), 1u);

  got = PostJSON("/agent/learned-locator" + kQuery, R"({"elementId":42,"appType":"Web"})");
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "elementId, appType and locatorValue are required\n");
  // An id given as text fails while the body is decoded. That comes before the check for required
  // members, hence the other message although appType and locatorValue are missing too.
  got = PostJSON("/agent/learned-locator" + kQuery, R"({"elementId":"42"})");
  EXPECT_EQ(got.status, 400);
  EXPECT_TRUE(got.body.starts_with("invalid request JSON: ")) << got.body;
  EXPECT_EQ(Send("GET", "/agent/learned-locator" + kQuery).status, 405);
}

TEST_F(LocatorCallbackTest, ReplaceElementSendsAForm) {
  const std::string path = "/api/agents/auto-heal/replace-element";
  ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "POST", .path = path, .json = R"({"id":5})"}));
  auto got = PostJSON("/agent/replace-element" + kQuery,
                      R"({"elementId":42,"testStepId":7,"appType":"Web","locatorType":"css",)"
                      R"("locatorValue":"#x","screenshot":"aGVsbG8="})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"id":5})");
  auto calls = Calls(path);
  ASSERT_EQ(calls.size(), 1u);
  // The boundary is read from the header the agent sent; without it the body cannot be split into
  // fields.
  auto boundary = net::MultipartBoundary(calls[0].headers.GetOr("Content-Type"));
  ASSERT_TRUE(boundary);
  net::StringBodyReader body(calls[0].body);
  auto form = net::ReadMultipartForm(body, *boundary);
  ASSERT_TRUE(form);
  std::vector<std::string> fields;
  for (const auto& [k, v] : form->values) fields.push_back(k + "=" + v);
  // Comparing vectors checks the order of the fields too. The version id, learningMode and
  // isInsideHosts are added by the agent, and the request's appType has no field in the form.
  EXPECT_EQ(fields,
            (std::vector<std::string>{"applicationVersionId=9", "elementId=42", "locatorType=css",
                                      "locatorValue=#x", "learningMode=VELARO",
                                      "isInsideHosts=false", "testStepId=7"}));
  ASSERT_EQ(form->files.size(), 1u);
  EXPECT_EQ(form->files[0].field, "screenshot");
  EXPECT_EQ(form->files[0].filename, "screenshot.png");
  // The runner sends the screenshot as base64; the form carries the decoded bytes as a file.
  EXPECT_EQ(form->files[0].content, "hello");

  // Any status but 200 is a failure, answered 200 without a body.
  ASSERT_TRUE(
      web_->AddRoute(FakeRoute{.method = "POST", .path = path, .status = 201, .json = "{}"}));
  got = PostJSON("/agent/replace-element" + kQuery, R"({"elementId":42,"locatorValue":"#x"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  // This screenshot is not valid base64, and the runner still gets 200 as with other failures of
  // this callback.
  got = PostJSON("/agent/replace-element" + kQuery,
                 R"({"elementId":42,"locatorValue":"#x","screenshot":"**"})");
  EXPECT_EQ(got.status, 200);
  // One for each of the two requests above; the first replacement, answered with 200, logged none.
  EXPECT_EQ(log_.Count("Failed to persist learned locator via replace-element (non-fatal)"), 2u);
  // Only the element id is missing. The two requests above had no appType and were accepted, so it
  // is not required here as it is for learned-locator.
  got = PostJSON("/agent/replace-element" + kQuery, R"({"locatorValue":"#x"})");
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "elementId and locatorValue are required\n");
}

TEST_F(LocatorCallbackTest, FailedStepLocatorTree) {
  const std::string path = "/api/agents/locator_tree/failed_step_locator_tree";
  ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "POST", .path = path, .json = "{}"}));
  auto got = PostJSON("/agent/failed-step-locator-tree" + kQuery,
                      R"({"elementId":42,"stepId":7,"appType":"Web","pageSource":"<html/>"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  // The step is marked exactly once, under the stepId of the request.
  EXPECT_EQ(streamer_->fired, std::vector<int64_t>{7});
  auto calls = Calls(path);
  ASSERT_EQ(calls.size(), 1u);
  // The body is parsed instead of compared as text, so further members or another order do not
  // break the test.
  auto sent = json::parse(calls[0].body);
  // This value, the run id and the case result id are not in the request; they come from the
  // context seeded for step 7.
  EXPECT_EQ(sent["stepResultUuid"], "uuid-7");
  EXPECT_EQ(sent["runId"], 77);
  EXPECT_EQ(sent["testCaseResultId"], 1001);
  EXPECT_EQ(sent["isLearnedElement"], true);  // unset means true
  EXPECT_EQ(sent["elementId"], 42);

  // A step without a running result: nothing is sent.
  ASSERT_TRUE(web_->ClearRequests());
  // Step 8 is not in `running`, so the recorder hands out a default context; the runner gets 200
  // all the same.
  got = PostJSON("/agent/failed-step-locator-tree" + kQuery,
                 R"({"elementId":42,"stepId":8,"pageSource":"<html/>"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(Calls().empty());
  got = PostJSON("/agent/failed-step-locator-tree" + kQuery, R"({"elementId":42,"stepId":7})");
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "elementId, stepId and pageSource are required\n");
}

TEST_F(LocatorCallbackTest, TierAndBackupExecutionResults) {
  // Both callbacks of this test post to this one path, so the call counts below cover the two
  // together.
  const std::string path = "/api/agents/backup-locators/execution-results";
  ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "POST", .path = path, .json = "{}"}));
  auto got = PostJSON("/agent/locator-tier-results" + kQuery,
                      R"({"elements":[{"elementId":42,"primaryStatus":"PASSED","ruleId":3},)"
                      R"({"elementId":43,"primaryStatus":"FAILED"}]})");
  EXPECT_EQ(got.status, 200);
  auto calls = Calls(path);
  ASSERT_EQ(calls.size(), 1u);
  auto sent = json::parse(calls[0].body);
  // The request names no case result; the agent adds the id before it sends the elements on.
  EXPECT_EQ(sent["testCaseResultId"], 1001);
  EXPECT_EQ(sent["elements"].size(), 2u);
  // An empty list: nothing is sent.
  EXPECT_EQ(PostJSON("/agent/locator-tier-results" + kQuery, R"({"elements":[]})").status, 200);
  // Still the one call from the first request, as the recorded requests have not been cleared
  // since.
  EXPECT_EQ(Calls(path).size(), 1u);

  // Backup execution results go on as they came, without white space.
  ASSERT_TRUE(web_->ClearRequests());
  got = PostJSON("/agent/backup-locators/execution-results" + kQuery, R"({ "a" : [1, 2] })");
  EXPECT_EQ(got.status, 200);
  calls = Calls(path);
  ASSERT_EQ(calls.size(), 1u);
  // Only the white space goes: { "a" : [1, 2] } is sent as {"a":[1,2]}.
  EXPECT_EQ(calls[0].body, R"({"a":[1,2]})");
  // An empty body cannot be sent.
  got = Send("POST", "/agent/backup-locators/execution-results" + kQuery);
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, "webapp unreachable\n");
  // The count stays at the earlier request, so the 502 was given by the agent without reaching the
  // web application.
  EXPECT_EQ(Calls(path).size(), 1u);
  ASSERT_TRUE(
      web_->AddRoute(FakeRoute{.method = "POST", .path = path, .status = 409, .body = "conflict"}));
  got = PostJSON("/agent/backup-locators/execution-results" + kQuery, "{}");
  // Status and body both pass through here, while the backup-locators read turns an error status
  // into 502.
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, "conflict");
}

TEST_F(LocatorCallbackTest, AnalyticsPresignedURLs) {
  const std::string path = "/api/agents/presigned-url/analytics";
  // The same path needs a different answer for each request below, so every route in this test is
  // limited to one use.
  ASSERT_TRUE(web_->AddRoute(FakeRoute{
      .method = "GET",
      .path = path,
      .json = R"({"steps":"https://s/steps?sig=SECRET","heals":"https://s/heals?sig=SECRET"})",
      .times = 1}));
  auto got = Send("GET", "/agent/autoheal-analytics-presigned-urls" + kQuery);
  EXPECT_EQ(got.status, 200);
  // The URLs reach the runner whole, signature included, in ascending order of their names.
  EXPECT_EQ(got.body,
            R"({"heals":"https://s/heals?sig=SECRET","steps":"https://s/steps?sig=SECRET"})");
  EXPECT_EQ(log_.Count("Analytics presigned URL"), 2u);
  // One line was logged for each of the two URLs. A signature gives access to whoever holds the
  // URL, so no log line may contain it.
  for (const auto& line : log_.sink->Lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos);

  // An empty body: warned, answered as null.
  ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "GET", .path = path, .times = 1}));
  got = Send("GET", "/agent/autoheal-analytics-presigned-urls" + kQuery);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "null");
  EXPECT_EQ(
      log_.Count(
          "Webapp returned empty presigned URL map — analytics provider likely not configured"),
      1u);
  ASSERT_TRUE(web_->AddRoute(FakeRoute{
      .method = "GET", .path = path, .status = 403, .json = R"({"e":"no"})", .times = 1}));
  got = Send("GET", "/agent/autoheal-analytics-presigned-urls" + kQuery);
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, R"({"e":"no"})");
  // The list is valid JSON but no map of names to URLs, so it is answered as if the web
  // application could not be reached.
  ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "GET", .path = path, .json = "[1]", .times = 1}));
  got = Send("GET", "/agent/autoheal-analytics-presigned-urls" + kQuery);
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, "webapp unreachable\n");
}

TEST_F(LocatorCallbackTest, AutohealStarted) {
  auto got = PostJSON("/agent/autoheal-started" + kQuery,
                      R"({"elementId":42,"stepId":7,"originalLocatorType":"css",)"
                      R"("originalLocatorValue":"#old"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "application/json");
  // This answer ends with a line feed, as do the two "{}" answers below; the comparison is exact.
  EXPECT_EQ(got.body, "{\"stepResultUuid\":\"uuid-7\",\"testCaseResultId\":1001}\n");
  EXPECT_EQ(streamer_->pending, std::vector<std::string>{"7/42/css=#old"});
  got = PostJSON("/agent/autoheal-started" + kQuery, R"({"elementId":42,"stepId":8})");
  EXPECT_EQ(got.body, "{}\n");
  // Step 7 has a running result, but without an elementId the answer is empty all the same.
  got = PostJSON("/agent/autoheal-started" + kQuery, R"({"stepId":7})");
  EXPECT_EQ(got.body, "{}\n");
  // Three requests, two entries: one of the two answered with "{}" was still recorded as pending.
  EXPECT_EQ(streamer_->pending.size(), 2u);
  // The callback works on the run's own state alone, so the web application must see no request.
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace corvalt::agent::autoheal

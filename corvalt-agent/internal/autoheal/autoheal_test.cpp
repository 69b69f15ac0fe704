// The healing and AI callbacks through the agent's real HTTP surface against the fake web
// application: the runner's request in, the web application's calls out (checked byte for byte
// where the web application reads them), the answer back; the frame's errors; bodies past their
// limits; large uploads spilled to disk and removed; the process's proxy settings.
#include "corvalt-agent/internal/autoheal/autoheal.h"

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvalt-agent/internal/callback/callback_surface_test.h"
#include "corvalt-agent/internal/handler/handler.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/multipart.h"
#include "foundation/net/server.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"
#include "testing/support/captured_log.h"
#include "testing/support/run_program.h"

namespace corvalt::agent::autoheal {
namespace {

namespace fs = std::filesystem;
using callback::testing::kQuery;
using callback::testing::kWorktree;
using fakes::FakeRoute;
using fakes::FakeWebApp;
using nlohmann::json;

// Step results held in plain maps that a test fills directly. The lookups answer from these maps
// and the marking methods do nothing, so a test sees a handler's effect only in its HTTP calls and
// its answer. Handler threads read the maps without a lock; once the server runs, change them
// through CallbackTest::Edit and not in place.
class FakeStreamer final : public subtree::StepResultAccessor {
 public:
  std::vector<std::string> actions;
  std::map<int64_t, std::shared_ptr<const stepresult::StepEntityLite>> entities;
  std::map<int64_t, FailedStepLocator> running;

  // Keeps the newest `count` actions in their order: with five actions and a count of 2, the first
  // three are erased. A count of 0 gives an empty list. A negative count turns into a huge size_t
  // in the comparison, so nothing is erased and the end() - count step is not reached.
  std::vector<std::string> GetCompletedStepActions(int count) const override {
    std::vector<std::string> out = actions;
    if (out.size() > static_cast<size_t>(count)) out.erase(out.begin(), out.end() - count);
    return out;
  }
  // An unknown step id gives a null pointer, which is how the tests with step 99 reach the
  // handlers' fallbacks. The second argument is ignored, so a step is found by its id alone.
  std::shared_ptr<const stepresult::StepEntityLite> LookupStepEntity(
      int64_t step_id, const std::string&) const override {
    auto it = entities.find(step_id);
    return it == entities.end() ? nullptr : it->second;
  }
  void MarkFailedStepLocatorFired(int64_t) override {}
  void PushAutoHealPending(int64_t, int64_t, std::string_view, std::string_view) override {}
  // A step without a running result gives a default-constructed value, not an error.
  FailedStepLocator ResolveFailedStepLocatorContext(int64_t step_id) const override {
    auto it = running.find(step_id);
    return it == running.end() ? FailedStepLocator{} : it->second;
  }
  void SetReusedElementFieldDefs(int64_t, stepresult::RawMap) override {}
  bool WasFailedStepLocatorFired(int64_t) const override { return false; }
};

// One HTTP answer as the runner would see it. A status of 0 means that no answer arrived, since
// Send returns a default Reply after a transport failure.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// A recorded element as the web application stores it: a recorded button inside a form.
const char* kLoginEntry = R"J({
  "definition": "//button[@id='login']",
  "uiIdentifierEntity": {
    "id": 42, "name": " Login ", "locatorType": "xpath", "definition": "//button[@id='login']",
    "applicationVersionId": 9,
    "currentElement": {
      "tag": "BUTTON", "textContent": "  Log\n in ",
      "attribute": {"id": "login", "class": "btn\n\tprimary", "onclick": "go()", "title": null},
      "parents": [{"tag": "FORM", "attribute": {"id": "f"}, "textContent": "Sign"}, "junk",
                  {"attribute": {}}]
    }
  }
})J";

// Wires one running test case to the fake web application. SetUp registers the case under the
// worktree path that kQuery names, Start serves the real handlers over that registry, the Post
// helpers act as the runner, and Calls reads back what the handlers sent on. Start has to run
// before any Send, because base_ is empty until the server has its port; routes and Edit may come
// before or after it.
class CallbackTest : public fakes::FakeWebAppSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(web_, nullptr);
    ASSERT_TRUE(web_->Reset());
    temp_root_ = fs::path(temp_.path());
    streamer_ = std::make_shared<FakeStreamer>();
    streamer_->actions = {"Open page", "Type user"};
    auto step = std::make_shared<stepresult::StepEntityLite>();
    step->id = 7;
    step->action = "Click on Login";
    // The map value is the stored JSON text, not a parsed object, and the key decides the order in
    // which entries are tried. Step 7 has a single entry, so tests that depend on the order build
    // their own step.
    step->ui_identifiers_map = {{"a", kLoginEntry}};
    streamer_->entities[7] = step;
    // Filled by position: the step result's uuid, its run id, its test case result id and a flag.
    // The first three reach the web application as step_result_uuid, run_id and
    // asset_test_case_result_id when a generation request names this step.
    streamer_->running[7] = {"uuid-7", 77, 1001, true};

    run_ = std::make_shared<subtree::Context>();
    run_->AuthToken = "run-token";
    run_->WebappClient = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger,
                                             webapp::ClientOptions{.hostname = "pc"});
    run_->WebappBaseURL = web_->URL();
    run_->TestCaseResultID = 1001;
    // The two run ids are different on purpose in the expectations: 3003 is sent as executionRunId
    // in the healing contexts, while 77 is sent as run_id in the evidence of a generic generation.
    // Swapping them in a handler therefore shows up as a changed number.
    run_->EnvRunID = 3003;
    run_->ExecutionRunID = 77;
    run_->ApplicationType = "WebApplication";
    run_->ApplicationVersionID = 9;
    run_->Streamer = streamer_;
    registry_->Register(std::string(kWorktree), run_);
  }

  // The server may be null here, because a test can end before Start or fail inside it.
  void TearDown() override {
    if (server_) server_->Close();
  }

  // Changes the running case the way the runner does between cases: a new registration, so that
  // the handlers see the change through the registry's lock.
  void Edit(const std::function<void(subtree::Context&, FakeStreamer&)>& change) {
    // Both objects are copied because a handler still at work may hold the old ones. The copy is
    // shallow for the step entities: they stay shared and const, so a test that changes a step
    // puts a new one into the map. Since run_ and streamer_ then point to the copies, later edits
    // build on earlier ones until the test ends.
    auto next = std::make_shared<subtree::Context>(*run_);
    auto streamer = std::make_shared<FakeStreamer>(*streamer_);
    change(*next, *streamer);
    next->Streamer = streamer;
    streamer_ = streamer;
    run_ = next;
    registry_->Register(std::string(kWorktree), run_);
  }

  // Serves the callbacks (all other members 501) behind the agent's request interceptor.
  void Start(Options options = {}) {
    // Overrides whatever folder the caller's options hold, so that the checks with FilesUnder look
    // at the folder the handlers really use.
    options.temp_root = temp_root_;
    auto callbacks = callback::Placeholders();
    InstallHandlers(callbacks, registry_, log_.logger, std::move(options));
    auto h = handler::Handler::New(log_.logger, nullptr, nullptr, std::move(callbacks));
    h->SetMode("executor");
    auto routes = h->Routes();
    ASSERT_TRUE(routes) << routes.error().Message();
    server_ = std::make_unique<net::Server>(net::ServerOptions{.handler = *routes});
    ASSERT_TRUE(server_->Start());
    // The port is known only once the server has started, so the base address is built last.
    base_ = fmt::format("http://127.0.0.1:{}", server_->Port());
  }

  // Sends one request and reads up to 64 MiB of the answer. A transport failure is recorded as a
  // test failure and gives an empty Reply, so the caller's own expectations still run and show
  // which call it was.
  Reply Send(const std::string& method, const std::string& target, const std::string& content_type,
             net::RequestBody body) {
    net::ClientRequest r;
    r.method = method;
    r.url = base_ + target;
    if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
    r.body = std::move(body);
    auto resp = client_.DoBuffered(Context::Background(), std::move(r), 64 << 20);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    if (!resp) return {};
    return {resp->status, resp->headers.GetOr("Content-Type"), resp->body};
  }
  Reply PostJSON(const std::string& target, const std::string& body) {
    return Send("POST", target, "application/json", net::RequestBody::Bytes(body));
  }
  // A multipart call with "data" as a field and, when given, a "files" upload.
  Reply PostMultipart(const std::string& target, const std::string& data,
                      std::optional<std::pair<std::string, std::string>> file = std::nullopt) {
    net::MultipartWriter w;
    w.AddField("data", data);
    if (file) w.AddFile("files", file->first, file->second, "image/png");
    // Read in a statement of its own: inside the call below, C++ would leave open whether
    // ContentType or Finish is evaluated first.
    const std::string type = w.ContentType();
    return Send("POST", target, type, w.Finish());
  }

  // The web application's log without the admin calls; `path` filters when not empty.
  std::vector<fakes::RecordedRequest> Calls(const std::string& path = "") {
    std::vector<fakes::RecordedRequest> out;
    auto log = web_->Requests();
    EXPECT_TRUE(log);
    if (!log) return out;
    for (auto& r : *log) {
      if (path.empty() || r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  // The parts of a forwarded multipart body.
  static net::MultipartForm Parts(const fakes::RecordedRequest& r) {
    // When the boundary is missing, the expectation has already failed; the substitute "x" only
    // keeps the code from dereferencing an empty result, and the parse then reports its own
    // failure.
    auto boundary = net::MultipartBoundary(r.headers.GetOr("Content-Type"));
    EXPECT_TRUE(boundary);
    net::StringBodyReader body(r.body);
    auto form = net::ReadMultipartForm(body, boundary ? *boundary : "x");
    EXPECT_TRUE(form) << (form ? "" : form.error().Message());
    return form ? std::move(*form) : net::MultipartForm{};
  }

  // The headers shared by all multipart posts to the generation endpoint: the run's token is
  // there, the tracing headers are not. The client made in SetUp is given a hostname, yet
  // X-Agent-Hostname must be absent here too, so these posts must not pick up that client's extra
  // headers.
  static void ExpectGenerateHeaders(const fakes::RecordedRequest& r) {
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer run-token");
    EXPECT_FALSE(r.headers.Has("X-Request-Id"));
    EXPECT_FALSE(r.headers.Has("X-Origin-Request-Id"));
    EXPECT_FALSE(r.headers.Has("X-Agent-Hostname"));
    EXPECT_TRUE(r.headers.GetOr("Content-Type").starts_with("multipart/form-data; boundary="));
  }

  // Lists folders as well as files, so an empty result proves that the per-call folders are gone
  // too. The error_code overloads matter: the upload watcher walks this tree while a handler
  // deletes from it, and an entry that vanishes ends the walk instead of throwing. A folder that
  // does not exist gives an empty list.
  static std::vector<fs::path> FilesUnder(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  }

  // Members are destroyed in reverse order, so the client and the server go before the registry,
  // the temporary folder and the log that the handlers use. Keep server_ below them.
  testing::CapturedLog log_;
  testing::TempDir temp_;
  fs::path temp_root_;
  std::shared_ptr<subtree::Registry> registry_ = std::make_shared<subtree::Registry>();
  std::shared_ptr<subtree::Context> run_;
  std::shared_ptr<FakeStreamer> streamer_;
  std::unique_ptr<net::Server> server_;
  net::Client client_;
  std::string base_;
};

// The generic generation, the locator heal and the computer-use heal all post here; the "action"
// inside the data part tells them apart.
const std::string kGenerate = "/api/agents/agentic-test/generation/generate";

// The table fixes the order of the checks as well as the texts. A GET without a query answers 405,
// so the method comes before the worktree path; an unknown path with an empty body answers 404, so
// the registry lookup comes before the body is parsed.
TEST_F(CallbackTest, FrameErrorsAnswerPlainTextBeforeAnyCall) {
  Start();
  net::MultipartWriter no_data;
  no_data.AddField("other", "x");
  const std::string no_data_type = no_data.ContentType();
  // The case table needs plain bytes, while Finish gives a body that is read in pieces. The loop
  // stops on a read error or at zero bytes, the end of the body.
  const std::string no_data_body = [&] {
    auto b = no_data.Finish();
    std::string s;
    char buf[4096];
    for (;;) {
      auto n = b.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      s.append(buf, *n);
    }
    return s;
  }();
  struct Case {
    std::string method, target, content_type, body;
    int status;
    std::string text;  // the whole answer, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"GET", "/agent/gen-ai-heal", "", "", 405, "method not allowed\n"},
      {"PUT", "/agent/computer-use-heal" + kQuery, "", "", 405, "method not allowed\n"},
      {"GET", "/agent/computer-use-chain" + kQuery, "", "", 405, "method not allowed\n"},
      {"DELETE", "/agent/failure-analysis-validate" + kQuery, "", "", 405, "method not allowed\n"},
      {"POST", "/agent/gen-ai-heal", "", "", 400, "worktreePath query param is required\n"},
      {"POST", "/agent/agentic-test-generate?worktreePath=", "", "", 400,
       "worktreePath query param is required\n"},
      {"POST", "/agent/computer-use-chain", "application/json", "{}", 400,
       "worktreePath query param is required\n"},
      {"POST", "/agent/failure-analysis-validate?worktreePath=%2Fnope", "application/json", "{}",
       404, "no active execution for worktree\n"},
      {"POST", "/agent/gen-ai-heal?worktreePath=%2Fnope", "", "", 404,
       "no active execution for worktree\n"},
      {"POST", "/agent/gen-ai-heal" + kQuery, "application/json", "{}", 400,
       "invalid multipart body: request Content-Type isn't multipart/form-data\n"},
      {"POST", "/agent/gen-ai-heal" + kQuery, "multipart/form-data; boundary=b", "garbage", 400,
       "invalid multipart body: ..."},
      {"POST", "/agent/computer-use-heal" + kQuery, no_data_type, no_data_body, 400,
       "missing 'data' part in multipart request\n"},
      {"POST", "/agent/computer-use-chain" + kQuery, "application/json", "[1]", 400,
       "invalid request JSON: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}\n"},
      {"POST", "/agent/computer-use-chain" + kQuery, "application/json", "null", 400,
       "invalid request JSON: json: cannot unmarshal null into Go value of type "
       "map[string]interface {}\n"},
      {"POST", "/agent/computer-use-chain" + kQuery, "application/json", "{\"a\":", 400,
       "invalid request JSON: unexpected EOF\n"},
      {"POST", "/agent/failure-analysis-validate" + kQuery, "application/json",
       R"({"analysisId": 5})", 400,
       "invalid body: json: cannot unmarshal number 5 into Go struct field "
       "validateRequest.analysisId of type string\n"},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, c.target, c.content_type, net::RequestBody::Bytes(c.body));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // An expected text that ends in "..." is compared without those three characters, as a prefix.
    // This is for the malformed multipart body, where the tail is the parser's own wording.
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(r.body.starts_with(c.text.substr(0, c.text.size() - 3))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.text) << c.method << " " << c.target;
    }
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << c.target;
  }
  // Data texts that the routes cannot read.
  struct DataCase {
    std::string route, data, text;
  };
  // These requests pass the frame, so each has a readable data part that fails at the next stage.
  // "not json" is reported at offset 1 because its 'n' looks like the start of null and the 'o'
  // does not fit. An action that is empty or not a string gets the same answer as a missing one.
  for (const auto& c : std::vector<DataCase>{
           {"/agent/gen-ai-heal", "not json",
            "invalid data JSON: json: invalid character 'o' in "
            "literal null (offset 1)\n"},
           {"/agent/gen-ai-heal", R"({"stepId":"7"})",
            "invalid data JSON: json: cannot unmarshal string into Go struct field "
            "genAIHealData.stepId of type int64\n"},
           {"/agent/computer-use-heal", R"({"displayWidthPx":1.5})",
            "invalid data JSON: json: cannot unmarshal number 1.5 into Go struct field "
            "cuHealData.displayWidthPx of type int64\n"},
           {"/agent/agentic-test-generate", "[]",
            "invalid data JSON: json: cannot unmarshal array into Go value of type "
            "map[string]interface {}\n"},
           {"/agent/agentic-test-generate", R"({"action":""})", "missing 'action' in data part\n"},
           {"/agent/agentic-test-generate", R"({"action":7})", "missing 'action' in data part\n"},
       }) {
    auto r = PostMultipart(c.route + kQuery, c.data);
    EXPECT_EQ(r.status, 400) << c.data;
    EXPECT_EQ(r.body, c.text);
  }
  // The id becomes part of the forwarded path, so a slash or a space must be refused before the
  // call. For the valid id the test asks only for something other than 400, as the status then
  // comes from the web application.
  for (const auto& [id, ok] : std::vector<std::pair<std::string, bool>>{
           {"a_b", false}, {"a b", false}, {"a/b", false}, {"", false}, {"FA-12-x", true}}) {
    auto r = PostJSON(
        "/agent/failure-analysis-validate" + kQuery,
        json{{"analysisId", id}, {"recordedName", "Login"}, {"resolved", {{"tagName", "a"}}}}
            .dump());
    if (ok) {
      EXPECT_NE(r.status, 400) << id;
    } else {
      EXPECT_EQ(r.status, 400) << id;
      EXPECT_EQ(r.body, "analysisId must match [A-Za-z0-9-]+\n");
    }
  }
  // Only the one valid validation reached the web application.
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/agents/agentic-test/v1/failure-analysis/FA-12-x/validate");
  // Every call's temporary folder is gone.
  EXPECT_TRUE(FilesUnder(temp_root_).empty());
}

TEST_F(CallbackTest, DataMayComeAsAFilePart) {
  Start();
  // Sends "data" twice, as a field and as a file, to show which one counts. An empty field gives
  // way to the file's content; when both are empty the part counts as missing and the answer is
  // 400.
  auto send = [&](const std::string& field, const std::string& file) {
    net::MultipartWriter w;
    w.AddField("data", field);
    w.AddFile("data", "data.json", file, "application/json");
    const std::string type = w.ContentType();
    return Send("POST", "/agent/agentic-test-generate" + kQuery, type, w.Finish());
  };
  auto r = send("", R"({"action":"from-file"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto gen = Calls(kGenerate);
  ASSERT_EQ(gen.size(), 1u);
  // Decoding the forwarded field proves that the file's text, and not the empty field, became the
  // request.
  EXPECT_EQ(json::parse(Parts(gen[0]).values[0].second)["action"], "from-file");
  // No upload is forwarded: the "data" file part is not a screenshot.
  EXPECT_TRUE(Parts(gen[0]).files.empty());
  r = send("", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "missing 'data' part in multipart request\n");
}

TEST_F(CallbackTest, GenAIHealSendsTheEnrichedContextAndAnswersTheLocator) {
  Start();
  ASSERT_TRUE(web_->AddRoute({.method = "GET",
                              .path = "/api/agents/auto-heal/context/42",
                              .json = R"({"recorderScreenshots":{
                                "elementScreenshotPresignedUrl":"https://s/page.png",
                                "croppedElementScreenshotPresignedUrl":""},
                                "previousHealContext":[{"key":"k1","locatorValue":"#old",
                                "reasoning":"r","result":"FAILED"}]})"}));
  // The reply holds two answers, one at the top and one inside "output", and the nested one has to
  // win: #login-new with 87, not //top with 3. The type "CSS" comes back in lower case, and the
  // second backup is dropped because its value is empty.
  ASSERT_TRUE(web_->AddRoute({.method = "POST",
                              .path = kGenerate,
                              .json = R"({"locatorType":"XPATH","locatorValue":"//top",
         "confidenceData":{"confidenceScore":3},
         "output":{"primaryLocator":{"type":"CSS","value":"#login-new"},
         "backups":[{"type":"xpath","value":"//b","source":"codenav"},{"type":"css","value":""}],
         "confidenceData":{"confidenceScore":87,"explanation":"e"},"outcome":"HEALED"}})"}));
  // The runner's own view differs from the recording so that the chosen source is visible. The
  // recorded action "Click on Login" replaces "click login", and the recorded definition becomes
  // failedElement in place of the css locator. The name, however, is the runner's "Login button".
  auto r = PostMultipart("/agent/gen-ai-heal" + kQuery,
                         R"({"elementDescription":"Login button","elementId":42,"stepId":7,
                             "stepAction":"click login","originalLocatorType":"css",
                             "originalLocatorValue":"#login","pageSource":"<html></html>"})",
                         std::pair{"../../etc/shot.png", "PNG-BYTES"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(
      r.body,
      R"({"locatorType":"css","locatorValue":"#login-new","confidence":87,"outcome":"HEALED",)"
      R"("backups":[{"type":"xpath","value":"//b","source":"codenav"}]})"
      "\n");

  auto ctx_calls = Calls("/api/agents/auto-heal/context/42");
  ASSERT_EQ(ctx_calls.size(), 1u);
  // The version id comes from the recorded element of step 7, the step id from the runner's
  // request.
  EXPECT_EQ(ctx_calls[0].query, "applicationVersionId=9&testStepId=7");
  EXPECT_EQ(ctx_calls[0].headers.Get("Authorization"), "Bearer run-token");
  auto gen = Calls(kGenerate);
  ASSERT_EQ(gen.size(), 1u);
  ExpectGenerateHeaders(gen[0]);
  auto parts = Parts(gen[0]);
  ASSERT_EQ(parts.values.size(), 1u);
  EXPECT_EQ(parts.values[0].first, "data");
  EXPECT_EQ(
      parts.values[0].second,
      R"({"action":"auto-heal-by-context","context":{"applicationType":"WebApplication",)"
      R"("elementId":42,"executionRunId":3003,"failedElement":"//button[@id='login']",)"
      R"("failedElementName":"Login button","failedStepContext":"Click on Login","failedStepId":7,)"
      R"("pageSource":"\u003chtml\u003e\u003c/html\u003e","parentHtmlContext":)"
      R"("Parent #1 \u003cform id=\"f\"\u003eSign\u003c/form\u003e\nParent #3 \u003cdiv\u003e\u003c/div\u003e\n",)"
      R"("previousHealContext":[{"key":"k1","locatorValue":"#old","reasoning":"r","result":"FAILED"}],)"
      R"("recorderPageScreenshot":"https://s/page.png","stepResultUuid":"uuid-7",)"
      R"("testCaseRunId":1001,"testSteps":"#1 Open page\n#2 Type user\n"}})");
  // The upload keeps only the last element of its name.
  ASSERT_EQ(parts.files.size(), 1u);
  EXPECT_EQ(parts.files[0].field, "files");
  EXPECT_EQ(parts.files[0].filename, "shot.png");
  EXPECT_EQ(parts.files[0].content, "PNG-BYTES");
  // The parsed form keeps only the names and values of fields, so the data part's own content type
  // has to be looked for in the raw body.
  EXPECT_TRUE(gen[0].body.find("Content-Type: application/json\r\n") != std::string::npos);
  EXPECT_TRUE(FilesUnder(temp_root_).empty());
}

// The recorded element's application version id goes into the context query only as a whole
// positive number: a fraction or a number past int64 is ignored with a warning, never cut or
// wrapped into some other version's id.
TEST_F(CallbackTest, GenAIHealTakesOnlyAWholeApplicationVersionId) {
  Start();
  // Three outcomes are told apart. A whole positive number is used, also when written 9.0. Zero
  // and negative whole numbers are left out silently. Everything else is left out with a warning:
  // 5.7, 1e300, a number in quotes, and 18446744073709551615, which is 2^64 - 1 and thus past
  // int64.
  struct Case {
    const char* version;
    std::string query;
    bool warned;
  } cases[] = {
      {"9", "applicationVersionId=9&testStepId=7", false},
      {"9.0", "applicationVersionId=9&testStepId=7", false},
      {"0", "testStepId=7", false},
      {"-3", "testStepId=7", false},
      {"1e300", "testStepId=7", true},
      {"-1e300", "testStepId=7", true},
      {"5.7", "testStepId=7", true},
      {"18446744073709551615", "testStepId=7", true},
      {"\"9\"", "testStepId=7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_TRUE(web_->Reset());
    Edit([&](subtree::Context&, FakeStreamer& s) {
      // The registered step is const and shared, so a copy is changed and put in its place. The
      // entry starts from kLoginEntry in each round, so one case's version does not leak into the
      // next.
      auto step = std::make_shared<stepresult::StepEntityLite>(*s.entities[7]);
      std::string entry = kLoginEntry;
      // Must match the spacing in kLoginEntry exactly. If the text is not found, find returns npos
      // and replace throws std::out_of_range, which fails the test instead of quietly testing the
      // old version.
      const std::string from = "\"applicationVersionId\": 9";
      entry.replace(entry.find(from), from.size(),
                    std::string("\"applicationVersionId\": ") + c.version);
      step->ui_identifiers_map = {{"a", entry}};
      s.entities[7] = step;
    });
    // The captured log runs on across the rounds, as Reset concerns only the web application. The
    // warning is therefore judged by the rise in its count, not by the count itself.
    const size_t warnings_before = log_.Count("ignoring element's application version id");
    auto r = PostMultipart("/agent/gen-ai-heal" + kQuery,
                           R"({"elementDescription":"Login button","elementId":42,"stepId":7})");
    EXPECT_EQ(r.status, 200) << r.body;
    auto ctx_calls = Calls("/api/agents/auto-heal/context/42");
    ASSERT_EQ(ctx_calls.size(), 1u);
    EXPECT_EQ(ctx_calls[0].query, c.query);
    EXPECT_EQ(log_.Count("ignoring element's application version id") > warnings_before,
              c.warned);
  }
}

TEST_F(CallbackTest, GenAIHealContextRules) {
  Start();
  // One request and the context it must lead to. app_type and resolved set the run's type,
  // `expect` lists members with their values, and `absent` lists members that must not be sent at
  // all, not even as null.
  struct Case {
    std::string name;
    std::string data;
    std::string app_type, resolved;
    std::string action;
    json expect;  // members of the sent context that must match
    std::vector<std::string> absent;
  };
  // One element recorded on both platforms. The iOS screenshots are empty and the Android ones are
  // not, so a handler that picked the run's own platform would send visibly different values.
  const std::string unified_ctx = R"({"unifiedElementContext":{
      "primaryLocators":[{"appType":"AndroidNative","locatorType":"id","value":"btn"},
                         {"appType":"IOSNative","locatorType":"name","value":"Btn"}],
      "screenshots":[{"appType":"AndroidNative","pageScreenshotUrl":"a-page","elementScreenshotUrl":"a-el"},
                     {"appType":"IOSNative","pageScreenshotUrl":"","elementScreenshotUrl":""}]}})";
  // The first two cases separate an unknown step from no step. With the unknown id 99 the recent
  // steps are still listed and the runner's "tap it" is used; with no id, testSteps is empty and
  // the element is put together from type and value, css and #s giving "css=#s". Placeholder
  // learning changes the action sent and takes the recorded "Click on Login" over the runner's
  // "x".
  const std::vector<Case> cases = {
      {"unknown step: runner's action, recent steps, empty parents",
       R"({"stepId":99,"stepAction":"tap it","pageSource":"p"})",
       "WebApplication",
       "",
       "auto-heal-by-context",
       {{"failedStepContext", "tap it"},
        {"testSteps", "#1 Open page\n#2 Type user\n"},
        {"parentHtmlContext", ""},
        {"failedStepId", 99}},
       {"stepResultUuid", "failedElement", "failedElementName", "elementId"}},
      {"no step: empty texts and the failed locator as the element",
       R"({"elementDescription":"Save","originalLocatorType":"css","originalLocatorValue":"#s"})",
       "WebApplication",
       "",
       "auto-heal-by-context",
       {{"testSteps", ""},
        {"parentHtmlContext", ""},
        {"failedStepContext", ""},
        {"failedElement", "css=#s"},
        {"failedElementName", "Save"}},
       {"failedStepId", "stepAction", "elementName"}},
      {"placeholder learning",
       R"({"isPlaceholder":true,"stepId":7,"stepAction":"x"})",
       "WebApplication",
       "",
       "velaro-learn-test-step",
       {{"stepAction", "Click on Login"}, {"failedStepContext", "Click on Login"}},
       {"elementName", "failedElement"}},
      {"unified iOS run gets the Android locators and screenshots",
       R"({"elementId":5,"elementDescription":"Btn"})",
       "Unified",
       "IOSNative",
       "auto-heal-by-context",
       {{"applicationType", "IOSNative"},
        {"other_platform_context",
         {{"appType", "AndroidNative"},
          {"locators",
           json::array({{{"appType", "AndroidNative"}, {"locatorType", "id"}, {"value", "btn"}}})},
          {"pageScreenshot", "a-page"},
          {"elementScreenshot", "a-el"}}}},
       {}},
      {"unified run resolved to web: no other platform",
       R"({"elementId":5})",
       "Unified",
       "WebApplication",
       "auto-heal-by-context",
       {{"applicationType", "WebApplication"}},
       {"other_platform_context"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(web_->Reset());
    ASSERT_TRUE(web_->AddRoute(
        {.method = "GET", .path = "/api/agents/auto-heal/context/5", .json = unified_ctx}));
    // Edits last from round to round, so both types are written each time, also when the resolved
    // one is empty.
    Edit([&](subtree::Context& c2, FakeStreamer&) {
      c2.ApplicationType = c.app_type;
      c2.ResolvedAppType = c.resolved;
    });
    auto r = PostMultipart("/agent/gen-ai-heal" + kQuery, c.data);
    EXPECT_EQ(r.status, 200) << r.body;
    auto gen = Calls(kGenerate);
    ASSERT_EQ(gen.size(), 1u);
    auto parts = Parts(gen[0]);
    ASSERT_EQ(parts.values.size(), 1u);
    auto sent = json::parse(parts.values[0].second);
    EXPECT_EQ(sent["action"], c.action);
    // Only the listed members are compared; others may be present. Indexing a non-const json
    // object with a missing key inserts null, so a member that was not sent fails the comparison
    // instead of throwing.
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(sent["context"][k], v) << k;
    for (const auto& k : c.absent) EXPECT_FALSE(sent["context"].contains(k)) << k;
    // For a unified run the context is asked for with this one parameter, without a version or
    // step id, since the answer has to cover both platforms.
    if (c.app_type == "Unified") {
      auto ctx_calls = Calls("/api/agents/auto-heal/context/5");
      ASSERT_EQ(ctx_calls.size(), 1u);
      EXPECT_EQ(ctx_calls[0].query, "unified=true");
    }
  }
}

TEST_F(CallbackTest, GenerationFailuresCarryTheWebApplicationsBody) {
  Start();
  struct Case {
    int status;
    std::string body;
    std::string heal_answer;  // gen-ai-heal (500)
  };
  // Only 200 counts as success here, so even 201 is an error. A readable reply without a locator
  // or an outcome fails as well, and the web application's body is quoted in each message. All of
  // them reach the runner as 500.
  for (const auto& c : std::vector<Case>{
           {500, "boom", "gen AI heal error: agentic-test generate returned status 500: boom\n"},
           {201, "{}", "gen AI heal error: agentic-test generate returned status 201: {}\n"},
           {200, "{}",
            "gen AI heal error: agentic-test generate returned empty locator (body: {})\n"},
           {200, "[1]",
            "gen AI heal error: parsing agentic-test generate response: json: cannot unmarshal "
            "array into Go value of type agenticHealResponse (body: [1])\n"},
       }) {
    ASSERT_TRUE(web_->Reset());
    ASSERT_TRUE(
        web_->AddRoute({.method = "POST", .path = kGenerate, .status = c.status, .body = c.body}));
    auto r = PostMultipart("/agent/gen-ai-heal" + kQuery, R"({"pageSource":"p"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.heal_answer);
  }
  ASSERT_TRUE(web_->Reset());
  ASSERT_TRUE(web_->AddRoute({.method = "POST", .path = kGenerate, .status = 500, .body = "boom"}));
  auto r = PostMultipart("/agent/agentic-test-generate" + kQuery, R"({"action":"summarize"})");
  // The generic route answers 502 for the same upstream failure that the heal reports as 500, and
  // its message names the runner's own action twice.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            "agentic-test summarize error: agentic-test summarize returned status 500: boom\n");
  // A reply of 0 confidence answers null; an outcome without a value is an answer.
  ASSERT_TRUE(web_->Reset());
  // Unlike the bare {} above, this reply has an outcome and is therefore passed on although it has
  // no locator. The type "css" is not reported without a value, and the backups member is left out
  // when there are none.
  ASSERT_TRUE(
      web_->AddRoute({.method = "POST",
                      .path = kGenerate,
                      .json = R"({"outcome":"NOT_FOUND","confidenceData":{"confidenceScore":0},
                   "output":{"primaryLocator":{"type":"css","value":""}}})"}));
  r = PostMultipart("/agent/gen-ai-heal" + kQuery, R"({"pageSource":"p"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"locatorType":"","locatorValue":"","confidence":null,"outcome":"NOT_FOUND"})"
            "\n");
}

TEST_F(CallbackTest, AgenticGenerateStampsTheRunAndPassesTheReplyThrough) {
  Start();
  // The running step gets ids that differ from the run's own, 55 and 1002 against 77 and 1001, so
  // that each expected number shows whether the step or the run supplied it. The resolved type
  // differs from the run's type for the same reason.
  Edit([](subtree::Context& c, FakeStreamer& s) {
    c.RootTestCaseResultID = 900;
    c.ApplicationType = "Unified";
    c.ResolvedAppType = "AndroidNative";
    s.running[7] = {"uuid-7", 55, 1002, true};
  });
  // The space before the colon and the trailing zero in 2.50 would not survive decoding and
  // encoding again, so equality below proves that the bytes were copied.
  const std::string reply = R"({"whatever" : [1, 2.50, "x"]})";
  ASSERT_TRUE(web_->AddRoute({.method = "POST", .path = kGenerate, .json = reply}));
  struct Case {
    std::string data;
    json context;
  };
  // A context that is not an object, such as "oops", is replaced by a new one. The second case
  // finds step 7 although its id is a string: the runner's "mine" stays, but its run_id 1 is
  // overwritten with the step's 55. With the id -7 no step is found, so the run's 1001 and 77 are
  // used and step_result_uuid is absent. The root result id 900 is the same in each case.
  for (
      const auto& c : std::vector<Case>{
          {R"({"action":"summarize","context":"oops","extra":{"b":1,"a":2}})",
           {{"applicationType", "AndroidNative"},
            {"evidence",
             {{"test_case_result_id", 900}, {"asset_test_case_result_id", 1001}, {"run_id", 77}}}}},
          {R"({"action":"summarize","context":{"failedStepId":"7","evidence":{"mine":true,"run_id":1}}})",
           {{"applicationType", "AndroidNative"},
            {"failedStepId", "7"},
            {"evidence",
             {{"mine", true},
              {"step_result_uuid", "uuid-7"},
              {"test_case_result_id", 900},
              {"asset_test_case_result_id", 1002},
              {"run_id", 55}}}}},
          {R"({"action":"summarize","context":{"failedStepId":-7}})",
           {{"applicationType", "AndroidNative"},
            {"failedStepId", -7},
            {"evidence",
             {{"test_case_result_id", 900}, {"asset_test_case_result_id", 1001}, {"run_id", 77}}}}},
      }) {
    // Clears the recorded calls but keeps the route, which was added once before the loop. A Reset
    // here would lose the reply.
    ASSERT_TRUE(web_->ClearRequests());
    auto r = PostMultipart("/agent/agentic-test-generate" + kQuery, c.data, std::pair{"", "IMG"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, reply);  // unchanged bytes
    auto gen = Calls(kGenerate);
    ASSERT_EQ(gen.size(), 1u);
    ExpectGenerateHeaders(gen[0]);
    auto parts = Parts(gen[0]);
    ASSERT_EQ(parts.values.size(), 1u);
    auto sent = json::parse(parts.values[0].second);
    EXPECT_EQ(sent["context"], c.context) << c.data;
    EXPECT_EQ(sent["action"], "summarize");
    // An upload without a name is forwarded as "screenshot.png".
    ASSERT_EQ(parts.files.size(), 1u);
    EXPECT_EQ(parts.files[0].filename, "screenshot.png");
  }
  // The runner's other members travel as they are, keys in ascending order.
  ASSERT_TRUE(web_->ClearRequests());
  PostMultipart("/agent/agentic-test-generate" + kQuery,
                R"({"z":1,"action":"a","m":{"y":"<b>","x":null}})");
  auto gen = Calls(kGenerate);
  ASSERT_EQ(gen.size(), 1u);
  auto parts = Parts(gen[0]);
  // No failed step is named, so the evidence carries the run's ids. The text form also shows that
  // sorting and escaping reach into nested members, and that the runner's null is kept.
  EXPECT_EQ(parts.values[0].second,
            R"({"action":"a","context":{"applicationType":"AndroidNative","evidence":)"
            R"({"asset_test_case_result_id":1001,"run_id":77,"test_case_result_id":900}},)"
            R"("m":{"x":null,"y":"\u003cb\u003e"},"z":1})");
}

TEST_F(CallbackTest, ComputerUseHealAddsTheRecordedTargetAndAnswersTheDecision) {
  Start();
  // The first entry in key order has no fact (only an id): the second one is the target.
  auto step = std::make_shared<stepresult::StepEntityLite>();
  step->id = 8;
  // Entry "c" has a usable name as well, so a recordedElementName of "Login" proves that the
  // search stops at the first usable entry instead of taking the last.
  step->ui_identifiers_map = {{"a", R"({"uiIdentifierEntity":{"id":1}})"},
                              {"b", kLoginEntry},
                              {"c", R"({"uiIdentifierName":"Other"})"}};
  Edit([&](subtree::Context&, FakeStreamer& s) { s.entities[8] = step; });
  // Only rec-page is expected in the request. The runner already sends a cropped screenshot, so
  // rec-crop must not replace it.
  ASSERT_TRUE(web_->AddRoute({.method = "GET",
                              .path = "/api/agents/ui-identifiers/screenshots/42",
                              .json = R"({"elementScreenshotPresignedUrl":"rec-page",
                                          "croppedElementScreenshotPresignedUrl":"rec-crop"})"}));
  // The decision lies inside "output" with the error next to it; the runner gets both merged into
  // one flat object.
  ASSERT_TRUE(web_->AddRoute(
      {.method = "POST",
       .path = kGenerate,
       .json = R"({"output":{"action":"left_click","coordinate":[3,4]},"error":"e1"})"}));
  // The locator shows how the runner's values and the recording are combined member by member:
  // "#mine" is kept because it is not empty, while the empty type is filled with the recorded
  // "xpath".
  auto r = PostMultipart("/agent/computer-use-heal" + kQuery,
                         R"({"displayWidthPx":1280,"displayHeightPx":720,"testStepIntent":"log in",
                             "pageUrl":"https://app/x","elementId":42,"stepId":8,
                             "previousAttempts":[{"n":1}],"recordedLocatorValue":"#mine",
                             "recordedLocatorType":"","croppedElementScreenshotUrl":"runner-crop"})",
                         std::pair{"s.png", "IMG"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"action":"left_click","coordinate":[3,4],"error":"e1"})"
                    "\n");
  auto gen = Calls(kGenerate);
  ASSERT_EQ(gen.size(), 1u);
  ExpectGenerateHeaders(gen[0]);
  auto parts = Parts(gen[0]);
  ASSERT_EQ(parts.values.size(), 1u);
  // No mode was sent, so AUTOHEAL is filled in. Recorded texts are tidied: " Login " is trimmed,
  // and the line breaks in "  Log\n in " and in the class become single spaces. The onclick and
  // the null title are not passed on. The previous steps travel as an array here, not as the
  // numbered text of the locator heal.
  EXPECT_EQ(parts.values[0].second,
            R"({"action":"computer-use-heal","context":{"applicationType":"WebApplication",)"
            R"("croppedElementScreenshotUrl":"runner-crop","displayHeightPx":720,)"
            R"("displayWidthPx":1280,"executionRunId":3003,"mode":"AUTOHEAL",)"
            R"("pageUrl":"https://app/x","previousAttempts":[{"n":1}],)"
            R"("previousSteps":["Open page","Type user"],)"
            R"("recordedElementAttributes":{"class":"btn primary","id":"login"},)"
            R"("recordedElementName":"Login","recordedElementTag":"BUTTON",)"
            R"("recordedElementText":"Log in","recordedLocatorType":"xpath",)"
            R"("recordedLocatorValue":"#mine","recordedPageScreenshotUrl":"rec-page",)"
            R"("testCaseRunId":1001,"testStepIntent":"log in"}})");
  EXPECT_EQ(parts.files.size(), 1u);

  // Another mode gets neither the recorded facts nor the recorder screenshots; a reply without
  // "output" is the decision itself.
  ASSERT_TRUE(web_->Reset());
  ASSERT_TRUE(web_->AddRoute(
      {.method = "POST", .path = kGenerate, .json = R"({"action":"type","text":"x"})"}));
  // The runner's own recordedElementTag must survive in this mode, since only the agent's
  // additions are left out.
  r = PostMultipart("/agent/computer-use-heal" + kQuery,
                    R"({"mode":"EXPLORE","elementId":42,"stepId":8,"recordedElementTag":"a"})");
  EXPECT_EQ(r.body, R"({"action":"type","text":"x"})"
                    "\n");
  gen = Calls(kGenerate);
  ASSERT_EQ(gen.size(), 1u);
  auto sent = json::parse(Parts(gen[0]).values[0].second)["context"];
  EXPECT_EQ(sent["mode"], "EXPLORE");
  EXPECT_EQ(sent["recordedElementTag"], "a");
  EXPECT_FALSE(sent.contains("recordedElementName"));
  EXPECT_FALSE(sent.contains("recordedPageScreenshotUrl"));
  // The screenshots must not merely be missing from the request; they must not be fetched at all.
  EXPECT_TRUE(Calls("/api/agents/ui-identifiers/screenshots/42").empty());

  ASSERT_TRUE(web_->Reset());
  ASSERT_TRUE(web_->AddRoute({.method = "POST", .path = kGenerate, .status = 502, .body = "x"}));
  r = PostMultipart("/agent/computer-use-heal" + kQuery, R"({})");
  // The upstream 502 is not copied: this heal answers 500, like the locator heal and unlike the
  // generic generation.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "computer-use heal error: agentic-test generate returned status 502: x\n");
}

TEST_F(CallbackTest, ComputerUseChainForwardsWithTheApplicationType) {
  Start();
  // The resolved type has to win twice in this test: over the run's "Unified" and over the
  // "theirs" that the runner sends.
  Edit([](subtree::Context& c, FakeStreamer&) {
    c.ApplicationType = "Unified";
    c.ResolvedAppType = "IOSNative";
  });
  const std::string path = "/api/agents/codenav/generate-locators";
  // A case without json_body answers with the raw text in `body`, which allows replies that are
  // empty or not JSON. `want` and `answer` are what the runner receives.
  struct Case {
    int status;
    std::optional<std::string> json_body;
    std::string body;
    int want;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{
           {200, R"({"z":1,"a":"<"})", "", 200,
            R"({"a":"\u003c","z":1})"
            "\n"},
           {200, std::nullopt, "", 200, "null\n"},
           {500, R"({"error":"x"})", "", 502, "codenav generate-locators status 500\n"},
           {500, std::nullopt, "oops", 502,
            "codenav generate-locators error: decoding response: json: invalid character 'o' "
            "looking for beginning of value (offset 0)\n"},
           {200, R"([1])", "", 502,
            "codenav generate-locators error: decoding response: json: cannot unmarshal array "
            "into Go value of type map[string]interface {}\n"},
       }) {
    ASSERT_TRUE(web_->Reset());
    ASSERT_TRUE(web_->AddRoute(
        {.method = "POST", .path = path, .status = c.status, .body = c.body, .json = c.json_body}));
    auto r = PostJSON("/agent/computer-use-chain" + kQuery,
                      R"({"applicationType":"theirs","action":{"x":1}})");
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.body, c.answer);
    auto calls = Calls(path);
    ASSERT_EQ(calls.size(), 1u);
    // The replacement happens in the body that is sent on, while the runner's other member stays
    // as it was.
    EXPECT_EQ(calls[0].body, R"({"action":{"x":1},"applicationType":"IOSNative"})");
    EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer run-token");
  }
}

TEST_F(CallbackTest, FailureAnalysisValidation) {
  Start();
  const std::string path = "/api/agents/agentic-test/v1/failure-analysis/fa-1/validate";
  auto step = std::make_shared<stepresult::StepEntityLite>();
  step->id = 9;
  // The ids are stored as strings but the request below sends the number 78, so the two forms must
  // match. The wanted entry is the second one, so simply taking the first would give the name
  // "First".
  step->ui_identifiers_map = {
      {"a", R"({"uiIdentifierName":"First","uiIdentifierEntity":{"id":"77"}})"},
      {"b", R"({"uiIdentifierEntity":{"id":"78","name":"Target","currentElement":{
                "tag":"INPUT","textContent":"","attribute":{"id":"q","data-qa":"search"},
                "parents":[{"tag":"BODY"},{"tag":"DIV","attribute":{"id":" Main "}},{"tag":"span"}]}}})"}};
  Edit([&](subtree::Context&, FakeStreamer& s) { s.entities[9] = step; });
  // A 404 with a JSON body shows that an upstream error status is passed on and not turned into an
  // error of the agent.
  ASSERT_TRUE(web_->AddRoute(
      {.method = "POST", .path = path, .status = 404, .json = R"({"verdict":"mismatch"})"}));
  auto r = PostJSON("/agent/failure-analysis-validate" + kQuery, R"({
      "analysisId":"fa-1","stepId":9,"elementId":78,"recordedName":"ignored",
      "resolved":{"tagName":" input ","accessibleName":"","textContent":"",
        "attributes":{"aria-label":" Find  it ","n":5},
        "parentHierarchy":[{"tagName":"X","attributes":{}},{"tagName":"DIV","level":2},
                           {"tagName":"form","level":1,"attributes":{"id":7}},
                           {"tagName":"main","level":0,"attributes":{"id":"M"}}]}})");
  // The web application's answer comes back as it is.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"verdict":"mismatch"})");
  auto calls = Calls(path);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer run-token");
  // Both ancestor paths are written as lower-case tags with the trimmed, lower-case id after a #,
  // so " Main " gives div#main. The resolved ancestors are ordered by level: main at 0, form at 1,
  // DIV at 2. The entry X, which has no level, does not appear, and the numeric id of the form is
  // not used. The name "Find it" comes from the aria-label, whose own value stays untidied among
  // the attributes.
  EXPECT_EQ(calls[0].body,
            R"({"recorded":{"ancestor_path":["body","div#main","span"],)"
            R"("attributes":{"data-qa":"search","id":"q"},"label":"Target","name":"Target",)"
            R"("role":"INPUT","tag":"INPUT"},"resolved":{"ancestor_path":["main#m","form","div"],)"
            R"("attributes":{"aria-label":" Find  it ","n":5},"name":"Find it","role":"input",)"
            R"("tag":"input"}})");

  // Without an element id, the first entry with a fact; without a step, only the runner's name.
  struct Case {
    std::string body;
    int status;
    std::string recorded;  // "" when no call is expected
  };
  // A validation needs something on both sides. With no recorded name or with an empty resolved
  // element there is nothing to compare, so the runner gets 204 with no body and the web
  // application is not called. The runner's recordedName counts only when no recorded element is
  // found: the first case has step 9 and takes "First".
  for (const auto& c : std::vector<Case>{
           {R"({"analysisId":"fa-1","stepId":9,"resolved":{"tagName":"a"}})", 200,
            R"({"label":"First","name":"First"})"},
           {R"({"analysisId":"fa-1","recordedName":" Save ","resolved":{"textContent":"Go"}})", 200,
            R"({"label":"Save","name":"Save"})"},
           {R"({"analysisId":"fa-1","resolved":{"textContent":"Go"}})", 204, ""},
           {R"({"analysisId":"fa-1","recordedName":"Save","resolved":{}})", 204, ""},
       }) {
    // Also drops the 404 route from above, so the fake's built-in answer is what comes back.
    ASSERT_TRUE(web_->Reset());
    auto reply = PostJSON("/agent/failure-analysis-validate" + kQuery, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    auto sent = Calls(path);
    if (c.recorded.empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(reply.body, "");
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].body)["recorded"], json::parse(c.recorded)) << c.body;
    EXPECT_EQ(reply.body, R"({"analysisId":"fa-1","match":true})");  // the fake's own answer
  }

  // Both the address and the client are changed, so that no path to the working fake remains.
  // Nothing is expected to listen on port 1, so the connection fails at once and there is no
  // deadline to wait for.
  Edit([&](subtree::Context& c, FakeStreamer&) {
    c.WebappBaseURL = "http://127.0.0.1:1";
    c.WebappClient = webapp::Client::New("http://127.0.0.1:1", "1", "HYBRID", log_.logger);
  });
  r = PostJSON("/agent/failure-analysis-validate" + kQuery,
               R"({"analysisId":"fa-1","recordedName":"a","resolved":{"tagName":"a"}})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "webapp unreachable\n");
}

TEST_F(CallbackTest, LargeUploadSpillsToAPrivateFileRemovedAfterTheCall) {
  Start();
  // The web application holds its answer until the test has seen the spilled upload.
  ASSERT_TRUE(web_->AddRoute(
      {.method = "POST", .path = kGenerate, .json = R"({"ok":true})", .delay_ms = 1500}));
  // 40 MiB, or 41,943,040 bytes: enough for the upload to be written to disk instead of being kept
  // in memory.
  const std::string big(40 << 20, 'x');
  // Atomic because the watcher thread writes them while the test's thread is still inside the
  // request.
  std::atomic<bool> seen{false};
  std::atomic<bool> private_file{false};
  // Polls the handlers' folder every 5 ms while the request is held open, because the file exists
  // only during the call. It has to start before the post, which blocks until the answer is there.
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested() && !seen) {
      for (const auto& p : FilesUnder(temp_root_)) {
        std::error_code ec;
        // The exact size skips folders and a file that is still being written, so the permissions
        // are read from the finished upload. The error_code overloads again allow for a file that
        // disappears in between.
        if (fs::is_regular_file(p, ec) && fs::file_size(p, ec) == big.size()) {
          const auto perms = fs::status(p, ec).permissions();
          // True when no permission bit for the group or for others is set; the owner's bits are
          // not judged.
          private_file =
              (perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
          seen = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto r = PostMultipart("/agent/agentic-test-generate" + kQuery, R"({"action":"big"})",
                         std::pair{"big.png", big});
  // Needed when no file was ever seen: without the stop request the loop would not end and join
  // would block for good.
  watcher.request_stop();
  watcher.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(private_file);
  EXPECT_TRUE(FilesUnder(temp_root_).empty());
  auto gen = Calls(kGenerate);
  ASSERT_EQ(gen.size(), 1u);
  // Larger and not equal, because the forwarded body also holds the data part and the multipart
  // framing.
  EXPECT_GT(gen[0].body_size, static_cast<int64_t>(big.size()));
}

TEST_F(CallbackTest, BodiesPastTheirLimitsAre413) {
  Options o;
  // The limits are lowered to 1 MiB and 1 KiB, so that 2 MiB of image and 4 KiB of JSON are enough
  // to pass them.
  o.multipart_max_body = 1 << 20;
  o.max_json_body = 1 << 10;
  Start(o);
  auto r = PostMultipart("/agent/gen-ai-heal" + kQuery, R"({"pageSource":"p"})",
                         std::pair{"a.png", std::string(2 << 20, 'y')});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "invalid multipart body: multipart: message too large\n");
  r = PostJSON("/agent/computer-use-chain" + kQuery, json{{"x", std::string(4 << 10, 'z')}}.dump());
  EXPECT_EQ(r.status, 413);
  // An id made of 4096 letters z would satisfy the allowed pattern, so the 413 comes from the size
  // of the body and not from the check of the id.
  r = PostJSON("/agent/failure-analysis-validate" + kQuery,
               json{{"analysisId", std::string(4 << 10, 'z')}}.dump());
  EXPECT_EQ(r.status, 413);
  // A refused body must leave no trace: nothing was sent on, and what was already written to disk
  // is removed.
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(FilesUnder(temp_root_).empty());
}

TEST_F(CallbackTest, MultipartPostsGoThroughTheConfiguredProxyAndKeepTheirOwnDeadline) {
  // The fake web application doubles as the proxy: it receives the absolute-form request.
  Options o;
  const std::string proxy = web_->URL();
  // The function names the fake as proxy for every address it is asked about. It is set on the
  // client passed in the options, so the test covers the posts that go through that client.
  o.http = std::make_shared<net::Client>(
      net::ClientOptions{.proxy = [proxy](std::string_view) { return proxy; }});
  // Short enough for the second half to run into it against a delay of 5000 ms, yet long enough
  // for the first heal, whose route has no delay.
  o.deadlines.gen_ai_heal = std::chrono::milliseconds(400);
  Start(o);
  // Names under .invalid do not resolve, so an answer of 200 is possible only through the proxy.
  // The run's other client still has the fake's real address.
  Edit([](subtree::Context& c, FakeStreamer&) { c.WebappBaseURL = "http://webapp.invalid"; });
  ASSERT_TRUE(web_->AddRoute({.method = "POST",
                              .path = kGenerate,
                              .json = R"({"locatorValue":"#p","locatorType":"css"})"}));
  auto r = PostMultipart("/agent/gen-ai-heal" + kQuery, R"({"pageSource":"p"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto gen = Calls(kGenerate);
  ASSERT_EQ(gen.size(), 1u);
  // A proxy receives the full address in the request line, whereas a direct request would show
  // only the path.
  EXPECT_EQ(gen[0].target, "http://webapp.invalid" + kGenerate);

  // A generation call that outlives the callback's deadline fails the heal.
  ASSERT_TRUE(
      web_->AddRoute({.method = "POST", .path = kGenerate, .json = "{}", .delay_ms = 5000}));
  r = PostMultipart("/agent/gen-ai-heal" + kQuery, R"({"pageSource":"p"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("gen AI heal error: calling agentic-test generate: ")) << r.body;
}

TEST_F(CallbackTest, ARunnerThatGivesUpDoesNotCancelTheForwardedCall) {
  Start();
  // The delay of 1000 ms lies well past the runner's timeout of 200 ms, so the runner is gone
  // before the web application answers.
  ASSERT_TRUE(web_->AddRoute({.method = "POST",
                              .path = kGenerate,
                              .json = R"({"locatorValue":"#late","locatorType":"css"})",
                              .delay_ms = 1000}));
  net::MultipartWriter w;
  w.AddField("data", R"({"pageSource":"p"})");
  net::ClientRequest req;
  req.method = "POST";
  req.url = base_ + "/agent/gen-ai-heal" + kQuery;
  req.headers.Set("Content-Type", w.ContentType());
  req.body = w.Finish();
  req.timeout = std::chrono::milliseconds(200);
  auto resp = client_.DoBuffered(Context::Background(), std::move(req), 1 << 20);
  EXPECT_FALSE(resp);  // the runner stopped waiting
  // The heal still runs to its end under its own deadline.
  auto done = [&] { return log_.Count("Gen AI heal success") == 1; };
  // Nothing is left to wait on once the runner has gone, so the log is polled: up to 1000 rounds
  // of 10 ms, about ten seconds. The loop ends early as soon as the success line appears.
  for (int i = 0; i < 1000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(done());
  // The count of failures is checked too, since a heal cancelled together with the runner's
  // request would be logged as failed.
  EXPECT_EQ(log_.Count("Gen AI heal failed"), 0u);
}

}  // namespace
}  // namespace corvalt::agent::autoheal

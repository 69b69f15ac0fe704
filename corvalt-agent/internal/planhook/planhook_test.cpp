// The post-plan hook against the fake web application and the fake BT Runner: the gates that end
// it early, the outcome posted, and the JUnit report proxy that the runner calls while the hook
// runs. The hook run at the end of an environment, with every input the runner receives, is a
// test of the environment runner.
#include "corvalt-agent/internal/planhook/planhook.h"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvalt-agent/internal/btaddon/downloader.h"
#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "corvalt-agent/internal/planhook/testing/hook_suite.h"
#include "corvalt-agent/internal/result/reporter.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/recorder.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::agent::planhook {
namespace {

using fakes::FakeRoute;
namespace testutil = btrunner::testutil;

// ---- time texts and the run result ----

TEST(RunResult, TimesAndConversion) {
  using Zone = std::function<std::chrono::seconds(std::chrono::system_clock::time_point)>;
  // The zone is passed in so that the expected texts do not depend on the machine's own. An offset
  // of zero is written as Z, one of an hour as +01:00.
  const Zone utc = [](std::chrono::system_clock::time_point) { return std::chrono::seconds(0); };
  const Zone plus1 = [](std::chrono::system_clock::time_point) {
    return std::chrono::seconds(std::chrono::hours(1));
  };
  // The member `raw` is JSON text: a string case carries its quotes, and an empty `raw` stands for
  // an absent member.
  struct Case {
    std::string raw;
    bool plus_one;
    std::string want;
  };
  // The third case has 999 milliseconds past 03:04:05 and still expects 05: the fraction is cut,
  // not rounded up. The last four cases are neither an integer nor a text, so they yield "".
  for (const auto& c : std::vector<Case>{
           {"0", false, "1970-01-01T00:00:00Z"},
           {"0", true, "1970-01-01T01:00:00+01:00"},
           {"1767323045999", false, "2026-01-02T03:04:05Z"},  // whole seconds only
           {R"("2026-01-02 03:04")", false, "2026-01-02 03:04"},
           {"null", false, ""},
           {"", false, ""},
           {"1.5", false, ""},
           {R"({"t":1})", false, ""},
       }) {
    EXPECT_EQ(TimestampString(c.raw, c.plus_one ? plus1 : utc), c.want) << c.raw;
  }

  // An unfinished run: `result` is left empty, which must become RUNNING, and the end time "null",
  // the duration and the parent id must be absent from the message rather than set to empty or
  // zero.
  PlanRunResult r;
  r.id = 5;
  r.start_time = R"("yesterday")";
  r.end_time = "null";
  auto p = ToProto(r, 77, 3003);
  EXPECT_EQ(p.id(), 5);
  EXPECT_EQ(p.start_time(), "yesterday");
  EXPECT_EQ(p.result(), "RUNNING");
  // The two ids come from the arguments 77 and 3003, while the result's own id stays 5.
  EXPECT_EQ(p.test_plan_result_id(), 77);
  EXPECT_EQ(p.environment_result_id(), 3003);
  EXPECT_FALSE(p.has_end_time());
  EXPECT_FALSE(p.has_duration());
  EXPECT_FALSE(p.has_re_run_parent_id());
  r.result = "FAILURE";
  // A duration of zero is a real value, so the field must be present; testing the value alone
  // could not tell it from an unset one.
  r.duration = 0;
  r.re_run_parent_id = 4;
  r.end_time = R"("later")";
  p = ToProto(r, 77, 3003);
  EXPECT_EQ(p.result(), "FAILURE");
  EXPECT_EQ(p.end_time(), "later");
  EXPECT_TRUE(p.has_duration());
  EXPECT_EQ(p.re_run_parent_id(), 4);
}

// Adds to the suite the step from an environment entity to HookInputs, so that a test can edit the
// entity first and see how RunPlanHook reacts to it.
class PlanHookTest : public testing::HookSuite {
 protected:
  // The run context's part of the hook run for `env`.
  HookInputs Inputs(const models::EnvironmentEntity& env, btrunner::Runtime* runtime,
                    std::string agent_base_url, std::shared_ptr<Registry> registry) {
    // The context keeps its default, the background one, so nothing cancels a hook run in these
    // tests.
    HookInputs in;
    in.runtime = runtime;
    in.environment_result_id = env.environment_result_id;
    in.execution_run_id = env.execution_run_id;
    in.test_plan_hook_id = env.test_plan_hook_id;
    in.webapp_client = client_;
    // The settings are dereferenced without a check: `env` must have them, as the one from Env()
    // does.
    in.auth_token = env.env_settings->jwt_api_key;
    // The reporter shares the suite's client, so its question about the last environment reaches
    // the fake web application and shows up among the recorded requests.
    in.reporter = result::Reporter::New(client_, env.env_settings->tenant_id, log_.logger);
    in.junit_registry = std::move(registry);
    in.agent_base_url = std::move(agent_base_url);
    return in;
  }
};

// The gates and the runner's outcomes, each run on one runtime of the fake runner.
TEST_F(PlanHookTest, GatesAndOutcomes) {
  // The three scripted answers are used up in order by the cases that get as far as the runner:
  // "not last, then last" takes the first, "failure without error message" the second and
  // "invocation error, no credentials" the third. A new case that invokes the hook shifts the
  // answers of those after it.
  auto fake = fakes::FakeBTRunner::Prepare(R"({
    "methods": {"InvokeHook": [
      {"reply": {"success": false, "message": "partial", "errorMessage": "upload refused"}},
      {"reply": {"success": false, "message": "partial"}},
      {"error": {"code": "unavailable", "message": "runner gone"}}]}})");
  ASSERT_TRUE(fake) << fake.error().Message();
  btrunner::RuntimeConfig rcfg;
  rcfg.Process = testutil::FakeConfig(**fake);
  rcfg.ExecutionID = "planhook-gates";
  rcfg.AddonDownloader = btaddon::NewDownloader(cache_, log_.logger);
  btrunner::Converter converter(log_.logger);
  auto rt = btrunner::NewRuntime(Context::Background(), rcfg, converter, log_.logger);
  ASSERT_TRUE(rt) << rt.error().Message();

  // A null `edit_env` leaves the environment as Env() made it. `want_descriptor` tells whether the
  // web application was asked for the hook at all, which separates a stop at the first gates from
  // a stop at the descriptor.
  struct Case {
    const char* name;
    std::function<void(models::EnvironmentEntity&)> edit_env;
    std::vector<FakeRoute> routes;  // on top of HookRoutes
    int want_waits;
    bool want_descriptor;
    std::string want_outcome;  // "" for no post
  };
  // The descriptor is requested by the run id 77, not by the hook id, which is 12 in Env().
  const std::string last = "/api/agents/environment_results/3003/is_last_completed";
  const std::string desc = "/api/agents/test_plan_hook/77";
  // A "false" route with `times = 1` answers once and then gives way to the "true" of HookRoutes,
  // so the second check passes. Without the limit both checks get "false" and the run ends after a
  // single wait. A failing check is not asked again, hence no wait there.
  const std::vector<Case> cases = {
      {"no hook id", [](auto& e) { e.test_plan_hook_id.reset(); }, {}, 0, false, ""},
      {"not last, then last",
       nullptr,
       {{.method = "GET", .path = last, .json = "false", .times = 1}},
       1,
       true,
       R"("result":"FAILURE","message":"upload refused")"},
      {"not last twice", nullptr, {{.method = "GET", .path = last, .json = "false"}}, 1, false, ""},
      {"check fails",
       nullptr,
       {{.method = "GET", .path = last, .status = 500, .json = "{}"}},
       0,
       false,
       ""},
      {"no hook (404, unreadable body)",
       nullptr,
       {{.method = "GET", .path = desc, .status = 404, .body = "<html>"}},
       0,
       true,
       ""},
      {"unusable descriptor",
       nullptr,
       {{.method = "GET",
         .path = desc,
         .json = R"({"id":9,"fullyQualifiedName":"a","classPath":""})"}},
       0,
       true,
       ""},
      {"failure without error message",
       nullptr,
       {},
       0,
       true,
       R"("result":"FAILURE","message":"partial")"},
      {"invocation error, no credentials",
       nullptr,
       {{.method = "GET", .path = "/api/agents/cicd_credentials/77", .status = 404, .json = "{}"}},
       0,
       true,
       R"(runner gone"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are per case, so the requests of the case before must be gone. The order
    // matters too: the case's routes have to come after HookRoutes to take precedence over the
    // same paths there.
    ASSERT_TRUE(web_->Reset());
    HookRoutes();
    for (const auto& r : c.routes) ASSERT_TRUE(web_->AddRoute(r));
    auto env = Env();
    if (c.edit_env) c.edit_env(env);
    auto registry = std::make_shared<Registry>();
    int waits = 0;
    HookRunOptions opts;
    // Stands in for the real pause: it checks the default delay of ten seconds without spending
    // it, and returns true to let the second check go ahead.
    opts.wait = [&](const Context&, std::chrono::milliseconds d) {
      EXPECT_EQ(d, std::chrono::seconds(10));
      ++waits;
      return true;
    };
    RunPlanHook(Inputs(env, rt->get(), "", registry), std::nullopt, log_.logger, opts);
    EXPECT_EQ(waits, c.want_waits);
    EXPECT_EQ(Count("GET", desc) > 0, c.want_descriptor);
    auto posts = Requests("/api/agents/test_plan_hook_result");
    if (c.want_outcome.empty()) {
      EXPECT_TRUE(posts.empty());
      if (!c.want_descriptor || Count("GET", desc) > 0) {
        // A run that posts nothing must also have stopped before the bundle download and the
        // credentials request. The sum is zero only if both counts are.
        EXPECT_EQ(Count("GET", "/bundles/h.mjs") + Count("GET", "/api/agents/cicd_credentials/77"),
                  0);
      }
    } else {
      // Must be fatal, because posts[0] is read next. The body is searched for a fragment, so the
      // other members may vary; in the last case the fragment ends with the closing brace, which
      // leaves room for a prefix before the runner's text.
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_NE(posts[0].body.find(c.want_outcome), std::string::npos) << posts[0].body;
    }
  }
  // Without an agent base URL the runner got no JUnit URL.
  auto invokes = (*fake)->RpcCalls("InvokeHook");
  ASSERT_TRUE(invokes);
  // With no recorded calls the loop below would pass without having checked anything.
  ASSERT_FALSE(invokes->empty());
  for (const auto& i : *invokes) EXPECT_FALSE(i["request"].contains("junitFetchUrl"));
  (*rt)->Close();
}

// The JUnit proxy per request: the id in the path, the registry, the web application's answer.
TEST_F(PlanHookTest, JunitProxyAnswers) {
  Route("GET", "/api/agents/junit_reports/77", 200, "<testsuites/>", false);
  Route("GET", "/api/agents/junit_reports/78", 404, "no report", false);
  auto registry = std::make_shared<Registry>();
  // Each run has its own token, so the Authorization checks further down can tell which entry a
  // request was made with.
  registry->Register(77, client_, "tok-77");
  registry->Register(78, client_, "tok-78");
  // A web application that is not there.
  registry->Register(79,
                     webapp::Client::New("http://127.0.0.1:1", "1.0.0", "HYBRID", log_.logger,
                                         webapp::ClientOptions{.hostname = "pc"}),
                     "tok-79");
  auto handler = JunitHandler(registry, log_.logger);
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string content_type;
  };
  // Texts of the handler's own are plain and end in a newline; a relayed answer is marked
  // application/xml and keeps its status and body, even for the 404 of run 78.
  const std::string plain = "text/plain; charset=utf-8";
  for (const auto& c : std::vector<Case>{
           {"GET", "/agent/junit-report/77", 200, "<testsuites/>", "application/xml"},
           {"GET", "/agent/junit-report/+77", 200, "<testsuites/>", "application/xml"},
           {"GET", "/agent/junit-report/78", 404, "no report", "application/xml"},
           {"GET", "/agent/junit-report/77/extra", 400, "invalid testPlanResultId\n", plain},
           {"GET", "/agent/junit-report/", 400, "invalid testPlanResultId\n", plain},
           {"GET", "/agent/junit-report/7x", 400, "invalid testPlanResultId\n", plain},
           {"GET", "/agent/junit-report/99", 404, "no plan hook in flight for this run\n", plain},
           {"POST", "/agent/junit-report/77", 405, "method not allowed\n", plain},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The handler is called without a router or server, so it has to take the run id from `path`
    // by itself. All that follows the route prefix must be one number: "+77" reads as 77,
    // "77/extra" and "7x" are refused.
    net::Request req;
    req.method = c.method;
    req.path = c.path;
    net::ResponseRecorder rec;
    handler(req, rec);
    EXPECT_EQ(rec.StatusCode(), c.status);
    EXPECT_EQ(rec.Body(), c.body);
    EXPECT_EQ(rec.WrittenHeader().Get("Content-Type").value_or(""), c.content_type);
  }
  net::Request req;
  req.method = "GET";
  req.path = "/agent/junit-report/79";
  net::ResponseRecorder rec;
  handler(req, rec);
  EXPECT_EQ(rec.StatusCode(), 502);
  // The rest of the text describes the network failure and may differ between systems, so the
  // prefix alone is compared.
  EXPECT_TRUE(rec.Body().starts_with("junit fetch failed: ")) << rec.Body();
  // One entry in total also shows that the relayed 404 above was not logged as a failed fetch.
  EXPECT_EQ(log_.Count("Junit fetch from webapp failed"), 1u);

  auto reports = Requests("/api/agents/junit_reports/");
  // Of the eight cases, "77", "+77" and "78" reached the web application, in that order, so index
  // 2 is run 78. The five refused ones sent nothing, and run 79 has another address.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].headers.Get("Authorization").value_or(""), "Bearer tok-77");
  EXPECT_EQ(reports[0].headers.Get("Accept").value_or(""), "application/xml");
  EXPECT_EQ(reports[2].headers.Get("Authorization").value_or(""), "Bearer tok-78");

  // A client taken from the registry stays usable after its entry is gone.
  registry->Deregister(77);
  // The path that answered 200 before must now give 404: the handler consults the registry on each
  // request, so removing an entry takes effect at once.
  EXPECT_FALSE(registry->Lookup(77));
  net::ResponseRecorder gone;
  net::Request again;
  again.method = "GET";
  again.path = "/agent/junit-report/77";
  handler(again, gone);
  EXPECT_EQ(gone.StatusCode(), 404);
}

}  // namespace
}  // namespace corvalt::agent::planhook

#include "foundation/net/router.h"

#include <gtest/gtest.h>

#include "foundation/net/recorder.h"

namespace corvalt::net {
namespace {

// Every handler answers with its own name and the path values it saw, so one table can check
// which pattern served a request and what it extracted.
class RouterTest : public ::testing::Test {
 protected:
  void Mount(const std::string& pattern) {
    ASSERT_TRUE(mux_.HandleFunc(pattern, [pattern](Request& req, ResponseWriter& w) {
      std::string out = pattern;
      for (const auto& [k, v] : req.path_values) out += " " + k + "=" + v;
      (void)w.Write(out);
    }));
  }

  ResponseRecorder Do(const std::string& method, const std::string& raw_path,
                      const std::string& host = "127.0.0.1:8686") {
    Request req;
    req.method = method;
    size_t q = raw_path.find('?');
    req.raw_path = raw_path.substr(0, q);
    req.path = req.raw_path;
    if (q != std::string::npos) req.raw_query = raw_path.substr(q + 1);
    req.host = host;
    ResponseRecorder w;
    mux_.Serve(req, w);
    return w;
  }

  ServeMux mux_;
};

// The routes of the agent's plain HTTP surface, mounted together: they must not conflict.
const char* const kAgentRoutes[] = {
    "/agent/health",
    "/agent/can-stop",
    "/agent/api/v1/agent/run/",
    "/agent/api/v1/api_step/run_step",
    "/agent/load-subtree",
    "/agent/backup-locators/",
    "/agent/heal-screenshot-context/",
    "/agent/backup-locators/execution-results",
    "/agent/junit-report/",
    "GET /agent/mailbox/{id}/latest-message",
    "GET /agent/mailbox-alias/{email}/latest-message",
    "POST /agent/mailbox-alias/generate/{mailboxId}",
    "GET /agent/phone/{id}/latest-message",
    "PUT /agent/mailbox/{id}",
    "PUT /agent/phone/{id}",
    "PUT /agent/mailbox-alias/{email}",
    "PUT /agent/mailbox/{id}/message/{messageId}",
    "POST /agent/platform/{service...}",
    "example.com/agent/health",
    "/{$}",
    "/static/{file}",
};

TEST_F(RouterTest, MatchesTheMostSpecificPattern) {
  for (const char* p : kAgentRoutes) Mount(p);
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;  // the serving pattern and its values, or the start of an error body
    const char* location = "";
    const char* allow = "";
  };
  const Case cases[] = {
      {"GET", "/agent/health", 200, "/agent/health"},
      {"DELETE", "/agent/health", 200, "/agent/health"},
      // A longer literal pattern beats the subtree pattern that also covers it.
      {"POST", "/agent/backup-locators/execution-results", 200,
       "/agent/backup-locators/execution-results"},
      {"GET", "/agent/backup-locators/42", 200, "/agent/backup-locators/"},
      {"GET", "/agent/backup-locators/", 200, "/agent/backup-locators/"},
      {"GET", "/agent/backup-locators/execution-results/x", 200, "/agent/backup-locators/"},
      {"POST", "/agent/api/v1/agent/run/123/x", 200, "/agent/api/v1/agent/run/"},
      // "/tree" is sent on to "/tree/" when only the subtree would serve it; the query stays.
      {"POST", "/agent/api/v1/agent/run?a=1", 301, "", "/agent/api/v1/agent/run/?a=1"},
      {"GET", "/agent/mailbox/7/latest-message", 200,
       "GET /agent/mailbox/{id}/latest-message id=7"},
      // GET patterns answer HEAD.
      {"HEAD", "/agent/mailbox/7/latest-message", 200,
       "GET /agent/mailbox/{id}/latest-message id=7"},
      {"POST", "/agent/mailbox/7/latest-message", 405, "Method Not Allowed", "", "GET, HEAD"},
      {"PUT", "/agent/mailbox/7", 200, "PUT /agent/mailbox/{id} id=7"},
      {"GET", "/agent/mailbox/7", 405, "Method Not Allowed", "", "PUT"},
      {"PUT", "/agent/mailbox/7/message/m1", 200,
       "PUT /agent/mailbox/{id}/message/{messageId} id=7 messageId=m1"},
      {"POST", "/agent/mailbox-alias/generate/9", 200,
       "POST /agent/mailbox-alias/generate/{mailboxId} mailboxId=9"},
      // An escaped slash stays inside its segment and is decoded in the value.
      {"GET", "/agent/mailbox-alias/a%2Fb%40c/latest-message", 200,
       "GET /agent/mailbox-alias/{email}/latest-message email=a/b@c"},
      {"POST", "/agent/platform/ocr/text-points", 200,
       "POST /agent/platform/{service...} service=ocr/text-points"},
      {"POST", "/agent/platform/", 200, "POST /agent/platform/{service...} service="},
      {"GET", "/agent/platform/ai/generate", 405, "Method Not Allowed", "", "POST"},
      {"GET", "/agent/nothing", 404, "404 page not found\n"},
      {"GET", "/", 200, "/{$}"},
      {"GET", "/static/app.js", 200, "/static/{file} file=app.js"},
      // A single wildcard does not match the empty segment after a trailing slash.
      {"GET", "/static/", 404, "404 page not found\n"},
      {"GET", "/static/a/b", 404, "404 page not found\n"},
      // Unclean paths are redirected to their clean form.
      {"GET", "/agent/../agent/health", 301, "", "/agent/health"},
      {"GET", "//agent/./health?x=y", 301, "", "/agent/health?x=y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ResponseRecorder w = Do(c.method, c.path);
    EXPECT_EQ(w.StatusCode(), c.status);
    EXPECT_EQ(w.Body().substr(0, std::string(c.body).size()), c.body);
    EXPECT_EQ(w.WrittenHeader().GetOr("Location"), c.location);
    EXPECT_EQ(w.WrittenHeader().GetOr("Allow"), c.allow);
  }
}

TEST_F(RouterTest, RedirectBodyEscapesTheLocation) {
  Mount("/");
  ResponseRecorder w = Do("GET", "//x/./y?q=\"><script>1</script>");
  EXPECT_EQ(w.StatusCode(), 301);
  EXPECT_EQ(w.WrittenHeader().GetOr("Location"), "/x/y?q=\"><script>1</script>");
  EXPECT_EQ(
      w.Body(),
      "<a href=\"/x/y?q=&#34;&gt;&lt;script&gt;1&lt;/script&gt;\">Moved Permanently</a>.\n\n");
}

TEST_F(RouterTest, NotFoundAndMethodNotAllowedArePlainText) {
  Mount("PUT /x");
  for (const char* path : {"/y", "/x"}) {
    ResponseRecorder w = Do("GET", path);
    EXPECT_EQ(w.WrittenHeader().GetOr("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.WrittenHeader().GetOr("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(RouterTest, OptionsAsteriskIsAnsweredWithoutRedirectOrHandler) {
  Mount("/");
  Mount("/{$}");
  ResponseRecorder w = Do("OPTIONS", "*");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.WrittenHeader().GetOr("Content-Length"), "0");
  EXPECT_FALSE(w.WrittenHeader().Has("Location"));
  EXPECT_EQ(w.Body(), "");
  // Only OPTIONS asks about the server as a whole; "*" as any other target is a path.
  EXPECT_EQ(Do("GET", "*").StatusCode(), 301);
}

TEST_F(RouterTest, HostPatternsWinOverHostless) {
  Mount("/agent/health");
  Mount("example.com/agent/health");
  EXPECT_EQ(Do("GET", "/agent/health", "example.com:8080").Body(), "example.com/agent/health");
  EXPECT_EQ(Do("GET", "/agent/health", "other.com").Body(), "/agent/health");
}

TEST_F(RouterTest, MatchedPatternIsReported) {
  Mount("GET /a/{x}");
  Request req;
  req.method = "HEAD";
  req.path = req.raw_path = "/a/b";
  EXPECT_EQ(mux_.MatchedPattern(req), "GET /a/{x}");
  req.path = req.raw_path = "/b";
  EXPECT_EQ(mux_.MatchedPattern(req), "");
}

TEST(RouterRegistration, RefusesConflictsAndMalformedPatterns) {
  struct Case {
    const char* first;
    const char* second;
    bool ok;
  };
  const Case cases[] = {
      {"/a/{x}", "/a/{y}", false},    // same requests
      {"/a/{x...}", "/a/", false},    // same requests
      {"GET /a/{x}", "/a/b", false},  // each more specific in one respect
      {"/a/{x}", "/a/b", true},       // the literal is more specific
      {"/{$}", "/", true},           {"GET /a", "POST /a", true}, {"GET /a", "HEAD /a", true},
      {"/a", "example.com/a", true}, {"/a", "/a", false},         {"/a/{x}/c", "/a/b/{y}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " vs " + c.second);
    ServeMux mux;
    auto h = MakeHandler([](Request&, ResponseWriter&) {});
    ASSERT_TRUE(mux.Handle(c.first, h));
    auto st = mux.Handle(c.second, h);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_NE(st.error().Message().find("conflicts with"), std::string::npos);
    }
  }

  for (const char* bad : {"ab", "", "/a/{x", "/a/{x}y", "/{x...}/b", "/{a}/{a}", "/a/../b",
                          "/{$}/a", "/{1x}", "G(T /a"}) {
    SCOPED_TRACE(bad);
    ServeMux mux;
    EXPECT_FALSE(mux.HandleFunc(bad, [](Request&, ResponseWriter&) {}));
  }
}

}  // namespace
}  // namespace corvalt::net

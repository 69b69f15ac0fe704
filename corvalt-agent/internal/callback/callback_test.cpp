#include "corvalt-agent/internal/callback/callback.h"

#include <gtest/gtest.h>

#include "foundation/net/recorder.h"

namespace corvalt::agent::callback {
namespace {

struct Sent {
  int status;
  std::string body;
};

Sent Send(net::Handler& h, const std::string& method, const std::string& path,
          const std::string& peer = "127.0.0.1:5000") {
  net::Request req;
  req.method = method;
  req.path = req.raw_path = req.target = path;
  req.remote_addr = peer;
  net::StringBodyReader body("");
  req.body = &body;
  net::ResponseRecorder rec;
  h.Serve(req, rec);
  return {rec.StatusCode(), rec.Body()};
}

// Callbacks that answer with their own name, so a test sees which member served a route.
BTRunnerCallbacks Named() {
  BTRunnerCallbacks c;
  for (const auto& r : FuncRoutes()) {
    std::string name(r.pattern);
    c.*(r.member) = [name](net::Request&, net::ResponseWriter& w) { (void)w.Write(name); };
  }
  c.MailboxProxy = net::MakeHandler(
      [](net::Request& req, net::ResponseWriter& w) { (void)w.Write("mailbox " + req.path); });
  c.PlatformProxy = net::MakeHandler(
      [](net::Request& req, net::ResponseWriter& w) { (void)w.Write("platform " + req.path); });
  return c;
}

TEST(CallbackMountTest, EachRouteReachesItsMember) {
  net::ServeMux mux;
  ASSERT_TRUE(Mount(mux, Named()));
  struct Case {
    const char* method;
    const char* path;
    const char* served_by;
  };
  const Case cases[] = {
      {"POST", "/agent/load-subtree", "/agent/load-subtree"},
      {"GET", "/agent/backup-locators/12", "/agent/backup-locators/"},
      // The longer pattern wins over the subtree.
      {"POST", "/agent/backup-locators/execution-results",
       "/agent/backup-locators/execution-results"},
      {"GET", "/agent/heal-screenshot-context/a/b", "/agent/heal-screenshot-context/"},
      {"POST", "/agent/computer-use-chain", "/agent/computer-use-chain"},
      {"DELETE", "/agent/junit-report/77", "/agent/junit-report/"},
      {"GET", "/agent/mailbox/5/latest-message", "mailbox /agent/mailbox/5/latest-message"},
      {"PUT", "/agent/mailbox/5/message/9", "mailbox /agent/mailbox/5/message/9"},
      {"POST", "/agent/mailbox-alias/generate/3", "mailbox /agent/mailbox-alias/generate/3"},
      {"POST", "/agent/platform/ocr/text-points", "platform /agent/platform/ocr/text-points"},
  };
  for (const auto& c : cases) {
    auto got = Send(mux, c.method, c.path);
    EXPECT_EQ(got.status, 200) << c.path;
    EXPECT_EQ(got.body, c.served_by) << c.path;
  }
  // Method words on the proxy routes: other methods are 405, not the proxy's business.
  EXPECT_EQ(Send(mux, "GET", "/agent/platform/ai/generate").status, 405);
  EXPECT_EQ(Send(mux, "DELETE", "/agent/mailbox/5").status, 405);
}

TEST(CallbackMountTest, NonLoopbackPeersAreRefused) {
  net::ServeMux mux;
  ASSERT_TRUE(Mount(mux, Named()));
  for (const char* peer : {"10.1.2.3:4000", "[2001:db8::1]:4000", "192.168.0.5:1"}) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(Send(mux, "POST", "/agent/load-subtree", peer).status, 403);
    EXPECT_EQ(Send(mux, "GET", "/agent/mailbox/5/latest-message", peer).status, 403);
    EXPECT_EQ(Send(mux, "POST", "/agent/platform/ai/generate", peer).status, 403);
  }
  for (const char* peer : {"127.0.0.1:4000", "[::1]:4000", "127.8.9.10:1"}) {
    EXPECT_EQ(Send(mux, "POST", "/agent/load-subtree", peer).status, 200) << peer;
  }
}

TEST(CallbackMountTest, AbsentMembersMountNothing) {
  BTRunnerCallbacks c = Named();
  c.LoadSubtree = nullptr;
  c.MailboxProxy = nullptr;
  // The two computer-use routes come with the AI healing route only.
  c.GenAIHeal = nullptr;
  net::ServeMux mux;
  ASSERT_TRUE(Mount(mux, c));
  EXPECT_EQ(Send(mux, "POST", "/agent/load-subtree").status, 404);
  EXPECT_EQ(Send(mux, "GET", "/agent/mailbox/5/latest-message").status, 404);
  EXPECT_EQ(Send(mux, "POST", "/agent/gen-ai-heal").status, 404);
  EXPECT_EQ(Send(mux, "POST", "/agent/computer-use-heal").status, 404);
  EXPECT_EQ(Send(mux, "POST", "/agent/resolve-addon").status, 200);
}

TEST(CallbackMountTest, PlaceholdersAnswerNotImplemented) {
  net::ServeMux mux;
  ASSERT_TRUE(Mount(mux, Placeholders()));
  auto got = Send(mux, "POST", "/agent/update-test-data");
  EXPECT_EQ(got.status, 501);
  EXPECT_EQ(got.body, "update-test-data callback is not available in this build\n");
  EXPECT_EQ(Send(mux, "POST", "/agent/platform/ocr/find-image").status, 501);
  EXPECT_EQ(Send(mux, "POST", "/agent/load-subtree", "10.0.0.1:9").status, 403);
}

}  // namespace
}  // namespace corvalt::agent::callback

#include "corvalt-agent/internal/subtree/subtree.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvalt-agent/internal/btaddon/downloader.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/recorder.h"
#include "foundation/net/server.h"
#include "testing/support/run_program.h"

namespace corvalt::agent::subtree {
namespace {

namespace fs = std::filesystem;

TEST(Registry, RegisterReplaceUnregisterKeys) {
  Registry r;
  EXPECT_TRUE(r.Keys().empty());
  auto a = std::make_shared<Context>();
  a->TestCaseResultID = 1;
  auto b = std::make_shared<Context>();
  b->TestCaseResultID = 2;
  r.Register("/w/1", a);
  r.Register("/w/1", b);
  r.Register("", a);  // never stored
  ASSERT_NE(r.Lookup("/w/1"), nullptr);
  EXPECT_EQ(r.Lookup("/w/1")->TestCaseResultID, 2);
  EXPECT_EQ(r.Keys(), std::vector<std::string>{"/w/1"});
  r.Unregister("/w/other");
  EXPECT_EQ(r.Keys().size(), 1u);
  r.Unregister("/w/1");
  EXPECT_EQ(r.Lookup("/w/1"), nullptr);
}

TEST(Registry, RequireContextAnswersMissingPaths) {
  Registry r;
  r.Register("/w/1", std::make_shared<Context>());
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"", 400, "worktreePath query param is required\n"},
                                         {"/w/2", 404, "no active execution for worktree\n"}}) {
    net::ResponseRecorder w;
    EXPECT_EQ(r.RequireContext(w, c.path), nullptr);
    EXPECT_EQ(w.StatusCode(), c.status) << c.path;
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.WrittenHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  net::ResponseRecorder ok;
  EXPECT_NE(r.RequireContext(ok, "/w/1"), nullptr);
  EXPECT_FALSE(ok.HeaderWritten());
}

// Registrations racing lookups (ThreadSanitizer checks the lock).
TEST(Registry, ConcurrentUse) {
  Registry r;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string path = fmt::format("/w/{}", i % 7);
        if (t % 2 == 0) {
          r.Register(path, std::make_shared<Context>());
          if (i % 3 == 0) r.Unregister(path);
        } else {
          auto c = r.Lookup(path);
          (void)r.Keys();
          if (c) (void)c->TestCaseResultID;
        }
      }
    });
  }
}

class ResolveAddonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<net::Server>(
        net::ServerOptions{.handler = net::MakeHandler([](net::Request&, net::ResponseWriter& w) {
                             w.Write("export default function run() {}\n");
                           })});
    ASSERT_TRUE(server_->Start());
    registry_ = std::make_shared<Registry>();
    handler_ = ResolveAddonHandler(registry_, log::Logger());
  }
  void TearDown() override { server_->Close(); }

  net::ResponseRecorder Call(std::string method, std::string body) {
    net::StringBodyReader reader(body);
    net::Request req;
    req.method = std::move(method);
    req.path = "/agent/resolve-addon";
    req.body = &reader;
    net::ResponseRecorder w;
    handler_(req, w);
    return w;
  }
  std::string Body(std::string worktree, std::string hash = "0a1b2c") {
    return nlohmann::json{
        {"worktreePath", worktree},
        {"classesPath", fmt::format("http://127.0.0.1:{}/b.mjs", server_->Port())},
        {"modifiedHash", hash},
        {"name", ""}}
        .dump();
  }

  ::corvalt::testing::TempDir dir_;
  std::unique_ptr<net::Server> server_;
  std::shared_ptr<Registry> registry_;
  net::HandlerFunc handler_;
};

TEST_F(ResolveAddonTest, Refusals) {
  auto no_downloader = std::make_shared<Context>();
  registry_->Register("/w/nodl", no_downloader);
  struct Case {
    std::string method, body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"GET", Body("/w/1"), 405, "method not allowed\n"},
      {"POST", "not json", 400, "invalid request body\n"},
      {"POST", R"({"worktreePath":7})", 400, "invalid request body\n"},
      {"POST", R"({"worktreePath":"/w/1","classesPath":"x"})", 400,
       "worktreePath, classesPath and modifiedHash are required\n"},
      {"POST", Body("/w/unknown"), 404, "no active execution for worktree\n"},
      {"POST", Body("/w/nodl"), 404, "no active execution for worktree\n"},
  };
  for (const auto& c : cases) {
    auto w = Call(c.method, c.body);
    EXPECT_EQ(w.StatusCode(), c.status) << c.body;
    EXPECT_EQ(w.Body(), c.text) << c.body;
  }
}

TEST_F(ResolveAddonTest, DownloadsForARegisteredCaseWithAnEmptyName) {
  auto ctx = std::make_shared<Context>();
  ctx->AddonDownloader =
      std::make_shared<btaddon::Downloader>(fs::path(dir_.path()) / "bt-addons", log::Logger());
  registry_->Register("/w/1", ctx);
  auto w = Call("POST", Body("/w/1"));
  ASSERT_EQ(w.StatusCode(), 200) << w.Body();
  EXPECT_EQ(w.WrittenHeader().Get("Content-Type"), "application/json");
  auto reply = nlohmann::json::parse(w.Body());
  const std::string path = reply.at("bundlePath");
  EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(w.Body().back(), '\n');

  // A hash the cache cannot use as a folder name fails the fetch: 502 with its text.
  auto bad = Call("POST", Body("/w/1", "../x"));
  EXPECT_EQ(bad.StatusCode(), 502);
  EXPECT_FALSE(bad.Body().empty());
}

}  // namespace
}  // namespace corvalt::agent::subtree

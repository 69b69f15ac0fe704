/*
 * Drives a fake web application through its two base URLs and checks both what it answers and what
 * it records. The fixture gives each of its tests a fresh fake and a client set up with that
 * fake's certificate; the tests declare routes, send requests through the client, then read back
 * the request log or the stored objects. Declared routes stay in force across requests, so the
 * order of AddRoute calls and requests matters within a test. The lifetime test does without the
 * fixture because it has to destroy the fake itself.
 */
#include "testing/fakes/webapp/fake_webapp.h"

#include <chrono>

#include <gtest/gtest.h>

#include "foundation/base/context.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/os/process.h"

namespace corvalt::fakes {
namespace {

class FakeWebAppTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests use fake_ and client_
  // without checking them for null.
  void SetUp() override {
    auto fake = FakeWebApp::Start({.https = true});
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    net::ClientOptions opts;
    opts.timeout = std::chrono::seconds(10);
    opts.ca_file = fake_->CertFile();
    client_ = std::make_unique<net::Client>(opts);
  }

  // For requests that must get an answer. A transport error is recorded without ending the test
  // and yields an empty response, so the caller's own status check fails too. Tests that expect an
  // error call DoBuffered directly.
  net::Client::Buffered Do(net::ClientRequest req) {
    auto resp = client_->DoBuffered(Context::Background(), std::move(req), 1 << 20);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? std::move(*resp) : net::Client::Buffered{};
  }

  // Members are destroyed in reverse order, so the client goes before the server it talks to.
  std::unique_ptr<FakeWebApp> fake_;
  std::unique_ptr<net::Client> client_;
};

TEST_F(FakeWebAppTest, DeclaredRoutesAndRequestLog) {
  ASSERT_TRUE(fake_->AddRoute({.method = "POST",
                               .path = "/api/agents/things",
                               .status = 201,
                               .json = R"({"ok":true})",
                               .headers = {{"X-Reply", "1"}}}));
  net::ClientRequest req{.method = "POST", .url = fake_->URL() + "/api/agents/things?a=1&b=%20"};
  req.headers.Add("X-First", "1");
  req.headers.Add("X-Second", "2");
  // The length is explicit because the leading zero byte would otherwise end the string at once: 2
  // raw bytes and the 7 of "payload" make 9.
  req.body = net::RequestBody::Bytes(std::string("\x00\xffpayload", 9));
  auto resp = Do(std::move(req));
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, R"({"ok":true})");
  EXPECT_EQ(resp.headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(resp.headers.GetOr("X-Reply"), "1");

  // Unmatched paths answer 404; the newest matching route wins and "times" retires it.
  EXPECT_EQ(Do({.url = fake_->URL() + "/nothing"}).status, 404);
  ASSERT_TRUE(fake_->AddRoute({.path = "/api/", .match = "prefix", .status = 500}));
  // Both routes match /api/x/12. The first request takes the newer one (202) and uses up its
  // single time; the second falls back to the prefix route (500).
  ASSERT_TRUE(
      fake_->AddRoute({.path = "^/api/x/\\d+$", .match = "regex", .status = 202, .times = 1}));
  EXPECT_EQ(Do({.url = fake_->URL() + "/api/x/12"}).status, 202);
  EXPECT_EQ(Do({.url = fake_->URL() + "/api/x/12"}).status, 500);

  auto log = fake_->Requests();
  ASSERT_TRUE(log) << log.error().Message();
  // The POST, /nothing and two calls of /api/x/12: a request that matched no route is logged as
  // well.
  ASSERT_EQ(log->size(), 4u);
  const RecordedRequest& first = (*log)[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/api/agents/things");
  // The query is logged as sent, with %20 left undecoded.
  EXPECT_EQ(first.query, "a=1&b=%20");
  EXPECT_EQ(first.body, std::string("\x00\xffpayload", 9));
  EXPECT_EQ(first.body_size, 9);
  EXPECT_EQ(first.headers.GetOr("x-second"), "2");
  // Headers keep their arrival order.
  std::vector<std::string> names;
  for (const auto& f : first.headers) names.push_back(f.name);
  auto pos = [&](std::string_view n) { return std::find(names.begin(), names.end(), n); };
  // A missing X-First would give end() and fail here; the x-second lookup above already covers a
  // missing X-Second.
  EXPECT_LT(pos("X-First"), pos("X-Second"));

  ASSERT_TRUE(fake_->Reset());
  EXPECT_TRUE(fake_->Requests()->empty());
  // This path answered 500 a moment ago, so the 404 shows that Reset drops the routes along with
  // the log.
  EXPECT_EQ(Do({.url = fake_->URL() + "/api/x/12"}).status, 404);
}

TEST_F(FakeWebAppTest, PresignedStorageOverHTTPS) {
  ASSERT_FALSE(fake_->HttpsURL().empty());
  net::ClientRequest put{.method = "PUT",
                         .url = fake_->HttpsURL() + "/storage/run/7/video.mp4?X-Sig=abc"};
  put.headers.Set("Content-Type", "video/mp4");
  put.body = net::RequestBody::Bytes("frames");
  EXPECT_EQ(Do(std::move(put)).status, 200);

  // Read back without the query used for the upload: the object's key is the path after /storage/
  // alone.
  auto get = Do({.url = fake_->HttpsURL() + "/storage/run/7/video.mp4"});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "frames");
  EXPECT_EQ(get.headers.GetOr("Content-Type"), "video/mp4");
  EXPECT_EQ(fake_->StoredObject("run/7/video.mp4").value(), std::optional<std::string>("frames"));
  // An absent object is a successful lookup holding nullopt, not an error.
  EXPECT_EQ(fake_->StoredObject("missing").value(), std::nullopt);

  auto log = fake_->Requests().value();
  ASSERT_EQ(log.size(), 2u);  // the helper's own reads are not logged
  EXPECT_EQ(log[0].scheme, "https");
  EXPECT_EQ(log[0].query, "X-Sig=abc");

  // A declared route takes precedence over storage: a way to inject upload failures.
  ASSERT_TRUE(fake_->AddRoute(
      {.method = "PUT", .path = "/storage/", .match = "prefix", .status = 503, .times = 1}));
  // The earlier request was moved from, so a whole new one is assigned before put is used again.
  put = {.method = "PUT", .url = fake_->URL() + "/storage/x"};
  put.body = net::RequestBody::Bytes("y");
  EXPECT_EQ(Do(std::move(put)).status, 503);
}

TEST_F(FakeWebAppTest, MintsPresignedStorageURLs) {
  auto page = Do({.url = fake_->URL() +
                         "/api/agents/test_step_results/page_upload_presigned_url?pageNumber=3&"
                         "runId=1&testCaseResultId=42"});
  ASSERT_EQ(page.status, 200);
  auto minted = nlohmann::json::parse(page.body);
  const std::string url = minted["url"];
  // The object's name is built from the query: testCaseResultId=42 and pageNumber=3 give
  // step-results/42/page-3.json.gz, while runId does not appear in it.
  EXPECT_TRUE(
      url.starts_with(fake_->URL() + "/storage/step-results/42/page-3.json.gz?X-Signature="))
      << url;
  EXPECT_GT(minted["expiryEpoch"].get<int64_t>(), 1'700'000'000);

  net::ClientRequest mint{.method = "POST", .url = fake_->URL() + "/api/agents/presigned-url"};
  mint.body = net::RequestBody::Bytes(R"([{"path":"t/executions/7/a b.jpg"}])");
  auto assets = Do(std::move(mint));
  ASSERT_EQ(assets.status, 200);
  auto list = nlohmann::json::parse(assets.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], "t/executions/7/a b.jpg");
  const std::string asset = list[0]["preSignedUrl"];
  // The reply repeats the path unescaped, but its URL must escape the space as %20. The upload
  // below closes the loop: the object is found again under the name with the plain space.
  EXPECT_TRUE(asset.starts_with(fake_->URL() + "/storage/t/executions/7/a%20b.jpg?X-Signature="))
      << asset;
  EXPECT_NE(asset.substr(asset.find('?')), url.substr(url.find('?')));  // a fresh signature each

  net::ClientRequest put{.method = "PUT", .url = asset};
  put.body = net::RequestBody::Bytes("jpeg");
  EXPECT_EQ(Do(std::move(put)).status, 200);
  EXPECT_EQ(fake_->StoredObject("t/executions/7/a b.jpg").value(), "jpeg");
}

TEST_F(FakeWebAppTest, DelayAndDroppedConnection) {
  // The delay is far longer than the 200 ms allowed to the request below, so only the client's
  // deadline can end that call.
  ASSERT_TRUE(fake_->AddRoute({.path = "/slow", .delay_ms = 60000}));
  ASSERT_TRUE(fake_->AddRoute({.path = "/drop", .close = true}));
  auto slow = client_->DoBuffered(
      Context::Background(),
      {.url = fake_->URL() + "/slow", .timeout = std::chrono::milliseconds(200)}, 1024);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(kErrDeadlineExceeded)) << slow.error().Message();
  auto drop = client_->DoBuffered(Context::Background(), {.url = fake_->URL() + "/drop"}, 1024);
  EXPECT_FALSE(drop);
}

TEST(FakeWebAppLifetimeTest, DestructionEndsTheProcess) {
  auto fake = FakeWebApp::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  const int pid = (*fake)->Pid();
  ASSERT_TRUE(os::ProcessExists(pid));
  // Resets the owned pointer, not the result around it. The check follows without polling, so the
  // destructor must not return before the process is gone; the id is read earlier because the
  // object no longer exists here.
  fake->reset();
  EXPECT_FALSE(os::ProcessExists(pid));
}

}  // namespace
}  // namespace corvalt::fakes

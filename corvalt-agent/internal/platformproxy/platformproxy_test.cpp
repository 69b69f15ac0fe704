// The platform AI and OCR callback through the agent's HTTP surface against the fake web
// application: the allow-list, the passed-through services (streamed both ways), and the image
// search's sequence of presigned URL, upload and coordinates with its failures.
#include "corvalt-agent/internal/platformproxy/platformproxy.h"

#include <gtest/gtest.h>

#include "corvalt-agent/internal/callback/callback_surface_test.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/multipart.h"

namespace corvalt::agent::platformproxy {
namespace {

using callback::testing::kQuery;
using callback::testing::Reply;
using fakes::FakeRoute;

const std::string kGenerate = "/api/agents/olvio/generation/generate";
const std::string kTextPoints = "/api/agents/ocr-text-points";
const std::string kPresign = "/api/agents/presigned-url";
const std::string kCoordinates = "/api/agents/ocr-text-points/find-image-coordinates";
const std::string kBasePath = "tenant-1/executions/1001/ocr-base-1700000000123456789.png";

class PlatformProxyTest : public callback::testing::CallbackSurfaceTest {
 protected:
  void StartPlatform(Options options = {}) {
    options.now_ns = [] { return int64_t{1700000000123456789}; };
    auto callbacks = callback::Placeholders();
    callbacks.PlatformProxy = NewHandler(registry_, log_.logger, std::move(options));
    Start(std::move(callbacks));
  }

  // An image search as the runner sends it.
  Reply FindImage(const std::vector<std::pair<std::string, std::string>>& fields,
                  const std::string& screenshot, const std::string& extra_query = "") {
    net::MultipartWriter w;
    for (const auto& [name, value] : fields) w.AddField(name, value);
    if (!screenshot.empty()) w.AddFile("ocrImageFile", "base.png", screenshot, "image/png");
    const std::string type = w.ContentType();
    return Send("POST", "/agent/platform/ocr/find-image" + kQuery + extra_query, type, w.Finish());
  }
};

TEST_F(PlatformProxyTest, AllowedServicesArePassedOnAsTheyCome) {
  StartPlatform();
  for (const auto& [service, upstream] :
       {std::pair{"ai/generate", kGenerate}, std::pair{"ocr/text-points", kTextPoints}}) {
    SCOPED_TRACE(service);
    ASSERT_TRUE(web_->Reset());
    ASSERT_TRUE(web_->AddRoute(
        FakeRoute{.method = "POST", .path = upstream, .status = 201, .json = R"({"text":"ok"})"}));
    auto got =
        Send("POST", std::string("/agent/platform/") + service + kQuery,
             "application/json; charset=utf-8", net::RequestBody::Bytes(R"({"prompt":"<hi>"})"));
    EXPECT_EQ(got.status, 201);
    EXPECT_EQ(got.content_type, "application/json");
    EXPECT_EQ(got.body, R"({"text":"ok"})");
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].target, upstream);
    EXPECT_EQ(calls[0].body, R"({"prompt":"<hi>"})");
    EXPECT_EQ(calls[0].headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer run-token");
    EXPECT_EQ(calls[0].headers.Get("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(calls[0].headers.Has("X-Agent-Hostname"));
  }
  auto forwarding = log_.Entries("platform proxy: forwarding");
  ASSERT_EQ(forwarding.size(), 2u);
  EXPECT_EQ(forwarding[0]["contentLength"], 17);
  EXPECT_EQ(forwarding[0]["url"], web_->URL() + kGenerate);
}

TEST_F(PlatformProxyTest, UpstreamErrorsPassThroughAndAreLogged) {
  StartPlatform();
  ASSERT_TRUE(web_->AddRoute(FakeRoute{.path = kTextPoints,
                                       .status = 503,
                                       .body = "overloaded",
                                       .headers = {{"Content-Type", "text/plain"}}}));
  auto got =
      Send("POST", "/agent/platform/ocr/text-points" + kQuery, "", net::RequestBody::Bytes("{}"));
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "overloaded");
  EXPECT_EQ(got.content_type, "text/plain");
  auto warn = log_.Entries("platform proxy: upstream error");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["status"], 503);
  EXPECT_EQ(warn[0]["bodyBytes"], 10);
  EXPECT_EQ(warn[0]["upstreamContentType"], "text/plain");
  // Without a type from the runner none is sent on.
  auto calls = Calls(kTextPoints);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].headers.Has("Content-Type"));
}

TEST_F(PlatformProxyTest, OnlyExactServiceNamesAreServed) {
  StartPlatform();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      // The allow-list is looked at before the worktree path.
      {"/agent/platform/ocr", 404, "unknown platform service\n"},
      {"/agent/platform/ai/generate/extra", 404, "unknown platform service\n"},
      {"/agent/platform/AI/generate", 404, "unknown platform service\n"},
      {"/agent/platform/ai/generate%2F..%2F..%2Fadmin", 404, "unknown platform service\n"},
      {"/agent/platform/ocr/text-points%20", 404, "unknown platform service\n"},
      {"/agent/platform/ai/generate", 400, "worktreePath query param is required\n"},
      {"/agent/platform/ocr/find-image?worktreePath=%2Fnone", 404,
       "no active execution for worktree\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = Send("POST", c.target, "application/json", net::RequestBody::Bytes("{}"));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  EXPECT_EQ(Send("GET", "/agent/platform/ai/generate" + kQuery).status, 405);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(log_.Count("platform proxy: service not allowlisted"), 5u);
}

TEST_F(PlatformProxyTest, StreamedReplyReachesTheRunnerBeforeItEnds) {
  StartPlatform();
  ASSERT_TRUE(web_->AddStream(fakes::FakeStream{.method = "POST",
                                                .path = kGenerate,
                                                .headers = {{"Content-Type", "text/event-stream"}},
                                                .first = "data: one\n\n"}));
  net::ClientRequest r;
  r.method = "POST";
  r.url = base_ + "/agent/platform/ai/generate" + kQuery;
  r.body = net::RequestBody::Bytes("{}");
  r.timeout = std::chrono::seconds(20);
  auto resp = client_.Do(Context::Background(), std::move(r));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/event-stream");
  std::string got;
  char buf[64];
  while (got.size() < 11) {
    auto n = resp->Body().Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "data: one\n\n");
  ASSERT_TRUE(web_->ReleaseStream(kGenerate, "data: two\n\n"));
  auto rest = resp->ReadBody(1 << 20);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "data: two\n\n");
}

TEST_F(PlatformProxyTest, TransportFailureAnswersProxyError) {
  StartPlatform();
  Edit([](subtree::Context& c) { c.WebappBaseURL = DeadURL(); });
  auto got = Send("POST", "/agent/platform/ai/generate" + kQuery, "application/json",
                  net::RequestBody::Bytes("{}"));
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, "proxy error\n");
  EXPECT_EQ(log_.Count("platform proxy: request failed"), 1u);
}

TEST_F(PlatformProxyTest, FindImageUploadsTheScreenshotThenAsksForCoordinates) {
  StartPlatform();
  ASSERT_TRUE(web_->AddRoute(FakeRoute{
      .method = "POST", .path = kCoordinates, .json = R"({"x":10,"y":20,"found":true})"}));
  const std::string png("\x89PNG\r\n\x1a\n-base-", 14);
  // Letters in "threshold" and no "scale" take the defaults.
  auto got =
      FindImage({{"refImage", "ref-key.png"}, {"threshold", "high"}, {"occurrence", "2"}}, png);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "application/json");
  EXPECT_EQ(got.body, R"({"x":10,"y":20,"found":true})");

  auto presign = Calls(kPresign);
  ASSERT_EQ(presign.size(), 1u);
  EXPECT_EQ(presign[0].body, R"([{"path":")" + kBasePath + R"("}])");
  EXPECT_EQ(presign[0].headers.Get("Authorization"), "Bearer run-token");
  auto stored = web_->StoredObject(kBasePath);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ(**stored, png);
  auto put = Calls("/storage/" + kBasePath);
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].headers.Get("Content-Type"), "image/png");
  EXPECT_FALSE(put[0].headers.Has("Authorization"));
  auto coords = Calls(kCoordinates);
  ASSERT_EQ(coords.size(), 1u);
  EXPECT_EQ(coords[0].body, R"({"baseImagePath":")" + kBasePath +
                                R"(","occurrence":2,"refImage":"ref-key.png","scale":40,)"
                                R"("testCaseResultId":1001,"threshold":0.8})");

  // Query values come before form values.
  ASSERT_TRUE(web_->ClearRequests());
  got = FindImage({{"refImage", "form.png"}, {"scale", "55"}, {"threshold", "0.5"}}, png,
                  "&refImage=query.png&threshold=0.95");
  EXPECT_EQ(got.status, 200);
  coords = Calls(kCoordinates);
  ASSERT_EQ(coords.size(), 1u);
  auto sent = nlohmann::json::parse(coords[0].body);
  EXPECT_EQ(sent["refImage"], "query.png");
  EXPECT_EQ(sent["threshold"], 0.95);
  EXPECT_EQ(sent["scale"], 55);
  EXPECT_EQ(sent["occurrence"], 1);
}

TEST_F(PlatformProxyTest, FindImageFailures) {
  StartPlatform();
  const std::string png = "png-bytes";
  // Refusals of the runner's form, before any call.
  auto got = FindImage({{"threshold", "0.9"}}, png);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "missing 'refImage' in multipart request\n");
  got = FindImage({{"refImage", "r.png"}}, "");
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "missing 'ocrImageFile' (base screenshot) in multipart request\n");
  got = Send("POST", "/agent/platform/ocr/find-image" + kQuery, "application/json",
             net::RequestBody::Bytes("{}"));
  EXPECT_EQ(got.status, 400);
  EXPECT_TRUE(got.body.starts_with("invalid multipart body: ")) << got.body;
  EXPECT_TRUE(Calls().empty());

  // An empty presigned list: no upload, no coordinates.
  ASSERT_TRUE(
      web_->AddRoute(FakeRoute{.method = "POST", .path = kPresign, .json = "[]", .times = 1}));
  got = FindImage({{"refImage", "r.png"}}, png);
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, "ocr find-image: presigned-url fetch failed\n");
  EXPECT_EQ(Calls().size(), 1u);

  // Storage refuses the upload.
  ASSERT_TRUE(web_->ClearRequests());
  ASSERT_TRUE(web_->AddRoute(FakeRoute{
      .method = "PUT", .path = "/storage/", .match = "prefix", .status = 403, .times = 1}));
  got = FindImage({{"refImage", "r.png"}}, png);
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, "ocr find-image: base screenshot upload failed\n");
  EXPECT_TRUE(Calls(kCoordinates).empty());

  // The coordinates call's own answer, error or not, reaches the runner as JSON.
  ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "POST",
                                       .path = kCoordinates,
                                       .status = 422,
                                       .body = "no match",
                                       .headers = {{"Content-Type", "text/plain"}}}));
  got = FindImage({{"refImage", "r.png"}}, png);
  EXPECT_EQ(got.status, 422);
  EXPECT_EQ(got.body, "no match");
  EXPECT_EQ(got.content_type, "application/json");
  EXPECT_EQ(log_.Count("ocr find-image: presigned-url fetch failed"), 1u);
  EXPECT_EQ(log_.Count("ocr find-image: base screenshot upload failed"), 1u);
}

}  // namespace
}  // namespace corvalt::agent::platformproxy

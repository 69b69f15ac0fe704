// The mailbox and phone callbacks through the agent's HTTP surface against the fake web
// application: each route's forwarded request, the web application's answers passed on (error
// statuses included, streamed as they arrive), the runner's PUT bodies passed on chunked, and the
// refusals before any call.
#include "corvalt-agent/internal/mailbox/mailbox.h"

#include <gtest/gtest.h>

#include "corvalt-agent/internal/callback/callback_surface_test.h"

namespace corvalt::agent::mailbox {
namespace {

using callback::testing::kQuery;
using fakes::FakeRoute;

class MailboxTest : public callback::testing::CallbackSurfaceTest {
 protected:
  void StartMailbox(Options options = {}) {
    auto callbacks = callback::Placeholders();
    callbacks.MailboxProxy = NewHandler(registry_, log_.logger, std::move(options));
    Start(std::move(callbacks));
  }
};

TEST_F(MailboxTest, EachRouteIsPassedOnWithTheRunsToken) {
  StartMailbox();
  struct Case {
    std::string method, target, upstream_method, upstream_path;
  };
  const Case cases[] = {
      {"GET", "/agent/mailbox/5/latest-message", "GET", "/api/agents/mail_boxes/5/latest_message"},
      {"GET", "/agent/phone/-6/latest-message", "GET",
       "/api/agents/phone_numbers/-6/latest_message"},
      // An id written with leading zeros goes on in plain decimal.
      {"GET", "/agent/mailbox/007/latest-message", "GET",
       "/api/agents/mail_boxes/7/latest_message"},
      // The runner's POST becomes a GET that names the running case.
      {"POST", "/agent/mailbox-alias/generate/+3", "GET",
       "/api/agents/mail_box_alias/generate_unique_email/3/1001"},
      {"GET", "/agent/mailbox-alias/qa@example.com/latest-message", "GET",
       "/api/agents/mail_box_alias/latest_message/qa@example.com"},
      {"PUT", "/agent/mailbox/5", "PUT", "/api/agents/mail_boxes/5"},
      {"PUT", "/agent/phone/6", "PUT", "/api/agents/phone_numbers/6"},
      {"PUT", "/agent/mailbox-alias/qa@example.com", "PUT",
       "/api/agents/mail_box_alias/qa@example.com"},
      {"PUT", "/agent/mailbox/5/message/0012", "PUT", "/api/agents/mail_boxes/5/messages/12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(web_->Reset());
    ASSERT_TRUE(web_->AddRoute(FakeRoute{
        .method = c.upstream_method, .path = c.upstream_path, .json = R"({"message":"hello"})"}));
    const bool put = c.method == "PUT";
    auto got = Send(c.method, c.target + kQuery, put ? "text/plain" : "",
                    put ? net::RequestBody::Bytes(R"({"processed":true})") : net::RequestBody());
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, R"({"message":"hello"})");
    EXPECT_EQ(got.content_type, "application/json");
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& r = calls[0];
    EXPECT_EQ(r.method, c.upstream_method);
    EXPECT_EQ(r.path, c.upstream_path);
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer run-token");
    // The general client: no agent identity or trace headers.
    EXPECT_FALSE(r.headers.Has("X-Agent-Hostname"));
    EXPECT_FALSE(r.headers.Has("X-Request-Id"));
    if (put) {
      // The runner's body, passed on without a declared length, always labelled as JSON.
      EXPECT_EQ(r.body, R"({"processed":true})");
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(r.headers.Get("Transfer-Encoding"), "chunked");
      EXPECT_FALSE(r.headers.Has("Content-Length"));
    } else {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST_F(MailboxTest, RefusalsComeBeforeAnyCall) {
  StartMailbox();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::string q = kQuery;
  const Case cases[] = {
      // A bad id is refused before the worktree path is looked at.
      {"GET", "/agent/mailbox/abc/latest-message", 400, "invalid mailbox id\n"},
      {"GET", "/agent/phone/1x/latest-message", 400, "invalid phone number id\n"},
      {"POST", "/agent/mailbox-alias/generate/9223372036854775808", 400, "invalid mailbox id\n"},
      {"PUT", "/agent/mailbox/+-5" + q, 400, "invalid mailbox id\n"},
      {"PUT", "/agent/mailbox/7/message/x" + q, 400, "invalid message id\n"},
      {"GET", "/agent/mailbox/5/latest-message", 400, "worktreePath query param is required\n"},
      {"GET", "/agent/mailbox/5/latest-message?worktreePath=", 400,
       "worktreePath query param is required\n"},
      {"GET", "/agent/mailbox/5/latest-message?worktreePath=%2Fother", 404,
       "no active execution for worktree\n"},
      {"PUT", "/agent/mailbox-alias/a@b.c?worktreePath=%2Fother", 404,
       "no active execution for worktree\n"},
      // Alias segments that would move the web application's path are refused.
      {"GET", "/agent/mailbox-alias/%2E%2E/latest-message" + q, 400, "invalid mailbox alias\n"},
      // A plain "." segment never reaches the route (the router cleans the path).
      {"PUT", "/agent/mailbox-alias/." + q, 404, "404 page not found\n"},
      {"PUT", "/agent/mailbox-alias/%2E" + q, 400, "invalid mailbox alias\n"},
      {"PUT", "/agent/mailbox-alias/%2e" + q, 400, "invalid mailbox alias\n"},
      // The method is part of each pattern.
      {"POST", "/agent/mailbox/5/latest-message" + q, 405, "Method Not Allowed\n"},
      {"GET", "/agent/phone/6" + q, 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto got = Send(c.method, c.target, "",
                    c.method == "PUT" ? net::RequestBody::Bytes("{}") : net::RequestBody());
    EXPECT_EQ(got.status, c.status);
    if (c.status != 405) {
      EXPECT_EQ(got.body, c.body);
    }
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(log_.Count("No execution context for worktree path"), 2u);
}

TEST_F(MailboxTest, AliasAddressesAreEscapedAsOneSegment) {
  StartMailbox();
  // "/" and "?" inside the address must not turn into path or query syntax upstream.
  auto got = Send("GET", "/agent/mailbox-alias/a%20b%2F..%3Fx@ex.com/latest-message" + kQuery);
  EXPECT_EQ(got.status, 404);  // the fake's own answer: no route declared
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/api/agents/mail_box_alias/latest_message/a%20b%2F..%3Fx@ex.com");
  EXPECT_EQ(calls[0].query, "");
}

TEST_F(MailboxTest, WebAppStatusesAndTypesPassThrough) {
  StartMailbox();
  ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "GET",
                                       .path = "/api/agents/mail_boxes/5/latest_message",
                                       .status = 404,
                                       .json = R"({"error":"no message yet"})"}));
  auto got = Send("GET", "/agent/mailbox/5/latest-message" + kQuery);
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.content_type, "application/json");
  EXPECT_EQ(got.body, R"({"error":"no message yet"})");

  // A read without a content type gets none added; a write's answer is always JSON.
  ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "GET",
                                       .path = "/api/agents/phone_numbers/6/latest_message",
                                       .status = 503,
                                       .body = "busy"}));
  got = Send("GET", "/agent/phone/6/latest-message" + kQuery);
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "busy");
  EXPECT_NE(got.content_type, "application/json");
  ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "PUT",
                                       .path = "/api/agents/phone_numbers/6",
                                       .status = 409,
                                       .body = "taken",
                                       .headers = {{"Content-Type", "text/plain"}}}));
  got = Send("PUT", "/agent/phone/6" + kQuery, "", net::RequestBody::Bytes("{}"));
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, "taken");
  EXPECT_EQ(got.content_type, "application/json");
}

TEST_F(MailboxTest, TransportFailuresAnswerProxyError) {
  StartMailbox(Options{.deadline = std::chrono::milliseconds(300)});
  Edit([](subtree::Context& c) { c.WebappBaseURL = DeadURL(); });
  auto got = Send("GET", "/agent/mailbox/5/latest-message" + kQuery);
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, "proxy error\n");
  EXPECT_EQ(log_.Count("mailbox proxy: request failed"), 1u);
  got = Send("PUT", "/agent/mailbox/5" + kQuery, "", net::RequestBody::Bytes("{}"));
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(log_.Count("mailbox proxy: PUT request failed"), 1u);

  // A base address the client cannot use: the request is never built.
  Edit([](subtree::Context& c) { c.WebappBaseURL = "ftp://example.invalid"; });
  got = Send("GET", "/agent/mailbox/5/latest-message" + kQuery);
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, "proxy error\n");
  EXPECT_EQ(log_.Count("mailbox proxy: failed to create request"), 1u);

  // No reply within the request's deadline.
  Edit([this](subtree::Context& c) { c.WebappBaseURL = web_->URL(); });
  ASSERT_TRUE(web_->AddRoute(FakeRoute{
      .path = "/api/agents/mail_boxes/5/latest_message", .json = "{}", .delay_ms = 10000}));
  got = Send("GET", "/agent/mailbox/5/latest-message" + kQuery);
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, "proxy error\n");
}

// Reads from a streamed reply until `want` bytes came (or the body ended).
std::string ReadSome(net::BodyReader& body, size_t want) {
  std::string out;
  char buf[256];
  while (out.size() < want) {
    auto n = body.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST_F(MailboxTest, ReplyReachesTheRunnerBeforeTheUpstreamBodyEnds) {
  StartMailbox();
  const std::string path = "/api/agents/mail_boxes/5/latest_message";
  ASSERT_TRUE(web_->AddStream(fakes::FakeStream{
      .path = path, .headers = {{"Content-Type", "application/json"}}, .first = R"({"subject":)"}));
  net::ClientRequest r;
  r.url = base_ + "/agent/mailbox/5/latest-message" + kQuery;
  r.timeout = std::chrono::seconds(20);
  auto resp = client_.Do(Context::Background(), std::move(r));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("Content-Type"), "application/json");
  // The upstream body is still open: what arrived so far is already here.
  EXPECT_EQ(ReadSome(resp->Body(), 11), R"({"subject":)");
  auto released = web_->ReleaseStream(path, R"("hi"})");
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, 1);
  auto rest = resp->ReadBody(1 << 20);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(*rest, R"("hi"})");
}

TEST_F(MailboxTest, DeadlineDuringTheCopyShortensTheBody) {
  StartMailbox(Options{.deadline = std::chrono::milliseconds(300)});
  const std::string path = "/api/agents/phone_numbers/6/latest_message";
  ASSERT_TRUE(web_->AddStream(fakes::FakeStream{.path = path, .first = "partial"}));
  net::ClientRequest r;
  r.url = base_ + "/agent/phone/6/latest-message" + kQuery;
  r.timeout = std::chrono::seconds(20);
  auto resp = client_.Do(Context::Background(), std::move(r));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  // The status went out before the deadline; the body stops where the copy stopped.
  std::string got;
  char buf[256];
  for (;;) {
    auto n = resp->Body().Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "partial");
  (void)web_->ReleaseStream(path, "");
}

TEST_F(MailboxTest, ChunkedRunnerBodyIsPassedOnAsItArrives) {
  StartMailbox();
  ASSERT_TRUE(
      web_->AddRoute(FakeRoute{.method = "PUT", .path = "/api/agents/mail_boxes/5/messages/9"}));
  // The runner sends its body chunked, without a length.
  std::string big(300 << 10, 'x');
  auto body = std::make_shared<net::StringBodyReader>(big);
  auto got = Send("PUT", "/agent/mailbox/5/message/9" + kQuery, "application/json",
                  net::RequestBody::Stream(body, -1));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "application/json");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body_size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(calls[0].body, big);
  EXPECT_EQ(calls[0].headers.Get("Transfer-Encoding"), "chunked");
}

}  // namespace
}  // namespace corvalt::agent::mailbox

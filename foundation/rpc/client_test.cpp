// The Connect client against our own handler through an in-memory transport (each exchange runs
// the handler to completion and hands back what it wrote), and against hand-made answers that
// break the protocol in the ways a network or a faulty server can.
#include "foundation/rpc/client.h"

#include <gtest/gtest.h>

#include "foundation/json/nlohmann.h"
#include "foundation/net/recorder.h"
#include "foundation/rpc/testdata/test_service.h"
#include "foundation/rpc/wire.h"

namespace corvalt::rpc {
namespace {

using rpctest::PingRequest;
using rpctest::PingResponse;

// Replays a finished exchange: the status, headers and body are complete before the client reads
// the first byte, so a Receive on it never has to wait.
class RecordedResponse final : public HttpResponse {
 public:
  RecordedResponse(int status, net::Headers headers, std::string body)
      : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}
  int StatusCode() const override { return status_; }
  const net::Headers& Headers() const override { return headers_; }
  net::BodyReader& Body() override { return body_; }

 private:
  int status_;
  net::Headers headers_;
  net::StringBodyReader body_;
};

// Runs `handler` for each request and records the request it saw.
class HandlerTransport final : public HttpTransport {
 public:
  explicit HandlerTransport(std::shared_ptr<net::Handler> handler)
      : handler_(std::move(handler)) {}

  // Runs the handler within the call and never fails itself, so an error seen by a test comes from
  // the client's own checks or from the answer. The request is recorded before the handler runs;
  // an empty last_url therefore means that nothing was sent.
  Result<std::unique_ptr<HttpResponse>> Do(const Context& ctx, HttpRequest request) override {
    last_url = request.url;
    last_headers = request.headers;
    // Lives on the stack while req points to it, which is enough because Serve has returned before
    // Do does.
    net::StringBodyReader body(request.body);
    net::Request req;
    req.method = "POST";
    req.path = request.url.substr(request.url.find('/', request.url.find("//") + 2));
    req.headers = request.headers;
    req.body = &body;
    req.ctx = ctx;
    net::ResponseRecorder rec;
    handler_->Serve(req, rec);
    return std::make_unique<RecordedResponse>(rec.StatusCode(), rec.WrittenHeader(), rec.Body());
  }

  std::string last_url;
  net::Headers last_headers;

 private:
  std::shared_ptr<net::Handler> handler_;
};

class RpcClientTest : public ::testing::Test {
 protected:
  // Replaces transport and client together, so a test may call it again in a loop and start with
  // nothing recorded. The test keeps transport_ to look at what the client sent.
  void Use(std::shared_ptr<net::Handler> handler) {
    transport_ = std::make_shared<HandlerTransport>(std::move(handler));
    // The two trailing slashes are deliberate: they let the URL check in the first test show that
    // the constructor strips them all.
    client_ = rpctest::NewTestServiceClient(transport_, "http://127.0.0.1:1//");
  }
  void UseService() {
    Use(rpctest::NewTestServiceHandler(std::make_shared<testing::TestService>()).second);
  }
  // A stream answer made by hand: status 200, the Connect stream type, and `body`.
  void UseRawStream(std::string body) {
    // The body is captured by copy, because the handler runs long after this function's parameter
    // is gone.
    Use(net::MakeHandler([body](net::Request&, net::ResponseWriter& w) {
      w.Header().Set("Content-Type", "application/connect+proto");
      (void)w.Write(body);
    }));
  }
  // One uncompressed message as it stands on the wire: a flag byte, four bytes of length, then the
  // protobuf bytes.
  static std::string MessageFrame(int index) {
    PingResponse m;
    m.set_index(index);
    std::string out;
    AppendEnvelope(out, 0, m.SerializeAsString());
    return out;
  }
  static std::string EndFrame(std::string json) {
    std::string out;
    AppendEnvelope(out, kFlagEndStream, json);
    return out;
  }
  // Reads the whole stream; returns the indexes read and the final error (if any).
  std::pair<std::vector<int>, std::optional<Error>> Drain(const PingRequest& req) {
    auto stream = client_->Count(Context::Background(), req);
    // A call that fails before there is a stream looks like a stream with an error and no
    // messages.
    if (!stream) return {{}, stream.error()};
    std::vector<int> seen;
    PingResponse m;
    for (;;) {
      auto r = (*stream)->Receive(m);
      // The messages read so far are returned with the error, which lets tests check that a
      // failure does not swallow what came before it.
      if (!r) return {seen, r.error()};
      if (!*r) return {seen, std::nullopt};
      seen.push_back(m.index());
    }
  }

  std::shared_ptr<HandlerTransport> transport_;
  std::unique_ptr<rpctest::TestServiceClient> client_;
};

TEST_F(RpcClientTest, UnaryCallSendsConnectHeadersAndReadsReply) {
  UseService();
  PingRequest req;
  req.set_text("hi");
  net::Headers headers, trailers;
  CallOptions opts;
  opts.headers.Add("Authorization", "Bearer t0k");
  opts.response_headers = &headers;
  opts.response_trailers = &trailers;
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(30));
  auto r = client_->Ping(ctx, req, opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->text(), "hi");
  // Trailing slashes of the base URL are dropped, the path keeps its case.
  EXPECT_EQ(transport_->last_url, "http://127.0.0.1:1/rpctest.TestService/ping");
  EXPECT_EQ(transport_->last_headers.GetOr("Content-Type"), "application/proto");
  EXPECT_EQ(transport_->last_headers.GetOr("Connect-Protocol-Version"), "1");
  EXPECT_EQ(transport_->last_headers.GetOr("Authorization"), "Bearer t0k");
  // The default of "0" makes a missing header fail the lower bound instead of throwing in stoll.
  auto timeout = std::stoll(transport_->last_headers.GetOr("Connect-Timeout-Ms", "0"));
  // The header holds the time left in whole milliseconds, rounded up, so it cannot pass 30000; the
  // lower bound leaves five seconds for a slow machine.
  EXPECT_GT(timeout, 25000);
  EXPECT_LE(timeout, 30000);
  EXPECT_EQ(headers.GetOr("x-echo-text"), "hi");
  // The trailer arrived as a header with the "Trailer-" prefix; it must be moved to the trailers
  // under its bare name, not copied to both.
  EXPECT_FALSE(headers.Has("Trailer-x-trailer"));
  EXPECT_EQ(trailers.GetOr("x-trailer"), "done");
  cancel();
}

TEST_F(RpcClientTest, UnaryErrorKeepsCodeMessageAndDetails) {
  UseService();
  PingRequest req;
  req.set_fail_code(static_cast<int>(Code::kFailedPrecondition));
  req.set_fail_message("not now");
  auto r = client_->Ping(Context::Background(), req);
  ASSERT_FALSE(r);
  // The text of the Error has the code name in front, while RpcError::message holds the bare
  // message.
  EXPECT_EQ(r.error().Message(), "failed_precondition: not now");
  const RpcError* e = AsRpcError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, Code::kFailedPrecondition);
  ASSERT_EQ(e->details.size(), 1u);
  rpctest::FailureInfo info;
  // Unpacking works only if the client rebuilt the type URL and decoded the base64 value
  // correctly.
  ASSERT_TRUE(e->details[0].UnpackTo(&info));
  EXPECT_EQ(info.reason(), "not now");

  auto u = client_->LeftOut(Context::Background(), {});
  ASSERT_FALSE(u);
  EXPECT_EQ(CodeOf(u.error()), Code::kUnimplemented);
  EXPECT_EQ(AsRpcError(u.error())->message, "rpctest.TestService.leftOut is not implemented");
}

TEST_F(RpcClientTest, HttpErrorWithoutRpcErrorMapsStatus) {
  struct Case {
    int status;
    Code code;
  };
  // The body "nope" holds no Connect error, so the code can come only from the HTTP status: 404
  // gives unimplemented, 500 gives unknown.
  for (auto c : {Case{404, Code::kUnimplemented}, Case{503, Code::kUnavailable},
                 Case{401, Code::kUnauthenticated}, Case{500, Code::kUnknown}}) {
    Use(net::MakeHandler([c](net::Request&, net::ResponseWriter& w) {
      net::WriteError(w, "nope", c.status);
    }));
    auto r = client_->Ping(Context::Background(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.status;
    // A stream fails here at the opening call and not at the first Receive, because the status is
    // checked before a stream is made.
    auto s = client_->Count(Context::Background(), {});
    ASSERT_FALSE(s);
    EXPECT_EQ(CodeOf(s.error()), c.code) << c.status;
  }
}

TEST_F(RpcClientTest, ExpiredDeadlineFailsWithoutSending) {
  UseService();
  // The deadline is already reached when the call starts, so NewRequest gives up before the
  // transport is asked, as the empty last_url shows.
  auto [ctx, cancel] = Context::Background().WithDeadline(SteadyClock::now());
  auto r = client_->Ping(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kDeadlineExceeded);
  EXPECT_TRUE(transport_->last_url.empty());
  cancel();
}

TEST_F(RpcClientTest, GzipResponseIsInflated) {
  UseService();
  PingRequest req;
  // The client offers gzip on each call, and the pad gives the handler something worth
  // compressing. The test looks only at the inflated result.
  req.set_pad_bytes(5000);
  auto r = client_->Ping(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->pad().size(), 5000u);
  // The same for a stream, where each envelope is inflated on its own.
  auto s = Drain([] {
    PingRequest q;
    q.set_count(3);
    q.set_pad_bytes(5000);
    return q;
  }());
  EXPECT_EQ(s.first, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(s.second);
}

TEST_F(RpcClientTest, StreamEndsCleanlyWithTrailers) {
  UseService();
  PingRequest req;
  req.set_count(3);
  auto stream = client_->Count(Context::Background(), req);
  ASSERT_TRUE(stream);
  EXPECT_EQ(transport_->last_headers.GetOr("Content-Type"), "application/connect+proto");
  EXPECT_EQ((*stream)->ResponseHeaders().GetOr("Content-Type"), "application/connect+proto");
  PingResponse m;
  int n = 0;
  while (true) {
    auto r = (*stream)->Receive(m);
    ASSERT_TRUE(r) << r.error().Message();
    if (!*r) break;
    // Checks the order and counts at once: n ends at 3 only if three messages came.
    EXPECT_EQ(m.index(), n++);
  }
  EXPECT_EQ(n, 3);
  // Read after Receive has returned false, since the trailers arrive in the end-of-stream frame.
  EXPECT_EQ((*stream)->ResponseTrailers().GetOr("x-trailer"), "done");
  // After the end the stream stays ended.
  auto again = (*stream)->Receive(m);
  // This answer comes from done_ alone; the reader and the response were released at the end.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(RpcClientTest, StreamErrorComesAfterTheMessages) {
  UseService();
  PingRequest req;
  req.set_count(2);
  // The failure travels in the end-of-stream frame of a 200 answer, so both messages must be
  // delivered before it.
  req.set_fail_code(static_cast<int>(Code::kAborted));
  req.set_fail_message("late");
  auto [seen, err] = Drain(req);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(*err), Code::kAborted);
  EXPECT_EQ(AsRpcError(*err)->details.size(), 1u);
  // Drain has destroyed the stream by now, so the trailers are checked through the copy in the
  // error.
  EXPECT_EQ(AsRpcError(*err)->metadata.GetOr("x-trailer"), "done");
}

// Streams that stop early are errors after the complete messages, never a clean end.
TEST_F(RpcClientTest, StreamCutShortIsAnError) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<int> messages;
  };
  // Two whole messages come first in most cases, to show that they are still delivered. Of the
  // third frame, 3 bytes end inside the five-byte header, and 6 bytes are the header and one byte
  // of the message.
  std::string two = MessageFrame(0) + MessageFrame(1);
  const Case cases[] = {
      {"no end frame", two, {0, 1}},
      {"inside a header", two + MessageFrame(2).substr(0, 3), {0, 1}},
      {"inside a message", two + MessageFrame(2).substr(0, 6), {0, 1}},
      {"empty body", "", {}},
      {"end frame not JSON", two + EndFrame("{oops"), {0, 1}},
      {"end error without code", two + EndFrame(R"({"error":{"message":"x"}})"), {0, 1}},
  };
  for (const auto& c : cases) {
    UseRawStream(c.body);
    auto [seen, err] = Drain({});
    EXPECT_EQ(seen, c.messages) << c.name;
    ASSERT_TRUE(err) << c.name;
    // The background context is never cancelled, so a missing or broken end counts as a protocol
    // error and not as canceled.
    EXPECT_EQ(CodeOf(*err), Code::kInternal) << c.name << ": " << err->Message();
  }
}

// A stream message past the client's limit ends the stream with resource_exhausted before its
// bytes are gathered: one that announces more than the limit, and a small compressed one that
// expands past it.
TEST_F(RpcClientTest, StreamMessagePastTheLimitIsResourceExhausted) {
  constexpr size_t kLimit = 1 << 10;
  std::string huge_header = MessageFrame(0);
  // The flag byte is 0 and the length is 0x10000000. The explicit 5 is needed because the literal
  // starts with a zero byte and would otherwise give an empty string.
  huge_header += std::string("\x00\x10\x00\x00\x00", 5);  // 256 MiB announced, none sent
  // 1025 equal bytes, one past the limit, shrink to far fewer than 1024, so the frame itself is
  // accepted and only inflating it fails.
  auto bomb = GzipCompress(std::string(kLimit + 1, 'x'));
  ASSERT_TRUE(bomb);
  std::string compressed = MessageFrame(0);
  AppendEnvelope(compressed, kFlagCompressed, *bomb);
  PingResponse full;
  // 1021 bytes of pad and 3 of overhead make exactly 1024; the assertion below fails if that sum
  // ever changes.
  full.set_pad(std::string(kLimit - 3, 'x'));  // tag and two bytes of length
  ASSERT_EQ(full.SerializeAsString().size(), kLimit);
  std::string within = MessageFrame(0);
  AppendEnvelope(within, 0, full.SerializeAsString());  // a message of its full size is fine
  struct Case {
    std::string name;
    std::string body;
    bool gzip;
    std::optional<Code> code;  // none: the message is read
  } cases[] = {
      {"announced past the limit", huge_header, false, Code::kResourceExhausted},
      {"expands past the limit", compressed, true, Code::kResourceExhausted},
      {"exactly the limit", within + EndFrame("{}"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing c by reference is fine here: the handler runs inside CallServerStream, within the
    // same turn of the loop.
    auto transport = std::make_shared<HandlerTransport>(
        net::MakeHandler([&](net::Request&, net::ResponseWriter& w) {
          w.Header().Set("Content-Type", "application/connect+proto");
          if (c.gzip) w.Header().Set("Connect-Content-Encoding", "gzip");
          (void)w.Write(c.body);
        }));
    // Built directly instead of through Use, to lower read_max_bytes from its default of 256 MiB.
    ClientConn conn(transport, "http://127.0.0.1:1", ClientOptions{.read_max_bytes = kLimit});
    auto stream = conn.CallServerStream(Context::Background(), "/rpctest.TestService/count",
                                        PingRequest{}, {});
    ASSERT_TRUE(stream) << stream.error().Message();
    PingResponse m;
    // The message in front is within the limit and must arrive before the stream fails.
    auto first = (*stream)->Receive(m);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_TRUE(*first);
    auto second = (*stream)->Receive(m);
    if (!c.code) {
      ASSERT_TRUE(second) << second.error().Message();
      EXPECT_EQ(m.pad().size(), kLimit - 3);
      continue;
    }
    ASSERT_FALSE(second);
    EXPECT_EQ(CodeOf(second.error()), *c.code) << second.error().Message();
    // Both ways of being too large end with the same text, so a caller need not tell them apart.
    EXPECT_EQ(AsRpcError(second.error())->message, kErrMessageTooLarge);
  }
}

TEST_F(RpcClientTest, EndFrameMetadataAndUnknownCode) {
  // An unknown code name still makes an RPC error, with code unknown, whereas an error with no
  // code at all is a protocol error, as tested above. The metadata stands beside the error in the
  // JSON and must reach it with both values in order.
  UseRawStream(MessageFrame(7) +
               EndFrame(R"({"error":{"code":"brand_new","message":"m"},"metadata":{"a":["1","2"]}})"));
  auto [seen, err] = Drain({});
  EXPECT_EQ(seen, std::vector<int>{7});
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(*err), Code::kUnknown);
  EXPECT_EQ(AsRpcError(*err)->metadata.Values("a"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(RpcClientTest, WrongContentTypeIsAProtocolError) {
  // Status 200 with a foreign type, such as a web page from something in between. Both calls
  // reject it on the header alone, without reading the body as a message.
  Use(net::MakeHandler([](net::Request&, net::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/html");
    (void)w.Write("<html>");
  }));
  auto r = client_->Ping(Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kInternal);
  auto s = client_->Count(Context::Background(), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(CodeOf(s.error()), Code::kInternal);
}

}  // namespace
}  // namespace corvalt::rpc

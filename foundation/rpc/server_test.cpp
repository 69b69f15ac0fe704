// The serving side without a network: requests go straight into the service handler and the
// recorded response is checked byte for byte against the three protocols' rules.
#include "foundation/rpc/server.h"

#include <gtest/gtest.h>

#include "foundation/json/nlohmann.h"
#include "foundation/net/recorder.h"
#include "foundation/rpc/testdata/test_service.h"
#include "foundation/rpc/wire.h"

namespace corvalt::rpc {
namespace {

using rpctest::PingRequest;
using rpctest::PingResponse;

struct Exchange {
  int status = 0;
  net::Headers headers;
  net::Headers trailers;
  std::string body;
};

// Calls go through handler_, which the constructor points at a TestService with default options. A
// test that needs another service or limit builds its own handler and assigns it there before
// calling.
class RpcServerTest : public ::testing::Test {
 protected:
  RpcServerTest() {
    auto [prefix, handler] =
        rpctest::NewTestServiceHandler(std::make_shared<testing::TestService>(), options_);
    prefix_ = prefix;
    handler_ = handler;
  }

  // Runs one request to its end and collects the result. The body reader, request and recorder are
  // locals lent to Serve, so nothing may hold on to them once it returns.
  Exchange Call(std::string_view path, std::string_view content_type, std::string body,
                net::Headers extra = {}, std::string method = "POST") {
    net::StringBodyReader reader(std::move(body));
    net::Request req;
    req.method = std::move(method);
    req.path = std::string(path);
    // gRPC needs HTTP/2 for its trailers, so all calls, Connect ones too, present themselves as
    // HTTP/2.
    req.proto = "HTTP/2.0";
    if (!content_type.empty()) req.headers.Add("Content-Type", std::string(content_type));
    for (const auto& f : extra) req.headers.Add(f.name, f.value);
    req.body = &reader;
    net::ResponseRecorder rec;
    handler_->Serve(req, rec);
    return {rec.StatusCode(), rec.WrittenHeader(), rec.Trailer(), rec.Body()};
  }

  // One enveloped message: a flags byte, the length in four big-endian bytes, then the protobuf
  // bytes. An empty message with flags 0 gives five zero bytes.
  static std::string Frame(const google::protobuf::Message& msg, uint8_t flags = 0) {
    std::string out;
    AppendEnvelope(out, flags, msg.SerializeAsString());
    return out;
  }

  // Splits a body into its envelopes. A broken frame fails the test but still returns the frames
  // read before it, so tests that index the result check its size with ASSERT first.
  static std::vector<Envelope> Frames(std::string body) {
    net::StringBodyReader reader(std::move(body));
    EnvelopeReader frames(reader, 1 << 20);
    std::vector<Envelope> out;
    for (;;) {
      auto next = frames.Next();
      EXPECT_TRUE(next.has_value()) << next.error().Message();
      // next is a result around an optional: a failure leaves by the first test, the end of the
      // body by the second. This order keeps *next from touching a failed result.
      if (!next || !*next) return out;
      out.push_back(std::move(**next));
    }
  }

  static PingRequest Ping(std::string text, int count = 0) {
    PingRequest r;
    r.set_text(std::move(text));
    r.set_count(count);
    return r;
  }

  HandlerOptions options_;
  std::string prefix_;
  std::shared_ptr<net::Handler> handler_;
};

TEST_F(RpcServerTest, PrefixIsPackageAndService) { EXPECT_EQ(prefix_, "/rpctest.TestService/"); }

// A path under the prefix that names no procedure is 404 whatever the protocol.
TEST_F(RpcServerTest, UnknownProcedureIsNotFoundForEveryProtocol) {
  // The procedures are ping and Count, so these are near misses: the bare prefix, wrong case both
  // ways, an unknown name and a trailing slash. Matching must be whole and case-sensitive.
  const std::string paths[] = {"/rpctest.TestService/", "/rpctest.TestService/Ping",
                               "/rpctest.TestService/count", "/rpctest.TestService/nothing",
                               "/rpctest.TestService/ping/"};
  const std::string types[] = {"application/proto", "application/json",
                               "application/connect+proto", "application/grpc",
                               "application/grpc-web+proto", "application/grpc-web-text"};
  for (const auto& path : paths) {
    for (const auto& type : types) {
      // The enveloped body suits neither application/proto nor JSON, yet the answer must still be
      // 404 and not a decoding error: the path decides first.
      auto r = Call(path, type, Frame(Ping("x")));
      EXPECT_EQ(r.status, 404) << path << " " << type;
      EXPECT_EQ(r.body, "404 page not found\n") << path << " " << type;
    }
  }
}

TEST_F(RpcServerTest, OnlyPostIsAllowed) {
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    auto r = Call("/rpctest.TestService/ping", "application/proto", "", {}, method);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.headers.GetOr("Allow"), "POST");
  }
}

TEST_F(RpcServerTest, UnknownContentTypeIsUnsupportedMediaType) {
  struct Case {
    std::string path;
    std::string type;
  };
  // A type is judged against the kind of procedure: bare application/proto is for unary calls and
  // the application/connect+ types are for streams, so a known type on the wrong kind is refused
  // like an unknown one.
  const Case cases[] = {
      {"/rpctest.TestService/ping", "text/plain"},
      {"/rpctest.TestService/ping", ""},
      {"/rpctest.TestService/ping", "application/connect+proto"},  // stream type, unary procedure
      {"/rpctest.TestService/Count", "application/proto"},         // unary type, stream procedure
  };
  for (const auto& c : cases) {
    auto r = Call(c.path, c.type, "");
    EXPECT_EQ(r.status, 415) << c.path << " " << c.type;
    EXPECT_FALSE(r.headers.GetOr("Accept-Post").empty());
  }
}

TEST_F(RpcServerTest, ConnectUnaryProto) {
  auto r = Call("/rpctest.TestService/ping", "application/proto", Ping("hello").SerializeAsString());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/proto");
  EXPECT_EQ(r.headers.GetOr("x-echo-text"), "hello");
  // Connect unary uses no HTTP trailers: x-trailer travels as a response header with the prefix
  // "Trailer-".
  EXPECT_EQ(r.headers.GetOr("Trailer-x-trailer"), "done");
  PingResponse resp;
  ASSERT_TRUE(resp.ParseFromString(r.body));
  EXPECT_EQ(resp.text(), "hello");
}

TEST_F(RpcServerTest, ConnectUnaryJson) {
  // The charset parameter must not stop the type from matching, and a JSON field the schema lacks
  // must be ignored rather than fail the call.
  auto r = Call("/rpctest.TestService/ping", "application/json; charset=utf-8",
                R"({"text":"hi","unknownField":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/json");
  // Reply sets index to 0, which protobuf JSON leaves out as a default value, so text is all that
  // remains. Comparing parsed values keeps spacing out of the check.
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(R"({"text":"hi"})"));
}

TEST_F(RpcServerTest, ConnectUnaryErrorsCarryCodeStatusAndDetails) {
  struct Case {
    int code;
    int http;
    std::string name;
  };
  // gRPC code number, HTTP status and Connect name. Codes can share a status: 3 and 9 both give
  // 400, and the name in the body is what tells them apart.
  const Case cases[] = {{5, 404, "not_found"},     {3, 400, "invalid_argument"},
                        {9, 400, "failed_precondition"}, {8, 429, "resource_exhausted"},
                        {16, 401, "unauthenticated"},   {14, 503, "unavailable"},
                        {1, 499, "canceled"},           {4, 504, "deadline_exceeded"}};
  for (const auto& c : cases) {
    PingRequest req = Ping("x");
    req.set_fail_code(c.code);
    req.set_fail_message("it broke");
    auto r = Call("/rpctest.TestService/ping", "application/proto", req.SerializeAsString());
    EXPECT_EQ(r.status, c.http) << c.name;
    EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/json");
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["code"], c.name);
    EXPECT_EQ(j["message"], "it broke");
    ASSERT_EQ(j["details"].size(), 1u);
    EXPECT_EQ(j["details"][0]["type"], "rpctest.FailureInfo");
    // The detail's value is the serialized message in base64; decoding it shows that the payload
    // survived, not just its type name.
    auto bytes = Base64Decode(j["details"][0]["value"].get<std::string>());
    ASSERT_TRUE(bytes);
    rpctest::FailureInfo info;
    ASSERT_TRUE(info.ParseFromString(*bytes));
    EXPECT_EQ(info.reason(), "it broke");
  }
}

TEST_F(RpcServerTest, UnimplementedProcedureNamesItself) {
  // TestService does not override leftOut, so the generated default answers. The empty body parses
  // as a message with its fields unset, so decoding is no obstacle.
  auto r = Call("/rpctest.TestService/leftOut", "application/proto", "");
  EXPECT_EQ(r.status, 501);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["code"], "unimplemented");
  EXPECT_EQ(j["message"], "rpctest.TestService.leftOut is not implemented");
}

TEST_F(RpcServerTest, ConnectUnaryGzipBothWays) {
  PingRequest req = Ping("zip");
  // The request itself stays small; pad_bytes asks for 8000 equal bytes in the reply. That is
  // above the 1024-byte compression threshold and shrinks well below the 1000 checked for.
  req.set_pad_bytes(8000);
  auto body = GzipCompress(req.SerializeAsString());
  ASSERT_TRUE(body);
  net::Headers h;
  h.Add("Content-Encoding", "gzip");
  h.Add("Accept-Encoding", "br, gzip");
  auto r = Call("/rpctest.TestService/ping", "application/proto", *body, h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.GetOr("Content-Encoding"), "gzip");
  EXPECT_LT(r.body.size(), 1000u);
  auto plain = GzipDecompress(r.body, 1 << 20);
  ASSERT_TRUE(plain);
  PingResponse resp;
  ASSERT_TRUE(resp.ParseFromString(*plain));
  EXPECT_EQ(resp.pad().size(), 8000u);

  // Set replaces the earlier gzip value. An unknown encoding is refused as unimplemented, though
  // the body sent here is plain, parseable protobuf.
  h.Set("Content-Encoding", "snappy");
  r = Call("/rpctest.TestService/ping", "application/proto", req.SerializeAsString(), h);
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(nlohmann::json::parse(r.body)["code"], "unimplemented");
}

TEST_F(RpcServerTest, ConnectStreamEndsWithMetadata) {
  auto r = Call("/rpctest.TestService/Count", "application/connect+proto", Frame(Ping("s", 3)));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/connect+proto");
  auto frames = Frames(r.body);
  // Three messages, plus the closing frame that carries the trailers, since a Connect stream ends
  // in the body and not in HTTP trailers.
  ASSERT_EQ(frames.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    PingResponse m;
    ASSERT_TRUE(m.ParseFromString(frames[i].data));
    EXPECT_EQ(m.index(), i);
  }
  EXPECT_EQ(frames[3].flags, kFlagEndStream);
  EXPECT_EQ(nlohmann::json::parse(frames[3].data),
            nlohmann::json::parse(R"({"metadata":{"x-trailer":["done"]}})"));
}

TEST_F(RpcServerTest, ConnectStreamErrorAfterMessages) {
  std::string json_frame;
  AppendEnvelope(json_frame, 0, R"({"text":"s","count":2,"failCode":14,"failMessage":"gone"})");
  auto r = Call("/rpctest.TestService/Count", "application/connect+json", json_frame);
  // The status goes out ahead of the messages, so a later failure can't change it: the call is 200
  // and the error sits in the end frame, after both messages.
  ASSERT_EQ(r.status, 200);
  auto frames = Frames(r.body);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(frames[0].data)["text"], "s");
  auto end = nlohmann::json::parse(frames[2].data);
  EXPECT_EQ(end["error"]["code"], "unavailable");
  EXPECT_EQ(end["error"]["message"], "gone");
  EXPECT_EQ(end["error"]["details"][0]["type"], "rpctest.FailureInfo");
  EXPECT_EQ(end["metadata"]["x-trailer"][0], "done");
}

TEST_F(RpcServerTest, GrpcUnaryUsesTrailers) {
  auto r = Call("/rpctest.TestService/ping", "application/grpc", Frame(Ping("g")));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/grpc");
  auto frames = Frames(r.body);
  ASSERT_EQ(frames.size(), 1u);
  PingResponse m;
  ASSERT_TRUE(m.ParseFromString(frames[0].data));
  EXPECT_EQ(m.text(), "g");
  EXPECT_EQ(r.trailers.GetOr("grpc-status"), "0");
  EXPECT_EQ(r.trailers.GetOr("x-trailer"), "done");
}

TEST_F(RpcServerTest, GrpcErrorWithoutMessagesIsTrailersOnly) {
  PingRequest req = Ping("g");
  req.set_fail_code(5);
  // The message mixes the three kinds that PercentEncode has to escape: the percent sign itself,
  // bytes above ASCII (C3 BC) and a control character.
  req.set_fail_message("100% m\xC3\xBCll\n");
  auto r = Call("/rpctest.TestService/ping", "application/grpc+proto", Frame(req));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  // With no message sent, the status moves into the response headers and nothing is left for
  // trailers.
  EXPECT_TRUE(r.trailers.Empty());
  EXPECT_EQ(r.headers.GetOr("grpc-status"), "5");
  EXPECT_EQ(r.headers.GetOr("grpc-message"), "100%25 m%C3%BCll%0A");
  EXPECT_EQ(PercentDecode(r.headers.GetOr("grpc-message")), "100% m\xC3\xBCll\n");
  EXPECT_FALSE(r.headers.GetOr("grpc-status-details-bin").empty());
}

TEST_F(RpcServerTest, GrpcStreamErrorAfterMessagesGoesInTrailers) {
  PingRequest req = Ping("g", 2);
  req.set_fail_code(10);
  req.set_fail_message("stop");
  auto r = Call("/rpctest.TestService/Count", "application/grpc", Frame(req));
  EXPECT_EQ(Frames(r.body).size(), 2u);
  EXPECT_EQ(r.trailers.GetOr("grpc-status"), "10");
  EXPECT_EQ(r.trailers.GetOr("grpc-message"), "stop");
  EXPECT_FALSE(r.headers.Has("grpc-status"));
}

TEST_F(RpcServerTest, GrpcTimeoutBecomesTheCallDeadline) {
  PingRequest req = Ping("slow");
  // The service would wait a minute; the 20 ms deadline has to wake SleepFor early, which makes
  // the call fail with 4, deadline_exceeded.
  req.set_delay_ms(60000);
  net::Headers h;
  h.Add("grpc-timeout", "20m");
  auto r = Call("/rpctest.TestService/ping", "application/grpc", Frame(req), h);
  EXPECT_EQ(r.headers.GetOr("grpc-status"), "4");

  // "soon" ends in n, a valid unit, but "soo" is no number, so parsing fails. The request still
  // asks for a minute's delay, so the refusal has to come before the implementation runs.
  h.Set("grpc-timeout", "soon");
  r = Call("/rpctest.TestService/ping", "application/grpc", Frame(req), h);
  EXPECT_EQ(r.headers.GetOr("grpc-status"), "3");
}

TEST_F(RpcServerTest, ConnectTimeoutBecomesTheCallDeadline) {
  PingRequest req = Ping("slow");
  req.set_delay_ms(60000);
  net::Headers h;
  h.Add("Connect-Timeout-Ms", "20");
  auto r = Call("/rpctest.TestService/ping", "application/proto", req.SerializeAsString(), h);
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(nlohmann::json::parse(r.body)["code"], "deadline_exceeded");

  h.Set("Connect-Timeout-Ms", "12345678901");  // eleven digits
  r = Call("/rpctest.TestService/ping", "application/proto", req.SerializeAsString(), h);
  EXPECT_EQ(r.status, 400);
}

// Answers at once and keeps the deadline its call got.
class DeadlineService final : public rpctest::UnimplementedTestServiceHandler {
 public:
  Result<PingResponse> Ping(ServerCall& call, const PingRequest& request) override {
    deadline = call.ctx().Deadline();
    PingResponse r;
    r.set_text(request.text());
    return r;
  }
  // Empty until Ping runs. The test clears it before each case, so a value proves that the call
  // just made got through.
  std::optional<SteadyTime> deadline;
};

// A time-out header at and past what the clock's count holds: the call's deadline is the
// time-out from now, held to the longest wait, and never one that wrapped into the past (which
// would fail a call that asked for no practical limit as deadline_exceeded).
TEST_F(RpcServerTest, HugeTimeoutsGiveTheLongestDeadlineNeverAPastOne) {
  auto service = std::make_shared<DeadlineService>();
  handler_ = rpctest::NewTestServiceHandler(service).second;
  using std::chrono::nanoseconds;
  struct Case {
    const char* header;
    const char* value;
    nanoseconds want;  // before the hold to kMaxWait
    bool expired;
  };
  // An int64 of nanoseconds ends near 9.22e18, or 2562047.8 hours: 2562047H still fits, 2562048H
  // holds at the maximum. 99999999M is about 6.0e18 and stays exact. A zero time-out is valid and
  // expires at once.
  const Case cases[] = {
      {"grpc-timeout", "2562047H", std::chrono::hours(2562047), false},
      {"grpc-timeout", "2562048H", nanoseconds::max(), false},
      {"grpc-timeout", "99999999H", nanoseconds::max(), false},
      {"grpc-timeout", "99999999M", std::chrono::minutes(99999999), false},
      {"grpc-timeout", "99999999S", std::chrono::seconds(99999999), false},
      {"grpc-timeout", "99999999n", nanoseconds(99999999), false},
      {"grpc-timeout", "0S", nanoseconds(0), true},
      {"Connect-Timeout-Ms", "9999999999", std::chrono::milliseconds(9999999999), false},
      {"Connect-Timeout-Ms", "0", nanoseconds(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    service->deadline.reset();
    net::Headers h;
    h.Add(c.header, c.value);
    const bool grpc = c.header == std::string_view("grpc-timeout");
    // The handler reads the clock between this sample and the one after the call, so its deadline
    // must lie between before plus the wait and after plus the wait. No tolerance for slow runs is
    // needed.
    const SteadyTime before = SteadyClock::now();
    auto r = grpc ? Call("/rpctest.TestService/ping", "application/grpc", Frame(Ping("t")), h)
                  : Call("/rpctest.TestService/ping", "application/proto",
                         Ping("t").SerializeAsString(), h);
    const SteadyTime after = SteadyClock::now();
    if (grpc) {
      const std::string status = r.trailers.GetOr("grpc-status", r.headers.GetOr("grpc-status"));
      EXPECT_EQ(status, c.expired ? "4" : "0");
    } else {
      EXPECT_EQ(r.status, c.expired ? 504 : 200);
    }
    // Expired cases need it as well: the implementation runs and returns normally, and the call is
    // still answered deadline_exceeded.
    ASSERT_TRUE(service->deadline);
    EXPECT_GE(*service->deadline, before + ClampWait(c.want));
    EXPECT_LE(*service->deadline, after + ClampWait(c.want));
  }
}

TEST_F(RpcServerTest, GrpcWebBinaryCarriesTrailersInBody) {
  auto r = Call("/rpctest.TestService/Count", "application/grpc-web+proto", Frame(Ping("w", 2)));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/grpc-web+proto");
  auto frames = Frames(r.body);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].flags, kFlagTrailers);
  // Trailers are written as lowercase header lines, each ended by CRLF, in the last frame of the
  // body. The comparison is exact, so the order counts too: the status comes first.
  EXPECT_EQ(frames[2].data, "grpc-status: 0\r\nx-trailer: done\r\n");
}

TEST_F(RpcServerTest, GrpcWebTextIsBase64BothWays) {
  // The request may come as several padded base64 chunks.
  std::string frame = Frame(Ping("t", 2));
  // The cut after four bytes falls inside the five-byte head. Four bytes encode to eight
  // characters ending in "==", so padding stands in mid-body and decoding must go on past it.
  std::string body = Base64Encode(frame.substr(0, 4)) + Base64Encode(frame.substr(4));
  auto r = Call("/rpctest.TestService/Count", "application/grpc-web-text", body);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/grpc-web-text");
  auto raw = Base64Decode(r.body);
  ASSERT_TRUE(raw) << raw.error().Message();
  auto frames = Frames(*raw);
  ASSERT_EQ(frames.size(), 3u);
  PingResponse m;
  ASSERT_TRUE(m.ParseFromString(frames[1].data));
  EXPECT_EQ(m.index(), 1);
  EXPECT_EQ(frames[2].flags, kFlagTrailers);
}

TEST_F(RpcServerTest, MalformedEnvelopedRequestsAreRejected) {
  std::string good = Frame(Ping("x"));
  struct Case {
    std::string name;
    std::string body;
    std::string status;
  };
  // A unary call takes exactly one message, so none and two both fail with 3, invalid_argument. A
  // set compressed flag without a grpc-encoding header is 13, internal.
  const Case cases[] = {
      {"truncated header", good.substr(0, 3), "3"},
      {"truncated message", good.substr(0, good.size() - 1), "3"},
      {"two messages", good + good, "3"},
      {"no message", "", "3"},
      {"compressed without encoding", std::string(1, '\x01') + good.substr(1), "13"},
      {"not a message", [] {
         std::string f;
         // Each 0xff says that another varint byte follows, so the field tag never ends: the
         // envelope is well formed but its content is not.
         AppendEnvelope(f, 0, "\xff\xff\xff");
         return f;
       }(), "3"},
  };
  for (const auto& c : cases) {
    auto r = Call("/rpctest.TestService/ping", "application/grpc", c.body);
    EXPECT_EQ(r.headers.GetOr("grpc-status"), c.status) << c.name;
  }
}

TEST_F(RpcServerTest, OversizedRequestIsResourceExhausted) {
  options_.read_max_bytes = 100;
  auto [prefix, handler] =
      rpctest::NewTestServiceHandler(std::make_shared<testing::TestService>(), options_);
  handler_ = handler;
  PingRequest req = Ping(std::string(200, 'a'));
  auto r = Call("/rpctest.TestService/ping", "application/proto", req.SerializeAsString());
  EXPECT_EQ(r.status, 429);
  r = Call("/rpctest.TestService/ping", "application/grpc", Frame(req));
  EXPECT_EQ(r.headers.GetOr("grpc-status"), "8");
  // A small compressed body that inflates past the limit is caught while inflating.
  PingRequest big = Ping(std::string(100000, 'a'));
  // substr(5) drops the envelope head. gzip covers the message alone; the new envelope holds the
  // compressed length and the flag that says so.
  auto z = GzipCompress(Frame(big).substr(5));
  ASSERT_TRUE(z);
  std::string f;
  AppendEnvelope(f, kFlagCompressed, *z);
  net::Headers h;
  h.Add("grpc-encoding", "gzip");
  r = Call("/rpctest.TestService/ping", "application/grpc", f, h);
  EXPECT_EQ(r.headers.GetOr("grpc-status"), "8");
}

class ThrowingService final : public rpctest::UnimplementedTestServiceHandler {
 public:
  Result<PingResponse> Ping(ServerCall&, const PingRequest&) override {
    throw std::runtime_error("boom");
  }
};

TEST_F(RpcServerTest, ExceptionInImplementationIsInternal) {
  auto [prefix, handler] = rpctest::NewTestServiceHandler(std::make_shared<ThrowingService>());
  handler_ = handler;
  // The empty body parses as a request with defaults, so the call does reach Ping. Its exception
  // must be turned into a Connect error inside Serve; otherwise it would escape Call and fail the
  // test.
  auto r = Call("/rpctest.TestService/ping", "application/proto", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(nlohmann::json::parse(r.body)["code"], "internal");
}

}  // namespace
}  // namespace corvalt::rpc

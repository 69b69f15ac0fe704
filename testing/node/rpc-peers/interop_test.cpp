// The RPC runtime against the reference implementations from npm, on loopback with a throwaway
// CA: our client calls a connect-node server over HTTP/2 and HTTP/1.1, and our server (TLS,
// HTTP/2 and HTTP/1.1) is called by connect-node's Connect, gRPC-Web and gRPC transports and by
// grpc-js (client-checks.mjs holds those checks).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/DebuggerNotificationService.rpc.h"
#include "btagent/BTAgentEventService.rpc.h"
#include "btagent/BTAgentHealthService.rpc.h"
#include "foundation/net/client.h"
#include "foundation/net/router.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/process.h"
#include "foundation/rpc/testdata/test_service.h"
#include "foundation/rpc/transport.h"
#include "testing/support/node_peers.h"
#include "testing/support/temp_dir.h"

namespace corvalt::rpc {
namespace {

using namespace std::chrono_literals;
using rpctest::PingRequest;
using rpctest::PingResponse;

// An unset variable reads as an empty string, because building a std::string from the null that
// getenv returns would be undefined. Callers therefore can't tell unset from empty, and a path
// built from an unset variable starts at the root, such as "/testing/node/rpc-peers".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string PeersDir() { return Env("CORVALT_SOURCE_DIR") + "/testing/node/rpc-peers"; }
// The two descriptor sets come from the build tree, not the source tree, so they have to be built
// before these tests run. They are passed to the node programs as --rpctest and --schema.
std::string RpcTestSet() { return Env("CORVALT_BINARY_DIR") + "/foundation/rpc/gen/rpctest.binpb"; }
std::string SchemaSet() { return Env("CORVALT_BINARY_DIR") + "/proto-models/corvalt.binpb"; }

// Throwaway CA and leaf written to a private folder, shared by the whole suite.
// The folder goes when the program ends.
struct Tls {
  corvalt::testing::TempDir dir{"corvalt-rpc-interop"};
  // The same certificates in two forms: in memory for our own server's TLS configuration, and as
  // files for the node programs and for our client's ca_file.
  net::testing::TestCerts certs;
  // The files these paths name were written into dir, so they can be used only while dir exists;
  // keep both in one object.
  net::testing::TestCerts::Files files;
};
// Built on the first call and kept in a function-local static, so both halves of the suite use one
// CA. A second CA would leave one side with a root that did not sign the other's leaf.
const Tls& SuiteTls() {
  static const Tls tls = [] {
    Tls t;
    auto certs = net::testing::GenerateTestCerts();
    EXPECT_TRUE(certs) << certs.error().Message();
    auto files = certs->WriteFiles(t.dir.path());
    EXPECT_TRUE(files) << files.error().Message();
    t.certs = *certs;
    t.files = *files;
    return t;
  }();
  return tls;
}

// A node program of rpc-peers with its output piped.
std::unique_ptr<os::Process> StartNode(std::vector<std::string> args) {
  // The script names in args are relative and resolve through opts.dir. Stdout is piped because
  // the tests parse it, while stderr goes straight to the test output, where a node stack trace
  // stays visible. A failed start is recorded here and returns null, so callers check for null
  // before touching the process.
  os::ProcessOptions opts;
  opts.program = "node";
  opts.args = std::move(args);
  opts.dir = PeersDir();
  opts.stdout_mode = os::Stdio::kPipe;
  opts.stderr_mode = os::Stdio::kInherit;
  auto p = os::Process::Start(opts);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// --- our client, connect-node server ---------------------------------------------------------

class ReferenceServerTest : public ::testing::TestWithParam<net::HttpVersion> {
 protected:
  // Runs once for the instantiated suite, so a single connect-node process answers both the Http2
  // and the Http1 cases. It returns only after the server has announced its port, so no test can
  // connect too early.
  static void SetUpTestSuite() {
    auto ready = corvalt::testing::NodePeersReady();
    ASSERT_TRUE(ready) << ready.error().Message();
    const auto& tls = SuiteTls();
    // The raw pointer takes ownership out of the unique_ptr because the process must outlive this
    // function; TearDownTestSuite deletes it.
    node_ = StartNode({"connect-server.mjs", "--rpctest=" + RpcTestSet(), "--schema=" + SchemaSet(),
                       "--cert=" + tls.files.cert, "--key=" + tls.files.key})
                .release();
    ASSERT_NE(node_, nullptr);
    os::LineReader lines(*node_->Stdout(), 4096);
    auto line = lines.Next();
    ASSERT_TRUE(line && *line) << "connect-server.mjs printed nothing";
    ASSERT_EQ((*line)->rfind("listening ", 0), 0u) << **line;
    // The prefix "listening " is 10 characters long, so "listening 40123" leaves "40123" and port_
    // becomes 40123. The prefix check above has to come first, since stoi throws on text that does
    // not start with a number.
    port_ = std::stoi((*line)->substr(10));
  }
  // The pointer is still null if the start failed or setup stopped earlier. Otherwise the process
  // is asked to end and given up to 10 seconds before its object is deleted.
  static void TearDownTestSuite() {
    if (node_) {
      (void)node_->Terminate();
      (void)node_->WaitFor(10s);
      delete node_;
      node_ = nullptr;
    }
  }

  // Each test gets its own client, so no connection or protocol choice carries over from another
  // test. The throwaway CA has to be named here, as no system store knows it.
  void SetUp() override {
    net::ClientOptions opts;
    opts.ca_file = SuiteTls().files.ca;
    opts.version = GetParam();
    http_ = std::make_shared<net::Client>(opts);
    base_ = "https://localhost:" + std::to_string(port_) + "/";
    client_ = rpctest::NewTestServiceClient(http_, base_);
  }

  static PingRequest Ping(std::string text, int count = 0) {
    PingRequest r;
    r.set_text(std::move(text));
    r.set_count(count);
    return r;
  }

  // Reads a Count stream to its end and returns the indexes seen with the error, if there was one.
  // A failed open gives an empty list and the error, a failure midway gives the messages received
  // before it and the error, and a clean end gives nullopt. Tests can thus check that messages
  // sent before a failure were still delivered.
  std::pair<std::vector<int>, std::optional<Error>> Drain(const PingRequest& req,
                                                          CallOptions opts = {}) {
    auto stream = client_->Count(Context::Background(), req, opts);
    if (!stream) return {{}, stream.error()};
    std::vector<int> seen;
    PingResponse m;
    for (;;) {
      auto r = (*stream)->Receive(m);
      if (!r) return {seen, r.error()};
      if (!*r) return {seen, std::nullopt};
      seen.push_back(m.index());
    }
  }

  // Static because SetUpTestSuite and TearDownTestSuite have no fixture object; the members below
  // are rebuilt for each test.
  static inline os::Process* node_ = nullptr;
  static inline int port_ = 0;
  std::shared_ptr<net::Client> http_;
  std::string base_;
  std::unique_ptr<rpctest::TestServiceClient> client_;
};

TEST_P(ReferenceServerTest, Unary) {
  net::Headers headers, trailers;
  CallOptions opts;
  opts.headers.Add("Authorization", "Bearer abc");
  // The call writes through these pointers, so both objects are declared before opts and outlive
  // the call.
  opts.response_headers = &headers;
  opts.response_trailers = &trailers;
  auto r = client_->Ping(Context::Background(), Ping("hello"), opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->text(), "hello");
  EXPECT_EQ(headers.GetOr("x-echo-text"), "hello");
  EXPECT_EQ(trailers.GetOr("x-trailer"), "done");
}

TEST_P(ReferenceServerTest, ServerStreamWithTrailers) {
  auto stream = client_->Count(Context::Background(), Ping("s", 5));
  ASSERT_TRUE(stream) << stream.error().Message();
  PingResponse m;
  std::vector<int> seen;
  for (;;) {
    auto r = (*stream)->Receive(m);
    ASSERT_TRUE(r) << r.error().Message();
    if (!*r) break;
    seen.push_back(m.index());
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  // Read after the loop, since trailers come at the end of a stream and are complete only once
  // Receive has reported that end.
  EXPECT_EQ((*stream)->ResponseHeaders().GetOr("x-echo-text"), "s");
  EXPECT_EQ((*stream)->ResponseTrailers().GetOr("x-trailer"), "done");
}

TEST_P(ReferenceServerTest, LargeMessages) {
  struct Case {
    size_t request_bytes;
    int reply_pad;
  };
  // Large request, large reply, then both. At 300000 and 500000 bytes a body exceeds HTTP/2's
  // default initial flow-control window of 65535 bytes, so at that default it gets through only if
  // the receiver keeps granting more window. A count of 2 makes Drain repeat the case over a
  // stream.
  for (auto c : {Case{300000, 0}, Case{10, 500000}, Case{300000, 500000}}) {
    PingRequest req = Ping(std::string(c.request_bytes, 'r'), 2);
    req.set_pad_bytes(c.reply_pad);
    auto r = client_->Ping(Context::Background(), req);
    ASSERT_TRUE(r) << c.request_bytes << "/" << c.reply_pad << ": " << r.error().Message();
    EXPECT_EQ(r->text().size(), c.request_bytes);
    EXPECT_EQ(r->pad().size(), static_cast<size_t>(c.reply_pad));
    auto [seen, err] = Drain(req);
    EXPECT_FALSE(err) << err->Message();
    EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  }
}

TEST_P(ReferenceServerTest, ErrorsCarryCodeMessageAndDetails) {
  PingRequest req = Ping("e");
  req.set_fail_code(static_cast<int>(Code::kPermissionDenied));
  req.set_fail_message("not yours");
  auto r = client_->Ping(Context::Background(), req);
  ASSERT_FALSE(r);
  // The error is a general one that may wrap an RPC error; code, message and details can be
  // compared only after this lookup succeeds.
  const RpcError* e = AsRpcError(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->code, Code::kPermissionDenied);
  EXPECT_EQ(e->message, "not yours");
  ASSERT_EQ(e->details.size(), 1u);
  rpctest::FailureInfo info;
  ASSERT_TRUE(e->details[0].UnpackTo(&info));
  EXPECT_EQ(info.reason(), "not yours");

  // The same request is reused for a stream that fails late: with count 3, messages 0, 1 and 2
  // must arrive before the error does. The trailers of the failed stream are then found in the
  // error's metadata.
  req.set_count(3);
  req.set_fail_code(static_cast<int>(Code::kResourceExhausted));
  auto [seen, err] = Drain(req);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(*err), Code::kResourceExhausted);
  ASSERT_NE(AsRpcError(*err), nullptr);
  EXPECT_EQ(AsRpcError(*err)->details.size(), 1u);
  EXPECT_EQ(AsRpcError(*err)->metadata.GetOr("x-trailer"), "done");

  auto u = client_->LeftOut(Context::Background(), {});
  ASSERT_FALSE(u);
  EXPECT_EQ(CodeOf(u.error()), Code::kUnimplemented);
}

// Five messages are requested but the stream breaks after two. A Connect stream ends cleanly only
// with its end-of-stream message, so a body that just stops must yield 0 and 1 and then an error.
// The exact code is left open, as long as it is not kOk.
TEST_P(ReferenceServerTest, StreamCutShortIsAnErrorAfterTheMessages) {
  for (const char* mode : {"end", "mid", "reset"}) {
    CallOptions opts;
    opts.headers.Add("x-cut", mode);
    auto [seen, err] = Drain(Ping("c", 5), opts);
    EXPECT_EQ(seen, (std::vector<int>{0, 1})) << mode;
    ASSERT_TRUE(err) << mode << ": the stream read as a clean end";
    EXPECT_NE(CodeOf(*err), Code::kOk) << mode;
  }
}

TEST_P(ReferenceServerTest, DeadlineTravelsAsConnectTimeout) {
  PingRequest req = Ping("slow");
  req.set_delay_ms(30000);
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  auto start = SteadyClock::now();
  auto r = client_->Ping(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kDeadlineExceeded) << r.error().Message();
  // The server is told to wait 30 seconds, so finishing in under 20 shows that the 300 ms deadline
  // ended the call and not the reply, with ample room for a slow machine.
  EXPECT_LT(SteadyClock::now() - start, 20s);
  cancel();
}

TEST_P(ReferenceServerTest, CancellationEndsAnOpenStream) {
  PingRequest req = Ping("wait", 1);
  req.set_delay_ms(60000);
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto stream = client_->Count(ctx, req);
  ASSERT_TRUE(stream) << stream.error().Message();
  PingResponse m;
  auto first = (*stream)->Receive(m);
  ASSERT_TRUE(first && *first);
  // Receive blocks this thread, so the cancel comes from another one, which holds its own copy of
  // the function. The jthread is declared after the stream and so joins before the stream is
  // destroyed. Whether the cancel lands before or during the second Receive, the expected result
  // is kCanceled.
  std::jthread canceller([c = cancel] { c(); });
  auto start = SteadyClock::now();
  auto r = (*stream)->Receive(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kCanceled) << r.error().Message();
  EXPECT_LT(SteadyClock::now() - start, 20s);
}

TEST_P(ReferenceServerTest, SchemaClientsOfTheRunnerServices) {
  // The extra slashes give a base URL ending in "///", which the client must still turn into a
  // working method path.
  auto health = btagent::NewBTAgentHealthServiceClient(http_, base_ + "//");
  btagent::HealthCheckRequest hreq;
  hreq.set_service("bt-runner");
  auto h = health->Check(Context::Background(), hreq);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->status(), btagent::SERVING_STATUS_SERVING);
  EXPECT_EQ(h->version(), "runner-for-bt-runner");
  EXPECT_EQ(h->active_sessions(), 2);

  auto events = btagent::NewBTAgentEventServiceClient(http_, base_);
  btagent::StreamEventsRequest ereq;
  ereq.set_session_id("s-1");
  auto stream = events->StreamExecutionProgress(Context::Background(), ereq);
  ASSERT_TRUE(stream) << stream.error().Message();
  btagent::ExecutionEvent ev;
  std::vector<btagent::ExecutionEventType> types;
  for (;;) {
    auto r = (*stream)->Receive(ev);
    ASSERT_TRUE(r) << r.error().Message();
    if (!*r) break;
    types.push_back(ev.type());
    EXPECT_EQ(ev.session_id(), "s-1");
    if (ev.type() == btagent::EVENT_TYPE_NODE_STARTED) {
      // An explicitly present zero survives the trip.
      EXPECT_TRUE(ev.data().has_dataset_index());
      EXPECT_EQ(ev.data().dataset_index(), 0);
    }
  }
  EXPECT_EQ(types.size(), 4u);
  EXPECT_EQ(types.back(), btagent::EVENT_TYPE_EXECUTION_COMPLETED);
}

INSTANTIATE_TEST_SUITE_P(Versions, ReferenceServerTest,
                         ::testing::Values(net::HttpVersion::kAuto, net::HttpVersion::kHttp1),
                         [](const auto& info) {
                           // These suffixes end up in the test names, as in
                           // Versions/ReferenceServerTest.Unary/Http1, and gtest accepts only
                           // letters, digits and underscores there. The kAuto case is reported as
                           // Http2.
                           return info.param == net::HttpVersion::kHttp1 ? "Http1" : "Http2";
                         });

// --- our server, reference clients -----------------------------------------------------------

class Notifications final : public proto::UnimplementedDebuggerNotificationServiceHandler {
 public:
  Result<proto::DebuggerLaunchNotification> StartSession(ServerCall&,
                                                         const google::protobuf::Empty&) override {
    proto::DebuggerLaunchNotification n;
    n.set_type("launch");
    n.set_testcaseid(4242);
    n.set_isdebugmode(true);
    return n;
  }
  Status GetTestStepLiveResults(ServerCall&, const google::protobuf::Empty&,
                                ServerStream<proto::TestStepStatusNotificationDTO>& s) override {
    for (int i = 1; i <= 3; ++i) {
      proto::TestStepStatusNotificationDTO m;
      m.set_testcaseid(i);
      // Only the third message carries debug points, 7 and 9, so the stream covers both an empty
      // and a filled repeated field. A failed Send ends the loop and its status becomes the result
      // of the call.
      if (i == 3) {
        m.add_debugpoints(7);
        m.add_debugpoints(9);
      }
      if (auto st = s.Send(m); !st) return st;
    }
    return Ok();
  }
};

// Our server runs in this process while a node program calls it and prints one line per check; the
// loop below turns those lines into test results.
TEST(OurServerTest, ReferenceClientsOverEveryProtocol) {
  auto ready = corvalt::testing::NodePeersReady();
  ASSERT_TRUE(ready) << ready.error().Message();
  const auto& tls = SuiteTls();
  auto mux = std::make_shared<net::ServeMux>();
  auto [p1, h1] = rpctest::NewTestServiceHandler(std::make_shared<testing::TestService>());
  auto [p2, h2] = proto::NewDebuggerNotificationServiceHandler(std::make_shared<Notifications>());
  ASSERT_TRUE(mux->Handle(p1, h1));
  ASSERT_TRUE(mux->Handle(p2, h2));
  net::ServerOptions opts;
  opts.handler = mux;
  opts.tls = tls.certs.ServerConfig();
  net::Server server(std::move(opts));
  ASSERT_TRUE(server.Start());

  // Built after Start because no port is set in the options; the one in use has to be asked of the
  // running server.
  std::vector<std::string> args = {
      "client-checks.mjs", "--url=https://localhost:" + std::to_string(server.Port()),
      "--ca=" + tls.files.ca, "--rpctest=" + RpcTestSet(), "--schema=" + SchemaSet()};
  // RPC_INTEROP_ONLY narrows the checks to those whose name contains it (for debugging).
  if (!Env("RPC_INTEROP_ONLY").empty()) args.push_back("--only=" + Env("RPC_INTEROP_ONLY"));
  auto node = StartNode(std::move(args));
  ASSERT_NE(node, nullptr);
  os::LineReader lines(*node->Stdout(), 1 << 16);
  int ok = 0;
  // Reads until node closes its stdout, and only then waits for the exit, so the child can't stall
  // on a full pipe. A line that does not begin with "ok " counts as a failure and is shown as it
  // stands, so the script must keep other output off stdout.
  for (;;) {
    auto line = lines.Next();
    ASSERT_TRUE(line) << line.error().Message();
    if (!*line) break;
    if ((*line)->rfind("ok ", 0) == 0) {
      ++ok;
    } else {
      ADD_FAILURE() << **line;
    }
  }
  auto status = node->WaitFor(60s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->Success()) << (*status)->String();
  // Guards against a run that checked nothing, for instance when RPC_INTEROP_ONLY matches no check
  // name.
  EXPECT_GT(ok, 0);
  (void)server.Shutdown(5s);
}

}  // namespace
}  // namespace corvalt::rpc

// Integration tests of the HTTP server on loopback, against curl, nghttp, openssl s_client and
// raw sockets (where a test needs to misbehave the way no well-made client does).
#include "foundation/net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "foundation/net/internal/server_core.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/process.h"
#include "testing/support/temp_dir.h"

namespace corvalt::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Generous bound for anything a test waits on; reached only when something is broken.
constexpr auto kWait = 20s;

// ---- tools run as child processes

struct ToolResult {
  os::ExitStatus status;
  std::string out;
  std::string err;
};

std::string ReadAllPipe(os::PipeReader* pipe) {
  std::string out;
  if (pipe == nullptr) return out;
  char buf[8192];
  for (;;) {
    auto n = pipe->Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

ToolResult RunTool(const std::string& program, std::vector<std::string> args,
                   const std::string& input = {}) {
  os::ProcessOptions opts;
  opts.program = program;
  opts.args = std::move(args);
  opts.stdin_mode = os::Stdio::kPipe;
  opts.stdout_mode = os::Stdio::kPipe;
  opts.stderr_mode = os::Stdio::kPipe;
  auto proc = os::Process::Start(opts);
  ToolResult r;
  if (!proc) {
    ADD_FAILURE() << "start " << program << ": " << proc.error().Message();
    return r;
  }
  std::string err;
  std::thread err_reader([&] { err = ReadAllPipe((*proc)->Stderr()); });
  if (!input.empty()) (void)(*proc)->Stdin()->Write(input);
  (*proc)->Stdin()->Close();
  r.out = ReadAllPipe((*proc)->Stdout());
  err_reader.join();
  r.err = std::move(err);
  auto st = (*proc)->Wait();
  if (st) r.status = *st;
  return r;
}

// ---- a blocking loopback client with bounded waits

class RawConn {
 public:
  explicit RawConn(int port) : socket_(ioc_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    connected_ = !ec;
  }

  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(data.data(), data.size()), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // Reads until `marker` is buffered; returns everything up to and including it.
  std::string ReadUntil(std::string_view marker) {
    size_t pos;
    while ((pos = buf_.find(marker)) == std::string::npos) {
      if (!ReadMore()) return {};
    }
    std::string out = buf_.substr(0, pos + marker.size());
    buf_.erase(0, pos + marker.size());
    return out;
  }

  // Reads until the server closes; true when it did within the bound.
  bool ReadToEof(std::string* all = nullptr) {
    while (ReadMore()) {
    }
    if (all != nullptr) *all = buf_;
    return eof_;
  }

  // A full HTTP/1.1 response with a Content-Length body.
  std::string ReadResponse() {
    std::string head = ReadUntil("\r\n\r\n");
    if (head.empty()) return {};
    size_t cl = head.find("Content-Length: ");
    size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    while (buf_.size() < len) {
      if (!ReadMore()) break;
    }
    std::string body = buf_.substr(0, len);
    buf_.erase(0, len);
    return head + body;
  }

  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  bool ReadMore() {
    if (eof_) return false;
    char buf[16384];
    bool done = false;
    boost::system::error_code result;
    size_t got = 0;
    socket_.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      done = true;
      result = ec;
      got = n;
    });
    ioc_.restart();
    ioc_.run_for(kWait);
    if (!done) {
      socket_.cancel();
      ioc_.restart();
      ioc_.run();
      ADD_FAILURE() << "no data from the server within the bound";
      return false;
    }
    if (result) {
      eof_ = true;
      return false;
    }
    buf_.append(buf, got);
    return true;
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  std::string buf_;
  bool connected_ = false;
  bool eof_ = false;
};

// A one-shot signal between a handler and the test.
class Signal {
 public:
  void Fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [this] { return fired_; });
  }
  bool Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// Describes the request as the handler saw it, and reads the whole body.
void InfoHandler(Request& req, ResponseWriter& w) {
  auto body = req.body->ReadAll(64 << 20);
  if (!body) {
    WriteError(w, body.error().Message(), 400);
    return;
  }
  size_t sum = 0;
  for (unsigned char c : *body) sum = sum * 31 + c;
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(fmt::format(
      "proto={} method={} path={} raw_path={} query={} host={} tls={} cl={} body={} sum={} "
      "x-test={}\n",
      req.proto, req.method, req.path, req.raw_path, req.raw_query, req.host, req.tls ? 1 : 0,
      req.content_length, body->size(), sum, req.headers.GetOr("X-Test")));
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto certs = testing::GenerateTestCerts();
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = new testing::TestCerts(std::move(*certs));
    dir_ = new corvalt::testing::TempDir("corvalt-server-test");
    auto files = certs_->WriteFiles(dir_->string());
    ASSERT_TRUE(files) << files.error().Message();
    ca_file_ = new std::string(files->ca);
  }

  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
    delete ca_file_;
  }

  void TearDown() override { server_.reset(); }

  void Start(HandlerFunc fn, bool tls = false,
             const std::function<void(ServerOptions&)>& tweak = {}) {
    ServerOptions opts;
    opts.handler = MakeHandler(std::move(fn));
    if (tls) opts.tls = certs_->ServerConfig();
    opts.error_log = [this](std::string_view m) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(m);
    };
    if (tweak) tweak(opts);
    server_ = std::make_unique<Server>(std::move(opts));
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().Message();
    port_ = server_->Port();
  }

  std::string Url(bool tls, std::string_view path) const {
    return fmt::format("{}://{}:{}{}", tls ? "https" : "http", tls ? "localhost" : "127.0.0.1",
                       port_, path);
  }

  // curl with our CA; localhost resolves to the loopback address we listen on.
  ToolResult Curl(std::vector<std::string> args) {
    std::vector<std::string> all = {"-sS",
                                    "--max-time",
                                    "20",
                                    "--cacert",
                                    *ca_file_,
                                    "--resolve",
                                    fmt::format("localhost:{}:127.0.0.1", port_)};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool("curl", all);
  }

  // Runs testing/h2_probe.js against the plain listener.
  ToolResult H2Probe(const std::string& mode) {
    const char* src = std::getenv("CORVALT_SOURCE_DIR");
    std::string script =
        std::string(src != nullptr ? src : ".") + "/foundation/net/testing/h2_probe.js";
    return RunTool("node", {script, mode, fmt::format("http://127.0.0.1:{}", port_)});
  }

  std::string TempFile(const std::string& name, const std::string& content) {
    auto path = *dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  static testing::TestCerts* certs_;
  static corvalt::testing::TempDir* dir_;
  static std::string* ca_file_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

testing::TestCerts* ServerTest::certs_ = nullptr;
corvalt::testing::TempDir* ServerTest::dir_ = nullptr;
std::string* ServerTest::ca_file_ = nullptr;

// ---- protocols

TEST_F(ServerTest, EveryProtocolReachesTheSameHandler) {
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::string> flags;
    const char* want_version;  // curl's %{http_version}
    const char* want_proto;
  };
  const Case cases[] = {
      {"plain HTTP/1.1", false, {"--http1.1"}, "1.1", "HTTP/1.1"},
      // Answers are always HTTP/1.1, which HTTP/1.0 clients accept.
      {"plain HTTP/1.0", false, {"--http1.0"}, "1.1", "HTTP/1.0"},
      {"h2c prior knowledge", false, {"--http2-prior-knowledge"}, "2", "HTTP/2.0"},
      {"TLS HTTP/1.1", true, {"--http1.1"}, "1.1", "HTTP/1.1"},
      {"TLS h2 via ALPN", true, {"--http2"}, "2", "HTTP/2.0"},
  };
  for (bool tls : {false, true}) {
    Start(InfoHandler, tls);
    for (const auto& c : cases) {
      if (c.tls != tls) continue;
      SCOPED_TRACE(c.name);
      std::vector<std::string> args = c.flags;
      args.insert(args.end(), {"-H", "X-Test: yes", "--data-binary", "hello body", "-w",
                               "\nversion=%{http_version} status=%{http_code}"});
      args.push_back(Url(tls, "/some%20path/x?q=1&r=two"));
      auto r = Curl(args);
      ASSERT_TRUE(r.status.Success()) << r.err;
      EXPECT_NE(r.out.find(fmt::format("proto={} method=POST path=/some path/x "
                                       "raw_path=/some%20path/x query=q=1&r=two",
                                       c.want_proto)),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find(fmt::format("tls={} cl=10 body=10", tls ? 1 : 0)), std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("x-test=yes"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(fmt::format("version={} status=200", c.want_version)), std::string::npos)
          << r.out;
    }
    server_.reset();
  }
}

TEST_F(ServerTest, NghttpSpeaksHttp2PlainAndOverTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "h2c");
    Start(InfoHandler, tls);
    std::vector<std::string> args = {"-t", "20"};
    if (tls) {
      // nghttp has no CA option; the certificate is checked by the curl and s_client cases.
      args.push_back(fmt::format("https://127.0.0.1:{}/n?x=1", port_));
    } else {
      args.push_back(fmt::format("http://127.0.0.1:{}/n?x=1", port_));
    }
    auto r = RunTool("nghttp", args);
    ASSERT_TRUE(r.status.Success()) << r.err << r.out;
    EXPECT_NE(r.out.find("proto=HTTP/2.0 method=GET path=/n raw_path=/n query=x=1"),
              std::string::npos)
        << r.out;
    server_.reset();
  }
}

TEST_F(ServerTest, AlpnNegotiatesWhatTheClientOffers) {
  Start(InfoHandler, true);
  struct Case {
    const char* offer;
    const char* want;
  };
  for (const Case& c :
       {Case{"h2", "ALPN protocol: h2"}, Case{"http/1.1", "ALPN protocol: http/1.1"},
        Case{"http/1.1,h2", "ALPN protocol: h2"}, Case{"spdy/3", "No ALPN negotiated"}}) {
    SCOPED_TRACE(c.offer);
    auto r = RunTool("openssl",
                     {"s_client", "-connect", fmt::format("127.0.0.1:{}", port_), "-servername",
                      "localhost", "-alpn", c.offer, "-CAfile", *ca_file_, "-verify_return_error"},
                     "");
    std::string all = r.out + r.err;
    EXPECT_NE(all.find(c.want), std::string::npos) << all;
    EXPECT_NE(all.find("Verify return code: 0 (ok)"), std::string::npos) << all;
  }
}

// ---- streaming

// The handler sends one chunk, flushes, and continues only once the test has seen that chunk
// at the client: the chunk must travel before the handler returns.
class StreamingHandler {
 public:
  void Serve(Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("first-chunk\n");
    (void)w.Flush();
    released_in_time_ = seen_.Wait();
    (void)w.Write("second-chunk\n");
  }
  Signal seen_;
  std::atomic<bool> released_in_time_{false};
};

TEST_F(ServerTest, Http1StreamingReachesClientBeforeHandlerReturns) {
  StreamingHandler h;
  Start([&](Request& r, ResponseWriter& w) { h.Serve(r, w); });
  RawConn c(port_);
  c.Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.ReadUntil("first-chunk\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  h.seen_.Fire();
  std::string rest = c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(rest.find("second-chunk"), std::string::npos) << rest;
  EXPECT_TRUE(h.released_in_time_);
}

TEST_F(ServerTest, Http2StreamingReachesClientBeforeHandlerReturns) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "h2" : "h2c");
    StreamingHandler h;
    Start([&](Request& r, ResponseWriter& w) { h.Serve(r, w); }, tls);
    os::ProcessOptions opts;
    opts.program = "curl";
    opts.args = {"-sS",
                 "-N",
                 "--max-time",
                 "20",
                 "--cacert",
                 *ca_file_,
                 "--resolve",
                 fmt::format("localhost:{}:127.0.0.1", port_),
                 tls ? "--http2" : "--http2-prior-knowledge",
                 Url(tls, "/s")};
    opts.stdout_mode = os::Stdio::kPipe;
    auto proc = os::Process::Start(opts);
    ASSERT_TRUE(proc);
    os::LineReader lines(*(*proc)->Stdout(), 4096);
    auto first = lines.Next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "first-chunk");
    h.seen_.Fire();
    auto second = lines.Next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, "second-chunk");
    auto st = (*proc)->Wait();
    EXPECT_TRUE(st && st->Success());
    EXPECT_TRUE(h.released_in_time_);
    server_.reset();
  }
}

// ---- trailers

void TrailerHandler(Request&, ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/grpc");
  w.WriteHeader(200);
  (void)w.Write("payload");
  (void)w.Flush();
  w.Trailer().Set("Grpc-Status", "0");
  w.Trailer().Set("Grpc-Message", "all good");
}

TEST_F(ServerTest, TrailersReachAnHttp2ClientAfterTheData) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "h2" : "h2c");
    Start(TrailerHandler, tls);
    auto r = RunTool("nghttp", {"-v", "-t", "20",
                                fmt::format("{}://127.0.0.1:{}/t", tls ? "https" : "http", port_)});
    ASSERT_TRUE(r.status.Success()) << r.err;
    size_t data = r.out.find("recv DATA frame");
    size_t trailer = r.out.find("grpc-status: 0");
    ASSERT_NE(data, std::string::npos) << r.out;
    ASSERT_NE(trailer, std::string::npos) << r.out;
    EXPECT_LT(data, trailer) << r.out;
    EXPECT_NE(r.out.find("grpc-message: all good"), std::string::npos) << r.out;
    // The trailer block carries END_STREAM; the DATA frame before it does not.
    size_t trailer_frame = r.out.rfind("recv HEADERS frame", trailer);
    ASSERT_NE(trailer_frame, std::string::npos);
    EXPECT_NE(r.out.find("END_STREAM", trailer_frame), std::string::npos);
    server_.reset();
  }
}

TEST_F(ServerTest, TrailersEndAChunkedHttp1Response) {
  Start(TrailerHandler);
  RawConn c(port_);
  c.Send("GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = c.ReadUntil("\r\n0\r\n");
  EXPECT_NE(all.find("payload"), std::string::npos);
  std::string trailers = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(trailers.find("Grpc-Status: 0\r\n"), std::string::npos) << trailers;
  EXPECT_NE(trailers.find("Grpc-Message: all good\r\n"), std::string::npos) << trailers;
}

// ---- request bodies

TEST_F(ServerTest, LargeBodiesStreamInBothDirections) {
  // Several megabytes each way: more than every window and buffer, so flow control and the
  // writer's back-pressure both have to work.
  std::string big(5 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>('a' + rng() % 26);
  size_t want_sum = 0;
  for (unsigned char c : big) want_sum = want_sum * 31 + c;
  std::string file = TempFile("big.bin", big);

  auto echo = [](Request& req, ResponseWriter& w) {
    char buf[7000];  // an odd size, so reads and writes never line up with frames
    for (;;) {
      auto n = req.body->Read(buf, sizeof buf);
      if (!n) {
        WriteError(w, n.error().Message(), 500);
        return;
      }
      if (*n == 0) return;
      if (!w.Write(std::string_view(buf, *n))) return;
    }
  };
  for (bool tls : {false, true}) {
    Start(echo, tls);
    struct Case {
      const char* name;
      std::vector<std::string> flags;
    };
    std::vector<Case> cases = {
        {"h1 content-length", {"--http1.1"}},
        {"h1 chunked", {"--http1.1", "-H", "Transfer-Encoding: chunked"}},
        {"h2", {tls ? "--http2" : "--http2-prior-knowledge"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, tls ? "tls" : "plain"));
      std::string out_file = (*dir_ / "out.bin").string();
      std::vector<std::string> args = c.flags;
      args.insert(args.end(), {"--data-binary", "@" + file, "-o", out_file, "-w", "%{http_code}"});
      args.push_back(Url(tls, "/echo"));
      auto r = Curl(args);
      ASSERT_TRUE(r.status.Success()) << r.err;
      EXPECT_EQ(r.out, "200");
      std::ifstream in(out_file, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_EQ(got.size(), big.size());
      EXPECT_TRUE(got == big);
    }
    server_.reset();
  }
}

// A handler that answers without touching the request body (a router's 404) leaves the
// connection to get rid of the body itself, while the response may still be on its way out.
// Every size and framing, over TLS and plain, with several requests per curl run so that kept
// connections are reused as well as closed.
TEST_F(ServerTest, AnswerWithoutReadingTheBodyKeepsTheServerSound) {
  std::atomic<int> answered{0};
  auto not_found = [&](Request&, ResponseWriter& w) {
    answered.fetch_add(1);
    WriteError(w, "404 page not found", 404);
  };
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
  };
  const Case cases[] = {
      {"small", 100, false},       {"small chunked", 100, true},
      {"64 KiB", 64 << 10, false}, {"64 KiB chunked", 64 << 10, true},
      {"1 MiB", 1 << 20, false},   {"1 MiB chunked", 1 << 20, true},
  };
  constexpr int kUrlsPerRun = 8;
  constexpr int kRuns = 3;
  for (bool tls : {true, false}) {
    Start(not_found, tls);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, tls ? "tls" : "plain"));
      std::string file = TempFile("unread.bin", std::string(c.size, 'u'));
      for (int run = 0; run < kRuns; ++run) {
        answered = 0;
        std::vector<std::string> args = {"--http1.1", "--data-binary", "@" + file, "-w",
                                         "%{http_code}\n"};
        if (c.chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
        for (int i = 0; i < kUrlsPerRun; ++i) {
          args.insert(args.end(), {"-o", "/dev/null", Url(tls, "/nowhere")});
        }
        auto r = Curl(args);
        ASSERT_TRUE(r.status.Success()) << r.err;
        std::string want;
        for (int i = 0; i < kUrlsPerRun; ++i) want += "404\n";
        EXPECT_EQ(r.out, want) << r.err;
        EXPECT_EQ(answered.load(), kUrlsPerRun);
      }
    }
    // The server still serves a request that reads its body.
    auto r = Curl({"--http1.1", "-o", "/dev/null", "-w", "%{http_code}", Url(tls, "/after")});
    EXPECT_EQ(r.out, "404") << r.err;
    server_.reset();
  }
}

// Over HTTP/2 a handler may answer before the client has sent its whole body (a 404, a refusal,
// a body past the route's limit). The client is left to finish sending, and gets the answer
// whatever the timing: curl takes a reset of a stream it is still sending on for a failure
// (exit 92) and drops the answer it already has. Each request is a curl run of its own, so that
// the race between the answer and the body's DATA frames is run again every time.
TEST_F(ServerTest, Http2ClientStillSendingItsBodyGetsTheAnswer) {
  constexpr size_t kRouteLimit = 64 << 10;
  auto handler = [](Request& req, ResponseWriter& w) {
    if (req.path == "/limited") {
      auto body = req.body->ReadAll(kRouteLimit);
      if (!body) {
        WriteError(w, "request body too large", 413);
        return;
      }
      (void)w.Write("read");
      return;
    }
    WriteError(w, "404 page not found", 404);
  };
  struct Case {
    const char* name;
    const char* path;
    size_t size;
    int runs;
    const char* want;
  };
  const Case cases[] = {
      {"small body, answered unread", "/nowhere", 2, 20, "404"},
      {"64 KiB, answered unread", "/nowhere", 64 << 10, 5, "404"},
      {"within the route's limit", "/limited", 1000, 5, "200"},
      {"just past the route's limit", "/limited", kRouteLimit + 1, 5, "413"},
      {"1 MiB past the route's limit", "/limited", 1 << 20, 5, "413"},
  };
  for (bool tls : {false, true}) {
    Start(handler, tls);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, tls ? "h2" : "h2c"));
      std::string file = TempFile("early.bin", std::string(c.size, 'e'));
      int failed = 0;
      for (int run = 0; run < c.runs; ++run) {
        auto r = Curl({tls ? "--http2" : "--http2-prior-knowledge", "--data-binary", "@" + file,
                       "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                       Url(tls, c.path)});
        if (!r.status.Success() || r.out != fmt::format("2 {}", c.want)) {
          ++failed;
          ADD_FAILURE() << "run " << run << ": " << r.out << " " << r.err;
        }
      }
      EXPECT_EQ(failed, 0);
    }
    server_.reset();
  }
}

// A client that never ends the body of an answered request gets the idle time to do so; then
// the stream is reset without error, and the connection goes on.
TEST_F(ServerTest, Http2BodyNeverEndedAfterTheAnswerIsResetAfterTheIdleTime) {
  Start([](Request&, ResponseWriter& w) { WriteError(w, "404 page not found", 404); }, false,
        [](ServerOptions& o) { o.idle_timeout = 300ms; });
  auto r = H2Probe("linger");
  EXPECT_TRUE(r.status.Success()) << r.err;
  EXPECT_EQ(r.out, "404 404 page not found rst=0\n");
}

// What a handler leaves of its request body decides whether the connection survives: a short
// rest of known length is dropped after the response and the next request follows; a long or
// unknown one, or one the client holds back for "100 Continue", closes the connection.
TEST_F(ServerTest, UnreadBodyIsDroppedWhenShortAndClosesTheConnectionOtherwise) {
  Start([](Request& req, ResponseWriter& w) {
    if (req.path == "/next") {
      (void)w.Write("next");
    } else {
      WriteError(w, "404 page not found", 404);
    }
  });
  struct Case {
    const char* name;
    std::string head;   // request line and header fields
    std::string first;  // the part of the body sent before the response
    std::string rest;   // sent after it, when the connection is kept
    bool kept;
  };
  const std::string kPost = "POST /nowhere HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"short rest", kPost + "Content-Length: 1000\r\n\r\n", std::string(10, 'a'),
       std::string(990, 'b'), true},
      {"body at the bound", kPost + "Content-Length: 262144\r\n\r\n", std::string(10, 'a'),
       std::string((256 << 10) - 10, 'b'), true},
      {"long rest", kPost + "Content-Length: 1048576\r\n\r\n", std::string(10, 'a'), "", false},
      {"chunked", kPost + "Transfer-Encoding: chunked\r\n\r\n", "a\r\n0123456789\r\n", "", false},
      {"held for 100 Continue", kPost + "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n", "",
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.connected());
    conn.Send(c.head + c.first);
    std::string resp = conn.ReadResponse();
    ASSERT_NE(resp.find("HTTP/1.1 404 Not Found"), std::string::npos) << resp;
    if (!c.kept) {
      EXPECT_NE(resp.find("Connection: close"), std::string::npos) << resp;
      EXPECT_TRUE(conn.ReadToEof());
      continue;
    }
    EXPECT_EQ(resp.find("Connection: close"), std::string::npos) << resp;
    conn.Send(c.rest + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string next = conn.ReadResponse();
    EXPECT_NE(next.find("\r\n\r\nnext"), std::string::npos) << next;
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  Signal entered;
  Signal go;
  Start([&](Request& req, ResponseWriter& w) {
    if (req.path == "/refuse") {
      WriteError(w, "no", 401);  // answered without reading: no "100 Continue"
      return;
    }
    entered.Fire();
    go.Wait();
    auto body = req.body->ReadAll(1024);
    (void)w.Write(body ? *body : body.error().Message());
  });
  {
    RawConn c(port_);
    c.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(entered.Wait());
    go.Fire();
    std::string interim = c.ReadUntil("\r\n\r\n");
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("hello");
    std::string resp = c.ReadResponse();
    EXPECT_NE(resp.find("HTTP/1.1 200 OK"), std::string::npos) << resp;
    EXPECT_NE(resp.find("\r\n\r\nhello"), std::string::npos) << resp;
  }
  {
    RawConn c(port_);
    c.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string resp = c.ReadResponse();
    EXPECT_EQ(resp.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << resp;
    // The unsent body would desynchronise the connection: it is closed after the answer.
    EXPECT_NE(resp.find("Connection: close"), std::string::npos) << resp;
    EXPECT_TRUE(c.ReadToEof());
  }
}

// ---- HTTP/1.1 framing

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsShareOneConnection) {
  Start([](Request& req, ResponseWriter& w) { (void)w.Write("path=" + req.path); });
  RawConn c(port_);
  c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("path=/one"), std::string::npos);
  c.Send("GET /two HTTP/1.1\r\nHost: x\r\n\r\nGET /three HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("path=/two"), std::string::npos);
  EXPECT_NE(c.ReadResponse().find("path=/three"), std::string::npos);
  c.Send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string last = c.ReadResponse();
  EXPECT_NE(last.find("Connection: close"), std::string::npos) << last;
  EXPECT_NE(last.find("path=/last"), std::string::npos) << last;
  EXPECT_TRUE(c.ReadToEof());
}

TEST_F(ServerTest, ResponseFramingFollowsWhatTheHandlerDid) {
  Start([](Request& req, ResponseWriter& w) {
    if (req.path == "/sized") {
      (void)w.Write("twelve bytes");
    } else if (req.path == "/declared") {
      w.Header().Set("Content-Length", "3");
      (void)w.Write("abc");
    } else if (req.path == "/nocontent") {
      w.WriteHeader(204);
    } else if (req.path == "/flushed") {
      (void)w.Write("part");
      (void)w.Flush();
    } else if (req.path == "/injection") {
      w.Header().Set("X-Echo", "a\r\nSet-Cookie: evil=1");
    }
  });
  struct Case {
    const char* request;
    std::vector<const char*> want;
    std::vector<const char*> not_want;
  };
  const Case cases[] = {
      {"GET /sized HTTP/1.1", {"Content-Length: 12\r\n", "\r\n\r\ntwelve bytes"}, {"chunked"}},
      {"HEAD /sized HTTP/1.1", {"Content-Length: 12\r\n"}, {"twelve", "chunked"}},
      {"GET /declared HTTP/1.1", {"Content-Length: 3\r\n", "\r\n\r\nabc"}, {"chunked"}},
      {"GET /nocontent HTTP/1.1", {"HTTP/1.1 204 No Content\r\n"}, {"Content-Length", "chunked"}},
      {"GET /flushed HTTP/1.1", {"Transfer-Encoding: chunked\r\n", "4\r\npart\r\n0\r\n\r\n"}, {}},
      {"GET /injection HTTP/1.1", {"X-Echo: a  Set-Cookie: evil=1\r\n"}, {"\r\nSet-Cookie"}},
      {"GET /sized HTTP/1.0", {"Content-Length: 12\r\n", "twelve bytes"}, {"chunked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(port_);
    conn.Send(std::string(c.request) + "\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all;
    EXPECT_TRUE(conn.ReadToEof(&all));
    EXPECT_NE(all.find("Date: "), std::string::npos) << all;
    for (const char* w : c.want) EXPECT_NE(all.find(w), std::string::npos) << w << "\n" << all;
    for (const char* w : c.not_want) EXPECT_EQ(all.find(w), std::string::npos) << w << "\n" << all;
  }
}

TEST_F(ServerTest, MalformedRequestsAreRefused) {
  Start([](Request&, ResponseWriter& w) { (void)w.Write("should not run"); }, false,
        [](ServerOptions& o) { o.max_header_bytes = 4096; });
  struct Case {
    std::string request;
    const char* want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    RawConn conn(port_);
    conn.Send(c.request);
    std::string all;
    EXPECT_TRUE(conn.ReadToEof(&all));
    EXPECT_EQ(all.rfind(c.want, 0), 0u) << all;
    EXPECT_EQ(all.find("should not run"), std::string::npos);
  }
}

// A request that a front end would frame otherwise than we do carries a second request in what
// it sends as its body. Refused, it must be answered alone and its connection closed, so the
// second request is never read; a chunked body is served as before, the second request's bytes
// being body.
TEST_F(ServerTest, TransferCodingsThatHideTheBodysEndAreRefused) {
  Start([](Request& req, ResponseWriter& w) {
    auto body = req.body->ReadAll(1 << 20);
    (void)w.Write(fmt::format("path={} body=[{}]", req.path, body ? *body : "read failed"));
  });
  // It closes the connection once answered, so that a test failing here does not wait long.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string as_chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
  auto post = [](std::string_view version, std::string_view fields, std::string_view body) {
    return fmt::format("POST /front HTTP/{}\r\nHost: x\r\n{}\r\n{}", version, fields, body);
  };
  const std::string refused_400 = "HTTP/1.1 400 Bad Request\r\n";
  const std::string refused_501 = "HTTP/1.1 501 Not Implemented\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string want_status;
    std::string want_body;  // for requests that are served
  };
  const Case cases[] = {
      {"gzip", post("1.1", "Transfer-Encoding: gzip\r\n", smuggled), refused_400, ""},
      {"xchunked", post("1.1", "Transfer-Encoding: xchunked\r\n", smuggled), refused_400, ""},
      {"chunked, gzip", post("1.1", "Transfer-Encoding: chunked, gzip\r\n", smuggled), refused_400,
       ""},
      {"gzip, chunked", post("1.1", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + smuggled),
       refused_501, ""},
      {"chunked, chunked", post("1.1", "Transfer-Encoding: chunked, chunked\r\n", smuggled),
       refused_400, ""},
      {"gzip then chunked on two lines",
       post("1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
            "0\r\n\r\n" + smuggled),
       refused_501, ""},
      {"gzip then Content-Length",
       post("1.1", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello" + smuggled),
       refused_400, ""},
      {"Content-Length then gzip",
       post("1.1", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "hello" + smuggled),
       refused_400, ""},
      {"HTTP/1.0 with chunked",
       post("1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
            "0\r\n\r\n" + smuggled),
       refused_400, ""},
      {"empty value", post("1.1", "Transfer-Encoding: \r\n", smuggled), refused_400, ""},
      {"Chunked", post("1.1", "Connection: close\r\nTransfer-Encoding: Chunked\r\n", as_chunk),
       "HTTP/1.1 200 OK\r\n", "path=/front body=[" + smuggled + "]"},
      {"chunked", post("1.1", "Connection: close\r\nTransfer-Encoding: chunked\r\n", as_chunk),
       "HTTP/1.1 200 OK\r\n", "path=/front body=[" + smuggled + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    conn.Send(c.request);
    std::string all;
    EXPECT_TRUE(conn.ReadToEof(&all)) << "the connection stays open";
    EXPECT_EQ(all.rfind(c.want_status, 0), 0u) << all;
    // One response only, and the second request never reached the handler.
    EXPECT_EQ(all.find("HTTP/1.1 ", 1), std::string::npos) << all;
    EXPECT_EQ(all.find("path=/smuggled"), std::string::npos) << all;
    if (!c.want_body.empty()) {
      EXPECT_NE(all.find(c.want_body), std::string::npos) << all;
    }
  }
}

// Reads the whole body and tells what the handler got: its size and the X-Big field's length,
// or the read's error. Errors are also kept for the test to look at.
class BodyReporter {
 public:
  HandlerFunc Handler() {
    return [this](Request& req, ResponseWriter& w) {
      auto body = req.body->ReadAll(64 << 20);
      if (!body) {
        {
          std::lock_guard lock(mu_);
          errors_.push_back(body.error().Message());
          cv_.notify_all();
        }
        WriteError(w, "handler: " + body.error().Message(), 500);
        return;
      }
      (void)w.Write(
          fmt::format("body={} x-big={}", body->size(), req.headers.GetOr("X-Big").size()));
    };
  }

  // Waits for the n-th failed read; returns the errors seen so far.
  std::vector<std::string> WaitErrors(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return errors_.size() >= n; });
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;
};

std::string ChunkedPost(std::string_view chunks) {
  return fmt::format(
      "POST /run HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n{}",
      chunks);
}

TEST_F(ServerTest, FieldsUpToTheHeaderLimitAreServedAndLargerOnesAnswered431) {
  BodyReporter reporter;
  Start(reporter.Handler());  // the default header limit, 1 MiB
  struct Case {
    const char* name;
    std::string request;
    const char* want_status;
    const char* want_body;
  };
  const Case cases[] = {
      {"one field of 65534 bytes",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(65534, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "body=0 x-big=65534"},
      {"one field of 512 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(512 << 10, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "body=0 x-big=524288"},
      {"a trailer field of 70000 bytes",
       ChunkedPost("5\r\nhello\r\n0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n"),
       "HTTP/1.1 200 OK\r\n", "body=5 x-big=0"},
      {"a header block past 1 MiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    conn.Send(c.request);
    std::string all;
    EXPECT_TRUE(conn.ReadToEof(&all));
    EXPECT_EQ(all.rfind(c.want_status, 0), 0u) << all.substr(0, 200);
    EXPECT_NE(all.find(c.want_body), std::string::npos) << all.substr(0, 200);
  }
}

TEST_F(ServerTest, BrokenRequestBodiesAreAnswered400AndFailTheHandlersRead) {
  BodyReporter reporter;
  Start(reporter.Handler(), false, [](ServerOptions& o) { o.max_header_bytes = 4096; });
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"a chunk size that is no number", ChunkedPost("zz\r\nhello\r\n0\r\n\r\n")},
      {"chunk data longer than its size", ChunkedPost("2\r\nhello\r\n0\r\n\r\n")},
      {"a trailer past the header limit",
       ChunkedPost("5\r\nhello\r\n0\r\nX-Trailer: " + std::string(8192, 't') + "\r\n\r\n")},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    conn.Send(c.request);
    std::string all;
    EXPECT_TRUE(conn.ReadToEof(&all));
    EXPECT_EQ(all.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << all.substr(0, 200);
    EXPECT_EQ(all.find("handler:"), std::string::npos) << all.substr(0, 200);
    // The handler is not left waiting for a body that will never come.
    auto errors = reporter.WaitErrors(++n);
    ASSERT_EQ(errors.size(), n);
    EXPECT_EQ(errors.back().rfind("http: malformed request body", 0), 0u) << errors.back();
  }
}

TEST_F(ServerTest, RequestLinesAndHostFollowHttp11) {
  Start(InfoHandler);
  struct Case {
    const char* name;
    std::string request;
    std::vector<const char*> want;  // in this order
  };
  const Case cases[] = {
      {"no Host", "GET / HTTP/1.1\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}},
      {"two Host fields",
       "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       {"HTTP/1.1 400 Bad Request\r\n"}},
      {"HTTP/1.0 needs no Host", "GET /old HTTP/1.0\r\n\r\n", {"HTTP/1.1 200 OK\r\n", "path=/old"}},
      {"empty lines before the request line",
       "\r\n\r\nGET /lead HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "path=/lead"}},
      {"an empty line between kept-alive requests",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r\n"
       "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "path=/a", "HTTP/1.1 200 OK\r\n", "path=/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    conn.Send(c.request);
    std::string all;
    EXPECT_TRUE(conn.ReadToEof(&all));
    ASSERT_FALSE(c.want.empty());
    EXPECT_EQ(all.rfind(c.want[0], 0), 0u) << all;
    size_t at = 0;
    for (const char* w : c.want) {
      at = all.find(w, at);
      ASSERT_NE(at, std::string::npos) << w << "\n" << all;
    }
  }
}

// Sockets this process holds open.
size_t OpenSockets() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

TEST_F(ServerTest, ClientsThatGoAwayFreeTheirConnections) {
  // No time-out would free a connection that the server lost track of within the test.
  Start([](Request&, ResponseWriter& w) { (void)w.Write("x"); }, false,
        [](ServerOptions& o) {
          o.read_header_timeout = std::chrono::minutes(10);
          o.idle_timeout = std::chrono::minutes(10);
          o.max_header_bytes = 128 << 10;
        });
  size_t before = OpenSockets();
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 << 10, 'a') + "\r\n\r\n",
      ChunkedPost("5\r\nhello\r\n0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n"),
      "GET / HTTP/1.1\r\nHost: x\r\nX-Half: ",
  };
  for (int round = 0; round < 5; ++round) {
    for (const auto& r : requests) {
      RawConn conn(port_);
      conn.Send(r);
      conn.Close();
    }
  }
  {
    // The server accepts in order: once a later connection is answered, every earlier one has
    // been taken in, so the count below sees them until they are freed.
    RawConn last(port_);
    last.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(last.ReadToEof());
  }
  auto until = SteadyClock::now() + kWait;
  while (OpenSockets() > before && SteadyClock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(OpenSockets(), before);
}

TEST_F(ServerTest, OversizedHeaderBlockIsRefusedOverHttp2) {
  bool ran = false;
  Start(
      [&](Request&, ResponseWriter& w) {
        ran = true;
        (void)w.Write("ran");
      },
      false, [](ServerOptions& o) { o.max_header_bytes = 4096; });
  auto r = RunTool("nghttp", {"-t", "20", "-v", "-H", "x-big: " + std::string(8000, 'b'),
                              fmt::format("http://127.0.0.1:{}/", port_)});
  EXPECT_NE(r.out.find(":status: 431"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(ran);
}

TEST_F(ServerTest, LargeHeaderBlocksOverHttp2AreServedOrRefusedAtOnce) {
  Start([](Request& req, ResponseWriter& w) {
    (void)w.Write(fmt::format("x-big={}", req.headers.GetOr("X-Big").size()));
  });
  // Inside the limit a field as large as over HTTP/1.1 is served; past what the header
  // decoder takes, the connection is refused with GOAWAY rather than left waiting.
  auto r = H2Probe("header:65534");
  EXPECT_TRUE(r.status.Success()) << r.err;
  EXPECT_EQ(r.out, "200 x-big=65534\n");
  r = H2Probe(fmt::format("header:{}", (1 << 20) + 10));
  EXPECT_TRUE(r.status.Success()) << r.err;
  EXPECT_EQ(r.out.rfind("refused goaway=", 0), 0u) << r.out;
}

// ---- time-outs and limits

TEST_F(ServerTest, SlowClientIsCutOffByTheReadTimeout) {
  std::atomic<bool> ran = false;
  Start([&](Request&, ResponseWriter&) { ran = true; }, false,
        [](ServerOptions& o) { o.read_header_timeout = 200ms; });
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c preface never finished" : "headers never finished");
    RawConn c(port_);
    c.Send(h2 ? "PRI * HTTP/2.0\r\n" : "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    // The server closes; the bounded read would report a hang as a failure.
    EXPECT_TRUE(c.ReadToEof());
  }
  EXPECT_FALSE(ran);
}

TEST_F(ServerTest, SlowBodyFailsTheHandlersReadWithTheReadTimeout) {
  std::mutex mu;
  std::vector<std::string> seen;
  Start(
      [&](Request& req, ResponseWriter& w) {
        auto body = req.body->ReadAll(1024);
        std::string what = body ? "read: " + *body : body.error().Message();
        {
          std::lock_guard lock(mu);
          seen.push_back(what);
        }
        WriteError(w, what, 408);
      },
      false, [](ServerOptions& o) { o.read_timeout = 200ms; });
  {
    SCOPED_TRACE("h1");
    RawConn c(port_);
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    // The connection is dropped: the rest of the body can no longer be told apart from a
    // next request.
    EXPECT_TRUE(c.ReadToEof());
  }
  {
    SCOPED_TRACE("h2c");
    auto r = H2Probe("stall");
    EXPECT_TRUE(r.status.Success()) << r.err;
    EXPECT_EQ(r.out, "408 " + kErrReadTimeout.Message() + "\n\n");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{kErrReadTimeout.Message(), kErrReadTimeout.Message()}));
}

TEST_F(ServerTest, Http2StreamResetCancelsOnlyThatRequest) {
  std::promise<bool> cancelled;
  Start([&](Request& req, ResponseWriter& w) {
    if (req.path == "/wait") {
      (void)w.Flush();  // the client resets once it has seen the header
      cancelled.set_value(!req.ctx.SleepFor(kWait));
      return;
    }
    (void)w.Write("still here");
  });
  auto r = H2Probe("reset");
  EXPECT_TRUE(r.status.Success()) << r.err;
  EXPECT_EQ(r.out, "after 200 still here\n");
  auto fut = cancelled.get_future();
  ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST_F(ServerTest, IdleKeptAliveConnectionIsClosed) {
  Start([](Request&, ResponseWriter& w) { (void)w.Write("x"); }, false,
        [](ServerOptions& o) { o.idle_timeout = 200ms; });
  RawConn c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("200 OK"), std::string::npos);
  EXPECT_TRUE(c.ReadToEof());
}

TEST_F(ServerTest, BlockingHandlersDoNotStarveOthers) {
  // Every handler waits until all of them are running at once: a pool that queued requests
  // behind busy workers would never get there.
  constexpr int kRequests = 64;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  Start([&](Request&, ResponseWriter& w) {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    bool all = cv.wait_for(lock, kWait, [&] { return running >= kRequests; });
    lock.unlock();
    (void)w.Write(all ? "all" : "starved");
  });
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kRequests; ++i) {
    conns.push_back(std::make_unique<RawConn>(port_));
    conns.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : conns) EXPECT_NE(c->ReadResponse().find("\r\n\r\nall"), std::string::npos);
}

TEST_F(ServerTest, BlockedHandlerDoesNotHoldUpItsConnectionOrOthers) {
  // Handlers may run on the thread that read their request; one that blocks there must give the
  // connection's thread up. The slow handler blocks until the last request releases it, so the
  // fast ones can only be answered while it waits.
  Signal slow_started;
  Signal release;
  Start([&](Request& req, ResponseWriter& w) {
    if (req.path == "/slow") {
      slow_started.Fire();
      (void)w.Write(release.Wait() ? "released" : "never released");
    } else if (req.path == "/release") {
      release.Fire();
    } else {
      (void)w.Write(slow_started.Wait() && !release.Fired() ? "while slow waits" : "out of order");
    }
  });
  auto r = H2Probe("blocked");
  EXPECT_EQ(r.out,
            "fast 200 while slow waits\n"
            "fast 200 while slow waits\n"
            "fast 200 while slow waits\n"
            "other 200 while slow waits\n"
            "release 200\n"
            "slow 200 released\n")
      << r.err;
  server_.reset();  // its handlers are done with the signals before they go
}

// ---- cancellation and shutdown

TEST_F(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "h1");
    Signal entered;
    std::promise<bool> cancelled;
    Start([&](Request& req, ResponseWriter&) {
      entered.Fire();
      cancelled.set_value(!req.ctx.SleepFor(kWait));
    });
    os::ProcessOptions opts;
    opts.program = "curl";
    opts.args = {"-sS", h2 ? "--http2-prior-knowledge" : "--http1.1", Url(false, "/wait")};
    opts.stdout_mode = os::Stdio::kNull;
    opts.stderr_mode = os::Stdio::kNull;
    auto proc = os::Process::Start(opts);
    ASSERT_TRUE(proc);
    ASSERT_TRUE(entered.Wait());
    ASSERT_TRUE((*proc)->Kill());
    (void)(*proc)->Wait();
    auto fut = cancelled.get_future();
    ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(fut.get());
    server_.reset();
  }
}

TEST_F(ServerTest, GracefulShutdownFinishesRunningRequestsAndRefusesNewOnes) {
  Signal entered;
  Signal release;
  Start([&](Request& req, ResponseWriter& w) {
    if (req.path != "/slow") return;
    entered.Fire();
    release.Wait();
    (void)w.Write("finished");
  });
  RawConn idle(port_);  // a kept-alive connection between requests
  idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadResponse().find("200 OK"), std::string::npos);

  RawConn busy(port_);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.Wait());

  auto stopped = std::async(std::launch::async, [&] { return server_->Shutdown(kWait); });
  // Idle connections close at once, and the listener closed before them.
  EXPECT_TRUE(idle.ReadToEof());
  RawConn refused(port_);
  EXPECT_FALSE(refused.connected());

  release.Fire();
  std::string resp = busy.ReadResponse();
  EXPECT_NE(resp.find("\r\n\r\nfinished"), std::string::npos) << resp;
  EXPECT_NE(resp.find("Connection: close"), std::string::npos) << resp;
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  auto st = stopped.get();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(busy.ReadToEof());
}

// A handler that flushes its whole response and returns later ends it with an empty last part.
// That part must still finish the request: otherwise the kept-alive connection looks busy
// forever, never reads its next request and holds a graceful shutdown until its deadline. The
// next request may also be there already (pipelined) while the handler still runs.
TEST_F(ServerTest, KeptAliveConnectionIsIdleOnceAFlushedResponseEnds) {
  struct Case {
    const char* name;
    const char* request_line;
    HandlerFunc handler;
    const char* flushed;  // what the client sees before the handler returns
    const char* rest;     // what ends the response once it has
  };
  const Case cases[] = {
      {"declared length", "GET /x HTTP/1.1",
       [](Request&, ResponseWriter& w) {
         w.Header().Set("Content-Length", "5");
         (void)w.Write("hello");
         (void)w.Flush();
       },
       "\r\n\r\nhello", ""},
      {"no content", "GET /x HTTP/1.1",
       [](Request&, ResponseWriter& w) {
         w.WriteHeader(204);
         (void)w.Flush();
       },
       "\r\n\r\n", ""},
      {"head", "HEAD /x HTTP/1.1",
       [](Request&, ResponseWriter& w) {
         (void)w.Write("hello");
         (void)w.Flush();
       },
       "\r\n\r\n", ""},
      {"chunked", "GET /x HTTP/1.1",
       [](Request&, ResponseWriter& w) {
         (void)w.Write("hello");
         (void)w.Flush();
       },
       "5\r\nhello\r\n", "0\r\n\r\n"},
  };
  for (bool pipelined : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, pipelined ? ", pipelined" : ""));
      Signal release;
      Start(
          [&](Request& req, ResponseWriter& w) {
            if (req.path == "/ping") return;
            c.handler(req, w);
            release.Wait();
          },
          false, [](ServerOptions& o) { o.io_threads = 1; });
      RawConn conn(port_);
      conn.Send(std::string(c.request_line) + "\r\nHost: x\r\n\r\n");
      ASSERT_FALSE(conn.ReadUntil(c.flushed).empty());
      if (pipelined) conn.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
      // One I/O thread runs everything in order: once another connection has had an answer,
      // the server has handled the flushed part (and seen the pipelined request), so the last
      // part arrives after that.
      RawConn other(port_);
      other.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(other.ReadToEof());
      release.Fire();
      if (pipelined) {
        if (*c.rest != '\0') {
          ASSERT_FALSE(conn.ReadUntil(c.rest).empty());
        }
        EXPECT_EQ(conn.ReadResponse().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
      }

      auto st = server_->Shutdown(kWait);
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(conn.ReadToEof());
      server_.reset();
    }
  }
}

// The same over TLS, where the I/O thread writes every part: a connection whose response ended
// with an empty last part stays open for the next request instead of timing out at once.
TEST_F(ServerTest, FlushedResponsesKeepTheConnectionForTheNextRequest) {
  Start(
      [](Request&, ResponseWriter& w) {
        w.Header().Set("Content-Length", "5");
        (void)w.Write("hello");
        (void)w.Flush();
      },
      true);
  constexpr int kRequests = 20;
  std::vector<std::string> args = {"--http1.1", "-w", " connects=%{num_connects}\n"};
  for (int i = 0; i < kRequests; ++i) args.push_back(Url(true, "/flushed"));
  auto r = Curl(args);
  ASSERT_TRUE(r.status.Success()) << r.err;
  std::string want = "hello connects=1\n";
  for (int i = 1; i < kRequests; ++i) want += "hello connects=0\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(ServerTest, ServeReturnsServerClosedOnceShutDown) {
  ServerOptions opts;
  opts.handler = MakeHandler([](Request&, ResponseWriter& w) { (void)w.Write("up"); });
  Server s(std::move(opts));
  ASSERT_TRUE(s.Listen());
  port_ = s.Port();
  auto served = std::async(std::launch::async, [&] { return s.Serve(); });
  EXPECT_EQ(Curl({Url(false, "/")}).out, "up");
  EXPECT_TRUE(s.Shutdown(kWait));
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  auto st = served.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrServerClosed));
  auto again = s.Start();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrServerClosed));
}

TEST_F(ServerTest, ShutdownDeadlineCancelsWhatIsStillRunning) {
  Signal entered;
  std::promise<bool> cancelled;
  Start([&](Request& req, ResponseWriter&) {
    entered.Fire();
    cancelled.set_value(!req.ctx.SleepFor(kWait));
  });
  RawConn c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.Wait());
  auto st = server_->Shutdown(SteadyClock::now());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDeadlineExceeded));
  auto fut = cancelled.get_future();
  ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_TRUE(c.ReadToEof());
}

TEST_F(ServerTest, Http2ShutdownSendsGoawayAndLetsTheStreamFinish) {
  Signal entered;
  Signal release;
  Start([&](Request&, ResponseWriter& w) {
    entered.Fire();
    release.Wait();
    (void)w.Write("done");
  });
  auto client = std::async(std::launch::async, [&] {
    return RunTool("nghttp", {"-v", "-t", "20", fmt::format("http://127.0.0.1:{}/", port_)});
  });
  ASSERT_TRUE(entered.Wait());
  auto stopped = std::async(std::launch::async, [&] { return server_->Shutdown(kWait); });
  release.Fire();
  auto r = client.get();
  EXPECT_TRUE(r.status.Success()) << r.err;
  EXPECT_NE(r.out.find("GOAWAY"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("done"), std::string::npos) << r.out;
  auto st = stopped.get();
  EXPECT_TRUE(st) << st.error().Message();
}

TEST_F(ServerTest, HandlerExceptionBreaksOnlyItsOwnRequest) {
  Start([](Request& req, ResponseWriter& w) {
    if (req.path == "/throw") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    auto bad = Curl({flag, Url(false, "/throw")});
    EXPECT_FALSE(bad.status.Success());
    auto good = Curl({flag, Url(false, "/ok")});
    EXPECT_TRUE(good.status.Success()) << good.err;
    EXPECT_EQ(good.out, "fine");
  }
  std::lock_guard lock(log_mu_);
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_[0].find("boom"), std::string::npos);
}

// ---- listening

TEST_F(ServerTest, BindErrorsReachTheCaller) {
  auto taken = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(taken) << taken.error().Message();
  ServerOptions opts;
  opts.handler = MakeHandler([](Request&, ResponseWriter&) {});
  opts.port = taken->Port();
  Server s(std::move(opts));
  auto st = s.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", taken->Port()));
}

TEST_F(ServerTest, ServesOnAListenerBoundBeforehand) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  int port = l->Port();
  EXPECT_EQ(l->Addr(), fmt::format("127.0.0.1:{}", port));
  Start([](Request&, ResponseWriter& w) { (void)w.Write("pre-bound"); }, false,
        [&](ServerOptions& o) {
          o.listener = std::move(*l);
          o.port = 1;  // ignored with a listener
        });
  EXPECT_EQ(port_, port);
  auto r = Curl({Url(false, "/")});
  EXPECT_EQ(r.out, "pre-bound");
}

TEST_F(ServerTest, TlsConfigErrorsAreReportedAtListen) {
  auto other = testing::GenerateTestCerts();
  ASSERT_TRUE(other);
  TlsConfig mismatched = certs_->ServerConfig();
  mismatched.key_pem = other->key_pem;
  TlsConfig garbage;
  garbage.cert_pem = "not a certificate";
  garbage.key_pem = certs_->key_pem;
  for (const auto& [config, want] :
       {std::pair{mismatched, "does not match"}, std::pair{garbage, "parse certificate"}}) {
    EXPECT_FALSE(ValidateTlsConfig(config));
    ServerOptions opts;
    opts.handler = MakeHandler([](Request&, ResponseWriter&) {});
    opts.tls = config;
    Server s(std::move(opts));
    auto st = s.Listen();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(want), std::string::npos) << st.error().Message();
  }
  auto missing = LoadTlsConfig((*dir_ / "nope.pem").string(), (*dir_ / "key.pem").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("nope.pem"), std::string::npos);
  auto loaded = LoadTlsConfig((*dir_ / "cert.pem").string(), (*dir_ / "key.pem").string());
  EXPECT_TRUE(loaded) << loaded.error().Message();
}

TEST(UnescapePathTest, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    const char* raw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/plain", "/plain"},           {"/a%20b", "/a b"},       {"/%2Fslash", "//slash"},
      {"/plus+stays", "/plus+stays"}, {"/bad%2", std::nullopt}, {"/bad%zz", std::nullopt},
      {"/end%", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::UnescapePath(c.raw), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace corvalt::net

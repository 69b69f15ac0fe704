// The client against our own server: every protocol pairing reaches the same handler, streams
// arrive piece by piece, and trailers come through.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "foundation/net/client.h"
#include "foundation/net/dial.h"
#include "foundation/net/router.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "testing/support/temp_dir.h"

namespace corvalt::net {
namespace {

using namespace std::chrono_literals;

class ClientServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = testing::GenerateTestCerts();
    ASSERT_TRUE(certs) << certs.error().Message();
    auto files = certs->WriteFiles(dir_.string());
    ASSERT_TRUE(files);
    ca_file_ = files->ca;

    auto mux = std::make_shared<ServeMux>();
    ASSERT_TRUE(mux->HandleFunc("GET /proto", [](Request& req, ResponseWriter& w) {
      (void)w.Write(req.proto + (req.tls ? " tls" : ""));
    }));
    ASSERT_TRUE(mux->HandleFunc("POST /upload", [](Request& req, ResponseWriter& w) {
      auto body = req.body->ReadAll(1 << 20);
      (void)w.Write(body ? std::to_string(body->size()) : body.error().Message());
    }));
    ASSERT_TRUE(mux->HandleFunc("GET /stream", [this](Request&, ResponseWriter& w) {
      w.Header().Set("Trailer", "X-Sum");
      (void)w.Write("one;");
      (void)w.Flush();
      std::unique_lock lock(mu_);
      // Bounded so that a client that never sees the first piece fails instead of hanging.
      cv_.wait_for(lock, 20s, [this] { return go_on_; });
      lock.unlock();
      (void)w.Write("two");
      w.Trailer().Set("X-Sum", "6");
    }));
    plain_ = std::make_unique<Server>(ServerOptions{.handler = mux});
    ASSERT_TRUE(plain_->Start());
    tls_ = std::make_unique<Server>(ServerOptions{.handler = mux, .tls = certs->ServerConfig()});
    ASSERT_TRUE(tls_->Start());
  }

  void TearDown() override {
    if (plain_) (void)plain_->Shutdown(5s);
    if (tls_) (void)tls_->Shutdown(5s);
  }

  std::string Url(bool tls, const std::string& path) const {
    return std::string(tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(tls ? tls_->Port() : plain_->Port()) + path;
  }

  void Release() {
    std::lock_guard lock(mu_);
    go_on_ = true;
    cv_.notify_all();
  }

  corvalt::testing::TempDir dir_{"corvalt-client-server"};
  std::string ca_file_;
  std::unique_ptr<Server> plain_, tls_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_on_ = false;
};

struct Pairing {
  const char* name;
  bool tls;
  HttpVersion version;
  const char* proto;
};
const Pairing kPairings[] = {
    {"http/1.1", false, HttpVersion::kAuto, "HTTP/1.1"},
    {"h2c", false, HttpVersion::kHttp2PriorKnowledge, "HTTP/2.0"},
    {"h2 over tls", true, HttpVersion::kAuto, "HTTP/2.0"},
    {"http/1.1 over tls", true, HttpVersion::kHttp1, "HTTP/1.1"},
};

TEST_F(ClientServerTest, EveryProtocolReachesTheHandler) {
  Client client(ClientOptions{.timeout = 20s, .ca_file = ca_file_});
  for (const Pairing& p : kPairings) {
    SCOPED_TRACE(p.name);
    auto resp = client.DoBuffered(Context::Background(),
                                  {.url = Url(p.tls, "/proto"), .version = p.version}, 100);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->proto, p.proto);
    EXPECT_EQ(resp->body, std::string(p.proto) + (p.tls ? " tls" : ""));

    auto upload = client.DoBuffered(
        Context::Background(),
        {.method = "POST",
         .url = Url(p.tls, "/upload"),
         .body = RequestBody::Stream(std::make_shared<StringBodyReader>(std::string(70000, 'u'))),
         .version = p.version},
        100);
    ASSERT_TRUE(upload) << upload.error().Message();
    EXPECT_EQ(upload->body, "70000");

    // GET routes answer HEAD without a body; other methods learn what is allowed.
    auto head = client.DoBuffered(
        Context::Background(),
        {.method = "HEAD", .url = Url(p.tls, "/proto"), .version = p.version}, 100);
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    auto wrong = client.DoBuffered(
        Context::Background(),
        {.method = "DELETE", .url = Url(p.tls, "/proto"), .version = p.version}, 100);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 405);
    EXPECT_EQ(wrong->headers.GetOr("Allow"), "GET, HEAD");
  }
}

TEST_F(ClientServerTest, StreamedPiecesArriveBeforeTheHandlerReturns) {
  Client client(ClientOptions{.timeout = 20s, .ca_file = ca_file_});
  for (const Pairing& p : kPairings) {
    SCOPED_TRACE(p.name);
    {
      std::lock_guard lock(mu_);
      go_on_ = false;
    }
    auto resp =
        client.Do(Context::Background(), {.url = Url(p.tls, "/stream"), .version = p.version});
    ASSERT_TRUE(resp) << resp.error().Message();
    std::string got;
    char buf[16];
    while (got.size() < 4) {
      auto n = resp->Body().Read(buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "one;");
    Release();
    auto rest = resp->ReadBody(100);
    ASSERT_TRUE(rest) << rest.error().Message();
    EXPECT_EQ(*rest, "two");
    if (std::string(p.proto) == "HTTP/2.0") {
      EXPECT_EQ(resp->Trailers().GetOr("X-Sum"), "6");
    }
  }
}

// Every socket in the process, with whether a program started from it would inherit it, as the
// kernel reports it: the descriptor's link names a socket, and its "flags" line in fdinfo lacks
// O_CLOEXEC (both read without touching descriptors that other threads may be closing).
std::vector<std::pair<int, bool>> SocketsAndInheritance() {
  std::vector<std::pair<int, bool>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (lec || target.string().rfind("socket:", 0) != 0) continue;
    std::string name = e.path().filename().string();
    std::ifstream info("/proc/self/fdinfo/" + name);
    std::string line;
    std::optional<unsigned long> flags;
    while (std::getline(info, line)) {
      if (line.rfind("flags:", 0) == 0) flags = std::stoul(line.substr(6), nullptr, 8);
    }
    if (!flags) continue;  // closed meanwhile
    out.emplace_back(std::stoi(name), (*flags & O_CLOEXEC) == 0);
  }
  return out;
}

TEST_F(ClientServerTest, NoSocketIsInheritedByChildPrograms) {
  // A listener made before its server, the servers' listeners and accepted connections, the
  // client's kept-alive connections (over each protocol), and a dial check.
  auto early = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(early) << early.error().Message();
  Client client(ClientOptions{.timeout = 20s, .ca_file = ca_file_});
  std::vector<ClientResponse> open;
  for (const Pairing& p : kPairings) {
    SCOPED_TRACE(p.name);
    auto resp = client.DoBuffered(Context::Background(),
                                  {.url = Url(p.tls, "/proto"), .version = p.version}, 100);
    ASSERT_TRUE(resp) << resp.error().Message();
    // One response held open keeps its transfer's connection and handles in use.
    auto held =
        client.Do(Context::Background(), {.url = Url(p.tls, "/proto"), .version = p.version});
    ASSERT_TRUE(held) << held.error().Message();
    open.push_back(std::move(*held));
  }
  ASSERT_TRUE(DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(plain_->Port()), 5s));

  auto sockets = SocketsAndInheritance();
  // Both servers' listeners, the early one and a connection each way per pairing at least.
  EXPECT_GE(sockets.size(), 3u + 2 * std::size(kPairings));
  for (const auto& [fd, inherited] : sockets) {
    EXPECT_FALSE(inherited) << "socket " << fd << " is not close-on-exec";
  }
}

}  // namespace
}  // namespace corvalt::net

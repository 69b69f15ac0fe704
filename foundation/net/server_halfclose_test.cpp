// HTTP/1.1 clients that shut down their sending side (a FIN) after their requests: they still
// wait for the answers, which the server must write before it closes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/server.h"

namespace corvalt::net::halfclose_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// A blocking loopback client; every read is bounded by kWait.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{};
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kWait).count();
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // One write of everything, as a client that has its whole request at hand does.
  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  bool HalfClose() { return ::shutdown(fd_, SHUT_WR) == 0; }

  // Closes with a reset instead of a FIN.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  // Everything the server sends until it closes; false when it did not close within the bound
  // or broke the connection.
  bool ReadToEof(std::string* out) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
      out->append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// How many times `needle` occurs in `hay`.
size_t Count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Answers with what it read: the method, path and body.
void EchoHandler(Request& req, ResponseWriter& w) {
  auto body = req.body->ReadAll(1 << 20);
  if (!body) {
    WriteError(w, body.error().Message(), 400);
    return;
  }
  std::string out = "got " + req.method + " " + req.path + " [" + *body + "]";
  w.Header().Set("Content-Length", std::to_string(out.size()));
  (void)w.Write(out);
}

class HalfCloseTest : public ::testing::Test {
 protected:
  void TearDown() override { server_.reset(); }

  void Start(HandlerFunc fn) {
    ServerOptions opts;
    opts.handler = MakeHandler(std::move(fn));
    opts.error_log = [](std::string_view) {};
    server_ = std::make_unique<Server>(std::move(opts));
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().Message();
    port_ = server_->Port();
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(HalfCloseTest, RequestsSentWholeBeforeAFinAreAllAnswered) {
  Start(EchoHandler);
  struct Case {
    const char* name;
    std::string send;
    std::vector<std::string> answers;  // response bodies, in order
  };
  const Case cases[] = {
      {"GET without a body", "GET /g HTTP/1.1\r\nHost: a\r\n\r\n", {"got GET /g []"}},
      {"POST with its body in the same write",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}",
       {"got POST /x [{}]"}},
      {"POST with a chunked body",
       "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       {"got POST /c [abcde]"}},
      {"two pipelined requests",
       "GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
       "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz",
       {"got GET /one []", "got POST /two [xyz]"}},
  };
  // The answer raced the FIN: looping makes a lost one show.
  constexpr int kRounds = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int failed = 0;
    for (int round = 0; round < kRounds && failed < 3; ++round) {
      Client client(port_);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.Send(c.send));
      ASSERT_TRUE(client.HalfClose());
      std::string all;
      bool closed = client.ReadToEof(&all);
      bool ok = closed && Count(all, "HTTP/1.1 200 OK\r\n") == c.answers.size();
      size_t pos = 0;
      for (const auto& answer : c.answers) {
        pos = all.find(answer, pos);
        if (pos == std::string::npos) {
          ok = false;
          break;
        }
      }
      if (!ok) {
        ++failed;
        ADD_FAILURE() << "round " << round << ": closed=" << closed << " got:\n" << all;
      }
    }
  }
}

TEST_F(HalfCloseTest, FinBeforeTheRequestIsWholeClosesWithoutAnAnswer) {
  std::mutex mu;
  std::vector<std::string> seen;  // what each handler call got from its body read
  Start([&](Request& req, ResponseWriter& w) {
    auto body = req.body->ReadAll(1 << 20);
    {
      std::lock_guard lock(mu);
      seen.push_back(body ? "read " + *body : "failed");
    }
    (void)w.Write("should not reach the client");
  });
  struct Case {
    const char* name;
    std::string send;
    bool handler_runs;  // the header is whole: the handler starts and its body read fails
  };
  const Case cases[] = {
      {"header cut short", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Le", false},
      {"request line only", "GET / HTTP/1.1\r\n", false},
      {"body shorter than its length",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n{}", true},
      {"chunked body without its last chunk",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    Client client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.send));
    ASSERT_TRUE(client.HalfClose());
    std::string all;
    EXPECT_TRUE(client.ReadToEof(&all));
    EXPECT_EQ(all, "");
    // The server accepts in order: once a later request is answered, a handler the cut request
    // started has been called.
    Client later(port_);
    ASSERT_TRUE(later.Send("GET /later HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    std::string answer;
    ASSERT_TRUE(later.ReadToEof(&answer));
    auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      std::unique_lock lock(mu);
      size_t want = c.handler_runs ? 2 : 1;
      if (seen.size() >= want || std::chrono::steady_clock::now() > until) break;
      lock.unlock();
      std::this_thread::yield();
    }
    std::lock_guard lock(mu);
    std::vector<std::string> want;
    if (c.handler_runs) want.emplace_back("failed");
    want.emplace_back("read ");
    // The two connections are served at once: their handlers may end in either order.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, want);
  }
}

TEST_F(HalfCloseTest, FinOrResetWhileTheHandlerRunsCancelsItAndOnlyTheFinGetsTheAnswer) {
  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    int done = -1;  // the handler's context was cancelled (1) or not (0) when it went on
  };
  auto run = std::make_shared<Run>();
  Start([run](Request& req, ResponseWriter& w) {
    std::unique_lock lock(run->mu);
    run->entered = true;
    run->cv.notify_all();
    // Waits for the cancellation.
    auto cancelled = req.ctx.OnCancel([run] {
      std::lock_guard lock(run->mu);
      run->cv.notify_all();
    });
    run->cv.wait_for(lock, kWait, [&] { return req.ctx.Done(); });
    run->done = req.ctx.Done() ? 1 : 0;
    run->cv.notify_all();
    lock.unlock();
    w.Header().Set("Content-Length", "4");
    (void)w.Write("done");
  });
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "FIN");
    {
      std::lock_guard lock(run->mu);
      run->entered = false;
      run->done = -1;
    }
    Client client(port_);
    ASSERT_TRUE(client.Send("POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}"));
    {
      std::unique_lock lock(run->mu);
      ASSERT_TRUE(run->cv.wait_for(lock, kWait, [&] { return run->entered; }));
    }
    if (reset) {
      client.Reset();
      std::unique_lock lock(run->mu);
      ASSERT_TRUE(run->cv.wait_for(lock, kWait, [&] { return run->done >= 0; }));
      EXPECT_EQ(run->done, 1);
      continue;
    }
    ASSERT_TRUE(client.HalfClose());
    {
      // The FIN cancels the request as a reset does ...
      std::unique_lock lock(run->mu);
      ASSERT_TRUE(run->cv.wait_for(lock, kWait, [&] { return run->done >= 0; }));
      EXPECT_EQ(run->done, 1);
    }
    // ... but what the handler answers still reaches the half-closed client.
    std::string all;
    EXPECT_TRUE(client.ReadToEof(&all));
    EXPECT_NE(all.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with("\r\n\r\ndone")) << all;
  }
}

}  // namespace
}  // namespace corvalt::net::halfclose_test

#include "foundation/net/rawconn.h"

#include "fmt/format.h"
#include "testing/support/eventually.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvalt::net {
namespace {

using namespace std::chrono_literals;

// A stream that delivers its bytes in the given pieces, then its end.
class PiecesConn final : public Conn {
 public:
  explicit PiecesConn(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (next_ == pieces_.size()) return size_t{0};
    std::string& p = pieces_[next_];
    size_t k = std::min(n, p.size() - offset_);
    std::memcpy(buf, p.data() + offset_, k);
    offset_ += k;
    if (offset_ == p.size()) ++next_, offset_ = 0;
    return k;
  }
  Status Write(std::string_view) override { return Ok(); }
  void SetDeadline(Clock::time_point) override {}
  void SetIdleTimeout(std::chrono::milliseconds) override {}
  void Close() override {}
  std::string RemoteAddr() const override { return "test"; }
  std::string LocalAddr() const override { return "test"; }
  std::optional<SocketEnd> RemoteEnd() const override { return std::nullopt; }
  std::optional<SocketEnd> LocalEnd() const override { return std::nullopt; }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0, offset_ = 0;
};

TEST(RawRequestTest, ReadsPrefixThenConnection) {
  struct Case {
    std::string name, prefix;
    std::vector<std::string> rest;
    std::string method, target, body, error;
  } cases[] = {
      {"all in prefix",
       "GET http://h/a?b HTTP/1.1\r\nHost: h\r\n\r\n",
       {},
       "GET",
       "http://h/a?b",
       "",
       ""},
      {"split header",
       "POST /p HTT",
       {"P/1.1\r\nContent-Le", "ngth: 3\r\n\r\nab", "c"},
       "POST",
       "/p",
       "abc",
       ""},
      {"chunked",
       "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe",
       {"\r\n3\r\nllo\r\n0\r\n\r\n"},
       "PUT",
       "/c",
       "hello",
       ""},
      {"not http", std::string("\x05\x01\x00", 3), {}, "", "", "", "bad method"},
      {"cut short", "GET / HTTP/1.1\r\nHost:", {}, "", "", "", "unexpected EOF"},
      {"body cut short",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
       {},
       "POST",
       "/",
       "",
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PiecesConn conn(c.rest);
    auto req = ReadRawRequest(conn, c.prefix);
    if (!req) {
      EXPECT_EQ(req.error().Message(), c.error);
      continue;
    }
    EXPECT_EQ(req->method, c.method);
    EXPECT_EQ(req->target, c.target);
    auto body = req->body->ReadAll(1 << 20);
    if (!body) {
      EXPECT_EQ(body.error().Message(), c.error);
      continue;
    }
    EXPECT_TRUE(c.error.empty());
    EXPECT_EQ(*body, c.body);
  }
}

// The reader frames a body only by "chunked" alone or Content-Length; any other coding list fails
// the read with the error that says which answer it gets, before a byte of the body is taken.
TEST(RawRequestTest, TransferCodingsAreJudgedBeforeTheBody) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  auto post = [](std::string_view version, std::string_view fields, std::string_view body) {
    return fmt::format("POST /front HTTP/{}\r\nHost: x\r\n{}\r\n{}", version, fields, body);
  };
  const Error* bad = &kErrBadTransferEncoding;
  const Error* unsupported = &kErrUnsupportedTransferCoding;
  struct Case {
    const char* name;
    std::string request;
    const Error* error;     // null: read, with `body`
    std::string body = "";  // what the body reads
  } cases[] = {
      {"gzip", post("1.1", "Transfer-Encoding: gzip\r\n", smuggled), bad},
      {"xchunked", post("1.1", "Transfer-Encoding: xchunked\r\n", smuggled), bad},
      {"chunked, gzip", post("1.1", "Transfer-Encoding: chunked, gzip\r\n", smuggled), bad},
      {"chunked, chunked", post("1.1", "Transfer-Encoding: chunked, chunked\r\n", smuggled), bad},
      {"chunked with a parameter", post("1.1", "Transfer-Encoding: chunked;a=b\r\n", "0\r\n\r\n"),
       bad},
      {"gzip, chunked", post("1.1", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"),
       unsupported},
      {"gzip then chunked on two lines",
       post("1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       unsupported},
      {"gzip then Content-Length",
       post("1.1", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello" + smuggled), bad},
      {"HTTP/1.0 with chunked", post("1.0", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"), bad},
      {"empty value", post("1.1", "Transfer-Encoding:\r\n", smuggled), bad},
      {"Chunked", post("1.1", "Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), nullptr,
       "hello"},
      {"Content-Length", post("1.1", "Content-Length: 5\r\n", "hello"), nullptr, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PiecesConn conn({});
    auto req = ReadRawRequest(conn, c.request);
    if (c.error != nullptr) {
      ASSERT_FALSE(req);
      EXPECT_TRUE(req.error().Is(*c.error)) << req.error().Message();
      continue;
    }
    ASSERT_TRUE(req) << req.error().Message();
    auto body = req->body->ReadAll(1 << 20);
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(*body, c.body);
  }
}

TEST(RawRequestTest, HeaderLimit) {
  PiecesConn conn({});
  auto req = ReadRawRequest(conn, "GET / HTTP/1.1\r\nX: " + std::string(200, 'a') + "\r\n\r\n",
                            {.max_header_bytes = 100});
  ASSERT_FALSE(req);
}

// A client socket that stays open until the test closes it.
int DialForTest(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Each accepted connection carries the ends the system gave it.
TEST(TcpListenerTest, AcceptGivesEachConnectionItsEnds) {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Message();
  std::vector<int> dialed;
  for (int i = 0; i < 3; ++i) dialed.push_back(DialForTest((*l)->Port()));
  std::set<std::string> remotes;
  for (int i = 0; i < 3; ++i) {
    auto conn = (*l)->Accept();
    ASSERT_TRUE(conn) << i << ": " << conn.error().Message();
    ASSERT_TRUE((*conn)->RemoteEnd());
    ASSERT_TRUE((*conn)->LocalEnd());
    EXPECT_EQ((*conn)->RemoteEnd()->Text(), (*conn)->RemoteAddr());
    EXPECT_EQ((*conn)->LocalEnd()->port, (*l)->Port());
    remotes.insert((*conn)->RemoteAddr());
  }
  EXPECT_EQ(remotes.size(), 3u);
  (*l)->Close();
  for (int fd : dialed) ::close(fd);
}

TEST(TcpListenerTest, CloseEndsAcceptAndDeadlinesHold) {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_GT((*l)->Port(), 0);
  // A second listener on the same port fails with the address in the message.
  auto taken = TcpListener::Listen("127.0.0.1", (*l)->Port());
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Message().find(fmt::format("127.0.0.1:{}", (*l)->Port())),
            std::string::npos);

  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto dialed = DialForTest((*l)->Port());
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().Message();
  // The two ends are the caller's socket and the listener's address.
  sockaddr_in caller{};
  socklen_t caller_len = sizeof caller;
  ASSERT_EQ(::getsockname(dialed, reinterpret_cast<sockaddr*>(&caller), &caller_len), 0);
  EXPECT_EQ((*conn)->RemoteAddr(), fmt::format("127.0.0.1:{}", ntohs(caller.sin_port)));
  EXPECT_EQ((*conn)->LocalAddr(), fmt::format("127.0.0.1:{}", (*l)->Port()));
  (*conn)->SetDeadline(Conn::Clock::now() + 100ms);
  char buf[8];
  auto got = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrIOTimeout));
  (*conn)->SetDeadline(Conn::Clock::time_point::max());
  (*conn)->SetIdleTimeout(100ms);
  got = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrIOTimeout));

  auto waiting = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  std::this_thread::sleep_for(50ms);  // let it wait; Close must wake it either way
  (*l)->Close();
  auto after = waiting.get();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kErrListenerClosed));
  ::close(dialed);
}

// A server that stops cuts its connections from its own thread while each connection's thread
// may be waiting in a read on it.
TEST(TcpConnTest, CloseFromAnotherThreadWakesAReadAndKeepsTheDescriptor) {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Message();
  int dialed = DialForTest((*l)->Port());
  timeval tv{10, 0};
  ::setsockopt(dialed, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The accepted socket takes the lowest free descriptor number.
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn) << conn.error().Message();

  auto reading = std::async(std::launch::async, [&] {
    char buf[8];
    return (*conn)->Read(buf, sizeof buf);
  });
  (*conn)->Close();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "the read was not woken";
  auto got = reading.get();
  EXPECT_FALSE(got && *got > 0);
  // The peer sees the end at once.
  char b;
  EXPECT_EQ(::recv(dialed, &b, 1, 0), 0);
  // Until the connection is destroyed its number is not handed out again: a read that had
  // loaded it would otherwise wait on, or take the bytes of, another socket.
  int probe = ::dup(0);
  EXPECT_NE(probe, lowest);
  ::close(probe);
  // Reads and writes after the close fail without touching the socket.
  char buf[8];
  auto after = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().Message().find("use of closed network connection"), std::string::npos);
  EXPECT_FALSE((*conn)->Write("x"));
  conn->reset();
  probe = ::dup(0);
  EXPECT_EQ(probe, lowest);
  ::close(probe);
  ::close(dialed);
}

}  // namespace
}  // namespace corvalt::net

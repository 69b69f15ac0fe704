// Load for the mock proxy and for another intercepting proxy (mitmproxy) on the same mock
// backend: one request per connection, plain HTTP (absolute form) or intercepted HTTPS (CONNECT,
// then TLS without verification: each proxy signs with its own authority).
//   corvalt_mockproxy_bench serve <dir>       backend and our proxy (its limit of open files
//                                             raised, as the client's); once the proxy's pool of
//                                             leaf keys is full, prints "backend=N proxy=N
//                                             pool=K pool_kib=M" (M: the heap the K keys take)
//   corvalt_mockproxy_bench backend           the backend alone; prints "backend=N"
//   corvalt_mockproxy_bench load <port> <plain|https> <clients> <requests> [unique]
// "unique" gives every request a host of its own (a new leaf each), else all share one host.
// The load prints requests per second and the 50th and 99th percentile latency.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvalt-mock-proxy/pkg/mockproxy/certs.h"
#include "corvalt-mock-proxy/pkg/mockproxy/proxy.h"
#include "fmt/format.h"
#include "foundation/net/server.h"
#include "foundation/os/descriptors.h"
#include "foundation/os/signals.h"
#include "testing/support/ports.h"

namespace {

using namespace corvalt;
using Clock = std::chrono::steady_clock;

std::unique_ptr<net::Server> StartBackend() {
  net::ServerOptions o;
  o.handler = net::MakeHandler([](net::Request&, net::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("hello world\n");
  });
  auto s = std::make_unique<net::Server>(std::move(o));
  if (!s->Start()) return nullptr;
  return s;
}

void WaitForSignal() {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  auto signals = os::StopSignals::Subscribe([&](std::string_view) {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stop; });
}

int Dial(int port) {
  int fd = testing::DialLoopback(port, std::chrono::seconds(30));
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one reply: up to the end of its header and then Content-Length bytes (to the end of
// the stream without one), so that a proxy that keeps the connection open is not waited for.
template <typename ReadFn>
std::string ReadReply(ReadFn read) {
  std::string reply;
  char buf[16384];
  for (;;) {
    size_t head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = reply.substr(0, head_end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos) {
        size_t want = head_end + 4 + std::stoul(head.substr(cl + 17));
        if (reply.size() >= want) return reply;
      }
    }
    int n = read(buf, sizeof buf);
    if (n <= 0) return reply;
    reply.append(buf, static_cast<size_t>(n));
  }
}

// One request on a fresh connection; true when a 200 reply came back whole.
bool OneRequest(int port, bool https, const std::string& host, SSL_CTX* ctx) {
  int fd = Dial(port);
  if (fd < 0) return false;
  std::string reply;
  bool ok = false;
  if (!https) {
    std::string req = fmt::format(
        "GET http://{}/bench HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host, host);
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    reply = ReadReply([&](char* b, size_t n) { return static_cast<int>(::recv(fd, b, n, 0)); });
    ok = reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find("hello world\n") != std::string::npos;
  } else {
    std::string connect =
        fmt::format("CONNECT {}:443 HTTP/1.1\r\nHost: {}:443\r\n\r\n", host, host);
    (void)!::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd, &c, 1, 0) != 1) break;
      head.push_back(c);
    }
    if (head.rfind("HTTP/1.1 200", 0) == 0) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, host.c_str());
      if (SSL_connect(ssl) == 1) {
        std::string req =
            fmt::format("GET /bench HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host);
        SSL_write(ssl, req.data(), static_cast<int>(req.size()));
        reply = ReadReply([&](char* b, size_t n) { return SSL_read(ssl, b, static_cast<int>(n)); });
        ok =
            reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find("hello world\n") != std::string::npos;
      }
      SSL_free(ssl);
    }
  }
  ::close(fd);
  return ok;
}

int Load(int port, bool https, int clients, int requests, bool unique) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  std::atomic<int> next{0}, failed{0};
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i; (i = next.fetch_add(1)) < requests;) {
        std::string host = unique ? fmt::format("h{}-{}.bench.test", ::getpid(), i) : "localhost";
        auto t0 = Clock::now();
        if (!OneRequest(port, https, host, ctx)) failed.fetch_add(1);
        lat[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf("requests=%d failed=%d seconds=%.3f rps=%.1f p50_ms=%.2f p99_ms=%.2f\n", requests,
              failed.load(), secs, requests / secs, pct(0.50), pct(0.99));
  SSL_CTX_free(ctx);
  return failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 1 && a[0] == "backend") {
    auto backend = StartBackend();
    if (!backend) return 1;
    std::printf("backend=%d\n", backend->Port());
    std::fflush(stdout);
    WaitForSignal();
    return 0;
  }
  if (a.size() >= 2 && a[0] == "serve") {
    // As the client, which runs the proxy, does as it starts.
    (void)os::RaiseDescriptorLimit();
    auto backend = StartBackend();
    if (!backend) return 1;
    std::string cert = a[1] + "/mitm-ca.crt", key = a[1] + "/mitm-ca.key";
    log::Logger quiet;
    if (!mockproxy::EnsureMITMCA(cert, key, quiet)) return 1;
    mockproxy::Config c;
    c.MockServerHeaders = {
        {"X-CV-Mock-Endpoint", fmt::format("http://127.0.0.1:{}", backend->Port())}};
    c.MITMEnabled = true;
    c.CACertFile = cert;
    c.CAKeyFile = key;
    auto proxy = mockproxy::MockProxy::New(quiet, c);
    if (!proxy) {
      std::fprintf(stderr, "%s\n", proxy.error().Message().c_str());
      return 1;
    }
    // What the pool's keys take: as many keys again, made here and measured on the heap.
    const auto& keys = (*proxy)->Certificates()->Keys();
    size_t pool_bytes = 0;
    {
      const size_t before = mallinfo2().uordblks;
      std::vector<mockproxy::PrivateKey> same;
      for (size_t i = 0; i < keys.Capacity(); ++i) {
        same.push_back(mockproxy::GenerateRSAKey(2048).value());
      }
      pool_bytes = mallinfo2().uordblks - before;
    }
    keys.WaitForSize(keys.Capacity());
    auto scope = Context::Background().WithCancel();
    std::thread runner([&] {
      (void)(*proxy)->Start(scope.ctx, [&](int port) {
        std::printf("backend=%d proxy=%d pool=%zu pool_kib=%zu\n", backend->Port(), port,
                    keys.Capacity(), pool_bytes / 1024);
        std::fflush(stdout);
      });
    });
    WaitForSignal();
    scope.cancel();
    runner.join();
    return 0;
  }
  if (a.size() >= 5 && a[0] == "load") {
    return Load(std::stoi(a[1]), a[2] == "https", std::stoi(a[3]), std::stoi(a[4]),
                a.size() > 5 && a[5] == "unique");
  }
  std::fprintf(stderr, "usage: see the head of bench_mockproxy.cpp\n");
  return 2;
}

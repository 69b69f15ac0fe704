// Slow clients against the mock proxy: what a crowd of connections that trickle their request
// head costs the proxy's process, and how many of them it keeps.
//   corvalt_mockproxy_hold_bench serve
//       a mock proxy with the default settings, in a process of its own; prints "proxy=N pid=N"
//       and runs until SIGINT or SIGTERM
//   corvalt_mockproxy_hold_bench hold <port> <pid> <connections> <interval s> <seconds>
//       opens the connections at once, sends each the start of a request head and then one more
//       byte every <interval> seconds, for <seconds>; prints the threads and resident memory of
//       process <pid> before, once all are open, and every few seconds after, with the count of
//       connections the proxy holds, refused (closed before the first trickled byte) and cut
//       later (a deadline)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "corvalt-mock-proxy/pkg/mockproxy/proxy.h"
#include "fmt/format.h"
#include "foundation/os/signals.h"
#include "testing/support/ports.h"

namespace {

using namespace corvalt;
using Clock = std::chrono::steady_clock;

int Serve() {
  mockproxy::Config c;
  // Never reached: no slow client finishes its request.
  c.MockServerHeaders = {{"X-CV-Mock-Endpoint", "http://127.0.0.1:1"}};
  auto proxy = mockproxy::MockProxy::New(log::Logger(), c);
  if (!proxy) {
    std::fprintf(stderr, "serve: %s\n", proxy.error().Message().c_str());
    return 1;
  }
  auto scope = Context::Background().WithCancel();
  std::thread runner([&] {
    auto st = (*proxy)->Start(scope.ctx, [](int port) {
      std::printf("proxy=%d pid=%d\n", port, static_cast<int>(::getpid()));
      std::fflush(stdout);
    });
    if (!st) std::fprintf(stderr, "serve: %s\n", st.error().Message().c_str());
  });
  // The main thread watches the stop signals itself until the first one.
  std::stop_source stop;
  auto signals = os::StopSignals::Subscribe([&](std::string_view) { stop.request_stop(); });
  if (signals) {
    (*signals)->WatchHere(stop.get_token());
  } else {
    std::fprintf(stderr, "serve: %s\n", signals.error().Message().c_str());
  }
  scope.cancel();
  runner.join();
  return signals ? 0 : 1;
}

// "Threads" and "VmRSS" (KiB) of a process.
std::string Usage(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line, threads = "?", rss = "?";
  while (std::getline(in, line)) {
    auto value = [&] { return line.substr(line.find_first_not_of(" \t", line.find(':') + 1)); };
    if (line.rfind("Threads:", 0) == 0) threads = value();
    if (line.rfind("VmRSS:", 0) == 0) rss = value();
  }
  return fmt::format("proxy_threads={} proxy_rss={}", threads, rss);
}

struct Client {
  int fd = -1;
  Clock::time_point opened;
  enum { kOpen, kRefused, kCut } state = kOpen;
};

int Hold(int port, int pid, int count, int interval_s, int seconds) {
  std::printf("before: %s\n", Usage(pid).c_str());
  const std::string head = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Pad: ";
  std::vector<Client> clients(static_cast<size_t>(count));
  int failed = 0;
  const auto start = Clock::now();
  for (auto& c : clients) {
    c.fd = testing::DialLoopback(port);
    if (c.fd < 0) {
      c.state = Client::kRefused;
      ++failed;
      continue;
    }
    c.opened = Clock::now();
    (void)!::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL);
  }
  std::printf("opened %d connections in %.1f s (%d connects failed)\n", count - failed,
              std::chrono::duration<double>(Clock::now() - start).count(), failed);

  const auto interval = std::chrono::seconds(interval_s);
  auto next_byte = Clock::now() + interval;
  auto next_report = Clock::now() + std::chrono::seconds(3);
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<pollfd> fds;
  std::vector<Client*> owners;
  for (;;) {
    // A connection the proxy ended: refused when that came before its first trickled byte.
    fds.clear();
    owners.clear();
    for (auto& c : clients) {
      if (c.state != Client::kOpen) continue;
      fds.push_back({c.fd, POLLIN, 0});
      owners.push_back(&c);
    }
    auto now = Clock::now();
    auto wake = std::min({next_byte, next_report, end});
    int timeout = static_cast<int>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
    int ready = ::poll(fds.data(), fds.size(), timeout);
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      char buf[4096];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;  // a reply: the connection ends next
      Client& c = *owners[i];
      ::close(c.fd);
      c.state = Clock::now() - c.opened < interval ? Client::kRefused : Client::kCut;
    }
    now = Clock::now();
    if (now >= next_byte) {
      for (auto& c : clients) {
        if (c.state == Client::kOpen) (void)!::send(c.fd, "a", 1, MSG_NOSIGNAL);
      }
      next_byte += interval;
    }
    if (now >= next_report || now >= end) {
      int held = 0, refused = 0, cut = 0;
      for (const auto& c : clients) {
        held += c.state == Client::kOpen;
        refused += c.state == Client::kRefused;
        cut += c.state == Client::kCut;
      }
      std::printf("t=%3.0fs held=%d refused=%d cut=%d %s\n",
                  std::chrono::duration<double>(now - start).count(), held, refused, cut,
                  Usage(pid).c_str());
      std::fflush(stdout);
      next_report += std::chrono::seconds(5);
    }
    if (now >= end) break;
  }
  for (auto& c : clients) {
    if (c.state == Client::kOpen) ::close(c.fd);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 1 && a[0] == "serve") return Serve();
  if (a.size() == 6 && a[0] == "hold") {
    return Hold(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]), std::stoi(a[4]),
                std::stoi(a[5]));
  }
  std::fprintf(stderr,
               "usage: corvalt_mockproxy_hold_bench serve | hold <port> <pid> <connections> "
               "<interval s> <seconds>\n");
  return 2;
}

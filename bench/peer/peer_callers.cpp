// Callers of a running program's plain HTTP listener on loopback, two ways: callers that send a
// request and read the reply, and callers that connect, send and close at once. Prints the
// program's CPU time (utime + stime of /proc/<pid>/stat) per caller for each way, side by side,
// and their ratio. The check of who is calling runs for both; only the closing callers leave
// nothing for it to find.
//
//   corvalt_peer_callers <port> <pid> [callers per way] [threads] [extra table rows] [path]
//
// Extra table rows: idle loopback connections of our own held open meanwhile (two rows of
// /proc/net/tcp each), as on a busy machine. Exits 1 when a reading caller gets no HTTP reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/ports.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int Connect(int port) { return corvalt::testing::DialLoopback(port, std::chrono::seconds(10)); }

// The program's CPU time so far, in clock ticks.
long CpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command (in parentheses, which may hold spaces): state is field 3, utime
  // and stime fields 14 and 15.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// Until the program's CPU time stays still for three samples 100 ms apart (at most 30 s): the
// work the callers left behind is done.
long SettledTicks(int pid) {
  long last = CpuTicks(pid);
  int still = 0;
  for (int i = 0; i < 300 && still < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long now = CpuTicks(pid);
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

struct Way {
  const char* name;
  bool read_reply;
};

struct Figures {
  double seconds = 0;
  long ticks = 0;
  int failed = 0;
};

Figures Run(const Way& way, int port, int pid, int callers, int threads, const std::string& req) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  long before = SettledTicks(pid);
  auto start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        char buf[4096];
        while (next.fetch_add(1) < callers) {
          int fd = Connect(port);
          if (fd < 0) {
            failed++;
            continue;
          }
          bool ok =
              ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
          if (ok && way.read_reply) {
            std::string reply;
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
            ok = reply.rfind("HTTP/1.1 ", 0) == 0;
          }
          if (!ok) failed++;
          ::close(fd);
        }
      });
    }
  }
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.ticks = SettledTicks(pid) - before;
  f.failed = failed.load();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <port> <pid> [callers per way] [threads] [extra table rows] [path]\n",
                 argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int pid = std::atoi(argv[2]);
  int callers = argc > 3 ? std::atoi(argv[3]) : 10000;
  int threads = argc > 4 ? std::atoi(argv[4]) : 8;
  int rows = argc > 5 ? std::atoi(argv[5]) : 0;
  std::string path = argc > 6 ? argv[6] : "/";
  if (port <= 0 || port > 65535 || pid <= 0 || callers <= 0 || callers > 20000 || threads <= 0 ||
      threads > 256 || rows < 0 || rows > 100000) {
    std::fprintf(stderr, "out of range: callers 1-20000, threads 1-256, rows 0-100000\n");
    return 2;
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  // Idle connections of our own: a listener and `rows / 2` connected pairs.
  std::vector<int> idle;
  if (rows > 0) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("idle listener");
      return 1;
    }
    idle.push_back(listener);
    for (int i = 0; i < rows / 2; ++i) {
      int c = Connect(ntohs(a.sin_port));
      int s = c < 0 ? -1 : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || s < 0) {
        std::fprintf(stderr, "idle connection %d: %s\n", i, std::strerror(errno));
        return 1;
      }
      idle.push_back(c);
      idle.push_back(s);
    }
  }

  // Warm-up, not counted: connections, threads and the first look-ups of the program.
  const Way reading{"send, read the reply", true};
  const Way closing{"send and close at once", false};
  Figures warm = Run(reading, port, pid, 100, threads, request);
  if (warm.failed > 0) {
    std::fprintf(stderr, "%d of 100 warm-up callers got no HTTP reply\n", warm.failed);
    return 1;
  }
  (void)Run(closing, port, pid, 100, threads, request);

  long hz = ::sysconf(_SC_CLK_TCK);
  Figures by_way[2];
  const Way* ways[2] = {&reading, &closing};
  std::printf("%d callers per way, %d threads, %zu extra table rows, path %s\n", callers, threads,
              idle.empty() ? size_t{0} : idle.size() - 1, path.c_str());
  for (int i = 0; i < 2; ++i) {
    by_way[i] = Run(*ways[i], port, pid, callers, threads, request);
    double per_caller_us = 1e6 * by_way[i].ticks / hz / callers;
    std::printf("%-24s %6.2f s  %8.3f CPU-s  %9.1f us CPU/caller  %d failed\n", ways[i]->name,
                by_way[i].seconds, static_cast<double>(by_way[i].ticks) / hz, per_caller_us,
                by_way[i].failed);
  }
  double ratio = by_way[0].ticks > 0 ? static_cast<double>(by_way[1].ticks) / by_way[0].ticks : 0;
  std::printf("ratio closing/reading: %.2f\n", ratio);
  std::fflush(stdout);
  for (int fd : idle) ::close(fd);
  return by_way[0].failed > 0 ? 1 : 0;
}

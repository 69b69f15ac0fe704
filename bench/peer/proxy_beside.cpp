// The sides of proxy_beside.sh: root's requests through a mock proxy, and beside them another
// user's crowd of idle connections bound to a device, or its bursts of such connections.
//
//   corvalt_peer_proxy_beside requests <port> <count> <interval ms>
//       <count> requests (GET http://localhost/bench, absolute form) to the proxy on
//       127.0.0.1:<port>, one after the other, each on its own connection, <interval ms> apart;
//       the time of one runs from the connect to the reply's end. Prints "requests=N failed=F
//       p50_ms=.. p90_ms=.. max_ms=.. slow=S seconds=T" (S: those over 100 ms, T: the time from
//       the first connect to the last reply). A request fails when its reply is not a 200.
//   corvalt_peer_proxy_beside crowd <port> <idle> <per second> <from ip> <device>
//       (started as the other user) <idle> connections from <from ip> bound to <device> to
//       127.0.0.1:<port>, made one after the other and held, sending nothing; prints "open N
//       seconds=S failed=F" once they are made, then makes <per second> more a second, held as
//       well, until SIGTERM or SIGINT; then prints "made M failed F closed_by_server K" (K: the
//       connections the server had closed or answered by then) and ends.
//   corvalt_peer_proxy_beside bursts <port> <count> <every ms> <seconds> <device>
//       (started as the other user) every <every ms> for <seconds>, <count> connections bound to
//       <device> to 127.0.0.1:<port>, each burst from an address of its own (127.0.1.N), begun
//       at once without waiting for their handshakes and held, sending nothing, until the next
//       burst begins; then closed. Prints "burst N" as each burst has begun, and at the end
//       "bursts B made M connected C closed_by_server K failed F" (C: the connections whose
//       handshake was done, K: those the server had closed or answered, by the time their burst
//       was closed).
// A connect that fails (or takes over 10 s) is counted, not fatal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stop_requested = 0;

void OnStop(int) { stop_requested = 1; }

sockaddr_in Ipv4(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", ip);
    std::exit(2);
  }
  return a;
}

// A connection to 127.0.0.1:port, from `from` bound to `device` when given; -1 on a failure.
// Unless `wait`, the connect is only begun.
int Dial(int port, const char* from, const char* device, bool wait = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A connect waits at most this long (the listener's queue may be full).
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (device && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device,
                             static_cast<socklen_t>(std::strlen(device))) != 0) {
    ::close(fd);
    return -1;
  }
  if (from) {
    const sockaddr_in src = Ipv4(from, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  const sockaddr_in to = Ipv4("127.0.0.1", port);
  if (!wait) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      (wait || errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Each of the crowd's processes holds a descriptor per connection.
void RaiseOpenFiles() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// Stops on SIGTERM or SIGINT: the waits of the caller end on the signal.
void CatchStop() {
  struct sigaction sa {};
  sa.sa_handler = OnStop;  // no SA_RESTART
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

// One reply: to the end of its header and then Content-Length bytes (to the end of the stream
// without one), so that a connection the proxy keeps open is not waited for.
void ReadReply(int fd, std::string* reply) {
  char buf[16384];
  for (;;) {
    const size_t head_end = reply->find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = reply->substr(0, head_end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos &&
          reply->size() >= head_end + 4 + std::strtoul(head.c_str() + cl + 17, nullptr, 10)) {
        return;
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    reply->append(buf, static_cast<size_t>(n));
  }
}

int Requests(int port, int count, int interval_ms) {
  const std::string request =
      "GET http://localhost/bench HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::vector<double> ms;
  int failed = 0;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    std::string reply;
    const int fd = Dial(port, nullptr, nullptr);
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
        ReadReply(fd, &reply);
      }
      ::close(fd);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (reply.rfind("HTTP/1.1 200", 0) != 0) ++failed;
    if (i + 1 < count) std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(ms.begin(), ms.end());
  const auto slow = ms.end() - std::upper_bound(ms.begin(), ms.end(), 100.0);
  auto pct = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
  };
  std::printf("requests=%d failed=%d p50_ms=%.2f p90_ms=%.2f max_ms=%.2f slow=%td seconds=%.1f\n",
              count, failed, pct(0.50), pct(0.90), ms.back(), slow, seconds);
  return 0;
}

int Crowd(int port, int idle, int per_second, const char* from, const char* device) {
  RaiseOpenFiles();
  CatchStop();

  std::vector<int> held;
  held.reserve(static_cast<size_t>(idle) + 4096);
  int failed = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < idle && !stop_requested; ++i) {
    const int fd = Dial(port, from, device);
    if (fd < 0) {
      ++failed;
      continue;
    }
    held.push_back(fd);
  }
  std::printf("open %zu seconds=%.1f failed=%d\n", held.size(),
              std::chrono::duration<double>(Clock::now() - t0).count(), failed);
  std::fflush(stdout);

  const auto every = std::chrono::nanoseconds(1'000'000'000 / std::max(per_second, 1));
  auto next = Clock::now();
  size_t made = 0;
  int stream_failed = 0;
  while (!stop_requested && per_second > 0) {
    next += every;
    const int fd = Dial(port, from, device);
    if (fd < 0) {
      ++stream_failed;
    } else {
      held.push_back(fd);
      ++made;
    }
    const auto wait = next - Clock::now();
    if (wait > Clock::duration::zero()) {
      timespec ts{.tv_sec = 0,
                  .tv_nsec = static_cast<long>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count())};
      ::nanosleep(&ts, nullptr);
    }
  }
  while (!stop_requested) ::pause();

  // A connection the server closed or answered is readable.
  std::vector<pollfd> fds;
  fds.reserve(held.size());
  for (int fd : held) fds.push_back({fd, POLLIN | POLLRDHUP, 0});
  size_t closed = 0;
  if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
    for (const auto& p : fds) closed += p.revents != 0;
  }
  std::printf("made %zu failed %d closed_by_server %zu\n", made, stream_failed, closed);
  std::fflush(stdout);
  for (int fd : held) ::close(fd);
  return 0;
}

// Closes the connections of a burst; how many had their handshake done, and how many of those the
// server had closed or answered.
std::pair<size_t, size_t> CloseBurst(std::vector<int>& held) {
  std::vector<pollfd> fds;
  fds.reserve(held.size());
  for (int fd : held) fds.push_back({fd, POLLIN | POLLOUT | POLLRDHUP, 0});
  size_t connected = 0, closed = 0;
  if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
    for (const auto& p : fds) {
      if ((p.revents & POLLERR) != 0) continue;
      connected += (p.revents & POLLOUT) != 0;
      closed += (p.revents & (POLLIN | POLLRDHUP | POLLHUP)) != 0;
    }
  }
  for (int fd : held) ::close(fd);
  held.clear();
  return {connected, closed};
}

int Bursts(int port, int count, int every_ms, int seconds, const char* device) {
  RaiseOpenFiles();
  CatchStop();
  std::vector<int> held;
  held.reserve(static_cast<size_t>(count));
  int bursts = 0;
  size_t made = 0, connected = 0, closed = 0, failed = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (auto next = Clock::now(); !stop_requested && next < end;
       next += std::chrono::milliseconds(every_ms)) {
    std::this_thread::sleep_until(next);
    const auto [c, k] = CloseBurst(held);
    connected += c;
    closed += k;
    // An address of its own for each burst: the ports of one would not go round.
    char from[32];
    std::snprintf(from, sizeof from, "127.0.1.%d", bursts % 250 + 1);
    for (int i = 0; i < count; ++i) {
      const int fd = Dial(port, from, device, /*wait=*/false);
      if (fd < 0) {
        ++failed;
      } else {
        held.push_back(fd);
        ++made;
      }
    }
    std::printf("burst %d\n", ++bursts);
    std::fflush(stdout);
  }
  const auto [c, k] = CloseBurst(held);
  std::printf("bursts %d made %zu connected %zu closed_by_server %zu failed %zu\n", bursts, made,
              connected + c, closed + k, failed);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "requests") {
    return Requests(std::atoi(a[1].c_str()), std::max(1, std::atoi(a[2].c_str())),
                    std::max(0, std::atoi(a[3].c_str())));
  }
  if (a.size() == 6 && a[0] == "crowd") {
    return Crowd(std::atoi(a[1].c_str()), std::atoi(a[2].c_str()), std::atoi(a[3].c_str()),
                 a[4].c_str(), a[5].c_str());
  }
  if (a.size() == 6 && a[0] == "bursts") {
    return Bursts(std::atoi(a[1].c_str()), std::atoi(a[2].c_str()),
                  std::max(1, std::atoi(a[3].c_str())), std::atoi(a[4].c_str()), a[5].c_str());
  }
  std::fprintf(stderr,
               "usage: corvalt_peer_proxy_beside requests <port> <count> <interval ms>\n"
               "       corvalt_peer_proxy_beside crowd <port> <idle> <per second> <from ip> "
               "<device>\n"
               "       corvalt_peer_proxy_beside bursts <port> <count> <every ms> <seconds> "
               "<device>\n");
  return 2;
}

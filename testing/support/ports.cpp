#include "testing/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "foundation/net/server.h"

namespace corvalt::testing {
namespace {

// The first port of the ephemeral range (Linux: /proc/sys/net/ipv4/ip_local_port_range).
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (in >> low && low > 1024) return low;
  return 32768;
}

}  // namespace

int UnusedFixedPort(const std::string& host) {
  constexpr int kFirst = 10000;
  const int low = EphemeralLow();
  if (low <= kFirst + 1) return 0;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> port(kFirst, low - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int p = port(pick);
    if (net::Listener::Listen(host, p)) return p;
  }
  return 0;
}

int DialLoopback(int port, std::chrono::milliseconds read_timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (read_timeout.count() > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(read_timeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

}  // namespace corvalt::testing

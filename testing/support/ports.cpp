#include "testing/support/ports.h"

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

}  // namespace corvalt::testing

// What judging one connection's caller costs (JudgePeer, as a server does right after accepting
// it), by the kind of caller, on a machine with however many interfaces the namespace it runs in
// has (judge.sh makes them):
//   LocalCaller          a caller on loopback (127.0.0.1 to 127.0.0.1)
//   LinkLocalFromWider   our link-local address on cv0 called from the router's address
//                        fd00:99::9, whose connection carries no zone at either end
//   ReadBoundSockets     one dump of the sockets bound to a device, which a caller bound to
//                        another device than its connection's waits for (shared by the callers
//                        that wait at once)
// The counter "interfaces" says how many the machine has.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "foundation/net/internal/sockets.h"
#include "foundation/net/peer.h"
#include "testing/support/other_user.h"

namespace {

using corvalt::net::SocketEnd;

size_t Interfaces() {
  size_t n = 0;
  if (auto* list = ::if_nameindex()) {
    for (auto* l = list; l->if_index != 0; ++l) ++n;
    ::if_freenameindex(list);
  }
  return n;
}

sockaddr_storage Address(const std::string& ip, int port, unsigned scope, socklen_t* len) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_scope_id = scope;
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    *len = sizeof *a;
  }
  return ss;
}

// A connection from `from` to `to` (with `scope` for a link-local one) through a listener on
// `listen`, and the server's two ends as accept(2) and getsockname(2) gave them.
struct Connection {
  int listener = -1, caller = -1, server = -1;
  std::optional<SocketEnd> local, remote;
  std::string error;

  Connection(const std::string& listen, const std::string& from, const std::string& to,
             unsigned scope) {
    socklen_t len = 0;
    sockaddr_storage l = Address(listen, 0, 0, &len);
    listener = ::socket(l.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&l), len) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&l), &len) != 0) {
      error = "listen: " + std::string(std::strerror(errno));
      return;
    }
    const int port = ntohs(l.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&l)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&l)->sin6_port);
    sockaddr_storage src = Address(from, 0, 0, &len);
    caller = ::socket(src.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(caller, reinterpret_cast<sockaddr*>(&src), len) != 0) {
      error = "bind " + from + ": " + std::strerror(errno);
      return;
    }
    sockaddr_storage dst = Address(to, port, scope, &len);
    if (::connect(caller, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
      error = "connect " + to + ": " + std::strerror(errno);
      return;
    }
    boost::system::error_code ec;
    server = corvalt::net::internal::AcceptSocket(listener, ec, &remote);
    if (server < 0) {
      error = "accept: " + ec.message();
      return;
    }
    local = corvalt::net::internal::LocalEnd(server);
  }
  ~Connection() {
    for (int fd : {server, caller, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

void Judge(benchmark::State& state, Connection& c) {
  if (!c.error.empty() || !c.local || !c.remote) {
    state.SkipWithError(c.error.empty() ? "no ends" : c.error.c_str());
    return;
  }
  const uint32_t self = ::geteuid();
  for (auto _ : state) {
    auto answer = corvalt::net::JudgePeer(c.local, c.remote);
    if (answer.uid != self) {
      state.SkipWithError(("caller not found: " + answer.error).c_str());
      return;
    }
  }
  state.counters["interfaces"] = static_cast<double>(Interfaces());
}

void LocalCaller(benchmark::State& state) {
  Connection c("127.0.0.1", "127.0.0.1", "127.0.0.1", 0);
  Judge(state, c);
}
BENCHMARK(LocalCaller)->Unit(benchmark::kMicrosecond);

void LinkLocalFromWider(benchmark::State& state) {
  auto ll = corvalt::testing::LinkLocalAddressOf("cv0");
  if (!ll) {
    state.SkipWithError("no link cv0 with a link-local address (run through judge.sh)");
    return;
  }
  Connection c("::", "fd00:99::9", *ll, ::if_nametoindex("cv0"));
  Judge(state, c);
}
BENCHMARK(LinkLocalFromWider)->Unit(benchmark::kMicrosecond);

void ReadBoundSockets(benchmark::State& state) {
  size_t rows = 0;
  for (auto _ : state) {
    auto read = corvalt::net::internal::ReadBoundSockets();
    if (!read) {
      state.SkipWithError(read.error().Message().c_str());
      return;
    }
    rows = read->size();
  }
  state.counters["interfaces"] = static_cast<double>(Interfaces());
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(ReadBoundSockets)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// What judging one connection's caller costs (JudgePeer, as a server does right after accepting
// it: with the path of its SYN, and our end asked again after the look-ups), by the kind of
// caller, on a machine with however many interfaces the namespace it runs in has (judge.sh makes
// them):
//   LocalCaller              a caller on loopback (127.0.0.1 to 127.0.0.1)
//   LinkLocalFromWider       our link-local address on cv0 called from the router's address
//                            fd00:99::9, whose connection carries no zone at either end
//   ReadBoundSockets         one reading of the sockets bound to a device and connected to a
//                            listener's port, which a caller bound to another device than its
//                            connection's waits for (shared by the callers that wait at once),
//                            where no socket is bound to a device
//   LocalCallerBesideCrowd   LocalCaller while another user (uid 65534) holds CROWD idle
//                            connections bound to lo to the same listener: the caller is found
//                            at once by the exact look-up, which must cost what it costs alone
//   ReadBoundSocketsCrowdElsewhere  the reading for our port while CROWD idle connections of
//                            uid 65534 bound to lo are connected to another port of ours
//   ReadBoundSocketsCrowdOurs       the same reading while they are connected to our port (it
//                            then holds them all)
//   AnotherMachine/ipv6:0|1  a caller of another machine (judge.sh's other network namespace,
//                            behind the veth pair cvm0-cvm1: 10.9.7.2 or fd00:97::2 calling our
//                            10.9.7.9 or fd00:97::9), its connection open: not found on this
//                            machine, it is placed by its routes, and judged another machine's
//   AnotherMachineClosed/ipv6:0|1  the same caller once it has shut down its sending side (our
//                            end in CLOSE_WAIT): placed also by its kept SYN's link-layer source
//                            address, which is none of this machine's interfaces'
//   Accept/keep_syns:0|1     what one connection costs the listener's side from connect to
//                            close (reset), accepted without and with the kernel keeping its SYN
//                            for the judgement (the listener's option, and its read at accept)
// The other machine's callers are judged as a server judges them, with the time of their accept:
// the reading of the sockets bound to a device that a caller not found waits for is made by a
// first judgement before the timing and shared by the timed ones (ReadBoundSockets says what
// one costs), and this machine's link addresses are read again once per interval (50 ms) as the
// timed judgements go on, as for a stream of such callers (a caller that closed and comes alone,
// an interval or more after the last, pays a whole reading of them). Their socket is made in the
// other machine's namespace, which judge.sh gives as OTHER_MACHINE (a /proc/<pid>/ns/net path).
// The counter "interfaces" says how many interfaces the machine has, "rows" how many sockets a
// reading gave, "crowd" the crowd's size. CROWD (environment): 6000 unless set. The crowd's
// cases need root (the other user; the limit on open files is raised for the crowd).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/internal/kept_syns.h"
#include "foundation/net/internal/sockets.h"
#include "foundation/net/peer.h"
#include "testing/support/other_user.h"

namespace {

using corvalt::net::SocketEnd;

// One reading of the sockets bound to a device that are connected to `port`.
auto ReadBound(uint16_t port) { return corvalt::net::internal::ReadBoundSockets(port); }

size_t Interfaces() {
  size_t n = 0;
  if (auto* list = ::if_nameindex()) {
    for (auto* l = list; l->if_index != 0; ++l) ++n;
    ::if_freenameindex(list);
  }
  return n;
}

int CrowdSize() {
  const char* v = std::getenv("CROWD");
  const int n = v ? std::atoi(v) : 6000;
  return n > 0 ? n : 6000;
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

// A listener on `ip` and a port the system chose, keeping SYNs as our listeners do unless told
// otherwise.
struct Listener {
  int fd = -1;
  int port = 0;
  std::string error;

  explicit Listener(const std::string& ip, bool keep_syns = true) {
    socklen_t len = 0;
    sockaddr_storage l = Address(ip, 0, 0, &len);
    fd = ::socket(l.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (keep_syns) (void)corvalt::net::internal::KeepSyns(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&l), len) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&l), &len) != 0) {
      error = "listen: " + std::string(std::strerror(errno));
      return;
    }
    port = ntohs(l.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&l)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&l)->sin6_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// A connection from `from` to `to` (with `scope` for a link-local one) through `listener`, and
// the server's two ends as accept(2) and getsockname(2) gave them, how it came and when it was
// accepted. The caller's socket is `socket` when one is given (made in another namespace), which
// the connection then holds.
struct Connection {
  int caller = -1, server = -1;
  std::optional<SocketEnd> local, remote;
  corvalt::net::Arrival arrival;
  corvalt::SteadyTime at;
  std::string error;

  Connection(const Listener& listener, const std::string& from, const std::string& to,
             unsigned scope, int socket = -1) {
    caller = socket;
    if (!listener.error.empty()) {
      error = listener.error;
      return;
    }
    socklen_t len = 0;
    sockaddr_storage src = Address(from, 0, 0, &len);
    if (caller < 0) caller = ::socket(src.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(caller, reinterpret_cast<sockaddr*>(&src), len) != 0) {
      error = "bind " + from + ": " + std::strerror(errno);
      return;
    }
    sockaddr_storage dst = Address(to, listener.port, scope, &len);
    if (::connect(caller, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
      error = "connect " + to + ": " + std::strerror(errno);
      return;
    }
    boost::system::error_code ec;
    server = corvalt::net::internal::AcceptSocket(listener.fd, ec, &remote, &arrival);
    if (server < 0) {
      error = "accept: " + ec.message();
      return;
    }
    at = corvalt::SteadyClock::now();
    local = corvalt::net::internal::LocalEnd(server);
  }
  ~Connection() {
    for (int fd : {server, caller}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// `count` idle connections bound to lo from 127.0.0.1 to 127.0.0.1:`port`, made by a process of
// their own running as uid 65534 and held until this is destroyed. The server's ends are
// accepted and held too when `accept_on` is given (the listener on that port).
class Crowd {
 public:
  Crowd(int port, int count, const Listener* accept_on) {
    if (::geteuid() != 0) {
      error_ = "needs root (a crowd of another user's connections)";
      return;
    }
    // Both processes hold a descriptor per connection.
    const rlim_t need = static_cast<rlim_t>(count) + 256;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < need) files.rlim_max = need;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      error_ = "open files limit: " + std::string(std::strerror(errno));
      return;
    }
    int status[2], release[2];
    if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
      error_ = "pipe: " + std::string(std::strerror(errno));
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(status[0]);
      ::close(release[1]);
      Connect(port, count, status[1], release[0]);
    }
    ::close(status[1]);
    ::close(release[0]);
    release_ = release[1];
    if (pid_ < 0) {
      error_ = "fork: " + std::string(std::strerror(errno));
      ::close(status[0]);
      return;
    }
    // The listener's queue holds fewer than a crowd: its connections are accepted as they come.
    bool done = false;
    std::string said;
    while (!done) {
      std::vector<pollfd> fds = {{status[0], POLLIN, 0}};
      if (accept_on) fds.push_back({accept_on->fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 30000) <= 0) {
        error_ = "the crowd took more than 30 s";
        break;
      }
      if (fds.size() > 1 && (fds[1].revents & POLLIN)) {
        const int fd = ::accept4(accept_on->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) servers_.push_back(fd);
      }
      if (fds[0].revents) {
        char buf[256];
        const ssize_t n = ::read(status[0], buf, sizeof buf);
        if (n > 0) said.append(buf, static_cast<size_t>(n));
        done = n <= 0 || said.find('\n') != std::string::npos;
      }
    }
    ::close(status[0]);
    if (error_.empty() && said != "ok\n") {
      error_ = said.empty() ? "the crowd ended" : said;
    }
    // The last of them may still be in the listener's queue.
    while (accept_on && error_.empty() && servers_.size() < static_cast<size_t>(count)) {
      pollfd p{accept_on->fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) {
        error_ = "accepted only " + std::to_string(servers_.size()) + " of the crowd";
        break;
      }
      const int fd = ::accept4(accept_on->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) servers_.push_back(fd);
    }
  }
  ~Crowd() {
    // Reset rather than closed, so that no end is left waiting in TIME_WAIT for the kernel's
    // walks of the later cases.
    const linger reset{.l_onoff = 1, .l_linger = 0};
    for (int fd : servers_) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  const std::string& error() const { return error_; }

 private:
  // In the crowd's process: says "ok" or why not on `status`, then waits for `release` to end.
  [[noreturn]] static void Connect(int port, int count, int status, int release) {
    auto fail = [&](const std::string& why) {
      const std::string line = why + "\n";
      (void)!::write(status, line.data(), line.size());
      ::_exit(1);
    };
    const gid_t nogroup = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
        ::setresuid(corvalt::testing::kNobodyUid, corvalt::testing::kNobodyUid,
                    corvalt::testing::kNobodyUid) != 0) {
      fail("the crowd could not become uid 65534: " + std::string(std::strerror(errno)));
    }
    socklen_t len = 0;
    const sockaddr_storage to = Address("127.0.0.1", port, 0, &len);
    std::vector<int> held;
    held.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) fail("socket: " + std::string(std::strerror(errno)));
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2) != 0) {
        fail("bind to lo: " + std::string(std::strerror(errno)));
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) != 0) {
        fail("connect #" + std::to_string(i) + ": " + std::strerror(errno));
      }
      held.push_back(fd);
    }
    (void)!::write(status, "ok\n", 3);
    char c;
    while (::read(release, &c, 1) > 0) {
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int release_ = -1;
  std::vector<int> servers_;
  std::string error_;
};

void Judge(benchmark::State& state, Connection& c) {
  if (!c.error.empty() || !c.local || !c.remote) {
    state.SkipWithError(c.error.empty() ? "no ends" : c.error.c_str());
    return;
  }
  const uint32_t self = ::geteuid();
  for (auto _ : state) {
    auto answer = corvalt::net::JudgePeer(c.local, c.remote, corvalt::SteadyClock::now(),
                                          c.arrival);
    if (answer.uid != self) {
      state.SkipWithError(("caller not found: " + answer.error).c_str());
      return;
    }
  }
  state.counters["interfaces"] = static_cast<double>(Interfaces());
}

void LocalCaller(benchmark::State& state) {
  Listener l("127.0.0.1");
  Connection c(l, "127.0.0.1", "127.0.0.1", 0);
  Judge(state, c);
}
BENCHMARK(LocalCaller)->Unit(benchmark::kMicrosecond);

void LinkLocalFromWider(benchmark::State& state) {
  auto ll = corvalt::testing::LinkLocalAddressOf("cv0");
  if (!ll) {
    state.SkipWithError("no link cv0 with a link-local address (run through judge.sh)");
    return;
  }
  Listener l("::");
  Connection c(l, "fd00:99::9", *ll, ::if_nametoindex("cv0"));
  Judge(state, c);
}
BENCHMARK(LinkLocalFromWider)->Unit(benchmark::kMicrosecond);

// A TCP socket of `family` made in the network namespace at `path`: a thread of its own enters
// it for the call (a socket stays in the namespace it was made in, wherever it is used), and
// ends with it. -1 and why in `error` when it cannot.
int SocketThere(const std::string& path, int family, std::string* error) {
  int fd = -1;
  std::thread([&] {
    const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      *error = "enter " + path + ": " + std::strerror(errno);
    } else {
      fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) *error = "socket: " + std::string(std::strerror(errno));
    }
    if (ns >= 0) ::close(ns);
  }).join();
  return fd;
}

// Whether our end `server` reached the TCP state `want` within 5 s.
bool Reaches(int server, int want) {
  for (int i = 0; i < 5000; ++i) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(server, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    if (info.tcpi_state == want) return true;
    ::usleep(1000);
  }
  return false;
}

// A caller of the other machine (IPv6 when the argument is 1), its connection left open or
// (`closed`) shut down on its side, judged with the time of its accept.
void FromAnotherMachine(benchmark::State& state, bool closed) {
  const char* there = std::getenv("OTHER_MACHINE");
  if (there == nullptr || *there == '\0') {
    state.SkipWithError("no other machine (OTHER_MACHINE; run through judge.sh)");
    return;
  }
  const bool v6 = state.range(0) != 0;
  const std::string ours = v6 ? "fd00:97::9" : "10.9.7.9";
  const std::string theirs = v6 ? "fd00:97::2" : "10.9.7.2";
  std::string error;
  const int socket = SocketThere(there, v6 ? AF_INET6 : AF_INET, &error);
  if (socket < 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  Listener l(ours);
  Connection c(l, theirs, ours, 0, socket);
  if (c.error.empty() && closed) {
    if (::shutdown(c.caller, SHUT_WR) != 0) {
      c.error = "shutdown: " + std::string(std::strerror(errno));
    } else if (!Reaches(c.server, TCP_CLOSE_WAIT)) {
      c.error = "our end did not come to CLOSE_WAIT";
    }
  }
  if (!c.error.empty() || !c.local || !c.remote) {
    state.SkipWithError(c.error.empty() ? "no ends" : c.error.c_str());
    return;
  }
  auto judge = [&] { return corvalt::net::JudgePeer(c.local, c.remote, c.at, c.arrival); };
  if (auto first = judge(); first.local) {
    state.SkipWithError(("judged this machine's: " + first.error).c_str());
    return;
  }
  for (auto _ : state) {
    auto answer = judge();
    if (answer.local) {
      state.SkipWithError(("judged this machine's: " + answer.error).c_str());
      return;
    }
  }
  state.counters["interfaces"] = static_cast<double>(Interfaces());
}

void AnotherMachine(benchmark::State& state) { FromAnotherMachine(state, false); }
BENCHMARK(AnotherMachine)->ArgName("ipv6")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void AnotherMachineClosed(benchmark::State& state) { FromAnotherMachine(state, true); }
BENCHMARK(AnotherMachineClosed)->ArgName("ipv6")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void Read(benchmark::State& state, int port) {
  size_t rows = 0;
  for (auto _ : state) {
    auto read = ReadBound(static_cast<uint16_t>(port));
    if (!read) {
      state.SkipWithError(read.error().Message().c_str());
      return;
    }
    rows = read->size();
  }
  state.counters["interfaces"] = static_cast<double>(Interfaces());
  state.counters["rows"] = static_cast<double>(rows);
}

void ReadBoundSockets(benchmark::State& state) {
  Listener ours("127.0.0.1");
  if (!ours.error.empty()) {
    state.SkipWithError(ours.error.c_str());
    return;
  }
  Read(state, ours.port);
}
BENCHMARK(ReadBoundSockets)->Unit(benchmark::kMicrosecond);

void LocalCallerBesideCrowd(benchmark::State& state) {
  Listener l("127.0.0.1");
  if (!l.error.empty()) {
    state.SkipWithError(l.error.c_str());
    return;
  }
  Crowd crowd(l.port, CrowdSize(), &l);
  if (!crowd.error().empty()) {
    state.SkipWithError(crowd.error().c_str());
    return;
  }
  Connection c(l, "127.0.0.1", "127.0.0.1", 0);
  Judge(state, c);
  state.counters["crowd"] = CrowdSize();
}
BENCHMARK(LocalCallerBesideCrowd)->Unit(benchmark::kMicrosecond);

// The crowd of another user connected to `elsewhere`'s port or to ours.
void ReadBesideCrowd(benchmark::State& state, bool at_ours) {
  Listener ours("127.0.0.1");
  Listener elsewhere("127.0.0.1");
  if (!ours.error.empty() || !elsewhere.error.empty()) {
    state.SkipWithError((ours.error + elsewhere.error).c_str());
    return;
  }
  const Listener& target = at_ours ? ours : elsewhere;
  Crowd crowd(target.port, CrowdSize(), &target);
  if (!crowd.error().empty()) {
    state.SkipWithError(crowd.error().c_str());
    return;
  }
  Read(state, ours.port);
  state.counters["crowd"] = CrowdSize();
}

void ReadBoundSocketsCrowdElsewhere(benchmark::State& state) { ReadBesideCrowd(state, false); }
BENCHMARK(ReadBoundSocketsCrowdElsewhere)->Unit(benchmark::kMicrosecond);

void ReadBoundSocketsCrowdOurs(benchmark::State& state) { ReadBesideCrowd(state, true); }
BENCHMARK(ReadBoundSocketsCrowdOurs)->Unit(benchmark::kMicrosecond);

void Accept(benchmark::State& state) {
  const bool keep = state.range(0) != 0;
  Listener l("127.0.0.1", keep);
  if (!l.error.empty()) {
    state.SkipWithError(l.error.c_str());
    return;
  }
  socklen_t len = 0;
  const sockaddr_storage to = Address("127.0.0.1", l.port, 0, &len);
  const linger reset{.l_onoff = 1, .l_linger = 0};
  size_t through_loopback = 0;
  for (auto _ : state) {
    const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(caller, reinterpret_cast<const sockaddr*>(&to), len) != 0) {
      state.SkipWithError(("connect: " + std::string(std::strerror(errno))).c_str());
      ::close(caller);
      return;
    }
    boost::system::error_code ec;
    std::optional<SocketEnd> remote;
    corvalt::net::Arrival arrival;
    const int server = corvalt::net::internal::AcceptSocket(l.fd, ec, &remote, &arrival);
    if (server < 0) {
      state.SkipWithError(("accept: " + ec.message()).c_str());
      ::close(caller);
      return;
    }
    through_loopback += arrival.syn == corvalt::net::SynPath::kLoopback;
    // Reset, so that no end waits in TIME_WAIT for the next ones.
    for (int fd : {caller, server}) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
  }
  state.counters["through_loopback"] =
      benchmark::Counter(static_cast<double>(through_loopback), benchmark::Counter::kAvgIterations);
}
BENCHMARK(Accept)->ArgName("keep_syns")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

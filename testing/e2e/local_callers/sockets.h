// The sockets, listeners and namespace set-up of the tests that judge callers on the real kernel
// of the test program's namespace (netns.sh): plain sockets made as a caller or a server makes
// them, the interfaces' addresses and sysctls changed for a test, a gated server that records
// what it served, and another machine behind a veth pair.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/net/callers.h"
#include "foundation/net/internal/kept_syns.h"
#include "foundation/net/internal/sockets.h"
#include "foundation/net/peer.h"
#include "foundation/net/server.h"
#include "testing/support/eventually.h"
#include "testing/support/run_program.h"

namespace corvalt::local_callers::sockets {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

inline int FamilyOf(const std::string& ip) {
  return ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
}

// An address of either family with a port ("127.0.0.1", "fd00:99::9", and with the zone of a
// link-local address by its interface's name: "fe80::77%cv1").
inline sockaddr_storage Address(const std::string& text, int port, socklen_t* len) {
  sockaddr_storage ss{};
  const size_t cut = text.find('%');
  const std::string ip = text.substr(0, cut);
  if (FamilyOf(ip) == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a->sin_addr), 1) << text;
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr), 1) << text;
    if (cut != std::string::npos) {
      a->sin6_scope_id = ::if_nametoindex(text.substr(cut + 1).c_str());
      EXPECT_NE(a->sin6_scope_id, 0u) << text;
    }
    *len = sizeof *a;
  }
  return ss;
}

inline int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A listener as our servers make them: it keeps its connections' SYNs.
inline Fd Listen(const std::string& ip) {
  socklen_t len = 0;
  sockaddr_storage a = Address(ip, 0, &len);
  Fd l(::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  (void)net::internal::KeepSyns(l.fd);
  EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), len), 0) << ip << ": " << strerror(errno);
  EXPECT_EQ(::listen(l.fd, 16), 0);
  return l;
}

// A TCP socket owned by `uid`: the kernel gives a socket the file-system user of the thread that
// makes it (this thread's alone, for the call).
inline Fd SocketOf(uint32_t uid, int family) {
  const int before = ::setfsuid(uid);
  Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setfsuid(before);
  return s;
}

// A caller's socket `s` set up as asked (bound to the interface `device` when one is named, to
// `from` with the port `port`, SO_REUSEADDR when `share`) and connected to `to`:`to_port`, at once
// or (`wait` false) in the background.
inline bool Dial(const Fd& s, const std::string& device, const std::string& from, int port,
                 const std::string& to, int to_port, bool share, bool wait = true) {
  const int on = 1;
  if (share) ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!device.empty() &&
      ::setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(), device.size()) != 0) {
    ADD_FAILURE() << "bind to " << device << ": " << strerror(errno);
    return false;
  }
  socklen_t len = 0;
  sockaddr_storage src = Address(from, port, &len);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&src), len) != 0) {
    ADD_FAILURE() << "bind " << from << ":" << port << ": " << strerror(errno);
    return false;
  }
  sockaddr_storage dst = Address(to, to_port, &len);
  if (!wait) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&dst), len) != 0 &&
      !(!wait && errno == EINPROGRESS)) {
    ADD_FAILURE() << from << " -> " << to << ": " << strerror(errno);
    return false;
  }
  return true;
}

// The server's end of the next connection on `listener`, with the ends the system gave it and
// how it came.
struct Accepted {
  Fd conn;
  std::optional<net::SocketEnd> local, remote;
  // How it came, its socket `conn`'s.
  net::Arrival arrival;
  SteadyTime at;

  // Judged as our servers judge it: how the connection came, and our end asked again after the
  // look-ups.
  net::PeerAnswer Judge() const { return net::JudgePeer(local, remote, at, arrival); }
};
inline std::optional<Accepted> AcceptNext(const Fd& listener) {
  Accepted a;
  boost::system::error_code ec;
  const bool got = testing::Eventually([&] {
    a.conn = Fd(net::internal::AcceptSocket(listener.fd, ec, &a.remote, &a.arrival));
    return a.conn.fd >= 0;
  });
  a.at = SteadyClock::now();
  if (!got || !a.remote) return std::nullopt;
  a.local = net::internal::LocalEnd(a.conn.fd);
  if (!a.local) return std::nullopt;
  return a;
}

inline int TcpState(const Fd& s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(s.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

// `ip` with its arguments; false (and a failure recorded) when it fails.
inline bool Ip(std::vector<std::string> args) {
  auto run = testing::RunProgram({.program = "ip",
                                  .args = std::move(args),
                                  .stdout_mode = os::Stdio::kPipe,
                                  .stderr_mode = os::Stdio::kPipe});
  if (!run) {
    ADD_FAILURE() << "ip: " << run.error().Message();
    return false;
  }
  EXPECT_TRUE(run->status.Success()) << "ip: " << run->err;
  return run->status.Success();
}

// Writes `value` to the sysctl `path` of this namespace and puts the old value back when it goes.
class Sysctl {
 public:
  Sysctl(std::string path, const std::string& value) : path_(std::move(path)) {
    std::ifstream in(path_);
    std::getline(in, old_);
    ok_ = !old_.empty() && Write(value);
  }
  ~Sysctl() {
    if (ok_) Write(old_);
  }
  Sysctl(const Sysctl&) = delete;
  Sysctl& operator=(const Sysctl&) = delete;
  bool ok() const { return ok_; }

 private:
  bool Write(const std::string& value) {
    std::ofstream out(path_);
    out << value << "\n";
    out.close();
    return out.good();
  }
  std::string path_;
  std::string old_;
  bool ok_ = false;
};

// A server on every interface whose callers are judged by a caller gate, root being its own user,
// and which answers every request it serves with 204 and keeps the paths it was asked for.
class GatedServer {
 public:
  GatedServer() : server_(Options()) {}
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

  Status Start() { return server_.Start(); }
  int Port() const { return server_.Port(); }
  void Close() { server_.Close(); }

  // The paths of the requests served so far.
  std::set<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  net::ServerOptions Options() {
    net::ServerOptions options;
    options.address = "";
    options.handler = net::MakeHandler([this](net::Request& req, net::ResponseWriter& w) {
      {
        std::lock_guard lock(mu_);
        seen_.insert(req.path);
      }
      w.WriteHeader(204);
    });
    net::CallerGateOptions gate;
    gate.users.self = 0;
    gate.listener = "test server";
    options.callers = std::make_shared<net::CallerGate>(std::move(gate));
    return options;
  }

  std::mutex mu_;
  std::set<std::string> seen_;
  // Last, so that it goes (and its handlers have returned) before what they record into.
  net::Server server_;
};

// Another machine: a network namespace of its own behind a veth pair (cvm0 here, cvm1 there),
// whose programs run on this thread. Its callers come through cvm0 with the link's addresses.
class OtherMachine {
 public:
  OtherMachine() {
    std::promise<pid_t> made;
    auto tid = made.get_future();
    thread_ = std::thread([this, &made] {
      if (::unshare(CLONE_NEWNET) != 0) {
        made.set_value(-1);
        return;
      }
      made.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [&] { return done_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
        lock.unlock();
        task();
        lock.lock();
      }
    });
    tid_ = tid.get();
    if (tid_ <= 0) return;
    const std::string there = "--net=/proc/" + std::to_string(tid_) + "/ns/net";
    auto in_there = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {there, "ip"});
      auto run = testing::RunProgram({.program = "nsenter",
                                      .args = std::move(args),
                                      .stdout_mode = os::Stdio::kPipe,
                                      .stderr_mode = os::Stdio::kPipe});
      return run && run->status.Success();
    };
    ready_ = Ip({"link", "add", "cvm0", "type", "veth", "peer", "name", "cvm1", "netns",
                 std::to_string(tid_)}) &&
             Ip({"addr", "add", "10.9.7.9/24", "dev", "cvm0"}) &&
             Ip({"addr", "add", "fd00:97::9/64", "dev", "cvm0", "nodad"}) &&
             Ip({"link", "set", "cvm0", "up"}) &&
             in_there({"addr", "add", "10.9.7.2/24", "dev", "cvm1"}) &&
             in_there({"addr", "add", "fd00:97::2/64", "dev", "cvm1", "nodad"}) &&
             in_there({"link", "set", "cvm1", "up"});
  }
  ~OtherMachine() {
    // The pair goes with either end; the namespace would take it with it only some time after.
    if (::if_nametoindex("cvm0") != 0) Ip({"link", "del", "cvm0"});
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  OtherMachine(const OtherMachine&) = delete;
  OtherMachine& operator=(const OtherMachine&) = delete;
  bool ready() const { return ready_; }

  // Runs `fn` there and waits for it.
  template <typename Fn>
  auto Run(Fn fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.emplace_back([&task] { task(); });
    }
    cv_.notify_all();
    return result.get();
  }

 private:
  std::thread thread_;
  pid_t tid_ = -1;
  bool ready_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> tasks_;
  bool done_ = false;
};

}  // namespace corvalt::local_callers::sockets

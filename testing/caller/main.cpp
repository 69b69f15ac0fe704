// A TCP caller for the tests and benchmarks of the listeners' user check, started as another
// user of the machine (through setpriv): it connects from a chosen address, sends what it is told
// and then reads the answer, closes at once, resets, or holds its connections open.
//
//   corvalt-test-caller [--bind IP] [--freebind] [--device NAME] [--tls] [--send TEXT]
//                       [--then read|close|reset|hold] [--count N] [--hold-ms MS]
//                       [--timeout-ms MS] HOST:PORT
//
// IP and HOST may carry a zone ("fe80::1%cv0"). --freebind binds IP even where it is no address
// of an interface (IPV6_FREEBIND, IP_FREEBIND: open to every user), such as an anycast address
// the machine answers. --device binds the socket to the interface NAME (SO_BINDTODEVICE: open to
// every user since Linux 5.7), as any socket connected to a link-local address with a zone is
// bound. --tls speaks TLS (no certificate check, ALPN http/1.1) for "read".
//
// read  (default) one connection; what the server sent until it closed is written to standard
//       output, and the exit status is 0 (3 when the server did not close within the time-out).
// close N connections one after the other, each closed as soon as TEXT is sent; prints "done N".
// reset as close, but each ends with a reset (SO_LINGER 0) instead of a FIN.
// hold  N connections at once, none sending anything but TEXT; after MS milliseconds prints
//       "open N" and "closed K", K being how many of them the server had closed by then, and
//       how many bytes the server sent on them ("bytes B").
// In TEXT, "\r" and "\n" stand for CR and LF. A connection that cannot be made fails the run
// (status 2) with the reason on standard error.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
  std::string bind;
  bool freebind = false;
  std::string device;
  bool tls = false;
  std::string send;
  std::string then = "read";
  int count = 1;
  int hold_ms = 1000;
  int timeout_ms = 10000;
  std::string host;
  int port = 0;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "corvalt-test-caller: %s\n", what.c_str());
  std::exit(2);
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out.push_back(text[i + 1] == 'r' ? '\r' : '\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--bind") {
      o.bind = value();
    } else if (a == "--freebind") {
      o.freebind = true;
    } else if (a == "--device") {
      o.device = value();
    } else if (a == "--tls") {
      o.tls = true;
    } else if (a == "--send") {
      o.send = Unescape(value());
    } else if (a == "--then") {
      o.then = value();
    } else if (a == "--count") {
      o.count = std::atoi(value().c_str());
    } else if (a == "--hold-ms") {
      o.hold_ms = std::atoi(value().c_str());
    } else if (a == "--timeout-ms") {
      o.timeout_ms = std::atoi(value().c_str());
    } else if (o.host.empty()) {
      std::string target(a);
      size_t colon = target.rfind(':');
      if (colon == std::string::npos) Fail("HOST:PORT expected, not " + target);
      o.host = target.substr(0, colon);
      if (o.host.size() > 2 && o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
      o.port = std::atoi(target.substr(colon + 1).c_str());
    } else {
      Fail("unexpected argument " + std::string(a));
    }
  }
  if (o.host.empty()) Fail("no HOST:PORT");
  if (o.count < 1) Fail("--count must be at least 1");
  return o;
}

// An IPv4 or IPv6 socket address of `ip` (a zone included) and `port`.
sockaddr_storage Address(const std::string& ip, int port, socklen_t* len) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    Fail("not an IP address: " + ip);
  }
  sockaddr_storage ss{};
  std::memcpy(&ss, found->ai_addr, found->ai_addrlen);
  *len = found->ai_addrlen;
  ::freeaddrinfo(found);
  return ss;
}

int Connect(const Options& o) {
  socklen_t len = 0;
  sockaddr_storage to = Address(o.host, o.port, &len);
  int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
  if (o.freebind) {
    const int on = 1;
    const bool v6 = to.ss_family == AF_INET6;
    if (::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_FREEBIND : IP_FREEBIND, &on,
                     sizeof on) != 0) {
      Fail(std::string("freebind: ") + std::strerror(errno));
    }
  }
  if (!o.device.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, o.device.data(),
                                        static_cast<socklen_t>(o.device.size())) != 0) {
    Fail("bind to device " + o.device + ": " + std::strerror(errno));
  }
  if (!o.bind.empty()) {
    socklen_t from_len = 0;
    sockaddr_storage from = Address(o.bind, 0, &from_len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) {
      Fail("bind " + o.bind + ": " + std::strerror(errno));
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    Fail("connect " + o.host + ":" + std::to_string(o.port) + ": " + std::strerror(errno));
  }
  size_t sent = 0;
  while (sent < o.send.size()) {
    ssize_t n = ::send(fd, o.send.data() + sent, o.send.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the server may have answered and closed already; what it said is read next
    }
    sent += static_cast<size_t>(n);
  }
  return fd;
}

// Reads what `fd` brings until the end of the stream or `timeout_ms`; false on the time-out.
bool ReadAll(int fd, int timeout_ms, std::string* out) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // the end, or a reset after what was sent
    out->append(buf, static_cast<size_t>(n));
  }
}

void Reset(int fd) {
  linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

// "read" over TLS: the handshake, TEXT, then what the server sends until it closes.
int ReadOverTls(const Options& o) {
  Options plain = o;
  plain.send.clear();
  int fd = Connect(plain);
  timeval tv{.tv_sec = o.timeout_ms / 1000, .tv_usec = (o.timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    char why[256];
    ERR_error_string_n(ERR_get_error(), why, sizeof why);
    Fail(std::string("TLS handshake: ") + why);
  }
  if (!o.send.empty() && SSL_write(ssl, o.send.data(), static_cast<int>(o.send.size())) <= 0) {
    Fail("TLS write failed");
  }
  std::string got;
  char buf[16384];
  int status = 0;
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    // The time-out shows as a failed read with EAGAIN; any other end is the server's close.
    if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) status = 3;
    break;
  }
  std::fwrite(got.data(), 1, got.size(), stdout);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return status;
}

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (o.tls) {
    if (o.then != "read") Fail("--tls goes with --then read");
    return ReadOverTls(o);
  }
  if (o.then == "read") {
    int fd = Connect(o);
    std::string got;
    bool ended = ReadAll(fd, o.timeout_ms, &got);
    std::fwrite(got.data(), 1, got.size(), stdout);
    ::close(fd);
    return ended ? 0 : 3;
  }
  if (o.then == "close" || o.then == "reset") {
    for (int i = 0; i < o.count; ++i) {
      int fd = Connect(o);
      if (o.then == "reset") {
        Reset(fd);
      } else {
        ::close(fd);
      }
    }
    std::printf("done %d\n", o.count);
    return 0;
  }
  if (o.then != "hold") Fail("--then read, close, reset or hold");
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(o.count));
  for (int i = 0; i < o.count; ++i) fds.push_back(Connect(o));
  std::printf("open %d\n", o.count);
  std::fflush(stdout);
  // Connections the server closes are seen as they close; what it sent on them is counted.
  std::vector<bool> closed(fds.size(), false);
  size_t closed_count = 0;
  size_t bytes = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.hold_ms);
  std::vector<pollfd> polls;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || closed_count == fds.size()) break;
    polls.clear();
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (closed[i]) continue;
      polls.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    int r = ::poll(polls.data(), polls.size(), static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      ssize_t n = ::recv(polls[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        bytes += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      closed[which[k]] = true;
      ++closed_count;
    }
  }
  std::printf("closed %zu\nbytes %zu\n", closed_count, bytes);
  for (int fd : fds) ::close(fd);
  return 0;
}

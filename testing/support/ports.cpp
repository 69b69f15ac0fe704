#include "testing/support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

#include <fmt/format.h>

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

// Says once per process why no port can be reserved: every test that needs one fails on a port
// of 0, and this line tells what to fix.
void Refuse(const std::string& why) {
  static std::once_flag said;
  std::call_once(said, [&] { std::fprintf(stderr, "UnusedFixedPort: %s\n", why.c_str()); });
}

// The reservation folder, made when missing and judged through the descriptor returned: a folder
// (not a link) of this user's that group and others cannot use at all. Anything else may be
// another user's trap (a folder of theirs under the shared /tmp, where they could plant or hold
// our lock files) and is refused: -1.
int OpenReservationFolder() {
  const std::string path = PortReservationFolder();
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    Refuse(fmt::format("cannot make {}: {}", path, std::strerror(errno)));
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Refuse(fmt::format("cannot open {} as a folder: {}", path, std::strerror(errno)));
    return -1;
  }
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    Refuse(
        fmt::format("refusing {}: it must be a folder of user {} with mode 0700 (it is user {}, "
                    "mode {:04o}); remove it",
                    path, ::geteuid(), st.st_uid, st.st_mode & 07777));
    ::close(fd);
    return -1;
  }
  // Ours and closed to others; a umask that took our own bits away is undone.
  if ((st.st_mode & 0700) != 0700) (void)::fchmod(fd, 0700);
  return fd;
}

// Reserves `port` in the folder `dir`: its lock file locked without waiting, then the port
// checked free by binding it. The locked descriptor, or -1 when another test process holds the
// port or something outside the reservation (another program, a test of a tree without it)
// has it bound.
int TryReserve(int dir, const std::string& host, int port) {
  const std::string name = fmt::format("{}.lock", port);
  const int fd =
      ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // The lock is on the file opened; it guards the port only while the name still leads to it.
  struct ::stat held {
  }, named{};
  if (rc != 0 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) ||
      ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino ||
      !net::Listener::Listen(host, port)) {
    ::close(fd);
    return -1;
  }
  // A fresh time keeps a cleaner of old files in the temporary folder off a file in use.
  (void)::futimens(fd, nullptr);
  return fd;
}

// The descriptors of the reservations this process holds: never closed, so each lasts until the
// process ends.
void Keep(int fd) {
  static std::mutex mu;
  static auto* held = new std::vector<int>();
  std::lock_guard lock(mu);
  held->push_back(fd);
}

}  // namespace

std::string PortReservationFolder() {
  // Not TMPDIR: tests move that about (some for a fixture's life), and a reservation made in
  // another folder would keep nobody out.
  const char* base = std::getenv("CORVALT_TEST_PORTS_BASE");
  return fmt::format("{}/corvalt-test-ports-{}", base != nullptr && *base == '/' ? base : "/tmp",
                     ::geteuid());
}

int UnusedFixedPortIn(const std::string& host, int first, int last) {
  if (first < 1 || last > 65535 || first > last) return 0;
  const int dir = OpenReservationFolder();
  if (dir < 0) return 0;
  std::mt19937 pick(std::random_device{}());
  // A small range is tried port by port, in random order; a large one by random picks.
  constexpr int kAttempts = 200;
  std::vector<int> order;
  if (last - first < kAttempts) {
    order.resize(static_cast<size_t>(last - first + 1));
    std::iota(order.begin(), order.end(), first);
    std::shuffle(order.begin(), order.end(), pick);
  } else {
    std::uniform_int_distribution<int> port(first, last);
    for (int i = 0; i < kAttempts; ++i) order.push_back(port(pick));
  }
  int got = 0;
  for (int p : order) {
    if (const int fd = TryReserve(dir, host, p); fd >= 0) {
      Keep(fd);
      got = p;
      break;
    }
  }
  ::close(dir);
  return got;
}

int UnusedFixedPort(const std::string& host) {
  constexpr int kFirst = 10000;
  const int low = EphemeralLow();
  if (low <= kFirst + 1) return 0;
  return UnusedFixedPortIn(host, kFirst, low - 1);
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

// The reservation behind UnusedFixedPort, met by the processes a parallel test run is made of:
// forked children that reserve ports and hold them until they are killed.
#include "testing/support/ports.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/net/server.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace corvalt::testing {
namespace {

namespace fs = std::filesystem;

// Reads exactly `n` bytes, waiting at most kEventuallyLimit for each piece; false at the end of
// the stream, on an error or when nothing came in time.
bool ReadFull(int fd, void* buf, size_t n) {
  auto* at = static_cast<char*>(buf);
  while (n > 0) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kEventuallyLimit.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::read(fd, at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const void* buf, size_t n) {
  const auto* at = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t put = ::write(fd, at, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// The reservation folder somewhere else for the life of the object; the processes forked
// meanwhile inherit it.
class ScopedPortsBase {
 public:
  explicit ScopedPortsBase(const std::string& dir) {
    if (const char* old = std::getenv("CORVALT_TEST_PORTS_BASE")) old_ = old;
    ::setenv("CORVALT_TEST_PORTS_BASE", dir.c_str(), 1);
  }
  ~ScopedPortsBase() {
    if (old_) {
      ::setenv("CORVALT_TEST_PORTS_BASE", old_->c_str(), 1);
    } else {
      ::unsetenv("CORVALT_TEST_PORTS_BASE");
    }
  }
  ScopedPortsBase(const ScopedPortsBase&) = delete;
  ScopedPortsBase& operator=(const ScopedPortsBase&) = delete;

 private:
  std::optional<std::string> old_;
};

// A forked child that reserves `count` ports with `reserve`, sends them (0 where none was found)
// and holds them until it is killed. Given a start pipe, it first waits for that pipe's end, so
// that several children reserve at once.
class Holder {
 public:
  Holder(const std::function<int()>& reserve, int count, int start_reader = -1,
         int start_writer = -1)
      : count_(count) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (start_writer >= 0) ::close(start_writer);
      for (char c; start_reader >= 0;) {
        const ssize_t n = ::read(start_reader, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      for (int i = 0; i < count; ++i) {
        const int port = reserve();
        if (!WriteFull(fds[1], &port, sizeof port)) ::_exit(1);
      }
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (pid_ > 0) out_ = fds[0];
    if (pid_ < 0) ::close(fds[0]);
  }
  ~Holder() {
    Kill();
    if (out_ >= 0) ::close(out_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // The ports the child reserved, once it has sent them all; fewer when it failed.
  std::vector<int> Ports() {
    std::vector<int> ports;
    for (int i = 0; i < count_; ++i) {
      int port = 0;
      if (out_ < 0 || !ReadFull(out_, &port, sizeof port)) break;
      ports.push_back(port);
    }
    return ports;
  }

  // Ends the child, and with it its reservations.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  int count_;
  pid_t pid_ = -1;
  int out_ = -1;
};

unsigned ModeOf(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PortReservationTest, APortReservedByALiveProcessIsNotHandedToAnotherUntilItEnds) {
  Holder holder([] { return UnusedFixedPort(); }, 1);
  const std::vector<int> ports = holder.Ports();
  ASSERT_EQ(ports.size(), 1u);
  const int port = ports[0];
  ASSERT_NE(port, 0);

  EXPECT_EQ(UnusedFixedPortIn("127.0.0.1", port, port), 0) << "held by a live process";
  // The reservation binds nothing: the program the port is meant for can have it.
  EXPECT_TRUE(net::Listener::Listen("127.0.0.1", port).has_value());

  holder.Kill();
  EXPECT_EQ(UnusedFixedPortIn("127.0.0.1", port, port), port);
  // Now this process holds it, and does not hand it out twice either.
  EXPECT_EQ(UnusedFixedPortIn("127.0.0.1", port, port), 0);
}

TEST(PortReservationTest, APortBoundOutsideTheReservationIsPassedOverAndLeftFree) {
  const int port = UnusedFixedPort();
  ASSERT_NE(port, 0);
  // A folder of reservations of its own, where nobody has reserved the port.
  TempDir tmp;
  ScopedPortsBase scoped(tmp.path());
  {
    auto bound = net::Listener::Listen("127.0.0.1", port);
    ASSERT_TRUE(bound.has_value()) << bound.error().Message();
    EXPECT_EQ(UnusedFixedPortIn("127.0.0.1", port, port), 0);
  }
  // Its lock was let go with the refusal.
  EXPECT_EQ(UnusedFixedPortIn("127.0.0.1", port, port), port);
}

// Many test processes reserving from one narrow range at the same moment, in a reservation
// folder none of them has made yet: each port goes to one of them only.
TEST(PortReservationTest, ProcessesReservingAtOnceGetDifferentPorts) {
  const int anchor = UnusedFixedPort();
  ASSERT_NE(anchor, 0);
  // 64 ports below the ephemeral range (the anchor is), which 8 processes share 4 each.
  const int first = anchor - 63 >= 10000 ? anchor - 63 : anchor;
  const int last = first + 63;
  constexpr int kHolders = 8;
  constexpr int kEach = 4;

  TempDir tmp;
  ScopedPortsBase scoped(tmp.path());
  int start[2];
  ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
  std::vector<std::unique_ptr<Holder>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<Holder>(
        [&] { return UnusedFixedPortIn("127.0.0.1", first, last); }, kEach, start[0], start[1]));
  }
  ::close(start[1]);  // every holder reserves now
  ::close(start[0]);

  std::set<int> distinct;
  size_t total = 0;
  for (auto& h : holders) {
    for (int port : h->Ports()) {
      EXPECT_GE(port, first);
      EXPECT_LE(port, last);
      distinct.insert(port);
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kHolders * kEach));
  EXPECT_EQ(distinct.size(), total);
  // The folder they made together is a private one.
  EXPECT_TRUE(fs::is_directory(PortReservationFolder()));
  EXPECT_EQ(ModeOf(PortReservationFolder()), 0700u);
}

// The lock descriptor is close-on-exec: a program the test process becomes (or starts) does not
// keep the reservation once the test process itself is gone.
TEST(PortReservationTest, AProgramTheHolderBecomesDoesNotKeepTheReservation) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    const int port = UnusedFixedPort();
    if (!WriteFull(out[1], &port, sizeof port)) ::_exit(1);
    // The pipe closes with the exec, which tells the parent that it happened.
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  int port = 0;
  const bool sent = ReadFull(out[0], &port, sizeof port);
  char c;
  const bool execed = sent && !ReadFull(out[0], &c, 1);
  ::close(out[0]);
  const bool alive = ::kill(pid, 0) == 0;
  const int taken = sent && port != 0 ? UnusedFixedPortIn("127.0.0.1", port, port) : 0;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(sent);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(execed);
  EXPECT_TRUE(alive);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the program did not run: status " << status;
  EXPECT_EQ(taken, port) << "the program kept the reservation";
}

// The reservation folder lies in a place every user can write (/tmp): one that is not a private
// folder of ours may be another user's, who could hold or plant our lock files, and is refused
// with nothing made in it.
TEST(PortReservationTest, AFolderThatIsNotOursAloneIsRefused) {
  struct Case {
    const char* name;
    const char* make;  // run in the temporary folder; F is the reservation folder's name
    const char* looked_in;
    bool needs_root;
  } cases[] = {
      {"open to group and others", "mkdir -m 0755 \"$F\"", "$F", false},
      {"writable by everyone", "mkdir -m 0777 \"$F\"", "$F", false},
      {"a link to a private folder", "mkdir -m 0700 real && ln -s real \"$F\"", "real", false},
      {"another user's", "mkdir -m 0700 \"$F\" && chown 65534 \"$F\"", "$F", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir tmp;
    ScopedPortsBase scoped(tmp.path());
    const std::string folder = fs::path(PortReservationFolder()).filename();
    const std::string make = "cd \"" + tmp.path() + "\" && F='" + folder + "' && " + c.make;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const unsigned mode_before = ModeOf(PortReservationFolder());

    EXPECT_EQ(UnusedFixedPort(), 0);
    const std::string looked_in =
        std::string(c.looked_in) == "$F" ? PortReservationFolder() : tmp.Join(c.looked_in);
    EXPECT_TRUE(fs::is_empty(looked_in));
    EXPECT_EQ(ModeOf(PortReservationFolder()), mode_before);
  }
}

}  // namespace
}  // namespace corvalt::testing

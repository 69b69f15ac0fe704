#include "foundation/os/procinfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/os/proc_net.h"
#include "foundation/os/process.h"
#include "foundation/os/unique_fd.h"
#include "testing/support/temp_dir.h"

namespace corvalt::os {
namespace {

using namespace std::chrono_literals;

TEST(ProcInfoTest, ProgramAndStartOfAProcess) {
  const auto before = std::chrono::system_clock::now();
  auto p = Process::Start({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(p) << p.error().Message();
  const int pid = (*p)->Pid();

  auto exe = ProcessExecutable(pid);
  ASSERT_TRUE(exe);
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "sleep");
  EXPECT_TRUE(std::filesystem::path(*exe).is_absolute());
  EXPECT_EQ(ProcessExecutable(::getpid()), std::filesystem::read_symlink("/proc/self/exe"));

  auto started = ProcessStartedAt(pid);
  ASSERT_TRUE(started);
  // The start is read to a hundredth of a second.
  EXPECT_GE(*started, before - 50ms);
  EXPECT_LE(*started, std::chrono::system_clock::now() + 50ms);

  ASSERT_TRUE((*p)->KillGroup());
  EXPECT_FALSE(ProcessExecutable(pid));
  EXPECT_FALSE(ProcessStartedAt(pid));
  EXPECT_FALSE(ProcessExecutable(0));
  EXPECT_FALSE(ProcessStartedAt(-1));
}

// Where a test listener binds: an IP literal, and for IPv6 whether IPV6_V6ONLY is set.
struct ListenAt {
  const char* address;
  bool v6_only = false;
};

// The address to bind, or nullopt for text that is not an IP literal.
std::optional<std::pair<sockaddr_storage, socklen_t>> BindAddress(const ListenAt& at, int port) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, at.address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, at.address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
  }
  return std::nullopt;
}

// A listening TCP socket on `address` (system calls only: a forked child of a threaded test
// runs this too), or -1; `*port` is set to the port it got.
int ListenOn(const sockaddr_storage& address, socklen_t len, bool v6_only, int* port) {
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int v6_only_value = v6_only ? 1 : 0;
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if ((address.ss_family == AF_INET6 &&
       ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only_value, sizeof v6_only_value) != 0) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), len) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

// A forked child of the test that holds a listener and nothing else until it is killed: a
// process tree whose only socket is known.
class ListeningChild {
 public:
  // The child listening at `at` on any port, once it listens; null when it could not.
  static std::unique_ptr<ListeningChild> Start(const ListenAt& at) {
    auto address = BindAddress(at, 0);
    if (!address) return nullptr;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
    UniqueFd from_child(pipe_fds[0]);
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(pipe_fds[1]);
      return nullptr;
    }
    if (pid == 0) {
      // Ends with the test, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int got = 0;
      const int fd = ListenOn(address->first, address->second, at.v6_only, &got);
      if (fd < 0) ::_exit(1);
      if (::write(pipe_fds[1], &got, sizeof got) != sizeof got) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    std::unique_ptr<ListeningChild> child(new ListeningChild(pid));
    pollfd ready{.fd = from_child.get(), .events = POLLIN, .revents = 0};
    // Bounded, though the child answers at once or ends (which ends the pipe too).
    if (::poll(&ready, 1, 60'000) != 1 ||
        ::read(from_child.get(), &child->port_, sizeof child->port_) != sizeof child->port_) {
      return nullptr;
    }
    return child;
  }

  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;
  ~ListeningChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  int Pid() const { return pid_; }
  int Port() const { return port_; }

 private:
  explicit ListeningChild(pid_t pid) : pid_(pid) {}

  pid_t pid_;
  int port_ = 0;
};

// Whether a socket for the kernel's socket diagnostics can be opened: not under
// testing/no_netlink, which runs the test below again where it cannot.
bool SocketDiagnosticsOpen() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  return fd.get() >= 0;
}

// A supervised program is dialed at one address, and another program may hold the same port
// there while the program's own listener is on an address that does not take those connections:
// only a listener of the program's own tree that takes them counts. Where the socket
// diagnostics cannot be asked the /proc tables tell, which do not show IPV6_V6ONLY. On a kernel
// without IPv6 (testing/no_ipv6 runs the test again as on one) the IPv4 listeners are still
// found, with or without the diagnostics; the IPv6 ones cannot be made there.
TEST(ProcInfoTest, TreeListensOnlyWhereItTakesTheDialedAddress) {
  struct Case {
    const char* name;
    ListenAt child;
    // The test process (not in the child's tree) listens on 127.0.0.1 at the same port.
    bool other_on_ipv4_loopback;
    bool for_ipv4_loopback;
    bool for_ipv6_loopback;
    // For 127.0.0.1 from the /proc tables: an IPv6 wildcard is taken to take it.
    bool for_ipv4_loopback_from_tables;
  };
  const Case cases[] = {
      {"v6-only wildcard, another program on 127.0.0.1", {"::", true}, true, false, true, true},
      {"IPv6 loopback, another program on 127.0.0.1", {"::1", true}, true, false, true, false},
      {"dual-stack wildcard", {"::", false}, false, true, true, true},
      {"IPv4-mapped loopback", {"::ffff:127.0.0.1", false}, false, true, false, true},
      {"IPv4 loopback", {"127.0.0.1"}, false, true, false, true},
      {"IPv4 wildcard", {"0.0.0.0"}, false, true, false, true},
  };
  const bool diagnostics = SocketDiagnosticsOpen();
  SCOPED_TRACE(diagnostics ? "from the socket diagnostics" : "from the /proc tables");
  const bool ipv6 = KernelHasIPv6();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!ipv6 && std::strchr(c.child.address, ':') != nullptr) continue;
    std::unique_ptr<ListeningChild> child;
    UniqueFd other;
    // The child's port is free on its own address, not necessarily on 127.0.0.1: another
    // process of a parallel run may hold it there, and a new child then gets another port.
    for (int attempt = 0; attempt < 20; ++attempt) {
      child = ListeningChild::Start(c.child);
      ASSERT_TRUE(child) << "listen on " << c.child.address;
      if (!c.other_on_ipv4_loopback) break;
      auto address = BindAddress({"127.0.0.1"}, child->Port());
      int port = 0;
      other.Reset(ListenOn(address->first, address->second, false, &port));
      if (other.get() >= 0) break;
    }
    ASSERT_TRUE(!c.other_on_ipv4_loopback || other.get() >= 0) << "no port free on both";
    const int pid = child->Pid();
    const int port = child->Port();

    const bool for_ipv4_loopback =
        diagnostics ? c.for_ipv4_loopback : c.for_ipv4_loopback_from_tables;
    EXPECT_EQ(ProcessTreeListensOn(pid, "127.0.0.1", port), for_ipv4_loopback);
    EXPECT_EQ(ProcessTreeListensOn(pid, "::ffff:127.0.0.1", port), for_ipv4_loopback);
    EXPECT_EQ(ProcessTreeListensOn(pid, "::1", port), c.for_ipv6_loopback);
    EXPECT_EQ(ProcessTreeListensOn(pid, "[::1]", port), c.for_ipv6_loopback);
    // Another port, a name rather than an address, or no process: never.
    EXPECT_FALSE(ProcessTreeListensOn(pid, "127.0.0.1", port == 65535 ? 1 : port + 1));
    EXPECT_FALSE(ProcessTreeListensOn(pid, "localhost", port));
    EXPECT_FALSE(ProcessTreeListensOn(0, "127.0.0.1", port));
  }
}

// Which of the kernel's reports ProcessTreeListensOn asks, in what order, and what it makes of
// their answers: the diagnostics' dumps first; the /proc tables only for a family whose dump
// failed, or for every family when no dump found a listener and the diagnostics are not known to
// see TCP sockets here. An IPv6 dump that is empty beside an IPv4 listener is an answer (a kernel
// without IPv6 has no IPv6 socket to report), and a port without listeners costs a look for our
// own listener, never a reading of the tables, where the diagnostics see sockets.
TEST(ProcInfoTest, ListenersComeFromTheTablesOnlyWhereTheDiagnosticsCannotTell) {
  using Answer = Result<std::vector<ReportedListener>>;
  const ReportedListener v4{.family = AF_INET, .inode = 41};
  const ReportedListener v6{.family = AF_INET6, .v6_only = false, .inode = 61};
  const ReportedListener v4_from_table{.family = AF_INET, .inode = 42};
  const ReportedListener v6_from_table{.family = AF_INET6, .v6_only = false, .inode = 62};
  const Answer failed = Failf("sock_diag listeners socket: Address family not supported");
  const Answer none = std::vector<ReportedListener>{};
  struct Case {
    const char* name;
    std::vector<int> families;
    Answer dump_v4, dump_v6;
    Result<bool> sees_tcp;
    Answer table_v4, table_v6;
    // What was asked, in order ("dump 4", "sees", "table 6"), and the inodes listed.
    std::vector<std::string> asked;
    Result<std::vector<uint64_t>> want;
  };
  const Case cases[] = {
      {"an IPv4 listener, no IPv6 one",
       {AF_INET, AF_INET6},
       std::vector{v4},
       none,
       true,
       none,
       none,
       {"dump 4", "dump 6"},
       std::vector<uint64_t>{41}},
      {"an IPv6 listener only",
       {AF_INET, AF_INET6},
       none,
       std::vector{v6},
       true,
       none,
       none,
       {"dump 4", "dump 6"},
       std::vector<uint64_t>{61}},
      {"none, diagnostics that see sockets",
       {AF_INET, AF_INET6},
       none,
       none,
       true,
       std::vector{v4_from_table},
       none,
       {"dump 4", "dump 6", "sees"},
       std::vector<uint64_t>{}},
      {"none, diagnostics that see none",
       {AF_INET, AF_INET6},
       none,
       none,
       false,
       std::vector{v4_from_table},
       none,
       {"dump 4", "dump 6", "sees", "table 4", "table 6"},
       std::vector<uint64_t>{42}},
      {"none, and our own listener not looked for",
       {AF_INET, AF_INET6},
       none,
       none,
       Failf("a listener of our own: Too many open files"),
       none,
       std::vector{v6_from_table},
       {"dump 4", "dump 6", "sees", "table 4", "table 6"},
       std::vector<uint64_t>{62}},
      {"the IPv6 dump failed beside an IPv4 listener",
       {AF_INET, AF_INET6},
       std::vector{v4},
       failed,
       true,
       none,
       std::vector{v6_from_table},
       {"dump 4", "dump 6", "table 6"},
       std::vector<uint64_t>{41, 62}},
      {"the IPv4 dump failed, none on IPv6, diagnostics that see sockets",
       {AF_INET, AF_INET6},
       failed,
       none,
       true,
       std::vector{v4_from_table},
       none,
       {"dump 4", "dump 6", "sees", "table 4"},
       std::vector<uint64_t>{42}},
      {"no netlink",
       {AF_INET, AF_INET6},
       failed,
       failed,
       true,
       std::vector{v4_from_table},
       none,
       {"dump 4", "dump 6", "table 4", "table 6"},
       std::vector<uint64_t>{42}},
      {"no netlink, a table that cannot be read",
       {AF_INET, AF_INET6},
       failed,
       failed,
       true,
       std::vector{v4_from_table},
       Failf("read /proc/net/tcp6: Input/output error"),
       {"dump 4", "dump 6", "table 4", "table 6"},
       Failf("read /proc/net/tcp6: Input/output error")},
      {"dialed over IPv6: none, diagnostics that see sockets",
       {AF_INET6},
       std::vector{v4},
       none,
       true,
       none,
       std::vector{v6_from_table},
       {"dump 6", "sees"},
       std::vector<uint64_t>{}},
      {"dialed over IPv6: diagnostics that see none",
       {AF_INET6},
       std::vector{v4},
       none,
       false,
       none,
       std::vector{v6_from_table},
       {"dump 6", "sees", "table 6"},
       std::vector<uint64_t>{62}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    auto of = [](int family) { return family == AF_INET6 ? "6" : "4"; };
    const ListenerReports reports{
        .dump =
            [&](int family, int port) {
              EXPECT_EQ(port, 8080);
              asked.push_back(std::string("dump ") + of(family));
              return family == AF_INET6 ? c.dump_v6 : c.dump_v4;
            },
        .read_table =
            [&](int family, int port) {
              EXPECT_EQ(port, 8080);
              asked.push_back(std::string("table ") + of(family));
              return family == AF_INET6 ? c.table_v6 : c.table_v4;
            },
        .sees_tcp =
            [&] {
              asked.push_back("sees");
              return c.sees_tcp;
            },
    };
    auto listed = ListTcpListeners(c.families, 8080, reports);
    EXPECT_EQ(asked, c.asked);
    ASSERT_EQ(listed.has_value(), c.want.has_value());
    if (!listed) {
      EXPECT_EQ(listed.error().Message(), c.want.error().Message());
      continue;
    }
    std::vector<uint64_t> inodes;
    for (const auto& l : *listed) inodes.push_back(l.inode);
    EXPECT_EQ(inodes, *c.want);
  }
}

// The system's own look for our listener: the diagnostics here see TCP sockets, unless netlink
// cannot be asked at all (testing/no_netlink).
TEST(ProcInfoTest, TheDiagnosticsSeeOurOwnListener) {
  auto sees = SystemListenerReports().sees_tcp();
  if (SocketDiagnosticsOpen()) {
    ASSERT_TRUE(sees) << sees.error().Message();
    EXPECT_TRUE(*sees);
  } else {
    EXPECT_FALSE(sees);
  }
}

// The tables as ReadProcNetTcp finds them in a folder: a missing tcp6 is an empty table only on
// a kernel without IPv6 (testing/no_ipv6 runs the test again as on one); where the kernel makes
// IPv6 sockets it would hide them, and is an error, as is a table that cannot be read and a
// missing tcp.
TEST(ProcNetTest, AMissingIPv6TableIsEmptyOnlyOnAKernelWithoutIPv6) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  const std::string tcp = header +
                          "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 "
                          "00000000     0        0 11111 1 0000000000000000 100 0 0 10 0\n";
  const std::string tcp6 = header +
                           "   0: 00000000000000000000000001000000:1F90 "
                           "00000000000000000000000000000000:0000 0A 00000000:00000000 "
                           "00:00000000 00000000     0        0 22222 1 0000000000000000 100 0 "
                           "0 10 0\n";
  const bool ipv6 = KernelHasIPv6();
  SCOPED_TRACE(ipv6 ? "a kernel with IPv6" : "a kernel without IPv6");
  enum class Kept { kFile, kMissing, kFolder };
  struct Case {
    const char* name;
    Kept tcp, tcp6;
    // Per family: an error's text with the folder's name after "open " or "read ", or the
    // inodes read.
    std::string v4_error, v6_error;
    std::vector<uint64_t> v4, v6;
  };
  const Case cases[] = {
      {"both tables", Kept::kFile, Kept::kFile, "", "", {11111}, {22222}},
      {"no tcp6",
       Kept::kFile,
       Kept::kMissing,
       "",
       ipv6 ? "open {}/tcp6: No such file or directory" : "",
       {11111},
       {}},
      {"a tcp6 that cannot be read",
       Kept::kFile,
       Kept::kFolder,
       "",
       "read {}/tcp6: Is a directory",
       {11111},
       {}},
      {"no tcp",
       Kept::kMissing,
       Kept::kFile,
       "open {}/tcp: No such file or directory",
       "",
       {},
       {22222}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("corvalt-proc-net");
    auto keep = [&](const char* name, Kept kept, const std::string& text) {
      if (kept == Kept::kFile) std::ofstream(dir.Join(name)) << text;
      if (kept == Kept::kFolder) std::filesystem::create_directory(dir.Join(name));
    };
    keep("tcp", c.tcp, tcp);
    keep("tcp6", c.tcp6, tcp6);
    for (const bool v6 : {false, true}) {
      std::vector<uint64_t> inodes;
      auto read = ReadProcNetTcp(
          v6, [&](const ProcNetSocket& s) { inodes.push_back(s.inode); }, dir.path());
      const std::string& error = v6 ? c.v6_error : c.v4_error;
      if (error.empty()) {
        EXPECT_TRUE(read) << read.error().Message();
        EXPECT_EQ(inodes, v6 ? c.v6 : c.v4) << (v6 ? "tcp6" : "tcp");
      } else {
        ASSERT_FALSE(read) << (v6 ? "tcp6" : "tcp");
        std::string want = error;
        want.replace(want.find("{}"), 2, dir.path());
        EXPECT_EQ(read.error().Message(), want);
      }
    }
  }
}

}  // namespace
}  // namespace corvalt::os

// Runs a program as on a kernel without IPv6 (built without it, or booted with ipv6.disable=1):
// corvalt-no-ipv6 <program> [args...]. Such a kernel refuses IPv6 sockets (EAFNOSUPPORT) and has
// none of the IPv6 files of /proc/net (tcp6, udp6, raw6, if_inet6, ...): opening them fails with
// ENOENT. A seccomp filter, kept across exec and by every child, fails socket(AF_INET6, ...) with
// EAFNOSUPPORT. The files are taken away in a mount namespace of the launcher's own (root only):
// over its /proc/<pid>/net goes a tmpfs that holds the other entries, each the kernel's own,
// bind-mounted. The program is exec'd in the same process, so its /proc/self/net, and with it
// /proc/net, is that folder. Its children have folders of their own and see the real tables; the
// filter holds for them too. Netlink is left alone: put corvalt-no-netlink after this launcher
// for a kernel whose socket diagnostics cannot be asked either.
//
// Exits 77 without running the program when not run as root, 125 when the launcher fails.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/support/refused_sockets.h"

namespace {

constexpr int kNotRoot = 77;
constexpr int kFailed = 125;

int Fail(const std::string& what) {
  std::fprintf(stderr, "corvalt-no-ipv6: %s: %s\n", what.c_str(), std::strerror(errno));
  return kFailed;
}

// The entries of /proc/net that exist only with IPv6: every one whose name holds a 6 (tcp6,
// if_inet6, ipv6_route, snmp6, ip6_tables_names, ...); no IPv4 or other entry has one.
bool OfIPv6(const char* name) { return std::strchr(name, '6') != nullptr; }

// Takes the IPv6 entries out of this process's /proc/self/net, in a mount namespace of its own.
int HideIPv6Tables() {
  if (::unshare(CLONE_NEWNS) != 0) return Fail("mount namespace");
  // What is mounted here stays here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail("private mounts");
  }
  // The kept entries are held open before the tmpfs covers them: each is mounted back from its
  // descriptor.
  struct Kept {
    std::string name;
    int fd;
    bool dir;
  };
  std::vector<Kept> kept;
  DIR* net = ::opendir("/proc/self/net");
  if (net == nullptr) return Fail("open /proc/self/net");
  while (const dirent* e = ::readdir(net)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (OfIPv6(e->d_name)) continue;
    const int fd = ::openat(::dirfd(net), e->d_name, O_PATH | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      return Fail(std::string("open /proc/self/net/") + e->d_name);
    }
    kept.push_back({e->d_name, fd, S_ISDIR(st.st_mode)});
  }
  ::closedir(net);
  const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  if (::mount("tmpfs", "/proc/self/net", "tmpfs", flags, "mode=0555") != 0) {
    return Fail("tmpfs over /proc/self/net");
  }
  for (const auto& k : kept) {
    const std::string target = "/proc/self/net/" + k.name;
    if (k.dir) {
      if (::mkdir(target.c_str(), 0555) != 0) return Fail("make " + target);
    } else {
      const int made = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
      if (made < 0) return Fail("make " + target);
      ::close(made);
    }
    const std::string source = "/proc/self/fd/" + std::to_string(k.fd);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return Fail("bind " + target);
    }
    ::close(k.fd);
  }
  return 0;
}

// Whether the path opens (for reading).
bool Opens(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: corvalt-no-ipv6 <program> [args...]\n");
    return kFailed;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "corvalt-no-ipv6: not root: no mount namespace of its own, skipped\n");
    return kNotRoot;
  }
  if (int failed = HideIPv6Tables(); failed != 0) return failed;
  if (const char* failed = corvalt::testing::RefuseSockets(AF_INET6)) return Fail(failed);
  // The kernel the program meets must be the one described, or the tests under it would pass for
  // the wrong reason. /proc/net leads to /proc/self/net, which is this process's folder, after
  // exec too.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6 >= 0 || errno != EAFNOSUPPORT) {
    std::fprintf(stderr, "corvalt-no-ipv6: an IPv6 socket could still be opened\n");
    return kFailed;
  }
  if (Opens("/proc/net/tcp6") || errno != ENOENT || Opens("/proc/net/if_inet6") ||
      errno != ENOENT) {
    std::fprintf(stderr, "corvalt-no-ipv6: the IPv6 tables are still there\n");
    return kFailed;
  }
  if (!Opens("/proc/net/tcp") || !Opens("/proc/net/udp")) return Fail("the IPv4 tables");
  ::execvp(argv[1], argv + 1);
  return Fail(argv[1]);
}

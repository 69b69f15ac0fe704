// Runs a program where no netlink socket can be opened, as on a kernel or in a sandbox without
// netlink: corvalt-no-netlink <program> [args...]. A seccomp filter, kept across exec and by
// every child, fails socket(AF_NETLINK, ...) with EAFNOSUPPORT and lets everything else through.
// The tests of what our programs do where the kernel's socket diagnostics cannot be asked run
// under it, with no path of their own in the code they test.
#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "testing/support/refused_sockets.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "corvalt-no-netlink: %s: %s\n", what, std::strerror(errno));
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: corvalt-no-netlink <program> [args...]\n");
    return 125;
  }
  if (const char* failed = corvalt::testing::RefuseSockets(AF_NETLINK)) return Fail(failed);
  // The filter must hold, or the tests under it would pass for the wrong reason.
  const int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (probe >= 0 || errno != EAFNOSUPPORT) {
    std::fprintf(stderr, "corvalt-no-netlink: a netlink socket could still be opened\n");
    return 125;
  }
  ::execvp(argv[1], argv + 1);
  return Fail(argv[1]);
}

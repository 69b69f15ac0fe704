// Runs a program where no netlink socket can be opened, as on a kernel or in a sandbox without
// netlink: corvalt-no-netlink <program> [args...]. A seccomp filter, kept across exec and by
// every child, fails socket(AF_NETLINK, ...) with EAFNOSUPPORT and lets everything else through.
// The tests of what our programs do where the kernel's socket diagnostics cannot be asked run
// under it, with no path of their own in the code they test.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the seccomp architecture of this system is not known here"
#endif

// The filter reads the low half of socket()'s first argument where it lies in a little-endian
// 64-bit word.
static_assert(std::endian::native == std::endian::little);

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
  sock_filter filter[] = {
    // A program of another architecture has other system call numbers: it is killed at its
    // first call rather than let open netlink past the filter.
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
    // x32 system calls come as x86-64 ones, with numbers of their own: they fail.
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
#endif
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                     .filter = filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail("no new privileges");
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    return Fail("seccomp filter");
  }
  // The filter must hold, or the tests under it would pass for the wrong reason.
  const int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (probe >= 0 || errno != EAFNOSUPPORT) {
    std::fprintf(stderr, "corvalt-no-netlink: a netlink socket could still be opened\n");
    return 125;
  }
  ::execvp(argv[1], argv + 1);
  return Fail(argv[1]);
}

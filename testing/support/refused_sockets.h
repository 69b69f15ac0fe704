// The seccomp filter of the launchers that run a program as on a system without one family of
// sockets (testing/no_ipv6, testing/no_netlink): socket() of that family fails with
// EAFNOSUPPORT, in this process after the filter is set, across exec and in every child, and
// everything else goes through. Header only: the launchers link nothing of the tests.
#pragma once

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cstdint>

namespace corvalt::testing {

#if defined(__x86_64__)
inline constexpr uint32_t kSeccompArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr uint32_t kSeccompArch = AUDIT_ARCH_AARCH64;
#else
#error "the seccomp architecture of this system is not known here"
#endif

// The filter reads the low half of socket()'s first argument where it lies in a little-endian
// 64-bit word.
static_assert(std::endian::native == std::endian::little);

// Sets the filter that fails socket(`family`, ...) with EAFNOSUPPORT. nullptr once it holds;
// otherwise what could not be done, with errno as the failed call left it.
inline const char* RefuseSockets(uint32_t family) {
  sock_filter filter[] = {
    // A program of another architecture has other system call numbers: it is killed at its
    // first call rather than let sockets of the family past the filter.
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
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
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, family, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                     .filter = filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no new privileges";
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return "seccomp filter";
  return nullptr;
}

}  // namespace corvalt::testing

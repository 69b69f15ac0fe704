/*
 * Sends one netlink request to the kernel and feeds the reply, message by message, to a callback
 * until that callback says it has its answer. AskNetlink owns the socket, the reads and the
 * sequence check. AskSockDiag builds on it: it wraps the caller's callback in one that turns end
 * and error messages into a result, so the caller is handed socket messages only. On systems other
 * than Linux the same functions just report failure.
 */
#include "foundation/os/netlink.h"

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "foundation/os/unique_fd.h"
#endif

namespace corvalt::os {

#ifdef __linux__

namespace {

// The error a dump's NLMSG_DONE carries when the kernel cut the dump short (a negative errno
// value), 0 when it ended normally.
int NetlinkDumpError(const nlmsghdr& done) {
  // An end message too short to hold an int carries no error value, so it counts as a normal end.
  if (done.nlmsg_len < NLMSG_LENGTH(sizeof(int))) return 0;
  int error = 0;
  std::memcpy(&error, NLMSG_DATA(&done), sizeof error);
  return error < 0 ? error : 0;
}

}  // namespace

int NetlinkError(const nlmsghdr& message) {
  if (message.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -ERANGE;
  return static_cast<const nlmsgerr*>(NLMSG_DATA(&message))->error;
}

Status AskNetlink(int protocol, nlmsghdr* request, std::string_view what,
                  const std::function<Result<bool>(const nlmsghdr&)>& take) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
  if (fd.get() < 0) return Failf("{} socket: {}", what, std::strerror(errno));
  struct timeval tv {
    .tv_sec = 2, .tv_usec = 0
  };
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Replies are matched against this number below. A fixed value is enough, since the socket is
  // new and carries a single request.
  request->nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Failf("{} request: {}", what, std::strerror(errno));

  // The kernel sizes the parts of a dump to the reads it sees; a message longer than the buffer
  // would be cut, and is an error (MSG_TRUNC tells its real length).
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n;
    do {
      // With MSG_TRUNC the result is the message's real length, even past the buffer: a message of
      // 9000 bytes gives 9000 with 8192 copied, and the size check below refuses it.
      n = ::recv(fd.get(), buf, sizeof buf, MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Failf("{} reply: {}", what, std::strerror(errno));
    if (n == 0) return Failf("{} reply: empty", what);
    if (static_cast<size_t>(n) > sizeof buf) return Failf("{} reply: {} bytes, cut", what, n);
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != 1) continue;
      // Only a zero error is skipped here; a real one goes on to `take`, which decides whether it
      // is a failure.
      if (h->nlmsg_type == NLMSG_ERROR && NetlinkError(*h) == 0) continue;
      auto done = take(*h);
      if (!done) return Fail(done.error());
      if (*done) return Ok();
    }
  }
}

Status AskSockDiag(nlmsghdr* request, std::string_view what,
                   const std::function<Result<bool>(const nlmsghdr&)>& take) {
  request->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request->nlmsg_flags |= NLM_F_REQUEST;
  const bool dump = (request->nlmsg_flags & NLM_F_DUMP) != 0;
  return AskNetlink(NETLINK_SOCK_DIAG, request, what, [&](const nlmsghdr& h) -> Result<bool> {
    if (h.nlmsg_type == NLMSG_DONE) {
      if (int error = NetlinkDumpError(h); error < 0) {
        return Failf("{}: {}", what, std::strerror(-error));
      }
      return true;
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      // Ending with true while `take` was never called is how "no such socket" reaches the caller.
      // In a dump the same ENOENT stays an error.
      if (!dump && NetlinkError(h) == -ENOENT) return true;
      return Failf("{}: {}", what, std::strerror(-NetlinkError(h)));
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
    if (h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return Failf("{}: short reply", what);
    return take(h);
  });
}

#else

Status AskSockDiag(nlmsghdr*, std::string_view what,
                   const std::function<Result<bool>(const nlmsghdr&)>&) {
  return Failf("{}: socket diagnostics are not known on this system", what);
}

// Not 0, which would read as an acknowledgement.
int NetlinkError(const nlmsghdr&) { return -ENOSYS; }

Status AskNetlink(int, nlmsghdr*, std::string_view what,
                  const std::function<Result<bool>(const nlmsghdr&)>&) {
  return Failf("{}: netlink is not known on this system", what);
}

#endif

}  // namespace corvalt::os

/*
 * Opens, accepts and refuses TCP sockets over the native calls of each platform, reporting
 * failures to open or accept through an error code. Accepting takes the caller's address from the
 * accept call itself and fills the arrival from the descriptor just returned, so both describe the
 * same connection. Descriptors made inside someone else's code are found by difference instead: on
 * Linux the process's inheritable sockets are listed before and after the callback, and the
 * newcomers are marked.
 */
#include "foundation/net/internal/sockets.h"

#include "foundation/net/internal/kept_syns.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

namespace corvalt::net::internal {

namespace {

#ifndef _WIN32
// Reads errno, so it has to come straight after the failed call, before anything else can
// overwrite it.
boost::system::error_code LastError() { return {errno, boost::asio::error::get_system_category()}; }
#endif

#ifdef __linux__
// Sockets of this process a child would inherit.
std::vector<int> InheritableSockets() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  // Without a readable /proc/self/fd the list is empty, which looks the same as having no
  // inheritable sockets.
  if (dir == nullptr) return out;
  int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // "." and ".." hold no digits, so strtol stops where it began; the directory's own descriptor
    // is open only for this walk.
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // Negative flags mean the descriptor was closed after the directory listed it.
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    // The link names what the descriptor is ("socket:[123]") without touching it.
    char target[64];
    std::string link = "/proc/self/fd/" + std::string(e->d_name);
    // readlink writes no terminating zero, so the view below is bounded by `n`. A target cut at 63
    // bytes still shows its first seven.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)).substr(0, 7) == "socket:") {
      out.push_back(static_cast<int>(fd));
    }
  }
  ::closedir(dir);
  // readdir promises no order, and MarkNewSocketsCloseOnExec searches the earlier list with
  // binary_search.
  std::sort(out.begin(), out.end());
  return out;
}
#endif

}  // namespace

NativeSocket OpenSocket(int family, int type, int protocol, boost::system::error_code& ec) {
  // Success below leaves `ec` alone, so an error from an earlier call must not linger in it.
  ec.clear();
#ifdef _WIN32
  // Uninheritable from the start, as SOCK_CLOEXEC makes them elsewhere.
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    ec = {::WSAGetLastError(), boost::asio::error::get_system_category()};
  }
  return s;
#else
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) ec = LastError();
  return fd;
#endif
}

NativeSocket AcceptSocket(NativeSocket listener, boost::system::error_code& ec,
                          std::optional<SocketEnd>* remote, Arrival* arrival) {
  ec.clear();
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
#ifdef _WIN32
  int wlen = static_cast<int>(len);
  SOCKET s = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &wlen);
  if (s == INVALID_SOCKET) {
    ec = {::WSAGetLastError(), boost::asio::error::get_system_category()};
    return s;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (remote != nullptr) *remote = SocketEnd::FromSockaddr(peer, static_cast<unsigned>(wlen));
  if (arrival != nullptr) *arrival = Arrival{.socket = static_cast<std::intptr_t>(s)};
  return s;
#else
  for (;;) {
    // accept4 overwrites `len` with the size of the address it returned, so each try starts from
    // the full buffer size again.
    len = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (remote != nullptr) *remote = SocketEnd::FromSockaddr(peer, len);
      if (arrival != nullptr) *arrival = TakeArrival(fd);
      return fd;
    }
    // A signal came before a connection was taken; nothing is lost by asking again.
    if (errno == EINTR) continue;
    ec = errno == EWOULDBLOCK ? boost::asio::error::would_block : LastError();
    return -1;
  }
#endif
}

std::optional<SocketEnd> LocalEnd(NativeSocket socket) {
  sockaddr_storage self{};
  socklen_t len = sizeof self;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&self), &len) != 0) return std::nullopt;
  return SocketEnd::FromSockaddr(self, static_cast<unsigned>(len));
}

void RefuseUnread(NativeSocket socket, std::string_view response) {
#ifdef _WIN32
  (void)::send(socket, response.data(), static_cast<int>(response.size()), 0);
  (void)::shutdown(socket, SD_SEND);
#else
  // A few hundred bytes: an empty socket takes them whole.
  (void)::send(socket, response.data(), response.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)::shutdown(socket, SHUT_WR);
  // MSG_TRUNC drops the bytes without copying them; the buffer is named all the same, for the
  // tools that take every recv for a write into its buffer.
  char scratch[4096];
  // Bounded at 64 reads of up to 4096 bytes, 256 KiB in all, so a caller that keeps sending cannot
  // hold this thread. End of stream, an empty queue and an error all end it sooner.
  for (int i = 0; i < 64; ++i) {
    if (::recv(socket, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC) <= 0) break;
  }
#endif
}

void MarkNewSocketsCloseOnExec(const std::function<void()>& create) {
#ifdef __linux__
  // One creation at a time, so that two callers do not take each other's sockets for old.
  static std::mutex mu;
  // Held while `create` runs, so `create` must not call this function itself: the mutex is not
  // recursive.
  std::lock_guard lock(mu);
  std::vector<int> before = InheritableSockets();
  create();
  for (int fd : InheritableSockets()) {
    // With 5 and 9 listed before and 5, 9 and 12 after, only 12 is marked. A socket another thread
    // opens inheritable in the meantime counts as new too.
    if (!std::binary_search(before.begin(), before.end(), fd)) {
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }
#else
  create();
#endif
}

}  // namespace corvalt::net::internal

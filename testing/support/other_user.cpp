/*
 * Runs programs under another user id by starting them through setpriv, and finds addresses of
 * this machine for such callers to use. The curl path waits for the program to end and splits its
 * output into body and status, while the paths for the test caller share one set of options and
 * differ in whether they wait, just start it, or start it and wait for its first line. The address
 * lookups walk the kernel's interface list and return a copy of the first match, so nothing points
 * into the list once it is freed.
 */
#include "testing/support/other_user.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "testing/support/run_program.h"

namespace corvalt::testing {

std::string OtherUserUnavailable() {
  if (::geteuid() != 0) return "the tests do not run as root";
  for (const char* program : {"/usr/bin/setpriv", "/usr/bin/curl"}) {
    if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
  }
  return "";
}

Result<CurlReply> CurlAsUser(uint32_t uid, std::vector<std::string> args) {
  os::ProcessOptions o;
  o.program = "/usr/bin/setpriv";
  // setpriv takes the options up to the first program path; what follows goes to curl. It demands
  // a choice about supplementary groups when the group changes, and clearing them keeps root's
  // groups from the child. With -sS curl stays quiet but still prints errors, which the failure
  // messages below quote.
  o.args = {"--reuid=" + std::to_string(uid),
            "--regid=" + std::to_string(uid),
            "--clear-groups",
            "/usr/bin/curl",
            "-sS",
            "--max-time",
            "60",
            "-o",
            "-",
            "-w",
            "\n%{http_code}"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  // The caller's own environment: a proxy setting of the test host must not carry the request.
  o.env = {"http_proxy=",  "https_proxy=", "HTTP_PROXY=",
           "HTTPS_PROXY=", "no_proxy=*",   "HOME=/nonexistent"};
  o.stdout_mode = os::Stdio::kPipe;
  o.stderr_mode = os::Stdio::kPipe;
  auto out = RunProgram(std::move(o));
  if (!out) return Fail(out.error());
  // The body may hold newlines of its own, so the split is at the last one, which -w wrote. Output
  // "a\nb\n200" gives body "a\nb" and status 200; an empty body leaves "\n200", split at index 0.
  size_t nl = out->out.rfind('\n');
  if (nl == std::string::npos) return Failf("curl printed no status: {} {}", out->out, out->err);
  CurlReply r;
  std::string_view code = std::string_view(out->out).substr(nl + 1);
  // curl writes 000 when no HTTP answer came, which parses to status 0 and is returned as a reply,
  // not as an error.
  auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), r.status);
  if (ec != std::errc()) return Failf("curl printed no status: {} {}", out->out, out->err);
  r.body = out->out.substr(0, nl);
  return r;
}

namespace {

os::ProcessOptions CallerOptions(uint32_t uid, std::vector<std::string> args) {
  os::ProcessOptions o;
  o.program = "/usr/bin/setpriv";
  o.args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
            BuildPath("bin/corvalt-test-caller")};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {"HOME=/nonexistent"};
  o.stdout_mode = os::Stdio::kPipe;
  o.stderr_mode = os::Stdio::kPipe;
  return o;
}

// Whether a socket bound to `ip` reaches a listener on this machine at that address, and the
// connection arrives from it (some sandboxes rewrite or refuse such connections).
bool ReachesItself(const std::string& ip) {
  // The port stays zero, so bind picks a free one and getsockname reports it in `bound`.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &at.sin_addr) != 1) return false;
  // Closes its descriptor on every return path. A copy would close it a second time.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  Fd caller{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in bound = at;
  socklen_t len = sizeof bound;
  if (listener.fd < 0 || caller.fd < 0 ||
      ::bind(listener.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener.fd, 1) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return false;
  }
  sockaddr_in from = at;
  from.sin_port = 0;
  // Binding the caller first fixes its source address, which the kernel would otherwise choose.
  // The connect finishes against the listen backlog, so one thread can connect and accept
  // afterwards.
  if (::bind(caller.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(caller.fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    return false;
  }
  sockaddr_in peer{};
  len = sizeof peer;
  Fd accepted{::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC)};
  return accepted.fd >= 0 && peer.sin_addr.s_addr == at.sin_addr.s_addr;
}

}  // namespace

Result<ProgramOutput> CallerAsUser(uint32_t uid, std::vector<std::string> args,
                                   std::chrono::milliseconds timeout) {
  return RunProgram(CallerOptions(uid, std::move(args)), timeout);
}

Result<std::unique_ptr<os::Process>> StartCallerAsUser(uint32_t uid,
                                                       std::vector<std::string> args) {
  return os::Process::Start(CallerOptions(uid, std::move(args)));
}

Result<std::unique_ptr<os::Process>> HoldCallersAsUser(uint32_t uid, int count,
                                                       std::vector<std::string> args,
                                                       const std::string& address) {
  // The address goes last, after the options. The hold of 600000 ms is ten minutes.
  args.insert(args.end(),
              {"--then", "hold", "--count", std::to_string(count), "--hold-ms", "600000", address});
  auto caller = StartCallerAsUser(uid, std::move(args));
  if (!caller) return Fail(caller.error());
  // Its first line comes once every connection is made; a caller that fails ends without it.
  os::LineReader lines(*(*caller)->Stdout(), 256);
  auto open = lines.Next();
  // The line must match exactly: for a count of 3, "open 3".
  if (!open || *open != "open " + std::to_string(count)) {
    std::string why;
    (void)(*caller)->ReadToEnd(std::chrono::seconds(10),
                               [&](std::string_view chunk) { why.append(chunk); });
    return Failf("the caller did not make its {} connections: {}", count, why);
  }
  return caller;
}

std::optional<std::string> OwnAddressBeyondLoopback() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    if (ReachesItself(text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<std::string> LinkLocalAddressOf(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // The list has one entry per address, so a name can come up several times, also with other
    // families.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6 || name != a->ifa_name) {
      continue;
    }
    const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    if (!IN6_IS_ADDR_LINKLOCAL(&in->sin6_addr)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace corvalt::testing

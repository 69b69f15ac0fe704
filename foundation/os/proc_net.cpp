#include "foundation/os/proc_net.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "foundation/os/reason.h"
#include "foundation/os/unique_fd.h"

namespace corvalt::os {

namespace {

// An address as the tables print it: `words` 32-bit words of the address, each as 8 hex digits
// of its value in host order, then ":" and the port as 4. False when the text does not read.
bool ParseEnd(std::string_view text, size_t words, std::array<unsigned char, 16>& address,
              uint16_t& port) {
  if (text.size() != words * 8 + 5 || text[words * 8] != ':') return false;
  for (size_t i = 0; i < words; ++i) {
    uint32_t w = 0;
    auto [ptr, ec] = std::from_chars(text.data() + 8 * i, text.data() + 8 * i + 8, w, 16);
    if (ec != std::errc() || ptr != text.data() + 8 * i + 8) return false;
    std::memcpy(address.data() + 4 * i, &w, 4);
  }
  std::string_view p = text.substr(words * 8 + 1);
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port, 16);
  return ec == std::errc() && ptr == p.data() + p.size();
}

std::optional<ProcNetSocket> ParseLine(std::string_view line, bool v6) {
  // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
  std::string_view f[10];
  size_t n = 0;
  for (size_t i = 0; i < line.size() && n < 10;) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) f[n++] = line.substr(start, i - start);
  }
  if (n < 10) return std::nullopt;
  ProcNetSocket s;
  s.v6 = v6;
  auto number = [](std::string_view text, auto& value, int base) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && ptr == text.data() + text.size();
  };
  const size_t words = v6 ? 4 : 1;
  if (!number(f[3], s.state, 16) || !number(f[7], s.uid, 10) || !number(f[9], s.inode, 10) ||
      !ParseEnd(f[1], words, s.local, s.local_port) ||
      !ParseEnd(f[2], words, s.remote, s.remote_port)) {
    return std::nullopt;
  }
  return s;
}

}  // namespace

void ParseProcNetTcp(std::string_view table, bool v6,
                     const std::function<void(const ProcNetSocket&)>& take) {
  bool header = true;
  for (size_t pos = 0; pos < table.size();) {
    size_t eol = table.find('\n', pos);
    if (eol == std::string_view::npos) eol = table.size();
    const std::string_view line = table.substr(pos, eol - pos);
    pos = eol + 1;
    if (std::exchange(header, false)) continue;
    if (auto s = ParseLine(line, v6)) take(*s);
  }
}

Status ReadProcNetTcp(bool v6, const std::function<void(const ProcNetSocket&)>& take,
                      std::string_view dir) {
  const std::string path = fmt::format("{}/{}", dir, v6 ? "tcp6" : "tcp");
  std::ifstream in(path);
  if (!in) {
    const int err = errno;
    // No table where the kernel has no IPv6 at all: it lists no socket because there is none.
    // Missing on a kernel that makes IPv6 sockets, it would hide them, and is an error.
    if (v6 && err == ENOENT && !KernelHasIPv6()) return Ok();
    return Failf("open {}: {}", path, Reason(err));
  }
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    if (auto s = ParseLine(line, v6)) take(*s);
  }
  if (in.bad()) return Failf("read {}: {}", path, Reason(errno));
  return Ok();
}

bool KernelHasIPv6() {
  UniqueFd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return probe.get() >= 0 || errno != EAFNOSUPPORT;
}

}  // namespace corvalt::os

/*
 * Turns kernel socket addresses, raw address bytes and text into one normal form of an endpoint,
 * and writes that form back as text. Every successful way in ends in FromBytes, which folds
 * IPv4-mapped IPv6 addresses into plain IPv4, so both spellings of one IPv4 peer compare equal.
 * Text first passes through ParseEnd, which takes off brackets and port, and then EndAddress,
 * which takes off the zone and leaves the rest to inet_pton.
 */
#include "foundation/net/socket_end.h"

#include <charconv>
#include <cstring>

#include "fmt/format.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace corvalt::net {

namespace {

// FromBytes compares against this prefix to recognise a mapped address, and Mapped writes it to
// build one.
constexpr unsigned char kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A decimal number of at most `max`, every character a digit.
template <typename T>
std::optional<T> DecimalUpTo(std::string_view text, T max) {
  // Ten digits are enough for 4294967295 and cannot overflow the uint64_t, so the test against
  // `max` sees the true number, not a wrapped one. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For an unsigned type from_chars takes no sign or space, so "+80" and "-1" fail; the test on
  // `ptr` refuses leftovers such as "3x".
  if (ec != std::errc() || ptr != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<T>(value);
}

// The address of `host` ("1.2.3.4", "::1", "fe80::1%2"), IPv4-mapped ones as IPv4.
std::optional<SocketEnd> EndAddress(std::string_view host) {
  std::optional<uint32_t> zone;
  // "fe80::1%2" leaves zone 2 and host "fe80::1"; nothing after the '%' is an error, not zone 0.
  if (size_t pct = host.find('%'); pct != std::string_view::npos) {
    zone = DecimalUpTo<uint32_t>(host.substr(pct + 1), UINT32_MAX);
    if (!zone) return std::nullopt;
    host = host.substr(0, pct);
  }
  if (host.empty() || host.size() >= 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  unsigned char bytes[16] = {};
  if (host.find(':') == std::string_view::npos) {
    if (zone || ::inet_pton(AF_INET, text.c_str(), bytes) != 1) {
      return std::nullopt;
    }
    return SocketEnd::FromBytes(false, bytes, 0);
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::nullopt;
  return SocketEnd::FromBytes(true, bytes, 0, zone.value_or(0));
}

// The end in `text`: an address with its port ("a.b.c.d:port", "[v6]:port"), or without one,
// bracketed or not; `has_port` says which.
std::optional<SocketEnd> ParseEnd(std::string_view text, bool& has_port) {
  std::string_view host = text;
  std::string_view port;
  has_port = false;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    // For "[::1]:80" `close` is 4, so the host is the 3 characters "::1" and `rest` is ":80".
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      has_port = true;
    }
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // "[1.2.3.4]"
  } else if (size_t colon = host.find(':');
             colon != std::string_view::npos && colon == host.rfind(':')) {
    // Exactly one colon marks a port here. An unbracketed text with more, such as "::1", stays
    // whole and goes on as an IPv6 address without one.
    port = host.substr(colon + 1);  // "a.b.c.d:port"
    host = host.substr(0, colon);
    has_port = true;
  }
  auto end = EndAddress(host);
  if (!end) return std::nullopt;
  if (has_port) {
    auto p = DecimalUpTo<uint16_t>(port, 65535);
    if (!p) return std::nullopt;
    end->port = *p;
  }
  return end;
}

}  // namespace

SocketEnd SocketEnd::FromBytes(bool v6, const unsigned char* bytes, uint16_t port, uint32_t zone) {
  SocketEnd end;
  end.port = port;
  // The result keeps v6 false, zone 0 and zeros after the fourth byte, as for a plain IPv4
  // address; the defaulted operator== compares all of these.
  if (v6 && std::memcmp(bytes, kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
    std::memcpy(end.addr.data(), bytes + 12, 4);
    return end;
  }
  end.v6 = v6;
  std::memcpy(end.addr.data(), bytes, v6 ? 16 : 4);
  end.zone = v6 ? zone : 0;
  return end;
}

std::optional<SocketEnd> SocketEnd::FromSockaddr(const sockaddr_storage& address, unsigned len) {
  // The length is tested before the cast, so fields the system did not fill in are not read.
  if (address.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    return FromBytes(false, reinterpret_cast<const unsigned char*>(&a->sin_addr),
                     ntohs(a->sin_port));
  }
  if (address.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    // The kernel sets the scope of link-local (and link-scoped multicast) addresses only.
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    return FromBytes(true, reinterpret_cast<const unsigned char*>(&a->sin6_addr),
                     ntohs(a->sin6_port), a->sin6_scope_id);
  }
  return std::nullopt;
}

std::optional<SocketEnd> SocketEnd::ParseHost(std::string_view text) {
  bool has_port = false;
  return ParseEnd(text, has_port);
}

Result<SocketEnd> SocketEnd::Parse(std::string_view text) {
  bool has_port = false;
  auto end = ParseEnd(text, has_port);
  // The {:?} format quotes and escapes the input, which keeps control characters out of the
  // message.
  if (!end || !has_port) return Failf("malformed address {:?}", std::string(text));
  return *end;
}

std::string SocketEnd::AddressText() const {
  char host[64] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), host, sizeof host);
  return host;
}

std::string SocketEnd::Text() const {
  // IPv6 goes in brackets because its own colons would otherwise run into the port.
  if (!v6) return fmt::format("{}:{}", AddressText(), port);
  if (zone != 0) return fmt::format("[{}%{}]:{}", AddressText(), zone, port);
  return fmt::format("[{}]:{}", AddressText(), port);
}

bool SocketEnd::IsLoopback() const {
  if (!v6) return addr[0] == 127;
  static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  return addr == kLoopback;
}

// The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
bool SocketEnd::IsLinkLocal() const { return v6 && addr[0] == 0xfe && (addr[1] & 0xc0) == 0x80; }

std::array<unsigned char, 16> SocketEnd::Mapped() const {
  if (v6) return addr;
  std::array<unsigned char, 16> m{};
  std::memcpy(m.data(), kV4MappedPrefix, sizeof kV4MappedPrefix);
  std::memcpy(m.data() + 12, addr.data(), 4);
  return m;
}

}  // namespace corvalt::net

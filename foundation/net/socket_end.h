// One end of a TCP connection as the system gave it: what the check on who is calling is asked
// about, carried from accept(2) to the look-ups as the numbers the kernel gave.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/error.h"

struct sockaddr_storage;

namespace corvalt::net {

// An IPv4 address (IPv4-mapped IPv6 ones too, as the IPv4 address they carry) or an IPv6 one,
// the port, and for a link-local IPv6 address its zone: the index of the interface it is on, as
// the kernel numbers interfaces (sin6_scope_id). The same link-local address on two links is two
// addresses.
struct SocketEnd {
  bool v6 = false;
  std::array<unsigned char, 16> addr{};  // IPv4: the first 4 bytes
  uint16_t port = 0;
  uint32_t zone = 0;

  // The end a socket address holds (`len` bytes of it); nothing for another family or a short
  // address.
  static std::optional<SocketEnd> FromSockaddr(const sockaddr_storage& address, unsigned len);
  // The end of an address as the kernel holds it: 4 bytes for IPv4, 16 for IPv6 (IPv4-mapped
  // ones read as the IPv4 address they carry, without a zone).
  static SocketEnd FromBytes(bool v6, const unsigned char* bytes, uint16_t port, uint32_t zone = 0);
  // Reads the forms Text() writes: "1.2.3.4:80", "[::1]:80", "[fe80::1%2]:80". A zone is read
  // only as the interface index it is: a name is malformed, never looked up.
  static Result<SocketEnd> Parse(std::string_view text);
  // As Parse, for an address with or without its port ("::1", "[::1]", "127.0.0.1:80"); the
  // port is then 0.
  static std::optional<SocketEnd> ParseHost(std::string_view text);

  // "1.2.3.4:80", "[::1]:80", a link-local address with its zone: "[fe80::1%2]:80". For logs
  // and messages: the look-ups take the end itself.
  std::string Text() const;
  // The address alone, without port or zone ("1.2.3.4", "fe80::1").
  std::string AddressText() const;

  bool IsLoopback() const;   // 127.0.0.0/8, ::1
  bool IsLinkLocal() const;  // fe80::/10
  // The 16 bytes of the address as an IPv6 socket shows it: IPv4 addresses mapped.
  std::array<unsigned char, 16> Mapped() const;

  bool operator==(const SocketEnd&) const = default;
};

}  // namespace corvalt::net

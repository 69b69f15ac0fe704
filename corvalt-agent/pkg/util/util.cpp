#include "corvalt-agent/pkg/util/util.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "foundation/net/server.h"

namespace corvalt::agent::util {

namespace {

template <size_t N>
std::array<unsigned char, N> RandomBytes() {
  std::array<unsigned char, N> b{};
  // Without random bytes no id can be trusted to be unique; carrying on with a predictable one
  // would be worse than stopping.
  if (RAND_bytes(b.data(), static_cast<int>(N)) != 1) std::abort();
  return b;
}

void AppendHex(std::string& out, const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0x0F]);
  }
}

}  // namespace

Result<int> FindFreePort() {
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  if (!listener) return Fail(Error::Wrap(listener.error(), "finding free port"));
  // The listener closes on return: the port is free again, though not reserved for the caller.
  return listener->Port();
}

std::string GenerateRequestID() {
  auto b = RandomBytes<8>();
  std::string out;
  out.reserve(16);
  AppendHex(out, b.data(), b.size());
  return out;
}

std::string GenerateUUID() {
  auto b = RandomBytes<16>();
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out;
  out.reserve(36);
  const size_t groups[] = {4, 2, 2, 2, 6};
  size_t pos = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) out.push_back('-');
    AppendHex(out, b.data() + pos, groups[g]);
    pos += groups[g];
  }
  return out;
}

}  // namespace corvalt::agent::util

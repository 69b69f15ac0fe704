// The mock proxy's sniffing of a connection's first bytes: the protocol it detects (plain HTTP,
// CONNECT, TLS ClientHello), the target it extracts from a CONNECT line or the ClientHello's SNI,
// and the host name the interception certificate would be issued for.
#include "corvalt-mock-proxy/pkg/mockproxy/proxy.h"
#include "fuzz/input.h"

namespace {

namespace mockproxy = corvalt::mockproxy;

using corvalt::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view first(reinterpret_cast<const char*>(data), size);
  std::string_view protocol = mockproxy::DetectProtocol(first);
  Check(protocol == "HTTPS" || protocol == "HTTP" || protocol == "SOCKS5");
  if (auto sni = mockproxy::ExtractSNIFromClientHello(first)) Check(sni->size() <= size);
  auto target = mockproxy::ExtractTargetHostnameWithPort(first);
  if (target) {
    Check(protocol == "HTTPS");
    std::string host = mockproxy::HostOfTarget(*target);
    Check(host.size() <= target->size());
  }
  // The host part of any text as a target.
  (void)mockproxy::HostOfTarget(first);
  return 0;
}

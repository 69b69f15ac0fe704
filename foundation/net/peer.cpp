#include "foundation/net/peer.h"

#include <boost/asio/ip/address.hpp>

#include <string>

namespace corvalt::net {

bool IsLoopbackAddr(std::string_view addr) {
  std::string_view host = addr;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (host.find(':') == host.rfind(':') && host.find(':') != std::string_view::npos) {
    host = host.substr(0, host.find(':'));  // "a.b.c.d:port"
  }
  // A zone ("fe80::1%eth0") never names loopback.
  if (host.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (ip.is_v4()) return ip.to_v4().is_loopback();
  auto v6 = ip.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() &&
         boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
}

std::shared_ptr<Handler> RequireLoopback(std::shared_ptr<Handler> next) {
  return MakeHandler([next = std::move(next)](Request& req, ResponseWriter& w) {
    if (!IsLoopbackPeer(req)) {
      WriteError(w, "forbidden", 403);
      return;
    }
    next->Serve(req, w);
  });
}

}  // namespace corvalt::net

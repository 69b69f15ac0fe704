/*
 * Checks whether a TCP address accepts connections, and finds which local address leads to a
 * target. The TCP check resolves the name, then tries the endpoints one after another on a private
 * io_context that runs in the calling thread until there is a result, the time is up or the
 * context is cancelled. The address lookup uses only synchronous UDP calls and never runs its
 * io_context.
 */
#include "foundation/net/dial.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <functional>
#include <optional>
#include <string>

#include "foundation/net/client.h"
#include "foundation/net/internal/sockets.h"

namespace corvalt::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Splits "host:port" and "[v6]:port".
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  // The last colon is the separator, so the colons of a bracketed address stay in the host:
  // "[::1]:443" gives "::1" and "443".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(address.substr(colon + 1));
  return !port.empty();
}

}  // namespace

Status DialTCP(const Context& ctx, std::string_view address, std::chrono::milliseconds timeout) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return Failf("dial tcp {}: missing port in address", address);
  }
  if (auto err = ctx.Err()) return Fail(Error::Wrap(*err, fmt::format("dial tcp {}", address)));

  asio::io_context io;
  boost::system::error_code ec;
  auto endpoints = tcp::resolver(io).resolve(host, port, ec);
  if (ec) return Failf("dial tcp {}: lookup {}: {}", address, host, ec.message());
  if (endpoints.empty()) return Failf("dial tcp {}: lookup {}: no such host", address, host);

  // The endpoints are tried in turn on sockets opened close-on-exec (Asio's range connect
  // would open inheritable ones itself).
  tcp::socket socket(io);
  // Stays empty until the attempts are over; an engaged value that holds no error means connected.
  // Empty after the run therefore means the wait was cut short.
  std::optional<boost::system::error_code> result;
  auto it = endpoints.begin();
  // A std::function held by name, so that the body and the connect handler can call it again. It
  // captures locals by reference, which is sound because handlers run only inside run_for below,
  // while those locals exist.
  std::function<void()> try_next = [&] {
    if (it == endpoints.end()) return;
    // The iterator moves on before the attempt, so no endpoint is tried twice and "it == end"
    // already means that this one is the last.
    tcp::endpoint ep = *it++;
    boost::system::error_code e;
    // The socket of a failed attempt has to be closed before a new descriptor can be assigned; on
    // the first pass nothing is open and the error is ignored.
    socket.close(e);
    auto fd = internal::OpenSocket(ep.protocol().family(), ep.protocol().type(),
                                   ep.protocol().protocol(), e);
    if (!e) socket.assign(ep.protocol(), fd, e);
    // No asynchronous work was started here, so this branch must go on or set the result itself;
    // otherwise the run would end with none and be reported as a timeout.
    if (e) {
      if (it != endpoints.end()) {
        try_next();
      } else {
        result = e;
      }
      return;
    }
    socket.async_connect(ep, [&](const boost::system::error_code& ce) {
      // Only the last endpoint's error is kept; earlier ones are dropped when the next attempt
      // starts.
      if (ce && it != endpoints.end()) {
        try_next();
        return;
      }
      result = ce;
    });
  };
  try_next();
  // The context's cancellation ends the wait early; the deadline is the earlier of both.
  auto limit = timeout;
  if (auto left = ctx.Remaining()) {
    // With a timeout of 5000 ms and 1200 ms left in the context, the limit is 1200 ms.
    limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  }
  // stop() may be called from another thread. If it comes before run_for, the run returns at once.
  auto on_cancel = ctx.OnCancel([&io] { io.stop(); });
  io.run_for(limit);
  if (!result) {
    // The context's own error goes first, so a cancelled call is not reported as a timeout.
    if (auto err = ctx.Err()) return Fail(Error::Wrap(*err, fmt::format("dial tcp {}", address)));
    return Failf("dial tcp {}: i/o timeout", address);
  }
  if (*result) {
    if (*result == asio::error::connection_refused) {
      return Fail(Error::WrapWithMessage(
          kErrConnectionRefused, fmt::format("dial tcp {}: connect: connection refused", address)));
    }
    return Failf("dial tcp {}: connect: {}", address, result->message());
  }
  socket.close(ec);
  return Ok();
}

Result<std::string> LocalAddressToward(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return Failf("dial udp {}: missing port in address", address);
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Failf("dial udp {}: not an address", address);
  unsigned long port_number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  // The end check refuses trailing characters such as "80x". The range check must precede the cast
  // to 16 bits, which would turn 99999 into 34463.
  if (perr != std::errc() || end != port.data() + port.size() || port_number > 65535) {
    return Failf("dial udp {}: invalid port", address);
  }
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  asio::ip::udp::endpoint target(ip, static_cast<unsigned short>(port_number));
  socket.open(target.protocol(), ec);
  // Until it is connected, the socket has no particular local address to read.
  if (!ec) socket.connect(target, ec);
  if (ec) return Failf("dial udp {}: {}", address, ec.message());
  auto local = socket.local_endpoint(ec);
  if (ec) return Failf("dial udp {}: {}", address, ec.message());
  // The address has already been read, so an error from closing does not matter.
  socket.close(ec);
  return local.address().to_string();
}

}  // namespace corvalt::net

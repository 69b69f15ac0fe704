/*
 * Tests the local address lookup over loopback: that it reads back the right address without
 * sending a datagram, and that it refuses malformed targets.
 */
#include "foundation/net/dial.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

namespace corvalt::net {
namespace {

namespace asio = boost::asio;

// The route is chosen without a datagram: a receiver at the target sees nothing.
TEST(LocalAddressToward, ReadsTheChosenInterfaceWithoutSendingAnything) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back to build the target.
  asio::ip::udp::socket receiver(io,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string target = "127.0.0.1:" + std::to_string(receiver.local_endpoint().port());
  auto local = LocalAddressToward(target);
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(*local, "127.0.0.1");
  boost::system::error_code ec;
  EXPECT_EQ(receiver.available(ec), 0u);
  // available() also returns 0 when it fails, so the zero counts only if there was no error.
  EXPECT_FALSE(ec);
}

TEST(LocalAddressToward, RefusesWhatIsNotALiteralAddressWithAPort) {
  // "[::1]" has no port, yet its last colon splits it into "[:" and "1]"; it is refused because
  // "[:" is not an address.
  for (const char* bad :
       {"", "8.8.8.8", "example.com:80", "1.2.3.4:99999", "1.2.3.4:x", "[::1]", "1.2.3.4:"}) {
    auto r = LocalAddressToward(bad);
    EXPECT_FALSE(r) << bad << " gave " << r.value_or("");
  }
}

}  // namespace
}  // namespace corvalt::net

// Ports for programs under test that must be told their port before they start (they cannot
// listen on port 0 and report the port they got).
#pragma once

#include <chrono>
#include <string>

namespace corvalt::testing {

// A TCP port that is free on `host` now and lies below the system's ephemeral range: the system
// never hands such a port out on its own (to an outgoing connection or a listener on port 0), so
// the busy machine of a parallel test run cannot take it between this check and the program's
// start, as it can a port obtained by listening on port 0. 0 when none was found.
int UnusedFixedPort(const std::string& host = "127.0.0.1");

// A TCP socket connected to 127.0.0.1:`port`, whose reads give up after `read_timeout` (never
// when zero); -1 when the connection fails.
int DialLoopback(int port, std::chrono::milliseconds read_timeout = std::chrono::milliseconds(0));

}  // namespace corvalt::testing

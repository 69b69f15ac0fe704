// Ports for programs under test that must be told their port before they start (they cannot
// listen on port 0 and report the port they got).
#pragma once

#include <chrono>
#include <string>

namespace corvalt::testing {

// A TCP port that is free on `host` now, lies below the system's ephemeral range and is reserved
// for this test process until it ends. The system never hands such a port out on its own (to an
// outgoing connection or a listener on port 0), and the reservation keeps every other test
// process (of any build tree of this user) from picking it as well, however long this one takes
// to start the program that binds it. 0 when none was found.
int UnusedFixedPort(const std::string& host = "127.0.0.1");

// UnusedFixedPort with the port taken from [first, last]: the reservation's own tests, and a
// program whose port is fixed (first == last). 0 when every port of the range is reserved by
// another test process or busy on `host`.
int UnusedFixedPortIn(const std::string& host, int first, int last);

// Where the reservations live: "/tmp/corvalt-test-ports-<uid>" (the reservation's own tests put
// it elsewhere with CORVALT_TEST_PORTS_BASE), a folder of this user's that nobody else may use
// (0700), the same whatever TMPDIR a test sets. It holds one lock file per port, "<port>.lock",
// locked (flock) for as long as the process that reserved the port lives; the descriptor is
// close-on-exec, so the programs a test starts do not keep a reservation past its end.
std::string PortReservationFolder();

// A TCP socket connected to 127.0.0.1:`port`, whose reads give up after `read_timeout` (never
// when zero); -1 when the connection fails.
int DialLoopback(int port, std::chrono::milliseconds read_timeout = std::chrono::milliseconds(0));

}  // namespace corvalt::testing

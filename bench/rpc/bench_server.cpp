// Serves the RPC test service for the benchmark script (run.sh): plain HTTP on loopback, HTTP/1.1
// and h2c. Prints "listening <port>" and serves until it is terminated.
//
//   corvalt_rpc_bench_server [--write-requests=<dir>]
// With --write-requests it only writes the request bodies the load generator sends (ping.bin:
// a Connect unary body; ping.grpc.bin: the same message in gRPC's framing; count.bin: a stream
// body asking for 1000 messages, framed alike for Connect and gRPC) and exits.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "foundation/net/server.h"
#include "foundation/rpc/testdata/test_service.h"
#include "foundation/rpc/wire.h"

namespace {

int WriteRequests(const std::string& dir) {
  rpctest::PingRequest ping;
  ping.set_text("hello, benchmark");
  std::ofstream(dir + "/ping.bin", std::ios::binary) << ping.SerializeAsString();
  std::string ping_frame;
  corvalt::rpc::AppendEnvelope(ping_frame, 0, ping.SerializeAsString());
  std::ofstream(dir + "/ping.grpc.bin", std::ios::binary) << ping_frame;
  rpctest::PingRequest count;
  count.set_text("stream");
  count.set_count(1000);
  std::string frame;
  corvalt::rpc::AppendEnvelope(frame, 0, count.SerializeAsString());
  std::ofstream(dir + "/count.bin", std::ios::binary) << frame;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--write-requests=", 0) == 0) return WriteRequests(std::string(a.substr(17)));
  }
  auto [prefix, handler] =
      rpctest::NewTestServiceHandler(std::make_shared<corvalt::rpc::testing::TestService>());
  corvalt::net::ServerOptions opts;
  opts.handler = handler;
  corvalt::net::Server server(std::move(opts));
  if (auto st = server.Listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("listening %d\n", server.Port());
  std::fflush(stdout);
  auto st = server.Serve();
  return st ? 0 : 1;
}

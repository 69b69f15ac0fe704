// The test schema's service as our tests and benchmarks serve it: ping echoes, Count streams,
// both fail on request with a FailureInfo detail; leftOut keeps the unimplemented default.
#pragma once

#include "foundation/rpc/testdata/rpctest.rpc.h"

namespace corvalt::rpc::testing {

class TestService final : public rpctest::UnimplementedTestServiceHandler {
 public:
  Result<rpctest::PingResponse> Ping(ServerCall& call,
                                     const rpctest::PingRequest& request) override;
  Status Count(ServerCall& call, const rpctest::PingRequest& request,
               ServerStream<rpctest::PingResponse>& stream) override;
};

// The error a request with fail_code asks for.
Error RequestedFailure(const rpctest::PingRequest& request);

}  // namespace corvalt::rpc::testing

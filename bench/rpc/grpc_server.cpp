// The RPC test service on the gRPC project's own C++ server (its callback API), as the yardstick
// for our server's gRPC figures in run.sh. Plain HTTP/2 on loopback. Prints "listening <port>"
// and serves until it is terminated.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <memory>

#include "foundation/rpc/testdata/rpctest.grpc.pb.h"

namespace {

// Only the start of the text goes into the echo header, as our test service does.
constexpr size_t kEchoMax = 100;

class Writer final : public grpc::ServerWriteReactor<rpctest::PingResponse> {
 public:
  explicit Writer(const rpctest::PingRequest& request) : request_(request) { Next(); }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "write failed"));
      return;
    }
    Next();
  }
  void OnDone() override { delete this; }

 private:
  void Next() {
    if (index_ >= request_.count()) {
      Finish(grpc::Status::OK);
      return;
    }
    reply_.set_text(request_.text());
    reply_.set_index(index_++);
    StartWrite(&reply_);
  }

  rpctest::PingRequest request_;
  rpctest::PingResponse reply_;
  int index_ = 0;
};

class Service final : public rpctest::TestService::CallbackService {
  grpc::ServerUnaryReactor* ping(grpc::CallbackServerContext* ctx,
                                 const rpctest::PingRequest* request,
                                 rpctest::PingResponse* reply) override {
    ctx->AddInitialMetadata("x-echo-text", request->text().substr(0, kEchoMax));
    ctx->AddTrailingMetadata("x-trailer", "done");
    reply->set_text(request->text());
    reply->set_index(0);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerWriteReactor<rpctest::PingResponse>* Count(
      grpc::CallbackServerContext* ctx, const rpctest::PingRequest* request) override {
    ctx->AddInitialMetadata("x-echo-text", request->text().substr(0, kEchoMax));
    ctx->AddTrailingMetadata("x-trailer", "done");
    return new Writer(*request);
  }
};

}  // namespace

int main() {
  Service service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "grpc server did not start\n");
    return 1;
  }
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  server->Wait();
  return 0;
}

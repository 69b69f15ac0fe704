/*
 * Serves the test schema so that a request chooses its own outcome: text to echo, padding, a
 * delay, a number of messages and a failure. Ping and Count set their header and trailer first,
 * then wait, then fail if asked; Count sends its messages before the wait, so a requested failure
 * follows them.
 */
#include "foundation/rpc/testdata/test_service.h"

#include <chrono>

namespace corvalt::rpc::testing {

Error RequestedFailure(const rpctest::PingRequest& request) {
  rpctest::FailureInfo info;
  info.set_reason(request.fail_message());
  info.set_attempt(1);
  return WithDetail(NewError(CodeFromNumber(request.fail_code()), request.fail_message()), info);
}

namespace {

// Only the start of the text goes into the echo header: headers are small by nature.
constexpr size_t kEchoMax = 100;

rpctest::PingResponse Reply(const rpctest::PingRequest& request, int index) {
  rpctest::PingResponse r;
  r.set_text(request.text());
  r.set_index(index);
  if (request.pad_bytes() > 0) r.set_pad(std::string(request.pad_bytes(), 'x'));
  return r;
}

// Sleeps on the call's context, so a deadline or a caller that goes away ends the wait early and
// the context's error becomes the result.
Status Wait(ServerCall& call, int ms) {
  if (ms <= 0) return Ok();
  if (!call.ctx().SleepFor(std::chrono::milliseconds(ms))) return Fail(*call.ctx().Err());
  return Ok();
}

}  // namespace

Result<rpctest::PingResponse> TestService::Ping(ServerCall& call,
                                                const rpctest::PingRequest& request) {
  // Set before anything can fail, so error answers carry them as well.
  call.ResponseHeaders().Add("x-echo-text", request.text().substr(0, kEchoMax));
  call.ResponseTrailers().Add("x-trailer", "done");
  if (auto st = Wait(call, request.delay_ms()); !st) return Fail(st.error());
  if (request.fail_code() != 0) return Fail(RequestedFailure(request));
  return Reply(request, 0);
}

Status TestService::Count(ServerCall& call, const rpctest::PingRequest& request,
                          ServerStream<rpctest::PingResponse>& stream) {
  // Headers leave with the first Send, so they must be added before the loop.
  call.ResponseHeaders().Add("x-echo-text", request.text().substr(0, kEchoMax));
  call.ResponseTrailers().Add("x-trailer", "done");
  for (int i = 0; i < request.count(); ++i) {
    if (auto st = stream.Send(Reply(request, i)); !st) return st;
  }
  if (auto st = Wait(call, request.delay_ms()); !st) return st;
  if (request.fail_code() != 0) return Fail(RequestedFailure(request));
  return Ok();
}

}  // namespace corvalt::rpc::testing

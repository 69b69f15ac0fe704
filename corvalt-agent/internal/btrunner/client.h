// The execution agent's client of the BT Runner's five Connect services. One per runner process,
// shared by every task of a run: each method is exactly one call with the caller's context (no
// retries, no time-outs of its own) and fails with a fixed prefix around the runner's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/rpc/client.h"

namespace btagent {
class BTAgentSessionServiceClient;
class BTAgentHealthServiceClient;
class BTAgentEventServiceClient;
class BTAgentDebugServiceClient;
class BTAgentScreencastServiceClient;
// The messages are only named here: the session service's generated header alone is 28k lines,
// and most users of the client pass the runner around without touching a message. Sources that
// build or read them include the service's header (session_spec.h for the session service).
// The enum's underlying type is the one protoc gives every enum.
class CreateSessionResponse;
class DebugControlRequest;
class DebugControlResponse;
class DebugEvent;
class ExecuteSessionResponse;
class ExecutionEvent;
class GetArtifactRequest;
class GetArtifactResponse;
class GetDeviceCapabilitiesResponse;
class GetMobileSessionInfoResponse;
class HealthCheckResponse;
class ImportTestCaseResponse;
class InvokeHookResponse;
class ScreencastFrame;
class StartDebugRequest;
class StartDebugResponse;
enum ImportPayloadType : int;
}  // namespace btagent

namespace corvalt::agent::btrunner {

// What a session is created with and one hook call (session_spec.h).
struct SessionSpec;
struct HookInvocation;
using StringMap = std::map<std::string, std::string>;

using EventStream = rpc::ClientStream<btagent::ExecutionEvent>;
using DebugEventStream = rpc::ClientStream<btagent::DebugEvent>;

// The runner's screencast: decoded JPEG frames, one task reading.
class ScreencastStream {
 public:
  explicit ScreencastStream(std::unique_ptr<rpc::ClientStream<btagent::ScreencastFrame>> stream);

  // True with the next non-empty frame in Frame(); false at the end of the stream or on a
  // failure (then in Err()). Frames that decode to nothing are skipped.
  bool Receive();
  const std::string& Frame() const { return frame_; }
  const std::optional<Error>& Err() const { return err_; }
  // Ends the exchange (a stream still open is cancelled at the runner).
  Status Close();

 private:
  std::unique_ptr<rpc::ClientStream<btagent::ScreencastFrame>> stream_;
  std::string frame_;
  std::optional<Error> err_;
};

class Client {
 public:
  // `base_url` is "http://127.0.0.1:<gRPC port>".
  Client(std::string base_url, const log::Logger& logger);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Pins the runner version that WaitForReady compares against; empty means no comparison.
  // Called before the client is shared.
  void ExpectVersion(std::string version) { expected_version_ = std::move(version); }
  const std::string& BaseURL() const { return base_url_; }

  Result<btagent::HealthCheckResponse> HealthCheck(const Context& ctx) const;
  Result<btagent::CreateSessionResponse> CreateSession(const Context& ctx,
                                                       const SessionSpec& spec) const;
  Result<btagent::ExecuteSessionResponse> ExecuteSession(const Context& ctx,
                                                         std::string_view session_id,
                                                         std::string_view test_file) const;
  // `bundles_json` empty sends no bundles field at all.
  Result<btagent::ImportTestCaseResponse> ImportTestCase(const Context& ctx,
                                                         std::string_view session_id, int64_t id,
                                                         std::string_view payload,
                                                         std::string_view bundles_json,
                                                         btagent::ImportPayloadType type) const;
  // A runner answering "not destroyed" is only a warning.
  Status DestroySession(const Context& ctx, std::string_view session_id) const;
  Result<std::unique_ptr<EventStream>> StreamExecutionProgress(const Context& ctx,
                                                               std::string_view session_id) const;
  Result<btagent::StartDebugResponse> StartDebug(const Context& ctx,
                                                 const btagent::StartDebugRequest& request) const;
  Result<std::unique_ptr<DebugEventStream>> StreamDebugEvents(const Context& ctx,
                                                              std::string_view session_id) const;
  Result<btagent::DebugControlResponse> Control(const Context& ctx,
                                                const btagent::DebugControlRequest& request) const;
  Result<btagent::GetArtifactResponse> GetArtifact(
      const Context& ctx, const btagent::GetArtifactRequest& request) const;
  // The base64 text of the current page's screenshot ("" when the runner has data but sent
  // none); "live screenshot: no page available" without a page.
  Result<std::string> GetLiveScreenshot(const Context& ctx, std::string_view session_id) const;
  Result<btagent::GetDeviceCapabilitiesResponse> GetDeviceCapabilities(
      const Context& ctx, std::string_view session_id) const;
  Result<btagent::GetMobileSessionInfoResponse> GetMobileSessionInfo(
      const Context& ctx, std::string_view session_id) const;
  Result<btagent::InvokeHookResponse> InvokeHook(const Context& ctx,
                                                 const HookInvocation& hook) const;
  Result<std::unique_ptr<ScreencastStream>> StreamFrames(const Context& ctx,
                                                         std::string_view session_id,
                                                         int32_t quality, int32_t max_width,
                                                         int32_t max_height) const;

  // Polls HealthCheck every `interval` (the first check after one interval) until the runner
  // serves: "BT Runner not ready after <timeout>" when `timeout` passes first, the context's
  // error when it ends first. A version other than the pinned one only warns. With
  // `holds_port`, a serving answer counts only once it tells that the runner itself listens on
  // the port: the port was free when picked, not reserved, and until the runner binds it another
  // program that took it meanwhile (another run's runner) may be the one answering.
  Status WaitForReady(const Context& ctx, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds interval,
                      const std::function<bool()>& holds_port = nullptr) const;

 private:
  std::string base_url_;
  std::string expected_version_;
  log::Logger logger_;
  std::unique_ptr<btagent::BTAgentSessionServiceClient> session_;
  std::unique_ptr<btagent::BTAgentHealthServiceClient> health_;
  std::unique_ptr<btagent::BTAgentEventServiceClient> event_;
  std::unique_ptr<btagent::BTAgentDebugServiceClient> debug_;
  std::unique_ptr<btagent::BTAgentScreencastServiceClient> screencast_;
};

// Go's duration text of a whole number of milliseconds ("30s", "2s", "1m30s", "500ms"), as the
// runner's start-up messages show time-outs.
std::string DurationText(std::chrono::milliseconds d);

}  // namespace corvalt::agent::btrunner

// The execution agent's client of the BT Runner's five Connect services. One per runner process,
// shared by every task of a run: each method is exactly one call with the caller's context (no
// retries, no time-outs of its own) and fails with a fixed prefix around the runner's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "btagent/BTAgentDebugService.pb.h"
#include "btagent/BTAgentEventService.pb.h"
#include "btagent/BTAgentHealthService.pb.h"
#include "btagent/BTAgentScreencastService.pb.h"
#include "btagent/BTAgentSessionService.pb.h"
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
}  // namespace btagent

namespace corvalt::agent::btrunner {

// What a runner session is created with; absent messages are not sent.
struct SessionSpec {
  std::string ProjectDir;
  std::string WorktreeBaseDir;
  btagent::Platform Platform = btagent::PLATFORM_UNSPECIFIED;
  std::optional<btagent::BrowserConfig> BrowserConfig;
  std::optional<btagent::AppiumConfig> AppiumConfig;
  std::optional<btagent::ExecutionMetadata> ExecutionMetadata;
  std::optional<btagent::EnvironmentTestData> EnvironmentTestData;
  std::string TestDataEncryptionKey;     // secret: never logged
  std::string RawTestDataEncryptionKey;  // secret: never logged
};

using StringMap = std::map<std::string, std::string>;

// One post-plan hook call.
struct HookInvocation {
  std::string FullyQualifiedName;
  std::string BundlePath;
  btagent::HookType HookType = btagent::HOOK_TYPE_UNSPECIFIED;
  StringMap TestData;
  StringMap Environment;
  StringMap RuntimeVariables;
  std::optional<btagent::ExecutionMetadata> ExecutionMetadata;
  std::optional<btagent::Permissions> Permissions;
  std::optional<btagent::RunResultProto> RunResult;
  std::optional<btagent::CICDCredentialsProto> CICDCredentials;  // holds a password
  std::string JunitFetchURL;
  std::string SessionID;
};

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
  // error when it ends first. A version other than the pinned one only warns.
  Status WaitForReady(const Context& ctx, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds interval) const;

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

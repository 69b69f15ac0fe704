// Accessibility capture of one test case: after a step marked for accessibility testing has
// completed, the page's accessibility DOM and a screenshot are fetched from the BT Runner, stored
// at the presigned URLs that came with the step, and submitted to the accessibility service with
// a callback description. A capture never affects the step or the run: every failure is logged
// and ends that capture only. The streamer owns one AccessibilityCapture per test case, runs
// Submit on a task of its own (TaskContext) and counts it on its upload wait group.
//
// The run's accessibility key is a secret: it travels in the submission's Authorization header
// and callback metadata, only over https (plain http to a loopback address aside), and never
// reaches a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "btagent/BTAgentSessionService.pb.h"
#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::btrunner {
class Client;
}

namespace corvalt::agent::upload {

// What the capture needs of the BT Runner.
class A11yRunnerClient {
 public:
  virtual ~A11yRunnerClient() = default;
  virtual Result<btagent::GetArtifactResponse> GetArtifact(
      const Context& ctx, const btagent::GetArtifactRequest& request) const = 0;
  virtual Result<btagent::GetDeviceCapabilitiesResponse> GetDeviceCapabilities(
      const Context& ctx, std::string_view session_id) const = 0;
};
std::shared_ptr<A11yRunnerClient> NewBTRunnerA11yClient(const btrunner::Client& bt);

// Raw web-application calls: a JSON POST with a bearer token, and a presigned PUT.
class WebappRawClient {
 public:
  virtual ~WebappRawClient() = default;
  virtual Result<webapp::Response> Post(const Context& ctx, std::string_view url,
                                        std::string_view token, std::string_view body) const = 0;
  virtual Result<webapp::Response> PutRaw(const Context& ctx, std::string_view url,
                                          std::string_view content_type,
                                          std::string body) const = 0;
};
std::shared_ptr<WebappRawClient> NewWebappRawClient(std::shared_ptr<const webapp::Client> client);

// The parts of a step definition the capture reads.
struct A11yStep {
  int64_t ID = 0;  // the test step id
  std::string Action;
  std::optional<std::string> StepNumber;
  std::optional<int64_t> Index;
  std::optional<bool> AccessibilityEnabled;  // the step's own flag
  std::optional<models::AccessibilityTestingDetailsEntity> AccessibilityDetails;
};

struct AccessibilityConfig {
  std::shared_ptr<const A11yRunnerClient> BTClient;
  std::string SessionID;
  std::string AccessibilityApiKey;  // secret: never logged
  std::optional<bool> IsAccessibilityTestEnabled;
  std::string TestCaseName;
  std::shared_ptr<const WebappRawClient> WebappClient;
  // The page URL recorded from the step's completion event ("" when none); the streamer reads
  // its map under its own lock.
  std::function<std::string(int64_t step_id)> PageURLForStep;
};

// The device description sent with a submission (an empty object for web sessions).
struct A11yDeviceInfo {
  std::string DeviceName;
  std::string PackageName;
  std::string BundleID;
  std::string DeviceWidth;
  std::string DeviceHeight;
  int64_t ScreenDensity = 0;
};

inline constexpr std::chrono::seconds kA11yCaptureTimeout{60};

class AccessibilityCapture {
 public:
  AccessibilityCapture(AccessibilityConfig config, const log::Logger& logger);

  // The gate: true only for a step with accessibility details and its accessibility flag set,
  // in a run with accessibility testing on, an accessibility key and a web-application client.
  // `step` is null when the streamer has no definition; `result_status` is only logged.
  bool ShouldRun(const A11yStep* step, int64_t step_id, std::string_view result_status) const;

  // The whole capture of one step (blocking; returns when it has ended, whatever happened).
  void Submit(const Context& ctx, const A11yStep& step, int64_t step_id,
              std::optional<int32_t> execution_index);

  // The context a capture task runs under: the stream context's request values without its
  // cancellation, limited to 60 seconds, so a capture outlives the end of the event stream.
  static Context::WithCancelResult TaskContext(const Context& stream_ctx);

 private:
  struct DeviceCaps {
    std::string platform;
    A11yDeviceInfo info;
  };
  const DeviceCaps& ResolveDeviceCaps(const Context& ctx);
  Result<std::string> FetchArtifactBytes(const Context& ctx, int64_t step_id,
                                         btagent::ArtifactContentType type,
                                         std::optional<int32_t> execution_index) const;
  bool FetchAndUploadArtifacts(const Context& ctx, const A11yStep& step, int64_t step_id,
                               std::optional<int32_t> execution_index) const;
  models::StringMap BuildCallbackMetadata(const A11yStep& step, const DeviceCaps& caps) const;
  void PostEnqueue(const Context& ctx, const A11yStep& step, int64_t step_id,
                   const DeviceCaps& caps, models::StringMap metadata) const;

  const AccessibilityConfig config_;
  const log::Logger logger_;
  std::once_flag device_caps_once_;
  DeviceCaps device_caps_;  // written once under device_caps_once_
};

// The submission body (every key left out when empty, deviceInfo always present).
std::string EncodeIngestRequest(std::string_view platform_name, std::string_view page_source_url,
                                const A11yDeviceInfo& device, std::string_view image_url,
                                std::string_view result_upload_url, std::string_view callback_url,
                                const models::StringMap& metadata,
                                std::string_view submission_base_url);

// True for an https URL, or plain http to a loopback host (localhost in any case, or a loopback
// address: see net::IsLoopbackHost).
bool SecureOrLoopbackURL(std::string_view url);

}  // namespace corvalt::agent::upload

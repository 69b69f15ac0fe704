// The machine agent's client of the web application's REST API: one operation per endpoint with
// its request and reply records. Everything the agent says to the web application goes through
// it (registration, heartbeat, run polling, the streaming token, upgrades, assets, diagnostics,
// the web-server certificate, devices, execution dispatch). Two reply statuses become fixed
// errors that callers compare by identity: 401 on any call is kErrUnauthorized, 404 on a call
// about the agent itself is kErrAgentDeleted. Nothing is logged here: tokens and keys pass
// through it.
//
// Read-only after New: one Client serves every task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvalt-client/internal/devices/devices.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/net/http.h"

namespace corvalt::client::httpclient {
class Client;
}

namespace corvalt::client::webapp {

// Any call answered 401.
extern const Error kErrUnauthorized;  // "webapp rejected credential"
// A call about the agent itself (heartbeat, run poll, streaming token, upgrade details and
// status) answered 404: the web application no longer knows this machine.
extern const Error kErrAgentDeleted;  // "agent deleted on webapp"

// Operating-system codes of AgentDTO.OS.
inline constexpr int kOSUnknown = 0;
inline constexpr int kOSWindows = 2;
inline constexpr int kOSMacOS = 3;
inline constexpr int kOSLinux = 4;
// The code of the host's own operating system, as the heartbeat and the system-information
// route report it.
#if defined(_WIN32)
inline constexpr int kHostOS = kOSWindows;
#else
inline constexpr int kHostOS = kOSLinux;
#endif

// ---- request records ----

struct RegisterRequest {
  std::string Title;  // omitted when empty
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::string JwtAPIKey;  // omitted when empty
};

struct SystemDTO {
  std::string HostName;   // omitted when empty
  std::string OSType;     // omitted when empty
  std::string OSVersion;  // omitted when empty
  int64_t SystemType = 0;
  int64_t AgentHttpsPort = 0;  // omitted when 0
};

struct PathsDTO {
  std::string RootDir;
  std::string DataDir;
  bool LegacyDataDirPresent = false;
  bool Migrated = false;
};

// The heartbeat's body.
struct AgentDTO {
  std::string UniqueID;
  std::string HostName;
  int64_t OS = kOSUnknown;
  std::string OSVersion;
  std::optional<SystemDTO> System;                           // omitted when absent
  std::optional<std::vector<devices::Browser>> BrowserList;  // null when absent
  std::vector<devices::Device> DeviceList;                   // omitted when empty
  bool MobileEnabled = false;
  bool IsDocker = false;
  int64_t AgentHttpsPort = 0;
  std::string AgentVersion;       // omitted when empty
  std::string ExecutionMode;      // omitted when empty
  std::optional<PathsDTO> Paths;  // omitted when absent
};

// Status texts of UpgradeStatusUpdate.
inline constexpr char kUpgradeRunning[] = "RUNNING";

struct UpgradeStatusUpdate {
  std::string Status;
  std::string Message;
};

struct BundleNotice {
  std::string ReadURL;
  int64_t SizeBytes = 0;
  bool Truncated = false;
  int64_t Parts = 0;  // omitted when 0
};

// The log bundle to upload (not JSON).
struct BundleUploadRequest {
  std::string AgentUUID;
  std::string JWT;
  std::string Path;  // the bundle file on disk
};

// ---- reply records ----

struct RegisterResponse {
  std::string UniqueID;
  std::string JwtAPIKey;
};

struct AgentSettings {
  std::string LogLevel;
  bool IsActive = false;
  bool IsObsolete = false;
  int64_t PollIntervalSeconds = 0;
  int64_t HeartbeatIntervalSeconds = 0;
  bool UseChromeForTesting = false;
  bool SendLogs = false;
  std::string LatestSkiffVersion;
  bool ForceUpgradeSkiff = false;
  std::string DispatchMode;
};

// The trace headers of a poll reply ("X-Request-Id", "X-Tenant-Schema", "X-Origin-Request-Id");
// empty when absent.
struct TraceHeaders {
  std::string RequestID;
  std::string TenantSchema;
  std::string OriginRequestID;
};

struct EnvSettings {
  std::string TenantID;  // "tenant_id"
};

// One dispatched execution environment.
struct Environment {
  int64_t EnvironmentResultID = 0;
  std::string DedupID;
  int64_t ExecutionRunID = 0;
  std::string Name;
  std::string AgentDeviceUUID;
  std::optional<devices::IosWdaDetails> IosWdaDetails;
  std::string Runtime;
  webapp::EnvSettings EnvSettings;
  // The environment's JSON exactly as received: what the execution engine is given.
  std::string Raw;

  // envSettings.tenant_id when not empty, else the trace's tenant schema.
  std::string TenantID(const TraceHeaders& trace) const;
};

// One environment from its JSON text (an element of the poll reply, or a pushed one), with the
// text kept as its raw JSON.
Result<Environment> DecodeEnvironment(std::string_view raw);

struct FetchResult {
  std::vector<Environment> Environments;  // in reply order
  TraceHeaders Trace;
};

// The bodies of the heartbeat reply and the run poll's reply (with its trace headers), decoded as
// the client's calls decode them.
Result<AgentSettings> DecodeAgentSettings(std::string_view body);
Result<FetchResult> DecodeFetchResult(std::string_view body, const net::Headers& header);

struct StreamingToken {
  std::string Token;
  std::string GatewayURL;
  int64_t ExpiresInSeconds = 0;
};

struct UpgradeDetails {
  bool UpgradeAvailable = false;
  bool ShouldUpgradeAgentStarter = false;
  std::string LatestAgentVersion;
  std::string UpgradePackageDownloadURL;
  std::string UpgradeManagerDownloadURL;
};

struct WebServerConfig {
  std::string CertificatePresignedURL;
  std::string Certificate;  // decoded from Base64: the PKCS#12 keystore
  std::string Key;          // decoded from Base64: the keystore's password
  int64_t HttpPort = 0;
  int64_t HttpsPort = 0;
};

// The body of the web-server certificate reply (Base64 members decoded).
Result<WebServerConfig> DecodeWebServerConfig(std::string_view body);

struct LogUploadURLs {
  std::string WriteAccessURL;
  std::string ReadAccessURL;
};

struct AssetVersion {
  std::string URL;
  std::string ExtensionURL;
  std::string ZipURL;
  std::string ZipSha256URL;
  std::string Version;
  std::string IeRecorderContentScriptURL;

  // URL when not empty, else ExtensionURL when not empty, else ZipURL.
  std::string DownloadURL() const;
};

struct Options {
  // Epoch milliseconds for the stop-environment times; the system clock by default.
  std::function<int64_t()> now_ms;
};

class Client {
 public:
  // Use New.
  Client(std::string base_url, std::shared_ptr<httpclient::Client> http, Options options);

  const std::string& BaseURL() const { return base_; }
  const std::shared_ptr<httpclient::Client>& HTTP() const { return http_; }

  // Registration: the bearer is the auto-registration or activation key.
  Result<RegisterResponse> AutoRegister(const Context& ctx, std::string_view key,
                                        const RegisterRequest& req) const;
  Result<RegisterResponse> Activate(const Context& ctx, std::string_view key,
                                    const RegisterRequest& req) const;

  // Heartbeat.
  Result<AgentSettings> UpdateAgentDetails(const Context& ctx, std::string_view uuid,
                                           std::string_view token, const AgentDTO& dto) const;
  // Run poll.
  Result<FetchResult> FetchPendingExecutions(const Context& ctx, std::string_view uuid,
                                             std::string_view token, int64_t active_count) const;

  Status FailEnvironmentResult(const Context& ctx, int64_t id, std::string_view token,
                               std::string_view message) const;
  Status StopEnvironmentResult(const Context& ctx, int64_t id, std::string_view token,
                               std::string_view message) const;

  Result<StreamingToken> FetchStreamingToken(const Context& ctx, std::string_view uuid,
                                             std::string_view token) const;

  // `arch` is sent only when not empty.
  Result<UpgradeDetails> FetchUpgradeDetails(const Context& ctx, std::string_view uuid,
                                             std::string_view token,
                                             std::string_view current_version,
                                             std::string_view arch) const;
  Status ReportUpgradeStatus(const Context& ctx, std::string_view uuid, std::string_view token,
                             const UpgradeStatusUpdate& update) const;

  // `request` (JSON) is sent unchanged; the reply JSON comes back as received.
  Result<std::string> FetchWebDriverSettings(const Context& ctx, std::string_view request,
                                             std::string_view token) const;

  // The web-server certificate; sent without credentials.
  Result<webapp::WebServerConfig> WebServerConfig(const Context& ctx) const;

  Status CreateDevice(const Context& ctx, std::string_view uuid, std::string_view token,
                      const devices::Device& device) const;
  Status UpdateDevice(const Context& ctx, std::string_view uuid, std::string_view token,
                      std::string_view udid, const devices::Device& device) const;
  Status SyncDeviceStatus(const Context& ctx, std::string_view uuid, std::string_view token) const;

  Result<webapp::LogUploadURLs> LogUploadURLs(const Context& ctx, std::string_view uuid,
                                              std::string_view token) const;
  Status NotifyLogBundle(const Context& ctx, std::string_view uuid, std::string_view token,
                         const BundleNotice& notice) const;
  Status UploadLogBundle(const Context& ctx, const BundleUploadRequest& req) const;

  // The presigned PUT address of a run's execution log.
  Result<std::string> DeviceLogUploadURL(const Context& ctx, std::string_view uuid,
                                         int64_t env_result_id, std::string_view token) const;

  // `path` begins with "/" (a version path with the agent UUID filled in).
  Result<AssetVersion> FetchAssetVersion(const Context& ctx, std::string_view path,
                                         std::string_view token) const;
  Result<std::string> FetchPresignedURL(const Context& ctx, std::string_view path,
                                        std::string_view token) const;

  // HEAD of `path` without credentials; any reply counts, except a 502, 503 or 504 that lasts
  // through the repeats.
  Status Ping(const Context& ctx, std::string_view path) const;

 private:
  std::string base_;
  std::shared_ptr<httpclient::Client> http_;
  Options options_;
};

std::shared_ptr<Client> New(std::string base_url, std::shared_ptr<httpclient::Client> h,
                            Options options = {});

// The operating system's version as the heartbeat and the system-information route report it:
// on Windows the version name of WindowsVersionName, elsewhere VERSION_ID of /etc/os-release.
// Computed on the first call and kept for the life of the process; "" when it cannot be read.
std::string HostOSVersion();

// The Windows version name of the text of [System.Environment]::OSVersion.Version: "6.1" -> "7",
// "6.2" -> "8", "6.3" -> "8.1", "10.0.<build>" -> "11" from build 22000, else "10"; anything
// else unchanged.
std::string WindowsVersionName(std::string_view version);

// VERSION_ID of an os-release file's text, quotes removed; "" when absent.
std::string OSReleaseVersionID(std::string_view os_release);

}  // namespace corvalt::client::webapp

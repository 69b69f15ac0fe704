// Configuration of corvalt-agent: built-in YAML defaults, then CV_ environment variables, then
// two flags. Built once before logging exists and read-only afterwards (the recorder mode fills
// three empty fields from its session payload before anything else reads them).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/duration.h"
#include "foundation/base/error.h"

namespace corvalt::agent::config {

// The most step results one upload may carry.
inline constexpr int64_t kMaxStepResultBatchSize = 10000;

using EmbeddedFiles = std::map<std::string, std::string_view>;

// The files built into the program ("configs/config.yaml").
const EmbeddedFiles& BuiltinFiles();

// The version this build reports ("" for a build without one).
std::string_view BuildVersion();

namespace AgentMode {
inline constexpr std::string_view kStandalone = "standalone";
inline constexpr std::string_view kExecutor = "executor";
inline constexpr std::string_view kOrchestrator = "orchestrator";
inline constexpr std::string_view kRecorder = "recorder";
}  // namespace AgentMode

struct RedisConfig {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;
  bool SSL = false;
  std::string Password;  // secret: never logged
  int64_t StreamMaxLen = 0;
};

struct Config {
  std::string AppName;
  std::string AgentVersion;
  std::string AgentType;
  std::string AgentMode;
  std::string DataDir;
  std::string RootDir;
  std::string AppServerURL;
  int64_t HTTPPort = 0;
  // Address the standalone HTTP server listens on. Run requests name add-on bundles that get
  // downloaded and run, so the default is loopback; "0.0.0.0" opens it to the network.
  std::string HTTPHost;
  // Exact origins ("http://localhost:5173") of pages that may call the local debugger server
  // and the recording front besides the web application's own (CV_ALLOWED_ORIGINS, separated
  // by commas). Empty: only the web application's pages.
  std::vector<std::string> AllowedOrigins;
  // Users of this machine besides the agent's own and root whose programs may call its local
  // servers (CV_ALLOWED_LOCAL_USERS: user names or ids separated by commas or spaces).
  std::vector<uint32_t> AllowedLocalUsers;
  int64_t HTTPSPort = 0;
  int64_t DebuggerPort = 0;
  int64_t DebuggerHTTPSPort = 0;
  std::string BTNodePath;
  std::string BTAgentPath;
  std::string BTAgentExpectedVersion;
  Duration BTRunnerStartupTimeout{};
  Duration BTRunnerShutdownTimeout{};
  std::string PayloadPath;
  std::string MetadataPath;
  std::string EnvResultID;
  std::string TenantSchema;
  bool LocalExecution = false;
  std::string StarterCallbackURL;
  // Trusted roots for the starter's certificate instead of the system's (CV_STARTER_CA_FILE).
  std::string StarterCAFile;
  std::string ExecUUID;
  std::string TLSCertPath;
  std::string TLSKeyPath;
  std::string TraceRequestID;
  std::string TraceOriginRequestID;
  std::string SessionID;
  std::string AppiumURL;
  std::string DeviceUDID;
  std::string DeviceOS;
  std::string WebappJWT;  // secret: never logged
  std::string AgentUUID;
  std::string ExecutorBackend;
  std::string ExecutorImage;
  std::string K8sNamespace;
  std::string ExecutorCPURequest;
  std::string ExecutorMemoryRequest;
  std::string ExecutorCPULimit;
  std::string ExecutorMemoryLimit;
  int64_t ExecutorTimeout = 0;
  int64_t ExecutorTTL = 0;
  std::string ExecutorServiceAccount;
  std::string ExecutorNodeSelector;
  std::string ExecutorLoggingLevel;
  std::string APIStepNode;
  std::string APIStepSidecarEntry;
  std::string APIStepHost;
  int64_t StepResultBatchSize = 0;
  std::string StackName;
  std::string VideoRecorderType;
  bool IsDocker = false;
  bool IsHeadless = false;
  bool IsService = false;
  bool IsTerminalAgent = false;
  bool IsMobileDisabled = false;
  std::string ChromePath;
  std::string EdgePath;
  std::string FirefoxPath;
  std::string IEPath;
  bool DelegateSSLValidation = false;
  bool AutoDetectProxy = false;
  bool UseSystemProxy = false;
  std::string NonProxyHosts;
  std::string APMHostType;
  std::string LoggingLevel;
  bool Verbose = false;
  int64_t TarnwickPort = 0;
  RedisConfig Redis;
  bool CloudDebuggerEnabled = false;
  std::string PodName;
  bool OlvaneConfigEnabled = false;

  // nil or the first failed check.
  Status Validate() const;
};

// The two folders the application works under, copied from the configuration once loaded.
struct Paths {
  std::string DataDir;
  std::string RootDir;

  std::string LogsDir() const;          // <data>/logs
  std::string AddonCacheDir() const;    // <data>/cache/bt-addons
  std::string VideosDir() const;        // <data>/temp/videos
  std::string SidecarEntry() const;     // <root>/api-step-sidecar/dist/main.js
};

Paths PathsFrom(const Config& cfg);

// Joins path pieces with the platform's separator (no separator doubled).
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Returned by Load when the flags asked the program to end: `-help`, `-h` (status 0) or a flag
// error (status 2). What the user needs to see has already been written.
struct ExitRequest : ErrorDetail {
  explicit ExitRequest(int c) : code(c) {}
  int code;
};

struct LoadOptions {
  // Environment lookup; nullopt for an unset variable. Defaults to the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::ostream* out = nullptr;  // help text; defaults to std::cout
  std::ostream* err = nullptr;  // flag parser messages; defaults to std::cerr
};

// Builds the configuration from the built-in files and the arguments after the program name.
Result<Config> Load(const EmbeddedFiles& files, const std::vector<std::string>& args,
                    const LoadOptions& options = {});

}  // namespace corvalt::agent::config

#include "corvalt-agent/internal/config/config.h"

#include <charconv>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "foundation/base/strings.h"
#include "foundation/net/peer.h"

#ifndef CORVALT_AGENT_BUILD_VERSION
#define CORVALT_AGENT_BUILD_VERSION ""
#endif

namespace corvalt::agent::config {

std::string_view BuildVersion() { return CORVALT_AGENT_BUILD_VERSION; }

namespace {

constexpr std::string_view kDefaultsName = "configs/config.yaml";
constexpr std::string_view kFlagSetName = "corvalt-agent";
constexpr std::string_view kDocsURL = "https://docs.corvalt.com/agent";

using Getenv = std::function<std::optional<std::string>(const std::string&)>;

std::optional<std::string> ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// ---- YAML defaults -------------------------------------------------------------------------

template <typename T>
void Take(const YAML::Node& doc, const char* key, T& field) {
  if (auto n = doc[key]; n && !n.IsNull()) field = n.as<T>();
}

void TakeDuration(const YAML::Node& doc, const char* key, Duration& field) {
  auto n = doc[key];
  if (!n || n.IsNull()) return;
  auto d = ParseDuration(n.as<std::string>());
  if (!d) throw YAML::ParserException(n.Mark(), d.error().Message());
  field = *d;
}

Status DecodeDefaults(std::string_view text, Config& c) {
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    if (!doc || doc.IsNull()) return Ok();
    if (!doc.IsMap()) return Failf("yaml: the document is not a mapping");
    Take(doc, "app_name", c.AppName);
    Take(doc, "agent_version", c.AgentVersion);
    Take(doc, "agent_type", c.AgentType);
    Take(doc, "agent_mode", c.AgentMode);
    Take(doc, "app_server_url", c.AppServerURL);
    Take(doc, "http_port", c.HTTPPort);
    Take(doc, "http_host", c.HTTPHost);
    Take(doc, "https_port", c.HTTPSPort);
    Take(doc, "debugger_port", c.DebuggerPort);
    Take(doc, "debugger_https_port", c.DebuggerHTTPSPort);
    Take(doc, "bt_node_path", c.BTNodePath);
    Take(doc, "bt_agent_path", c.BTAgentPath);
    Take(doc, "bt_agent_expected_version", c.BTAgentExpectedVersion);
    TakeDuration(doc, "bt_runner_startup_timeout", c.BTRunnerStartupTimeout);
    TakeDuration(doc, "bt_runner_shutdown_timeout", c.BTRunnerShutdownTimeout);
    Take(doc, "executor_payload_path", c.PayloadPath);
    Take(doc, "executor_metadata_path", c.MetadataPath);
    Take(doc, "executor_backend", c.ExecutorBackend);
    Take(doc, "executor_image", c.ExecutorImage);
    Take(doc, "k8s_namespace", c.K8sNamespace);
    Take(doc, "executor_cpu_request", c.ExecutorCPURequest);
    Take(doc, "executor_memory_request", c.ExecutorMemoryRequest);
    Take(doc, "executor_cpu_limit", c.ExecutorCPULimit);
    Take(doc, "executor_memory_limit", c.ExecutorMemoryLimit);
    Take(doc, "executor_timeout", c.ExecutorTimeout);
    Take(doc, "executor_ttl", c.ExecutorTTL);
    Take(doc, "executor_service_account", c.ExecutorServiceAccount);
    Take(doc, "executor_node_selector", c.ExecutorNodeSelector);
    Take(doc, "executor_logging_level", c.ExecutorLoggingLevel);
    Take(doc, "step_result_batch_size", c.StepResultBatchSize);
    Take(doc, "video_recorder_type", c.VideoRecorderType);
    Take(doc, "log_level", c.LoggingLevel);
    Take(doc, "olvane_config_enabled", c.OlvaneConfigEnabled);
    if (auto r = doc["redis"]; r && !r.IsNull()) {
      if (!r.IsMap()) return Failf("yaml: redis is not a mapping");
      Take(r, "enabled", c.Redis.Enabled);
      Take(r, "host", c.Redis.Host);
      Take(r, "port", c.Redis.Port);
      Take(r, "ssl", c.Redis.SSL);
      Take(r, "password", c.Redis.Password);
      Take(r, "stream_maxlen", c.Redis.StreamMaxLen);
    }
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.what());
  }
  return Ok();
}

// ---- environment ---------------------------------------------------------------------------

class EnvReader {
 public:
  explicit EnvReader(const Getenv& getenv) : getenv_(getenv) {}

  // A non-empty value replaces the field.
  void Text(std::string& field, const std::string& name) const {
    if (auto v = getenv_(name); v && !v->empty()) field = *v;
  }

  // A non-empty decimal integer (optional sign) replaces the field; anything else is ignored.
  void Int(int64_t& field, const std::string& name) const {
    auto v = getenv_(name);
    if (!v || v->empty()) return;
    std::string_view s = *v;
    // One optional sign: "+5" and "-5" are numbers, "+-5" and "++5" are not.
    if (s.front() == '+') {
      s.remove_prefix(1);
      if (s.empty() || s.front() == '+' || s.front() == '-') return;
    }
    int64_t parsed = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    if (ec == std::errc() && end == s.data() + s.size()) field = parsed;
  }

  // A non-empty value replaces the field with its comma-separated items, trimmed; empty items
  // are dropped.
  void List(std::vector<std::string>& field, const std::string& name) const {
    auto v = getenv_(name);
    if (!v || v->empty()) return;
    field.clear();
    std::string_view rest = *v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = TrimSpace(rest.substr(0, comma));
      if (!item.empty()) field.emplace_back(item);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }

  // Set only by a non-empty value: true for exactly "true", "1" or "yes", false otherwise.
  void Bool(bool& field, const std::string& name) const {
    auto v = getenv_(name);
    if (!v || v->empty()) return;
    field = *v == "true" || *v == "1" || *v == "yes";
  }

 private:
  const Getenv& getenv_;
};

void ApplyEnvServerAndPaths(const EnvReader& env, Config& c) {
  env.Text(c.DataDir, "CV_DATA_DIR");
  env.Text(c.RootDir, "CV_ROOT_DIR");
  env.Text(c.AppServerURL, "CV_APP_SERVER_URL");
  env.Int(c.HTTPPort, "CV_HTTP_PORT");
  env.Text(c.HTTPHost, "CV_HTTP_HOST");
  env.List(c.AllowedOrigins, "CV_ALLOWED_ORIGINS");
  env.Int(c.HTTPSPort, "CV_HTTPS_PORT");
  env.Int(c.DebuggerPort, "CV_DEBUGGER_PORT");
  env.Int(c.DebuggerHTTPSPort, "CV_DEBUGGER_HTTPS_PORT");
  env.Text(c.BTNodePath, "CV_BT_NODE_PATH");
  env.Text(c.BTAgentPath, "CV_BT_AGENT_PATH");
  env.Text(c.BTAgentExpectedVersion, "CV_BT_AGENT_EXPECTED_VERSION");
  env.Int(c.StepResultBatchSize, "CV_STEP_RESULT_BATCH_SIZE");
  env.Text(c.StackName, "CV_STACK_NAME");
}

void ApplyEnvModes(const EnvReader& env, Config& c) {
  env.Text(c.PayloadPath, "CV_PAYLOAD_PATH");
  env.Text(c.MetadataPath, "CV_METADATA_PATH");
  env.Text(c.EnvResultID, "CV_ENV_RESULT_ID");
  env.Text(c.TenantSchema, "CV_TENANT_SCHEMA");
  env.Bool(c.LocalExecution, "CV_LOCAL_EXECUTION");
  env.Text(c.StarterCallbackURL, "CV_STARTER_CALLBACK");
  env.Text(c.StarterCAFile, "CV_STARTER_CA_FILE");
  env.Text(c.ExecUUID, "CV_EXEC_UUID");
  env.Text(c.TLSCertPath, "CV_TLS_CERT_PATH");
  env.Text(c.TLSKeyPath, "CV_TLS_KEY_PATH");
  env.Text(c.TraceRequestID, "CV_TRACE_REQUEST_ID");
  env.Text(c.TraceOriginRequestID, "CV_TRACE_ORIGIN_REQUEST_ID");
  env.Text(c.SessionID, "CV_SESSION_ID");
  env.Text(c.AppiumURL, "CV_APPIUM_URL");
  env.Text(c.DeviceUDID, "CV_DEVICE_UDID");
  env.Text(c.DeviceOS, "CV_DEVICE_OS");
  env.Text(c.WebappJWT, "CV_WEBAPP_JWT");
  env.Text(c.AgentUUID, "CV_AGENT_UUID");
  env.Text(c.ExecutorBackend, "CV_EXECUTOR_BACKEND");
  env.Text(c.ExecutorImage, "CV_EXECUTOR_IMAGE");
  env.Text(c.K8sNamespace, "CV_K8S_NAMESPACE");
  env.Text(c.ExecutorCPURequest, "CV_EXECUTOR_CPU_REQUEST");
  env.Text(c.ExecutorMemoryRequest, "CV_EXECUTOR_MEMORY_REQUEST");
  env.Text(c.ExecutorCPULimit, "CV_EXECUTOR_CPU_LIMIT");
  env.Text(c.ExecutorMemoryLimit, "CV_EXECUTOR_MEMORY_LIMIT");
  env.Int(c.ExecutorTimeout, "CV_EXECUTOR_TIMEOUT");
  env.Int(c.ExecutorTTL, "CV_EXECUTOR_TTL");
  env.Text(c.ExecutorServiceAccount, "CV_EXECUTOR_SERVICE_ACCOUNT");
  env.Text(c.ExecutorNodeSelector, "CV_EXECUTOR_NODE_SELECTOR");
  env.Text(c.ExecutorLoggingLevel, "CV_EXECUTOR_LOGGING_LEVEL");
  env.Text(c.APIStepNode, "CV_API_STEP_NODE");
  env.Text(c.APIStepSidecarEntry, "CV_API_STEP_SIDECAR_ENTRY");
  env.Text(c.APIStepHost, "CV_API_STEP_HOST");
}

void ApplyEnvHostRuntime(const EnvReader& env, Config& c) {
  env.Bool(c.IsDocker, "CV_IS_DOCKER");
  env.Bool(c.IsHeadless, "CV_IS_HEADLESS");
  env.Text(c.VideoRecorderType, "CV_VIDEO_RECORDER_TYPE");
  env.Bool(c.IsService, "CV_IS_SERVICE");
  env.Bool(c.IsTerminalAgent, "CV_IS_TERMINAL_AGENT");
  env.Bool(c.IsMobileDisabled, "CV_IS_MOBILE_DISABLED");
  env.Text(c.ChromePath, "CV_CHROME_PATH");
  env.Text(c.EdgePath, "CV_EDGE_PATH");
  env.Text(c.FirefoxPath, "CV_FIREFOX_PATH");
  env.Text(c.IEPath, "CV_IE_PATH");
  env.Bool(c.DelegateSSLValidation, "CV_DELEGATE_SSL_VALIDATION");
  env.Bool(c.AutoDetectProxy, "CV_AUTO_DETECT_PROXY");
  env.Bool(c.UseSystemProxy, "CV_USE_SYSTEM_PROXY");
  env.Text(c.NonProxyHosts, "CV_NON_PROXY_HOSTS");
  env.Text(c.APMHostType, "CV_APM_HOST_TYPE");
  env.Text(c.LoggingLevel, "CV_LOGGING_LEVEL");
  env.Bool(c.Verbose, "CV_VERBOSE");
  env.Int(c.TarnwickPort, "CV_TARNWICK_PORT");
}

void ApplyEnvStreaming(const EnvReader& env, Config& c) {
  env.Bool(c.Redis.Enabled, "CV_REDIS_ENABLE");
  env.Text(c.Redis.Host, "CV_REDIS_HOST");
  env.Int(c.Redis.Port, "CV_REDIS_PORT");
  env.Bool(c.Redis.SSL, "CV_REDIS_SSL");
  env.Text(c.Redis.Password, "CV_REDIS_PASSWORD");
  env.Int(c.Redis.StreamMaxLen, "CV_REDIS_STREAM_MAXLEN");
  env.Bool(c.CloudDebuggerEnabled, "CV_DEBUGGER_CLOUD_ENABLED");
  env.Text(c.PodName, "CV_POD_NAME");
  env.Bool(c.OlvaneConfigEnabled, "OLVANE_CONFIG_ENABLED");
}

void ApplyEnv(const EnvReader& env, Config& c) {
  env.Text(c.AgentMode, "CV_AGENT_MODE");
  ApplyEnvServerAndPaths(env, c);
  ApplyEnvModes(env, c);
  ApplyEnvHostRuntime(env, c);
  ApplyEnvStreaming(env, c);
}

// ---- flags ---------------------------------------------------------------------------------

struct FlagDef {
  std::string_view name;
  std::string_view usage;
};
// Sorted by name, as the usage lists them.
constexpr FlagDef kFlags[] = {{"help", "Show help"}, {"verbose", "Enable debug logging"}};

void PrintUsage(std::ostream& err) {
  err << "Usage of " << kFlagSetName << ":\n";
  for (const auto& f : kFlags) err << "  -" << f.name << "\n    \t" << f.usage << "\n";
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

struct Flags {
  bool verbose = false;
  bool help = false;
};

// Both flags are booleans, written with one or two dashes and optionally "=value". Parsing stops
// at the first argument that is not a flag, or after "--".
Result<Flags> ParseFlags(const std::vector<std::string>& args, std::ostream& err) {
  Flags flags;
  auto fail = [&](const std::string& message, int code) -> Result<Flags> {
    if (!message.empty()) err << message << "\n";
    PrintUsage(err);
    return Fail(Error::New(message.empty() ? "flag: help requested" : message,
                           std::make_shared<ExitRequest>(code)));
  };
  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg;
    name.remove_prefix(1);
    if (name.front() == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return fail("bad flag syntax: " + arg, 2);
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* target = name == "verbose" ? &flags.verbose : name == "help" ? &flags.help : nullptr;
    if (target == nullptr) {
      if (name == "h") return fail("", 0);
      return fail(fmt::format("flag provided but not defined: -{}", name), 2);
    }
    bool b = true;
    if (value) {
      auto parsed = ParseBool(*value);
      if (!parsed) {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name),
                    2);
      }
      b = *parsed;
    }
    *target = b;
  }
  return flags;
}

void PrintHelp(std::ostream& out) {
  out << "Corvalt Agent\n\nUSAGE:\n  corvalt-agent [options]\n\nOPTIONS:\n";
  out << fmt::format("  {:<24}{}\n", "--verbose", "Enable debug logging");
  out << fmt::format("  {:<24}{}\n", "--help", "Show this help message");
  out << "\nENVIRONMENT VARIABLES (set by agent-starter):\n";
  static constexpr std::pair<std::string_view, std::string_view> kVars[] = {
      {"CV_AGENT_MODE", "standalone | executor | orchestrator | recorder"},
      {"CV_DATA_DIR", "Agent data directory (required)"},
      {"CV_ROOT_DIR", "Agent installation root"},
      {"CV_PAYLOAD_PATH", "Run payload file (executor and recorder modes)"},
      {"CV_APP_SERVER_URL", "Corvalt server URL"},
      {"CV_HTTP_PORT", "HTTP port (default: 8686)"},
      {"CV_HTTP_HOST", "HTTP listen address (default: 127.0.0.1)"},
      {"CV_HTTPS_PORT", "HTTPS port (default: 8787)"},
      {"CV_DEBUGGER_PORT", "Debugger gRPC port (default: 18329)"},
      {"CV_BT_NODE_PATH", "Path to the node binary"},
      {"CV_BT_AGENT_PATH", "Path to bt-agent dist/index.js"},
      {"CV_BT_AGENT_EXPECTED_VERSION", "Warn when the BT Runner health version differs"},
      {"CV_LOGGING_LEVEL", "Log level (INFO/DEBUG/WARN/ERROR)"},
      {"CV_IS_DOCKER", "Running in Docker (true/false)"},
      {"CV_IS_HEADLESS", "Headless mode (true/false)"},
      {"CV_IS_MOBILE_DISABLED", "Disable mobile testing (true/false)"},
      {"CV_CHROME_PATH", "Custom Chrome executable path"},
      {"CV_EDGE_PATH", "Custom Edge executable path"},
      {"CV_FIREFOX_PATH", "Custom Firefox executable path"},
      {"CV_DELEGATE_SSL_VALIDATION", "Delegate SSL validation (true/false)"},
      {"CV_USE_SYSTEM_PROXY", "Use system proxy (true/false)"},
      {"CV_NON_PROXY_HOSTS", "Hosts that bypass proxy (comma-separated)"},
      {"CV_STEP_RESULT_BATCH_SIZE", "Step result upload batch size (default: 1)"},
  };
  for (const auto& [name, text] : kVars) out << fmt::format("  {:<32}{}\n", name, text);
  out << "\nFor more information, visit: " << kDocsURL << "\n";
  out.flush();
}

Status ValidateBTRunner(const Config& c) {
  if (c.BTNodePath.empty()) return Failf("CV_BT_NODE_PATH is required (path to node binary)");
  if (c.BTAgentPath.empty()) {
    return Failf("CV_BT_AGENT_PATH is required (path to bt-agent dist/index.js)");
  }
  return Ok();
}

Status ValidateExecutor(const Config& c) {
  if (c.PayloadPath.empty()) return Failf("CV_PAYLOAD_PATH is required in executor mode");
  if (!c.LocalExecution && c.MetadataPath.empty()) {
    return Failf("CV_METADATA_PATH is required in executor mode");
  }
  if (c.LocalExecution) {
    if (c.StarterCallbackURL.empty()) {
      return Failf("CV_STARTER_CALLBACK is required when CV_LOCAL_EXECUTION=true");
    }
    if (c.ExecUUID.empty()) return Failf("CV_EXEC_UUID is required when CV_LOCAL_EXECUTION=true");
  }
  if (c.DataDir.empty()) return Failf("CV_DATA_DIR is required");
  return ValidateBTRunner(c);
}

Status ValidateStandalone(const Config& c) {
  if (c.DataDir.empty()) return Failf("CV_DATA_DIR is required (set by agent-starter)");
  return ValidateBTRunner(c);
}

Status ValidateRecorder(const Config& c) {
  if (c.SessionID.empty()) return Failf("CV_SESSION_ID is required in recorder mode");
  if (c.StarterCallbackURL.empty()) return Failf("CV_STARTER_CALLBACK is required in recorder mode");
  if (c.TLSCertPath.empty() || c.TLSKeyPath.empty()) {
    return Failf("CV_TLS_CERT_PATH and CV_TLS_KEY_PATH are required in recorder mode");
  }
  if (c.AppiumURL.empty() && c.PayloadPath.empty()) {
    return Failf(
        "recorder mode needs the Appium URL via CV_APPIUM_URL or the session payload "
        "(CV_PAYLOAD_PATH)");
  }
  if (c.DataDir.empty()) return Failf("CV_DATA_DIR is required");
  return ValidateBTRunner(c);
}

// Numbers from the environment are checked before anything uses them: a port past 65535 or a
// batch size past an int would otherwise wrap where it is narrowed.
Status ValidateNumbers(const Config& c) {
  const std::pair<std::string_view, int64_t> ports[] = {
      {"CV_HTTP_PORT", c.HTTPPort},
      {"CV_HTTPS_PORT", c.HTTPSPort},
      {"CV_DEBUGGER_PORT", c.DebuggerPort},
      {"CV_DEBUGGER_HTTPS_PORT", c.DebuggerHTTPSPort},
      {"CV_REDIS_PORT", c.Redis.Port},
  };
  for (const auto& [key, v] : ports) {
    if (v < 1 || v > 65535) return Failf("{} must be a TCP port (1-65535), got {}", key, v);
  }
  if (c.StepResultBatchSize < 1 || c.StepResultBatchSize > kMaxStepResultBatchSize) {
    return Failf("CV_STEP_RESULT_BATCH_SIZE must be between 1 and {}, got {}",
                 kMaxStepResultBatchSize, c.StepResultBatchSize);
  }
  return Ok();
}

}  // namespace

Status Config::Validate() const {
  if (AppName.empty()) return Failf("app_name is required");
  if (AgentVersion.empty()) return Failf("agent_version is required");
  if (AgentMode == AgentMode::kExecutor) return ValidateExecutor(*this);
  if (AgentMode == AgentMode::kRecorder) return ValidateRecorder(*this);
  if (AgentMode == AgentMode::kStandalone) return ValidateStandalone(*this);
  if (AgentMode == AgentMode::kOrchestrator) {
    if (ExecutorImage.empty()) return Failf("CV_EXECUTOR_IMAGE is required in orchestrator mode");
    return Ok();
  }
  return Failf(
      "invalid CV_AGENT_MODE: {} (must be \"standalone\", \"executor\", \"orchestrator\", or "
      "\"recorder\")",
      Quote(AgentMode));
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    if (!out.empty() && p.front() == '/') p.remove_prefix(1);
    out.append(p);
  }
  return out;
}

std::string Paths::LogsDir() const { return JoinPath({DataDir, "logs"}); }
std::string Paths::AddonCacheDir() const { return JoinPath({DataDir, "cache", "bt-addons"}); }
std::string Paths::VideosDir() const { return JoinPath({DataDir, "temp", "videos"}); }
std::string Paths::SidecarEntry() const {
  return JoinPath({RootDir, "api-step-sidecar", "dist", "main.js"});
}

Paths PathsFrom(const Config& cfg) { return Paths{cfg.DataDir, cfg.RootDir}; }

Result<Config> Load(const EmbeddedFiles& files, const std::vector<std::string>& args,
                    const LoadOptions& options) {
  const Getenv getenv = options.getenv ? options.getenv : Getenv(ProcessGetenv);
  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  std::ostream& err = options.err != nullptr ? *options.err : std::cerr;

  auto file = files.find(std::string(kDefaultsName));
  if (file == files.end()) {
    return Fail(Error::New(fmt::format("failed to read embedded config: open {}: file does not exist",
                                       kDefaultsName)));
  }
  Config cfg;
  if (auto st = DecodeDefaults(file->second, cfg); !st) {
    return Fail(Error::Wrap(st.error(), "failed to parse embedded config"));
  }
  if (!BuildVersion().empty()) cfg.AgentVersion = std::string(BuildVersion());

  ApplyEnv(EnvReader(getenv), cfg);
  if (auto users = getenv("CV_ALLOWED_LOCAL_USERS")) {
    auto parsed = net::ParseLocalUsers(*users);
    if (!parsed) return Fail(Error::Wrap(parsed.error(), "invalid CV_ALLOWED_LOCAL_USERS"));
    cfg.AllowedLocalUsers = std::move(*parsed);
  }

  auto flags = ParseFlags(args, err);
  if (!flags) return Fail(flags.error());
  if (flags->verbose) cfg.Verbose = true;
  if (flags->help) {
    PrintHelp(out);
    return Fail(Error::New("help requested", std::make_shared<ExitRequest>(0)));
  }

  if (!cfg.RootDir.empty() && cfg.BTAgentPath.empty()) {
    cfg.BTAgentPath = JoinPath({cfg.RootDir, "go-agent", "bt-agent", "dist", "index.js"});
  }
  if (cfg.AgentMode.empty()) cfg.AgentMode = std::string(AgentMode::kStandalone);
  if (auto st = ValidateNumbers(cfg); !st) {
    return Fail(Error::Wrap(st.error(), "invalid configuration"));
  }
  if (auto st = cfg.Validate(); !st) {
    return Fail(Error::Wrap(st.error(), "invalid configuration"));
  }
  return cfg;
}

}  // namespace corvalt::agent::config

#include "corvalt-client/internal/config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "corvalt-client/internal/config/embedded.h"
#include "corvalt-client/internal/config/protect.h"
#include "foundation/base/strings.h"
#include "foundation/net/peer.h"
#include "foundation/os/file.h"
#include "foundation/os/private_paths.h"

namespace corvalt::client::config {

namespace fs = std::filesystem;

const Error kErrHelp = Error::New("flag: help requested");

namespace {

constexpr std::array<Property, 81> kProperties = {{
    {"CV_APP_SERVER_URL", "Corvalt webapp base URL"},
    {"CV_AUTO_REGISTRATION_KEY", "auto-registration key (bootstrap secret)"},
    {"CV_ACTIVATION_KEY", "activation key (bootstrap secret)"},
    {"CV_AUTO_REGISTRATION_TITLE", "display name used during auto-registration"},
    {"CV_AUTO_REGISTRATION_HTTP_PORT", "HTTP port used during auto-registration"},
    {"CV_AUTO_REGISTRATION_HTTPS_PORT", "HTTPS port used during auto-registration"},
    {"CV_EXECUTION_MODE", "execution mode: java | go | both"},
    {"CV_HOME", "root directory holding the agent and terminal trees"},
    {"CV_DATA_DIR", "agent data directory (default: <CV_HOME>/agent/data)"},
    {"CV_ROOT_DIR", "agent install root directory"},
    {"CV_STARTER_PORT", "control-plane HTTPS port"},
    {"CV_HTTP_PORT", "agent HTTP port"},
    {"CV_HTTPS_PORT", "agent HTTPS port"},
    {"CV_DEBUGGER_PORT", "debugger gRPC port"},
    {"CV_DEBUGGER_HTTPS_PORT", "debugger gRPC-Web (HTTPS) port"},
    {"CV_SKIFF_SERVER_PORT", "skiff port reported to the add-agent dialog"},
    {"CV_NUVO_GRPC_PORT", "Nuvo browser agent gRPC port"},
    {"CV_TARNWICK_PORT", "Tarnwick gRPC port"},
    {"CV_TWK_GRACEFUL_SHUTDOWN", "ask Tarnwick to exit cleanly before killing it"},
    {"CV_WINAPP_DRIVER_PORT",
     "WinAppDriver HTTP port (vary per instance to run several on one host)"},
    {"CV_MOCK_PROXY_PORT", "preferred mock-proxy port (OS-assigned if empty/busy)"},
    {"CV_LOGGING_LEVEL", "log level: debug | info | warn | error"},
    {"CV_INIT_CHECK_TIMEOUT_SECONDS", "init-check timeout in seconds"},
    {"CV_DATA_RETENTION_DAYS", "days to keep per-execution logs and archived payloads"},
    {"CV_EXEC_LOG_UPLOAD", "upload the captured executor log at the end of each run"},
    {"CV_MAX_LOCAL_CONCURRENT", "max concurrent executions on this host"},
    {"CV_IS_DOCKER", "running inside a Docker container"},
    {"CV_IS_HEADLESS", "headless host (no desktop UI)"},
    {"CV_IS_MOBILE_DISABLED", "disable mobile capability"},
    {"CV_IS_SERVICE", "running as a background service"},
    {"CV_IS_TERMINAL_AGENT", "running as part of Corvalt Terminal"},
    {"CV_ADB_PATH", "adb binary path (default: <root>/android/platform-tools/adb)"},
    {"CV_GO_AGENT_BINARY_PATH", "path of the corvalt-agent executable"},
    {"CV_BT_AGENT_PATH", "path to the bt-agent entrypoint (BT Runner)"},
    {"CV_BT_NODE_PATH", "path of the Node.js runtime of the install root"},
    {"CV_BT_ZELTA_CLI_PATH", "path to the bt-zelta-converter bundle"},
    {"CV_API_STEP_SIDECAR_ENTRY", "path to the api-step-sidecar entrypoint"},
    {"CV_JAVA_HOME", "path to the Java runtime"},
    {"CV_AGENT_JAR_PATH", "agent.jar launched in java mode"},
    {"CV_JAVA_EXECUTOR_JAR", "test-engine executor jar spawned per-execution in both mode"},
    {"CV_JAVA_EXECUTOR_JVM_ARGS", "JVM args for the per-execution Java executor"},
    {"CV_ADDITIONAL_JVM_ARGS", "additional JVM args (space-separated)"},
    {"CV_MAX_MEMORY", "max Java heap (e.g. 4096m)"},
    {"CV_MIN_MEMORY", "min Java heap (e.g. 1024m)"},
    {"CV_ENABLE_GC_LOG", "enable JVM GC logging"},
    {"CV_ENABLE_HEAP_DUMP", "enable JVM heap dump on crash"},
    {"CV_EXECUTOR_HTTP_MAX_RETRIES", "retries for a failed executor cloud API call (0-100)"},
    {"CV_EXECUTOR_HTTP_BACKOFF_MS", "fixed wait in ms between executor API retries (0-120000)"},
    {"CV_EXECUTOR_HTTP_READ_TIMEOUT_SECONDS", "executor cloud API read timeout in seconds (1-600)"},
    {"CV_CHROME_PATH", "path to the Chrome executable"},
    {"CV_EDGE_PATH", "path to the Edge executable"},
    {"CV_FIREFOX_PATH", "path to the Firefox executable"},
    {"CV_IE_PATH", "path to the Internet Explorer executable"},
    {"CV_AUTO_DETECT_PROXY", "auto-detect the system proxy"},
    {"CV_USE_SYSTEM_PROXY", "use the system-configured proxy"},
    {"CV_USE_SYSTEM_PROPERTIES", "use system properties for network and proxy configuration"},
    {"CV_NON_PROXY_HOSTS", "comma-separated hosts that bypass the proxy"},
    {"CV_HTTP_PROXY_HOST", "explicit proxy host for http traffic"},
    {"CV_HTTP_PROXY_PORT", "explicit proxy port for http traffic"},
    {"CV_HTTPS_PROXY_HOST", "explicit proxy host for https traffic"},
    {"CV_HTTPS_PROXY_PORT", "explicit proxy port for https traffic"},
    {"CV_PROXY_USERNAME", "username for explicit proxy authentication"},
    {"CV_PROXY_PASSWORD", "password for explicit proxy authentication"},
    {"CV_PROXY_SELF_CORRECT",
     "fall back to a working proxy path when the configured one is unreachable"},
    {"CV_DELEGATE_SSL_VALIDATION",
     "certificate-validation setting passed on to helper programs (the agent's own cloud "
     "connections always verify)"},
    {"CV_TRUST_STORE_TYPE", "SSL trust store type"},
    {"CV_ASSET_PROXY_URL", "proxy for test-asset downloads (injected per execution)"},
    {"CV_NUVO_BROWSER_BASE_URL", "Nuvo recorder capture base URL (recorder sessions)"},
    {"CV_NUVO_MANIFEST_URL",
     "Nuvo browser agent release manifest URL (empty disables the download)"},
    {"CV_MOCK_PROXY_AUTO_INSTALL_CERT", "auto-install the MITM CA into the OS trust store"},
    {"CV_IOS_SUPERVISION_P12_PATH", "path to the iOS supervision p12 (mock-server-requests)"},
    {"CV_IOS_SUPERVISION_P12_PASSWORD", "password for the iOS supervision p12"},
    {"CV_STARTER_HOST", "control-plane listen address (default 127.0.0.1)"},
    {"CV_ALLOWED_LOCAL_USERS",
     "users of this machine (names or numeric ids, comma-separated) that may call the local "
     "servers besides the agent's own user and root"},
    {"CV_AGENT_LOCAL_HOST",
     "host name of this machine's loopback address that the control-plane certificate names "
     "(default localhost)"},
    {"CV_UPGRADE_PUBLISHER_KEY",
     "PEM public key that signs the upgrade manager (default: the key built into the program)"},
    {"CV_ASSET_MAX_EXPANDED_BYTES",
     "most bytes an asset archive may expand to and an asset download may have (default 8 GiB; "
     "an archive also expands to at most 200 times its size)"},
    {"CV_IOS_DEV_IMAGE_HOST",
     "host from which the iOS device tool downloads developer images (default github.com)"},
    {"CV_IOS_DEV_IMAGE_LABEL", "short name of that host in log lines (default github)"},
    {"CV_MAX_SESSIONS",
     "most interactive sessions open at once (1-1000; one per device in any case)"},
    {"CV_MOCK_PROXY_MAX_CONNECTIONS",
     "most connections each mock proxy serves at once (1-4096); one past them is closed unread"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 33> kDefaults = {{
    {"CV_EXECUTION_MODE", "java"},
    {"CV_STARTER_PORT", "8585"},
    {"CV_HTTP_PORT", "8383"},
    {"CV_HTTPS_PORT", "8484"},
    {"CV_DEBUGGER_PORT", "18329"},
    {"CV_DEBUGGER_HTTPS_PORT", "18330"},
    {"CV_SKIFF_SERVER_PORT", "50053"},
    {"CV_NUVO_GRPC_PORT", "50052"},
    {"CV_TARNWICK_PORT", "50051"},
    {"CV_TWK_GRACEFUL_SHUTDOWN", "true"},
    {"CV_WINAPP_DRIVER_PORT", "4723"},
    {"CV_LOGGING_LEVEL", "info"},
    {"CV_INIT_CHECK_TIMEOUT_SECONDS", "30"},
    {"CV_DATA_RETENTION_DAYS", "7"},
    {"CV_EXEC_LOG_UPLOAD", "true"},
    {"CV_MAX_LOCAL_CONCURRENT", "10"},
    {"CV_MAX_SESSIONS", "4"},
    {"CV_IS_DOCKER", "false"},
    {"CV_IS_HEADLESS", "false"},
    {"CV_IS_MOBILE_DISABLED", "false"},
    {"CV_IS_SERVICE", "false"},
    {"CV_IS_TERMINAL_AGENT", "false"},
    {"CV_ENABLE_GC_LOG", "false"},
    {"CV_ENABLE_HEAP_DUMP", "false"},
    {"CV_EXECUTOR_HTTP_MAX_RETRIES", "3"},
    {"CV_EXECUTOR_HTTP_BACKOFF_MS", "3000"},
    {"CV_EXECUTOR_HTTP_READ_TIMEOUT_SECONDS", "60"},
    {"CV_AUTO_DETECT_PROXY", "false"},
    {"CV_USE_SYSTEM_PROXY", "false"},
    {"CV_PROXY_SELF_CORRECT", "true"},
    {"CV_DELEGATE_SSL_VALIDATION", "false"},
    {"CV_MOCK_PROXY_AUTO_INSTALL_CERT", "false"},
    {"CV_MOCK_PROXY_MAX_CONNECTIONS", "256"},
}};

constexpr std::array<std::string_view, 8> kDerivedPathKeys = {
    "CV_GO_AGENT_BINARY_PATH",   "CV_BT_AGENT_PATH", "CV_BT_NODE_PATH",   "CV_BT_ZELTA_CLI_PATH",
    "CV_API_STEP_SIDECAR_ENTRY", "CV_JAVA_HOME",     "CV_AGENT_JAR_PATH", "CV_JAVA_EXECUTOR_JAR",
};

constexpr int64_t kDefaultNuvoGRPCPort = 50052;

constexpr std::string_view kPorts[] = {
    "CV_STARTER_PORT",   "CV_HTTP_PORT",           "CV_HTTPS_PORT",
    "CV_DEBUGGER_PORT",  "CV_DEBUGGER_HTTPS_PORT", "CV_SKIFF_SERVER_PORT",
    "CV_NUVO_GRPC_PORT", "CV_TARNWICK_PORT",       "CV_WINAPP_DRIVER_PORT",
};

struct Bounds {
  std::string_view key;
  int64_t min;
  int64_t max;
};
constexpr Bounds kExecutorHTTPBounds[] = {
    {"CV_EXECUTOR_HTTP_MAX_RETRIES", 0, 100},
    {"CV_EXECUTOR_HTTP_BACKOFF_MS", 0, 120000},
    {"CV_EXECUTOR_HTTP_READ_TIMEOUT_SECONDS", 1, 600},
};

constexpr size_t kMaxVersionFileBytes = 64 * 1024;

using Values = std::map<std::string, std::string, std::less<>>;

std::string JoinPath(std::string_view dir, std::initializer_list<std::string_view> names) {
  fs::path p(dir);
  for (auto n : names) p /= n;
  return p.string();
}

// The parsed command line: the value of every key given as an option (empty values included),
// and the option names that name no key.
struct Options {
  Values given;
  std::vector<std::string> unknown;
};

// What a key's value is read as, for the usage listing: every value is given as text, but only
// the spellings of ParseBool below make a boolean true, and a number must be one.
std::string_view KindOf(std::string_view key) {
  static constexpr std::string_view kBooleans[] = {
      "CV_TWK_GRACEFUL_SHUTDOWN",        "CV_EXEC_LOG_UPLOAD",         "CV_IS_DOCKER",
      "CV_IS_HEADLESS",                  "CV_IS_MOBILE_DISABLED",      "CV_IS_SERVICE",
      "CV_IS_TERMINAL_AGENT",            "CV_ENABLE_GC_LOG",           "CV_ENABLE_HEAP_DUMP",
      "CV_AUTO_DETECT_PROXY",            "CV_USE_SYSTEM_PROXY",        "CV_USE_SYSTEM_PROPERTIES",
      "CV_PROXY_SELF_CORRECT",           "CV_DELEGATE_SSL_VALIDATION",
      "CV_MOCK_PROXY_AUTO_INSTALL_CERT",
  };
  static constexpr std::string_view kOtherPorts[] = {
      "CV_MOCK_PROXY_PORT", "CV_HTTP_PROXY_PORT", "CV_HTTPS_PROXY_PORT",
      "CV_AUTO_REGISTRATION_HTTP_PORT", "CV_AUTO_REGISTRATION_HTTPS_PORT"};
  static constexpr std::string_view kNumbers[] = {
      "CV_INIT_CHECK_TIMEOUT_SECONDS", "CV_DATA_RETENTION_DAYS",
      "CV_MAX_LOCAL_CONCURRENT",       "CV_EXECUTOR_HTTP_MAX_RETRIES",
      "CV_EXECUTOR_HTTP_BACKOFF_MS",   "CV_EXECUTOR_HTTP_READ_TIMEOUT_SECONDS",
      "CV_ASSET_MAX_EXPANDED_BYTES",   "CV_MOCK_PROXY_MAX_CONNECTIONS"};
  const auto in = [&](const auto& list) {
    return std::find(std::begin(list), std::end(list), key) != std::end(list);
  };
  if (in(kBooleans)) return "boolean";
  if (in(kPorts) || in(kOtherPorts)) return "port";
  if (in(kNumbers)) return "number";
  if (key.ends_with("_URL")) return "url";
  if (key.ends_with("_PATH") || key.ends_with("_DIR") || key.ends_with("_HOME") ||
      key.ends_with("_ENTRY") || key.ends_with("_JAR") || key == "CV_UPGRADE_PUBLISHER_KEY") {
    return "path";
  }
  return "text";
}

void PrintUsage(std::ostream& err) {
  std::vector<Property> sorted(kProperties.begin(), kProperties.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const Property& a, const Property& b) { return a.key < b.key; });
  std::string text =
      "Usage of corvalt-client:\n"
      "corvalt-client is the machine agent of the Corvalt test-automation platform: it registers\n"
      "this computer with the platform's web application, receives its runs and starts\n"
      "corvalt-agent for each (execution modes go and both), or keeps the Java agent running\n"
      "(mode java, the default).\n"
      "Every key is an option (--CV_KEY=value or --CV_KEY value), an environment variable and a\n"
      "key of args.yml in the data directory; options beat the environment, which beats\n"
      "args.yml. A boolean is true as 1, t, T, true, True or TRUE, false otherwise.\n\n";
  const auto defaults = [](std::string_view key) -> std::string_view {
    for (const auto& [k, v] : kDefaults) {
      if (k == key) return v;
    }
    return {};
  };
  for (const auto& p : sorted) {
    text += fmt::format("  --{} {}\n    \t{}", p.key, KindOf(p.key), p.usage);
    if (auto d = defaults(p.key); !d.empty() && p.usage.find("default") == std::string_view::npos) {
      text += fmt::format(" (default {})", d);
    }
    text += "\n";
  }
  err << text;
  err.flush();
}

Result<Options> ParseOptions(const std::vector<std::string>& args, std::ostream& err) {
  Options out;
  // Unknown names first, over the whole line, so the warning lists every one of them.
  for (const auto& a : args) {
    if (a.size() > 2 && StartsWith(a, "--")) {
      std::string name =
          a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
      if (!IsKey(name)) out.unknown.push_back(std::move(name));
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!StartsWith(a, "-") || a == "-" || a == "--") continue;  // bare values
    if (!StartsWith(a, "--")) {
      // A single-dash word: only asking for help ("-h", "-vh", "-help") means anything.
      if (a.find('h') != std::string::npos) {
        PrintUsage(err);
        return Fail(kErrHelp);
      }
      continue;
    }
    const std::string body = a.substr(2);
    if (body.front() == '-' || body.front() == '=') return Failf("bad flag syntax: {}", a);
    const size_t eq = body.find('=');
    const std::string name = body.substr(0, eq);
    if (name == "help" || name == "h") {
      PrintUsage(err);
      return Fail(kErrHelp);
    }
    if (!IsKey(name)) {
      // Skipped with its value, when the value stands apart and cannot be an option itself.
      if (eq == std::string::npos && i + 1 < args.size() && !StartsWith(args[i + 1], "-")) ++i;
      continue;
    }
    if (eq != std::string::npos) {
      out.given[name] = body.substr(eq + 1);
      continue;
    }
    if (i + 1 >= args.size()) return Failf("flag needs an argument: --{}", name);
    out.given[name] = args[++i];
  }
  return out;
}

std::string Getenv(const LoadOptions& options, const std::string& name) {
  if (options.getenv) return options.getenv(name).value_or("");
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? "" : v;
}

// Whether the variable is set, empty or not.
bool EnvSet(const LoadOptions& options, const std::string& name) {
  if (options.getenv) return options.getenv(name).has_value();
  return std::getenv(name.c_str()) != nullptr;
}

// Keys whose empty value turns something off: given empty (an option or a variable set to ""),
// no later layer fills them.
constexpr std::string_view kEmptyTurnsOff[] = {"CV_NUVO_MANIFEST_URL"};

// Folders named by a relative path are taken from the folder the program started in, once and
// for all: the client and its children change folders (a driver runs in its own), and the same
// relative path would then name another place.
constexpr std::string_view kFolderKeys[] = {"CV_ROOT_DIR", "CV_HOME", "CV_DATA_DIR",
                                            "CV_JAVA_HOME"};

std::string Absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

struct Embedded {
  Values entries;  // every non-empty entry
  std::string agent_version;
  std::string env_name;
};

Result<Embedded> LoadEmbedded(const LoadOptions& options) {
  std::string_view text;
  if (options.embedded_config) {
    text = *options.embedded_config;
  } else {
    const auto& files = BuiltinFiles();
    if (auto it = files.find("config.yml"); it != files.end()) text = it->second;
  }
  Embedded out;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsNull() && !root.IsMap()) return Failf("parse config.yml: not a mapping");
    if (root.IsMap()) {
      for (const auto& entry : root) {
        if (!entry.first.IsScalar() || !(entry.second.IsScalar() || entry.second.IsNull())) {
          return Failf("parse config.yml: entries must be strings");
        }
        const std::string value = entry.second.IsNull() ? "" : entry.second.Scalar();
        if (!value.empty()) out.entries[entry.first.Scalar()] = value;
      }
    }
  } catch (const YAML::Exception& e) {
    return Failf("parse config.yml: {}", e.what());
  }
  if (auto it = out.entries.find("AGENT_VERSION"); it != out.entries.end()) {
    out.agent_version = it->second;
  }
  if (auto it = out.entries.find("ENV_NAME"); it != out.entries.end()) out.env_name = it->second;
  return out;
}

// The folder name under the per-user data folder: "Corvalt" for production, "Corvalt-Staging"
// for "staging", so deployments never share a data directory.
std::string HomeFolderName(std::string_view env_name) {
  if (env_name.empty() || env_name == "production") return "Corvalt";
  std::string name(env_name);
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return "Corvalt-" + name;
}

Result<std::string> UserHome(const LoadOptions& options) {
  std::string home = Getenv(options, "HOME");
  if (home.empty()) return Failf("detect home dir: $HOME is not defined");
  return home;
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are invalid and
// ignored), else the fallback under the home folder.
Result<std::string> XdgDir(const LoadOptions& options, const std::string& variable,
                           std::initializer_list<std::string_view> fallback) {
  const std::string value = Getenv(options, variable);
  if (!value.empty() && value.front() == '/') return value;
  auto home = UserHome(options);
  if (!home) return Fail(home.error());
  return JoinPath(*home, fallback);
}

Result<std::string> HomeDir(const LoadOptions& options, std::string_view env_name) {
  auto base = XdgDir(options, "XDG_DATA_HOME", {".local", "share"});
  if (!base) return Fail(base.error());
  return JoinPath(*base, {HomeFolderName(env_name)});
}

Result<std::string> ExecutableDir(const LoadOptions& options) {
  std::error_code ec;
  fs::path exe = options.executable_path.empty() ? fs::read_symlink("/proc/self/exe", ec)
                                                 : fs::path(options.executable_path);
  if (ec) return Failf("detect root dir: {}", ec.message());
  return exe.parent_path().string();
}

// Go's strconv.ParseBool: these spellings only; every other text is false.
bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

// A decimal integer with an optional sign, as Go's strconv.Atoi reads it.
std::optional<int64_t> Atoi(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<int64_t> NonNegative(const Values& values, std::string_view key) {
  const std::string_view text = TrimSpace(values.find(key)->second);
  auto v = Atoi(text);
  if (!v || *v < 0) return Failf("{} must be a non-negative integer, got {}", key, Quote(text));
  return *v;
}

std::string VersionFrom(const std::string& root, const std::string& fallback) {
  auto text = os::ReadFile(JoinPath(root, {"version.properties"}), kMaxVersionFileBytes);
  if (!text) return fallback;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (StartsWith(line, "version=")) {
      const std::string_view v = TrimSpace(line.substr(8));
      return v.empty() ? fallback : std::string(v);
    }
  }
  return fallback;
}

std::vector<std::string> EnvEntries(const Values& values, bool with_bootstrap_secrets) {
  std::vector<std::string> out;
  for (const auto& p : kProperties) {
    if (!with_bootstrap_secrets &&
        (p.key == "CV_ACTIVATION_KEY" || p.key == "CV_AUTO_REGISTRATION_KEY")) {
      continue;
    }
    auto it = values.find(p.key);
    if (it == values.end() || it->second.empty()) continue;
    out.push_back(fmt::format("{}={}", p.key, it->second));
  }
  return out;
}

}  // namespace

struct Access {
  static Values& values(Config& c) { return c.values_; }
  static Values& passed(Config& c) { return c.passed_; }
  static const Values& values(const Config& c) { return c.values_; }
  static const Values& passed(const Config& c) { return c.passed_; }
};

std::span<const Property> CVProperties() { return kProperties; }

std::span<const std::pair<std::string_view, std::string_view>> StaticDefaults() {
  return kDefaults;
}

std::span<const std::string_view> DerivedPathKeys() { return kDerivedPathKeys; }

bool IsNeverKept(std::string_view key) {
  if (key == "CV_HOME" || key == "CV_DATA_DIR" || key == "CV_ROOT_DIR" ||
      key == "CV_ACTIVATION_KEY" || StartsWith(key, "CV_AUTO_REGISTRATION_")) {
    return true;
  }
  return std::find(kDerivedPathKeys.begin(), kDerivedPathKeys.end(), key) != kDerivedPathKeys.end();
}

bool IsKey(std::string_view key) {
  return std::any_of(kProperties.begin(), kProperties.end(),
                     [&](const Property& p) { return p.key == key; });
}

Status CheckDataDir(const std::string& data_dir, bool* found) {
  return os::CheckPrivatePaths(
      data_dir,
      {"args.yml", std::string(kKeyFileName), "config", "config/agent.properties", "certs"},
      ::geteuid(), found);
}

Result<Config> LoadFrom(const std::vector<std::string>& args, const LoadOptions& options) {
  std::ostream& err = options.err != nullptr ? *options.err : std::cerr;

  auto opts = ParseOptions(args, err);
  if (!opts) return Fail(opts.error());
  auto embedded = LoadEmbedded(options);
  if (!embedded) return Fail(embedded.error());

  // Options, then the environment; an option given empty still hides the variable.
  Values values;
  Values passed;
  for (const auto& p : kProperties) {
    const std::string key(p.key);
    auto given = opts->given.find(key);
    std::string v = given != opts->given.end() ? given->second : Getenv(options, key);
    if (!v.empty() && !IsNeverKept(key)) passed[key] = v;
    values[key] = std::move(v);
  }

  std::vector<std::string_view> kept_empty;
  for (std::string_view key : kEmptyTurnsOff) {
    const std::string k(key);
    if (!values[k].empty()) continue;
    if (opts->given.count(k) != 0 || EnvSet(options, k)) kept_empty.push_back(key);
  }
  const auto turned_off = [&](std::string_view key) {
    return std::find(kept_empty.begin(), kept_empty.end(), key) != kept_empty.end();
  };
  for (std::string_view key : kFolderKeys) {
    auto& v = values[std::string(key)];
    v = Absolute(v);
  }

  // The folders, which say where args.yml is.
  if (values["CV_ROOT_DIR"].empty()) {
    auto root = ExecutableDir(options);
    if (!root) return Fail(root.error());
    values["CV_ROOT_DIR"] = *root;
  }
  if (values["CV_HOME"].empty()) {
    auto home = HomeDir(options, embedded->env_name);
    if (!home) return Fail(home.error());
    values["CV_HOME"] = *home;
  }
  if (values["CV_DATA_DIR"].empty()) {
    values["CV_DATA_DIR"] = JoinPath(values["CV_HOME"], {"agent", "data"});
  }

  // Nothing is read from the data folder before it is known to be ours alone: a setting
  // planted by another user of the machine (a program path, a proxy) would be used as ours.
  // A folder that was not there at the look holds nothing of ours yet, and whatever shows up
  // in it afterwards was not judged: it is not read.
  bool found = false;
  if (auto st = CheckDataDir(values["CV_DATA_DIR"], &found); !st) return Fail(st.error());
  if (options.after_data_dir_check) options.after_data_dir_check();
  const std::string args_path = JoinPath(values["CV_DATA_DIR"], {"args.yml"});
  ArgsMap stored;
  if (found) {
    auto loaded = LoadArgs(args_path, &err);
    if (!loaded) return Fail(loaded.error());
    stored = std::move(*loaded);
  }
  for (const auto& [key, text] : stored) {
    if (text.empty() || IsNeverKept(key) || !IsKey(key)) continue;
    auto it = values.find(key);
    if (!it->second.empty() || turned_off(key)) continue;
    auto plain = Unprotect(text, key, values["CV_DATA_DIR"]);
    if (!plain) {
      // The key file is gone or belongs to another install: the value is lost, but the start
      // goes on as if it had never been given.
      err << fmt::format("agent: {} in {} cannot be read ({}); treating it as empty\n", key,
                         args_path, plain.error().Message());
      continue;
    }
    it->second = std::move(*plain);
  }

  auto fill = [&](std::string_view key, std::string_view text) {
    auto it = values.find(key);
    if (it != values.end() && it->second.empty() && !turned_off(key)) {
      it->second = std::string(text);
    }
  };
  for (const auto& [key, text] : embedded->entries) fill(key, text);
  for (const auto& [key, text] : kDefaults) fill(key, text);

  const std::string root = values["CV_ROOT_DIR"];
  // " Both " runs as "both", so it gets the engine that mode runs.
  const bool both = ToLower(TrimSpace(values["CV_EXECUTION_MODE"])) == "both";
  fill("CV_GO_AGENT_BINARY_PATH", JoinPath(root, {"go-agent", "corvalt-agent"}));
  fill("CV_BT_AGENT_PATH", JoinPath(root, {"go-agent", "bt-agent", "dist", "index.js"}));
  fill("CV_BT_NODE_PATH", JoinPath(root, {"node", "bin", "node"}));
  fill("CV_BT_ZELTA_CLI_PATH", JoinPath(root, {"go-agent", "bt-zelta-converter", "zelta.mjs"}));
  fill("CV_API_STEP_SIDECAR_ENTRY", JoinPath(root, {"go-agent", "api-step-sidecar", "main.mjs"}));
  fill("CV_JAVA_HOME", JoinPath(root, {"jre"}));
  fill("CV_AGENT_JAR_PATH", root);
  fill("CV_JAVA_EXECUTOR_JAR",
       both ? JoinPath(root, {"test-engine-executor", "test-engine-executor.jar"})
            : JoinPath(root, {"agent.jar"}));

  // A relative path of a program or file (one with a folder in it; a bare name is looked up on
  // PATH) goes the way of the folders.
  for (std::string_view key : kDerivedPathKeys) {
    auto& v = values[std::string(key)];
    if (std::find(std::begin(kFolderKeys), std::end(kFolderKeys), key) != std::end(kFolderKeys) ||
        v.find('/') != std::string::npos) {
      v = Absolute(v);
    }
  }

  Config c;
  const auto text = [&](std::string_view key) -> const std::string& {
    return values.find(key)->second;
  };
  const auto flag = [&](std::string_view key) { return ParseBool(text(key)); };
  c.AppServerURL = text("CV_APP_SERVER_URL");
  c.AutoRegistrationKey = text("CV_AUTO_REGISTRATION_KEY");
  c.AutoRegistrationTitle = text("CV_AUTO_REGISTRATION_TITLE");
  c.ActivationKey = text("CV_ACTIVATION_KEY");
  c.AgentVersion = VersionFrom(root, embedded->agent_version);
  c.ExecutionMode = ToLower(text("CV_EXECUTION_MODE"));
  c.Home = text("CV_HOME");
  c.RootDir = root;
  c.DataDir = text("CV_DATA_DIR");
  c.TWKGracefulShutdown = flag("CV_TWK_GRACEFUL_SHUTDOWN");
  c.LoggingLevel = text("CV_LOGGING_LEVEL");
  c.ExecLogUpload = flag("CV_EXEC_LOG_UPLOAD");
  c.IsDocker = flag("CV_IS_DOCKER");
  c.IsHeadless = flag("CV_IS_HEADLESS");
  c.IsTerminalAgent = flag("CV_IS_TERMINAL_AGENT");
  c.IsMobileDisabled = flag("CV_IS_MOBILE_DISABLED");
  c.DelegateSSL = flag("CV_DELEGATE_SSL_VALIDATION");
  c.ADBPath = text("CV_ADB_PATH");
  c.GoAgentBinaryPath = text("CV_GO_AGENT_BINARY_PATH");
  c.BTAgentPath = text("CV_BT_AGENT_PATH");
  c.BTNodePath = text("CV_BT_NODE_PATH");
  c.BTZeltaCLIPath = text("CV_BT_ZELTA_CLI_PATH");
  c.APIStepSidecar = text("CV_API_STEP_SIDECAR_ENTRY");
  c.JavaHome = text("CV_JAVA_HOME");
  c.AgentJarPath = text("CV_AGENT_JAR_PATH");
  c.JavaExecutorJar = text("CV_JAVA_EXECUTOR_JAR");
  c.JavaExecutorJVMArgs = text("CV_JAVA_EXECUTOR_JVM_ARGS");
  c.AdditionalJVMArgs = text("CV_ADDITIONAL_JVM_ARGS");
  c.MaxMemory = text("CV_MAX_MEMORY");
  c.MinMemory = text("CV_MIN_MEMORY");
  c.EnableGCLog = flag("CV_ENABLE_GC_LOG");
  c.EnableHeapDump = flag("CV_ENABLE_HEAP_DUMP");
  c.TrustStoreType = text("CV_TRUST_STORE_TYPE");
  c.UseSystemProxy = text("CV_USE_SYSTEM_PROXY");
  c.AutoDetectProxy = flag("CV_AUTO_DETECT_PROXY");
  c.NonProxyHosts = text("CV_NON_PROXY_HOSTS");
  c.HTTPProxyHost = text("CV_HTTP_PROXY_HOST");
  c.HTTPProxyPort = text("CV_HTTP_PROXY_PORT");
  c.HTTPSProxyHost = text("CV_HTTPS_PROXY_HOST");
  c.HTTPSProxyPort = text("CV_HTTPS_PROXY_PORT");
  c.ProxyUsername = text("CV_PROXY_USERNAME");
  c.ProxyPassword = text("CV_PROXY_PASSWORD");
  c.SelfCorrectProxy = flag("CV_PROXY_SELF_CORRECT");
  c.AssetProxyURL = text("CV_ASSET_PROXY_URL");
  c.NuvoBrowserBaseURL = text("CV_NUVO_BROWSER_BASE_URL");
  c.NuvoManifestURL = text("CV_NUVO_MANIFEST_URL");
  c.IOSSupervisionP12Path = text("CV_IOS_SUPERVISION_P12_PATH");
  c.IOSSupervisionP12Password = text("CV_IOS_SUPERVISION_P12_PASSWORD");
  c.IOSDevImageHost = text("CV_IOS_DEV_IMAGE_HOST");
  c.IOSDevImageLabel = text("CV_IOS_DEV_IMAGE_LABEL");
  c.MockProxyPort = Atoi(TrimSpace(text("CV_MOCK_PROXY_PORT"))).value_or(0);
  c.MockProxyAutoInstallCert = flag("CV_MOCK_PROXY_AUTO_INSTALL_CERT");
  if (!text("CV_STARTER_HOST").empty()) c.StarterHost = text("CV_STARTER_HOST");
  if (!text("CV_AGENT_LOCAL_HOST").empty()) c.AgentLocalHost = text("CV_AGENT_LOCAL_HOST");
  c.UpgradePublisherKey = text("CV_UPGRADE_PUBLISHER_KEY");
  {
    auto users = net::ParseLocalUsers(text("CV_ALLOWED_LOCAL_USERS"));
    if (!users) return Fail(Error::Wrap(users.error(), "CV_ALLOWED_LOCAL_USERS"));
    c.AllowedLocalUsers = std::move(*users);
  }
  if (!TrimSpace(text("CV_ASSET_MAX_EXPANDED_BYTES")).empty()) {
    auto v = NonNegative(values, "CV_ASSET_MAX_EXPANDED_BYTES");
    if (!v) return Fail(v.error());
    if (*v < 1) return Failf("CV_ASSET_MAX_EXPANDED_BYTES must be at least 1, got {}", *v);
    c.AssetMaxExpandedBytes = *v;
  }

  int64_t* const port_fields[] = {
      &c.StarterPort,  &c.HTTPPort,          &c.HTTPSPort,
      &c.DebuggerPort, &c.DebuggerHTTPSPort, &c.SkiffServerPort,
      &c.NuvoGRPCPort, &c.TarnwickPort,      &c.WinAppDriverPort,
  };
  for (size_t i = 0; i < std::size(kPorts); ++i) {
    auto v = NonNegative(values, kPorts[i]);
    if (!v) return Fail(v.error());
    // The nuvo browser agent takes its default port for one that is not positive.
    if (*v == 0 && kPorts[i] == "CV_NUVO_GRPC_PORT") *v = kDefaultNuvoGRPCPort;
    if (*v < 1 || *v > 65535)
      return Failf("{} must be a TCP port (1-65535), got {}", kPorts[i], *v);
    *port_fields[i] = *v;
  }
  // Durations are bounded so that the clock arithmetic on them cannot overflow: a retention
  // that wrapped around would put the cleanup's cutoff in the future.
  const std::pair<Bounds, int64_t*> counts[] = {
      {{"CV_INIT_CHECK_TIMEOUT_SECONDS", 0, 24 * 60 * 60}, &c.InitCheckTimeoutSeconds},
      {{"CV_DATA_RETENTION_DAYS", 0, kMaxDataRetentionDays}, &c.DataRetentionDays},
      {{"CV_MAX_LOCAL_CONCURRENT", 0, INT64_MAX}, &c.MaxConcurrent},
      {{"CV_MAX_SESSIONS", 1, 1000}, &c.MaxSessions},
      {{"CV_MOCK_PROXY_MAX_CONNECTIONS", 1, 4096}, &c.MockProxyMaxConnections},
  };
  for (const auto& [b, field] : counts) {
    auto v = NonNegative(values, b.key);
    if (!v) return Fail(v.error());
    if (*v < b.min || *v > b.max) {
      return Failf("{} must be between {} and {}, got {}", b.key, b.min, b.max, *v);
    }
    *field = *v;
  }
  for (const auto& b : kExecutorHTTPBounds) {
    auto v = NonNegative(values, b.key);
    if (!v) return Fail(v.error());
    if (*v < b.min || *v > b.max) {
      return Failf("{} must be between {} and {}, got {}", b.key, b.min, b.max, *v);
    }
  }

  Access::values(c) = std::move(values);
  Access::passed(c) = std::move(passed);
  c.UnknownArgs = std::move(opts->unknown);
  return c;
}

std::vector<std::string> Env(const Config& cfg) { return EnvEntries(Access::values(cfg), false); }

std::vector<std::string> EnvWithBootstrapSecrets(const Config& cfg) {
  return EnvEntries(Access::values(cfg), true);
}

Status PersistArgs(const Config& cfg) {
  const Values& passed = Access::passed(cfg);
  if (passed.empty()) return Ok();
  return SaveArgs(JoinPath(cfg.DataDir, {"args.yml"}), ArgsMap(passed.begin(), passed.end()));
}

Result<std::string> DefaultDataDir(const LoadOptions& options) {
  auto embedded = LoadEmbedded(options);
  if (!embedded) return Fail(embedded.error());
  auto home = HomeDir(options, embedded->env_name);
  if (!home) return Fail(home.error());
  return JoinPath(*home, {"agent", "data"});
}

Result<std::string> LegacyDataDir(const LoadOptions& options) {
  auto base = XdgDir(options, "XDG_CONFIG_HOME", {".config"});
  if (!base) return Fail(base.error());
  return JoinPath(*base, {"Corvalt", "Agent"});
}

}  // namespace corvalt::client::config

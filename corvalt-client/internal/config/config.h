// Configuration of corvalt-client, resolved once per start before logging exists and read-only
// afterwards. Every key ("CV_...") is at once a command-line option ("--CV_X=v" or "--CV_X v"), an
// environment variable, a key of the persisted "args.yml" in the data directory and a key of the
// embedded defaults file. Layers, first found wins: options, environment, args.yml, the embedded
// "config.yml", the static defaults, the paths derived from the install root and the mode.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"

namespace corvalt::client::config {

// One configuration key and its help text.
struct Property {
  std::string_view key;
  std::string_view usage;
};

// Every key, in table order (the order of validation and of the values kept for children).
std::span<const Property> CVProperties();
// The static defaults (layer 5): key and literal default text.
std::span<const std::pair<std::string_view, std::string_view>> StaticDefaults();
// The keys computed from the install root and the mode (layer 6).
std::span<const std::string_view> DerivedPathKeys();
// True for a key that is never read from nor written to args.yml: the folder keys, the bootstrap
// secrets, every "CV_AUTO_REGISTRATION_" key and the derived paths.
bool IsNeverKept(std::string_view key);
// True for one of the keys above.
bool IsKey(std::string_view key);

// The address the control server listens on when CV_STARTER_HOST is empty.
inline constexpr std::string_view kDefaultStarterHost = "127.0.0.1";
// The longest data retention accepted (a hundred years); a longer one is refused at start.
inline constexpr int64_t kMaxDataRetentionDays = 36500;
// The agent's local host name when CV_AGENT_LOCAL_HOST is empty.
inline constexpr std::string_view kDefaultAgentLocalHost = "localhost";

struct Config {
  std::string AppServerURL;
  std::string AutoRegistrationKey;  // secret: never logged, never kept
  std::string AutoRegistrationTitle;
  std::string ActivationKey;  // secret: never logged, never kept
  std::string AgentVersion;   // root/version.properties, else the embedded version
  std::string ExecutionMode;  // lower-cased raw text; mode::Parse decides
  std::string Home;
  std::string RootDir;
  std::string DataDir;
  std::vector<std::string> UnknownArgs;  // "--NAME" options that name no key, in order

  int64_t StarterPort = 0;
  int64_t HTTPPort = 0;
  int64_t HTTPSPort = 0;
  int64_t DebuggerPort = 0;
  int64_t DebuggerHTTPSPort = 0;
  int64_t SkiffServerPort = 0;
  int64_t NuvoGRPCPort = 0;
  int64_t TarnwickPort = 0;
  int64_t WinAppDriverPort = 0;
  bool TWKGracefulShutdown = false;
  std::string LoggingLevel;
  int64_t InitCheckTimeoutSeconds = 0;
  int64_t DataRetentionDays = 0;  // 0: no daily cleanup
  bool ExecLogUpload = false;
  int64_t MaxConcurrent = 0;
  int64_t MaxSessions = 0;  // interactive sessions open at once
  bool IsDocker = false;
  bool IsHeadless = false;
  bool IsTerminalAgent = false;
  bool IsMobileDisabled = false;
  bool DelegateSSL = false;  // only passed on to helper programs
  std::string ADBPath;
  std::string GoAgentBinaryPath;
  std::string BTAgentPath;
  std::string BTNodePath;
  std::string BTZeltaCLIPath;
  std::string APIStepSidecar;
  std::string JavaHome;
  std::string AgentJarPath;
  std::string JavaExecutorJar;
  std::string JavaExecutorJVMArgs;
  std::string AdditionalJVMArgs;
  std::string MaxMemory;
  std::string MinMemory;
  bool EnableGCLog = false;
  bool EnableHeapDump = false;
  std::string TrustStoreType;
  std::string UseSystemProxy;  // raw text; the egress-proxy selection parses it
  bool AutoDetectProxy = false;
  std::string NonProxyHosts;
  std::string HTTPProxyHost;
  std::string HTTPProxyPort;  // raw text
  std::string HTTPSProxyHost;
  std::string HTTPSProxyPort;  // raw text
  std::string ProxyUsername;
  std::string ProxyPassword;  // secret: never logged; kept protected in args.yml
  bool SelfCorrectProxy = false;
  std::string AssetProxyURL;
  std::string NuvoBrowserBaseURL;
  std::string NuvoManifestURL;
  std::string IOSSupervisionP12Path;
  std::string IOSSupervisionP12Password;  // secret: never logged; kept protected in args.yml
  std::string IOSDevImageHost;            // empty: the iOS code's default
  std::string IOSDevImageLabel;           // empty: the iOS code's default
  int64_t MockProxyPort = 0;              // lenient: unparsable text reads as 0
  bool MockProxyAutoInstallCert = false;
  int64_t MockProxyMaxConnections = 0;  // connections each mock proxy serves at once
  // Listen address of the control server (CV_STARTER_HOST; empty text: 127.0.0.1). Every
  // caller is on this machine, so anything but loopback is a deliberate choice.
  std::string StarterHost = std::string(kDefaultStarterHost);
  // The agent's local host name (CV_AGENT_LOCAL_HOST; empty text: localhost): resolves to the
  // loopback address and is named by the local web-server certificate. Execution agents reach
  // the control server by it.
  std::string AgentLocalHost = std::string(kDefaultAgentLocalHost);
  // Users of this machine besides the agent's own and root whose programs may call its local
  // servers (CV_ALLOWED_LOCAL_USERS, user names or ids): the desktop user whose browser opens
  // the web application when the agent runs as a service account.
  std::vector<uint32_t> AllowedLocalUsers;
  // A PEM file with the publisher key that a downloaded upgrade manager must be signed with;
  // empty: the key built into the program. Never a file in the install root.
  std::string UpgradePublisherKey;
  // Most bytes an asset archive may expand to and an asset download may have
  // (CV_ASSET_MAX_EXPANDED_BYTES); 0: provisioning's default.
  int64_t AssetMaxExpandedBytes = 0;

 private:
  friend struct Access;
  std::map<std::string, std::string, std::less<>> values_;  // every key's final text
  std::map<std::string, std::string, std::less<>> passed_;  // given at this start, keepable
};

// Environment lookup: nullopt for an unset variable.
using GetenvFn = std::function<std::optional<std::string>(const std::string&)>;

struct LoadOptions {
  // Defaults to the process environment.
  GetenvFn getenv;
  // The usage listing ("--help") and the "agent:" lines of resolution; defaults to std::cerr.
  std::ostream* err = nullptr;
  // The running program; empty: /proc/self/exe. Its folder is the default install root.
  std::string executable_path;
  // The embedded defaults file's text in place of the one built in (tests).
  std::optional<std::string> embedded_config;
  // Runs right after the data folder is checked, before anything there is read (tests: what
  // another user does between that look and what follows).
  std::function<void()> after_data_dir_check;
};

// The help-requested error ("flag: help requested"); the usage has been printed.
extern const Error kErrHelp;

// Refuses a data folder that another user of the machine could change: the folder, the folders
// on the way to it, and what settings and secrets are read from (args.yml, its key file,
// config/ with agent.properties, certs/) must belong to the running user or root and not be
// writable by group or others (os::CheckPrivatePaths). `found`, when given, tells whether the
// data folder was there at this look.
Status CheckDataDir(const std::string& data_dir, bool* found = nullptr);

// Resolves every layer from `args` (without the program name) and the environment; a data
// folder that CheckDataDir refuses fails it before anything there is read, and nothing is read
// from one that was not there at that look. The start-up road reports a failure as
// "load config: %w".
Result<Config> LoadFrom(const std::vector<std::string>& args, const LoadOptions& options = {});

// "KEY=value" for every key whose final text is not empty, for the environment of per-run
// children (execution agents, the Java test engine): the activation and auto-registration keys
// are left out, since test code runs there and runs never register.
std::vector<std::string> Env(const Config& cfg);
// As Env, with the activation and auto-registration keys: only for the Java agent of mode
// "java", which registers the machine. Through the environment, never a command line.
std::vector<std::string> EnvWithBootstrapSecrets(const Config& cfg);

// Saves the keys given at this start into <data>/args.yml; nothing when none was given.
Status PersistArgs(const Config& cfg);

using ArgsMap = std::map<std::string, std::string>;

// The entries of an args.yml as stored (protected values stay protected). A missing file is
// empty, and so is a link to a missing file (with an "agent: ..." line on `warnings`); anything
// that is no regular file: "read <path>: not a regular file"; a file that does not parse:
// "parse <path>: <reason>".
Result<ArgsMap> LoadArgs(const std::string& path, std::ostream* warnings = nullptr);
// Merges `values` into the file at `path` (never-kept keys dropped, empty values skipped,
// passwords protected) and rewrites it whole: sorted, 0600, through a temporary file beside it.
Status SaveArgs(const std::string& path, const ArgsMap& values);

// The data directory when neither CV_HOME nor CV_DATA_DIR is given:
// ${XDG_DATA_HOME:-~/.local/share}/Corvalt[-Env]/agent/data.
Result<std::string> DefaultDataDir(const LoadOptions& options = {});
// The data directory of earlier installs: ${XDG_CONFIG_HOME:-~/.config}/Corvalt/Agent.
Result<std::string> LegacyDataDir(const LoadOptions& options = {});

// Where a legacy data directory would move: `ok` is false, and nothing is moved or pinned, when
// the user pins the data directory (a non-empty CV_DATA_DIR or CV_HOME in the environment, or
// "--CV_DATA_DIR" / "--CV_HOME" among `args`, alone or with "=" and anything, even nothing),
// when either path cannot be built, or when both are the same.
struct MigrationTarget {
  std::string legacy;
  std::string target;
  bool ok = false;
};
MigrationTarget MigrationPaths(const std::vector<std::string>& args,
                               const LoadOptions& options = {});

}  // namespace corvalt::client::config

/*
 * Runs Load against a made-up environment and checks the resulting config, error text, exit code
 * and printed output. LoadWith turns a map into the getenv callback, captures both streams and
 * returns them with the result in a Loaded, which ExitCode can then read. The larger tests are
 * tables whose rows lay a few variables over a base environment such as kStandalone, so a row
 * shows just what it changes. Validate and the path helpers are also called directly, because Load
 * would first fill in the embedded defaults.
 */
#include "corvalt-agent/internal/config/config.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvalt::agent::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// One finished load: cfg holds either the config or the error, and the two strings hold what was
// printed, whichever way the load ended.
struct Loaded {
  Result<Config> cfg;
  std::string out, err;
};

// Performs one load with nothing but the given variables, arguments and embedded files. A test
// that wants broken defaults passes its own files; the others get the built-in ones.
Loaded LoadWith(const Env& env, std::vector<std::string> args = {},
                const EmbeddedFiles& files = BuiltinFiles()) {
  std::ostringstream out, err;
  LoadOptions opts;
  // A missing key gives nullopt and a key set to "" gives an empty string, so the rows can tell an
  // unset variable from an empty one. The map is captured by reference, so the callback must not
  // be used after this call.
  opts.getenv = [&env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  opts.out = &out;
  opts.err = &err;
  auto cfg = Load(files, args, opts);
  // The streams are read after Load has returned, so the strings hold all it wrote.
  return {std::move(cfg), out.str(), err.str()};
}

// Enough for standalone mode, which is the default: the data folder is required, and the root
// folder lets the runner entry be derived. Without the root, CV_BT_AGENT_PATH would have to be
// set.
const Env kStandalone = {{"CV_DATA_DIR", "/data"}, {"CV_ROOT_DIR", "/opt/corvalt"}};

// Takes the base by value, so the shared constant is not changed. A key in both maps gets the
// value from extra; a variable can thus be blanked with "" but not removed.
Env With(Env base, const Env& extra) {
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}

// Gives the code of a requested exit, such as 0 for help or 2 for a bad flag. The value -1 covers
// both a successful load and an ordinary error, so a test that expects -1 has to check l.cfg as
// well.
int ExitCode(const Loaded& l) {
  if (l.cfg) return -1;
  auto* req = l.cfg.error().As<ExitRequest>();
  return req ? req->code : -1;
}

// Pins the values a user gets with just the two folders set. A change to an embedded default has
// to be repeated here.
TEST(ConfigTest, BuiltinDefaults) {
  auto l = LoadWith(kStandalone);
  ASSERT_TRUE(l.cfg) << l.cfg.error().Message();
  const Config& c = *l.cfg;
  EXPECT_EQ(c.AppName, "Corvalt Agent");
  EXPECT_EQ(c.AgentVersion, BuildVersion().empty() ? "1.0.0" : std::string(BuildVersion()));
  EXPECT_EQ(c.AgentType, "CLOUD");
  EXPECT_EQ(c.AgentMode, "standalone");
  EXPECT_EQ(c.HTTPPort, 8686);
  EXPECT_EQ(c.HTTPHost, "127.0.0.1");
  EXPECT_EQ(c.HTTPSPort, 8787);
  EXPECT_EQ(c.DebuggerPort, 18329);
  EXPECT_EQ(c.DebuggerHTTPSPort, 18330);
  EXPECT_EQ(c.BTNodePath, "node");
  EXPECT_EQ(c.BTRunnerStartupTimeout, 30s);
  EXPECT_EQ(c.BTRunnerShutdownTimeout, 10s);
  EXPECT_EQ(c.PayloadPath, "/etc/corvalt/payload.json");
  EXPECT_EQ(c.MetadataPath, "/etc/corvalt/metadata.json");
  EXPECT_EQ(c.ExecutorImage, "corvalt/agent-executor:latest");
  EXPECT_EQ(c.ExecutorTTL, 300);
  EXPECT_EQ(c.StepResultBatchSize, 1);
  EXPECT_EQ(c.LoggingLevel, "info");
  EXPECT_EQ(c.Redis.Host, "127.0.0.1");
  EXPECT_EQ(c.Redis.Port, 6379);
  EXPECT_EQ(c.Redis.StreamMaxLen, 5000);
  EXPECT_FALSE(c.Redis.Enabled);
  EXPECT_TRUE(c.OlvaneConfigEnabled);
  // Derived runner entry under the root.
  EXPECT_EQ(c.BTAgentPath, "/opt/corvalt/go-agent/bt-agent/dist/index.js");
  // Fixes the version this test binary is built with, so the AgentVersion check above compares
  // with "9.0.9" and not with the fallback.
  EXPECT_EQ(BuildVersion(), "9.0.9");
}

// Shows how variables replace defaults. Text that does not parse as a number leaves the default in
// place and the load still succeeds, unlike a number that parses but is out of range, which
// ValidationMessages covers.
TEST(ConfigTest, EnvironmentRules) {
  struct Case {
    const char* name;
    Env env;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"empty text keeps default", {{"CV_BT_NODE_PATH", ""}},
       [](const Config& c) { EXPECT_EQ(c.BTNodePath, "node"); }},
      {"text replaces", {{"CV_BT_NODE_PATH", "/usr/bin/node"}, {"CV_HTTP_HOST", "0.0.0.0"}},
       [](const Config& c) {
         EXPECT_EQ(c.BTNodePath, "/usr/bin/node");
         EXPECT_EQ(c.HTTPHost, "0.0.0.0");
       }},
      {"empty listen address keeps loopback", {{"CV_HTTP_HOST", ""}},
       [](const Config& c) { EXPECT_EQ(c.HTTPHost, "127.0.0.1"); }},
      {"allowed origins split at commas",
       {{"CV_ALLOWED_ORIGINS", " http://localhost:5173 ,, https://dev.example:8443,"}},
       [](const Config& c) {
         // Cutting the text at its commas gives four pieces. Blanks around a piece are trimmed and
         // the two empty pieces are dropped, which leaves two origins in their written order.
         EXPECT_EQ(c.AllowedOrigins,
                   (std::vector<std::string>{"http://localhost:5173", "https://dev.example:8443"}));
       }},
      {"no allowed origins by default", {{"CV_ALLOWED_ORIGINS", ""}},
       [](const Config& c) { EXPECT_TRUE(c.AllowedOrigins.empty()); }},
      {"allowed local users by name or id", {{"CV_ALLOWED_LOCAL_USERS", "nobody, 1001"}},
       [](const Config& c) {
         // The name is turned into an id, so this row relies on a system where the user nobody has
         // id 65534. The number is taken as it stands.
         EXPECT_EQ(c.AllowedLocalUsers, (std::vector<uint32_t>{65534, 1001}));
       }},
      {"no allowed local users by default", {{"CV_ALLOWED_LOCAL_USERS", ""}},
       [](const Config& c) { EXPECT_TRUE(c.AllowedLocalUsers.empty()); }},
      {"bad int ignored", {{"CV_HTTP_PORT", "80a"}},
       [](const Config& c) { EXPECT_EQ(c.HTTPPort, 8686); }},
      {"int parsed", {{"CV_HTTP_PORT", "9090"}, {"CV_EXECUTOR_TIMEOUT", "-5"}},
       [](const Config& c) {
         // The timeout may be negative: the parser takes the sign, and the port range check does
         // not apply to this field.
         EXPECT_EQ(c.HTTPPort, 9090);
         EXPECT_EQ(c.ExecutorTimeout, -5);
       }},
      {"int with plus sign", {{"CV_REDIS_PORT", "+6380"}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Port, 6380); }},
      {"two signs keep the default",
       {{"CV_HTTP_PORT", "+-5"}, {"CV_REDIS_PORT", "++6380"}, {"CV_EXECUTOR_TTL", "-+5"},
        {"CV_STEP_RESULT_BATCH_SIZE", "--5"}, {"CV_HTTPS_PORT", "+"}, {"CV_DEBUGGER_PORT", "-"}},
       [](const Config& c) {
         // One leading sign is fine, as "+6380" shows. A parser that strips a sign and then calls
         // a routine that accepts its own would read "+-5" as -5; here such text, and a sign with
         // no digits, must count as unparsable.
         EXPECT_EQ(c.HTTPPort, 8686);
         EXPECT_EQ(c.Redis.Port, 6379);
         EXPECT_EQ(c.ExecutorTTL, 300);
         EXPECT_EQ(c.StepResultBatchSize, 1);
         EXPECT_EQ(c.HTTPSPort, 8787);
         EXPECT_EQ(c.DebuggerPort, 18329);
       }},
      {"float is not an int", {{"CV_STEP_RESULT_BATCH_SIZE", "1.5"}},
       [](const Config& c) { EXPECT_EQ(c.StepResultBatchSize, 1); }},
      {"bool TRUE is false", {{"CV_LOCAL_EXECUTION", "TRUE"}, {"CV_IS_DOCKER", "on"}},
       [](const Config& c) {
         // The accepted words are case-sensitive, and "TRUE" and "on" are not among them. They do
         // not fail the load either.
         EXPECT_FALSE(c.LocalExecution);
         EXPECT_FALSE(c.IsDocker);
       }},
      {"bool yes and 1", {{"CV_IS_HEADLESS", "yes"}, {"CV_REDIS_ENABLE", "1"}},
       [](const Config& c) {
         EXPECT_TRUE(c.IsHeadless);
         EXPECT_TRUE(c.Redis.Enabled);
       }},
      {"bool false overrides default true", {{"OLVANE_CONFIG_ENABLED", "false"}},
       [](const Config& c) { EXPECT_FALSE(c.OlvaneConfigEnabled); }},
      {"explicit runner path wins", {{"CV_BT_AGENT_PATH", "/x/index.js"}},
       [](const Config& c) { EXPECT_EQ(c.BTAgentPath, "/x/index.js"); }},
      {"secrets read", {{"CV_WEBAPP_JWT", "jwt"}, {"CV_REDIS_PASSWORD", "pw"}},
       [](const Config& c) {
         EXPECT_EQ(c.WebappJWT, "jwt");
         EXPECT_EQ(c.Redis.Password, "pw");
       }},
  };
  for (const auto& c : cases) {
    // All rows share the same source lines, so the name in the trace is what tells which row
    // failed.
    SCOPED_TRACE(c.name);
    auto l = LoadWith(With(kStandalone, c.env));
    // Stops the test here, because the check below dereferences the result and an error holds no
    // config.
    ASSERT_TRUE(l.cfg) << l.cfg.error().Message();
    c.check(*l.cfg);
  }
}

// Compares whole messages, and with them the order of the checks: an empty environment lacks the
// runner path too, yet the data folder is what gets reported.
TEST(ConfigTest, ValidationMessages) {
  // Valid as it stands. The callback and the exec UUID become required once a row adds
  // CV_LOCAL_EXECUTION=true, the callback being reported first.
  const Env executor = {{"CV_AGENT_MODE", "executor"}, {"CV_DATA_DIR", "/d"},
                        {"CV_BT_AGENT_PATH", "/r/index.js"}};
  // Sets what recorder mode asks for except the payload path, which comes from the embedded
  // defaults.
  const Env recorder = {{"CV_AGENT_MODE", "recorder"},   {"CV_SESSION_ID", "s1"},
                        {"CV_STARTER_CALLBACK", "https://127.0.0.1:8585/x"},
                        {"CV_TLS_CERT_PATH", "/c.pem"},  {"CV_TLS_KEY_PATH", "/k.pem"},
                        {"CV_DATA_DIR", "/d"},           {"CV_BT_AGENT_PATH", "/r/index.js"}};
  struct Case {
    const char* name;
    Env env;
    std::string want;  // "" = valid
  } cases[] = {
      {"nothing set", {}, "invalid configuration: CV_DATA_DIR is required (set by agent-starter)"},
      {"standalone without runner path", {{"CV_DATA_DIR", "/d"}},
       "invalid configuration: CV_BT_AGENT_PATH is required (path to bt-agent dist/index.js)"},
      {"standalone derived", kStandalone, ""},
      {"unknown local user", With(kStandalone, {{"CV_ALLOWED_LOCAL_USERS", "no-such-user-here"}}),
       "invalid CV_ALLOWED_LOCAL_USERS: no such user \"no-such-user-here\""},
      {"mode in wrong case", With(kStandalone, {{"CV_AGENT_MODE", "Executor"}}),
       "invalid configuration: invalid CV_AGENT_MODE: \"Executor\" (must be \"standalone\", "
       "\"executor\", \"orchestrator\", or \"recorder\")"},
      {"executor cloud run", executor, ""},
      {"local run without callback", With(executor, {{"CV_LOCAL_EXECUTION", "true"}}),
       "invalid configuration: CV_STARTER_CALLBACK is required when CV_LOCAL_EXECUTION=true"},
      {"local run without exec uuid",
       With(executor, {{"CV_LOCAL_EXECUTION", "true"}, {"CV_STARTER_CALLBACK", "https://x"}}),
       "invalid configuration: CV_EXEC_UUID is required when CV_LOCAL_EXECUTION=true"},
      {"local run complete",
       With(executor, {{"CV_LOCAL_EXECUTION", "true"},
                       {"CV_STARTER_CALLBACK", "https://x"},
                       {"CV_EXEC_UUID", "e1"}}),
       ""},
      {"executor without data dir", {{"CV_AGENT_MODE", "executor"}},
       "invalid configuration: CV_DATA_DIR is required"},
      {"orchestrator valid", {{"CV_AGENT_MODE", "orchestrator"}}, ""},
      {"recorder valid (payload path from defaults)", recorder, ""},
      {"recorder without key", With(recorder, {{"CV_TLS_KEY_PATH", ""}}),
       "invalid configuration: CV_TLS_CERT_PATH and CV_TLS_KEY_PATH are required in recorder "
       "mode"},
      {"recorder without session", {{"CV_AGENT_MODE", "recorder"}},
       "invalid configuration: CV_SESSION_ID is required in recorder mode"},
      // Numbers are range-checked in every mode, before anything narrows them.
      {"port past the range", With(kStandalone, {{"CV_HTTP_PORT", "70000"}}),
       "invalid configuration: CV_HTTP_PORT must be a TCP port (1-65535), got 70000"},
      {"port 0", With(executor, {{"CV_DEBUGGER_HTTPS_PORT", "0"}}),
       "invalid configuration: CV_DEBUGGER_HTTPS_PORT must be a TCP port (1-65535), got 0"},
      {"negative port", With(kStandalone, {{"CV_REDIS_PORT", "-6379"}}),
       "invalid configuration: CV_REDIS_PORT must be a TCP port (1-65535), got -6379"},
      {"highest port", With(kStandalone, {{"CV_HTTPS_PORT", "65535"}}), ""},
      {"batch size past an int", With(kStandalone, {{"CV_STEP_RESULT_BATCH_SIZE", "4294967297"}}),
       "invalid configuration: CV_STEP_RESULT_BATCH_SIZE must be between 1 and 10000, got "
       "4294967297"},
      {"batch size 0", With(kStandalone, {{"CV_STEP_RESULT_BATCH_SIZE", "0"}}),
       "invalid configuration: CV_STEP_RESULT_BATCH_SIZE must be between 1 and 10000, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    auto l = LoadWith(env);
    if (c.want.empty()) {
      EXPECT_TRUE(l.cfg) << l.cfg.error().Message();
    } else {
      ASSERT_FALSE(l.cfg);
      EXPECT_EQ(l.cfg.error().Message(), c.want);
      // The load is known to have failed at this point, so -1 means an ordinary error: a bad
      // configuration must not look like a requested exit.
      EXPECT_EQ(ExitCode(l), -1);
    }
  }
}

// Fills a Config by hand, because the defaults would supply the payload and metadata paths and
// hide these messages. The texts lack the "invalid configuration: " prefix, which is added outside
// Validate.
TEST(ConfigTest, ValidateWithoutDefaultPaths) {
  Config c;
  c.AppName = "a";
  c.AgentVersion = "v";
  c.AgentMode = "executor";
  EXPECT_EQ(c.Validate().error().Message(), "CV_PAYLOAD_PATH is required in executor mode");
  // Repairs just the fault reported above, so that the next check in line becomes visible.
  c.PayloadPath = "/p";
  EXPECT_EQ(c.Validate().error().Message(), "CV_METADATA_PATH is required in executor mode");
  // The session, callback and TLS paths are filled in so that validation gets as far as the Appium
  // URL. The payload path was set earlier and has to be cleared, since either one would do.
  c.AgentMode = "recorder";
  c.SessionID = "s";
  c.StarterCallbackURL = "https://x";
  c.TLSCertPath = c.TLSKeyPath = "/t";
  c.PayloadPath.clear();
  EXPECT_EQ(c.Validate().error().Message(),
            "recorder mode needs the Appium URL via CV_APPIUM_URL or the session payload "
            "(CV_PAYLOAD_PATH)");
  // The recorder fault is still present, so getting this message shows that the name is checked
  // before the mode rules.
  c.AppName.clear();
  EXPECT_EQ(c.Validate().error().Message(), "app_name is required");
}

// Covers the command line. The flag can switch verbose on but not off: with CV_VERBOSE=1,
// "-verbose=false" still gives true. Parsing ends at the first plain word or at "--", so a bad
// flag after it is not looked at.
TEST(ConfigTest, Flags) {
  // The short usage text that goes to the error stream after a flag error and for "-h". The long
  // "-help" text goes to the output stream instead, which is why its row expects an empty err.
  const std::string usage =
      "Usage of corvalt-agent:\n  -help\n    \tShow help\n  -verbose\n    \tEnable debug logging\n";
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> args;
    int exit_code;  // -1: loads
    bool verbose;
    std::string err;
  } cases[] = {
      {"verbose", kStandalone, {"-verbose"}, -1, true, ""},
      {"two dashes", kStandalone, {"--verbose=true"}, -1, true, ""},
      {"false keeps env", With(kStandalone, {{"CV_VERBOSE", "1"}}), {"-verbose=false"}, -1, true,
       ""},
      {"stops at first non-flag", kStandalone, {"run", "-bogus"}, -1, false, ""},
      {"double dash ends flags", kStandalone, {"--", "-bogus"}, -1, false, ""},
      {"unknown flag", kStandalone, {"-bogus"}, 2, false,
       "flag provided but not defined: -bogus\n" + usage},
      {"bad value", kStandalone, {"-verbose=maybe"}, 2, false,
       "invalid boolean value \"maybe\" for -verbose: parse error\n" + usage},
      {"bad syntax", kStandalone, {"---x"}, 2, false, "bad flag syntax: ---x\n" + usage},
      {"h prints usage", {}, {"-h"}, 0, false, usage},
      {"help under invalid config", {{"CV_AGENT_MODE", "bogus"}}, {"-help"}, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = LoadWith(c.env, c.args);
    EXPECT_EQ(ExitCode(l), c.exit_code);
    // Checked for every row, so an accepted command line must also print nothing to the error
    // stream.
    EXPECT_EQ(l.err, c.err);
    if (c.exit_code == -1) {
      // ExitCode gives -1 for an ordinary load error too, so success needs its own check.
      ASSERT_TRUE(l.cfg) << l.cfg.error().Message();
      EXPECT_EQ(l.cfg->Verbose, c.verbose);
    }
  }
}

// The environment is empty, which would fail validation, so help has to be answered before the
// config is validated.
TEST(ConfigTest, HelpText) {
  auto l = LoadWith({}, {"--help"});
  EXPECT_EQ(ExitCode(l), 0);
  EXPECT_TRUE(l.out.starts_with("Corvalt Agent\n\nUSAGE:\n  corvalt-agent [options]\n\nOPTIONS:\n"))
      << l.out;
  // The line breaks at both ends tie the match to a full line, and the blanks pin the layout:
  // option names are padded to 24 characters, variable names below to 32.
  EXPECT_NE(l.out.find("\n  --verbose               Enable debug logging\n"), std::string::npos);
  EXPECT_NE(l.out.find("\n  --help                  Show this help message\n"), std::string::npos);
  EXPECT_NE(l.out.find("\n  CV_STEP_RESULT_BATCH_SIZE       Step result upload batch size "
                       "(default: 1)\n"),
            std::string::npos);
  EXPECT_NE(l.out.find("\n  CV_HTTP_HOST                    HTTP listen address (default: "
                       "127.0.0.1)\n"),
            std::string::npos);
  // The file every per-run start names.
  EXPECT_NE(l.out.find("\n  CV_PAYLOAD_PATH                 Run payload file (executor and "
                       "recorder modes)\n"),
            std::string::npos);
  EXPECT_NE(l.out.find("\nENVIRONMENT VARIABLES (set by agent-starter):\n  CV_AGENT_MODE"),
            std::string::npos);
  EXPECT_NE(l.out.find("\n\nFor more information, visit: https://"), std::string::npos);
}

// The environment is valid in all three parts, so a failure can only come from the embedded file.
// Just the start of each message is compared, as the rest depends on the cause.
TEST(ConfigTest, BrokenDefaultsFile) {
  EmbeddedFiles none;
  auto l = LoadWith(kStandalone, {}, none);
  ASSERT_FALSE(l.cfg);
  EXPECT_TRUE(l.cfg.error().Message().starts_with("failed to read embedded config: "));

  // This is well-formed YAML, but a list cannot become a port number, so it counts as a parse
  // failure.
  EmbeddedFiles bad = {{"configs/config.yaml", "http_port: [1, 2]\n"}};
  l = LoadWith(kStandalone, {}, bad);
  ASSERT_FALSE(l.cfg);
  EXPECT_TRUE(l.cfg.error().Message().starts_with("failed to parse embedded config: "))
      << l.cfg.error().Message();

  // A bad duration in the defaults fails the load, whereas a bad number in the environment merely
  // leaves the default in force.
  EmbeddedFiles bad_duration = {{"configs/config.yaml", "bt_runner_startup_timeout: soon\n"}};
  l = LoadWith(kStandalone, {}, bad_duration);
  ASSERT_FALSE(l.cfg);
  EXPECT_TRUE(l.cfg.error().Message().starts_with("failed to parse embedded config: "));
}

TEST(PathsTest, DerivedFolders) {
  Paths p{"/data", "/opt/cv"};
  EXPECT_EQ(p.LogsDir(), "/data/logs");
  EXPECT_EQ(p.AddonCacheDir(), "/data/cache/bt-addons");
  EXPECT_EQ(p.VideosDir(), "/data/temp/videos");
  EXPECT_EQ(p.SidecarEntry(), "/opt/cv/api-step-sidecar/dist/main.js");
  // The empty part adds nothing, doubled slashes at the joints become one, and a later part that
  // begins with a slash is appended and does not restart the path.
  EXPECT_EQ(JoinPath({"/a/", "b", "", "/c"}), "/a/b/c");
}

}  // namespace
}  // namespace corvalt::agent::config

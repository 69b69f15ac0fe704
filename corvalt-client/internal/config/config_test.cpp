/*
 * Checks how settings are resolved, validated, handed to child processes and kept in args.yml, by
 * running the real loader against a temporary folder and a made-up environment. Most tests fill
 * the fixture's environment map, embedded text or args.yml first, then load and compare typed
 * fields, the child environment or the exact error text. Tests of saving go round twice: one load
 * supplies the given keys, PersistArgs writes them, and a later load with a reduced environment
 * must read them back. Tests that loop over cases share one fixture object, so they reset the
 * state an earlier case could leave behind. Mode parsing and password protection are tested
 * without the fixture, since they need no resolved configuration.
 */
#include "corvalt-client/internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvalt-client/internal/config/embedded.h"
#include "corvalt-client/internal/config/protect.h"
#include "corvalt-client/internal/mode/mode.h"
#include "foundation/base/strings.h"
#include "foundation/os/file.h"
#include "testing/support/run_program.h"

namespace corvalt::client::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// A failed read, or one refused by the 1 MiB limit passed here, yields a marker with the path
// instead of an empty string, so a failed comparison shows which file was the trouble.
std::string Slurp(const std::string& path) {
  auto text = os::ReadFile(path, 1 << 20);
  return text ? *text : "<missing " + path + ">";
}

// Makes the parent folders first, because an output stream does not create them. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before a following
// load reads it.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps the permission bits together with the set-id and sticky bits, so a comparison with 0600
// also fails on an extra special bit. A path that cannot be examined gives 0, which matches none
// of the modes expected here.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Compares the whole "KEY=value" text, so a right key with a wrong value does not count.
bool HasEntry(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// The "=" belongs to the prefix, so a key does not match a longer one that begins with it:
// "CV_HTTP_PROXY" would not be found in "CV_HTTP_PROXY_HOST=x".
bool HasKey(const std::vector<std::string>& env, const std::string& key) {
  return std::any_of(env.begin(), env.end(),
                     [&](const std::string& e) { return e.rfind(key + "=", 0) == 0; });
}

// A machine of its own per test: install root, home folder, environment and standard error.
class ClientConfigTest : public ::testing::Test {
 protected:
  // The default folders are built from HOME, so without this entry a plain load would fail. Tests
  // that replace the whole map have to put it back.
  ClientConfigTest() { env_["HOME"] = Home(); }

  std::string Root() const { return dir_.Join("root"); }
  std::string Home() const { return dir_.Join("home"); }
  // Holds for the default case alone: no XDG_DATA_HOME, no CV_HOME or CV_DATA_DIR, and a
  // deployment named production. A test that changes one of these states its own expected path.
  std::string DataDir() const { return Home() + "/.local/share/Corvalt/agent/data"; }
  std::string ArgsFile() const { return DataDir() + "/args.yml"; }

  // The lookup reads the map when it is called, so later changes to the environment are seen
  // through it. The embedded text is copied here and has to be set before this call. The returned
  // options point into the fixture and must not outlive it.
  LoadOptions Options() {
    LoadOptions o;
    o.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    o.err = &err_;
    // Nothing has to exist at this path: the loader takes its folder as the install root, and most
    // tests never create that folder.
    o.executable_path = Root() + "/corvalt-client";
    o.embedded_config = embedded_;
    return o;
  }

  Result<Config> Load(const std::vector<std::string>& args = {}) {
    return LoadFrom(args, Options());
  }

  // Records a failure without ending the test and then returns a default Config, so the caller
  // needs no check of its own. The error is streamed only when the expectation fails, so error()
  // is not called on a good result.
  Config MustLoad(const std::vector<std::string>& args = {}) {
    auto c = Load(args);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : Config{};
  }

  testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  // Collects the output of successive loads in one test. A test that compares the whole text
  // either loads once or empties it between loads.
  std::ostringstream err_;
  // Unset means the defaults file built into the program is used, which is what the tests of
  // shipped values rely on.
  std::optional<std::string> embedded_;
};

TEST_F(ClientConfigTest, NothingGivenResolvesEveryDefault) {
  const Config c = MustLoad();
  EXPECT_EQ(c.ExecutionMode, "java");
  EXPECT_EQ(c.StarterPort, 8585);
  EXPECT_EQ(c.HTTPPort, 8383);
  EXPECT_EQ(c.WinAppDriverPort, 4723);
  // This key has no default text, and the lenient reading turns empty text into 0 instead of
  // refusing it as the strict ports do.
  EXPECT_EQ(c.MockProxyPort, 0);
  EXPECT_EQ(c.StarterHost, "127.0.0.1");
  EXPECT_EQ(c.AgentLocalHost, "localhost");
  EXPECT_EQ(c.DataRetentionDays, 7);
  EXPECT_EQ(c.MaxSessions, 4);
  EXPECT_EQ(c.MockProxyMaxConnections, 256);
  EXPECT_TRUE(c.ExecLogUpload);
  EXPECT_TRUE(c.SelfCorrectProxy);
  EXPECT_FALSE(c.IsDocker);
  EXPECT_EQ(c.UseSystemProxy, "false");
  EXPECT_EQ(c.RootDir, Root());
  EXPECT_EQ(c.Home, Home() + "/.local/share/Corvalt");
  EXPECT_EQ(c.DataDir, DataDir());
  EXPECT_EQ(c.NuvoBrowserBaseURL, "http://127.0.0.1:7979");
  // The install root holds no version.properties here, so this is the embedded version. It has to
  // change together with the built-in defaults file.
  EXPECT_EQ(c.AgentVersion, "9.1.5");
  EXPECT_TRUE(c.UnknownArgs.empty());

  // The install paths, as found under the install root on this platform.
  EXPECT_EQ(c.GoAgentBinaryPath, Root() + "/go-agent/corvalt-agent");
  EXPECT_EQ(c.BTAgentPath, Root() + "/go-agent/bt-agent/dist/index.js");
  EXPECT_EQ(c.BTNodePath, Root() + "/node/bin/node");
  EXPECT_EQ(c.BTZeltaCLIPath, Root() + "/go-agent/bt-zelta-converter/zelta.mjs");
  EXPECT_EQ(c.APIStepSidecar, Root() + "/go-agent/api-step-sidecar/main.mjs");
  EXPECT_EQ(c.JavaHome, Root() + "/jre");
  EXPECT_EQ(c.AgentJarPath, Root());
  EXPECT_EQ(c.JavaExecutorJar, Root() + "/agent.jar");

  // Children get every key that has a value: 33 static defaults, 4 embedded, 8 derived paths and
  // the 3 folders; nothing else.
  const auto env = Env(c);
  // The sum is 48 of the 81 keys, which leaves 33 with empty text and so without an entry. A new
  // key with a default raises the count; one without leaves it alone.
  EXPECT_EQ(env.size(), 33u + 4u + 8u + 3u);
  EXPECT_THAT(env, IsSupersetOf(std::vector<std::string>{
                       "CV_STARTER_PORT=8585", "CV_EXECUTION_MODE=java", "CV_DATA_DIR=" + DataDir(),
                       "CV_ROOT_DIR=" + Root(), "CV_JAVA_HOME=" + Root() + "/jre",
                       "CV_NUVO_BROWSER_BASE_URL=http://127.0.0.1:7979"}));
  EXPECT_FALSE(HasKey(env, "CV_STARTER_HOST"));
  // Missing optional files are an ordinary first start, so resolution must not print a warning
  // about them.
  EXPECT_TRUE(err_.str().empty());
}

// Guards the tables against each other: a key added to one but forgotten or doubled in another
// shows up here instead of as a silently ignored setting.
TEST_F(ClientConfigTest, TablesHoldEveryKeyOnce) {
  // the 72 keys, the control server's address, the allowed local users, the upgrade publisher
  // key, the agent's local host name, the asset bound, the iOS developer-image host with its
  // label, the bound on interactive sessions and the mock proxies' bound on connections
  EXPECT_EQ(CVProperties().size(), 81u);
  EXPECT_EQ(CVProperties().front().key, "CV_APP_SERVER_URL");
  // Index 71 is the last of the first 72 places. Pinning both ends of that stretch means newer
  // keys go after it, which matters because table order is also the order of validation.
  EXPECT_EQ(CVProperties()[71].key, "CV_IOS_SUPERVISION_P12_PASSWORD");
  EXPECT_EQ(StaticDefaults().size(), 33u);
  EXPECT_EQ(DerivedPathKeys().size(), 8u);
  std::vector<std::string_view> keys;
  for (const auto& p : CVProperties()) keys.push_back(p.key);
  // Sorting brings equal keys next to each other, which the neighbour search on the next line
  // depends on; unsorted, two equal keys far apart would go unnoticed.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  for (const auto& [key, value] : StaticDefaults()) EXPECT_TRUE(IsKey(key)) << key;
  for (const auto key : DerivedPathKeys()) EXPECT_TRUE(IsNeverKept(key)) << key;
  // The three registration names share a prefix, and the rule goes by that prefix, so the title
  // and the port are excluded from args.yml although they are not passwords.
  for (const auto* key :
       {"CV_HOME", "CV_DATA_DIR", "CV_ROOT_DIR", "CV_ACTIVATION_KEY", "CV_AUTO_REGISTRATION_KEY",
        "CV_AUTO_REGISTRATION_TITLE", "CV_AUTO_REGISTRATION_HTTPS_PORT"}) {
    EXPECT_TRUE(IsNeverKept(key)) << key;
  }
  // Being secret does not by itself keep a key out of args.yml. This one is stored, in protected
  // form, so that later starts can still reach the proxy.
  EXPECT_FALSE(IsNeverKept("CV_PROXY_PASSWORD"));
}

TEST_F(ClientConfigTest, BuiltInDefaultsFileIsTheProductionOne) {
  const auto& files = BuiltinFiles();
  ASSERT_TRUE(files.count("config.yml"));
  const std::string text(files.at("config.yml"));
  // The raw text is searched, quotes included, so reformatting the built-in file can fail this
  // test even when its values stay the same.
  EXPECT_THAT(text, HasSubstr("ENV_NAME: \"production\""));
  EXPECT_THAT(text, HasSubstr("AGENT_VERSION: \"9.1.5\""));
  EXPECT_THAT(text, HasSubstr("CV_NUVO_BROWSER_BASE_URL: \"http://127.0.0.1:7979\""));
  EXPECT_THAT(text, HasSubstr("/nuvo-browser-agent/v2/manifest.json\""));
}

// One key seen through every layer: which one wins.
TEST_F(ClientConfigTest, FirstLayerThatHoldsTheKeyWins) {
  // An absent optional leaves the layer out, while an empty string puts the key there with empty
  // text. The cases need both, since an empty option hides the environment but an absent one does
  // not.
  struct Case {
    std::string name;
    std::string key;
    std::optional<std::string> option, env, args;
    std::string want;
  };
  const std::string embedded_url = "https://app.example.test";
  // In the case with an empty option and "e" in the environment, the option claims the key for
  // both start-time layers, then its empty text lets the stored "a" or the embedded address fill
  // it.
  const Case cases[] = {
      {"option beats environment", "CV_APP_SERVER_URL", "o", "e", "a", "o"},
      {"environment beats args.yml", "CV_APP_SERVER_URL", {}, "e", "a", "e"},
      {"args.yml beats the embedded file", "CV_APP_SERVER_URL", {}, {}, "a", "a"},
      {"embedded file", "CV_APP_SERVER_URL", {}, {}, {}, embedded_url},
      {"empty option hides the environment", "CV_APP_SERVER_URL", "", "e", {}, embedded_url},
      {"empty option still lets args.yml fill", "CV_APP_SERVER_URL", "", "e", "a", "a"},
      {"empty environment is unset", "CV_APP_SERVER_URL", {}, "", "a", "a"},
      {"embedded file beats static default", "CV_LOGGING_LEVEL", {}, {}, {}, "warn"},
      {"args.yml beats static default", "CV_TARNWICK_PORT", {}, {}, "6000", "6000"},
      {"static default", "CV_TARNWICK_PORT", {}, {}, {}, "50051"},
      {"environment beats derived path", "CV_JAVA_HOME", {}, "/opt/jre", {}, "/opt/jre"},
      {"args.yml never holds a derived path", "CV_JAVA_HOME", {}, {}, "/x", "<root>/jre"},
      {"derived path", "CV_JAVA_HOME", {}, {}, {}, "<root>/jre"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the args.yml of the previous case; otherwise its stored value would win in a case
    // meant to reach the embedded file or a default.
    fs::remove_all(dir_.Join("home"));
    env_ = {{"HOME", Home()}};
    // For cases about other keys the logging level is written empty, which counts as no value, so
    // the static default still applies to it.
    embedded_ = "CV_APP_SERVER_URL: " + embedded_url +
                "\nCV_LOGGING_LEVEL: " + (c.key == "CV_LOGGING_LEVEL" ? "warn" : "") + "\n";
    std::vector<std::string> args;
    if (c.option) args = {"--" + c.key + "=" + *c.option};
    if (c.env) env_[c.key] = *c.env;
    if (c.args) WriteText(ArgsFile(), c.key + ": " + *c.args + "\n");
    const Config cfg = MustLoad(args);
    std::string want = c.want;
    // "<root>" is six characters long, so "<root>/jre" becomes the temporary root followed by
    // "/jre". The placeholder is needed because a fixture path is different for each test.
    if (want.rfind("<root>", 0) == 0) want = Root() + want.substr(6);
    // Looking in the child environment checks the final text of whichever key the case names,
    // without a table from keys to fields. It works because no case expects empty text, which
    // would have no entry.
    EXPECT_TRUE(HasEntry(Env(cfg), c.key + "=" + want)) << ::testing::PrintToString(Env(cfg));
  }
}

TEST_F(ClientConfigTest, FolderKeys) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string home, data;
  };
  // The data folder follows CV_HOME, but not the other way round: CV_DATA_DIR alone moves the data
  // to /d and leaves the home folder at its default. The loader does not create these folders, so
  // /h and /d need not exist.
  const std::string xdg = dir_.Join("xdg");
  const Case cases[] = {
      {"XDG data folder", {{"XDG_DATA_HOME", xdg}}, xdg + "/Corvalt", xdg + "/Corvalt/agent/data"},
      {"relative XDG folder is ignored",
       {{"XDG_DATA_HOME", "rel"}},
       Home() + "/.local/share/Corvalt",
       DataDir()},
      {"CV_HOME", {{"CV_HOME", "/h"}}, "/h", "/h/agent/data"},
      {"CV_DATA_DIR alone", {{"CV_DATA_DIR", "/d"}}, Home() + "/.local/share/Corvalt", "/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    // Set after the copy because the assignment above replaces the whole map, HOME included.
    env_["HOME"] = Home();
    const Config cfg = MustLoad();
    EXPECT_EQ(cfg.Home, c.home);
    EXPECT_EQ(cfg.DataDir, c.data);
  }

  // The install root is given, so the missing HOME is what stops the load. Both path helpers need
  // it as well and must report failure instead of building a path from an empty folder.
  env_ = {{"CV_ROOT_DIR", "/opt/corvalt"}};  // no HOME
  auto no_home = Load();
  ASSERT_FALSE(no_home);
  EXPECT_THAT(no_home.error().Message(), HasSubstr("detect home dir: "));
  EXPECT_FALSE(DefaultDataDir(Options()));
  EXPECT_FALSE(LegacyDataDir(Options()));
}

// Relative folders are made absolute against the folder the program started in, and with them
// the paths derived from the install root; a path given with a folder in it too, a bare program
// name (looked up on PATH) not.
TEST_F(ClientConfigTest, RelativeFoldersAndPathsAreMadeAbsolute) {
  // Taken from the process instead of the fixture, since relative paths are resolved against the
  // real working folder.
  const std::string cwd = fs::current_path().string();
  env_ = {{"HOME", Home()},
          {"CV_ROOT_DIR", "rel/root/"},
          {"CV_DATA_DIR", "./data"},
          {"CV_JAVA_HOME", "jre"},
          {"CV_BT_AGENT_PATH", "bt/../bt/index.js"},
          {"CV_BT_NODE_PATH", "node"}};
  const Config c = MustLoad();
  // The trailing slash of "rel/root/" is gone, so paths joined to the root do not get a double
  // slash.
  EXPECT_EQ(c.RootDir, cwd + "/rel/root");
  EXPECT_EQ(c.DataDir, cwd + "/data");
  // "jre" has no folder in it either, yet it is made absolute, unlike "node" below: this key names
  // a folder, not a program that could be looked up on PATH.
  EXPECT_EQ(c.JavaHome, cwd + "/jre");
  EXPECT_EQ(c.GoAgentBinaryPath, cwd + "/rel/root/go-agent/corvalt-agent");
  // "bt/../bt/index.js" is also normalised, so the ".." part disappears along with the relative
  // start.
  EXPECT_EQ(c.BTAgentPath, cwd + "/bt/index.js");
  EXPECT_EQ(c.BTNodePath, "node");
  EXPECT_TRUE(HasEntry(Env(c), "CV_ROOT_DIR=" + cwd + "/rel/root"));
  env_["CV_HOME"] = "h";
  // CV_DATA_DIR has to go, because it would otherwise decide the data folder and the relative
  // CV_HOME would not show.
  env_.erase("CV_DATA_DIR");
  EXPECT_EQ(MustLoad().DataDir, cwd + "/h/agent/data");
}

// An empty manifest address turns the nuvo browser agent's download off, as its help says:
// given empty, by option or variable, no later layer fills it.
TEST_F(ClientConfigTest, AnEmptyManifestAddressTurnsTheDownloadOff) {
  // Same shape as the layer cases, but with the opposite outcome for empty text: here an empty
  // option or variable is a final answer and not a gap for later layers.
  struct Case {
    const char* name;
    std::optional<std::string> option, env, args;
    std::string want;
  };
  const std::string embedded = "https://static.example.test/nuvo/manifest.json";
  const Case cases[] = {
      {"built-in address", {}, {}, {}, embedded},
      {"stored address", {}, {}, "https://a.test/m.json", "https://a.test/m.json"},
      {"variable set empty", {}, "", {}, ""},
      {"option given empty", "", {}, {}, ""},
      {"option given empty over a stored address", "", {}, "https://a.test/m.json", ""},
      {"variable", {}, "https://e.test/m.json", {}, "https://e.test/m.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.Join("home"));
    env_ = {{"HOME", Home()}};
    embedded_ = "CV_NUVO_MANIFEST_URL: " + embedded + "\n";
    std::vector<std::string> args;
    if (c.option) args = {"--CV_NUVO_MANIFEST_URL=" + *c.option};
    if (c.env) env_["CV_NUVO_MANIFEST_URL"] = *c.env;
    if (c.args) WriteText(ArgsFile(), "CV_NUVO_MANIFEST_URL: " + *c.args + "\n");
    // Read from the field, because Env leaves out empty values and could not show that the address
    // was deliberately emptied.
    EXPECT_EQ(MustLoad(args).NuvoManifestURL, c.want);
  }
}

// The name gets a capital and becomes a suffix, so "staging" gives Corvalt-Staging, while
// "production" adds nothing. Two deployments on one machine therefore keep separate settings and
// secrets.
TEST_F(ClientConfigTest, DeploymentNameSeparatesTheDataFolder) {
  embedded_ = "ENV_NAME: staging\n";
  const Config c = MustLoad();
  EXPECT_EQ(c.Home, Home() + "/.local/share/Corvalt-Staging");
  EXPECT_EQ(DefaultDataDir(Options()).value(), Home() + "/.local/share/Corvalt-Staging/agent/data");
  embedded_ = "ENV_NAME: production\n";
  EXPECT_EQ(DefaultDataDir(Options()).value(), DataDir());
  // An unclosed bracket is invalid YAML. The defaults file must parse before the data folder can
  // be named, so the load fails instead of falling back to the production folder.
  embedded_ = "ENV_NAME: [broken\n";
  auto broken = Load();
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("parse config.yml: "));
}

// The older location hangs on XDG_CONFIG_HOME instead of XDG_DATA_HOME, so moving one of the two
// folders does not move the other.
TEST_F(ClientConfigTest, LegacyDataDirFollowsTheConfigFolder) {
  EXPECT_EQ(LegacyDataDir(Options()).value(), Home() + "/.config/Corvalt/Agent");
  env_["XDG_CONFIG_HOME"] = "/etc/xdg-user";
  EXPECT_EQ(LegacyDataDir(Options()).value(), "/etc/xdg-user/Corvalt/Agent");
}

// Fixes the exact message for each refusal, with the value as the user wrote it when it is no
// number, and as the parsed number when it is out of range.
TEST_F(ClientConfigTest, ValidationMessages) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted
  };
  // The retention 9223372036854775807 is the largest int64_t, so it parses and is refused by the
  // range check. In the last case 101 retries is also out of bounds, but "-5" is reported because
  // counts are parsed before bounds are checked.
  const Case cases[] = {
      {{{"CV_STARTER_PORT", "0"}}, "CV_STARTER_PORT must be a TCP port (1-65535), got 0"},
      {{{"CV_STARTER_PORT", "abc"}}, "CV_STARTER_PORT must be a non-negative integer, got \"abc\""},
      {{{"CV_STARTER_PORT", " 8080 "}}, ""},
      {{{"CV_STARTER_PORT", "-1"}}, "CV_STARTER_PORT must be a non-negative integer, got \"-1\""},
      {{{"CV_HTTPS_PORT", "65536"}}, "CV_HTTPS_PORT must be a TCP port (1-65535), got 65536"},
      {{{"CV_WINAPP_DRIVER_PORT", "65535"}}, ""},
      // The nuvo browser agent takes its default port for 0.
      {{{"CV_NUVO_GRPC_PORT", "0"}}, ""},
      {{{"CV_NUVO_GRPC_PORT", "65536"}},
       "CV_NUVO_GRPC_PORT must be a TCP port (1-65535), got 65536"},
      {{{"CV_DATA_RETENTION_DAYS", "0"}}, ""},
      // A retention past a hundred years would push the cleanup's cutoff past the clock's range.
      {{{"CV_DATA_RETENTION_DAYS", "36500"}}, ""},
      {{{"CV_DATA_RETENTION_DAYS", "36501"}},
       "CV_DATA_RETENTION_DAYS must be between 0 and 36500, got 36501"},
      {{{"CV_DATA_RETENTION_DAYS", "999999"}},
       "CV_DATA_RETENTION_DAYS must be between 0 and 36500, got 999999"},
      {{{"CV_DATA_RETENTION_DAYS", "9223372036854775807"}},
       "CV_DATA_RETENTION_DAYS must be between 0 and 36500, got 9223372036854775807"},
      {{{"CV_INIT_CHECK_TIMEOUT_SECONDS", "86400"}}, ""},
      {{{"CV_INIT_CHECK_TIMEOUT_SECONDS", "86401"}},
       "CV_INIT_CHECK_TIMEOUT_SECONDS must be between 0 and 86400, got 86401"},
      {{{"CV_MAX_LOCAL_CONCURRENT", "1.5"}},
       "CV_MAX_LOCAL_CONCURRENT must be a non-negative integer, got \"1.5\""},
      {{{"CV_MAX_SESSIONS", "1000"}}, ""},
      {{{"CV_MAX_SESSIONS", "0"}}, "CV_MAX_SESSIONS must be between 1 and 1000, got 0"},
      {{{"CV_MAX_SESSIONS", "1001"}}, "CV_MAX_SESSIONS must be between 1 and 1000, got 1001"},
      {{{"CV_MOCK_PROXY_MAX_CONNECTIONS", "1"}}, ""},
      {{{"CV_MOCK_PROXY_MAX_CONNECTIONS", "4096"}}, ""},
      {{{"CV_MOCK_PROXY_MAX_CONNECTIONS", "0"}},
       "CV_MOCK_PROXY_MAX_CONNECTIONS must be between 1 and 4096, got 0"},
      {{{"CV_MOCK_PROXY_MAX_CONNECTIONS", "4097"}},
       "CV_MOCK_PROXY_MAX_CONNECTIONS must be between 1 and 4096, got 4097"},
      {{{"CV_MOCK_PROXY_MAX_CONNECTIONS", "many"}},
       "CV_MOCK_PROXY_MAX_CONNECTIONS must be a non-negative integer, got \"many\""},
      {{{"CV_EXECUTOR_HTTP_READ_TIMEOUT_SECONDS", "0"}},
       "CV_EXECUTOR_HTTP_READ_TIMEOUT_SECONDS must be between 1 and 600, got 0"},
      {{{"CV_EXECUTOR_HTTP_BACKOFF_MS", "120000"}}, ""},
      {{{"CV_EXECUTOR_HTTP_BACKOFF_MS", "120001"}},
       "CV_EXECUTOR_HTTP_BACKOFF_MS must be between 0 and 120000, got 120001"},
      {{{"CV_EXECUTOR_HTTP_MAX_RETRIES", "x"}},
       "CV_EXECUTOR_HTTP_MAX_RETRIES must be a non-negative integer, got \"x\""},
      // Lenient and boolean texts never fail.
      {{{"CV_MOCK_PROXY_PORT", "abc"}, {"CV_IS_DOCKER", "yes"}}, ""},
      // First failure in order: ports before counts before bounds, ports in table order.
      {{{"CV_HTTP_PORT", "0"}, {"CV_STARTER_PORT", "x"}},
       "CV_STARTER_PORT must be a non-negative integer, got \"x\""},
      {{{"CV_EXECUTOR_HTTP_MAX_RETRIES", "101"}, {"CV_INIT_CHECK_TIMEOUT_SECONDS", "-5"}},
       "CV_INIT_CHECK_TIMEOUT_SECONDS must be a non-negative integer, got \"-5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    // Replaces the map instead of adding to it, so a bad value from the previous case cannot cause
    // this case's error.
    env_ = c.env;
    env_["HOME"] = Home();
    auto cfg = Load();
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message(), c.error);
    }
  }
}

// Strict numbers drop surrounding blanks, booleans accept a fixed set of spellings with everything
// else read as false, and the mode is lower-cased.
TEST_F(ClientConfigTest, TypedReading) {
  env_["CV_STARTER_PORT"] = " 8080 ";
  env_["CV_MOCK_PROXY_PORT"] = " 9191 ";
  env_["CV_IS_DOCKER"] = "T";
  env_["CV_IS_HEADLESS"] = "yes";  // not one of the spellings of true
  env_["CV_EXEC_LOG_UPLOAD"] = "0";
  env_["CV_STARTER_HOST"] = "0.0.0.0";
  env_["CV_AGENT_LOCAL_HOST"] = "agent.corvalt.test";
  env_["CV_EXECUTION_MODE"] = "GO";
  // Zero is accepted for this port and stands for its default, so the field below reads 50052. For
  // the other strict ports zero is an error.
  env_["CV_NUVO_GRPC_PORT"] = "0";
  const Config c = MustLoad();
  EXPECT_EQ(c.StarterPort, 8080);
  EXPECT_EQ(c.MockProxyPort, 9191);
  EXPECT_EQ(c.NuvoGRPCPort, 50052);
  EXPECT_TRUE(c.IsDocker);
  EXPECT_FALSE(c.IsHeadless);
  EXPECT_FALSE(c.ExecLogUpload);
  EXPECT_EQ(c.StarterHost, "0.0.0.0");
  EXPECT_EQ(c.AgentLocalHost, "agent.corvalt.test");
  EXPECT_EQ(c.ExecutionMode, "go");
  EXPECT_TRUE(HasEntry(Env(c), "CV_EXECUTION_MODE=GO"));  // children see the text as given
}

TEST_F(ClientConfigTest, AllowedLocalUsers) {
  EXPECT_TRUE(MustLoad().AllowedLocalUsers.empty());
  env_["CV_ALLOWED_LOCAL_USERS"] = "nobody,1001";
  const Config c = MustLoad();
  // The name is looked up among the machine's users, so this expects "nobody" to have id 65534
  // there; "1001" is taken as a number. The order of the list is kept.
  EXPECT_EQ(c.AllowedLocalUsers, (std::vector<uint32_t>{65534, 1001}));
  // The agent processes the client starts take the same list.
  EXPECT_TRUE(HasEntry(Env(c), "CV_ALLOWED_LOCAL_USERS=nobody,1001"));
  // One unknown name fails the whole start although 1001 is valid. Skipping it would leave a user
  // locked out with no hint of the typing mistake.
  env_["CV_ALLOWED_LOCAL_USERS"] = "1001,no-such-user-here";
  auto bad = Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "CV_ALLOWED_LOCAL_USERS: no such user \"no-such-user-here\"");
}

// Zero in the field means that no bound was given, so zero as text is refused: accepting it would
// quietly select the default instead of the bound the user wrote.
TEST_F(ClientConfigTest, AssetExpansionBound) {
  EXPECT_EQ(MustLoad().AssetMaxExpandedBytes, 0) << "unset: provisioning's own default";
  env_["CV_ASSET_MAX_EXPANDED_BYTES"] = " 1048576 ";
  EXPECT_EQ(MustLoad().AssetMaxExpandedBytes, 1048576);
  // The value of twenty nines does not fit in an int64_t, so it is reported as no integer instead
  // of being cut down to the largest one.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"0", "CV_ASSET_MAX_EXPANDED_BYTES must be at least 1, got 0"},
           {"8GiB", "CV_ASSET_MAX_EXPANDED_BYTES must be a non-negative integer, got \"8GiB\""},
           {"99999999999999999999",
            "CV_ASSET_MAX_EXPANDED_BYTES must be a non-negative integer, got "
            "\"99999999999999999999\""}}) {
    env_["CV_ASSET_MAX_EXPANDED_BYTES"] = text;
    auto cfg = Load();
    ASSERT_FALSE(cfg) << text;
    EXPECT_EQ(cfg.error().Message(), error);
  }
}

// An option that names no key is collected and not refused, so a launcher that passes newer
// options can still start this program. Malformed syntax and a known option without its value do
// fail.
TEST_F(ClientConfigTest, OptionParsing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    // The default for cases that leave the port alone is the static default, so such a case also
    // shows that nothing else changed it.
    int64_t port = 8585;
    std::vector<std::string> unknown = {};
  };
  // After "--NEWER" the word "x" is skipped, but a following word that begins with dashes is
  // parsed as an option of its own. Otherwise "--NEWER --CV_STARTER_PORT=9003" would lose the
  // port.
  const Case cases[] = {
      {"equals form", {"--CV_STARTER_PORT=9000"}, "", 9000},
      {"separate value", {"--CV_STARTER_PORT", "9000"}, "", 9000},
      {"last one wins", {"--CV_STARTER_PORT=1", "--CV_STARTER_PORT=2"}, "", 2},
      {"bare words and single-dash words are ignored",
       {"run", "-v", "-", "--", "--CV_STARTER_PORT=9001"},
       "",
       9001},
      {"unknown with its value", {"--NEWER", "x", "--CV_STARTER_PORT=9002"}, "", 9002, {"NEWER"}},
      {"unknown followed by an option", {"--NEWER", "--CV_STARTER_PORT=9003"}, "", 9003, {"NEWER"}},
      {"two unknown, one repeated, cut at =",
       {"--A=1", "--CV_STARTER_PORT=9004", "--B", "--A"},
       "",
       9004,
       {"A", "B", "A"}},
      {"missing value", {"--CV_STARTER_PORT"}, "flag needs an argument: --CV_STARTER_PORT"},
      {"three dashes", {"---CV_STARTER_PORT=1"}, "bad flag syntax: ---CV_STARTER_PORT=1"},
      {"empty name", {"--=1"}, "bad flag syntax: --=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->StarterPort, c.port);
    EXPECT_EQ(cfg->UnknownArgs, c.unknown);
  }
}

// A known option without "=" takes the next word whatever it looks like, so "--x" becomes the
// logging level and not an unknown option. JVM arguments could not be given in this form
// otherwise.
TEST_F(ClientConfigTest, OptionValueMayBeginWithADash) {
  const Config c = MustLoad({"--CV_ADDITIONAL_JVM_ARGS", "-Xss4m", "--CV_LOGGING_LEVEL", "--x"});
  EXPECT_EQ(c.AdditionalJVMArgs, "-Xss4m");
  EXPECT_EQ(c.LoggingLevel, "--x");
}

TEST_F(ClientConfigTest, HelpPrintsUsageAndFails) {
  // In "-vh" the h inside a group of single-dash letters is enough to ask for help, although a
  // lone "-v" is ignored. The last case shows that a valid option before it does not prevent the
  // listing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"-vh"}, {"--CV_STARTER_PORT=9000", "-help"}}) {
    SCOPED_TRACE(args.front());
    // Emptied for each case, since the check that the text begins with the usage heading must not
    // be met by the previous case's output.
    err_.str("");
    auto cfg = Load(args);
    ASSERT_FALSE(cfg);
    // Compared by error identity, so callers can tell a request for help from a real failure
    // without looking at the message.
    EXPECT_TRUE(cfg.error().Is(kErrHelp));
    const std::string usage = err_.str();
    EXPECT_EQ(usage.rfind("Usage of corvalt-client:\n", 0), 0u) << usage;
    EXPECT_THAT(usage, HasSubstr("--CV_STARTER_PORT"));
    EXPECT_THAT(usage, HasSubstr("control-plane HTTPS port"));
    // Sorted by name.
    EXPECT_LT(usage.find("--CV_ACTIVATION_KEY"), usage.find("--CV_APP_SERVER_URL"));
    EXPECT_LT(usage.find("--CV_ADB_PATH"), usage.find("--CV_ADDITIONAL_JVM_ARGS"));
    // What the program is, then each option with what its value is read as and its default.
    EXPECT_THAT(usage, HasSubstr("\ncorvalt-client is the machine agent of the Corvalt "
                                 "test-automation platform: "));
    for (const char* line : {
             "\n  --CV_STARTER_PORT port\n    \tcontrol-plane HTTPS port (default 8585)\n",
             "\n  --CV_IS_MOBILE_DISABLED boolean\n    \tdisable mobile capability (default "
             "false)\n",
             "\n  --CV_DATA_RETENTION_DAYS number\n",
             "\n  --CV_MOCK_PROXY_PORT port\n",
             "\n  --CV_MOCK_PROXY_MAX_CONNECTIONS number\n    \tmost connections each mock proxy "
             "serves at once (1-4096); one past them is closed unread (default 256)\n",
             "\n  --CV_DATA_DIR path\n    \tagent data directory (default: "
             "<CV_HOME>/agent/data)\n",
             "\n  --CV_APP_SERVER_URL url\n",
             "\n  --CV_EXECUTION_MODE text\n    \texecution mode: java | go | both (default "
             "java)\n",
         }) {
      EXPECT_THAT(usage, HasSubstr(line));
    }
    // The kinds shown are more telling ones such as port, path, url or text, so the bare type name
    // must not appear after an option.
    EXPECT_THAT(usage, Not(HasSubstr(" string\n")));
  }
}

TEST_F(ClientConfigTest, ExecutionModeAndTheExecutorJar) {
  struct Case {
    std::string raw;
    std::string execution_mode;
    std::string jar;  // under the root
  };
  // " Both " is lower-cased but keeps its blanks in the field. The jar is still the one for
  // "both", so choosing it has to ignore blanks just as mode::Parse does; comparing the raw field
  // would pick agent.jar.
  const Case cases[] = {
      {"both", "both", "/test-engine-executor/test-engine-executor.jar"},
      {" Both ", " both ", "/test-engine-executor/test-engine-executor.jar"},
      {"go", "go", "/agent.jar"},
      {"java", "java", "/agent.jar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    env_["CV_EXECUTION_MODE"] = c.raw;
    const Config cfg = MustLoad();
    EXPECT_EQ(cfg.ExecutionMode, c.execution_mode);
    EXPECT_EQ(cfg.JavaExecutorJar, Root() + c.jar);
    // Checks that text accepted when choosing the jar is also accepted by the parser that later
    // decides the mode.
    EXPECT_TRUE(mode::Parse(cfg.ExecutionMode));
  }
}

TEST(ClientModeTest, Parse) {
  struct Case {
    std::string raw;
    std::optional<mode::Mode> want;
  };
  // Case and surrounding blanks are ignored, but the rest must be one whole name: neither the
  // prefix "jav" nor the pair "go both" is accepted, and empty text has no default at this level.
  const Case cases[] = {
      {"java", mode::Mode::kJava}, {"GO", mode::Mode::kGo}, {" both\t", mode::Mode::kBoth},
      {"", std::nullopt},          {"jav", std::nullopt},   {"go both", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto m = mode::Parse(c.raw);
    if (!c.want) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(),
                "invalid execution mode " + Quote(c.raw) + " (want java, go, or both)");
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, *c.want);
  }
  const mode::Mode java = mode::Mode::kJava, go = mode::Mode::kGo, both = mode::Mode::kBoth;
  // The three answers together tell the modes apart: java alone is Java-only, go and both own the
  // common part, and both alone routes Java. Code that branches on one answer relies on this
  // table.
  EXPECT_TRUE(java.JavaOnlyMode() && !java.StarterOwnsCommon() && !java.RoutesJava());
  EXPECT_TRUE(!go.JavaOnlyMode() && go.StarterOwnsCommon() && !go.RoutesJava());
  EXPECT_TRUE(!both.JavaOnlyMode() && both.StarterOwnsCommon() && both.RoutesJava());
  EXPECT_EQ(both.String(), "both");
}

TEST_F(ClientConfigTest, AgentVersion) {
  struct Case {
    std::optional<std::string> file;
    std::string want;
  };
  // The first line whose key is exactly "version" counts, with blanks and the carriage return
  // removed, so the third case gives 9.3.1 and not 1. An empty value or a similar key such as
  // "myversion" falls back to the embedded version.
  const Case cases[] = {
      {std::nullopt, "9.1.5"},
      {"version=9.2.0\n", "9.2.0"},
      {"name=agent\r\n  version= 9.3.1 \r\nversion=1\n", "9.3.1"},
      {"version=\n", "9.1.5"},
      {"release=9.4\nmyversion=9.4\n", "9.1.5"},
      {"", "9.1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<none>"));
    // Removing a file that is not there is no error, so this works in the first round too, when
    // even the root folder is missing.
    fs::remove(Root() + "/version.properties");
    if (c.file) WriteText(Root() + "/version.properties", *c.file);
    EXPECT_EQ(MustLoad().AgentVersion, c.want);
  }
}

TEST_F(ClientConfigTest, EnvLeavesBootstrapSecretsToTheJavaAgent) {
  env_["CV_ACTIVATION_KEY"] = "act-123";
  env_["CV_AUTO_REGISTRATION_KEY"] = "auto-456";
  env_["CV_AUTO_REGISTRATION_TITLE"] = "lab-7";
  env_["CV_PROXY_PASSWORD"] = "pw";
  const Config c = MustLoad();
  EXPECT_EQ(c.ActivationKey, "act-123");
  const auto run = Env(c);
  EXPECT_FALSE(HasKey(run, "CV_ACTIVATION_KEY"));
  EXPECT_FALSE(HasKey(run, "CV_AUTO_REGISTRATION_KEY"));
  // The title belongs to registration and is not stored, but it is no secret, so children still
  // receive it. Being left out of args.yml and being left out of the child environment are
  // separate rules.
  EXPECT_TRUE(HasEntry(run, "CV_AUTO_REGISTRATION_TITLE=lab-7"));
  // Children that go through the proxy need the readable password, so protection applies to the
  // stored file and not to this list.
  EXPECT_TRUE(HasEntry(run, "CV_PROXY_PASSWORD=pw"));
  const auto java = EnvWithBootstrapSecrets(c);
  EXPECT_TRUE(HasEntry(java, "CV_ACTIVATION_KEY=act-123"));
  EXPECT_TRUE(HasEntry(java, "CV_AUTO_REGISTRATION_KEY=auto-456"));
  // Exactly the two registration secrets are added; a larger difference would mean another key is
  // being withheld from ordinary runs.
  EXPECT_EQ(java.size(), run.size() + 2);
}

TEST_F(ClientConfigTest, PersistArgsKeepsGivenKeysSortedAndProtected) {
  env_["CV_HTTP_PROXY_HOST"] = "proxy.lan";
  env_["CV_PROXY_PASSWORD"] = "s3cret-pw";
  env_["CV_ACTIVATION_KEY"] = "act-1";
  env_["CV_JAVA_HOME"] = "/opt/jre";
  // Keys from the environment count as given at this start just like options, so both kinds are
  // saved. CV_DATA_DIR is given too, but it is dropped: a stored folder key would contradict the
  // place it was read from.
  ASSERT_TRUE(PersistArgs(MustLoad({"--CV_DEBUGGER_PORT=19000", "--CV_DATA_DIR=" + DataDir()})));

  const std::string text = Slurp(ArgsFile());
  EXPECT_EQ(Mode(ArgsFile()), 0600u);
  EXPECT_EQ(Mode(DataDir()), 0700u);  // made by the save, so private
  // The key that opens protected values lies beside args.yml, so it needs the same private mode;
  // the protection means little if others can read this file.
  EXPECT_EQ(Mode(DataDir() + "/" + std::string(kKeyFileName)), 0600u);
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  EXPECT_THAT(text,
              HasSubstr(std::string("CV_PROXY_PASSWORD: \"") + std::string(kProtectedPrefix)));
  for (const auto* never : {"CV_ACTIVATION_KEY", "CV_JAVA_HOME", "CV_DATA_DIR", "CV_HOME"}) {
    EXPECT_THAT(text, Not(HasSubstr(never)));
  }
  const auto pos = [&](const char* key) { return text.find(key); };
  EXPECT_LT(pos("CV_DEBUGGER_PORT:"), pos("CV_HTTP_PROXY_HOST:"));
  EXPECT_LT(pos("CV_HTTP_PROXY_HOST:"), pos("CV_PROXY_PASSWORD:"));
  // A temporary file left behind would mean that the final step of putting it in place of args.yml
  // did not happen.
  EXPECT_FALSE(fs::exists(ArgsFile() + ".tmp"));

  // A later start without options takes them back, the password readable again.
  env_ = {{"HOME", Home()}};
  Config later = MustLoad();
  EXPECT_EQ(later.HTTPProxyHost, "proxy.lan");
  EXPECT_EQ(later.ProxyPassword, "s3cret-pw");
  EXPECT_EQ(later.DebuggerPort, 19000);
  EXPECT_TRUE(err_.str().empty()) << err_.str();

  // A start given only the port adds it and keeps the rest.
  ASSERT_TRUE(PersistArgs(MustLoad({"--CV_HTTP_PROXY_PORT=3128"})));
  later = MustLoad();
  EXPECT_EQ(later.HTTPProxyHost, "proxy.lan");
  EXPECT_EQ(later.HTTPProxyPort, "3128");
  EXPECT_EQ(later.ProxyPassword, "s3cret-pw");
}

TEST_F(ClientConfigTest, HandWrittenArgsFileIsCleanedAtTheNextSave) {
  WriteText(ArgsFile(),
            "CV_PROXY_PASSWORD: plain-pw\n"
            "CV_DATA_DIR: /elsewhere\n"
            "CV_ACTIVATION_KEY: act-9\n"
            "CV_AUTO_REGISTRATION_KEY: auto-9\n"
            "CV_BT_NODE_PATH: /usr/bin/node\n"
            "CV_HTTP_PORT: 08080\n"
            "CV_IS_DOCKER: true\n"
            "CV_LOGGING_LEVEL: ~\n"
            "SOMETHING_NEWER: kept\n");
  // The stored folder and registration keys are ignored already when reading, not just removed
  // when saving, so a hand-edited file cannot redirect the data folder or register the machine.
  Config c = MustLoad();
  EXPECT_EQ(c.ProxyPassword, "plain-pw");  // a plain value is used as it stands
  EXPECT_EQ(c.DataDir, DataDir());
  EXPECT_EQ(c.ActivationKey, "");
  EXPECT_EQ(c.AutoRegistrationKey, "");
  EXPECT_EQ(c.BTNodePath, Root() + "/node/bin/node");
  EXPECT_EQ(c.HTTPPort, 8080);  // scalars are taken as their text
  EXPECT_TRUE(c.IsDocker);
  EXPECT_EQ(c.LoggingLevel, "info");  // null reads as empty, the default fills it

  // One unrelated key is enough to rewrite the file whole, which is when the plain password
  // becomes protected and the entries that may not be stored disappear.
  ASSERT_TRUE(PersistArgs(MustLoad({"--CV_MAX_MEMORY=4096m"})));
  const std::string text = Slurp(ArgsFile());
  EXPECT_THAT(text, Not(HasSubstr("plain-pw")));
  EXPECT_THAT(text, HasSubstr("CV_PROXY_PASSWORD: \"" + std::string(kProtectedPrefix)));
  // A name this program does not know is carried over, so a file shared with a newer release does
  // not lose its settings when this one saves.
  EXPECT_THAT(text, HasSubstr("SOMETHING_NEWER: \"kept\""));
  EXPECT_THAT(text, HasSubstr("CV_MAX_MEMORY: \"4096m\""));
  // The text is kept with its leading zero and quoted, so it stays a string in the file, although
  // the port field read it as decimal 8080.
  EXPECT_THAT(text, HasSubstr("CV_HTTP_PORT: \"08080\""));
  for (const auto* dropped :
       {"CV_DATA_DIR", "CV_ACTIVATION_KEY", "CV_AUTO_REGISTRATION_KEY", "CV_BT_NODE_PATH"}) {
    EXPECT_THAT(text, Not(HasSubstr(dropped)));
  }
  EXPECT_EQ(MustLoad().ProxyPassword, "plain-pw");
}

TEST_F(ClientConfigTest, NothingKeepableGivenLeavesArgsFileAlone) {
  // Neither argument can be stored: one is a folder key, the other names no key. With nothing to
  // keep, the save must return success without touching the disk.
  const Config c = MustLoad({"--CV_DATA_DIR=" + DataDir(), "--FROM_A_NEWER_LAUNCHER=1"});
  EXPECT_EQ(c.DataDir, DataDir());
  EXPECT_THAT(c.UnknownArgs, ElementsAre("FROM_A_NEWER_LAUNCHER"));
  ASSERT_TRUE(PersistArgs(c));
  EXPECT_FALSE(fs::exists(ArgsFile()));
  // Shows too that loading does not create the data folder as a side effect.
  EXPECT_FALSE(fs::exists(DataDir()));
}

TEST_F(ClientConfigTest, LostKeyFileReadsTheProtectedValueAsEmpty) {
  env_["CV_PROXY_PASSWORD"] = "s3cret-pw";
  env_["CV_PROXY_USERNAME"] = "me";
  ASSERT_TRUE(PersistArgs(MustLoad()));
  // The protected text is still in args.yml but can no longer be opened. The start goes on with an
  // empty password instead of failing, and the unprotected user name next to it is unaffected.
  fs::remove(DataDir() + "/" + std::string(kKeyFileName));
  env_ = {{"HOME", Home()}};
  const Config c = MustLoad();
  EXPECT_EQ(c.ProxyPassword, "");
  EXPECT_EQ(c.ProxyUsername, "me");
  const std::string err = err_.str();
  // One warning for the one unreadable value. The earlier load and save write to the same stream,
  // so the count also requires them to have been silent.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.rfind("agent: CV_PROXY_PASSWORD", 0), 0u) << err;
  // The warning names the key but must not copy the stored text into output that may end up in
  // logs.
  EXPECT_THAT(err, Not(HasSubstr(std::string(kProtectedPrefix))));
}

TEST_F(ClientConfigTest, BrokenArgsFileFailsTheStart) {
  // Covers a list and a map where a single value belongs, a top level that is no map, and YAML
  // that is not closed. None of them may be read as an empty file, which would silently drop the
  // user's settings.
  for (const std::string text :
       {"CV_HTTP_PORT: [1, 2]\n", "CV_HTTP_PORT: {a: 1}\n", "- a\n- b\n", "CV_HTTP_PORT: [1\n"}) {
    SCOPED_TRACE(text);
    WriteText(ArgsFile(), text);
    auto c = Load();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message().rfind("parse " + ArgsFile() + ": ", 0), 0u)
        << c.error().Message();
    // A save refuses to replace what it cannot read.
    EXPECT_FALSE(SaveArgs(ArgsFile(), {{"CV_HTTP_PORT", "1"}}));
    EXPECT_EQ(Slurp(ArgsFile()), text);
  }
}

// Something at args.yml that is no file ends the start with a clear error at once; a named pipe
// would otherwise hold the start until someone writes into it.
TEST_F(ClientConfigTest, AnArgsEntryThatIsNoFileFailsTheStartAtOnce) {
  struct Case {
    std::string name;
    // Returning void is required, because a fatal assertion inside the lambda leaves it with a
    // plain return.
    std::function<void()> make;
  };
  const Case cases[] = {
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(ArgsFile().c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directories(ArgsFile()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left, since making a pipe or a folder at a path already
    // taken would fail or change nothing.
    fs::remove_all(ArgsFile());
    fs::create_directories(DataDir());
    c.make();
    // Runs on its own thread so that a start that blocks can be noticed after the time limit;
    // called directly, it would hang the whole test program.
    auto loading = std::async(std::launch::async, [&] { return Load(); });
    if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the start waits on " << ArgsFile();
      // Let the reader go: a writer that comes and goes gives it the end of the file.
      const int fd = ::open(ArgsFile().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    auto cfg = loading.get();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), "read " + ArgsFile() + ": not a regular file");
  }
}

// A link whose file is gone is a missing file: empty, with a warning, and the next save puts a
// file in the link's place instead of writing through it.
TEST_F(ClientConfigTest, ADanglingArgsLinkReadsAsEmptyWithAWarning) {
  fs::create_directories(DataDir());
  const std::string gone = dir_.Join("elsewhere/args.yml");
  // A link may be created although its target, and even the target's folder, does not exist, which
  // is exactly the state wanted here.
  fs::create_symlink(gone, ArgsFile());
  env_["CV_HTTP_PROXY_HOST"] = "proxy.local";
  const Config c = MustLoad();
  EXPECT_EQ(c.HTTPProxyHost, "proxy.local");
  // The full text is compared before the save below, so it must come from exactly one load that
  // warned once.
  EXPECT_EQ(err_.str(), "agent: " + ArgsFile() + " links to a missing file; reading it as empty\n");
  ASSERT_TRUE(PersistArgs(c));
  // The save moves its temporary file over the link's name, which replaces the link itself.
  // Writing through it would place passwords in a folder whose access was not checked.
  EXPECT_FALSE(fs::is_symlink(ArgsFile()));
  EXPECT_THAT(Slurp(ArgsFile()), HasSubstr("CV_HTTP_PROXY_HOST: \"proxy.local\""));
  EXPECT_FALSE(fs::exists(gone));
}

TEST(ArgsProtectTest, ValuesAreBoundToTheirKeyAndInstall) {
  // Each folder plays the data folder of a separate install, with a key file of its own.
  testing::TempDir dir, other;
  auto sealed = Protect("pw", "CV_PROXY_PASSWORD", dir.path());
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_TRUE(IsProtected(*sealed));
  EXPECT_EQ(Unprotect(*sealed, "CV_PROXY_PASSWORD", dir.path()).value(), "pw");
  EXPECT_NE(Protect("pw", "CV_PROXY_PASSWORD", dir.path()).value(), *sealed);  // fresh nonce
  // The same folder and key file are used, so the refusal comes from the key name alone: a
  // protected value cannot be moved to another entry of args.yml.
  EXPECT_FALSE(Unprotect(*sealed, "CV_IOS_SUPERVISION_P12_PASSWORD", dir.path()));
  // Gives the second folder a key file first. Without it the next check could fail merely because
  // no key exists there, and would not show that a different key is refused.
  ASSERT_TRUE(Protect("x", "CV_PROXY_PASSWORD", other.path()));
  EXPECT_FALSE(Unprotect(*sealed, "CV_PROXY_PASSWORD", other.path()));
  std::string tampered = *sealed;
  // Picks a letter that differs from the present one, so the text really changes whatever
  // character stood there.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Unprotect(tampered, "CV_PROXY_PASSWORD", dir.path()));
  // Text without the protected prefix is returned as it stands, which is how a password typed by
  // hand into args.yml keeps working until the next save.
  EXPECT_EQ(Unprotect("plain", "CV_PROXY_PASSWORD", dir.path()).value(), "plain");
  // An empty value can be protected and read back as a success with empty text, which stays
  // distinct from the failure reported for a value that cannot be opened.
  auto empty = Protect("", "CV_PROXY_PASSWORD", dir.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(Unprotect(*empty, "CV_PROXY_PASSWORD", dir.path()).value(), "");
}

}  // namespace
}  // namespace corvalt::client::config

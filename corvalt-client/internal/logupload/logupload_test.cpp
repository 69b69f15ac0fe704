#include "corvalt-client/internal/logupload/logupload.h"
#include "corvalt-client/internal/identity/testing.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include <fmt/format.h>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/nlohmann.h"
#include "foundation/os/host.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::logupload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeWebApp;

// 2026-12-13T19:15:08Z
const SysTime kNow = SysTime(std::chrono::seconds(1797189308));

struct Capture {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};
  std::vector<nlohmann::json> With(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : sink->Lines()) {
      auto e = nlohmann::json::parse(line);
      if (e["msg"] == msg) out.push_back(e);
    }
    return out;
  }
  size_t Count(const std::string& msg) const { return With(msg).size(); }
};

// The members of a zip, in archive order.
std::vector<std::pair<std::string, std::string>> ReadZip(const std::string& data) {
  std::vector<std::pair<std::string, std::string>> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, data.data(), data.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string body;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) body.append(buf, n);
    EXPECT_EQ(archive_entry_filetype(e), AE_IFREG);
    out.emplace_back(archive_entry_pathname(e), body);
  }
  archive_read_free(a);
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Member(const std::vector<std::pair<std::string, std::string>>& zip,
                   const std::string& name) {
  for (const auto& [n, body] : zip) {
    if (n == name) return body;
  }
  ADD_FAILURE() << "no member " << name;
  return {};
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.ExecutionMode = "go";
    cfg_.AgentVersion = "9.8.7";
    cfg_.DataDir = (base_ / "data").string();
    layout_ = datadir::Resolve(cfg_.DataDir);
    fs::create_directories(layout_.LogsDir);
  }

  // A log file under the logs folder with this content and age.
  fs::path Log(const std::string& rel, const std::string& content, std::chrono::seconds age) {
    fs::path p = fs::path(layout_.LogsDir) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    fs::last_write_time(p, std::chrono::file_clock::from_sys(now_ - age));
    return p;
  }

  Collector NewCollector() {
    return Collector(cfg_, cap_.logger, layout_, [this] { return now_; });
  }

  Result<BundleResult> Build(int64_t cap) {
    auto plan = Plan(layout_.LogsDir, now_);
    return NewCollector().BuildAt(BundleRequest{
        .now_unix =
            std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count(),
        .cap = cap,
        .planned = plan.planned,
        .skipped = plan.skipped});
  }

  corvalt::testing::TempDir base_{"logupload-test"};
  config::Config cfg_;
  datadir::Layout layout_;
  SysTime now_ = kNow;
  Capture cap_;
};

TEST_F(BundleTest, ManifestAndMembersOfAPrioritisedSelection) {
  Log("agent.log", "main\n", 30min);
  for (int i = 1; i <= 6; ++i) {
    Log(fmt::format("agent-{}.log", i), std::string(i, 'a'), std::chrono::hours(i));
  }
  auto old_exec = Log("execution-logs/t1/run-1/test-device-result-1.log", "old run\n", 49h);
  Log("execution-logs/t2/run-7/test-device-result-9.log", "fresh run\n", 1h);
  Log("execution-logs/t2/run-7/notes.txt", "not a log", 1h);
  Log("crashlogs/a.IPS", "wrong case", 1h);
  Log("crashlogs/b.ips", "crash", 2h);
  Log("unrelated.log", "not in any tier", 1h);
  // A link under a log's name to the install's key file never makes it into a bundle.
  std::ofstream(fs::path(cfg_.DataDir) / ".args.key") << "secret-key";
  fs::create_symlink(fs::path(cfg_.DataDir) / ".args.key",
                     fs::path(layout_.LogsDir) / "agent-9.log");

  auto built = Build(kFullCap);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->path, (fs::path(layout_.TempDir) / "flare-1797189308.zip").string());
  EXPECT_TRUE(built->truncated);
  EXPECT_EQ(fs::status(built->path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(built->bytes, static_cast<int64_t>(fs::file_size(built->path)));

  const auto zip = ReadZip(ReadAll(built->path));
  std::vector<std::string> names;
  for (const auto& [n, _] : zip) names.push_back(n);
  const std::vector<std::string> want_names = {
      "system-info.txt",      "config.txt",
      "logs/agent.log",       "logs/agent-1.log",
      "logs/agent-2.log",     "logs/agent-3.log",
      "logs/agent-4.log",     "logs/execution-logs/t2/run-7/test-device-result-9.log",
      "logs/crashlogs/b.ips", "manifest.json"};
  EXPECT_EQ(names, want_names);
  EXPECT_EQ(Member(zip, "logs/agent-3.log"), "aaa");
  EXPECT_EQ(Member(zip, "logs/execution-logs/t2/run-7/test-device-result-9.log"), "fresh run\n");

  const std::string logs = layout_.LogsDir;
  const std::string want_manifest = fmt::format(R"({{
  "createdAt": "2026-12-13T19:15:08Z",
  "agentVersion": "9.8.7",
  "capBytes": 104857600,
  "included": [
    {{
      "path": "logs/agent.log",
      "bytes": 5
    }},
    {{
      "path": "logs/agent-1.log",
      "bytes": 1
    }},
    {{
      "path": "logs/agent-2.log",
      "bytes": 2
    }},
    {{
      "path": "logs/agent-3.log",
      "bytes": 3
    }},
    {{
      "path": "logs/agent-4.log",
      "bytes": 4
    }},
    {{
      "path": "logs/execution-logs/t2/run-7/test-device-result-9.log",
      "bytes": 10
    }},
    {{
      "path": "logs/crashlogs/b.ips",
      "bytes": 5
    }}
  ],
  "skipped": [
    {{
      "path": "{0}/agent-5.log",
      "bytes": 5,
      "reason": "tier-full"
    }},
    {{
      "path": "{0}/agent-6.log",
      "bytes": 6,
      "reason": "tier-full"
    }},
    {{
      "path": "{1}",
      "bytes": 8,
      "reason": "outside-window"
    }}
  ]
}})",
                                                logs, old_exec.string());
  EXPECT_EQ(Member(zip, "manifest.json"), want_manifest);

  std::string hostname;
  if (auto h = os::Hostname()) hostname = *h;
  const std::string sysinfo = Member(zip, "system-info.txt");
  EXPECT_EQ(sysinfo.substr(0, sysinfo.find("cpus=")), "os=linux\narch=" +
#if defined(__x86_64__)
                                                          std::string("amd64")
#elif defined(__aarch64__)
                                                          std::string("arm64")
#else
                                                          std::string("?")
#endif
                                                          + "\n");
  EXPECT_NE(sysinfo.find("\nhostname=" + hostname +
                         "\nagent_version=9.8.7\n"
                         "collected_at=2026-12-13T19:15:08Z\n"),
            std::string::npos)
      << sysinfo;

  auto built_line = cap_.With("flare bundle built");
  ASSERT_EQ(built_line.size(), 1u);
  EXPECT_EQ(built_line[0]["files"], 7);
  EXPECT_EQ(built_line[0]["skipped"], 3);
}

TEST_F(BundleTest, EmptyLogsFolderGivesEmptyIncludedAndNullSkipped) {
  auto built = Build(kSmallCap);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_FALSE(built->truncated);
  const auto zip = ReadZip(ReadAll(built->path));
  EXPECT_EQ(Member(zip, "manifest.json"), R"({
  "createdAt": "2026-12-13T19:15:08Z",
  "agentVersion": "9.8.7",
  "capBytes": 20971520,
  "included": [],
  "skipped": null
})");
}

TEST_F(BundleTest, BudgetIsCheckedBeforeEachFileAndUnreadableFilesAreListed) {
  std::mt19937 rng(7);
  auto noise = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Incompressible, so the count after each file is about its size.
  Log("agent-1.log", noise(60'000), 1h);
  Log("agent-2.log", noise(60'000), 2h);
  auto third = Log("agent-3.log", noise(60'000), 3h);
  auto gone = Log("appium.log", "x", 1h);
  const auto plan = Plan(layout_.LogsDir, now_);
  fs::remove(gone);  // planned, then gone before the build

  auto built = NewCollector().BuildAt(BundleRequest{.now_unix = 1797189308,
                                                    .cap = kTailReserve + 100'000,
                                                    .planned = plan.planned,
                                                    .skipped = plan.skipped});
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_TRUE(built->truncated);
  const auto zip = ReadZip(ReadAll(built->path));
  auto manifest = nlohmann::json::parse(Member(zip, "manifest.json"));
  ASSERT_EQ(manifest["included"].size(), 2u) << manifest.dump(2);
  EXPECT_EQ(manifest["included"][1]["path"], "logs/agent-2.log");
  EXPECT_EQ(manifest["included"][1]["bytes"], 60000);
  ASSERT_EQ(manifest["skipped"].size(), 2u) << manifest.dump(2);
  // The second file carried the count past the budget; the rest is left out.
  EXPECT_EQ(
      manifest["skipped"][0],
      nlohmann::json({{"path", third.string()}, {"bytes", 60000}, {"reason", "over-budget"}}));
  EXPECT_EQ(manifest["skipped"][1]["reason"], "over-budget");

  // With room to spare, the vanished file is "unreadable" and the build still succeeds.
  auto roomy = NewCollector().BuildAt(BundleRequest{
      .now_unix = 1797189309, .cap = kFullCap, .planned = plan.planned, .skipped = {}});
  ASSERT_TRUE(roomy) << roomy.error().Message();
  manifest = nlohmann::json::parse(Member(ReadZip(ReadAll(roomy->path)), "manifest.json"));
  EXPECT_EQ(manifest["included"].size(), 3u);
  EXPECT_EQ(
      manifest["skipped"],
      nlohmann::json::array({{{"path", gone.string()}, {"bytes", 1}, {"reason", "unreadable"}}}));
  EXPECT_EQ(cap_.Count("flare: file not collected"), 1u);
}

TEST_F(BundleTest, FailedBuildLeavesNoFile) {
  // The temporary folder's place is taken by a file.
  fs::create_directories(fs::path(layout_.TempDir).parent_path());
  std::ofstream(layout_.TempDir) << "x";
  EXPECT_FALSE(Build(kSmallCap));
}

TEST(RedactedConfigTest, LinesInOrderSecretsRedactedAddressesMasked) {
  config::Config c;
  c.ExecutionMode = "both";
  c.AgentVersion = "1.2.3";
  c.AppServerURL = "https://alice:s3cret@app.example.com:8443/base?x=1";
  c.AssetProxyURL = "http://assets.example.com/";
  c.RootDir = "/opt/cv";
  c.DataDir = "/var/cv/data";
  c.StarterPort = 9443;
  c.LoggingLevel = "debug";
  c.IsDocker = true;
  c.UseSystemProxy = "false";
  c.NonProxyHosts = "localhost";
  c.ProxyUsername = "bob";
  c.ProxyPassword = "";
  c.AutoRegistrationKey = "ak";
  c.ActivationKey = "act";
  EXPECT_EQ(RedactedConfig(c),
            "execution_mode=both\n"
            "agent_version=1.2.3\n"
            "app_server_url=https://%2A%2A%2A:%2A%2A%2A@app.example.com:8443/base?x=1\n"
            "asset_proxy_url=http://assets.example.com/\n"
            "root_dir=/opt/cv\n"
            "data_dir=/var/cv/data\n"
            "starter_port=9443\n"
            "logging_level=debug\n"
            "is_docker=true\n"
            "is_mobile_disabled=false\n"
            "use_system_proxy=false\n"
            "http_proxy=:\n"
            "https_proxy=:\n"
            "non_proxy_hosts=localhost\n"
            "proxy_username=bob\n"
            "proxy_password=\n"
            "auto_registration_key=***redacted***\n"
            "activation_key=***redacted***\n");

  c.HTTPProxyHost = "proxy";
  c.HTTPProxyPort = "3128";
  c.ProxyPassword = "pw";
  c.ActivationKey.clear();
  const std::string text = RedactedConfig(c);
  EXPECT_NE(text.find("\nhttp_proxy=proxy:3128\n"), std::string::npos);
  EXPECT_NE(text.find("\nproxy_password=***redacted***\n"), std::string::npos);
  EXPECT_NE(text.find("\nactivation_key=\n"), std::string::npos);
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST(MaskURLCredsTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:p@h.example.com/a/b?c=d#f",
       "https://%2A%2A%2A:%2A%2A%2A@h.example.com/a/b?c=d#f"},
      {"https://u@h", "https://%2A%2A%2A:%2A%2A%2A@h"},
      {"http://a%40b:p%3Aq@h:80", "http://%2A%2A%2A:%2A%2A%2A@h:80"},
      {"https://h.example.com/x@y", "https://h.example.com/x@y"},  // "@" in the path only
      {"https://h.example.com", "https://h.example.com"},
      {"", ""},
      {"not an address", "not an address"},
      {"http://u:%zz@h", "http://u:%zz@h"},  // does not parse: unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskURLCreds(in), want) << in;
}

TEST(ClassifyTest, OrderOfTheRules) {
  using httpclient::StatusError;
  struct Case {
    std::string name;
    Error err;
    bool limit;
    bool too_large;
  } cases[] = {
      {"413", StatusError::Make(413, ""), false, true},
      {"502", StatusError::Make(502, ""), false, true},
      {"504", StatusError::Make(504, ""), false, true},
      {"403", StatusError::Make(403, ""), false, false},
      {"403 even past the limit", StatusError::Make(403, ""), true, false},
      {"404", StatusError::Make(404, ""), true, false},
      {"credential", Error::Wrap(webapp::kErrUnauthorized, "upload"), false, false},
      {"limit ran out", StatusError::Make(500, ""), true, true},
      {"deadline", Error::Wrap(kErrDeadlineExceeded, "put"), false, true},
      {"connection cut", Error::New("recv failure: connection reset by peer"), false, true},
      {"500", StatusError::Make(500, ""), false, false},
  };
  for (const auto& tc : cases) {
    Error got = Classify(tc.err, tc.limit);
    EXPECT_EQ(got.Is(kErrTooLarge), tc.too_large) << tc.name;
    if (tc.too_large) {
      EXPECT_EQ(got.Message(), "upload rejected: body too large: " + tc.err.Message()) << tc.name;
    } else {
      EXPECT_TRUE(got == tc.err) << tc.name;
    }
  }
}

// ---- the module against the fake web application ----

class ModuleTest : public BundleTest {
 protected:
  static void SetUpTestSuite() {
    auto f = FakeWebApp::Start();
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f).release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    BundleTest::SetUp();
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(
        fake_->SetClientScenario(R"({"agents": [{"uuid": "agent-1", "token": "token-1"}]})"));
    http_ = std::make_shared<httpclient::Client>(
        httpclient::Options{.wait = [](const Context&, SteadyClock::duration) { return true; }});
    web_ = webapp::New(fake_->URL(), http_, {});
    Log("agent.log", "main log\n", 1min);
  }

  std::shared_ptr<Module> Started(bool registered = true) {
    auto id = std::make_shared<identity::FakeIdentity>("agent-1", "token-1");
    id->registered = registered;
    auto m = NewModule(ModuleDeps{.cfg = cfg_, .log = cap_.logger, .web = web_, .identity = id},
                       Options{.now = [this] { return now_; }});
    EXPECT_TRUE(m->Start(Context::Background()));
    return m;
  }

  std::vector<fakes::RecordedRequest> Requests() {
    auto r = fake_->Requests();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<fakes::RecordedRequest>{};
  }
  nlohmann::json State() {
    auto s = fake_->ClientState();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? nlohmann::json::parse(*s) : nlohmann::json{};
  }
  // The caps of the bundles that reached presigned storage or the multipart endpoint.
  int64_t StoredCap(const std::string& key) {
    auto obj = fake_->StoredObject(key);
    EXPECT_TRUE(obj && *obj) << key;
    if (!obj || !*obj) return -1;
    return nlohmann::json::parse(Member(ReadZip(**obj), "manifest.json"))["capBytes"];
  }
  bool TempEmpty() {
    std::error_code ec;
    return !fs::exists(layout_.TempDir) || fs::is_empty(layout_.TempDir, ec);
  }
  size_t Count(const std::string& method, const std::string& path_part) {
    size_t n = 0;
    for (const auto& r : Requests())
      n += r.method == method && r.path.find(path_part) != std::string::npos;
    return n;
  }

  static inline FakeWebApp* fake_ = nullptr;
  std::shared_ptr<httpclient::Client> http_;
  std::shared_ptr<webapp::Client> web_;
};

TEST_F(ModuleTest, PresignedUploadThenAnnounced) {
  auto m = Started();
  m->RunOnce(Context::Background());
  EXPECT_EQ(cap_.Count("log bundle uploaded"), 1u);
  EXPECT_EQ(StoredCap("agent-logs/agent-1/bundle.zip"), kFullCap);
  auto state = State();
  ASSERT_EQ(state["logBundles"].size(), 1u) << state.dump();
  const auto& notice = state["logBundles"][0]["notice"];
  EXPECT_NE(notice["readUrl"].get<std::string>().find("/storage/agent-logs/agent-1/bundle.zip"),
            std::string::npos);
  EXPECT_EQ(notice["truncated"], false);
  EXPECT_FALSE(notice.contains("parts"));
  auto stored = fake_->StoredObject("agent-logs/agent-1/bundle.zip");
  EXPECT_EQ(notice["sizeBytes"], (*stored)->size());
  for (const auto& r : Requests()) {
    if (r.method == "PUT") {
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/zip");
    }
  }
  EXPECT_TRUE(TempEmpty());
}

TEST_F(ModuleTest, TooLargeRebuildsSmallerAndKeepsTheSmallerCap) {
  ASSERT_TRUE(fake_->AddRoute(
      {.method = "PUT", .path = "/storage/", .match = "prefix", .status = 413, .times = 1}));
  auto m = Started();
  m->RunOnce(Context::Background());
  auto rebuilt = cap_.With("log bundle rejected as too large; rebuilding smaller");
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0]["cap"], kFullCap);
  EXPECT_EQ(cap_.Count("flare bundle built"), 2u);
  EXPECT_EQ(Count("PUT", "/storage/"), 2u);
  EXPECT_EQ(StoredCap("agent-logs/agent-1/bundle.zip"), kSmallCap);
  EXPECT_EQ(cap_.Count("log bundle uploaded"), 1u);
  EXPECT_TRUE(TempEmpty());

  // The next attempt, past the cooldown, builds at the smaller cap only.
  ASSERT_TRUE(fake_->Reset());
  ASSERT_TRUE(fake_->SetClientScenario(R"({"agents": [{"uuid": "agent-1", "token": "token-1"}]})"));
  ASSERT_TRUE(fake_->AddRoute(
      {.method = "PUT", .path = "/storage/", .match = "prefix", .status = 413, .times = 1}));
  now_ += kCooldown;
  m->RunOnce(Context::Background());
  EXPECT_EQ(cap_.Count("flare bundle built"), 3u);
  EXPECT_EQ(Count("PUT", "/storage/"), 1u);
  EXPECT_EQ(cap_.Count("log bundle upload failed at every cap"), 1u);
  EXPECT_TRUE(TempEmpty());
}

TEST_F(ModuleTest, ForbiddenOrMissingStorageEndsTheAttempt) {
  for (int status : {403, 404}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(
        fake_->SetClientScenario(R"({"agents": [{"uuid": "agent-1", "token": "token-1"}]})"));
    ASSERT_TRUE(fake_->AddRoute(
        {.method = "PUT", .path = "/storage/", .match = "prefix", .status = status}));
    Capture cap;
    cap_.sink = cap.sink;
    cap_.logger = cap.logger;
    auto m = Started();
    m->RunOnce(Context::Background());
    auto failed = cap_.With("log bundle upload failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0]["error"].get<std::string>().find(fmt::format("http {}", status)),
              std::string::npos);
    EXPECT_EQ(cap_.Count("flare bundle built"), 1u);
    EXPECT_EQ(Count("POST", "/reportAgentLogs"), 0u);
    EXPECT_EQ(State()["logBundles"].size(), 0u);
    EXPECT_TRUE(TempEmpty());
  }
}

TEST_F(ModuleTest, NoWriteAddressOrFailedNoticeFallsBackToMultipart) {
  struct Case {
    std::string name;
    fakes::FakeRoute route;
    bool stored_first;
  } cases[] = {
      {"no write address",
       {.method = "GET",
        .path = "/api/agents/reports/agent-1/attachments/upload-url",
        .json = R"({"writeAccessUrl": "", "readAccessUrl": ""})"},
       false},
      {"failed notice",
       {.method = "POST", .path = "/api/agents/agent-1/logs/uploaded", .status = 500},
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(
        fake_->SetClientScenario(R"({"agents": [{"uuid": "agent-1", "token": "token-1"}]})"));
    ASSERT_TRUE(fake_->AddRoute(tc.route));
    Capture cap;
    cap_.sink = cap.sink;
    cap_.logger = cap.logger;
    auto m = Started();
    m->RunOnce(Context::Background());

    EXPECT_EQ(cap_.Count("log bundle uploaded over the multipart endpoint"), 1u);
    EXPECT_EQ(cap_.Count("bundle stored but not reported; falling back"),
              tc.stored_first ? 1u : 0u);
    EXPECT_EQ(Count("PUT", "/storage/"), tc.stored_first ? 1u : 0u);
    auto state = State();
    bool found = false;
    for (const auto& b : state["logBundles"]) {
      if (!b.contains("agentId")) continue;
      found = true;
      EXPECT_EQ(b["agentId"], "agent-1");
      EXPECT_EQ(b["filename"], "logs.zip");
    }
    EXPECT_TRUE(found) << state.dump();
    EXPECT_EQ(StoredCap("agent-logs/agent-1.zip"), kMultipartCap);
    for (const auto& r : Requests()) {
      if (r.path == "/api/agents/reportAgentLogs") {
        EXPECT_EQ(r.headers.Get("Authorization"), "Bearer token-1");
        EXPECT_NE(r.body.find("name=\"file\"; filename=\"logs.zip\""), std::string::npos);
        EXPECT_NE(r.body.find("name=\"agentId\""), std::string::npos);
      }
    }
    EXPECT_TRUE(TempEmpty());
  }
}

TEST_F(ModuleTest, CooldownAndUnregistered) {
  auto m = Started();
  m->RunOnce(Context::Background());
  now_ += 5min;
  m->RunOnce(Context::Background());
  EXPECT_EQ(cap_.Count("flare bundle built"), 1u);
  EXPECT_EQ(cap_.Count("log bundle skipped (cooldown)"), 1u);
  now_ += 5min;  // ten minutes after the first
  m->RunOnce(Context::Background());
  EXPECT_EQ(cap_.Count("flare bundle built"), 2u);

  ASSERT_TRUE(fake_->ClearRequests());
  auto unregistered = Started(false);
  unregistered->RunOnce(Context::Background());
  EXPECT_EQ(cap_.Count("log bundle skipped (unregistered)"), 1u);
  EXPECT_EQ(cap_.Count("flare bundle built"), 2u);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(TempEmpty());
}

TEST_F(ModuleTest, TriggerRunsAnAttemptAndStopEndsTheLoop) {
  std::promise<void> asked;
  std::atomic<int> calls{0};
  auto id = std::make_shared<identity::FakeIdentity>("", "");
  id->registered = false;
  id->on_look = [&] {
    if (++calls == 1) asked.set_value();
  };
  auto trigger = lifecycle::NewTrigger();
  auto m = NewModule(
      ModuleDeps{.cfg = cfg_, .log = cap_.logger, .web = web_, .identity = id, .trigger = trigger},
      Options{.now = [this] { return now_; }});
  ASSERT_TRUE(m->Start(Context::Background()));
  trigger->Fire();
  asked.get_future().wait();
  ASSERT_TRUE(m->Stop(Context::Background()));
  EXPECT_EQ(calls.load(), 1);

  config::Config java = cfg_;
  java.ExecutionMode = "java";
  EXPECT_FALSE(m->Enabled(java, {}));
  EXPECT_TRUE(m->Enabled(cfg_, {}));
  EXPECT_EQ(m->Name(), "log-upload");
}

}  // namespace
}  // namespace corvalt::client::logupload

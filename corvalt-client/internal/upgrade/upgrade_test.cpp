/*
 * Runs the upgrade checker against a fake web application and a real child process, and tests the
 * signature check, the attempt record and the rendered configuration on their own. The fixture
 * uploads a signed shell script as the manager and offers it; Check downloads, verifies and starts
 * it, and the script writes what it sees into a folder that the test reads back. One fake server
 * serves the whole suite and is reset in SetUp, while folders, configuration, identity and drain
 * mark are built anew. Except in the two loop tests, Check is called by hand. The script's records
 * may be read only once ManagerRecorded has returned true.
 */
#include "corvalt-client/internal/upgrade/upgrade.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/nlohmann.h"
#include "foundation/os/file.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::upgrade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUUID[] = "agent-1";
constexpr char kToken[] = "token-1";
// The fixture sets this as the agent's own version, so an offer of it falls under the cooldown,
// while an offer such as "1.5.0" does not.
constexpr char kRunning[] = "1.4.0";
constexpr char kPackageURL[] = "https://packages.example.test/agent/1.4.0.zip";

// A file that can't be opened reads as empty text, so a missing record shows up as a failed
// comparison and not as an exception.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Masked to the permission bits with setuid, setgid and sticky included, so a comparison with 0755
// also fails if one of those is set.
fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// An Ed25519 key pair made for one test.
class KeyPair {
 public:
  KeyPair() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    // key_ must be null here: keygen then allocates the key, which the destructor frees.
    EVP_PKEY_keygen(kctx, &key_);
    EVP_PKEY_CTX_free(kctx);
  }
  ~KeyPair() { EVP_PKEY_free(key_); }

  std::string PublicPEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    // The bytes still belong to the BIO, so they are copied into a string before BIO_free releases
    // them.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }

  // `program` followed by its signature block.
  std::string Sign(std::string_view program) const {
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing; OpenSSL then accepts only the
    // one-shot EVP_DigestSign, not a series of updates.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(program.data()), program.size());
    EVP_MD_CTX_free(md);
    std::string out(program);
    out += "CVSIGED1";
    // The explicit size is needed: the literal begins with a zero byte and would otherwise give an
    // empty string. The four bytes are 64 in big-endian order, the length of the signature that
    // follows.
    out += std::string("\0\0\0\x40", 4);
    out += sig;
    return out;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// A stand-in for the platform's upgrade manager: records its command line, environment, session,
// process group and open descriptors, then stays alive as the real one would while it waits
// for the client to stop.
std::string FakeManagerScript() {
  // The arguments go to a temporary name that is renamed last, so once "argv" exists the other
  // records are complete. Fields 5 and 6 of /proc/PID/stat are the process group and the session.
  // The final exec keeps the process id, so the number in "pid" is still the right one to probe or
  // kill while the sleep runs.
  return R"(#!/bin/sh
out="$FAKE_MANAGER_OUT"
for a in "$@"; do printf '%s\n' "$a"; done > "$out/argv.tmp"
env > "$out/env"
cut -d' ' -f5,6 /proc/$$/stat > "$out/pgid-sid"
ls -l /proc/$$/fd > "$out/fds" 2>&1
echo $$ > "$out/pid"
mv "$out/argv.tmp" "$out/argv"
exec sleep 60
)";
}

// Builds a registered client in a temporary folder, with a fake server in place of the web
// application. SetUp and TearDown can be called again within one test, which the table-driven
// tests use to give each case a fresh state.
class UpgradeTest : public ::testing::Test {
 public:  // the failure table's cases prepare the fixture through a reference
  static void SetUpTestSuite() {
    auto fake = fakes::FakeWebApp::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    // Ownership passes to the static raw pointer; TearDownTestSuite deletes it.
    fake_ = std::move(*fake).release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    // The server outlives the single test, so agents, offers, uploads and recorded requests of the
    // test before must go first; the request counts below start from zero.
    ASSERT_TRUE(fake_->Reset());
    dir_.Clear();  // empty again for each SetUp, under the same name
    root_ = dir_ / "root";
    data_ = dir_ / "data";
    out_ = dir_ / "manager-out";
    for (const auto& d : {root_ / "upgrade", data_, out_}) fs::create_directories(d);
    cfg_.RootDir = root_.string();
    cfg_.DataDir = data_.string();
    cfg_.AgentVersion = kRunning;
    cfg_.ExecutionMode = "go";
    cfg_.StarterPort = 8585;
    ASSERT_TRUE(datadir::Resolve(cfg_.DataDir).EnsureExists());
    // The client's environment reaches the manager.
    ::setenv("FAKE_MANAGER_OUT", out_.c_str(), 1);
    // The test's own publisher key, named the way an operator names one: outside the root.
    fs::create_directories(dir_ / "keys");
    // Written anew in each SetUp, so a case that deletes the key file doesn't disturb the next
    // one.
    WriteText(dir_ / "keys" / "publisher.pem", publisher_.PublicPEM());
    cfg_.UpgradePublisherKey = (dir_ / "keys" / "publisher.pem").string();

    http_ = std::make_shared<httpclient::Client>(httpclient::Options{.max_retries = 1});
    web_ = webapp::New(fake_->URL(), http_);
    identity_ = identity::New(logger_, web_, cfg_);
    // Without a registered identity a check sends no request. The same uuid and token are given to
    // the fake server just below, so that it knows the agent.
    ASSERT_TRUE(identity_->Register(kUUID, kToken));
    termination_ = lifecycle::NewTermination();
    ASSERT_TRUE(fake_->SetClientScenario(
        fmt::format(R"({{"agents":[{{"uuid":"{}","token":"{}"}}]}})", kUUID, kToken)));
  }

  void TearDown() override {
    // The script ends in a 60 second sleep and outlives the checker by design, so the processes
    // noted by ManagerRecorded are killed here.
    for (int pid : started_) ::kill(pid, SIGKILL);
    ::unsetenv("FAKE_MANAGER_OUT");
  }

  // Publishes `bytes` as the manager download and offers `version` with it.
  void Offer(const std::string& version, const std::string& bytes) {
    const fs::path tmp = dir_ / "upload.bin";
    WriteText(tmp, bytes);
    const std::string url = fake_->URL() + "/storage/manager/" + version;
    // The upload comes before the offer, so the offered URL can already be downloaded when a check
    // sees it. It is a PUT, which RequestsTo does not count.
    ASSERT_TRUE(
        http_->PutFile(Context::Background(), url, tmp.string(), "application/octet-stream"));
    nlohmann::json offer = {{"upgrade",
                             {{"upgradeAvailable", true},
                              {"shouldUpgradeAgentStarter", false},
                              {"latestAgentVersion", version},
                              {"upgradePackageDownloadUrl", kPackageURL},
                              {"upgradeManagerDownloadUrl", url}}}};
    ASSERT_TRUE(fake_->SetClientScenario(offer.dump()));
  }

  CheckerDeps Deps() const {
    return CheckerDeps{.cfg = cfg_,
                       .log = logger_,
                       .web = web_,
                       .identity = identity_,
                       .termination = termination_};
  }

  // Gives a checker whose clock stands still at `now` and whose loop has already ended, so that
  // the only checks are those the test makes. Calling it again with a later time plays a restart
  // of the client: the new checker shares nothing with the old one but the fixture's objects and
  // the files on disk.
  std::unique_ptr<Checker> NewChecker(SystemTime now) {
    auto c = std::make_unique<Checker>(Deps(), Options{.now = [now] { return now; }});
    // The loop's first check is left to the test: the loop's context has ended before it.
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    EXPECT_TRUE(c->Start(ctx));
    EXPECT_TRUE(c->Stop(Context::Background()));
    return c;
  }

  // Waits (bounded) for the fake manager to have written its records.
  bool ManagerRecorded() {
    // 500 rounds of 20 ms, about ten seconds at most. A test that expects a second start must
    // remove "argv" first, or the old file would satisfy the wait at once.
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(out_ / "argv")) {
        // The script writes "pid" before it renames "argv", so the number is complete here.
        started_.push_back(std::stoi(ReadText(out_ / "pid")));
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::vector<std::string> Lines(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(ReadText(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  nlohmann::json ClientState() {
    auto text = fake_->ClientState();
    EXPECT_TRUE(text);
    // After a failed request the empty object still parses, so the test reports the failed
    // expectation above and not a JSON exception.
    return nlohmann::json::parse(text.value_or("{}"));
  }

  int RequestsTo(std::string_view prefix) {
    auto reqs = fake_->Requests();
    EXPECT_TRUE(reqs);
    int n = 0;
    for (const auto& r : reqs.value_or(std::vector<fakes::RecordedRequest>{})) {
      // Counts only GETs whose path begins with the prefix; the manager's upload in Offer goes to
      // the same folder and would otherwise be taken for a download.
      if (r.path.rfind(prefix, 0) == 0 && r.method == "GET") ++n;
    }
    return n;
  }

  static inline fakes::FakeWebApp* fake_ = nullptr;
  corvalt::testing::TempDir dir_{"corvalt-upgrade"};
  fs::path root_, data_, out_;
  config::Config cfg_;
  KeyPair publisher_;
  // Declared before logger_, whose initializer uses it: members are initialized in the order of
  // declaration.
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink_,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};
  std::shared_ptr<httpclient::Client> http_;
  std::shared_ptr<webapp::Client> web_;
  std::shared_ptr<identity::Service> identity_;
  std::shared_ptr<lifecycle::Termination> termination_;
  std::vector<int> started_;
  // A fixed instant on a whole hour; the tests derive restarts from it by adding hours and compare
  // it exactly with the time read back from the record.
  const SystemTime t0_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 9h;
};

// The whole successful path: with no attempt on record, even an offer of the running version is
// acted on, and each trace of the hand-over is then examined.
TEST_F(UpgradeTest, RunningVersionWithoutRecordHandsOver) {
  // A descriptor of ours without close-on-exec must not reach the manager.
  const fs::path marker = dir_ / "inherited-marker";
  WriteText(marker, "x");
  // Opened without O_CLOEXEC, so it would survive the exec unless the start of the manager closes
  // it.
  int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);

  Offer(kRunning, publisher_.Sign(FakeManagerScript()));
  auto checker = NewChecker(t0_);
  checker->Check(Context::Background());
  ::close(leaked);
  ASSERT_TRUE(ManagerRecorded()) << sink_->Text();

  const std::string data = data_.string();
  const std::string root = root_.string();
  const std::string config_path = data + "/agent-upgrade-manager-config.yml";
  // Compared as a whole, so the order of the options and the absence of further ones count too.
  EXPECT_EQ(Lines(out_ / "argv"),
            (std::vector<std::string>{"--pid-file", data + "/agent-upgrade-manager.pid", "--config",
                                      config_path, "--delegate-ssl-validation", "false"}));
  const std::string golden =
      "upgrade-package-download-url: https://packages.example.test/agent/1.4.0.zip\n"
      "cv-root-dir: " +
      root +
      "\n"
      "cv-data-dir: " +
      data +
      "\n"
      "ping-url: https://127.0.0.1:8585/health\n"
      "can-stop-url: https://127.0.0.1:8585/can-stop\n"
      "stop-pid-file-path: " +
      data +
      "/agent-starter.pid\n"
      "start-command: " +
      root +
      "/corvalt-client\n"
      "upgrade-status-update-url: https://127.0.0.1:8585/agent/upgrade-status\n";
  // Byte for byte: this pins the order of the keys and shows that ordinary paths and URLs stay
  // unquoted.
  EXPECT_EQ(ReadText(config_path), golden);
  EXPECT_EQ(Mode(config_path), fs::perms::owner_read | fs::perms::owner_write);
  const fs::path program = root_ / "upgrade" / "CorvaltAgentUpgradeManager";
  EXPECT_EQ(Mode(program), fs::perms(0755));

  // Environment inherited; a session (and so a group) of its own; nothing but stdio inherited.
  EXPECT_NE(ReadText(out_ / "env").find("FAKE_MANAGER_OUT=" + out_.string()), std::string::npos);
  const int pid = std::stoi(ReadText(out_ / "pid"));
  // A process that leads its own session has its process id as both group and session id. It also
  // shows that the script itself was started, with no process in between leading the session.
  EXPECT_EQ(ReadText(out_ / "pgid-sid"), fmt::format("{} {}\n", pid, pid));
  EXPECT_NE(::getsid(0), pid);
  // ls -l prints the target of each descriptor link, so an inherited marker file would appear here
  // by its path.
  EXPECT_EQ(ReadText(out_ / "fds").find(marker.string()), std::string::npos)
      << ReadText(out_ / "fds");

  // The record, the drain mark, RUNNING, and no further checks in this process.
  const fs::path record = data_ / "upgrade-attempt.json";
  EXPECT_EQ(Mode(record), fs::perms::owner_read | fs::perms::owner_write);
  auto attempt = ReadAttempt(record.string());
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->version, kRunning);
  EXPECT_EQ(attempt->at, t0_);
  EXPECT_TRUE(termination_->Marked());
  EXPECT_TRUE(checker->InProgress());
  EXPECT_EQ(ClientState()["upgradeStatuses"],
            nlohmann::json::parse(R"([{"status":"RUNNING","message":"Upgrading to 1.4.0"}])"));
  // The count is taken first because the hand-over itself needed a request; the second Check must
  // add none, since InProgress is never cleared in this process.
  const int details = RequestsTo("/api/agents/upgrade/");
  checker->Check(Context::Background());
  EXPECT_EQ(RequestsTo("/api/agents/upgrade/"), details);

  // The client's stop leaves the manager running.
  checker.reset();
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
}

// The cooldown lives in the attempt file and not in the checker: new checkers on the same data
// directory, at later times, must still honour it. The one offer stays in place throughout.
TEST_F(UpgradeTest, RunningVersionThrottledForSixHoursAcrossRestarts) {
  Offer(kRunning, publisher_.Sign(FakeManagerScript()));
  NewChecker(t0_)->Check(Context::Background());
  ASSERT_TRUE(ManagerRecorded());
  // Lets the later ManagerRecorded wait for a new start and not find the records of this one.
  fs::remove(out_ / "argv");
  // A real restart would begin with an unmarked termination; the fixture's object is shared by the
  // checkers, so it is reset by hand.
  termination_->Unmark();

  // A restart two hours later: skipped, nothing downloaded or started.
  const int downloads = RequestsTo("/storage/manager/");
  // Two hours lie within the six of kAttemptCooldown, so the offer is seen but the manager is not
  // even downloaded.
  auto later = NewChecker(t0_ + 2h);
  later->Check(Context::Background());
  EXPECT_FALSE(later->InProgress());
  EXPECT_FALSE(termination_->Marked());
  EXPECT_EQ(RequestsTo("/storage/manager/"), downloads);
  EXPECT_NE(sink_->Text().find("skipping upgrade to the running version; already attempted"),
            std::string::npos);
  EXPECT_NE(sink_->Text().find(R"("cooldown":)"), std::string::npos);

  // Seven hours after the attempt it is acted on again.
  auto much_later = NewChecker(t0_ + 7h);
  much_later->Check(Context::Background());
  ASSERT_TRUE(ManagerRecorded());
  EXPECT_TRUE(much_later->InProgress());
  // The new attempt replaces the old one, so the next six hours count from t0_ + 7h and not from
  // t0_.
  EXPECT_EQ(ReadAttempt((data_ / "upgrade-attempt.json").string())->at, t0_ + 7h);
}

TEST_F(UpgradeTest, OtherVersionIsNeverThrottled) {
  // The record names the offered version and is one minute old, which would block an offer of the
  // running version. The agent runs 1.4.0, so the cooldown doesn't apply to 1.5.0.
  ASSERT_TRUE(WriteAttempt((data_ / "upgrade-attempt.json").string(), {"1.5.0", t0_ - 1min}));
  Offer("1.5.0", publisher_.Sign(FakeManagerScript()));
  // Must be set before NewChecker, because the checker takes the configuration when it is built
  // and keeps it unchanged.
  cfg_.DelegateSSL = true;
  auto checker = NewChecker(t0_);
  checker->Check(Context::Background());
  ASSERT_TRUE(ManagerRecorded()) << sink_->Text();
  auto argv = Lines(out_ / "argv");
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[4], "--delegate-ssl-validation");
  EXPECT_EQ(argv[5], "true");
  EXPECT_TRUE(checker->InProgress());
}

// Breaks the hand-over at one step per case: download, key, signature, start. After each, no
// attempt is recorded and nothing is marked or reported, so the cooldown does not begin and the
// next check tries again.
TEST_F(UpgradeTest, FailedHandOverLeavesNothingAndRetries) {
  KeyPair stranger;
  struct Case {
    std::string name;
    std::function<void(UpgradeTest&)> prepare;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"download",
       [](UpgradeTest&) {
         // Nothing was uploaded under this name, so the check gets a valid offer whose download
         // fails.
         ASSERT_TRUE(fake_->SetClientScenario(
             R"({"upgrade":{"upgradeAvailable":true,"latestAgentVersion":"1.4.0",)"
             R"("upgradeManagerDownloadUrl":")" +
             fake_->URL() + R"(/storage/manager/missing"}})"));
       },
       "download upgrade-manager: "},
      {"missing key",
       [](UpgradeTest& t) {
         fs::remove(t.dir_ / "keys" / "publisher.pem");
         t.Offer(kRunning, t.publisher_.Sign(FakeManagerScript()));
       },
       "verify upgrade-manager: read publisher key"},
      {"bad signature",
       [&stranger](UpgradeTest& t) { t.Offer(kRunning, stranger.Sign(FakeManagerScript())); },
       "verify upgrade-manager: signature does not verify"},
      {"no signature block", [](UpgradeTest& t) { t.Offer(kRunning, FakeManagerScript()); },
       "verify upgrade-manager: no signature block"},
      {"tampered program",
       [](UpgradeTest& t) {
         std::string signed_bytes = t.publisher_.Sign(FakeManagerScript());
         // Byte 12 lies in the script's text, where it turns the "t" of "out" into "u". The
         // marker, length and signature stay intact, so the block is found and the signature is
         // what fails.
         signed_bytes[12] ^= 1;
         t.Offer(kRunning, signed_bytes);
       },
       "verify upgrade-manager: signature does not verify"},
      {"start",
       [](UpgradeTest& t) {
         // The signature is good, so verification passes; the exec then fails because the
         // interpreter doesn't exist.
         t.Offer(kRunning, t.publisher_.Sign("#!/nonexistent/interpreter\nexit 0\n"));
       },
       "start upgrade-manager: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The sink keeps the text of earlier cases, so the search below looks only at what is logged
    // from here on.
    const size_t log_start = sink_->Text().size();
    c.prepare(*this);
    auto checker = NewChecker(t0_);
    checker->Check(Context::Background());
    const int downloads = RequestsTo("/storage/manager/");
    checker->Check(Context::Background());
    // One download for the first check and one more for the second, 2 in all. Had the first
    // failure left a record, the second check would have been held back by the cooldown and the
    // count would stay at 1.
    EXPECT_EQ(RequestsTo("/storage/manager/"), 2 * downloads) << "the next check retries";
    EXPECT_EQ(downloads, 1);
    EXPECT_FALSE(fs::exists(data_ / "upgrade-attempt.json"));
    EXPECT_FALSE(termination_->Marked());
    EXPECT_FALSE(checker->InProgress());
    // RUNNING is reported only for a manager that was started, so a failed attempt leaves the list
    // empty.
    EXPECT_TRUE(ClientState()["upgradeStatuses"].empty());
    EXPECT_FALSE(fs::exists(out_ / "argv"));
    const std::string log = sink_->Text().substr(log_start);
    EXPECT_NE(log.find("spawn upgrade-manager failed"), std::string::npos);
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
    TearDown();
  }
}

// Asset archives and downloads write into the install root, so a key found there never decides
// which manager runs: without an operator's key the built-in one is used, and an operator's key
// that lies in the root (also through a link) is refused.
TEST_F(UpgradeTest, KeyPlantedInTheInstallRootIsIgnored) {
  KeyPair attacker;
  const fs::path planted = root_ / "upgrade" / "publisher.pem";
  struct Case {
    std::string name;
    std::function<void(UpgradeTest&)> prepare;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"planted key, no operator key", [&](UpgradeTest& t) { t.cfg_.UpgradePublisherKey.clear(); },
       "verify upgrade-manager: signature does not verify"},
      {"operator key in the root",
       [&](UpgradeTest& t) { t.cfg_.UpgradePublisherKey = planted.string(); },
       "lies in the install root"},
      {"operator key linked into the root",
       [&](UpgradeTest& t) {
         // The configured path itself lies outside the root and only its target lies inside, so
         // the refusal depends on resolving the link before comparing.
         fs::create_symlink(planted, t.dir_ / "keys" / "link.pem");
         t.cfg_.UpgradePublisherKey = (t.dir_ / "keys" / "link.pem").string();
       },
       "lies in the install root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Must follow SetUp, which empties the folder, and come before prepare, which may link to this
    // file.
    WriteText(planted, attacker.PublicPEM());
    c.prepare(*this);
    Offer(kRunning, attacker.Sign(FakeManagerScript()));
    const size_t log_start = sink_->Text().size();
    auto checker = NewChecker(t0_);
    checker->Check(Context::Background());
    EXPECT_FALSE(checker->InProgress());
    EXPECT_FALSE(fs::exists(out_ / "argv"));
    // The refused download must not stay behind under the name the manager is started by.
    EXPECT_FALSE(fs::exists(root_ / "upgrade" / "CorvaltAgentUpgradeManager"));
    const std::string log = sink_->Text().substr(log_start);
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
    TearDown();
  }
}

TEST(UpgradeSignatureTest, BuiltInKeyIsAnEd25519KeyNobodyHereSignsWith) {
  const corvalt::testing::TempDir dir("corvalt-builtin");
  KeyPair some;
  WriteText(dir / "prog", some.Sign("program bytes"));
  auto st = VerifyPublisherSignaturePEM((dir / "prog").string(), BuiltInPublisherKey(), "built in");
  ASSERT_FALSE(st);
  // The exact error matters: a built-in text that didn't parse, or a key of another kind, would
  // fail in a different way. A signature mismatch shows that the key was loaded and used.
  EXPECT_TRUE(st.error().Is(kErrBadSignature)) << st.error().Message();
}

TEST_F(UpgradeTest, NoCheckUnregisteredAndFailedCheckNeverDeregisters) {
  auto unregistered = identity::New(logger_, web_, cfg_);
  {
    // Put together by hand because NewChecker would use the fixture's registered identity.
    CheckerDeps deps = Deps();
    deps.identity = unregistered;
    Checker c(deps);
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    ASSERT_TRUE(c.Start(ctx));
    ASSERT_TRUE(c.Stop(Context::Background()));
    c.Check(Context::Background());
  }
  EXPECT_EQ(RequestsTo("/api/agents/upgrade/"), 0);

  // The local identity still holds its token while the server no longer knows the agent, so the
  // check is sent and refused. It must only be logged: the last line shows that an upgrade check
  // leaves the registration as it is.
  ASSERT_TRUE(fake_->DeleteAgent(kUUID));
  NewChecker(t0_)->Check(Context::Background());
  // Includes the part above, which must have added nothing.
  EXPECT_EQ(RequestsTo("/api/agents/upgrade/"), 1);
  EXPECT_NE(sink_->Text().find("upgrade check failed"), std::string::npos);
  EXPECT_NE(sink_->Text().find("agent deleted on webapp"), std::string::npos);
  EXPECT_TRUE(identity_->IsRegistered());
}

// The signing procedure of the README, with the openssl tool, gives a block we accept.
TEST(UpgradeSignatureTest, ProgramSignedWithTheOpensslToolVerifies) {
  const corvalt::testing::TempDir dir("corvalt-sig");
  const std::string d = dir.string();
  // The doubled backslashes reach the shell's printf as octal escapes: \100 is 64, so the length
  // field comes out as the four bytes 0, 0, 0, 64. The signature is made over "prog" alone, before
  // marker and length are appended to the copy.
  const std::string cmd = fmt::format(
      "cd '{0}' && openssl genpkey -algorithm ed25519 -out key.pem && "
      "openssl pkey -in key.pem -pubout -out pub.pem && printf 'program bytes' > prog && "
      "openssl pkeyutl -sign -rawin -inkey key.pem -in prog -out sig && "
      "cp prog signed && printf 'CVSIGED1\\000\\000\\000\\100' >> signed && cat sig >> signed",
      d);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_TRUE(VerifyPublisherSignature(d + "/signed", d + "/pub.pem"));
  // The plain program has 13 bytes, fewer than the 76 of a signature block (8 + 4 + 64), and must
  // be reported as unsigned and not as a read error.
  auto unsigned_prog = VerifyPublisherSignature(d + "/prog", d + "/pub.pem");
  ASSERT_FALSE(unsigned_prog);
  EXPECT_TRUE(unsigned_prog.error().Is(kErrNoSignature));
  // A key of another kind is refused, whatever the block says.
  ASSERT_EQ(std::system(fmt::format("cd '{}' && openssl genpkey -algorithm ec -pkeyopt "
                                    "ec_paramgen_curve:P-256 2>/dev/null | openssl pkey -pubout "
                                    "-out ec.pem",
                                    d)
                            .c_str()),
            0);
  // The file carries a good block, so the refusal can only come from the kind of key.
  auto ec = VerifyPublisherSignature(d + "/signed", d + "/ec.pem");
  ASSERT_FALSE(ec);
  EXPECT_NE(ec.error().Message().find("not an Ed25519 key"), std::string::npos);
}

// Uses the real timer. SetUp makes no upgrade offer, so the check ends without a hand-over and the
// test looks only at when requests are made.
TEST_F(UpgradeTest, StartChecksAtOnceAndStopEndsTheLoop) {
  Checker c(Deps());
  ASSERT_TRUE(c.Start(Context::Background()));
  bool checked = false;
  // The first check runs in the background after Start returns, so it is polled for, up to about
  // five seconds.
  for (int i = 0; i < 500 && !checked; ++i) {
    checked = RequestsTo("/api/agents/upgrade/") == 1;
    if (!checked) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(checked);
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  ASSERT_TRUE(c.Stop(ctx));
  cancel();
  EXPECT_EQ(RequestsTo("/api/agents/upgrade/"), 1) << "the next check is a minute away";
  EXPECT_FALSE(c.InProgress());
}

// Drives the loop with a clock that moves only when told to, so the waits can be compared exactly.
// A wait is 60 s times (0.9 + 0.2 * jitter): 0.0 gives 54 s, 0.999 gives 65.988 s and 0.5 gives 60
// s.
TEST_F(UpgradeTest, ChecksAtOnceThenAfterEveryWaitAroundTheInterval) {
  auto clock = std::make_shared<lifecycle::ManualClock>();
  auto timer = std::make_shared<lifecycle::Timer>(clock);
  // Declared before the checker, as is the counter, because the loop's jitter function refers to
  // both until the checker is destroyed.
  double jitters[] = {0.0, 0.999, 0.5};
  std::atomic<size_t> next{0};
  Checker c(Deps(), Options{.jitter = [&] { return jitters[next++ % 3]; }, .timer = timer});
  ASSERT_TRUE(c.Start(Context::Background()));
  for (size_t n = 1; n <= 3; ++n) {
    // Blocks until the loop has begun its n-th wait. The check before that wait is then finished,
    // so the request count can be read without a race.
    ASSERT_TRUE(clock->AwaitWaits(n));
    EXPECT_EQ(RequestsTo("/api/agents/upgrade/"), static_cast<int>(n))
        << "a check comes before every wait";
    // Moves on by exactly the wait just requested, which triggers the next check. After the third
    // it stays put, or a fourth wait could appear in the list examined below.
    if (n < 3) clock->Advance(clock->Waits().back());
  }
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  ASSERT_TRUE(c.Stop(ctx));
  cancel();
  const auto waits = clock->Waits();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[0], SteadyClock::duration(54s));
  EXPECT_GT(waits[1], SteadyClock::duration(65s));
  EXPECT_LT(waits[1], SteadyClock::duration(66s));
  EXPECT_EQ(waits[2], SteadyClock::duration(60s));
}

TEST(UpgradeRecordTest, TimesRoundTripAndBadRecordsCountAsNone) {
  // Has a fraction of 450 ms, so that both the kept digits (.45) and the dropped zero can be seen
  // in the text.
  const SystemTime t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 1h + 2min + 3s +
                       std::chrono::microseconds(450'000);
  const std::string text = FormatTime(t);
  EXPECT_NE(text.find(".45"), std::string::npos) << text;
  EXPECT_EQ(text.find(".450"), std::string::npos) << "trailing zeros dropped: " << text;
  EXPECT_EQ(ParseTime(text), t);
  EXPECT_EQ(ParseTime("2026-03-01T01:02:03.45Z"), t);
  // The same instant written with another offset: 03:02:03 at +02:00 is 01:02:03 in UTC.
  EXPECT_EQ(ParseTime("2026-03-01T03:02:03.45+02:00"), t);
  EXPECT_EQ(ParseTime("2026-03-01T01:02:03Z"), t - std::chrono::microseconds(450'000));
  // In turn: empty, no time, no offset, month 13, a point without digits, and text after a
  // complete time. The last shows that the whole text must match, not just its beginning.
  for (const char* bad : {"", "2026-03-01", "2026-03-01T01:02:03", "2026-13-01T01:02:03Z",
                          "2026-03-01T01:02:03.Z", "2026-03-01T01:02:03Zjunk"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }

  const corvalt::testing::TempDir dir("corvalt-attempt");
  const std::string path = (dir / "upgrade-attempt.json").string();
  EXPECT_FALSE(ReadAttempt(path)) << "missing";
  // Text that isn't JSON, a missing attempt, a missing time, a time that doesn't parse, and an
  // attempt of the wrong type each count as no record, so a damaged file can't block an upgrade.
  for (const char* bad : {"not json", "{}", R"({"attempt":{"version":"1"}})",
                          R"({"attempt":{"version":"1","at":"yesterday"}})", R"({"attempt":[]})"}) {
    WriteText(path, bad);
    EXPECT_FALSE(ReadAttempt(path)) << bad;
  }
  ASSERT_TRUE(WriteAttempt(path, {"2.0.0", t}));
  auto doc = nlohmann::json::parse(ReadText(path));
  EXPECT_EQ(doc["attempt"]["version"], "2.0.0");
  EXPECT_EQ(doc["attempt"]["at"], text);
}

TEST(UpgradeConfigTest, ValuesQuotedOnlyWhereYamlNeedsIt) {
  ManagerConfig mc;
  // Each awkward value would change its meaning if written plain: empty reads as null, "true" as a
  // boolean, "123" as a number, "#" begins a comment and a colon followed by a space separates key
  // from value. The plain path and the URL are the counterexamples.
  mc.upgrade_package_download_url = "";
  mc.cv_root_dir = "true";
  mc.cv_data_dir = "/data/with: colon";
  mc.ping_url = "#not a comment";
  mc.can_stop_url = "123";
  mc.stop_pid_file_path = "/plain/path";
  mc.start_command = "C:\\Program Files\\x";
  mc.upgrade_status_update_url = "https://127.0.0.1:8585/agent/upgrade-status";
  const std::string text = RenderManagerConfig(mc);
  auto doc = YAML::Load(text);
  const std::pair<const char*, std::string> want[] = {
      {"upgrade-package-download-url", mc.upgrade_package_download_url},
      {"cv-root-dir", mc.cv_root_dir},
      {"cv-data-dir", mc.cv_data_dir},
      {"ping-url", mc.ping_url},
      {"can-stop-url", mc.can_stop_url},
      {"stop-pid-file-path", mc.stop_pid_file_path},
      {"start-command", mc.start_command},
      {"upgrade-status-update-url", mc.upgrade_status_update_url},
  };
  std::vector<std::string> keys;
  // yaml-cpp walks a map in the order of the text, so the comparison below checks the order of the
  // lines as well as the names.
  for (const auto& kv : doc) keys.push_back(kv.first.as<std::string>());
  ASSERT_EQ(keys.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(keys[i], want[i].first);
    EXPECT_EQ(doc[want[i].first].as<std::string>(), want[i].second) << want[i].first;
  }
  // The colons in the URL are followed by no space, so it is a valid plain value and must stay
  // unquoted.
  EXPECT_NE(text.find("stop-pid-file-path: /plain/path\n"), std::string::npos) << text;
  EXPECT_NE(text.find("upgrade-status-update-url: https://127.0.0.1:8585/agent/upgrade-status\n"),
            std::string::npos)
      << text;
  // A reader with typed scalars must still see strings.
  EXPECT_NE(text.find("cv-root-dir: \"true\"\n"), std::string::npos) << text;
  // Checked in the text because yaml-cpp hands out the string "123" whether or not it was quoted,
  // so the loop above can't tell the difference.
  EXPECT_NE(text.find("can-stop-url: \"123\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("upgrade-package-download-url: \"\"\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvalt::client::upgrade
